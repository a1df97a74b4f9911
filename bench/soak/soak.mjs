// Soak run: one session carrying browser-like traffic for a while, with the
// relay, both devservers and microsocks as real processes on loopback.
// Every minute it prints resident memory, open descriptors and threads of
// each process, the streams opened and the streams that failed; at the end
// a Markdown table and whether everything stayed flat.
//
//   node bench/soak/soak.mjs --relay PATH --devserver PATH [--microsocks PATH]
//        [--minutes 10] [--tabs 6] [--downloads 3] [--download-rate 2097152]
//
// Traffic, through the partner's tunnel port like a browser's: each "tab"
// loads a page every 0.2-2 s — up to six connections at once, each with one
// to eight keep-alive requests of 1 KiB to 512 KiB — and closes them; a few
// long downloads (two minutes each at the given rate) run alongside. Every
// body is checked byte for byte; a stream fails when its handshake, a
// status, a body or the connection goes wrong.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Cluster, OUTSIDE_HOST, makeWorkDir } from '../../tests/e2e/lib/cluster.mjs';
import { stopAll } from '../../tests/e2e/lib/processes.mjs';
import { bodyBytes } from '../../tests/e2e/lib/servers.mjs';
import { socksConnect } from '../../tests/e2e/lib/socks.mjs';
import { sleep, waitFor } from '../../tests/e2e/lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const settings = {
  relay: option('relay', ''),
  devserver: option('devserver', ''),
  microsocks: option('microsocks', '/usr/bin/microsocks'),
  minutes: Number(option('minutes', '10')),
  tabs: Number(option('tabs', '6')),
  downloads: Number(option('downloads', '3')),
  downloadRate: Number(option('download-rate', String(2 << 20))),
};
for (const p of ['relay', 'devserver', 'microsocks']) {
  if (!settings[p] || !fs.existsSync(settings[p])) {
    console.error(`soak: --${p} ${settings[p] || '(missing)'} is not a program`);
    process.exit(2);
  }
}

// ---- per-process figures from /proc ----

function procFigures(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] || 0);
    const threads = Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] || 0);
    const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
    return { rssMiB: rss / 1024, fds, threads };
  } catch {
    return null; // the process is gone
  }
}

// ---- traffic ----

const counts = { opened: 0, ok: 0, failed: 0, requests: 0, bytes: 0, downloadsDone: 0 };
const failures = new Map(); // reason -> count
let stopping = false;

function fail(reason) {
  counts.failed++;
  const key = reason.replace(/\d+/g, 'N').slice(0, 120);
  failures.set(key, (failures.get(key) || 0) + 1);
}

// Sequential GETs on one connection; resolves when all bodies arrived intact.
function getAll(sock, requests, idleMs = 30000) {
  return new Promise((resolve, reject) => {
    let index = 0;
    let head = Buffer.alloc(0);
    let body = null; // { seed, size, got }
    const timer = { t: null };
    const arm = () => {
      clearTimeout(timer.t);
      timer.t = setTimeout(() => done(new Error('stalled')), idleMs);
    };
    const done = (err) => {
      clearTimeout(timer.t);
      sock.removeAllListeners('data');
      if (err) {
        sock.destroy();
        reject(err);
      } else {
        resolve();
      }
    };
    const send = () => {
      const r = requests[index];
      sock.write(`GET ${r.path}?size=${r.size}&seed=${r.seed}${r.rate ? `&rate=${r.rate}` : ''} HTTP/1.1\r\n` +
        `Host: ${OUTSIDE_HOST}\r\nUser-Agent: veloway-soak\r\nAccept: */*\r\n\r\n`);
      arm();
    };
    const take = (chunk) => {
      arm();
      while (chunk.length) {
        if (!body) {
          head = Buffer.concat([head, chunk]);
          const end = head.indexOf('\r\n\r\n');
          if (end < 0) {
            if (head.length > 16384) return done(new Error('response head too long'));
            return;
          }
          const text = head.subarray(0, end).toString('latin1');
          chunk = head.subarray(end + 4);
          head = Buffer.alloc(0);
          const status = /^HTTP\/1\.1 (\d+)/.exec(text)?.[1];
          if (status !== '200') return done(new Error(`status ${status}`));
          const size = Number(/\r\ncontent-length:\s*(\d+)/i.exec(text)?.[1]);
          const r = requests[index];
          if (size !== r.size) return done(new Error('wrong length'));
          body = { seed: r.seed, size, got: 0 };
        }
        const n = Math.min(chunk.length, body.size - body.got);
        if (!chunk.subarray(0, n).equals(bodyBytes(body.seed, body.got, n))) return done(new Error('corrupted body'));
        body.got += n;
        counts.bytes += n;
        chunk = chunk.subarray(n);
        if (body.got === body.size) {
          body = null;
          counts.requests++;
          index++;
          if (index === requests.length) {
            if (chunk.length) return done(new Error('bytes after the last response'));
            return done(null);
          }
          send();
        }
      }
    };
    sock.on('data', take);
    sock.on('error', (err) => done(err));
    sock.on('close', () => done(new Error(`closed after ${index}/${requests.length} responses`)));
    sock.resume();
    send();
  });
}

