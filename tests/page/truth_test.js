// What the page says at the edges of a session, in both languages: the
// host's sharing while it starts and when its own proxy dies, a verified
// tunnel whose relay link is down, the way back after this side was away,
// the last error of each action beside its control, the checks before Create
// Room, the join-request dialog holding the keyboard, Tab through every
// control, the machine's name by platform, and the session's clock.
'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const shared = require('./lib/shared');
const { FakeApi, openPage, sessionView } = require('./lib/fake_api');
const { until, untilText, text, isHidden } = require('./lib/helpers');

const PROXY = '127.0.0.1:7890';
const host = (over) => sessionView({ role: 'REQUESTER', invite: 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA', ...over });
const partner = (over) => sessionView({ role: 'OPERATOR', ...over });

// The top bar, the sharing card, the tunnel row and the note box.
function live(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      top: [$('status-text').textContent, $('status-dot').className],
      peer: shown('peer-active-card') ? [$('peer-title').textContent, $('peer-dot').className, $('peer-desc').textContent] : null,
      tunnel: [$('metric-tunnel').textContent, $('metric-tunnel').className],
      note: shown('net-note') ? [$('net-note').textContent, $('net-note').className] : null,
    };
  });
}

async function showing(fake, page, view) {
  fake.session = view;
  const seen = fake.callsTo('GET /session').length;
  await fake.waitForCall('GET /session', seen + 2);
  return live(page);
}

describe('live states of the data plane', () => {
  const DOWN = 'dial tcp 127.0.0.1:7890: connect: connection refused';
  const hostStarting = host({ state: 'ACTIVE', network: { state: 'SHARING', starting: true, relayOnline: false, proxyAddress: PROXY } });
  const hostProxyDown = host({ state: 'ACTIVE', network: { state: 'SHARING', relayOnline: true, proxyAddress: PROXY, proxyError: DOWN,
    message: 'Your local proxy is not answering; sharing is broken until it is back: ' + DOWN } });
  const verifiedRelayDown = partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '203.0.113.7', relayOnline: false } });
  const verifiedSyncDown = partner({ state: 'ACTIVE', syncError: 'Signaling unavailable; retrying', network: { state: 'VERIFIED', exitIp: '203.0.113.7', relayOnline: true } });
  // language, session → what the page shows
  const cases = [
    ['en', 'host starting after approval', hostStarting, {
      top: ['Starting', 'status-indicator waiting'],
      peer: ['Starting to share…', 'status-indicator waiting', 'Opening the encrypted link to the relay…'],
      tunnel: ['Starting…', 'metric-val status-connecting'], note: null,
    }],
    ['zh', 'host starting after approval', hostStarting, {
      top: ['启动中', 'status-indicator waiting'],
      peer: ['正在启动共享…', 'status-indicator waiting', '正在建立到中继的加密连接…'],
      tunnel: ['启动中…', 'metric-val status-connecting'], note: null,
    }],
    ['en', 'host whose proxy died', hostProxyDown, {
      top: ['Proxy down', 'status-indicator failed'],
      peer: ['Sharing broken', 'status-indicator failed', 'Your proxy 127.0.0.1:7890 is not answering. Start it again; sharing resumes by itself.'],
      tunnel: ['Relay connected', 'metric-val status-connected'],
      note: ['Your local proxy is not answering; sharing is broken until it is back: ' + DOWN, 'net-note error'],
    }],
    ['zh', 'host whose proxy died', hostProxyDown, {
      top: ['代理无响应', 'status-indicator failed'],
      peer: ['共享中断', 'status-indicator failed', '本地代理 127.0.0.1:7890 无响应。请重新启动它，恢复后共享会自动继续。'],
      tunnel: ['中继已连接', 'metric-val status-connected'],
      note: ['本地代理无响应，恢复前共享中断：' + DOWN, 'net-note error'],
    }],
    ['en', 'partner verified, host link down', verifiedRelayDown, {
      top: ['Reconnecting to host', 'status-indicator waiting'], peer: null,
      tunnel: ['Reconnecting', 'metric-val status-connecting'], note: null,
    }],
    ['zh', 'partner verified, host link down', verifiedRelayDown, {
      top: ['正在重连房主', 'status-indicator waiting'], peer: null,
      tunnel: ['重连中', 'metric-val status-connecting'], note: null,
    }],
    ['en', 'partner verified, own relay link down', verifiedSyncDown, {
      top: ['Signaling interrupted', 'status-indicator waiting'], peer: null,
      tunnel: ['Reconnecting', 'metric-val status-connecting'],
      note: ['Signaling interrupted, retrying… Access is revoked automatically if this lasts over a minute.', 'net-note warn'],
    }],
  ];
  for (const [lang, name, view, want] of cases) {
    it(`${lang}: ${name}`, async () => {
      const fake = new FakeApi();
      const { page, close } = await openPage(shared.browser, { fake, storedLang: lang });
      assert.deepEqual(await showing(fake, page, view), want);
      await close();
    });
  }

  it('a partner whose relay link comes back shows the verified tunnel again', async () => {
    const fake = new FakeApi();
    const { page, close } = await openPage(shared.browser, { fake });
    await showing(fake, page, verifiedRelayDown);
    const back = await showing(fake, page, partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '203.0.113.7', relayOnline: true } }));
    assert.deepEqual([back.top, back.tunnel], [['Connected via host', 'status-indicator active'], ['Encrypted · verified', 'metric-val status-connected']]);
    await close();
  });
});

