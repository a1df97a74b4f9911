// The page against real programs: two veloway-devservers (host and partner,
// each with its own settings folder) on our relay, with microsocks as the
// host's local proxy and a local server standing in for the public IP echo
// services. Host creates a room, the partner joins with the copied invite,
// the host approves, the partner's exit is verified; then leave and decline
// end the sessions on both sides with their step lists.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');
const shared = require('./lib/shared');
const { start, freePort, untilListening, echoServer, pageFront, stopAll } = require('./lib/procs');
const { DIST } = require('./lib/fake_api');
const { until, untilText } = require('./lib/helpers');

const EXIT_IP = '198.51.100.7';
const HOST_IP = '203.0.113.1';
const PARTNER_IP = '192.0.2.9';
// Steps through a real relay take several synchronisation passes.
const SLOW = 30000;

const settings = shared.settings;

async function devserver(name, env, args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `veloway-page-${name}-`));
  const { match } = await start(settings.devserver, ['--listen', '127.0.0.1:0', ...args], {
    env: { TARNWICK_CONFIG_DIR: dir, ...env },
    pattern: /listening on (http:\/\/127\.0\.0\.1:\d+)/,
  });
  // A devserver built from other page files than this checkout's (a merge in
  // progress) is fronted by a server that serves this checkout's page.
  let url = match[1];
  const served = await (await fetch(url + '/')).text();
  if (served !== fs.readFileSync(path.join(DIST, 'index.html'), 'utf8')) url = await pageFront(match[1]);
  return { url, dir };
}

async function openReal(url, lang) {
  const context = await shared.browser.newContext({ viewport: { width: 480, height: 640 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: url });
  await context.addInitScript((l) => localStorage.setItem('tarnwick_lang', l), lang);
  const page = await context.newPage();
  const alerts = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.dismiss().catch(() => {});
  });
  await page.goto(url + '/');
  return { context, page, alerts };
}

function activeView(page) {
  return page.evaluate(() => document.querySelector('.view.active').id);
}

function steps(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#cleanup-steps .step-item')].map((r) => [
      r.querySelector('.step-name').textContent,
      r.querySelector('.step-status').textContent,
    ]),
  );
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(settings.shots, `real-${name}.png`) });
}

