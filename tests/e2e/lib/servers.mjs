// Loopback HTTP servers that stand in for the internet of an end-to-end run:
// the address echo services (each caller learns the address it came from)
// and the site that the partner's browser visits, which only answers
// connections coming from the host's proxy.
import http from 'node:http';
import net from 'node:net';

function listen(server, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

function closer(server) {
  return () => new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections?.();
  });
}

const plainAddress = (a) => (a || '').replace(/^::ffff:/, '');

// Answers every GET (at / and at /ip alike) with the caller's address.
export async function startAddressEcho(host) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(`${plainAddress(req.socket.remoteAddress)}\n`);
  });
  const port = await listen(server, host);
  return { url: `http://${host}:${port}/`, close: closer(server) };
}

// Deterministic bodies: byte i of the body with seed s is
// base[(i + s) % BASE_LEN], so both ends make and check any slice by copying.
const BASE_LEN = 65521; // prime: no alignment with the 64 KiB pieces
const base = Buffer.alloc(BASE_LEN);
for (let k = 0; k < BASE_LEN; k++) base[k] = (k * 131 + (k >> 7) * 17) & 0xff;

export function bodyBytes(seed, from, length) {
  const out = Buffer.allocUnsafe(length);
  let at = (from + seed) % BASE_LEN;
  let filled = 0;
  while (filled < length) {
    const n = Math.min(BASE_LEN - at, length - filled);
    base.copy(out, filled, at, at + n);
    filled += n;
    at = 0;
  }
  return out;
}

// The site behind the host's proxy. Connections from any address other than
// onlyFrom (the address the proxy's outgoing connections come from) are
// closed unanswered, so a visit proves the road went through the proxy.
//   GET /               a page whose script reports back to /rendered
//   GET /rendered       the page's report that it ran in a browser
//   GET /blob?size=N&seed=S           N deterministic bytes
//   GET /download?size=N&seed=S&rate=B  the same, paced at B bytes a second
export async function startSite(host, onlyFrom) {
  const visits = [];
  const refused = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://site');
    visits.push({ path: url.pathname, from: plainAddress(req.socket.remoteAddress), at: Date.now() });
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end('<!doctype html><title>Behind the host</title><p id="where">behind the host\'s proxy</p>' +
        '<script>fetch("/rendered?t=" + Date.now())</script>');
      return;
    }
    if (url.pathname === '/rendered' || url.pathname === '/favicon.ico') {
      res.writeHead(204, { 'Cache-Control': 'no-store' });
      res.end();
      return;
    }
    const size = Math.min(Number(url.searchParams.get('size') || 0), 2 ** 32);
    const seed = Number(url.searchParams.get('seed') || 0) & 0xffff;
    if (url.pathname === '/blob' || url.pathname === '/download') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(size) });
      const rate = url.pathname === '/download' ? Number(url.searchParams.get('rate') || 0) : 0;
      sendBody(res, seed, size, rate);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  server.keepAliveTimeout = 30000;
  server.on('connection', (socket) => {
    const from = plainAddress(socket.remoteAddress);
    if (from !== onlyFrom) {
      refused.push({ from, at: Date.now() });
      socket.destroy();
    }
  });
  const port = await listen(server, host);
  return { url: `http://${host}:${port}/`, host, port, visits, refused, close: closer(server) };
}

// Writes size bytes in 64 KiB pieces, honouring back-pressure, at most rate
// bytes a second when rate > 0.
function sendBody(res, seed, size, rate) {
  const piece = 64 * 1024;
  const started = Date.now();
  let sent = 0;
  const next = () => {
    while (sent < size) {
      if (rate > 0) {
        const due = started + (sent / rate) * 1000;
        if (due > Date.now()) {
          setTimeout(next, Math.min(due - Date.now(), 250));
          return;
        }
      }
      const n = Math.min(piece, size - sent);
      const ok = res.write(bodyBytes(seed, sent, n));
      sent += n;
      if (!ok) {
        res.once('drain', next);
        return;
      }
    }
    res.end();
  };
  res.on('close', () => { sent = size + 1; });
  next();
}

// A loopback port nobody listens on right now (for programs that cannot be
// told to pick one themselves).
export async function freePort(host = '127.0.0.1') {
  const server = net.createServer();
  const port = await listen(server, host);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Whether something accepts connections on host:port.
export function listening(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}