describe('the way back after this side was away', () => {
  const AWAY = 'You were away (asleep or offline) for too long and the room expired. Join again with the same invite; the host approves again.';
  for (const [lang, reason, button] of [
    ['en', AWAY, 'Join again'],
    ['zh', '本机离开（休眠或断网）过久，房间已过期。可用同一邀请码重新加入，房主需再次批准。', '重新加入'],
  ]) {
    it(`${lang}: the ended view says so and Join again sends the same invite`, async () => {
      const fake = new FakeApi();
      const invite = 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA@https://relay.example.workers.dev';
      const joined = () => {
        fake.session = partner({ state: 'PENDING_APPROVAL' });
        return { body: fake.session };
      };
      fake.once('POST /room/join', joined);
      fake.once('POST /room/join', joined);
      const { page, close } = await openPage(shared.browser, { fake, storedLang: lang });
      await page.click('#role-tab-operator');
      await page.fill('#input-room-key', invite);
      await page.press('#input-room-key', 'Enter');
      await until(page, () => document.querySelector('.view.active').id === 'view-session');
      // The relay let the room go while this machine slept.
      fake.session = null;
      fake.ended = { reason: AWAY, results: [], at: '2026-12-16T21:10:00Z', canRejoin: true };
      await until(page, () => document.querySelector('.view.active').id === 'view-cleanup');
      assert.equal(await text(page, '#end-reason'), reason);
      assert.equal(await text(page, '#btn-rejoin'), button);
      await page.click('#btn-rejoin');
      const calls = await fake.waitForCall('POST /room/join', 2);
      assert.deepEqual(calls.body, { invite });
      await until(page, () => document.querySelector('.view.active').id === 'view-session');
      await close();
    });
  }

  it('other ends offer no Join again', async () => {
    const fake = new FakeApi();
    fake.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED', relayOnline: true } });
    const { page, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#status-text', 'Connected via host');
    fake.session = null;
    fake.ended = { reason: 'The host ended the session or the room expired.', results: [], at: '2026-12-16T21:10:00Z' };
    await until(page, () => document.querySelector('.view.active').id === 'view-cleanup');
    assert.equal(await isHidden(page, '#btn-rejoin'), true);
    await close();
  });
});

// The error box of an action: [text, detail or null].
function errorBox(page, id) {
  return page.evaluate((box) => {
    const el = document.getElementById(box);
    if (el.classList.contains('hidden')) return null;
    const detail = el.querySelector('.action-error-detail');
    return [el.querySelector('.action-error-text').textContent, detail.classList.contains('hidden') ? null : detail.textContent];
  }, id);
}

describe('errors stay beside the control that failed', () => {
  const refused = 'local proxy 127.0.0.1:7890 is not a working SOCKS5/mixed port: dial tcp 127.0.0.1:7890: connect: connection refused';
  const noNet = 'proxy 127.0.0.1:7890 accepts connections but cannot reach the internet';
  const quick = 'start temporary Cloudflare tunnel: cloudflared exited: failed to request quick Tunnel';
  const relayDown = 'cannot reach the host\'s relay https://relay.example.workers.dev: context deadline exceeded';
  // language, service message → what the box says
  const createCases = [
    ['en', refused, 'Local proxy 127.0.0.1:7890 is not answering. Start your proxy client (Clash/mihomo), then Scan.'],
    ['zh', refused, '本地代理 127.0.0.1:7890 无响应，请先启动代理客户端（Clash / mihomo）再点扫描。'],
    ['en', noNet, 'Proxy 127.0.0.1:7890 answers but cannot reach the internet. Check that your proxy client is connected.'],
    ['zh', noNet, '代理 127.0.0.1:7890 可连接但无法访问外网，请检查代理客户端是否已连上节点。'],
    ['en', quick, 'The temporary tunnel could not start. Try again, or choose Self-Hosted under Relay.'],
    ['zh', quick, '临时通道未能启动。请重试，或在「中继」中选择「自建」。'],
  ];
  for (const [lang, raw, said] of createCases) {
    it(`${lang}: Create Room failing with "${raw.slice(0, 40)}…"`, async () => {
      const fake = new FakeApi();
      fake.once('POST /room/create', { status: 400, raw: raw + '\n' });
      const { page, alerts, close } = await openPage(shared.browser, { fake, storedLang: lang });
      await until(page, () => !document.getElementById('btn-create-room').disabled);
      await page.click('#btn-create-room');
      await until(page, () => !document.getElementById('create-error').classList.contains('hidden'));
      assert.deepEqual(await errorBox(page, 'create-error'), [said, raw]);
      assert.equal(alerts.length, 1);
      // Kept until the next attempt, which clears it.
      await fake.waitForCall('GET /session', fake.callsTo('GET /session').length + 2);
      assert.deepEqual(await errorBox(page, 'create-error'), [said, raw]);
      const held = fake.hold('POST /room/create');
      await page.click('#btn-create-room');
      await held.arrived;
      assert.equal(await errorBox(page, 'create-error'), null);
      held.release();
      await untilText(page, '#display-room-key', 'ABCD2345');
      await close();
    });
  }

  const joinCases = [
    ['en', 'hello world', 'this is not an invite code', 'This is not an invite code. Paste the code the host copied for you.'],
    ['zh', 'hello world', 'this is not an invite code', '这不是邀请码，请粘贴房主复制给你的邀请码。'],
    ['en', 'ABCD-2345-AAAA', 'invite code is incomplete: paste the full code from the host', 'This invite code is incomplete or damaged. Ask the host to copy it again and paste all of it.'],
    ['en', 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA', 'room not found or expired', 'This room no longer exists (closed or expired). Ask the host for a new invite.'],
    ['zh', 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA', 'room not found or expired', '房间已不存在（已关闭或已过期），请让房主重新发送邀请码。'],
    ['en', 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA@relay.example.workers.dev', relayDown, 'The relay did not answer. Check your network or the relay address.'],
    ['zh', 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA@relay.example.workers.dev', relayDown, '中继无响应，请检查网络或中继地址。'],
    ['en', 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA', 'something new went wrong', 'something new went wrong'],
  ];
  for (const [lang, typed, raw, said] of joinCases) {
    it(`${lang}: Join Room failing with "${raw}"`, async () => {
      const fake = new FakeApi();
      fake.once('POST /room/join', { status: 400, raw: raw + '\n' });
      const { page, close } = await openPage(shared.browser, { fake, storedLang: lang });
      await page.click('#role-tab-operator');
      await page.fill('#input-room-key', typed);
      await page.press('#input-room-key', 'Enter');
      await until(page, () => !document.getElementById('join-error').classList.contains('hidden'));
      // An unknown message is shown as it is, without a second copy below.
      assert.deepEqual(await errorBox(page, 'join-error'), [said, said === raw ? null : raw]);
      await close();
    });
  }

  it('an error follows a language switch', async () => {
    const fake = new FakeApi();
    fake.once('POST /room/create', { status: 400, raw: refused + '\n' });
    const { page, close } = await openPage(shared.browser, { fake });
    await until(page, () => !document.getElementById('btn-create-room').disabled);
    await page.click('#btn-create-room');
    await until(page, () => !document.getElementById('create-error').classList.contains('hidden'));
    await page.click('#btn-lang');
    assert.deepEqual(await errorBox(page, 'create-error'), [createCases[1][2], refused]);
    await close();
  });

  it('approve, the browser and leaving keep their errors beside their buttons', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'PENDING_APPROVAL', network: { proxyAddress: PROXY } });
    fake.once('POST /room/approve', { status: 400, raw: 'the room is no longer available\n' });
    const { page, close } = await openPage(shared.browser, { fake });
    await until(page, () => !document.getElementById('approval-modal').classList.contains('hidden'));
    await page.click('#btn-approve-join');
    await until(page, () => !document.getElementById('approve-error').classList.contains('hidden'));
    assert.deepEqual(await errorBox(page, 'approve-error'), ['This room no longer exists (closed or expired). Ask the host for a new invite.', 'the room is no longer available']);

    fake.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '1.2.3.4', relayOnline: true } });
    await until(page, () => !document.getElementById('btn-chrome').disabled);
    fake.once('POST /chrome/launch', { status: 500, raw: 'no Chrome found\n' });
    await page.click('#btn-chrome');
    await until(page, () => !document.getElementById('chrome-error').classList.contains('hidden'));
    assert.deepEqual(await errorBox(page, 'chrome-error'), ['no Chrome found', null]);
    fake.once('POST /leave', { status: 500, raw: 'boom\n' });
    await page.click('#btn-leave-room');
    await until(page, () => !document.getElementById('leave-error').classList.contains('hidden'));
    assert.deepEqual(await errorBox(page, 'leave-error'), ['boom', null]);
    await close();
  });
});