describe('a real session between two devservers', { skip: !settings.devserver && 'no --devserver given' }, () => {
  let host;
  let partner;
  let A;
  let B;

  before(async () => {
    fs.mkdirSync(settings.shots, { recursive: true });
    const relay = await start(settings.relay, ['--listen', '127.0.0.1:0'], { pattern: /(http:\/\/127\.0\.0\.1:\d+)/ });
    const relayURL = relay.match[1];
    const socksPort = await freePort();
    await start(settings.microsocks, ['-i', '127.0.0.1', '-p', String(socksPort)]);
    await untilListening(socksPort);
    const echo = await echoServer({ '/exit': EXIT_IP, '/host': HOST_IP, '/partner': PARTNER_IP });
    const common = ['--exit-ip-url', `${echo}/exit`, '--chrome', '/bin/false'];
    host = await devserver('host', { TARNWICK_SERVER_URL: relayURL }, [...common, '--public-ip-url', `${echo}/host`, '--probe-port', String(socksPort)]);
    partner = await devserver('partner', { TARNWICK_SERVER_URL: relayURL }, [...common, '--public-ip-url', `${echo}/partner`, '--probe-port', String(socksPort)]);
    A = await openReal(host.url, 'en');
    B = await openReal(partner.url, 'zh');
  });

  after(async () => {
    for (const side of [A, B]) if (side) await side.context.close();
    await stopAll();
    for (const side of [host, partner]) if (side) fs.rmSync(side.dir, { recursive: true, force: true });
  });

  // Back to the idle view whatever an earlier test left behind.
  async function toIdle(page) {
    if ((await activeView(page)) === 'view-session') {
      await page.evaluate(() => leaveRoom());
      await until(page, () => document.querySelector('.view.active').id === 'view-cleanup', null, SLOW);
    }
    if ((await activeView(page)) === 'view-cleanup') await page.click('#btn-new-session');
    await page.click('#role-tab-requester');
  }

  async function createAndJoin() {
    await toIdle(A.page);
    await toIdle(B.page);
    // Host: the proxy list finds microsocks, the default relay answers.
    await until(A.page, () => document.querySelector('#proxy-list .proxy-address')?.textContent.startsWith('127.0.0.1:'), null, SLOW);
    await until(A.page, () => /^Connected · \d+ms$/.test(document.getElementById('relay-state-text').textContent), null, SLOW);
    await A.page.click('#btn-create-room');
    await untilText(A.page, '#status-text', 'Waiting', SLOW);
    await A.page.click('#key-wrap');
    await untilText(A.page, '#copy-badge', 'Copied');
    const invite = await A.page.evaluate(() => navigator.clipboard.readText());
    assert.match(invite, /^[A-Z0-9-]+-[A-Z2-7]{26}(@\S+)?$/);
    // Partner, in Chinese.
    await B.page.click('#role-tab-operator');
    await B.page.fill('#input-room-key', invite);
    await B.page.press('#input-room-key', 'Enter');
    await untilText(B.page, '#waiting-title', '等待房主批准', SLOW);
    // Host: the join request.
    await until(A.page, () => !document.getElementById('approval-modal').classList.contains('hidden'), null, SLOW);
    assert.equal(await A.page.textContent('#modal-scope'), `Your proxy ${await A.page.textContent('#proxy-list .proxy-address')} — nothing else on this computer`);
    return invite;
  }

  it('host creates, partner joins, host approves, the partner\'s exit is verified; the partner leaves', async () => {
    await createAndJoin();
    await shot(A.page, 'host-join-request');
    await A.page.click('#btn-approve-join');
    await untilText(A.page, '#peer-title', 'Sharing active', SLOW);
    assert.equal(await A.page.textContent('#metric-exit-ip'), EXIT_IP);
    await untilText(B.page, '#metric-tunnel', '端到端加密 · 已验证', SLOW);
    assert.equal(await B.page.textContent('#metric-exit-ip'), `${EXIT_IP}（已验证）`);
    assert.equal(await B.page.textContent('#status-text'), '已连通');
    assert.equal(await B.page.evaluate(() => document.getElementById('btn-chrome').disabled), false);
    await shot(A.page, 'host-sharing');
    await shot(B.page, 'partner-verified');

    await B.page.click('#btn-leave-room');
    await until(B.page, () => document.querySelector('.view.active').id === 'view-cleanup', null, SLOW);
    assert.equal(await B.page.textContent('#end-reason'), '你已结束本次会话。');
    assert.deepEqual(await steps(B.page), [
      ['关闭本地加密隧道端口', '✓ 已完成'],
      ['关闭临时 Chrome', '— 无需执行'],
      ['在信令端销毁房间', '✓ 已完成'],
    ]);
    // The host finds the room gone on its next passes.
    await until(A.page, () => document.querySelector('.view.active').id === 'view-cleanup', null, SLOW);
    assert.equal(await A.page.textContent('#end-reason'), 'Your partner left or the room expired.');
    assert.deepEqual(await steps(A.page), [['Stop sharing your proxy (all partner connections cut)', '✓ Done']]);
    await shot(A.page, 'host-ended');
    await shot(B.page, 'partner-ended');
    for (const side of [A, B]) {
      await side.page.click('#btn-new-session');
      assert.equal(await activeView(side.page), 'view-idle');
    }
    assert.deepEqual([A.alerts, B.alerts], [[], []]);
  });

  it('the host declines: both sides end with their own reasons', async () => {
    await createAndJoin();
    await A.page.click('#btn-decline-join');
    await until(A.page, () => document.querySelector('.view.active').id === 'view-cleanup', null, SLOW);
    assert.equal(await A.page.textContent('#end-reason'), 'You ended the session.');
    assert.deepEqual(await steps(A.page), [
      ['Stop sharing your proxy', '— Not needed'],
      ['Close the room on the server', '✓ Done'],
    ]);
    await until(B.page, () => document.querySelector('.view.active').id === 'view-cleanup', null, SLOW);
    assert.equal(await B.page.textContent('#end-reason'), '房主拒绝了请求或已关闭房间。');
    assert.deepEqual([A.alerts, B.alerts], [[], []]);
  });
});

