// The status page (Admin): the plugin's version, the backend's health check and, per upstream,
// whether it answers (GET /v2/diagnostics), each read again on Refresh. A caller the backend
// refuses sees its error text in place of the part it was refused.
import React, { useCallback, useEffect, useRef, useState } from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { PluginPage } from '@grafana/runtime';
import { Alert, Badge, Button, LoadingPlaceholder, Stack, useStyles2 } from '@grafana/ui';

import * as api from '../api';
import { UpstreamCheck, VersionInfo } from '../types';

type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

interface Status {
  version: Outcome<VersionInfo>;
  health: { ok: boolean; message: string };
  upstreams: Outcome<UpstreamCheck[] | null>;
}

function outcome<T>(r: PromiseSettledResult<T>): Outcome<T> {
  return r.status === 'fulfilled' ? { ok: true, value: r.value } : { ok: false, error: api.errorText(r.reason) };
}

async function readStatus(): Promise<Status> {
  const [version, health, upstreams] = await Promise.allSettled([api.getVersion(), api.checkHealth(), api.diagnostics()]);
  return {
    version: outcome(version),
    // checkHealth turns every failure into its verdict.
    health: health.status === 'fulfilled' ? health.value : { ok: false, message: api.errorText(health.reason) },
    upstreams: outcome(upstreams),
  };
}

const getStyles = (theme: GrafanaTheme2) => ({
  section: css({ marginBottom: theme.spacing(3) }),
  mono: css({ fontFamily: theme.typography.fontFamilyMonospace }),
  table: css({
    borderCollapse: 'collapse',
    width: '100%',
    'th, td': {
      textAlign: 'left',
      padding: theme.spacing(0.75, 1.5, 0.75, 0),
      borderBottom: `1px solid ${theme.colors.border.weak}`,
      verticalAlign: 'top',
    },
    th: { color: theme.colors.text.secondary, fontWeight: theme.typography.fontWeightMedium },
  }),
  number: css({ textAlign: 'right', fontVariantNumeric: 'tabular-nums' }),
  error: css({ color: theme.colors.error.text, wordBreak: 'break-word' }),
});

export function StatusPage() {
  const styles = useStyles2(getStyles);
  const [status, setStatus] = useState<Status>();
  const [busy, setBusy] = useState(false);
  // Only the latest reading is shown, whichever answers first.
  const generation = useRef(0);

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    setBusy(true);
    const s = await readStatus();
    if (mine === generation.current) {
      setStatus(s);
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    refresh();
    return () => {
      generation.current++;
    };
  }, [refresh]);

  // Grafana titles the page from plugin.json; the button stays in the page, where it shows.
  return (
    <PluginPage>
      <div className={styles.section}>
        <Button icon={busy ? 'spinner' : 'sync'} variant="secondary" onClick={refresh} disabled={busy}>
          Refresh
        </Button>
      </div>
      {!status ? (
        <LoadingPlaceholder text="Checking…" />
      ) : (
        <>
          <section className={styles.section} aria-label="Version">
            <h3>Version</h3>
            {status.version.ok ? (
              <span className={styles.mono}>
                {status.version.value.id} {status.version.value.version}
              </span>
            ) : (
              <Alert severity="error" title="The version could not be read">
                {status.version.error}
              </Alert>
            )}
          </section>
          <section className={styles.section} aria-label="Health check">
            <h3>Health check</h3>
            <Stack gap={1} alignItems="center">
              <Badge color={status.health.ok ? 'green' : 'red'} text={status.health.ok ? 'OK' : 'Failing'} />
              <span>{status.health.message}</span>
            </Stack>
          </section>
          <section className={styles.section} aria-label="Upstreams">
            <h3>Upstreams</h3>
            <Upstreams outcome={status.upstreams} styles={styles} />
          </section>
        </>
      )}
    </PluginPage>
  );
}

function Upstreams({ outcome, styles }: { outcome: Outcome<UpstreamCheck[] | null>; styles: ReturnType<typeof getStyles> }) {
  if (!outcome.ok) {
    return (
      <Alert severity="error" title="The upstreams could not be checked">
        {outcome.error}
      </Alert>
    );
  }
  if (outcome.value === null) {
    return <p>This version of the backend does not check its upstreams; see the health check above.</p>;
  }
  return (
    <table className={styles.table} aria-label="Upstream checks">
      <thead>
        <tr>
          <th scope="col">Upstream</th>
          <th scope="col">Address</th>
          <th scope="col">State</th>
          <th scope="col">HTTP status</th>
          <th scope="col">Error</th>
          <th scope="col" className={styles.number}>
            Time (ms)
          </th>
        </tr>
      </thead>
      <tbody>
        {outcome.value.map((u) => (
          <tr key={u.name}>
            <th scope="row">{u.name}</th>
            <td className={styles.mono}>{u.url}</td>
            <td>
              <Badge color={u.ok ? 'green' : 'red'} text={u.ok ? 'ok' : 'failing'} />
            </td>
            <td>{u.status === 0 ? 'no answer' : u.status}</td>
            <td className={styles.error}>{u.error}</td>
            <td className={styles.number}>{u.ms}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
