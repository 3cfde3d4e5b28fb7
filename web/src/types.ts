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

// The search types of /v2/open-search's types.list, in the order the page offers them.
export const SEARCH_TYPES = ['title', 'ip', 'service', 'location', 'monitoring_point', 'protocol'] as const;
export type SearchType = (typeof SEARCH_TYPES)[number];

// One result of /v2/open-search: a Grafana dashboard ("dash-db") or a page of this app
// ("scene-db"), with the search type and label values that matched.
export interface SearchResult {
  uid: string;
  title: string;
  url: string;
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
