import React from 'react';
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { AppPluginMeta } from '@grafana/data';

import { ConfigPage } from './AppConfig';
import { AppJsonData, SettingsUpdate, TestResult } from '../../types';

type Meta = AppPluginMeta<AppJsonData>;

// Stored settings with both secrets set and a key this page does not know.
function storedMeta(over: Partial<Meta> = {}): Meta {
  return {
    id: 'ostrand-lumenodeck-app',
    name: 'LumenoDeck',
    enabled: true,
    pinned: false,
    jsonData: {
      devMode: true,
      lumenoURL: 'http://127.0.0.1:8080',
      lumenoUser: 'svc',
      grafanaPort: '3000',
      maxResponseMB: 64,
      futureKey: { nested: [1, 2] },
    },
    secureJsonFields: { lumenoPassword: true },
    ...over,
  } as Meta;
}

function setup(meta: Meta = storedMeta(), test?: () => Promise<TestResult>) {
  const save = jest.fn<Promise<void>, [SettingsUpdate]>().mockResolvedValue(undefined);
  const onSaved = jest.fn();
  const load = jest.fn(async () => meta);
  const tester = jest.fn(test ?? (async (): Promise<TestResult> => ({ kind: 'health', ok: true, message: 'OK' })));
  render(<ConfigPage meta={meta} save={save} onSaved={onSaved} load={load} test={tester} />);
  return { save, onSaved, load, test: tester, user: userEvent.setup() };
}

type User = ReturnType<typeof userEvent.setup>;
// A field by its label; the label element also holds the field's help text.
const labelled = (label: string) => new RegExp('^' + label.replace(/[()]/g, '\\$&'));
const byLabel = (label: string) => screen.getByLabelText(labelled(label));
const queryByLabel = (label: string) => screen.queryByLabelText(labelled(label));
const resetButtons = () => screen.getAllByRole('button', { name: 'Reset' });

describe('config page: the body it saves', () => {
  const base = storedMeta().jsonData!;
  const cases: Array<{
    name: string;
    meta?: Meta;
    edit: (u: User) => Promise<void>;
    want: Partial<SettingsUpdate>;
  }> = [
    {
      name: 'nothing changed: the whole jsonData, secrets untouched',
      edit: async () => {},
      want: { enabled: true, pinned: false, jsonData: base },
    },
    {
      name: 'a changed port; the unknown key kept',
      edit: async (u) => {
        await u.clear(byLabel('Grafana port'));
        await u.type(byLabel('Grafana port'), '3100');
      },
      want: { jsonData: { ...base, grafanaPort: '3100' } },
    },
    {
      name: 'a configured secret reset and left empty is cleared',
      edit: async (u) => {
        await u.click(resetButtons()[0]);
      },
      want: { jsonData: base, secureJsonData: { lumenoPassword: '' } },
    },
    {
      name: 'a configured secret reset and typed anew is replaced',
      edit: async (u) => {
        await u.click(resetButtons()[0]);
        await u.type(byLabel('Analytics server password'), 's3cret');
      },
      want: { jsonData: base, secureJsonData: { lumenoPassword: 's3cret' } },
    },
    {
      name: 'a new secret is sent alone',
      edit: async (u) => {
        await u.type(byLabel('Grafana password'), 'pw');
      },
      want: { jsonData: base, secureJsonData: { devGrafanaPassword: 'pw' } },
    },
    {
      name: 'a new secret typed and erased again is not sent',
      edit: async (u) => {
        await u.type(byLabel('Grafana password'), 'pw');
        await u.clear(byLabel('Grafana password'));
      },
      want: { jsonData: base },
    },
    {
      name: 'the size limit is a JSON number; emptied, the key goes',
      edit: async (u) => {
        await u.clear(byLabel('Largest upstream answer (MiB)'));
      },
      want: { jsonData: (({ maxResponseMB: _, ...rest }) => rest)(base) },
    },
    {
      name: 'enabled and pinned sent as they were',
      meta: storedMeta({ enabled: false, pinned: true }),
      edit: async (u) => {
        await u.click(byLabel('Skip TLS certificate verification'));
      },
      want: { enabled: false, pinned: true, jsonData: { ...base, tlsSkipVerify: true } },
    },
    {
      name: 'dev mode off keeps the dev-mode keys it hides',
      edit: async (u) => {
        await u.click(byLabel('Development mode'));
      },
      want: { jsonData: { ...base, devMode: false } },
    },
    {
      name: 'a value stored with another type stays as it was when untouched',
      meta: storedMeta({ jsonData: { maxResponseMB: '64' as unknown as number, other: 1 } }),
      edit: async () => {},
      want: { jsonData: { maxResponseMB: '64' as unknown as number, other: 1 } },
    },
  ];

  it.each(cases)('$name', async ({ meta, edit, want }) => {
    const { save, onSaved, user } = setup(meta);
    await edit(user);
    await user.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    expect(save).toHaveBeenCalledTimes(1);
    const m = meta ?? storedMeta();
    expect(save.mock.calls[0][0]).toStrictEqual({ enabled: m.enabled, pinned: m.pinned, ...want });
  });
});

