// The config page's model: the form's fields from the stored settings, their checks (as the
// backend reads each key), and the body that saves them under Grafana's rules.
import { AppJsonData, SecretKey, SECRET_KEYS, SettingsUpdate } from '../../types';

export interface FormValues {
  devMode: boolean;
  tlsSkipVerify: boolean;
  lumenoURL: string;
  lumenoUser: string;
  grafanaPort: string;
  devGrafanaUser: string;
  maxResponseMB: string;
}

export type TextKey = 'lumenoURL' | 'lumenoUser' | 'grafanaPort' | 'devGrafanaUser' | 'maxResponseMB';
const TEXT_KEYS: TextKey[] = ['lumenoURL', 'lumenoUser', 'grafanaPort', 'devGrafanaUser', 'maxResponseMB'];
const BOOL_KEYS = ['devMode', 'tlsSkipVerify'] as const;

// A secret as the page holds it: `configured` while Grafana has one stored and the user has not
// reset it; `reset` once the user pressed Reset (saving then replaces or clears it).
export interface SecretState {
  configured: boolean;
  reset: boolean;
  value: string;
}
export type Secrets = Record<SecretKey, SecretState>;

// The backend reads at most this many MiB (larger values are capped there).
export const MAX_RESPONSE_MB_CEILING = 1 << 20;
export const MAX_RESPONSE_MB_FLOOR = 32;

function text(v: unknown): string {
  if (v === undefined || v === null) {
    return '';
  }
  return typeof v === 'string' ? v : String(v);
}

export function formValues(jsonData: AppJsonData | undefined): FormValues {
  const d = jsonData ?? {};
  return {
    devMode: d.devMode === true,
    tlsSkipVerify: d.tlsSkipVerify === true,
    lumenoURL: text(d.lumenoURL),
    lumenoUser: text(d.lumenoUser),
    grafanaPort: text(d.grafanaPort),
    devGrafanaUser: text(d.devGrafanaUser),
    maxResponseMB: text(d.maxResponseMB),
  };
}

export function secretStates(secureJsonFields: Record<string, boolean> | undefined): Secrets {
  const s = {} as Secrets;
  for (const k of SECRET_KEYS) {
    s[k] = { configured: secureJsonFields?.[k] === true, reset: false, value: '' };
  }
  return s;
}

export type FieldErrors = Partial<Record<TextKey, string>>;

// An address the backend can put paths under: http or https with a host.
function addressError(v: string): string | undefined {
  let u: URL;
  try {
    u = new URL(v);
  } catch {
    return 'Not an address: enter one such as http://analytics.example:8080';
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') {
    return `The address must start with http:// or https://, not ${u.protocol}//`;
  }
  if (!u.hostname) {
    return 'The address names no host';
  }
  if (u.search || u.hash) {
    return 'The address must not have a query or fragment: paths are appended to it';
  }
  return undefined;
}

// The checks, per field; only fields shown in the current mode are checked.
export function validate(v: FormValues): FieldErrors {
  const errors: FieldErrors = {};
  if (v.devMode) {
    if (v.lumenoURL === '') {
      errors.lumenoURL = 'Development mode needs the analytics server address';
    } else {
      const e = addressError(v.lumenoURL);
      if (e) {
        errors.lumenoURL = e;
      }
    }
  }
  if (v.grafanaPort !== '') {
    const n = /^[0-9]{1,5}$/.test(v.grafanaPort) ? Number(v.grafanaPort) : NaN;
    if (!(n >= 1 && n <= 65535)) {
      errors.grafanaPort = 'A port is a whole number from 1 to 65535';
    }
  }
  if (v.maxResponseMB !== '') {
    const n = /^[0-9]+$/.test(v.maxResponseMB) ? Number(v.maxResponseMB) : NaN;
    if (Number.isNaN(n)) {
      errors.maxResponseMB = 'A whole number of MiB';
    } else if (n < MAX_RESPONSE_MB_FLOOR) {
      errors.maxResponseMB = `At least ${MAX_RESPONSE_MB_FLOOR} (the default); a smaller limit is not used`;
    } else if (n > MAX_RESPONSE_MB_CEILING) {
      errors.maxResponseMB = `At most ${MAX_RESPONSE_MB_CEILING} (1 TiB)`;
    }
  }
  return errors;
}

// The POST body: the whole jsonData (keys the page does not know, and fields left as they were,
// kept exactly), `enabled` and `pinned` as Grafana has them (a missing one would turn the app
// off), and only the secrets that change ("" clears one).
export function settingsUpdate(
  meta: { enabled?: boolean; pinned?: boolean; jsonData?: AppJsonData },
  values: FormValues,
  secrets: Secrets
): SettingsUpdate {
  const stored = meta.jsonData ?? {};
  const before = formValues(stored);
  const jsonData: AppJsonData = { ...stored };
  for (const k of BOOL_KEYS) {
    if (values[k] !== before[k]) {
      jsonData[k] = values[k];
    }
  }
  for (const k of TEXT_KEYS) {
    if (values[k] === before[k]) {
      continue;
    }
    if (values[k] === '') {
      delete jsonData[k];
    } else if (k === 'maxResponseMB') {
      jsonData[k] = Number(values[k]);
    } else {
      jsonData[k] = values[k];
    }
  }
  const secureJsonData: Partial<Record<SecretKey, string>> = {};
  for (const k of SECRET_KEYS) {
    const s = secrets[k];
    if (s.reset || (!s.configured && s.value !== '')) {
      secureJsonData[k] = s.value;
    }
  }
  const body: SettingsUpdate = {
    enabled: meta.enabled === true,
    pinned: meta.pinned === true,
    jsonData,
  };
  if (Object.keys(secureJsonData).length > 0) {
    body.secureJsonData = secureJsonData;
  }
  return body;
}
