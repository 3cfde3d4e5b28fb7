// The part of Grafana's BackendSrv that plugins use, on the browser's fetch: fetch() is an
// Observable whose unsubscription aborts the HTTP request, a newer request with the same
// requestId supersedes (and aborts) the one in flight, and a non-2xx answer is a FetchError.
import { lastValueFrom, Observable } from 'rxjs';
import type { BackendSrv, BackendSrvRequest, FetchError, FetchResponse } from '@grafana/runtime';

function withParams(url: string, params: BackendSrvRequest['params']): string {
  if (!params || typeof params !== 'object') {
    return url;
  }
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params as Record<string, unknown>)) {
    if (v === undefined || v === null) {
      continue;
    }
    for (const one of Array.isArray(v) ? v : [v]) {
      q.append(k, String(one));
    }
  }
  const s = q.toString();
  return s ? `${url}${url.includes('?') ? '&' : '?'}${s}` : url;
}

async function readBody(res: Response, responseType?: string): Promise<unknown> {
  const text = await res.text();
  if (responseType === 'text') {
    return text;
  }
  if (!text) {
    return undefined;
  }
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export class ShellBackendSrv {
  private inFlight = new Map<string, () => void>();

  fetch<T>(options: BackendSrvRequest): Observable<FetchResponse<T>> {
    return new Observable<FetchResponse<T>>((subscriber) => {
      const controller = new AbortController();
      const id = options.requestId;
      if (id) {
        this.inFlight.get(id)?.();
        this.inFlight.set(id, () => {
          controller.abort();
          subscriber.complete();
        });
      }
      const method = (options.method ?? 'GET').toUpperCase();
      const headers: Record<string, string> = { Accept: 'application/json, text/plain, */*', ...options.headers };
      let body: BodyInit | undefined;
      if (options.data !== undefined && method !== 'GET' && method !== 'HEAD') {
        if (typeof options.data === 'string') {
          body = options.data;
        } else {
          body = JSON.stringify(options.data);
          headers['Content-Type'] ??= 'application/json';
        }
      }
      const url = withParams(options.url, options.params);
      fetch(url, { method, headers, body, signal: controller.signal, credentials: 'same-origin' })
        .then(async (res) => {
          const data = await readBody(res, options.responseType);
          const response = {
            data: data as T,
            status: res.status,
            statusText: res.statusText,
            ok: res.ok,
            headers: res.headers,
            url: res.url,
            redirected: res.redirected,
            type: res.type,
            config: options,
          };
          if (res.ok) {
            subscriber.next(response);
            subscriber.complete();
          } else {
            const message = (data as { message?: string } | undefined)?.message;
            const err: FetchError = { status: res.status, statusText: res.statusText, data, config: options, message };
            subscriber.error(err);
          }
        })
        .catch((e: unknown) => {
          if (controller.signal.aborted) {
            return;
          }
          const err: FetchError = { status: 0, statusText: String(e), data: { message: String(e) }, config: options };
          subscriber.error(err);
        })
        .finally(() => {
          if (id && this.inFlight.get(id) && controller.signal.aborted === false) {
            this.inFlight.delete(id);
          }
        });
      return () => controller.abort();
    });
  }

  request<T = unknown>(options: BackendSrvRequest): Promise<T> {
    return lastValueFrom(this.fetch<T>(options)).then((r) => r.data);
  }
  datasourceRequest<T = unknown>(options: BackendSrvRequest): Promise<FetchResponse<T>> {
    return lastValueFrom(this.fetch<T>(options));
  }
  get<T = unknown>(url: string, params?: BackendSrvRequest['params'], requestId?: string): Promise<T> {
    return this.request<T>({ url, params, requestId, method: 'GET' });
  }
  post<T = unknown>(url: string, data?: unknown): Promise<T> {
    return this.request<T>({ url, data, method: 'POST' });
  }
  put<T = unknown>(url: string, data?: unknown): Promise<T> {
    return this.request<T>({ url, data, method: 'PUT' });
  }
  patch<T = unknown>(url: string, data?: unknown): Promise<T> {
    return this.request<T>({ url, data, method: 'PATCH' });
  }
  delete<T = unknown>(url: string, data?: unknown): Promise<T> {
    return this.request<T>({ url, data, method: 'DELETE' });
  }
  resolveCancelerIfExists(requestId: string): void {
    this.inFlight.get(requestId)?.();
    this.inFlight.delete(requestId);
  }
}

export function newBackendSrv(): BackendSrv {
  return new ShellBackendSrv() as unknown as BackendSrv;
}
