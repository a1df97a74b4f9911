// The road of one session, end to end, with real processes only: our relay,
// microsocks as the host's proxy, two veloway-devserver programs (host and
// partner) whose pages are driven in Chromium, and the real temporary
// browser loading a site that only the host's proxy can reach. Then the
// faults a user can meet on that road, each with what the pages show.
//
//   node tests/e2e/session_test.mjs    (run through tests/e2e/run.sh, which
//                                       isolates it to loopback)
// VELOWAY_E2E_SLOW=1 adds the host killed outright (about a minute).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { Cluster, PROXY_EXIT, makeWorkDir } from './lib/cluster.mjs';
import { ProgramPage } from './lib/pages.mjs';
import { stopAll } from './lib/processes.mjs';
import { listening } from './lib/servers.mjs';
import { waitFor } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// The page tests' package pins playwright-core; this suite uses the same.
const { chromium } = createRequire(path.join(here, '..', 'page', 'package.json'))('playwright-core');

const programs = {
  relay: process.env.VELOWAY_RELAY,
  devserver: process.env.VELOWAY_DEVSERVER,
  microsocks: process.env.VELOWAY_MICROSOCKS || '/usr/bin/microsocks',
};
const chromiumPath = process.env.VELOWAY_CHROMIUM || '/usr/bin/chromium';
const slow = process.env.VELOWAY_E2E_SLOW === '1';

const ENDED_BY_ME = 'You ended the session.';
const HOST_SEES_GONE = 'Your partner left or the room expired.';
const PARTNER_SEES_GONE = 'The host ended the session or the room expired.';
const PARTNER_SEES_DECLINE = 'The host declined or closed the room.';
const NETWORK_LOST = "Lost the host's network. Browser traffic is blocked until it recovers.";

// Processes whose command line mentions text (the browser's profile folder).
function processesWith(text) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ');
      if (cmdline.includes(text)) found.push(`${pid}: ${cmdline.slice(0, 200)}`);
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

