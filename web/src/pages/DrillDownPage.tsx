// The app's details pages: a service, a location, a monitoring point, a protocol (transport and
// protocol) or an endpoint, named by the page's var- parameters, with the Grafana dashboards made
// for it. The dashboards come from POST /v2/search with every dashboard as a target, and their
// links already carry the values.
//
//   /a/<id>/all-services/service/drilldown?var-service=webshop
//   /a/<id>/all-protocols/protocol/drilldown?var-transport=TCP&var-protocol=HTTPS
//   /a/<id>/endpoint?var-endpoint=10.0.0.1
//
// A parameter given more than once names several values (Grafana's multi-value variables); for
// a protocol the n-th var-transport pairs with the n-th var-protocol.
import React, { useEffect, useMemo, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import { css } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { config, PluginPage } from '@grafana/runtime';
import { Alert, Icon, LoadingPlaceholder, Stack, Tag, useStyles2 } from '@grafana/ui';

import * as api from '../api';
import { APP_ROOT } from '../constants';
import { hrefOf, resultLink } from '../links';
import { ExactSearchRequest, SearchResult } from '../types';

export type DrillDownKind = 'service' | 'location' | 'monitoring_point' | 'protocol' | 'endpoint';

interface KindInfo {
  title: string;
  // The var- parameters, with the label each value is shown under.
  params: Array<{ name: string; label: string }>;
  // The page above this one.
  parent?: { title: string; route: string };
}

export const DRILL_DOWNS: Record<DrillDownKind, KindInfo> = {
  service: {
    title: 'Service Details',
    params: [{ name: 'service', label: 'Service' }],
    parent: { title: 'All Services', route: 'all-services' },
  },
  location: {
    title: 'Location Details',
    params: [{ name: 'location', label: 'Location' }],
    parent: { title: 'All Locations', route: 'all-locations' },
  },
  monitoring_point: {
    title: 'Monitoring Point Details',
    params: [{ name: 'monitoring_point', label: 'Monitoring point' }],
    parent: { title: 'All Monitoring Points', route: 'all-monitoring-points' },
  },
  protocol: {
    title: 'Protocol Details',
    params: [
      { name: 'transport', label: 'Transport' },
      { name: 'protocol', label: 'Protocol' },
    ],
    parent: { title: 'All Protocols', route: 'all-protocols' },
  },
  endpoint: { title: 'Endpoint Details', params: [{ name: 'endpoint', label: 'Endpoint' }] },
};

// The search for the page's values, or why there is none.
export function drillDownRequest(
  kind: DrillDownKind,
  query: URLSearchParams
): { request: ExactSearchRequest } | { problem: string } {
  const info = DRILL_DOWNS[kind];
  const values = info.params.map((p) => query.getAll(`var-${p.name}`));
  const missing = info.params.filter((_, i) => values[i].length === 0 || values[i].some((v) => v === ''));
  if (missing.length > 0) {
    const names = missing.map((p) => `var-${p.name}`).join(' and ');
    return { problem: `This page needs a value for ${names} in its address.` };
  }
  const all = ['all'];
  if (kind === 'protocol') {
    const [transports, protocols] = values;
    if (transports.length !== protocols.length) {
      return {
        problem: `The address names ${transports.length} transports and ${protocols.length} protocols; each var-transport needs its var-protocol.`,
      };
    }
    const labels = transports.map((transport, i) => ({ transport, protocol: protocols[i] }));
    return { request: { type: 'protocol', labels, dashboardUIDs: all } };
  }
  const type = kind === 'endpoint' ? 'ip' : kind;
  return { request: { type, labels: values[0], dashboardUIDs: all } };
}

const getStyles = (theme: GrafanaTheme2) => ({
  values: css({ margin: theme.spacing(0, 0, 2), display: 'grid', gridTemplateColumns: 'max-content auto', gap: theme.spacing(0.5, 2) }),
  term: css({ color: theme.colors.text.secondary }),
  value: css({ margin: 0, fontWeight: theme.typography.fontWeightMedium, wordBreak: 'break-all' }),
  list: css({ listStyle: 'none', margin: 0, padding: 0 }),
  item: css({
    display: 'flex',
    flexWrap: 'wrap',
    alignItems: 'center',
    gap: theme.spacing(1),
    padding: theme.spacing(1, 0),
    borderBottom: `1px solid ${theme.colors.border.weak}`,
  }),
  title: css({ color: theme.colors.text.link, fontWeight: theme.typography.fontWeightMedium, '&:hover': { textDecoration: 'underline' } }),
  folder: css({ color: theme.colors.text.secondary }),
  starred: css({ color: theme.colors.warning.text }),
});

type State = { kind: 'loading' } | { kind: 'done'; dashboards: SearchResult[] } | { kind: 'failed'; error: string };

export function DrillDownPage({ kind }: { kind: DrillDownKind }) {
  const styles = useStyles2(getStyles);
  const info = DRILL_DOWNS[kind];
  const [params] = useSearchParams();
  const key = params.toString();
  const asked = useMemo(() => drillDownRequest(kind, new URLSearchParams(key)), [kind, key]);
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    if (!('request' in asked)) {
      return;
    }
    setState({ kind: 'loading' });
    // A new address or leaving the page aborts the call in flight.
    const sub = api.exactSearch(asked.request).subscribe({
      // The page's own details page is among the answers; the page lists Grafana's dashboards.
      next: (all) => setState({ kind: 'done', dashboards: all.filter((d) => d.type === 'dash-db') }),
      error: (e: unknown) => setState({ kind: 'failed', error: api.errorText(e) }),
    });
    return () => sub.unsubscribe();
  }, [asked]);

  const pageNav = {
    text: info.title,
    parentItem: info.parent ? { text: info.parent.title, url: `${APP_ROOT}/${info.parent.route}` } : undefined,
  };
  return (
    <PluginPage pageNav={pageNav}>
      {'problem' in asked ? (
        <Alert severity="warning" title="Nothing to show">
          {asked.problem}
        </Alert>
      ) : (
        <>
          <dl className={styles.values} aria-label="Values">
            {info.params.map((p) => (
              <React.Fragment key={p.name}>
                <dt className={styles.term}>{p.label}</dt>
                <dd className={styles.value}>{params.getAll(`var-${p.name}`).join(', ')}</dd>
              </React.Fragment>
            ))}
          </dl>
          <DashboardList state={state} styles={styles} />
        </>
      )}
    </PluginPage>
  );
}

