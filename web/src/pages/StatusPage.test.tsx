import React from 'react';
import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';

import { StatusPage } from './StatusPage';
import { API_BASE, Answer, fakeBackend } from '../testing/fakeBackend';
import { UpstreamCheck } from '../types';

const url = {
  version: `${API_BASE}/resources/version`,
  health: `${API_BASE}/health`,
  diagnostics: `${API_BASE}/resources/v2/diagnostics`,
};
const version: Answer = [200, { id: 'ostrand-lumenodeck-app', version: '1.1.0' }];
const healthy: Answer = [200, { status: 'OK', message: 'plugin is running' }];

const check = (over: Partial<UpstreamCheck>): UpstreamCheck => ({
  name: 'grafana',
  url: 'http://127.0.0.1:3000',
  ok: true,
  status: 200,
  error: '',
  ms: 3,
  ...over,
});

// The table's rows below its header, each as its cells' texts.
async function upstreamRows() {
  const table = await screen.findByRole('table', { name: 'Upstream checks' });
  return within(table)
    .getAllByRole('row')
    .slice(1)
    .map((row) => [within(row).getByRole('rowheader'), ...within(row).getAllByRole('cell')].map((c) => c.textContent));
}

it('shows the version, the health check and each upstream', async () => {
  const upstreams = [
    check({}),
    check({ name: 'lumeno', url: 'http://127.0.0.1:8080', ms: 12 }),
    check({
      name: 'influxdb',
      url: 'http://127.0.0.1:8080/influxdb',
      ok: false,
      status: 0,
      error: 'request failed: Get "http://127.0.0.1:8080/influxdb/query": connection refused',
      ms: 1,
    }),
  ];
  fakeBackend({ [url.version]: version, [url.health]: healthy, [url.diagnostics]: [200, { upstreams }] });
  render(<StatusPage />);
  expect(await upstreamRows()).toEqual([
    ['grafana', 'http://127.0.0.1:3000', 'ok', '200', '', '3'],
    ['lumeno', 'http://127.0.0.1:8080', 'ok', '200', '', '12'],
    [
      'influxdb',
      'http://127.0.0.1:8080/influxdb',
      'failing',
      'no answer',
      'request failed: Get "http://127.0.0.1:8080/influxdb/query": connection refused',
      '1',
    ],
  ]);
  expect(screen.getByRole('region', { name: 'Version' })).toHaveTextContent('ostrand-lumenodeck-app 1.1.0');
  const health = screen.getByRole('region', { name: 'Health check' });
  expect(health).toHaveTextContent('OK');
  expect(health).toHaveTextContent('plugin is running');
});

it("a Viewer sees the backend's 403 text in place of the upstreams, the rest as usual", async () => {
  fakeBackend({
    [url.version]: version,
    [url.health]: healthy,
    [url.diagnostics]: [403, { message: 'diagnostics need the Admin role', status: 'Forbidden' }],
  });
  render(<StatusPage />);
  const upstreams = await screen.findByRole('region', { name: 'Upstreams' });
  const alert = await within(upstreams).findByRole('alert');
  expect(alert).toHaveTextContent('The upstreams could not be checked');
  expect(alert).toHaveTextContent('diagnostics need the Admin role');
  expect(screen.queryByRole('table')).toBeNull();
  expect(screen.getByRole('region', { name: 'Version' })).toHaveTextContent('1.1.0');
});

it('a failing health check and an unreadable version are shown as such', async () => {
  fakeBackend({
    [url.version]: [500, { message: 'Failed to call resource' }],
    [url.health]: [503, { status: 'ERROR', message: 'influxdb: timeout' }],
    [url.diagnostics]: [200, { upstreams: [] }],
  });
  render(<StatusPage />);
  const version = await screen.findByRole('region', { name: 'Version' });
  expect(within(version).getByRole('alert')).toHaveTextContent('Failed to call resource');
  const health = screen.getByRole('region', { name: 'Health check' });
  expect(health).toHaveTextContent('Failing');
  expect(health).toHaveTextContent('influxdb: timeout');
});

it('Refresh reads everything again and shows the new state', async () => {
  let ok = false;
  const calls = fakeBackend({
    [url.version]: version,
    [url.health]: healthy,
    [url.diagnostics]: () => [
      200,
      { upstreams: [check({ ok, status: ok ? 200 : 503, error: ok ? '' : 'grafana API returned status 503' })] },
    ],
  });
  render(<StatusPage />);
  expect((await upstreamRows())[0].slice(2, 5)).toEqual(['failing', '503', 'grafana API returned status 503']);
  ok = true;
  await userEvent.setup().click(screen.getByRole('button', { name: 'Refresh' }));
  expect(await screen.findByText('ok')).toBeInTheDocument();
  expect((await upstreamRows())[0].slice(2, 5)).toEqual(['ok', '200', '']);
  expect(calls.filter((c) => c.url === url.diagnostics)).toHaveLength(2);
  expect(calls.filter((c) => c.url === url.version)).toHaveLength(2);
});
