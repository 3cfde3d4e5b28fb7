import React from 'react';
import { render, screen, within } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';

import { AppRoutes } from '../components/App/App';
import { appRouteOf } from '../links';
import { API_BASE, Answer, fakeBackend } from '../testing/fakeBackend';
import { SearchResult } from '../types';

const searchURL = `${API_BASE}/resources/v2/search`;

// The app's routes as Grafana mounts them, opened at `route`.
function openApp(route: string) {
  render(
    <MemoryRouter initialEntries={[route]} future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
      <Routes>
        <Route path="/a/ostrand-lumenodeck-app/*" element={<AppRoutes />} />
      </Routes>
    </MemoryRouter>
  );
}

// The route of a built-in page's link as the backend writes it.
function routeOf(link: string) {
  const route = appRouteOf(link);
  expect(route).toBeDefined();
  return route!;
}

const dash = (over: Partial<SearchResult>): SearchResult => ({
  uid: 'u',
  title: 't',
  url: '/d/u',
  type: 'dash-db',
  tags: [],
  isStarred: false,
  ...over,
});

describe('drill-down pages: the search each one asks for', () => {
  const P = '/graph-engine/a/ostrand-lumenodeck-app';
  it.each([
    [
      'service',
      `${P}/all-services/service/drilldown?var-service=web+shop`,
      { type: 'service', labels: ['web shop'] },
      [['Service', 'web shop']],
    ],
    [
      'location',
      `${P}/all-locations/location/drilldown?var-location=Berlin%2FDC1`,
      { type: 'location', labels: ['Berlin/DC1'] },
      [['Location', 'Berlin/DC1']],
    ],
    [
      'monitoring point, two values',
      `${P}/all-monitoring-points/monitoring-point/drilldown?var-monitoring_point=mp1&var-monitoring_point=mp2`,
      { type: 'monitoring_point', labels: ['mp1', 'mp2'] },
      [['Monitoring point', 'mp1, mp2']],
    ],
    [
      'protocol',
      `${P}/all-protocols/protocol/drilldown?var-transport=TCP&var-protocol=HTTPS`,
      { type: 'protocol', labels: [{ transport: 'TCP', protocol: 'HTTPS' }] },
      [
        ['Transport', 'TCP'],
        ['Protocol', 'HTTPS'],
      ],
    ],
    [
      'two protocols, paired in order',
      `${P}/all-protocols/protocol/drilldown?var-transport=TCP&var-protocol=HTTPS&var-transport=UDP&var-protocol=DNS`,
      {
        type: 'protocol',
        labels: [
          { transport: 'TCP', protocol: 'HTTPS' },
          { transport: 'UDP', protocol: 'DNS' },
        ],
      },
      [
        ['Transport', 'TCP, UDP'],
        ['Protocol', 'HTTPS, DNS'],
      ],
    ],
    [
      'endpoint',
      `${P}/endpoint?var-endpoint=fe80%3A%3A1`,
      { type: 'ip', labels: ['fe80::1'] },
      [['Endpoint', 'fe80::1']],
    ],
  ])('%s', async (_, link, want, shown) => {
    const calls = fakeBackend({ [searchURL]: [200, []] });
    openApp(routeOf(link));
    await screen.findByText('No Grafana dashboard is made for these values.');
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ url: searchURL, method: 'POST', data: { ...want, dashboardUIDs: ['all'] } });
    for (const [label, value] of shown) {
      expect(screen.getByText(label, { selector: 'dt' }).nextElementSibling).toHaveTextContent(new RegExp(`^${value}$`));
    }
  });

  it.each([
    ['no value', '/a/ostrand-lumenodeck-app/all-services/service/drilldown', /needs a value for var-service/],
    ['an empty value', '/a/ostrand-lumenodeck-app/endpoint?var-endpoint=', /needs a value for var-endpoint/],
    [
      'a protocol without its transport',
      '/a/ostrand-lumenodeck-app/all-protocols/protocol/drilldown?var-protocol=HTTPS',
      /needs a value for var-transport/,
    ],
    [
      'transports and protocols that do not pair',
      '/a/ostrand-lumenodeck-app/all-protocols/protocol/drilldown?var-transport=TCP&var-transport=UDP&var-protocol=DNS',
      /2 transports and 1 protocols/,
    ],
  ])('%s: says what is missing and asks nothing', async (_, route, text) => {
    const calls = fakeBackend({});
    openApp(route);
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(calls).toHaveLength(0);
  });
});

describe('drill-down pages: the dashboards listed', () => {
  const route = '/a/ostrand-lumenodeck-app/all-services/service/drilldown?var-service=webshop';

  it("lists Grafana's dashboards in the answer's order, without the details page itself", async () => {
    const answer = [
      dash({ uid: 'service-details', title: 'Service Details', type: 'scene-db', url: '/graph-engine/a/ostrand-lumenodeck-app/x' }),
      dash({
        uid: 'w1',
        title: 'Web Services Overview',
        url: '/d/w1/web?var-service=webshop',
        isStarred: true,
        folderTitle: 'Services',
        queryMatchType: 'service',
        queryMatchValues: { service: 'webshop' },
      }),
      dash({ uid: 'w2', title: 'Service Latency', url: '/d/w2/lat?var-service=webshop' }),
    ];
    fakeBackend({ [searchURL]: [200, answer] });
    openApp(route);
    const list = await screen.findByRole('list', { name: 'Dashboards' });
    const items = within(list).getAllByRole('listitem');
    expect(items).toHaveLength(2);
    const first = within(items[0]);
    expect(first.getByRole('link', { name: 'Web Services Overview' })).toHaveAttribute('href', '/d/w1/web?var-service=webshop');
    expect(first.getByLabelText('Starred')).toBeInTheDocument();
    expect(first.getByText('Services')).toBeInTheDocument();
    expect(first.getByText('service: webshop')).toBeInTheDocument();
    expect(within(items[1]).getByRole('link', { name: 'Service Latency' })).toHaveAttribute('href', '/d/w2/lat?var-service=webshop');
    expect(within(items[1]).queryByLabelText('Starred')).toBeNull();
    expect(screen.queryByText('Service Details')).toBeNull();
  });

  it.each<[string, Answer, string]>([
    ['Grafana refusing the caller', [403, { message: 'grafana API returned status 403' }], 'grafana API returned status 403'],
    ['a failed search', [500, { message: 'search failed: request failed' }], 'search failed: request failed'],
  ])("%s shows the backend's error", async (_, answer, text) => {
    fakeBackend({ [searchURL]: answer });
    openApp(route);
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent('The dashboards could not be listed');
    expect(alert).toHaveTextContent(text);
  });
});

it('an address the app does not know says so and links to the search', async () => {
  fakeBackend({});
  openApp('/a/ostrand-lumenodeck-app/no-such-page');
  expect(await screen.findByText('This page does not exist')).toBeInTheDocument();
  expect(screen.getByRole('link', { name: 'Search the dashboards' })).toHaveAttribute('href', '/a/ostrand-lumenodeck-app');
});
