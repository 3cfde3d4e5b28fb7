// The app's settings as Grafana stores them (jsonData); the backend reads the same keys.
export interface AppJsonData {
  devMode?: boolean;
  lumenoURL?: string;
  lumenoUser?: string;
  grafanaPort?: string;
  devGrafanaUser?: string;
  tlsSkipVerify?: boolean;
  maxResponseMB?: number;
  // Keys this page does not know are kept as they are.
  [key: string]: unknown;
}

// The secrets (secureJsonData); Grafana never sends them back, only whether each is set.
export const SECRET_KEYS = ['lumenoPassword', 'devGrafanaPassword'] as const;
export type SecretKey = (typeof SECRET_KEYS)[number];

// The body of POST /api/plugins/<id>/settings.
export interface SettingsUpdate {
  enabled: boolean;
  pinned: boolean;
  jsonData: AppJsonData;
  secureJsonData?: Partial<Record<SecretKey, string>>;
}

// One upstream's answer in GET /v2/diagnostics.
export interface UpstreamCheck {
  name: string;
  url: string;
  ok: boolean;
  status: number;
  error: string;
  ms: number;
}

// What "Save & test" reports: the per-upstream checks when the backend has them, else the health
// check's verdict alone.
export type TestResult =
  | { kind: 'upstreams'; upstreams: UpstreamCheck[] }
  | { kind: 'health'; ok: boolean; message: string };

// --- Search: the kinds of search and the dashboards the search routes answer with ---

// The search types of /v2/open-search's types.list, in the order the page offers them; the
// label searches are service, location, monitoring_point and protocol.
export const SEARCH_TYPES = ['title', 'ip', 'service', 'location', 'monitoring_point', 'protocol'] as const;
export type SearchType = (typeof SEARCH_TYPES)[number];

// One result of /v2/open-search and /v2/search: a Grafana dashboard ("dash-db") or a page of
// this app ("scene-db"), with the search type and label values that matched; url already
// carries the matched values (var-<tag>=...).
export interface SearchResult {
  uid: string;
  title: string;
  url: string;
  slug?: string;
  type: 'dash-db' | 'scene-db' | string;
  tags: string[];
  isStarred: boolean;
  queryMatchType?: string;
  queryMatchValues?: Record<string, string>;
  folderUid?: string;
  folderTitle?: string;
  folderUrl?: string;
  parentTitle?: string;
  parentUrl?: string;
  description?: string;
}

export interface OpenSearchAnswer {
  dashboards: SearchResult[];
  total?: number;
}

// The body of POST /v2/search: the dashboards for label values the caller already knows.
// labels: strings, or {transport, protocol} pairs for the protocol type. dashboardUIDs: the
// dashboards the answer may hold; ["all"] for every one, none for the type's details page.
export type ExactSearchRequest =
  | { type: 'ip' | 'service' | 'location' | 'monitoring_point'; labels: string[]; dashboardUIDs?: string[] }
  | { type: 'protocol'; labels: Array<{ transport: string; protocol: string }>; dashboardUIDs?: string[] };

// --- The status page ---

// GET /version.
export interface VersionInfo {
  id: string;
  version: string;
}
