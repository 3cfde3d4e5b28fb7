// Which search types a search asks for; none checked means all of them.
import React from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { Checkbox, useStyles2 } from '@grafana/ui';

import { SEARCH_TYPES, SearchType } from '../../types';

export const TYPE_LABELS: Record<SearchType, string> = {
  title: 'Title',
  ip: 'IP address',
  service: 'Service',
  location: 'Location',
  monitoring_point: 'Monitoring point',
  protocol: 'Protocol',
};

const getStyles = (theme: GrafanaTheme2) => ({
  group: css({ display: 'flex', flexWrap: 'wrap', gap: theme.spacing(2), border: 0, padding: 0, margin: 0 }),
});

export function TypeFilter({ value, onChange }: { value: SearchType[]; onChange: (v: SearchType[]) => void }) {
  const styles = useStyles2(getStyles);
  return (
    <fieldset className={styles.group} aria-label="Search types">
      {SEARCH_TYPES.map((t) => (
        <Checkbox
          key={t}
          label={TYPE_LABELS[t]}
          value={value.includes(t)}
          onChange={(e) =>
            onChange(e.currentTarget.checked ? SEARCH_TYPES.filter((x) => x === t || value.includes(x)) : value.filter((x) => x !== t))
          }
        />
      ))}
    </fieldset>
  );
}
