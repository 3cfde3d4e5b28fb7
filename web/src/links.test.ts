import { appRouteOf, hrefOf, resultLink } from './links';

const app = '/a/ostrand-lumenodeck-app';

// A link and the app's route it opens; undefined: it stays a Grafana link.
describe('appRouteOf and resultLink', () => {
  it.each<[string, string, string | undefined]>([
    // The nine built-in pages, as the backend writes them.
    ['All Services', '/graph-engine/a/ostrand-lumenodeck-app/all-services', `${app}/all-services`],
    ['All Locations', '/graph-engine/a/ostrand-lumenodeck-app/all-locations', `${app}/all-locations`],
    ['All Monitoring Points', '/graph-engine/a/ostrand-lumenodeck-app/all-monitoring-points', `${app}/all-monitoring-points`],
    ['All Protocols', '/graph-engine/a/ostrand-lumenodeck-app/all-protocols', `${app}/all-protocols`],
    [
      'Service Details',
      '/graph-engine/a/ostrand-lumenodeck-app/all-services/service/drilldown?var-service=web+api',
      `${app}/all-services/service/drilldown?var-service=web+api`,
    ],
    [
      'Location Details',
      '/graph-engine/a/ostrand-lumenodeck-app/all-locations/location/drilldown?var-location=Berlin%2FDC1',
      `${app}/all-locations/location/drilldown?var-location=Berlin%2FDC1`,
    ],
    [
      'Monitoring Point Details',
      '/graph-engine/a/ostrand-lumenodeck-app/all-monitoring-points/monitoring-point/drilldown?var-monitoring_point=mp1',
      `${app}/all-monitoring-points/monitoring-point/drilldown?var-monitoring_point=mp1`,
    ],
    [
      'Protocol Details',
      '/graph-engine/a/ostrand-lumenodeck-app/all-protocols/protocol/drilldown?var-transport=tcp&var-protocol=http',
      `${app}/all-protocols/protocol/drilldown?var-transport=tcp&var-protocol=http`,
    ],
    ['Endpoint Details', '/graph-engine/a/ostrand-lumenodeck-app/endpoint?var-endpoint=fe80%3A%3A1', `${app}/endpoint?var-endpoint=fe80%3A%3A1`],
    // Another prefix, none, or a deeper one; the app's root itself; a fragment.
    ['no prefix', '/a/ostrand-lumenodeck-app/all-protocols', `${app}/all-protocols`],
    ['another sub-path', '/grafana/sub/a/ostrand-lumenodeck-app/all-services', `${app}/all-services`],
    ["the app's root", '/graph-engine/a/ostrand-lumenodeck-app', app],
    ["the app's root with a slash", '/graph-engine/a/ostrand-lumenodeck-app/', `${app}/`],
    ["the app's root with a query", '/graph-engine/a/ostrand-lumenodeck-app?q=web', `${app}?q=web`],
    ['a fragment', '/graph-engine/a/ostrand-lumenodeck-app/all-services#top', `${app}/all-services#top`],
    // The app's root must be whole segments; a later occurrence still counts.
    ['a later whole occurrence', '/x/a/ostrand-lumenodeck-app-beta/a/ostrand-lumenodeck-app/all-protocols', `${app}/all-protocols`],
    ['a Grafana dashboard', '/d/abc/web?orgId=1&var-service=web+api', undefined],
    ['a dashboard under a sub-path', '/graph-engine/d/abc/web-overview', undefined],
    ['another app', '/graph-engine/a/grafana-other-app/all-services', undefined],
    ['an app whose id starts like ours', '/graph-engine/a/ostrand-lumenodeck-app-beta/all-services', undefined],
    ['a longer segment', '/graph-engine/a/ostrand-lumenodeck-appendix', undefined],
    ['our app named only in the query', '/d/abc?from=/a/ostrand-lumenodeck-app/all-services', undefined],
    ['our app named only in the fragment', '/d/abc#/a/ostrand-lumenodeck-app/x', undefined],
    ['an absolute address', 'https://grafana.example/graph-engine/a/ostrand-lumenodeck-app/all-services', undefined],
    ['a scheme-relative address', '//grafana.example/a/ostrand-lumenodeck-app/all-services', undefined],
    ['a relative path', 'a/ostrand-lumenodeck-app/all-services', undefined],
    ['an empty link', '', undefined],
  ])('%s: %s', (_, link, route) => {
    expect(appRouteOf(link)).toBe(route);
    expect(resultLink(link)).toEqual(route === undefined ? { path: link, inApp: false } : { path: route, inApp: true });
  });
});

it.each([
  ['/a/ostrand-lumenodeck-app/all-services', '', '/a/ostrand-lumenodeck-app/all-services'],
  ['/d/abc/web', '/grafana/', '/grafana/d/abc/web'],
  ['https://other.example/d/x', '/grafana', 'https://other.example/d/x'],
])('hrefOf(%s) under "%s" = %s', (path, sub, want) => {
  expect(hrefOf({ path, inApp: false }, sub)).toBe(want);
});