async function stream(tunnelPort, sitePort, requests) {
  counts.opened++;
  let sock;
  try {
    sock = await socksConnect('127.0.0.1', tunnelPort, OUTSIDE_HOST, sitePort);
    await getAll(sock, requests, requests[0].rate ? 60000 : 30000);
    sock.end();
    counts.ok++;
  } catch (err) {
    fail(err.message);
  } finally {
    sock?.destroy();
  }
}

const rand = (lo, hi) => lo + Math.random() * (hi - lo);
// Object sizes of a web page: mostly small, some large (1 KiB to 512 KiB).
const objectSize = () => Math.round(Math.exp(rand(Math.log(1024), Math.log(512 * 1024))));

async function tab(tunnelPort, sitePort) {
  while (!stopping) {
    const connections = 1 + Math.floor(Math.random() * 6);
    const loads = [];
    for (let c = 0; c < connections; c++) {
      const n = 1 + Math.floor(Math.random() * 8);
      const requests = Array.from({ length: n }, () => ({ path: '/blob', size: objectSize(), seed: Math.floor(Math.random() * 65536) }));
      loads.push(stream(tunnelPort, sitePort, requests));
    }
    await Promise.all(loads);
    await sleep(rand(200, 2000));
  }
}

async function longDownload(tunnelPort, sitePort, seconds) {
  const size = Math.round(settings.downloadRate * seconds);
  await stream(tunnelPort, sitePort, [{ path: '/download', size, seed: 7, rate: settings.downloadRate }]);
  counts.downloadsDone++;
}

// ---- the run ----

async function main() {
  const workDir = makeWorkDir('veloway-soak-');
  const cluster = new Cluster(settings, workDir);
  const argsFile = path.join(workDir, 'chrome-args');
  try {
    await cluster.start();
    const fakeChrome = path.join(here, 'fake-chrome.sh');
    const host = await cluster.startDevserver('host', { chrome: fakeChrome });
    const partner = await cluster.startDevserver('partner', { chrome: fakeChrome, env: { VELOWAY_SOAK_CHROME_ARGS: argsFile } });

    const relay = await host.api.setRelay('custom', cluster.relayURL);
    if (relay.error) throw new Error(`host could not choose the loopback relay: ${relay.error}`);
    const created = await host.api.createRoom(cluster.proxyAddress);
    await partner.api.joinRoom(created.invite);
    await waitFor('the join request at the host', async () => (await host.api.session()).session?.state === 'PENDING_APPROVAL');
    await host.api.approve();
    await waitFor('the partner\'s verified exit', async () => (await partner.api.session()).session?.network?.state === 'VERIFIED', { timeoutMs: 30000 });
    await partner.api.launchChrome(cluster.site.url);
    const args = await waitFor('the browser\'s arguments', () => fs.existsSync(argsFile) && fs.readFileSync(argsFile, 'utf8'));
    const tunnelPort = Number(/--proxy-server=socks5:\/\/127\.0\.0\.1:(\d+)/.exec(args)?.[1]);
    if (!tunnelPort) throw new Error(`no tunnel port in the browser's arguments:\n${args}`);
    const sitePort = cluster.site.port;

    const watched = [
      ['relay', cluster.relay.pid],
      ['microsocks', cluster.proxy.pid],
      ['host', host.child.pid],
      ['partner', partner.child.pid],
    ];
    const rows = [];
    const sample = (label) => {
      const row = { label, opened: counts.opened, failed: counts.failed, mib: counts.bytes / (1 << 20), procs: {} };
      for (const [name, pid] of watched) row.procs[name] = procFigures(pid);
      rows.push(row);
      const cells = watched.map(([name]) => {
        const f = row.procs[name];
        return f ? `${name} ${f.rssMiB.toFixed(1)} MiB ${f.fds} fd ${f.threads} thr` : `${name} GONE`;
      });
      console.log(`${label.padEnd(6)} streams ${String(row.opened).padStart(6)} failed ${row.failed}  ` +
        `${row.mib.toFixed(0)} MiB moved | ${cells.join(' | ')}`);
    };

    sample('idle');
    const tabs = Array.from({ length: settings.tabs }, () => tab(tunnelPort, sitePort));
    const downloads = [];
    const runMs = settings.minutes * 60000;
    const downloadSeconds = Math.min(120, settings.minutes * 60 / (settings.downloads + 1));
    const started = Date.now();
    for (let minute = 1; minute <= settings.minutes; minute++) {
      while (Date.now() < started + minute * 60000) {
        const elapsed = Date.now() - started;
        // Long downloads start evenly over the run.
        const due = Math.floor((elapsed / runMs) * (settings.downloads + 1));
        if (downloads.length < Math.min(due, settings.downloads)) {
          downloads.push(longDownload(tunnelPort, sitePort, downloadSeconds));
        }
        await sleep(500);
      }
      sample(`${minute} min`);
    }
    stopping = true;
    await Promise.all([...tabs, ...downloads]);
    // Back to idle: every stream of the run has ended at both tunnel ends.
    await waitFor('the partner\'s streams to drain', async () => (await partner.api.session()).session?.network?.streams === 0,
      { timeoutMs: 30000 }).catch((err) => console.log(`note: ${err.message}`));
    await waitFor('the host\'s streams to drain', async () => (await host.api.session()).session?.network?.streams === 0,
      { timeoutMs: 30000 }).catch((err) => console.log(`note: ${err.message}`));
    sample('after');

    const sessionStill = (await partner.api.session()).session?.network?.state;
    await partner.api.leave();
    await waitFor('the host to see the session end', async () => (await host.api.session()).session === null, { timeoutMs: 20000 });

    report(rows, watched.map(([n]) => n), sessionStill);
  } finally {
    await cluster.close().catch(() => {});
    await stopAll();
    if (!process.env.VELOWAY_SOAK_KEEP) fs.rmSync(workDir, { recursive: true, force: true });
  }
}

