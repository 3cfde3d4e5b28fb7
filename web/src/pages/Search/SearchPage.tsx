// The app's default page: a search box over Grafana's dashboards and the app's own pages.
// The text lives in the page's address (?q=web), so the back button and a shared link work.
import React, { useEffect, useState } from 'react';
import { css } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { config, locationService, PluginPage } from '@grafana/runtime';
import { Alert, Icon, Input, Spinner, useStyles2 } from '@grafana/ui';
import { useLocation, useNavigate } from 'react-router';

import { resultLink } from '../../links';
import { PAGE_SIZE, SearchResults, optionId } from '../../components/SearchResults/SearchResults';
import { TypeFilter } from '../../components/TypeFilter/TypeFilter';
import { SearchResult, SearchType } from '../../types';
import { DEBOUNCE_MS, SearchFn, useOpenSearch } from './useOpenSearch';

export interface SearchPageProps {
  // An "All …" page: the search limited to one type, without the type filter.
  fixedType?: SearchType;
  search?: SearchFn;
}

const LIST_ID = 'lumeno-results';

const getStyles = (theme: GrafanaTheme2) => ({
  bar: css({ display: 'flex', flexDirection: 'column', gap: theme.spacing(1.5), marginBottom: theme.spacing(2) }),
  status: css({ minHeight: theme.spacing(3), color: theme.colors.text.secondary }),
});

export function SearchPage({ fixedType, search }: SearchPageProps) {
  const styles = useStyles2(getStyles);
  const location = useLocation();
  const navigate = useNavigate();
  const urlText = new URLSearchParams(location.search).get('q') ?? '';
  const [text, setText] = useState(urlText);
  const [types, setTypes] = useState<SearchType[]>([]);
  const [active, setActive] = useState(-1);
  const [shown, setShown] = useState(PAGE_SIZE);
  const state = useOpenSearch(text, fixedType ? [fixedType] : types, search);

  // Back and forward, and links to ?q=…, set the text.
  useEffect(() => setText(urlText), [urlText]);
  // A search that stands (the same pause as the call) becomes a step in the history.
  useEffect(() => {
    if (text === urlText) {
      return;
    }
    const t = setTimeout(() => {
      const params = new URLSearchParams(location.search);
      if (text) {
        params.set('q', text);
      } else {
        params.delete('q');
      }
      const q = params.toString();
      navigate({ pathname: location.pathname, search: q ? `?${q}` : '' });
    }, DEBOUNCE_MS);
    return () => clearTimeout(t);
  }, [text, urlText, location.pathname, location.search, navigate]);
  // New results start unselected, a page at a time.
  useEffect(() => {
    setActive(-1);
    setShown(PAGE_SIZE);
  }, [state.results]);

  const open = (r: SearchResult) => {
    const link = resultLink(r.url);
    if (link.inApp) {
      navigate(link.path);
    } else {
      locationService.push(link.path);
    }
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    const n = state.results.length;
    if (e.key === 'ArrowDown' && n > 0) {
      e.preventDefault();
      const next = Math.min(active + 1, n - 1);
      if (next >= shown) {
        setShown(shown + PAGE_SIZE);
      }
      setActive(next);
    } else if (e.key === 'ArrowUp' && n > 0) {
      e.preventDefault();
      setActive(Math.max(active - 1, 0));
    } else if (e.key === 'Enter' && active >= 0 && active < n) {
      e.preventDefault();
      open(state.results[active]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      setText('');
    }
  };

  const noMatch = state.answered !== undefined && state.answered === text && state.results.length === 0 && !state.error;
  return (
    <PluginPage>
      <div className={styles.bar}>
        <Input
          autoFocus
          role="combobox"
          aria-label="Search dashboards"
          aria-expanded={state.results.length > 0}
          aria-controls={LIST_ID}
          aria-activedescendant={active >= 0 ? optionId(LIST_ID, active) : undefined}
          aria-autocomplete="list"
          prefix={<Icon name="search" />}
          placeholder="Search dashboards by title, service, location, monitoring point, protocol or IP address"
          value={text}
          onChange={(e) => setText(e.currentTarget.value)}
          onKeyDown={onKeyDown}
        />
        {!fixedType && <TypeFilter value={types} onChange={setTypes} />}
      </div>
      <div className={styles.status} aria-live="polite">
        {state.slow && (
          <span>
            <Spinner inline /> Searching…
          </span>
        )}
        {noMatch && 'No dashboards match'}
      </div>
      {state.error && (
        <Alert severity="error" title="Search failed">
          {state.error}
        </Alert>
      )}
      {state.results.length > 0 && (
        <SearchResults
          id={LIST_ID}
          results={state.results}
          shown={shown}
          onShowMore={() => setShown(shown + PAGE_SIZE)}
          active={active}
          onOpen={open}
          appSubUrl={config.appSubUrl ?? ''}
        />
      )}
    </PluginPage>
  );
}
