import { hrefOf, resultLink } from './links';

it.each([
  ['/graph-engine/a/ostrand-lumenodeck-app/endpoint?var-endpoint=fe80%3A%3A1', '/a/ostrand-lumenodeck-app/endpoint?var-endpoint=fe80%3A%3A1', true],
  ['/graph-engine/a/ostrand-lumenodeck-app/all-services', '/a/ostrand-lumenodeck-app/all-services', true],
  ['/a/ostrand-lumenodeck-app/all-protocols', '/a/ostrand-lumenodeck-app/all-protocols', true],
  ['/graph-engine/a/ostrand-lumenodeck-appendix', '/graph-engine/a/ostrand-lumenodeck-appendix', false],
  ['/d/abc/web?orgId=1&var-service=web+api', '/d/abc/web?orgId=1&var-service=web+api', false],
])('resultLink(%s) = %s', (url, path, inApp) => {
  expect(resultLink(url)).toEqual({ path, inApp });
});

it.each([
  ['/a/ostrand-lumenodeck-app/all-services', '', '/a/ostrand-lumenodeck-app/all-services'],
  ['/d/abc/web', '/grafana/', '/grafana/d/abc/web'],
  ['https://other.example/d/x', '/grafana', 'https://other.example/d/x'],
])('hrefOf(%s) under "%s" = %s', (path, sub, want) => {
  expect(hrefOf({ path, inApp: false }, sub)).toBe(want);
});