describe('checks before Create Room', () => {
  for (const [lang, platform, want] of [
    ['en', 'linux', "The selected proxy exits by 203.0.113.7, this computer's own public IP. Fine in TUN/global mode; otherwise check it is not in direct mode."],
    ['en', 'macos', "The selected proxy exits by 203.0.113.7, this Mac's own public IP. Fine in TUN/global mode; otherwise check it is not in direct mode."],
    ['zh', 'linux', '所选代理的出口 203.0.113.7 与本机公网 IP 相同（若开启了 TUN / 全局模式属正常现象，否则请检查代理是否处于直连模式）。'],
  ]) {
    it(`${lang} on ${platform}: the exit equal to this machine's own address is said beside the list`, async () => {
      const fake = new FakeApi();
      fake.publicIp = '203.0.113.7';
      fake.platform = platform;
      fake.proxies = [
        { address: '127.0.0.1:7890', available: true, latencyMs: 2, exitIp: '203.0.113.7' },
        { address: '127.0.0.1:1080', available: true, latencyMs: 4, exitIp: '198.51.100.9' },
      ];
      const { page, close } = await openPage(shared.browser, { fake, storedLang: lang });
      await untilText(page, '#proxy-warning', want);
      // Another exit: no warning.
      await page.click('#proxy-list .proxy-item:nth-child(2)');
      assert.equal(await isHidden(page, '#proxy-warning'), true);
      await close();
    });
  }
});

