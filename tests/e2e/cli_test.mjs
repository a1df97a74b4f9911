// The terminal face end to end, as a user runs it: two `veloway` programs
// (host and partner) with no display, our relay, microsocks as the host's
// proxy, and a page fetched through the socks5:// address the partner
// prints. Each side is ended with Ctrl-C (SIGINT) once, and the other side
// sees the end by itself; exit codes and the printed cleanup steps are
// checked, in text and in JSON mode.
//
//   node tests/e2e/cli_test.mjs    (run through tests/e2e/run.sh cli, which
//                                   isolates it to loopback)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Cluster, PROXY_EXIT, makeWorkDir } from './lib/cluster.mjs';
import { Child, stopAll } from './lib/processes.mjs';
import { freePort, listening } from './lib/servers.mjs';
import { socksConnect } from './lib/socks.mjs';
import { waitFor } from './lib/wait.mjs';

const programs = {
  relay: process.env.VELOWAY_RELAY,
  veloway: process.env.VELOWAY_PROGRAM,
  microsocks: process.env.VELOWAY_MICROSOCKS || '/usr/bin/microsocks',
};

// Over ssh or in a multiplexer there is no display: neither may the
// programs here need one.
delete process.env.DISPLAY;
delete process.env.WAYLAND_DISPLAY;

const INVITE_LINE = /^([A-Z0-9]{4}-[A-Z0-9]{4}-[A-Z2-7]{26}@\S+)$/m;
const SOCKS_LINE = /^socks5:\/\/127\.0\.0\.1:(\d+)$/m;

// GET path from the site through the SOCKS5 port; gives status and body.
async function fetchThrough(port, site, pathname) {
  const sock = await socksConnect('127.0.0.1', port, site.host, site.port);
  return new Promise((resolve, reject) => {
    let data = '';
    sock.setEncoding('utf8');
    sock.on('data', (chunk) => { data += chunk; });
    sock.on('error', reject);
    sock.on('end', () => {
      const [head, ...rest] = data.split('\r\n\r\n');
      resolve({ status: Number(/^HTTP\/1\.1 (\d+)/.exec(head)?.[1]), body: rest.join('\r\n\r\n') });
    });
    sock.resume();
    sock.write(`GET ${pathname} HTTP/1.1\r\nHost: ${site.host}:${site.port}\r\nConnection: close\r\n\r\n`);
  });
}

const lines = (child) => child.output.split('\n');
const jsonEvents = (child) => lines(child).filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));

