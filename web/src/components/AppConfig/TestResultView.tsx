// "Save & test"'s verdict: one line per upstream, or the health check's message.
import React from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { Alert, Icon, useStyles2 } from '@grafana/ui';

import { TestResult } from '../../types';

const getStyles = (theme: GrafanaTheme2) => ({
  list: css({ listStyle: 'none', margin: 0, padding: 0 }),
  item: css({ display: 'flex', gap: theme.spacing(1), alignItems: 'baseline', padding: theme.spacing(0.25, 0) }),
  ok: css({ color: theme.colors.success.text }),
  failing: css({ color: theme.colors.error.text }),
  url: css({ color: theme.colors.text.secondary, fontFamily: theme.typography.fontFamilyMonospace }),
});

export function TestResultView({ result }: { result: TestResult }) {
  const styles = useStyles2(getStyles);
  if (result.kind === 'health') {
    return (
      <Alert severity={result.ok ? 'success' : 'error'} title={result.ok ? 'Health check passed' : 'Health check failed'}>
        {result.message}
      </Alert>
    );
  }
  const failing = result.upstreams.filter((u) => !u.ok).length;
  return (
    <Alert
      severity={failing === 0 ? 'success' : 'error'}
      title={failing === 0 ? 'Every upstream answers' : `${failing} of ${result.upstreams.length} upstreams failing`}
    >
      <ul className={styles.list} aria-label="Upstreams">
        {result.upstreams.map((u) => (
          <li key={u.name} className={styles.item}>
            <Icon name={u.ok ? 'check' : 'exclamation-triangle'} className={u.ok ? styles.ok : styles.failing} />
            <strong>{u.name}</strong>
            <span className={styles.url}>{u.url}</span>
            <span className={u.ok ? styles.ok : styles.failing}>
              {u.ok ? 'answers' : `failing${u.status ? ` (HTTP ${u.status})` : ''}${u.error ? ': ' + u.error : ''}`}
            </span>
            <span>{u.ms} ms</span>
          </li>
        ))}
      </ul>
    </Alert>
  );
}