describe('config page: field checks', () => {
  const cases: Array<{ label: string; value: string; error?: RegExp }> = [
    { label: 'Grafana port', value: '3100' },
    { label: 'Grafana port', value: '65535' },
    { label: 'Grafana port', value: '0', error: /1 to 65535/ },
    { label: 'Grafana port', value: '65536', error: /1 to 65535/ },
    { label: 'Grafana port', value: '80a', error: /1 to 65535/ },
    { label: 'Grafana port', value: ' 80', error: /1 to 65535/ },
    { label: 'Largest upstream answer (MiB)', value: '32' },
    { label: 'Largest upstream answer (MiB)', value: '31', error: /At least 32/ },
    { label: 'Largest upstream answer (MiB)', value: '40.5', error: /whole number/ },
    { label: 'Largest upstream answer (MiB)', value: '2000000', error: /At most/ },
    { label: 'Analytics server address', value: 'https://lumeno.example/base' },
    { label: 'Analytics server address', value: 'lumeno.example:8080', error: /http:\/\/ or https:\/\// },
    { label: 'Analytics server address', value: 'not an address', error: /Not an address/ },
    { label: 'Analytics server address', value: 'http://h:8080/?a=1', error: /query/ },
  ];

  it.each(cases)('$label = "$value"', async ({ label, value, error }) => {
    const { save, user } = setup();
    const input = byLabel(label);
    await user.clear(input);
    await user.type(input, value);
    const saveButton = screen.getByRole('button', { name: 'Save' });
    if (error) {
      expect(screen.getByText(error)).toBeInTheDocument();
      expect(saveButton).toBeDisabled();
      await user.click(saveButton);
      expect(save).not.toHaveBeenCalled();
    } else {
      expect(saveButton).toBeEnabled();
    }
  });

  it('needs the analytics address only in development mode, and shows its fields only then', async () => {
    const { user } = setup(storedMeta({ jsonData: { devMode: false } }));
    expect(queryByLabel('Analytics server address')).not.toBeInTheDocument();
    expect(queryByLabel('Grafana password')).not.toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Save' })).toBeEnabled();
    await user.click(byLabel('Development mode'));
    for (const label of ['Analytics server address', 'Analytics server user', 'Analytics server password', 'Grafana user', 'Grafana password']) {
      expect(byLabel(label)).toBeInTheDocument();
    }
    expect(screen.getByText(/needs the analytics server address/)).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Save' })).toBeDisabled();
  });

  it('shows a stored secret as configured with Reset, an unset one as an empty password field', () => {
    setup();
    expect(byLabel('Analytics server password')).toHaveValue('configured');
    expect(byLabel('Analytics server password')).toBeDisabled();
    expect(resetButtons()).toHaveLength(1);
    expect(byLabel('Grafana password')).toHaveAttribute('type', 'password');
  });
});

describe('config page: Save & test', () => {
  it('saves, reads the settings back and shows each upstream', async () => {
    const { save, load, onSaved, user } = setup(storedMeta(), async () => ({
      kind: 'upstreams',
      upstreams: [
        { name: 'grafana', url: 'http://127.0.0.1:3000', ok: true, status: 200, error: '', ms: 4 },
        { name: 'influxdb', url: 'http://127.0.0.1:8086', ok: false, status: 0, error: 'connection refused', ms: 1 },
      ],
    }));
    await user.click(screen.getByRole('button', { name: 'Save & test' }));
    const list = await screen.findByRole('list', { name: 'Upstreams' });
    expect(save).toHaveBeenCalledTimes(1);
    expect(load).toHaveBeenCalledTimes(1);
    expect(onSaved).not.toHaveBeenCalled();
    expect(screen.getByText('1 of 2 upstreams failing')).toBeInTheDocument();
    expect(list).toHaveTextContent('grafana');
    expect(list).toHaveTextContent('answers');
    expect(list).toHaveTextContent('failing: connection refused');
  });

  it('shows the health check where the backend has no diagnostics', async () => {
    const { user } = setup(storedMeta(), async () => ({ kind: 'health', ok: false, message: 'analytics server unreachable' }));
    await user.click(screen.getByRole('button', { name: 'Save & test' }));
    expect(await screen.findByText('Health check failed')).toBeInTheDocument();
    expect(screen.getByText('analytics server unreachable')).toBeInTheDocument();
  });

  it('shows why saving failed and tests nothing', async () => {
    const { save, test, user } = setup();
    save.mockRejectedValueOnce({ status: 403, data: { message: 'Permission denied' }, config: {} });
    await user.click(screen.getByRole('button', { name: 'Save & test' }));
    expect(await screen.findByText('Permission denied')).toBeInTheDocument();
    expect(screen.getByText('Saving failed')).toBeInTheDocument();
    expect(test).not.toHaveBeenCalled();
  });

  it('tells a failed test from a failed save', async () => {
    const { user } = setup(storedMeta(), async () => {
      throw { status: 403, data: { error: 'only an Admin may run diagnostics' }, config: {} };
    });
    await user.click(screen.getByRole('button', { name: 'Save & test' }));
    expect(await screen.findByText('Saved, but the test failed')).toBeInTheDocument();
    expect(screen.getByText('only an Admin may run diagnostics')).toBeInTheDocument();
  });
});
