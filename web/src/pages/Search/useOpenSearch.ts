// The search page's calls: one per pause in typing (250 ms without a change), none for an empty
// text; a newer text cancels the call in flight (unsubscribing aborts its HTTP request). The
// spinner is asked for only when an answer takes longer than 300 ms; a failed call keeps the
// results of the last good one.
import { useEffect, useMemo, useState } from 'react';
import {
  catchError,
  debounceTime,
  distinctUntilChanged,
  map,
  merge,
  Observable,
  of,
  shareReplay,
  Subject,
  switchMap,
  takeUntil,
  timer,
} from 'rxjs';

import * as api from '../../api';
import { OpenSearchAnswer, SearchResult, SearchType } from '../../types';

export const DEBOUNCE_MS = 250;
export const SPINNER_MS = 300;

export type SearchFn = (text: string, types: readonly SearchType[]) => Observable<OpenSearchAnswer>;

export interface SearchState {
  results: SearchResult[];
  // The text the results answer; undefined before the first answer and after clearing.
  answered?: string;
  error?: string;
  // An answer has been awaited longer than SPINNER_MS.
  slow: boolean;
}

type Query = { text: string; types: readonly SearchType[] };
type Event =
  | { kind: 'clear' }
  | { kind: 'slow' }
  | { kind: 'answer'; text: string; results: SearchResult[] }
  | { kind: 'error'; message: string };

function reduce(old: SearchState, ev: Event): SearchState {
  switch (ev.kind) {
    case 'clear':
      return { results: [], slow: false };
    case 'slow':
      return { ...old, slow: true };
    case 'answer':
      return { results: ev.results, answered: ev.text, slow: false };
    case 'error':
      return { ...old, slow: false, error: ev.message };
  }
}

const sameQuery = (a: Query, b: Query) => a.text === b.text && a.types.join(',') === b.types.join(',');

export function useOpenSearch(text: string, types: readonly SearchType[], search: SearchFn = api.openSearch): SearchState {
  const [state, setState] = useState<SearchState>({ results: [], slow: false });
  const queries = useMemo(() => new Subject<Query>(), []);

  useEffect(() => {
    const sub = queries
      .pipe(
        debounceTime(DEBOUNCE_MS),
        distinctUntilChanged(sameQuery),
        switchMap((q): Observable<Event> => {
          if (q.text.trim() === '') {
            return of({ kind: 'clear' });
          }
          const answer = search(q.text, q.types).pipe(
            map((a): Event => ({ kind: 'answer', text: q.text, results: a.dashboards })),
            catchError((e: unknown) => of<Event>({ kind: 'error', message: api.errorText(e) })),
            shareReplay({ bufferSize: 1, refCount: true })
          );
          return merge(timer(SPINNER_MS).pipe(map((): Event => ({ kind: 'slow' })), takeUntil(answer)), answer);
        })
      )
      .subscribe((ev) => setState((old) => reduce(old, ev)));
    return () => sub.unsubscribe();
  }, [queries, search]);

  const typesKey = types.join(',');
  useEffect(() => {
    queries.next({ text, types: typesKey ? (typesKey.split(',') as SearchType[]) : [] });
  }, [queries, text, typesKey]);

  return state;
}
