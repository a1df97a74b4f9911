// A stand-in for the application's local API, answered inside the browser
// through request interception, plus the page's own files served from
// app/dist. Tests set the records it reports, script single answers (status,
// body, delay, a gate to hold an answer back) and read the calls it received.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const DIST = path.resolve(__dirname, '../../../app/dist');
// "localhost" makes the page a secure context, as in the application, so the
// async clipboard is available.
const ORIGIN = 'http://localhost:8765';

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// The page file for a request path ("/" is the document), as
// { contentType, body }, or null when there is none.
function distFile(pathname) {
  const file = path.join(DIST, pathname === '/' ? 'index.html' : pathname);
  if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return null;
  return { contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) };
}

const QUICK_DOMAIN = 'trycloudflare.com';

function quickHealth() {
  return { ok: true, url: QUICK_DOMAIN, worker: true, latencyMs: 0 };
}

// A session view as the service writes it, with the given overrides.
function sessionView(over = {}) {
  const { network, ...rest } = over;
  return {
    id: 'room_abcd2345',
    roomKey: 'ABCD2345',
    role: 'REQUESTER',
    state: 'WAITING',
    createdAt: '2026-12-16T21:00:00Z',
    expiresAt: '2026-12-16T21:30:00Z',
    peerOnline: false,
    ...rest,
    network: { state: 'IDLE', relayOnline: false, streams: 0, checkedAt: '0001-01-01T00:00:00Z', ...network },
    chromeRunning: rest.chromeRunning === true,
  };
}

class FakeApi {
  constructor() {
    this.session = null;
    this.ended = null;
    // One working proxy, as on a machine with a proxy client running;
    // tests of an empty discovery script it.
    this.proxies = [{ address: '127.0.0.1:7890', available: true, latencyMs: 2, exitIp: '203.0.113.7' }];
    this.camera = { available: false };
    // This machine's public address and the service's platform, as the
    // status answer reports them.
    this.publicIp = '';
    this.platform = 'linux';
    this.relay = { mode: 'quick', customWorkerUrl: '', publicAvailable: false };
    this.checkHealth = quickHealth();
    this.limit = 0;
    this.destinations = [];
    this.calls = [];
    // Scripted answers by "METHOD /path": a list consumed one per request,
    // each a record { status, body, raw, delayMs, gate, fail } or a function.
    this.scripted = new Map();
    this.waiters = [];
  }

  // Answers the next request to `route` with `answer` instead of the default.
  once(route, answer) {
    if (!this.scripted.has(route)) this.scripted.set(route, []);
    this.scripted.get(route).push(answer);
  }

  // Holds the next answer to `route` back until the returned release() is
  // called; `arrived` resolves when the request has reached the fake.
  hold(route, answer = {}) {
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    let arrivedResolve;
    const arrived = new Promise((resolve) => {
      arrivedResolve = resolve;
    });
    this.once(route, { ...answer, gate, onArrive: arrivedResolve });
    return { release, arrived };
  }

  callsTo(route) {
    return this.calls.filter((c) => c.route === route);
  }

  // Resolves when a request to `route` arrives (counting those already seen
  // once `count` of them have come).
  waitForCall(route, count = 1, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const check = () => this.callsTo(route).length >= count;
      if (check()) return resolve(this.callsTo(route)[count - 1]);
      const timer = setTimeout(() => reject(new Error(`no ${count}. call to ${route} within ${timeoutMs} ms`)), timeoutMs);
      this.waiters.push(() => {
        if (!check()) return false;
        clearTimeout(timer);
        resolve(this.callsTo(route)[count - 1]);
        return true;
      });
    });
  }

  defaultAnswer(route, body) {
    switch (route) {
      case 'GET /session':
        return { body: { ended: this.ended, session: this.session } };
      case 'GET /status':
        return { body: { publicIp: this.publicIp, camera: this.camera, chromeRunning: false, platform: this.platform } };
      case 'GET /proxy/probe':
        return { body: this.proxies };
      case 'GET /relay':
        return { body: this.relay };
      case 'POST /relay/check':
        return { body: this.checkHealth };
      case 'POST /relay': {
        if (body.mode === 'quick') {
          this.relay = { ...this.relay, mode: 'quick' };
          return { body: { config: this.relay, health: quickHealth() } };
        }
        return { body: { config: this.relay, error: 'unknown relay mode', health: { ok: false, url: '', worker: false, latencyMs: 0 } } };
      }
      case 'POST /room/create':
        this.session = sessionView({ network: { state: 'IDLE', proxyAddress: body.proxy || '127.0.0.1:7890' } });
        return { body: this.session };
      case 'POST /room/approve':
        this.session = sessionView({ ...this.session, state: 'ACTIVE', network: { ...this.session.network, state: 'SHARING', relayOnline: true } });
        return { body: this.session };
      case 'POST /leave':
        this.session = null;
        return { body: [] };
      case 'POST /chrome/launch':
      case 'POST /chrome/close':
        return { body: { success: true } };
      case 'GET /destinations':
        return { body: this.destinations };
      case 'POST /destinations/block': {
        const d = this.destinations.find((x) => x.destination === body.destination);
        if (!d) return { status: 400, raw: 'that destination is not in the list\n' };
        d.blocked = true;
        return { body: this.destinations };
      }
      case 'POST /limit': {
        const n = Number(body.bytesPerSecond) || 0;
        if (n !== 0 && (n < 65536 || n > 1e10)) {
          return { status: 400, raw: 'the speed limit must be 0 (off) or between 65536 bytes per second (64 KiB/s) and 10000000000 (10 GB/s)\n' };
        }
        this.limit = n;
        if (this.session) this.session.network = { ...this.session.network, limitBytesPerSecond: n };
        return { body: { bytesPerSecond: n } };
      }
      default:
        return { status: 404, raw: '404 page not found\n' };
    }
  }

  async handle(route) {
    const request = route.request();
    const url = new URL(request.url());
    if (!url.pathname.startsWith('/api/')) {
      const file = distFile(url.pathname);
      if (!file) return route.fulfill({ status: 404, body: 'not found' });
      return route.fulfill({ status: 200, ...file });
    }
    const apiPath = url.pathname.slice('/api'.length);
    const key = `${request.method()} ${apiPath}`;
    let body = {};
    const raw = request.postData() || '';
    try {
      body = raw ? JSON.parse(raw) : {};
    } catch (_) {
      body = { unparsable: raw };
    }
    this.calls.push({ route: key, body, raw, headers: request.headers() });
    this.waiters = this.waiters.filter((w) => !w());

    const queue = this.scripted.get(key);
    let answer = queue && queue.length ? queue.shift() : null;
    if (typeof answer === 'function') answer = answer(body);
    if (answer && answer.onArrive) answer.onArrive();
    if (answer && answer.gate) await answer.gate;
    if (answer && answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
    if (!answer || (answer.body === undefined && answer.raw === undefined && !answer.fail)) {
      answer = { ...this.defaultAnswer(key, body), ...(answer || {}) };
    }
    if (answer.fail) return route.abort('failed').catch(() => {});
    const status = answer.status || 200;
    const text = answer.raw !== undefined ? answer.raw : JSON.stringify(answer.body) + '\n';
    const contentType = status >= 200 && status < 300 ? 'application/json' : 'text/plain; charset=utf-8';
    return route.fulfill({ status, contentType, body: text, headers: { 'Cache-Control': 'no-store' } }).catch(() => {});
  }
}