function DashboardList({ state, styles }: { state: State; styles: ReturnType<typeof getStyles> }) {
  if (state.kind === 'loading') {
    return <LoadingPlaceholder text="Loading dashboards…" />;
  }
  if (state.kind === 'failed') {
    return (
      <Alert severity="error" title="The dashboards could not be listed">
        {state.error}
      </Alert>
    );
  }
  if (state.dashboards.length === 0) {
    return <p>No Grafana dashboard is made for these values.</p>;
  }
  return (
    <ul className={styles.list} aria-label="Dashboards">
      {state.dashboards.map((d, i) => (
        <li key={`${d.uid}-${i}`} className={styles.item}>
          {d.isStarred && (
            <span role="img" aria-label="Starred" className={styles.starred}>
              <Icon name="favorite" />
            </span>
          )}
          {/* Grafana opens its own addresses from a plain link in place (a full page load in
              devhost); @grafana/ui's link components want Grafana's own router. The address is
              the search results' (under Grafana's sub-path). */}
          <a className={styles.title} href={hrefOf(resultLink(d.url), config.appSubUrl ?? '')}>
            {d.title}
          </a>
          {d.folderTitle && (
            <span className={styles.folder}>
              <Icon name="folder" /> {d.folderTitle}
            </span>
          )}
          <Stack gap={0.5}>
            {Object.entries(d.queryMatchValues ?? {}).map(([k, v]) => (
              <Tag key={k} name={`${k}: ${v}`} />
            ))}
          </Stack>
        </li>
      ))}
    </ul>
  );
}