describe('end to end', () => {
  let workDir;
  let cluster;
  let browser;
  let host; // ProgramPage
  let partner; // ProgramPage
  let chromeArgsFile;
  let keep = !!process.env.VELOWAY_E2E_KEEP; // the work folder, for a look after a failure

  before(async () => {
    keep = true; // until everything is up
    workDir = makeWorkDir('veloway-e2e-');
    cluster = new Cluster(programs, workDir);
    await cluster.start();
    chromeArgsFile = path.join(workDir, 'chrome-args');
    const wrapper = path.join(here, 'chrome-wrapper.sh');
    const hostDev = await cluster.startDevserver('host', { chrome: wrapper });
    const partnerDev = await cluster.startDevserver('partner', {
      chrome: wrapper,
      env: { VELOWAY_E2E_CHROME_ARGS: chromeArgsFile, VELOWAY_CHROMIUM: chromiumPath },
    });
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
    host = await ProgramPage.open(browser, hostDev);
    partner = await ProgramPage.open(browser, partnerDev);
    keep = !!process.env.VELOWAY_E2E_KEEP;
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await cluster?.close().catch(() => {});
    await stopAll();
    if (keep) {
      console.log(`# logs and screenshots kept in ${workDir}`);
    } else if (workDir) {
      fs.rmSync(workDir, { recursive: true, force: true });
    }
  });

  // ---- the steps of the road ----

  // Host: the scan finds the proxy, the relay is the loopback one, Create
  // Room, and the invite is copied from the key box. Gives the invite.
  async function hostCreatesRoom() {
    await host.click('btn-scan-proxy');
    await host.waitShows(`the scan finding ${cluster.proxyAddress} with exit ${PROXY_EXIT}`, ([addr, exit]) => {
      const row = document.querySelector('#proxy-list .proxy-item.selected');
      return !!row && row.querySelector('.proxy-address')?.textContent.trim() === addr && row.textContent.includes(exit);
    }, [cluster.proxyAddress, PROXY_EXIT]);

    const relaySaved = await host.page.evaluate((url) => document.getElementById('relay-opt-custom').classList.contains('selected') &&
      document.getElementById('input-worker-url').value === url, cluster.relayURL);
    if (!relaySaved) {
      await host.click('relay-opt-custom');
      await host.page.fill('#input-worker-url', cluster.relayURL);
      await host.page.press('#input-worker-url', 'Enter');
      await host.waitShows('the self-hosted relay answering', () =>
        document.getElementById('relay-dot').classList.contains('active') && /\d+\s*ms/.test(document.getElementById('relay-state-text').textContent));
    }

    await host.click('btn-create-room');
    await host.waitShows('the room waiting for a partner', () =>
      document.querySelector('.view.active')?.id === 'view-session' &&
      !document.getElementById('waiting-card').classList.contains('hidden') &&
      document.getElementById('display-room-key').textContent.trim() !== '----', undefined, 30000);

    await host.click('key-wrap');
    await host.waitShows('the copy badge confirming', () => document.getElementById('copy-badge').dataset.copied === '1');
    const invite = await host.page.evaluate(() => navigator.clipboard.readText());
    const roomKey = await host.text('display-room-key');
    assert.ok(invite.startsWith(`${roomKey}-`), `the copied invite ${invite} does not carry the room key ${roomKey}`);
    assert.equal(invite, (await host.dev.api.session()).session.invite, 'the copied text is not the invite');
    return invite;
  }

  // Partner: paste, Join Room, and wait for the host's answer.
  async function partnerJoins(page, invite) {
    await page.click('role-tab-operator');
    await page.page.fill('#input-room-key', invite);
    await page.click('btn-join-room');
  }

  async function hostApproves() {
    await host.waitShows('the join request dialog', (addr) => {
      const modal = document.getElementById('approval-modal');
      return !modal.classList.contains('hidden') && document.getElementById('modal-scope').textContent.includes(addr);
    }, cluster.proxyAddress);
    await host.click('btn-approve-join');
    await host.waitShows('the sharing card', () => !document.getElementById('peer-active-card').classList.contains('hidden') &&
      document.getElementById('approval-modal').classList.contains('hidden'));
  }

  async function partnerVerified(timeoutMs = 30000) {
    await partner.waitShows(`the exit ${PROXY_EXIT} verified and the browser unlocked`, (exit) =>
      document.getElementById('metric-tunnel').classList.contains('status-connected') &&
      document.getElementById('metric-exit-ip').textContent.includes(exit) &&
      !document.getElementById('btn-chrome').disabled, PROXY_EXIT, timeoutMs);
  }

  // The whole way to an approved, verified session.
  async function establish() {
    const invite = await hostCreatesRoom();
    await partnerJoins(partner, invite);
    await partner.waitShows('waiting for the host\'s approval', () => !document.getElementById('waiting-card').classList.contains('hidden'));
    await hostApproves();
    await partnerVerified();
    return invite;
  }

  // Partner: Launch Chrome; the real browser loads the site behind the
  // host's proxy. The page asks for a search engine's home page, which
  // this loopback-only run cannot reach, so the request is pointed at the
  // site on its way to /api. Gives the browser's command line.
  async function partnerLaunchesChrome() {
    fs.rmSync(chromeArgsFile, { force: true });
    await partner.page.route('**/api/chrome/launch', (route) =>
      route.continue({ postData: JSON.stringify({ url: cluster.site.url }) }));
    const since = Date.now();
    await partner.click('btn-chrome');
    await waitFor('the browser to render the site through the host\'s proxy', () =>
      cluster.site.visits.some((v) => v.path === '/rendered' && v.from === PROXY_EXIT && v.at >= since),
    { timeoutMs: 45000, describe: async () => `${await partner.describe()}\nsite visits: ${JSON.stringify(cluster.site.visits.slice(-5))}` });
    await partner.waitShows('the Chrome button offering to close it', () => document.getElementById('btn-chrome').textContent.trim() === 'Close Chrome');
    await partner.page.unroute('**/api/chrome/launch');
    assert.equal(cluster.site.refused.length, 0, `the site was reached other than through the proxy: ${JSON.stringify(cluster.site.refused)}`);
    return fs.readFileSync(chromeArgsFile, 'utf8').split('\n');
  }

  // Nothing of the browser is left: no process, no profile folder, and the
  // tunnel port it used is closed.
  async function browserGone(chromeArgs) {
    const profile = chromeArgs.find((a) => a.startsWith('--user-data-dir='))?.slice('--user-data-dir='.length);
    const tunnelPort = Number(/socks5:\/\/127\.0\.0\.1:(\d+)/.exec(chromeArgs.join(' '))?.[1]);
    assert.ok(profile && tunnelPort, `unexpected browser command line: ${chromeArgs.join(' ')}`);
    await waitFor('the browser\'s processes to end', () => processesWith(profile).length === 0,
      { timeoutMs: 10000, describe: () => processesWith(profile).join('\n') });
    assert.ok(!fs.existsSync(profile), `the profile folder ${profile} is still there`);
    assert.deepEqual(cluster.profiles(partner.dev), []);
    await waitFor(`the tunnel port ${tunnelPort} to close`, async () => !(await listening('127.0.0.1', tunnelPort)), { timeoutMs: 10000 });
  }

  async function bothToIdle() {
    await host.newSession();
    await partner.newSession();
  }

  // After a failed scenario the next one starts from a clean state: no
  // session on either side, relay and proxy up, both pages reloaded.
  let failed = false;
  async function recover() {
    if (!cluster.relay.alive) await cluster.startRelay();
    if (!cluster.proxy.alive) await cluster.startProxy();
    for (const p of [host, partner]) {
      if (!p.dev.child.alive) continue;
      if ((await p.dev.api.session()).session) await p.dev.api.leave();
      await p.page.unroute('**/api/chrome/launch').catch(() => {});
      await p.page.reload();
      await p.waitView('view-idle');
      p.alerts = [];
    }
  }

  function scenario(name, options, fn) {
    if (typeof options === 'function') [options, fn] = [{}, options];
    it(name, options, async () => {
      if (failed) await recover();
      try {
        await fn();
      } catch (err) {
        failed = true;
        keep = true;
        for (const p of [host, partner]) {
          await p.page.screenshot({ path: path.join(workDir, `${p.dev.name}-${name.replace(/\W+/g, '-')}.png`) }).catch(() => {});
        }
        throw err;
      }
    });
  }

  // ---- the scenarios ----

  scenario('carries one session from Create Room to End Session', async () => {
    await establish();
    await host.waitShows('the tunnel connected at the host', () => document.getElementById('metric-tunnel').classList.contains('status-connected'));
    const chromeArgs = await partnerLaunchesChrome();

    await partner.click('btn-leave-room');
    const steps = await partner.waitEnded(ENDED_BY_ME);
    assert.ok(steps.length > 0 && steps.every((s) => !s.failed), `cleanup steps: ${JSON.stringify(steps)}\n${await partner.describe()}`);
    await host.waitEnded(HOST_SEES_GONE);
    await browserGone(chromeArgs);
    await bothToIdle();
  });

  scenario('shows a declined partner why the session ended', async () => {
    const invite = await hostCreatesRoom();
    await partnerJoins(partner, invite);
    await host.waitShows('the join request dialog', () => !document.getElementById('approval-modal').classList.contains('hidden'));
    await host.click('btn-decline-join');
    await host.waitEnded(ENDED_BY_ME);
    await partner.waitEnded(PARTNER_SEES_DECLINE);
    await bothToIdle();
  });

  scenario('refuses a second partner with the same invite', async () => {
    const invite = await establish();
    const second = await ProgramPage.open(browser, await cluster.startDevserver('second-partner'));
    try {
      await partnerJoins(second, invite);
      await second.waitAlert('refusing the join', /this room already has another participant/);
      await second.waitView('view-idle');
      // The session of the first partner goes on.
      await partnerVerified();
    } finally {
      await second.close();
      await second.dev.child.stop();
    }
    // The host ends this one: the partner learns it from the relay.
    await host.click('btn-leave-room');
    await host.waitEnded(ENDED_BY_ME);
    await partner.waitEnded(PARTNER_SEES_GONE);
    await bothToIdle();
  });

  scenario('blocks the browser while the host\'s proxy is down and unblocks it when it returns', async () => {
    await establish();
    await cluster.stopProxy();
    // The next exit check (every 30 s once verified) fails.
    await partner.waitShows('the network lost and the browser blocked', (msg) => {
      const note = document.getElementById('net-note');
      return note.classList.contains('error') && note.textContent.trim() === msg &&
        document.getElementById('metric-tunnel').classList.contains('status-disconnected') &&
        document.getElementById('btn-chrome').disabled;
    }, NETWORK_LOST, 60000);
    await assert.rejects(partner.dev.api.launchChrome(cluster.site.url),
      (err) => err.status === 409 && err.message === "the host's network is not verified yet; browser stays blocked");

    await cluster.startProxy();
    await partnerVerified(30000);
    await partner.waitShows('the note box cleared', () => document.getElementById('net-note').classList.contains('hidden'));
    await partner.click('btn-leave-room');
    await partner.waitEnded(ENDED_BY_ME);
    await host.waitEnded(HOST_SEES_GONE);
    await bothToIdle();
  });

  scenario('ends both sides when the relay is killed and comes back without the room', async () => {
    await establish();
    const chromeArgs = await partnerLaunchesChrome();
    await cluster.killRelay();
    for (const p of [host, partner]) {
      await p.waitShows('the signaling interruption', () => document.getElementById('status-text').textContent.trim() === 'Signaling interrupted');
    }
    await cluster.startRelay();
    await host.waitEnded(HOST_SEES_GONE, 30000);
    await partner.waitEnded(PARTNER_SEES_GONE, 30000);
    await browserGone(chromeArgs);
    await bothToIdle();
  });

  scenario('ends the partner\'s session when the host\'s program is killed', { skip: !slow && 'slow: set VELOWAY_E2E_SLOW=1' }, async () => {
    await establish();
    await host.dev.child.stop('SIGKILL');
    // The relay drops the room once the host's lease (45 s) has run out.
    await partner.waitEnded(PARTNER_SEES_GONE, 75000);
  });
});
