// A backend service for @grafana/runtime's setBackendSrv on top of fetch(),
// shaped like the host's: fetch() gives an Observable of a FetchResponse,
// get/post/put/patch/delete/request give a Promise of the body, a status of
// 400 or more fails with a FetchError ({status, statusText, data, config}).
// Bodies are sent as JSON and read as JSON when they parse.
export class StandInBackendSrv {
  constructor(rxjs) {
    this.rxjs = rxjs;
    this.log = [];
  }

  fetch(options) {
    return new this.rxjs.Observable((subscriber) => {
      const controller = new AbortController();
      this.send(options, controller.signal).then(
        (response) => {
          subscriber.next(response);
          subscriber.complete();
        },
        (err) => subscriber.error(err)
      );
      return () => controller.abort();
    });
  }

  async send(options, signal) {
    const method = (options.method || 'GET').toUpperCase();
    let url = options.url.startsWith('/') || /^https?:/.test(options.url) ? options.url : '/' + options.url;
    if (options.params && Object.keys(options.params).length) {
      const q = new URLSearchParams();
      for (const [k, v] of Object.entries(options.params)) {
        if (v !== undefined && v !== null) q.append(k, String(v));
      }
      url += (url.includes('?') ? '&' : '?') + q.toString();
    }
    const headers = { Accept: 'application/json, text/plain, */*', ...(options.headers || {}) };
    let body;
    if (options.data !== undefined && method !== 'GET') {
      if (typeof options.data === 'string') {
        body = options.data;
      } else {
        body = JSON.stringify(options.data);
        headers['Content-Type'] = headers['Content-Type'] || 'application/json';
      }
    }
    const config = { ...options, url, method };
    this.log.push({ method, url, body });
    const res = await fetch(url, { method, headers, body, signal, credentials: 'same-origin' });
    const text = await res.text();
    let data = text;
    if (options.responseType !== 'text' && text.length) {
      try {
        data = JSON.parse(text);
      } catch {
        data = text;
      }
    }
    const response = {
      data,
      status: res.status,
      statusText: res.statusText,
      ok: res.ok,
      headers: res.headers,
      redirected: res.redirected,
      type: res.type,
      url: res.url,
      config,
    };
    if (res.status >= 400) {
      throw { status: res.status, statusText: res.statusText, data, config, isHandled: false };
    }
    return response;
  }

  request(options) {
    return this.rxjs.lastValueFrom(this.fetch(options)).then((r) => r.data);
  }
  datasourceRequest(options) {
    return this.rxjs.lastValueFrom(this.fetch(options));
  }
  get(url, params, requestId, options) {
    return this.request({ ...options, url, params, method: 'GET' });
  }
  delete(url, data, options) {
    return this.request({ ...options, url, data, method: 'DELETE' });
  }
  post(url, data, options) {
    return this.request({ ...options, url, data, method: 'POST' });
  }
  patch(url, data, options) {
    return this.request({ ...options, url, data, method: 'PATCH' });
  }
  put(url, data, options) {
    return this.request({ ...options, url, data, method: 'PUT' });
  }
  resolveCancelerIfExists() {}
}
