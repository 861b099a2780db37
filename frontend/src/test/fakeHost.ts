// A stand-in for the host's HTTP service: records every call and answers
// from a route table the test gives.
import { of, throwError } from 'rxjs';
import { BackendSrv, BackendSrvRequest, setBackendSrv } from '@grafana/runtime';

export interface Reply {
  status: number;
  data: unknown;
}

export function fakeHost(route: (req: BackendSrvRequest) => Reply): BackendSrvRequest[] {
  const calls: BackendSrvRequest[] = [];
  const fetch = (req: BackendSrvRequest) => {
    calls.push(req);
    const r = route(req);
    if (r.status >= 200 && r.status < 300) {
      return of({ data: r.data, status: r.status, statusText: 'OK', ok: true, config: req });
    }
    return throwError(() => ({ status: r.status, statusText: '', data: r.data, config: req }));
  };
  setBackendSrv({ fetch } as unknown as BackendSrv);
  return calls;
}
