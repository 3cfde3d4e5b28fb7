// For component tests: Grafana's BackendSrv answering from a table of url -> [status, body] (or
// a function of the request giving one), recording every request. A status outside 2xx is a
// FetchError with that status and body; a url missing from the table answers 404.
import { Observable, of, throwError } from 'rxjs';
import { BackendSrv, BackendSrvRequest, FetchResponse, setBackendSrv } from '@grafana/runtime';

export type Answer = [number, unknown];

export function fakeBackend(answers: Record<string, Answer | ((req: BackendSrvRequest) => Answer)>) {
  const calls: BackendSrvRequest[] = [];
  const fetch = (req: BackendSrvRequest): Observable<FetchResponse> => {
    calls.push(req);
    const answer = answers[req.url];
    const [status, data] = typeof answer === 'function' ? answer(req) : (answer ?? [404, { message: 'Not found' }]);
    if (status >= 200 && status < 300) {
      return of({ data, status, ok: true, config: req } as FetchResponse);
    }
    return throwError(() => ({ status, data, config: req }));
  };
  setBackendSrv({ fetch } as unknown as BackendSrv);
  return calls;
}

export const API_BASE = '/api/plugins/ostrand-lumenodeck-app';
