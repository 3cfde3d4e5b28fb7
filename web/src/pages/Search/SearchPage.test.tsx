import React from 'react';
import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import { Observable } from 'rxjs';

import { SearchPage } from './SearchPage';
import { SearchFn } from './useOpenSearch';
import { SearchResult, SearchType } from '../../types';

// A search backend that answers when the test says so and records every call, and whether it
// was aborted (unsubscribed before its answer).
function fakeSearch() {
  const calls: Array<{
    text: string;
    types: SearchType[];
    aborted: boolean;
    answer: (d: SearchResult[]) => void;
    fail: (e: unknown) => void;
  }> = [];
  const fn: SearchFn = (text, types) =>
    new Observable((sub) => {
      let done = false;
      const call = {
        text,
        types: [...types],
        aborted: false,
        answer: (d: SearchResult[]) => {
          done = true;
          sub.next({ dashboards: d });
          sub.complete();
        },
        fail: (e: unknown) => {
          done = true;
          sub.error(e);
        },
      };
      calls.push(call);
      return () => {
        if (!done) {
          call.aborted = true;
        }
      };
    });
  return { fn, calls };
}

function Where() {
  const l = useLocation();
  return <output aria-label="location">{l.pathname + l.search}</output>;
}

function setup(path = '/a/ostrand-lumenodeck-app') {
  jest.useFakeTimers();
  const backend = fakeSearch();
  render(
    <MemoryRouter initialEntries={[path]}>
      <Routes>
        <Route path="/a/ostrand-lumenodeck-app/*" element={<><SearchPage search={backend.fn} /><Where /></>} />
        <Route path="*" element={<Where />} />
      </Routes>
    </MemoryRouter>
  );
  const user = userEvent.setup({ advanceTimers: jest.advanceTimersByTime });
  const wait = (ms: number) => act(async () => void jest.advanceTimersByTime(ms));
  return { ...backend, user, wait, box: () => screen.getByRole('combobox', { name: 'Search dashboards' }) };
}

afterEach(() => jest.useRealTimers());

const dash = (over: Partial<SearchResult>): SearchResult => ({
  uid: 'u',
  title: 'T',
  url: '/d/u/t',
  type: 'dash-db',
  tags: [],
  isStarred: false,
  queryMatchType: 'title',
  queryMatchValues: { title: 'T' },
  ...over,
});

const answer: SearchResult[] = [
  dash({
    uid: 'service-details',
    title: 'Service Details',
    url: '/graph-engine/a/ostrand-lumenodeck-app/all-services/service/drilldown?var-service=webshop',
    type: 'scene-db',
    queryMatchType: 'service',
    queryMatchValues: { service: 'webshop' },
  }),
  dash({
    uid: 'web-overview',
    title: 'Web Services Overview',
    url: '/d/web-overview/web-services-overview?var-service=webshop',
    isStarred: true,
    folderTitle: 'Services',
    queryMatchType: 'service',
    queryMatchValues: { service: 'webshop' },
  }),
  dash({ uid: 'kpis', title: 'Webshop KPIs', url: '/d/kpis/webshop-kpis' }),
];

describe('search page: calls', () => {
  it('calls once per pause in typing, with the focus in the box from the start', async () => {
    const { calls, user, wait, box } = setup();
    expect(box()).toHaveFocus();
    for (const ch of 'web') {
      await user.type(box(), ch);
      await wait(100);
    }
    expect(calls).toHaveLength(0);
    await wait(149);
    expect(calls).toHaveLength(0);
    await wait(1);
    expect(calls.map((c) => c.text)).toEqual(['web']);
  });

  it('aborts the call in flight when the text changes, and calls nothing for an empty text', async () => {
    const { calls, user, wait, box } = setup();
    await user.type(box(), 'we');
    await wait(250);
    await user.type(box(), 'b');
    await wait(250);
    expect(calls.map((c) => [c.text, c.aborted])).toEqual([
      ['we', true],
      ['web', false],
    ]);
    await user.clear(box());
    await wait(1000);
    expect(calls).toHaveLength(2);
    expect(calls[1].aborted).toBe(true);
  });

  it('sends the checked search types as the types list', async () => {
    const { calls, user, wait, box } = setup();
    await user.click(screen.getByRole('checkbox', { name: 'Protocol' }));
    await user.click(screen.getByRole('checkbox', { name: 'Service' }));
    await user.type(box(), 'dns');
    await wait(250);
    expect(calls.map((c) => c.types)).toEqual([['service', 'protocol']]);
  });

  it('shows a spinner only after 300 ms, "No dashboards match" for an empty answer', async () => {
    const { calls, user, wait, box } = setup();
    await user.type(box(), 'zzz');
    await wait(250 + 299);
    expect(screen.queryByText('Searching…')).not.toBeInTheDocument();
    await wait(1);
    expect(screen.getByText('Searching…')).toBeInTheDocument();
    await act(async () => calls[0].answer([]));
    expect(screen.queryByText('Searching…')).not.toBeInTheDocument();
    expect(screen.getByText('No dashboards match')).toBeInTheDocument();
  });

  it("shows the backend's error and keeps the last good results", async () => {
    const { calls, user, wait, box } = setup();
    await user.type(box(), 'web');
    await wait(250);
    await act(async () => calls[0].answer(answer));
    await user.type(box(), 's');
    await wait(250);
    await act(async () => calls[1].fail({ status: 400, data: { message: 'unknown search type: x' }, config: {} }));
    expect(screen.getByText('unknown search type: x')).toBeInTheDocument();
    expect(within(screen.getByRole('listbox')).getAllByRole('option')).toHaveLength(3);
  });
});

