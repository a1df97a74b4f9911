// A client of one program's local /api, the way the page calls it: JSON in,
// JSON out, and the plain-text body of a failed answer as the error.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export class Api {
  constructor(baseURL) {
    this.base = baseURL.replace(/\/+$/, '');
  }

  async call(method, path, body, timeoutMs = 60000) {
    const res = await fetch(`${this.base}/api${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await res.text();
    if (!res.ok) throw new ApiError(res.status, text.trim() || res.statusText);
    return JSON.parse(text);
  }

  session() { return this.call('GET', '/session', undefined, 10000); }
  setRelay(mode, url) { return this.call('POST', '/relay', { mode, url }); }
  createRoom(proxy) { return this.call('POST', '/room/create', { proxy }); }
  joinRoom(invite) { return this.call('POST', '/room/join', { invite }); }
  approve() { return this.call('POST', '/room/approve'); }
  leave() { return this.call('POST', '/leave'); }
  launchChrome(url) { return this.call('POST', '/chrome/launch', { url }); }
  closeChrome() { return this.call('POST', '/chrome/close'); }
}