describe('keyboard', () => {
  it('the join-request dialog takes the focus, keeps Tab inside, ignores Escape and gives the focus back', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'WAITING', network: { proxyAddress: PROXY } });
    const { page, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#status-text', 'Waiting');
    await page.focus('#btn-leave-room');
    fake.session = host({ state: 'PENDING_APPROVAL', network: { proxyAddress: PROXY } });
    await until(page, () => !document.getElementById('approval-modal').classList.contains('hidden'));
    const focused = () => page.evaluate(() => document.activeElement.id);
    assert.equal(await focused(), 'btn-approve-join');
    const seen = new Set();
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      seen.add(await focused());
      await page.keyboard.press('Tab');
      seen.add(await focused());
    }
    assert.deepEqual([...seen].sort(), ['btn-approve-join', 'btn-decline-join']);
    await page.keyboard.press('Escape');
    await fake.waitForCall('GET /session', fake.callsTo('GET /session').length + 2);
    assert.equal(await isHidden(page, '#approval-modal'), false);
    assert.deepEqual([fake.callsTo('POST /leave').length, fake.callsTo('POST /room/approve').length], [0, 0]);
    // End Session behind the dialog cannot be reached, so Enter never ends the session.
    assert.equal(await page.evaluate(() => document.querySelector('.content').inert), true);
    // Approving closes the dialog; the focus goes back where it was.
    await page.focus('#btn-approve-join');
    await page.keyboard.press('Enter');
    await fake.waitForCall('POST /room/approve');
    await until(page, () => document.getElementById('approval-modal').classList.contains('hidden'));
    assert.equal(await focused(), 'btn-leave-room');
    assert.equal(fake.callsTo('POST /leave').length, 0);
    await close();
  });

  it('Tab reaches every control of the idle view, each with a visible focus ring', async () => {
    const fake = new FakeApi();
    fake.proxies = [
      { address: '127.0.0.1:7890', available: true, latencyMs: 2, exitIp: '203.0.113.7' },
      { address: '127.0.0.1:1080', available: true, latencyMs: 4, exitIp: '198.51.100.9' },
    ];
    const { page, close } = await openPage(shared.browser, { fake });
    await until(page, () => document.querySelectorAll('#proxy-list .proxy-item').length === 2 && !document.getElementById('btn-create-room').disabled);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const reached = [];
    for (let i = 0; i < 15 && !reached.some(([n]) => n === 'btn-create-room'); i++) {
      await page.keyboard.press('Tab');
      reached.push(await page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        const ring = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0;
        return [el.id || el.querySelector('.proxy-address')?.textContent || el.tagName, ring || style.boxShadow !== 'none'];
      }));
    }
    const names = reached.map(([n]) => n);
    for (const id of ['btn-lang', 'role-tab-requester', 'role-tab-operator', 'btn-scan-proxy', '127.0.0.1:7890', '127.0.0.1:1080', 'relay-opt-quick', 'relay-opt-custom', 'btn-create-room']) {
      assert.ok(names.includes(id), `${id} reached by Tab: ${names.join(', ')}`);
    }
    assert.deepEqual(reached.filter(([, ring]) => !ring), []);
    // Enter on a proxy row selects it.
    await page.focus('#proxy-list .proxy-item:nth-child(2)');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => selectedProxy), '127.0.0.1:1080');
    await close();
  });

  it('the room key box copies the invite with Enter', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'WAITING', invite: 'ABCD2345-CCCCCCCCCCCCCCCCCCCCCCCCCC' });
    const { page, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#display-room-key', 'ABCD2345');
    await page.focus('#key-wrap');
    await page.keyboard.press('Enter');
    await untilText(page, '#copy-badge', 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ABCD2345-CCCCCCCCCCCCCCCCCCCCCCCCCC');
    await close();
  });
});