describe('veloway host and veloway join on a terminal', () => {
  let workDir;
  let cluster;
  let keep = !!process.env.VELOWAY_E2E_KEEP;
  let n = 0;

  before(async () => {
    keep = true;
    workDir = makeWorkDir('veloway-e2e-cli-');
    cluster = new Cluster(programs, workDir);
    await cluster.start();
    keep = !!process.env.VELOWAY_E2E_KEEP;
  });

  after(async () => {
    await cluster?.close().catch(() => {});
    await stopAll();
    if (keep) console.log(`# logs kept in ${workDir}`);
    else if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
  });

  // One veloway program with a settings and temporary folder of its own.
  function start(name, args) {
    const home = path.join(workDir, `${name}-${++n}`);
    fs.mkdirSync(path.join(home, 'config'), { recursive: true, mode: 0o700 });
    fs.mkdirSync(path.join(home, 'tmp'), { recursive: true, mode: 0o700 });
    const all = [...args];
    for (const u of cluster.exitURLs) all.push('--exit-ip-url', u);
    for (const u of cluster.publicURLs) all.push('--public-ip-url', u);
    const env = { TARNWICK_CONFIG_DIR: path.join(home, 'config'), TMPDIR: path.join(home, 'tmp'), TARNWICK_SERVER_URL: '' };
    return new Child(cluster.logName(name), programs.veloway, all, { env, logDir: cluster.logDir });
  }

  function startHost(extra = []) {
    return start('host', ['host', '--proxy', cluster.proxyAddress, '--relay', cluster.relayURL, ...extra]);
  }

  async function exitOf(child, what) {
    await waitFor(`${child.name} to exit (${what})`, () => !child.alive, { timeoutMs: 30000, describe: () => child.tail() });
    return child.exited;
  }

  it('text: the invite and the socks5 line alone on their lines, a page through the tunnel, Ctrl-C on the host', async () => {
    const host = startHost(['--yes']);
    const invite = (await host.waitOutput(INVITE_LINE, 'the invite on a line of its own', 30000))[1];
    assert.ok(invite.endsWith(`@${cluster.relayURL}`), `the invite ${invite} does not name the relay ${cluster.relayURL}`);

    const partner = start('partner', ['join', invite]);
    const port = Number((await partner.waitOutput(SOCKS_LINE, 'the socks5:// line once the exit is verified', 45000))[1]);
    assert.match(partner.output, new RegExp(`^Exit ${PROXY_EXIT.replace(/\./g, '\\.')} \\(verified\\)`, 'm'));
    // The invite holds the secret: the partner's command line no longer shows it.
    const cmdline = fs.readFileSync(`/proc/${partner.pid}/cmdline`, 'utf8');
    assert.ok(!cmdline.includes(invite.split('@')[0]), `the invite is still visible in ${JSON.stringify(cmdline)}`);

    const page = await fetchThrough(port, cluster.site, '/');
    assert.equal(page.status, 200);
    assert.match(page.body, /behind the host's proxy/);
    assert.ok(cluster.site.visits.some((v) => v.path === '/' && v.from === PROXY_EXIT), 'the site saw no visit from the proxy');
    assert.equal(cluster.site.refused.length, 0);
    await host.waitOutput(/Sharing active · Partner traffic exits through 127\.0\.0\.1:\d+ · \d+ open connection\(s\)/, 'a status line while sharing');
    assert.match(host.output, /Approving the join request \(--yes\)\./);

    // Ctrl-C on the host: its steps, exit 0; the partner ends by itself.
    host.proc.kill('SIGINT');
    assert.deepEqual(await exitOf(host, 'Ctrl-C'), { code: 0, signal: null });
    const hostEnd = host.output.slice(host.output.indexOf('Session Ended:'));
    assert.equal(hostEnd.trim(), [
      'Session Ended: You ended the session.',
      '  Stop sharing your proxy (all partner connections cut)  ✓ Done',
      '  Close the room on the server  ✓ Done',
    ].join('\n'));

    assert.deepEqual(await exitOf(partner, 'the host ended'), { code: 0, signal: null });
    const partnerEnd = partner.output.slice(partner.output.indexOf('Session Ended:'));
    assert.equal(partnerEnd.trim(), [
      'Session Ended: The host ended the session or the room expired.',
      '  Close the encrypted tunnel port  ✓ Done',
      '  Quit the temporary Chrome — Not needed',
    ].join('\n'));
    await waitFor(`the tunnel port ${port} to close`, async () => !(await listening('127.0.0.1', port)));
    // Neither program wrote anything but its start-up log lines to standard error.
    for (const c of [host, partner]) assert.doesNotMatch(c.output, /Gtk|cannot open display/i);
  });

  it('json: one event per line, a fixed --port, Ctrl-C on the partner', async () => {
    const fixed = await freePort();
    const host = startHost(['--yes', '--json']);
    const inviteEvent = await waitFor('the host\'s invite event', () => jsonEvents(host)[0], { timeoutMs: 30000, describe: () => host.tail() });
    assert.equal(inviteEvent.event, 'invite');
    assert.match(inviteEvent.invite, INVITE_LINE);
    assert.equal(inviteEvent.session.invite, inviteEvent.invite);
    assert.equal(inviteEvent.session.network.expectedExitIp, PROXY_EXIT);

    const partner = start('partner', ['join', inviteEvent.invite, '--json', '--port', String(fixed)]);
    const tunnel = await waitFor('the partner\'s tunnel event', () => jsonEvents(partner).find((e) => e.event === 'tunnel'),
      { timeoutMs: 45000, describe: () => partner.tail() });
    assert.equal(jsonEvents(partner)[0].event, 'joined');
    assert.equal(jsonEvents(partner)[0].roomKey, inviteEvent.roomKey);
    assert.equal(tunnel.socks5, `socks5://127.0.0.1:${fixed}`);
    assert.equal(tunnel.exitIp, PROXY_EXIT);
    assert.equal(tunnel.session.network.state, 'VERIFIED');
    // Every line on standard output is one JSON object.
    for (const l of lines(partner).filter((x) => x !== '')) {
      if (!l.startsWith('{')) continue; // standard error shares the captured output
      assert.doesNotThrow(() => JSON.parse(l), l);
    }

    const page = await fetchThrough(fixed, cluster.site, '/');
    assert.equal(page.status, 200);

    partner.proc.kill('SIGINT');
    assert.deepEqual(await exitOf(partner, 'Ctrl-C'), { code: 0, signal: null });
    const ended = jsonEvents(partner).find((e) => e.event === 'ended');
    assert.equal(ended.reason, 'You ended the session.');
    assert.deepEqual(ended.results, [
      { step: 'Close the encrypted tunnel port', success: true },
      { step: 'Quit the temporary Chrome', success: true, skipped: true },
      { step: 'Close the room on the server', success: true },
    ]);
    await waitFor(`the fixed port ${fixed} to close`, async () => !(await listening('127.0.0.1', fixed)));

    assert.deepEqual(await exitOf(host, 'the partner left'), { code: 0, signal: null });
    const hostEnded = jsonEvents(host).find((e) => e.event === 'ended');
    assert.equal(hostEnded.reason, 'Your partner left or the room expired.');
    assert.deepEqual(hostEnded.results, [{ step: 'Stop sharing your proxy (all partner connections cut)', success: true }]);
    assert.ok(jsonEvents(host).some((e) => e.event === 'approved'));
  });

  it('without --yes and without an answer the request is declined: the partner ends with 1', async () => {
    const host = startHost(); // standard input is /dev/null: no one answers
    const invite = (await host.waitOutput(INVITE_LINE, 'the invite', 30000))[1];
    const partner = start('partner', ['join', invite]);
    await host.waitOutput(/Approve\? \[y\/N\]/, 'the question');
    assert.deepEqual(await exitOf(host, 'declined'), { code: 0, signal: null });
    assert.match(host.output, /Declined; closing the room\.\nSession Ended: You ended the session\./);
    assert.deepEqual(await exitOf(partner, 'declined'), { code: 1, signal: null });
    assert.match(partner.output, /Session Ended: The host declined or closed the room\./);
    assert.doesNotMatch(partner.output, SOCKS_LINE);
  });
});