describe('search page: results', () => {
  async function withResults(results = answer) {
    const s = setup();
    await s.user.type(s.box(), 'web');
    await s.wait(250);
    await act(async () => s.calls[0].answer(results));
    return s;
  }

  it('shows each result in the answer order with its link, kind, star, folder and matched values', async () => {
    await withResults();
    const options = within(screen.getByRole('listbox', { name: 'Results' })).getAllByRole('option');
    expect(options.map((o) => within(o).getByRole('link').textContent)).toEqual(['Service Details', 'Web Services Overview', 'Webshop KPIs']);
    // A built-in page opens the app's own route; a dashboard keeps its Grafana path.
    expect(within(options[0]).getByRole('link')).toHaveAttribute(
      'href',
      '/a/ostrand-lumenodeck-app/all-services/service/drilldown?var-service=webshop'
    );
    expect(within(options[1]).getByRole('link')).toHaveAttribute('href', '/d/web-overview/web-services-overview?var-service=webshop');
    expect(options[0]).toHaveTextContent('App page');
    expect(options[1]).toHaveTextContent('Dashboard');
    expect(within(options[1]).getByRole('img', { name: 'Starred' })).toBeInTheDocument();
    expect(within(options[0]).queryByRole('img', { name: 'Starred' })).not.toBeInTheDocument();
    expect(options[1]).toHaveTextContent('Services');
    expect(options[1]).toHaveTextContent('service: webshop');
    expect(options[2]).toHaveTextContent('title');
  });

  it('moves with Down and Up, opens with Enter, clears with Escape', async () => {
    const { user, wait, box } = await withResults();
    await user.keyboard('{ArrowDown}{ArrowDown}{ArrowDown}{ArrowDown}{ArrowUp}');
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.getAttribute('aria-selected'))).toEqual(['false', 'true', 'false']);
    expect(box()).toHaveAttribute('aria-activedescendant', options[1].id);
    await user.keyboard('{ArrowUp}{Enter}');
    expect(screen.getByLabelText('location')).toHaveTextContent(
      '/a/ostrand-lumenodeck-app/all-services/service/drilldown?var-service=webshop'
    );
    expect(box()).toBeDefined();
    await user.keyboard('{Escape}');
    expect(box()).toHaveValue('');
    await wait(250);
    expect(screen.queryByRole('listbox')).not.toBeInTheDocument();
  });

  it('keeps the text in the address, and a link with ?q= searches for it', async () => {
    const s = setup('/a/ostrand-lumenodeck-app?q=dns');
    expect(s.box()).toHaveValue('dns');
    await s.wait(250);
    expect(s.calls.map((c) => c.text)).toEqual(['dns']);
    await s.user.type(s.box(), 'x');
    await s.wait(250);
    expect(screen.getByLabelText('location')).toHaveTextContent('/a/ostrand-lumenodeck-app?q=dnsx');
  });

  it('shows 2,000 results a page at a time', async () => {
    const many = Array.from({ length: 2000 }, (_, i) => dash({ uid: `d${i}`, title: `Dashboard ${i}`, url: `/d/d${i}` }));
    const { user } = await withResults(many);
    expect(screen.getAllByRole('option')).toHaveLength(100);
    await user.click(screen.getByRole('button', { name: /Show 100 more \(1900 not shown\)/ }));
    expect(screen.getAllByRole('option')).toHaveLength(200);
  });
});