// Pages are costly to make on a loaded machine, so the tests share one page
// per browser, navigated afresh for each test with a new fake and empty
// storage. The web view's language and a failing storage are set up through
// the tab's session storage, which an init script reads before the page runs.
const sharedPages = new WeakMap();

async function sharedPage(browser) {
  let env = sharedPages.get(browser);
  if (!env) {
    env = await newPageEnv(browser);
    sharedPages.set(browser, env);
  }
  return env;
}

async function newPageEnv(browser) {
  const context = await browser.newContext({ viewport: { width: 480, height: 640 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN });
  await context.addInitScript(() => {
    if (location.pathname === '/__prepare') return;
    const nav = sessionStorage.getItem('test:navigatorLanguage');
    if (nav !== null) Object.defineProperty(navigator, 'language', { get: () => nav });
    if (sessionStorage.getItem('test:storageThrows') === '1') {
      Object.defineProperty(window, 'localStorage', {
        get() {
          throw new Error('storage denied');
        },
      });
    }
  });
  const holder = { fake: null, alerts: [], errors: [] };
  await context.route(`${ORIGIN}/**`, (route) =>
    // Between tests the origin serves an empty document, so that its storage
    // can be prepared before the page itself loads.
    holder.fake
      ? holder.fake.handle(route)
      : route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><title>-</title>' }),
  );
  const page = await context.newPage();
  page.on('dialog', (d) => {
    holder.alerts.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => holder.errors.push(e));
  return { context, page, holder };
}

// Opens the page with a fake API behind it. Options: navigatorLanguage
// (default "en-US"), storedLang, storageThrows, viewport, fake (a prepared
// FakeApi), clock (the page's timers run only as the test advances them).
// Returns { page, fake, alerts, errors, close }.
async function openPage(browser, options = {}) {
  const fake = options.fake || new FakeApi();
  // A faked clock stays with its context, so such a test gets its own.
  const env = options.clock ? await newPageEnv(browser) : await sharedPage(browser);
  const { page, holder } = env;
  await page.setViewportSize(options.viewport || { width: 480, height: 640 });
  holder.fake = null;
  await page.goto(`${ORIGIN}/__prepare`);
  await page.evaluate((o) => {
    localStorage.clear();
    if (o.storedLang !== undefined) localStorage.setItem('tarnwick_lang', o.storedLang);
    sessionStorage.setItem('test:navigatorLanguage', o.navigatorLanguage);
    sessionStorage.setItem('test:storageThrows', o.storageThrows ? '1' : '0');
  }, { storedLang: options.storedLang, navigatorLanguage: options.navigatorLanguage ?? 'en-US', storageThrows: !!options.storageThrows });
  if (options.clock) await page.clock.install();
  holder.fake = fake;
  holder.alerts = [];
  holder.errors = [];
  await page.goto(`${ORIGIN}/`);
  const close = async () => {
    holder.fake = null;
    if (options.clock) await env.context.close();
    else await page.goto('about:blank');
  };
  return { page, fake, alerts: holder.alerts, errors: holder.errors, close };
}

module.exports = { FakeApi, openPage, sessionView, quickHealth, distFile, QUICK_DOMAIN, ORIGIN, DIST };