// The first seconds after an approval, with the host's control link held back
// by the devserver's test hook as over a slow relay: the partner's first exit
// checks meet no host end. Neither side may show a failure for that; then
// the host's own proxy dies while it shares and the host is told.
describe('the first seconds after an approval, and the host\'s proxy dying', { skip: !settings.devserver && 'no --devserver given' }, () => {
  let host;
  let partner;
  let socks;
  let A;
  let B;

  // Every text the top bar, the tunnel row and the sharing card have shown.
  const recordTexts = () => {
    window.__seen = [];
    document.addEventListener('DOMContentLoaded', () => {
      for (const id of ['status-text', 'metric-tunnel', 'peer-title']) {
        const el = document.getElementById(id);
        new MutationObserver(() => window.__seen.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
      }
    });
  };

  before(async () => {
    fs.mkdirSync(settings.shots, { recursive: true });
    const relay = await start(settings.relay, ['--listen', '127.0.0.1:0'], { pattern: /(http:\/\/127\.0\.0\.1:\d+)/ });
    const relayURL = relay.match[1];
    const socksPort = await freePort();
    socks = (await start(settings.microsocks, ['-i', '127.0.0.1', '-p', String(socksPort)])).child;
    await untilListening(socksPort);
    const echo = await echoServer({ '/exit': EXIT_IP, '/host': HOST_IP, '/partner': PARTNER_IP });
    const common = ['--exit-ip-url', `${echo}/exit`, '--chrome', '/bin/false', '--probe-port', String(socksPort)];
    host = await devserver('host-held', { TARNWICK_SERVER_URL: relayURL, VELOWAY_TEST_PROVIDER_HOLD_MS: '4000' }, [...common, '--public-ip-url', `${echo}/host`]);
    partner = await devserver('partner-held', { TARNWICK_SERVER_URL: relayURL }, [...common, '--public-ip-url', `${echo}/partner`]);
    A = await openReal(host.url, 'zh');
    B = await openReal(partner.url, 'en');
    for (const side of [A, B]) {
      await side.context.addInitScript(recordTexts);
      await side.page.reload();
    }
  });

  after(async () => {
    for (const side of [A, B]) if (side) await side.context.close();
    await stopAll();
    for (const side of [host, partner]) if (side) fs.rmSync(side.dir, { recursive: true, force: true });
  });

  it('neither side shows a failure while the host\'s end starts; the host then sees its proxy die', async () => {
    await until(A.page, () => !document.getElementById('btn-create-room').disabled, null, SLOW);
    await A.page.click('#btn-create-room');
    await untilText(A.page, '#status-text', '等待中', SLOW);
    await A.page.click('#key-wrap');
    await untilText(A.page, '#copy-badge', '已复制');
    const invite = await A.page.evaluate(() => navigator.clipboard.readText());
    await B.page.click('#role-tab-operator');
    await B.page.fill('#input-room-key', invite);
    await B.page.press('#input-room-key', 'Enter');
    await untilText(B.page, '#waiting-title', 'Waiting for host approval', SLOW);
    await until(A.page, () => !document.getElementById('approval-modal').classList.contains('hidden'), null, SLOW);
    await A.page.evaluate(() => (window.__seen = []));
    await B.page.evaluate(() => (window.__seen = []));
    await A.page.click('#btn-approve-join');

    await untilText(A.page, '#peer-title', '正在共享', SLOW);
    await untilText(B.page, '#metric-tunnel', 'Encrypted · verified', SLOW);
    await shot(A.page, 'held-host-sharing');
    await shot(B.page, 'held-partner-verified');
    const hostSeen = await A.page.evaluate(() => window.__seen);
    const partnerSeen = await B.page.evaluate(() => window.__seen);
    // The host showed its starting state, never a paused link.
    assert.ok(hostSeen.includes('正在启动共享…'), hostSeen.join(' | '));
    assert.ok(!hostSeen.some((s) => s === '已暂停' || s === '共享已暂停' || s === '重连中'), hostSeen.join(' | '));
    // The partner verified without a detour through "Blocked".
    assert.ok(!partnerSeen.includes('Blocked'), partnerSeen.join(' | '));
    assert.equal(await B.page.isHidden('#net-note') || !(await B.page.textContent('#net-note')).startsWith('Cannot reach'), true);

    // The host's proxy dies: the host is told within seconds, in its language.
    socks.kill('SIGKILL');
    await untilText(A.page, '#peer-title', '共享中断', SLOW);
    assert.equal(await A.page.textContent('#status-text'), '代理无响应');
    assert.match(await A.page.textContent('#net-note'), /^本地代理无响应，恢复前共享中断：/);
    await shot(A.page, 'held-host-proxy-down');
    assert.deepEqual([A.alerts, B.alerts], [[], []]);
  });
});
