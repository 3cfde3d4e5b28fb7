import { errorText, saveSettings, testConnection } from './api';
import { API_BASE as base, fakeBackend } from './testing/fakeBackend';

describe('testConnection', () => {
  it('reports the upstreams when the backend has the diagnostics route', async () => {
    const upstreams = [{ name: 'grafana', url: 'http://127.0.0.1:3000', ok: true, status: 200, error: '', ms: 3 }];
    const calls = fakeBackend({ [`${base}/resources/v2/diagnostics`]: [200, { upstreams }] });
    expect(await testConnection()).toEqual({ kind: 'upstreams', upstreams });
    expect(calls.map((c) => c.url)).toEqual([`${base}/resources/v2/diagnostics`]);
  });

  it.each([
    ['an OK health check', 200, { status: 'OK', message: 'ok' }, { ok: true, message: 'ok' }],
    ['a failing health check', 400, { status: 'ERROR', message: 'influxdb: timeout' }, { ok: false, message: 'influxdb: timeout' }],
  ])('falls back to the health check on a 404: %s', async (_, status, body, want) => {
    fakeBackend({ [`${base}/health`]: [status, body] });
    expect(await testConnection()).toEqual({ kind: 'health', ...want });
  });

  it('passes on a diagnostics error other than 404 (a Viewer gets 403)', async () => {
    fakeBackend({ [`${base}/resources/v2/diagnostics`]: [403, { error: 'only an Admin may run diagnostics' }] });
    await expect(testConnection()).rejects.toMatchObject({ status: 403 });
  });
});

it('saves with one POST of the given body', async () => {
  const calls = fakeBackend({ [`${base}/settings`]: [200, { message: 'Plugin settings updated' }] });
  const body = { enabled: true, pinned: true, jsonData: { devMode: false } };
  await saveSettings(body);
  expect(calls).toHaveLength(1);
  expect(calls[0]).toMatchObject({ url: `${base}/settings`, method: 'POST', data: body });
});

it.each([
  [{ status: 500, data: { message: 'boom' }, config: {} }, 'boom'],
  [{ status: 403, data: { error: 'forbidden' }, config: {} }, 'forbidden'],
  [{ status: 502, statusText: 'Bad Gateway', data: '', config: {} }, 'HTTP 502 Bad Gateway'],
  [new Error('offline'), 'offline'],
])('errorText(%p) = %s', (e, want) => {
  expect(errorText(e)).toBe(want);
});