describe('texts', () => {
  for (const [lang, platform, want] of [
    ['en', 'linux', 'Your proxy 127.0.0.1:7890 — nothing else on this computer'],
    ['en', 'macos', 'Your proxy 127.0.0.1:7890 — nothing else on this Mac'],
    ['zh', 'linux', '仅本地代理 127.0.0.1:7890，本机其他内容不可达'],
  ]) {
    it(`${lang} on ${platform}: the dialog names the machine as its platform does`, async () => {
      const fake = new FakeApi();
      fake.platform = platform;
      fake.session = host({ state: 'PENDING_APPROVAL', network: { proxyAddress: PROXY } });
      const { page, close } = await openPage(shared.browser, { fake, storedLang: lang });
      await untilText(page, '#modal-scope', want);
      await close();
    });
  }

  it('the exit-differs warning is translated, its address kept', async () => {
    const fake = new FakeApi();
    fake.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '203.0.113.99', relayOnline: true,
      warning: "Exit IP differs from the host's (203.0.113.7); their proxy may rotate nodes." } });
    const { page, close } = await openPage(shared.browser, { fake, storedLang: 'zh' });
    await untilText(page, '#net-note', '出口 IP 与房主记录的（203.0.113.7）不同，对方代理可能在轮换节点。');
    await close();
  });
});

describe("the session's clock", () => {
  // Times relative to the moment the test runs.
  const at = (ms) => new Date(Date.now() + ms).toISOString();
  const cases = [
    ['en', () => host({ state: 'WAITING', expiresAt: at(29 * 60000 + 30000) }), /^Room expires in 29:[0-3]\d$/],
    ['zh', () => host({ state: 'WAITING', expiresAt: at(29 * 60000 + 30000) }), /^房间将在 29:[0-3]\d 后过期$/],
    ['en', () => host({ state: 'WAITING', expiresAt: at(-1000) }), /^Room expired$/],
    ['en', () => partner({ state: 'ACTIVE', activeSince: at(-3725000), network: { state: 'VERIFIED', relayOnline: true } }), /^Session running for 1:02:0\d$/],
    ['zh', () => partner({ state: 'ACTIVE', activeSince: at(-65000), network: { state: 'VERIFIED', relayOnline: true } }), /^会话已进行 1:(0[5-9]|1\d)$/],
  ];
  for (const [lang, view, want] of cases) {
    it(`${lang}: ${view().state} shows ${want}`, async () => {
      const fake = new FakeApi();
      fake.session = view();
      const { page, close } = await openPage(shared.browser, { fake, storedLang: lang });
      await until(page, (re) => new RegExp(re).test(document.getElementById('session-clock').textContent), want.source);
      await close();
    });
  }

  it('ticks every second and is gone once the session ended', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'WAITING', expiresAt: new Date(Date.now() + 600000).toISOString() });
    const { page, close } = await openPage(shared.browser, { fake });
    await until(page, () => /^Room expires in/.test(document.getElementById('session-clock').textContent));
    const first = await text(page, '#session-clock');
    await until(page, (was) => document.getElementById('session-clock').textContent !== was, first);
    fake.session = null;
    await until(page, () => document.querySelector('.view.active').id === 'view-cleanup');
    assert.equal(await page.evaluate(() => sessionClockTimer), null);
    await close();
  });
});
