// The app's settings page (Grafana's plugin page for the app, /plugins/<id>).
import React, { useCallback, useMemo, useState } from 'react';
import { css } from '@emotion/css';
import { AppPluginMeta, GrafanaTheme2, PluginConfigPageProps } from '@grafana/data';
import { Alert, Button, Field, FieldSet, Input, SecretInput, Stack, Switch, useStyles2 } from '@grafana/ui';

import * as api from '../../api';
import { AppJsonData, SecretKey, SettingsUpdate, TestResult } from '../../types';
import { TestResultView } from './TestResultView';
import {
  FormValues,
  Secrets,
  TextKey,
  formValues,
  secretStates,
  settingsUpdate,
  validate,
} from './settingsForm';

type Meta = AppPluginMeta<AppJsonData>;

export interface ConfigPageProps {
  meta: Meta;
  // Stores the settings.
  save: (body: SettingsUpdate) => Promise<void>;
  // After "Save": Grafana keeps the settings it loaded, so the page reloads.
  onSaved: () => void;
  // After "Save & test": the stored settings, read back.
  load: () => Promise<Meta>;
  // Whether the upstreams answer.
  test: () => Promise<TestResult>;
}

const HELP: Record<TextKey | 'devMode' | 'tlsSkipVerify' | SecretKey, string> = {
  devMode:
    'The analytics server and InfluxDB are reached under the address below, and every upstream ' +
    'call signs in with HTTP Basic as the users below instead of forwarding the signed-in ' +
    "user's identity. Outside development mode the analytics server is http://127.0.0.1:8080 " +
    'and InfluxDB http://127.0.0.1:8086.',
  lumenoURL:
    'Base address of the analytics server, for example http://analytics.example:8080. ' +
    'InfluxDB is reached at this address followed by /influxdb.',
  lumenoUser: 'User for HTTP Basic sign-in to the analytics server and InfluxDB.',
  lumenoPassword: 'Password of that user.',
  devGrafanaUser: "User for HTTP Basic sign-in to Grafana's dashboard search.",
  devGrafanaPassword: 'Password of that user.',
  grafanaPort:
    "Port of the local Grafana whose dashboard search the app asks (http://127.0.0.1:<port>). " +
    'Empty: 3000.',
  tlsSkipVerify: 'Accept upstream HTTPS certificates without verifying them. For test set-ups only.',
  maxResponseMB:
    'Largest upstream answer read, in MiB: 32 (the default, when empty) or more. A longer answer ' +
    'fails the search.',
};

const getStyles = (theme: GrafanaTheme2) => ({
  page: css({ maxWidth: theme.spacing(90) }),
  narrow: css({ maxWidth: theme.spacing(40) }),
});

export function ConfigPage({ meta, save, onSaved, load, test }: ConfigPageProps) {
  const styles = useStyles2(getStyles);
  const [stored, setStored] = useState<Meta>(meta);
  const [values, setValues] = useState<FormValues>(() => formValues(meta.jsonData));
  const [secrets, setSecrets] = useState<Secrets>(() => secretStates(meta.secureJsonFields));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<{ title: string; text: string }>();
  const [result, setResult] = useState<TestResult>();

  const errors = useMemo(() => validate(values), [values]);
  const invalid = Object.keys(errors).length > 0;

  const setText = (k: TextKey) => (e: React.FormEvent<HTMLInputElement>) => {
    const v = e.currentTarget.value;
    setValues((old) => ({ ...old, [k]: v }));
  };
  const setBool = (k: 'devMode' | 'tlsSkipVerify') => (e: React.FormEvent<HTMLInputElement>) => {
    const v = e.currentTarget.checked;
    setValues((old) => ({ ...old, [k]: v }));
  };
  const setSecret = (k: SecretKey) => (e: React.FormEvent<HTMLInputElement>) => {
    const v = e.currentTarget.value;
    setSecrets((old) => ({ ...old, [k]: { ...old[k], value: v } }));
  };
  const resetSecret = (k: SecretKey) => () =>
    setSecrets((old) => ({ ...old, [k]: { configured: false, reset: true, value: '' } }));

  const submit = useCallback(
    async (andTest: boolean) => {
      setBusy(true);
      setError(undefined);
      setResult(undefined);
      let saved = false;
      try {
        await save(settingsUpdate(stored, values, secrets));
        saved = true;
        if (!andTest) {
          onSaved();
          return;
        }
        const fresh = await load();
        setStored(fresh);
        setValues(formValues(fresh.jsonData));
        setSecrets(secretStates(fresh.secureJsonFields));
        setResult(await test());
      } catch (e) {
        setError({ title: saved ? 'Saved, but the test failed' : 'Saving failed', text: api.errorText(e) });
      } finally {
        setBusy(false);
      }
    },
    [save, onSaved, load, test, stored, values, secrets]
  );

  const textField = (k: TextKey, label: string, placeholder?: string, narrow = false) => (
    <Field label={label} description={HELP[k]} invalid={Boolean(errors[k])} error={errors[k]} htmlFor={`lumeno-${k}`}>
      <Input
        id={`lumeno-${k}`}
        className={narrow ? styles.narrow : undefined}
        value={values[k]}
        placeholder={placeholder}
        onChange={setText(k)}
      />
    </Field>
  );
  const secretField = (k: SecretKey, label: string) => (
    <Field label={label} description={HELP[k]} htmlFor={`lumeno-${k}`}>
      <SecretInput
        id={`lumeno-${k}`}
        className={styles.narrow}
        isConfigured={secrets[k].configured}
        value={secrets[k].value}
        onChange={setSecret(k)}
        onReset={resetSecret(k)}
      />
    </Field>
  );

  return (
    <div className={styles.page}>
      <FieldSet label="Upstreams">
        <Field label="Development mode" description={HELP.devMode} htmlFor="lumeno-devMode">
          <Switch id="lumeno-devMode" value={values.devMode} onChange={setBool('devMode')} />
        </Field>
        {values.devMode && (
          <>
            {textField('lumenoURL', 'Analytics server address', 'http://127.0.0.1:8080')}
            {textField('lumenoUser', 'Analytics server user')}
            {secretField('lumenoPassword', 'Analytics server password')}
            {textField('devGrafanaUser', 'Grafana user')}
            {secretField('devGrafanaPassword', 'Grafana password')}
          </>
        )}
        {textField('grafanaPort', 'Grafana port', '3000', true)}
        <Field label="Skip TLS certificate verification" description={HELP.tlsSkipVerify} htmlFor="lumeno-tlsSkipVerify">
          <Switch id="lumeno-tlsSkipVerify" value={values.tlsSkipVerify} onChange={setBool('tlsSkipVerify')} />
        </Field>
        {textField('maxResponseMB', 'Largest upstream answer (MiB)', '32', true)}
      </FieldSet>
      <Stack gap={1}>
        <Button onClick={() => submit(false)} disabled={busy || invalid}>
          Save
        </Button>
        <Button variant="secondary" icon={busy ? 'spinner' : undefined} onClick={() => submit(true)} disabled={busy || invalid}>
          Save &amp; test
        </Button>
      </Stack>
      {error && (
        <Alert severity="error" title={error.title}>
          {error.text}
        </Alert>
      )}
      {result && <TestResultView result={result} />}
    </div>
  );
}

// Grafana's config page: the settings it loaded, saved through the api module.
export default function AppConfig({ plugin }: PluginConfigPageProps<Meta>) {
  return (
    <ConfigPage
      meta={plugin.meta}
      save={api.saveSettings}
      onSaved={() => window.location.reload()}
      load={api.getSettings}
      test={api.testConnection}
    />
  );
}
