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
