// Every call the front end makes to Grafana and to the plugin's backend goes through here;
// components receive the results and these functions as callbacks.
import { lastValueFrom, map, Observable } from 'rxjs';
import { getBackendSrv, isFetchError } from '@grafana/runtime';
import { PluginMeta } from '@grafana/data';

import { PLUGIN_ID } from './constants';
import {
  AppJsonData,
  ExactSearchRequest,
  OpenSearchAnswer,
  SearchResult,
  SearchType,
  SettingsUpdate,
  TestResult,
  UpstreamCheck,
  VersionInfo,
} from './types';

const API = `/api/plugins/${PLUGIN_ID}`;
export const RESOURCES = `${API}/resources`;

// The readable text of a failed call: the backend's {"message"} or {"error"}, else the HTTP
// status, else the error's own text.
export function errorText(e: unknown): string {
  if (isFetchError(e)) {
    const data = e.data as { message?: unknown; error?: unknown } | string | undefined;
    if (data && typeof data === 'object') {
      if (typeof data.message === 'string' && data.message) {
        return data.message;
      }
      if (typeof data.error === 'string' && data.error) {
        return data.error;
      }
    }
    if (typeof data === 'string' && data.trim()) {
      return data.trim();
    }
    return `HTTP ${e.status}${e.statusText ? ' ' + e.statusText : ''}`;
  }
  if (e instanceof Error) {
    return e.message;
  }
  return String(e);
}

export async function getSettings(): Promise<PluginMeta<AppJsonData>> {
  const r = await lastValueFrom(
    getBackendSrv().fetch<PluginMeta<AppJsonData>>({ url: `${API}/settings`, showErrorAlert: false })
  );
  return r.data;
}

export async function saveSettings(body: SettingsUpdate): Promise<void> {
  await lastValueFrom(
    getBackendSrv().fetch({ url: `${API}/settings`, method: 'POST', data: body, showErrorAlert: false })
  );
}

// The backend's health check. Grafana answers 200 when it is OK and an error status otherwise,
// both with {"status", "message"}.
export async function checkHealth(): Promise<{ ok: boolean; message: string }> {
  try {
    const r = await lastValueFrom(
      getBackendSrv().fetch<{ status?: string; message?: string }>({
        url: `${API}/health`,
        showErrorAlert: false,
      })
    );
    return { ok: r.data?.status === 'OK', message: r.data?.message ?? '' };
  } catch (e) {
    return { ok: false, message: errorText(e) };
  }
}

// GET /v2/diagnostics: one check per upstream. null when the backend has no such route (404).
export async function diagnostics(): Promise<UpstreamCheck[] | null> {
  try {
    const r = await lastValueFrom(
      getBackendSrv().fetch<{ upstreams?: UpstreamCheck[] }>({
        url: `${RESOURCES}/v2/diagnostics`,
        showErrorAlert: false,
      })
    );
    return r.data?.upstreams ?? [];
  } catch (e) {
    if (isFetchError(e) && e.status === 404) {
      return null;
    }
    throw e;
  }
}

// What "Save & test" shows after saving: the upstreams' checks, or the health check where the
// backend predates the diagnostics route.
export async function testConnection(): Promise<TestResult> {
  const upstreams = await diagnostics();
  if (upstreams === null) {
    return { kind: 'health', ...(await checkHealth()) };
  }
  return { kind: 'upstreams', upstreams };
}

// POST /v2/open-search: the type-ahead search. Unsubscribing aborts the HTTP request.
export function openSearch(text: string, types: readonly SearchType[]): Observable<OpenSearchAnswer> {
  const data: { text: string; types?: { list: SearchType[] } } = { text };
  if (types.length > 0) {
    data.types = { list: [...types] };
  }
  return getBackendSrv()
    .fetch<OpenSearchAnswer>({ url: `${RESOURCES}/v2/open-search`, method: 'POST', data, showErrorAlert: false })
    .pipe(map((r) => ({ ...r.data, dashboards: r.data?.dashboards ?? [] })));
}

// POST /v2/search: the dashboards for known label values, in the answer's order. Unsubscribing
// aborts the HTTP request.
export function exactSearch(body: ExactSearchRequest): Observable<SearchResult[]> {
  return getBackendSrv()
    .fetch<SearchResult[]>({ url: `${RESOURCES}/v2/search`, method: 'POST', data: body, showErrorAlert: false })
    .pipe(map((r) => (Array.isArray(r.data) ? r.data : [])));
}

// GET /version: the plugin's id and version as Grafana runs it.
export async function getVersion(): Promise<VersionInfo> {
  const r = await lastValueFrom(
    getBackendSrv().fetch<VersionInfo>({ url: `${RESOURCES}/version`, showErrorAlert: false })
  );
  return r.data;
}
