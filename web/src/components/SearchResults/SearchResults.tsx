// The results of a search, in the answer's order: the title as a link, a mark for starred ones,
// whether it is a Grafana dashboard or a page of the app, the folder, and the matched type and
// values as tags. Shown a page at a time, so thousands of results cost no more than a page.
import React, { useEffect, useRef } from 'react';
import { css, cx } from '@emotion/css';
import { GrafanaTheme2 } from '@grafana/data';
import { Badge, Button, Icon, Tag, useStyles2 } from '@grafana/ui';

import { hrefOf, resultLink } from '../../links';
import { SearchResult } from '../../types';

export const PAGE_SIZE = 100;

export interface SearchResultsProps {
  results: SearchResult[];
  // How many are shown; the rest come with "Show more".
  shown: number;
  onShowMore: () => void;
  // The one Down/Up moved to (-1: none).
  active: number;
  onOpen: (r: SearchResult) => void;
  appSubUrl: string;
  id: string;
}

export const optionId = (listId: string, i: number) => `${listId}-${i}`;

// The label values a result was found by, as tags ("service: webshop"); a title match has none
// beyond its own title, so it shows "title".
function matchTags(r: SearchResult): string[] {
  const values = Object.entries(r.queryMatchValues ?? {});
  if (r.queryMatchType === 'title' || values.length === 0) {
    return r.queryMatchType ? [r.queryMatchType] : [];
  }
  return values.map(([k, v]) => `${k}: ${v}`);
}

const getStyles = (theme: GrafanaTheme2) => ({
  list: css({ listStyle: 'none', margin: 0, padding: 0 }),
  item: css({
    display: 'flex',
    flexWrap: 'wrap',
    alignItems: 'center',
    gap: theme.spacing(1),
    padding: theme.spacing(1, 1.5),
    borderBottom: `1px solid ${theme.colors.border.weak}`,
  }),
  active: css({ background: theme.colors.action.selected, outline: `1px solid ${theme.colors.primary.border}` }),
  title: css({ fontWeight: theme.typography.fontWeightMedium, color: theme.colors.text.link }),
  folder: css({ color: theme.colors.text.secondary, display: 'inline-flex', gap: theme.spacing(0.5), alignItems: 'center' }),
  star: css({ color: theme.colors.warning.text }),
  tags: css({ display: 'flex', flexWrap: 'wrap', gap: theme.spacing(0.5), marginLeft: 'auto' }),
  more: css({ marginTop: theme.spacing(1) }),
});

export function SearchResults({ results, shown, onShowMore, active, onOpen, appSubUrl, id }: SearchResultsProps) {
  const styles = useStyles2(getStyles);
  const activeRef = useRef<HTMLLIElement>(null);
  useEffect(() => {
    activeRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [active]);
  const visible = results.slice(0, shown);
  return (
    <>
      <ul className={styles.list} role="listbox" id={id} aria-label="Results">
        {visible.map((r, i) => {
          const link = resultLink(r.url);
          return (
            <li
              key={i}
              id={optionId(id, i)}
              role="option"
              aria-selected={i === active}
              ref={i === active ? activeRef : undefined}
              className={cx(styles.item, i === active && styles.active)}
            >
              <a
                className={styles.title}
                href={hrefOf(link, appSubUrl)}
                onClick={(e) => {
                  if (e.button === 0 && !e.metaKey && !e.ctrlKey && !e.shiftKey && !e.altKey) {
                    e.preventDefault();
                    onOpen(r);
                  }
                }}
              >
                {r.title}
              </a>
              {r.isStarred && (
                <span role="img" aria-label="Starred" title="Starred" className={styles.star}>
                  <Icon name="favorite" />
                </span>
              )}
              <Badge text={r.type === 'scene-db' ? 'App page' : 'Dashboard'} color={r.type === 'scene-db' ? 'purple' : 'blue'} />
              {r.folderTitle && (
                <span className={styles.folder}>
                  <Icon name="folder" aria-hidden /> {r.folderTitle}
                </span>
              )}
              <span className={styles.tags}>
                {matchTags(r).map((t) => (
                  <Tag key={t} name={t} />
                ))}
              </span>
            </li>
          );
        })}
      </ul>
      {results.length > shown && (
        <Button className={styles.more} variant="secondary" onClick={onShowMore}>
          Show {Math.min(PAGE_SIZE, results.length - shown)} more ({results.length - shown} not shown)
        </Button>
      )}
    </>
  );
}