function report(rows, names, sessionState) {
  console.log('\n| minute | streams opened | failed | MiB moved | ' +
    names.map((n) => `${n} RSS MiB / fds / threads`).join(' | ') + ' |');
  console.log('|---|---|---|---|' + names.map(() => '---').join('|') + '|');
  for (const r of rows) {
    const cells = names.map((n) => {
      const f = r.procs[n];
      return f ? `${f.rssMiB.toFixed(1)} / ${f.fds} / ${f.threads}` : 'gone';
    });
    console.log(`| ${r.label} | ${r.opened} | ${r.failed} | ${r.mib.toFixed(0)} | ${cells.join(' | ')} |`);
  }
  console.log(`\nstreams: ${counts.opened} opened, ${counts.ok} complete, ${counts.failed} failed; ` +
    `${counts.requests} responses, ${(counts.bytes / (1 << 20)).toFixed(0)} MiB checked; ` +
    `${counts.downloadsDone} long downloads; partner's network at the end: ${sessionState}`);
  for (const [reason, n] of failures) console.log(`  failed ${n}x: ${reason}`);

  // Flat: after warm-up (minute 2 on) memory grows by less than a quarter,
  // and once idle again descriptors and threads are back where they started.
  const idle = rows[0];
  const warm = rows.find((r) => r.label === '2 min') || rows[1];
  const last = rows[rows.length - 2];
  const after = rows[rows.length - 1];
  const problems = [];
  if (counts.failed > 0) problems.push(`${counts.failed} streams failed`);
  for (const n of names) {
    if (!after.procs[n]) { problems.push(`${n} is gone`); continue; }
    if (warm?.procs[n] && last?.procs[n] && last.procs[n].rssMiB > warm.procs[n].rssMiB * 1.25 + 2) {
      problems.push(`${n} RSS grew from ${warm.procs[n].rssMiB.toFixed(1)} to ${last.procs[n].rssMiB.toFixed(1)} MiB after warm-up`);
    }
    if (after.procs[n].fds > idle.procs[n].fds + 2) problems.push(`${n} holds ${after.procs[n].fds - idle.procs[n].fds} more descriptors than before the traffic`);
    if (after.procs[n].threads > idle.procs[n].threads + 2) problems.push(`${n} runs ${after.procs[n].threads - idle.procs[n].threads} more threads than before the traffic`);
  }
  console.log(problems.length ? `\nNOT FLAT: ${problems.join('; ')}` : '\nflat after warm-up, no stream failed');
  process.exitCode = problems.length ? 1 : 0;
}

main().catch(async (err) => {
  console.error(`soak: ${err.stack || err.message}`);
  await stopAll();
  process.exit(1);
});
