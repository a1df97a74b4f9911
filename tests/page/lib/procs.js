// The real peers of the session tests: child processes started with a
// deadline on their first output line, a free loopback port for programs
// that cannot pick their own, and an IP echo server. Everything started here
// is ended by stopAll().
'use strict';

const { spawn } = require('node:child_process');
const http = require('node:http');
const net = require('node:net');

const children = [];
const servers = [];

// Starts `cmd` and resolves with the first match of `pattern` in its output
// (stdout or stderr), or rejects after `timeoutMs`. With pattern null it
// resolves at once.
function start(cmd, args, { env, pattern = null, timeoutMs = 20000 } = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  child.log = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd}: no ${pattern} within ${timeoutMs} ms; output:\n${child.log}`)), timeoutMs);
    const onData = (chunk) => {
      child.log += chunk.toString();
      if (pattern) {
        const m = child.log.match(pattern);
        if (m) {
          clearTimeout(timer);
          pattern = null;
          resolve({ child, match: m });
        }
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('exit', (code, signal) => {
      if (pattern) {
        clearTimeout(timer);
        reject(new Error(`${cmd} exited (${code ?? signal}) before printing ${pattern}; output:\n${child.log}`));
      }
    });
    if (!pattern) {
      clearTimeout(timer);
      resolve({ child, match: null });
    }
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Waits until something accepts connections on 127.0.0.1:port.
async function untilListening(port, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on 127.0.0.1:${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// An HTTP server answering fixed addresses as plain text by path, standing
// in for the public IP echo services.
async function echoServer(answers) {
  const srv = http.createServer((req, res) => {
    const body = answers[req.url];
    res.writeHead(body === undefined ? 404 : 200, { 'Content-Type': 'text/plain' });
    res.end(body === undefined ? 'not found' : body + '\n');
  });
  servers.push(srv);
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${srv.address().port}`;
}

async function stopAll() {
  for (const srv of servers.splice(0)) srv.close();
  await Promise.all(
    children.splice(0).map(
      (child) =>
        new Promise((resolve) => {
          if (child.exitCode !== null || child.signalCode !== null) return resolve();
          const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
          child.on('exit', () => {
            clearTimeout(kill);
            resolve();
          });
          child.kill('SIGTERM');
        }),
    ),
  );
}

module.exports = { start, freePort, untilListening, echoServer, stopAll };
