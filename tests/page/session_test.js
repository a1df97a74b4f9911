// The session and ended views as the service reports them: the host's and
// the partner's states, the note box, the join-request dialog, the Chrome
// button, the copy badge, leaving, and the guard against stale poll answers.
'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const shared = require('./lib/shared');
const { FakeApi, openPage, sessionView } = require('./lib/fake_api');
const { until, untilText, text, isHidden } = require('./lib/helpers');

// Everything the session view shows, in one record.
function snapshot(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      view: document.querySelector('.view.active').id,
      top: $('status-text').textContent,
      topDot: $('status-dot').className,
      key: $('display-room-key').textContent,
      badge: shown('copy-badge'),
      cursor: $('key-wrap').style.cursor,
      keyHint: $('key-hint').textContent,
      waiting: shown('waiting-card') ? [$('waiting-title').textContent, $('waiting-desc').textContent] : null,
      dialog: shown('approval-modal') ? $('modal-scope').textContent : null,
      peer: shown('peer-active-card') ? [$('peer-title').textContent, $('peer-dot').className, $('peer-desc').textContent] : null,
      exit: [$('metric-exit-label').textContent, $('metric-exit-ip').textContent],
      tunnel: [$('metric-tunnel').textContent, $('metric-tunnel').className],
      relay: $('metric-relay').textContent,
      camera: $('metric-camera').textContent,
      note: shown('net-note') ? [$('net-note').textContent, $('net-note').className] : null,
      chrome: shown('operator-tools')
        ? [$('chrome-status-text').textContent, $('btn-chrome').textContent, $('btn-chrome').className, $('btn-chrome').disabled]
        : null,
    };
  });
}

// Shows `view` through the next poll and returns the snapshot.
async function render(page, fake, view) {
  fake.session = view;
  const seen = fake.callsTo('GET /session').length;
  await fake.waitForCall('GET /session', seen + 2);
  return snapshot(page);
}

const PROXY = '127.0.0.1:7890';
const host = (over) => sessionView({ role: 'REQUESTER', invite: 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA', ...over });
const partner = (over) => sessionView({ role: 'OPERATOR', ...over });

// The host's page with the join-request dialog up.
async function openWithJoinRequest(options = {}) {
  const fake = new FakeApi();
  fake.session = host({ state: 'PENDING_APPROVAL', network: { proxyAddress: PROXY } });
  const opened = await openPage(shared.browser, { fake, ...options });
  await until(opened.page, () => !document.getElementById('approval-modal').classList.contains('hidden'));
  return opened;
}

describe('session view', () => {
  // name, session view, the parts of the snapshot it must show
  const cases = [
    ['host waiting', host({ state: 'WAITING', network: { proxyAddress: PROXY, expectedExitIp: '203.0.113.7' } }), {
      top: 'Waiting', topDot: 'status-indicator waiting', key: 'ABCD2345', badge: true, cursor: 'pointer',
      keyHint: 'Copy sends the full invite (room key + encryption secret). Share it only with your partner.',
      waiting: ['Waiting for partner', 'Send the full invite code to your partner.'], dialog: null, peer: null,
      exit: ['Your Proxy Exit', '203.0.113.7'], tunnel: ['Not started', 'metric-val'], relay: 'Default', note: null, chrome: null,
    }],
    ['host with a join request', host({ state: 'PENDING_APPROVAL', relay: 'calm-sea.trycloudflare.com', network: { proxyAddress: PROXY } }), {
      top: 'Join request', waiting: null, dialog: 'Your proxy 127.0.0.1:7890 — nothing else on this computer',
      exit: ['Your Proxy Exit', '—'], relay: 'calm-sea.trycloudflare.com',
    }],
    ['host sharing', host({ state: 'ACTIVE', network: { state: 'SHARING', proxyAddress: PROXY, relayOnline: true, streams: 3 } }), {
      top: 'Sharing', topDot: 'status-indicator active', dialog: null, waiting: null,
      peer: ['Sharing active', 'status-indicator active', 'Partner traffic exits through 127.0.0.1:7890 · 3 open connection(s)'],
      tunnel: ['Relay connected', 'metric-val status-connected'],
    }],
    ['host sharing with the relay link down', host({ state: 'ACTIVE', network: { state: 'SHARING', proxyAddress: PROXY, relayOnline: false, message: 'Relay link down, reconnecting (partner traffic is blocked): EOF' } }), {
      top: 'Sharing paused', topDot: 'status-indicator waiting',
      peer: ['Sharing paused', 'status-indicator waiting', 'Relay link is down; partner traffic is blocked until it reconnects.'],
      tunnel: ['Reconnecting', 'metric-val status-connecting'],
      note: ['Relay link down, reconnecting (partner traffic is blocked): EOF', 'net-note error'],
    }],
    ['host with a sync error and nothing else to say', host({ state: 'ACTIVE', syncError: 'relay: 502', network: { state: 'SHARING', relayOnline: true } }), {
      top: 'Signaling interrupted', topDot: 'status-indicator waiting',
      note: ['Signaling interrupted, retrying… Access is revoked automatically if this lasts over a minute.', 'net-note warn'],
    }],
    ['host with an exit warning', host({ state: 'WAITING', syncError: 'x', network: { warning: "Proxy exit matches this Mac's public IP. Fine if your proxy runs in TUN/global mode; otherwise check it is not in direct mode." } }), {
      note: ["Proxy exit matches this Mac's public IP. Fine if your proxy runs in TUN/global mode; otherwise check it is not in direct mode.", 'net-note warn'],
    }],
    ['partner awaiting approval', partner({ state: 'PENDING_APPROVAL', network: { state: '' } }), {
      top: 'Awaiting approval', topDot: 'status-indicator waiting', badge: false, cursor: 'default', keyHint: '', dialog: null,
      waiting: ['Waiting for host approval', 'The host must approve your request.'],
      exit: ['Browser Exit', '—'], tunnel: ['Not started', 'metric-val'], chrome: null,
    }],
    ['partner verifying', partner({ state: 'ACTIVE', network: { state: 'CONNECTING', expectedExitIp: '203.0.113.7', message: "Verifying the host's network exit…", warning: 'ignored while a message shows' } }), {
      top: 'Verifying network', topDot: 'status-indicator waiting', waiting: null,
      exit: ['Browser Exit', 'expect 203.0.113.7'], tunnel: ['Verifying…', 'metric-val status-connecting'],
      note: ["Verifying the host's network exit…", 'net-note'],
      chrome: ['Blocked until the network is verified', 'Launch Chrome', 'btn-secondary', true],
    }],
    ['partner verified', partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '203.0.113.7', expectedExitIp: '203.0.113.7', relayOnline: true } }), {
      top: 'Connected via host', topDot: 'status-indicator active',
      exit: ['Browser Exit', '203.0.113.7 (verified)'], tunnel: ['Encrypted · verified', 'metric-val status-connected'], note: null,
      chrome: ['Ready · clean temporary profile', 'Launch Chrome', 'btn-secondary', false],
    }],
    ['partner blocked', partner({ state: 'ACTIVE', network: { state: 'FAILED', expectedExitIp: '203.0.113.7', message: 'Cannot reach the internet through the host: EOF' } }), {
      top: 'Blocked', topDot: 'status-indicator failed', tunnel: ['Blocked', 'metric-val status-disconnected'],
      note: ['Cannot reach the internet through the host: EOF', 'net-note error'],
      chrome: ['Blocked until the network is verified', 'Launch Chrome', 'btn-secondary', true],
    }],
    ['partner with Chrome running after verification was lost', partner({ state: 'ACTIVE', chromeRunning: true, network: { state: 'FAILED' } }), {
      chrome: ['Running · isolated profile · only via tunnel', 'Close Chrome', 'btn-danger', false],
    }],
    ['partner active before the tunnel opened', partner({ state: 'ACTIVE', network: { state: 'IDLE' } }), {
      top: 'Verifying network', tunnel: ['Starting…', 'metric-val status-connecting'],
    }],
    ['a state without a rendering of its own', partner({ state: 'CONNECTING' }), {
      top: 'CONNECTING', topDot: 'status-indicator waiting', waiting: null, tunnel: ['Not started', 'metric-val'],
    }],
  ];

  it('renders each state of host and partner', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    for (const [name, view, want] of cases) {
      const got = await render(page, fake, view);
      assert.equal(got.view, 'view-session', name);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${name}: ${k}`);
    }
    await close();
  });

  it('renders the same states in Chinese, with the service texts translated', async () => {
    const { page, fake, close } = await openPage(shared.browser, { storedLang: 'zh' });
    let got = await render(page, fake, partner({ state: 'ACTIVE', network: { state: 'FAILED', expectedExitIp: '203.0.113.7', message: 'Cannot reach the internet through the host: EOF' } }));
    assert.deepEqual([got.top, got.tunnel[0], got.exit, got.note], ['已阻断', '已阻断', ['浏览器出口', '预期 203.0.113.7'], ['无法经房主代理访问外网：EOF', 'net-note error']]);
    got = await render(page, fake, host({ state: 'ACTIVE', network: { state: 'SHARING', proxyAddress: PROXY, relayOnline: true, streams: 0 } }));
    assert.deepEqual(got.peer, ['正在共享', 'status-indicator active', '对方流量正经由 127.0.0.1:7890 转发 · 0 个活跃连接']);
    assert.equal(got.top, '共享中');
    got = await render(page, fake, partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '1.2.3.4', warning: "The host's exit IP is the same as your own public IP (same network or VPN node?)." } }));
    assert.deepEqual(got.note, ['房主出口 IP 与你本机公网 IP 相同（可能在同一网络或使用了相同节点）。', 'net-note warn']);
    assert.deepEqual(got.exit, ['浏览器出口', '1.2.3.4（已验证）']);
    // Switching back renders the same session in English at once.
    await page.click('#btn-lang');
    assert.deepEqual((await snapshot(page)).exit, ['Browser Exit', '1.2.3.4 (verified)']);
    await close();
  });

  it('shows markup from the service as text', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    const got = await render(page, fake, host({
      state: 'PENDING_APPROVAL', roomKey: evil, relay: evil, network: { proxyAddress: evil, expectedExitIp: evil, message: evil },
    }));
    assert.equal(got.key, evil);
    assert.equal(got.relay, evil);
    assert.equal(got.note[0], evil);
    assert.equal(got.dialog, `Your proxy ${evil} — nothing else on this computer`);
    assert.equal(await page.evaluate(() => document.querySelectorAll('img, b').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await close();
  });

  it('camera value follows the status answers', async () => {
    const fake = new FakeApi();
    const held = fake.hold('GET /status');
    fake.session = partner({ state: 'PENDING_APPROVAL' });
    const { page, close } = await openPage(shared.browser, { fake });
    await held.arrived;
    await untilText(page, '#display-room-key', 'ABCD2345');
    assert.equal(await text(page, '#metric-camera'), 'Detecting...');
    fake.camera = { available: true, name: 'FaceTime HD Camera' };
    held.release();
    await untilText(page, '#metric-camera', 'FaceTime HD Camera');
    fake.camera = { available: true };
    await untilText(page, '#metric-camera', 'Available');
    fake.camera = { available: false };
    await untilText(page, '#metric-camera', 'None detected');
    await close();
  });

  it('the join-request dialog blocks the page behind it and goes away in any other state', async () => {
    const { page, fake, close } = await openWithJoinRequest();
    const covered = await page.evaluate(() => {
      const r = document.getElementById('btn-leave-room').getBoundingClientRect();
      const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      return document.getElementById('approval-modal').contains(top);
    });
    assert.ok(covered, 'End Session is under the dialog');
    const order = await page.evaluate(() => [...document.querySelectorAll('.modal-actions button')].map((b) => b.id));
    assert.deepEqual(order, ['btn-decline-join', 'btn-approve-join']);
    fake.session = host({ state: 'WAITING' });
    await until(page, () => document.getElementById('approval-modal').classList.contains('hidden'));
    await close();
  });

  it('a poll answer requested before Approve is discarded; a double click approves once', async () => {
    const { page, fake, close } = await openWithJoinRequest();
    // Hold the next poll with the old state in it, then approve.
    const stale = fake.session;
    const held = fake.hold('GET /session', { body: { ended: null, session: stale } });
    await held.arrived;
    const approve = fake.hold('POST /room/approve');
    await page.dblclick('#btn-approve-join');
    await approve.arrived;
    approve.release();
    await untilText(page, '#peer-title', 'Sharing active');
    held.release();
    // The next two polls report the approved state; the stale one must not
    // have brought the dialog back in between.
    const seen = fake.callsTo('GET /session').length;
    await page.evaluate(() => {
      window.__dialogSeen = false;
      new MutationObserver(() => {
        if (!document.getElementById('approval-modal').classList.contains('hidden')) window.__dialogSeen = true;
      }).observe(document.getElementById('approval-modal'), { attributes: true });
    });
    await fake.waitForCall('GET /session', seen + 2);
    assert.equal(await page.evaluate(() => window.__dialogSeen), false);
    assert.ok(await isHidden(page, '#approval-modal'));
    assert.equal(fake.callsTo('POST /room/approve').length, 1);
    await close();
  });

  it('Approve failing alerts with the message and keeps the dialog', async () => {
    const { page, fake, alerts, close } = await openWithJoinRequest();
    fake.once('POST /room/approve', { status: 400, raw: 'no pending join request\n' });
    await page.click('#btn-approve-join');
    await fake.waitForCall('GET /session', fake.callsTo('GET /session').length + 2);
    assert.deepEqual(alerts, ['Approval failed:\nno pending join request']);
    assert.equal(await isHidden(page, '#approval-modal'), false);
    await close();
  });
});

describe('polling', () => {
  // a broken poll answer → it shows Reconnecting…, the next good one repairs
  const broken = [
    ['status 500', { status: 500, raw: 'internal error' }],
    ['malformed JSON', { raw: '{"session": ' }],
    ['JSON that is not an object', { raw: '[1,2]' }],
    ['a dropped connection', { fail: true }],
  ];
  for (const [name, answer] of broken) {
    it(`${name} shows Reconnecting… and the next poll repairs the view`, async () => {
      const fake = new FakeApi();
      fake.session = host({ state: 'WAITING' });
      const { page, close } = await openPage(shared.browser, { fake });
      await untilText(page, '#status-text', 'Waiting');
      const held = fake.hold('GET /session', answer);
      await held.arrived;
      held.release();
      await untilText(page, '#status-text', 'Reconnecting…');
      assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-session');
      await untilText(page, '#status-text', 'Waiting');
      await close();
    });
  }

  it('a poll the service never answers times out into Reconnecting…, and the next poll repairs the view', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'WAITING' });
    const { page, close } = await openPage(shared.browser, { fake, clock: true });
    await page.clock.runFor(100);
    await untilText(page, '#status-text', 'Waiting');
    const held = fake.hold('GET /session');
    await page.clock.runFor(1300);
    await held.arrived;
    await page.clock.runFor(14000);
    assert.equal(await text(page, '#status-text'), 'Waiting');
    await page.clock.runFor(1100);
    await untilText(page, '#status-text', 'Reconnecting…');
    held.release();
    await page.clock.runFor(1300);
    await untilText(page, '#status-text', 'Waiting');
    await close();
  });

  it('a failed status call in the idle view also shows Reconnecting…, then Ready', async () => {
    const fake = new FakeApi();
    const { page, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#status-text', 'READY');
    fake.once('GET /status', { status: 500, raw: '' });
    await untilText(page, '#status-text', 'Reconnecting…');
    await untilText(page, '#status-text', 'READY');
    await close();
  });

  it('polls never overlap: the next one waits for a slow answer', async () => {
    const fake = new FakeApi();
    const { page, close } = await openPage(shared.browser, { fake });
    await fake.waitForCall('GET /session', 2);
    const held = fake.hold('GET /session');
    await held.arrived;
    const count = fake.callsTo('GET /session').length;
    // Well past two poll intervals, no second request has been made.
    await page.waitForTimeout(3000);
    assert.equal(fake.callsTo('GET /session').length, count);
    held.release();
    await fake.waitForCall('GET /session', count + 1);
    await close();
  });
});

describe('browser button', () => {
  it('launches with an https start page, stays disabled while a poll re-renders, and sends once', async () => {
    const fake = new FakeApi();
    fake.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '1.2.3.4' } });
    const { page, close } = await openPage(shared.browser, { fake });
    await until(page, () => !document.getElementById('btn-chrome').disabled);
    const held = fake.hold('POST /chrome/launch');
    await page.click('#btn-chrome');
    await held.arrived;
    await fake.waitForCall('GET /session', fake.callsTo('GET /session').length + 2);
    assert.equal(await page.evaluate(() => document.getElementById('btn-chrome').disabled), true);
    await page.evaluate(() => toggleChrome());
    fake.session = partner({ state: 'ACTIVE', chromeRunning: true, network: { state: 'VERIFIED', exitIp: '1.2.3.4' } });
    held.release();
    await untilText(page, '#btn-chrome', 'Close Chrome');
    const calls = fake.callsTo('POST /chrome/launch');
    assert.equal(calls.length, 1);
    assert.match(calls[0].body.url, /^https:\/\//);
    assert.equal(await page.evaluate(() => document.getElementById('btn-chrome').disabled), false);

    await page.click('#btn-chrome');
    await fake.waitForCall('POST /chrome/close');
    await close();
  });

  it('a refused launch alerts "Browser: " with the message and re-renders the button', async () => {
    const fake = new FakeApi();
    fake.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '1.2.3.4' } });
    const { page, alerts, close } = await openPage(shared.browser, { fake });
    await until(page, () => !document.getElementById('btn-chrome').disabled);
    fake.once('POST /chrome/launch', (body) => {
      fake.session = partner({ state: 'ACTIVE', network: { state: 'FAILED' } });
      return { status: 409, raw: "the host's network is not verified yet; browser stays blocked\n" };
    });
    await page.click('#btn-chrome');
    await until(page, () => document.getElementById('chrome-status-text').textContent === 'Blocked until the network is verified');
    assert.deepEqual(alerts, ["Browser: the host's network is not verified yet; browser stays blocked"]);
    assert.equal(await page.evaluate(() => document.getElementById('btn-chrome').disabled), true);
    await close();
  });
});

describe('copy invite', () => {
  it('copies the invite, reads Copied for 1.5 s, and says so in the language switched to', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'WAITING', invite: 'ABCD2345-BBBBBBBBBBBBBBBBBBBBBBBBBB@https://relay.example.workers.dev' });
    const { page, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#display-room-key', 'ABCD2345');
    await page.click('#key-wrap');
    await untilText(page, '#copy-badge', 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'ABCD2345-BBBBBBBBBBBBBBBBBBBBBBBBBB@https://relay.example.workers.dev');
    assert.equal(await page.getAttribute('#copy-badge', 'data-copied'), '1');
    await page.click('#btn-lang');
    assert.equal(await text(page, '#copy-badge'), '已复制');
    await untilText(page, '#copy-badge', '复制邀请码', 5000);
    assert.equal(await page.getAttribute('#copy-badge', 'data-copied'), '0');
    await close();
  });

  it('the partner has no invite to copy', async () => {
    const fake = new FakeApi();
    fake.session = partner({ state: 'PENDING_APPROVAL' });
    const { page, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#display-room-key', 'ABCD2345');
    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await page.click('#key-wrap');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'before');
    assert.equal(await page.getAttribute('#copy-badge', 'data-copied'), '0');
    await close();
  });
});

function ended(page) {
  return page.evaluate(() => ({
    view: document.querySelector('.view.active').id,
    top: document.getElementById('status-text').textContent,
    reason: document.getElementById('end-reason').textContent,
    steps: [...document.querySelectorAll('#cleanup-steps .step-item')].map((r) => [
      r.querySelector('.step-name').textContent,
      r.querySelector('.step-status').textContent,
      r.querySelector('.step-status').className,
    ]),
    dialog: !document.getElementById('approval-modal').classList.contains('hidden'),
  }));
}

const STEPS = [
  { step: 'Stop sharing your proxy (all partner connections cut)', success: true },
  { step: 'Quit the temporary Chrome', success: true, skipped: true },
  { step: 'Close the room on the server', success: false, error: 'will retry; the server also drops it within 45s of no contact' },
  { step: 'Destroy temporary trycloudflare.com tunnel', success: true },
];

describe('ending a session', () => {
  it('a session gone from the polls shows the service\'s end record, in both languages', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'PENDING_APPROVAL' });
    const { page, close } = await openPage(shared.browser, { fake });
    await until(page, () => !document.getElementById('approval-modal').classList.contains('hidden'));
    fake.ended = { reason: 'Your partner left or the room expired.', results: STEPS, at: '2026-12-16T21:10:00Z' };
    fake.session = null;
    await until(page, () => document.querySelector('.view.active').id === 'view-cleanup');
    assert.deepEqual(await ended(page), {
      view: 'view-cleanup', top: 'READY', reason: 'Your partner left or the room expired.', dialog: false,
      steps: [
        ['Stop sharing your proxy (all partner connections cut)', '✓ Done', 'step-status'],
        ['Quit the temporary Chrome', '— Not needed', 'step-status skipped'],
        ['Close the room on the server — will retry; the server also drops it within 45s of no contact', '✗ Failed', 'step-status failed'],
        ['Destroy temporary trycloudflare.com tunnel', '✓ Done', 'step-status'],
      ],
    });
    await page.click('#btn-lang');
    assert.deepEqual(await ended(page), {
      view: 'view-cleanup', top: '就绪', reason: '对方已离开或房间已到期。', dialog: false,
      steps: [
        ['停止共享本地代理（已切断所有连接）', '✓ 已完成', 'step-status'],
        ['关闭临时 Chrome', '— 无需执行', 'step-status skipped'],
        ['在信令端销毁房间 — 稍后自动重试；无心跳 45 秒后也会自动销毁', '✗ 失败', 'step-status failed'],
        ['销毁临时 trycloudflare.com 穿透通道', '✓ 已完成', 'step-status'],
      ],
    });
    // No end record at all: the default reason.
    await page.evaluate(() => showEnded(null));
    assert.equal((await ended(page)).reason, '本次会话已结束。');
    await close();
  });

  it('End Session shows the steps of the call with "You ended the session."; markup stays text', async () => {
    const fake = new FakeApi();
    fake.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED', relayOnline: true } });
    const { page, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#status-text', 'Connected via host');
    const evil = '<img src=x onerror="window.__pwned=1">';
    fake.once('POST /leave', () => {
      fake.session = null;
      fake.ended = { reason: 'You ended the session.', results: [], at: '2026-12-16T21:10:00Z' };
      return { body: [{ step: 'Close the encrypted tunnel port', success: true }, { step: evil, success: false, error: evil }] };
    });
    await page.dblclick('#btn-leave-room');
    await until(page, () => document.querySelector('.view.active').id === 'view-cleanup');
    const got = await ended(page);
    assert.equal(got.reason, 'You ended the session.');
    assert.deepEqual(got.steps, [
      ['Close the encrypted tunnel port', '✓ Done', 'step-status'],
      [`${evil} — ${evil}`, '✗ Failed', 'step-status failed'],
    ]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#cleanup-steps img').length), 0);
    assert.equal(fake.callsTo('POST /leave').length, 1);

    // New Session: the idle view, and later polls leave it alone.
    await page.fill('#input-room-key', 'x').catch(() => {});
    await page.click('#btn-new-session');
    assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-idle');
    assert.equal(await page.inputValue('#input-room-key'), '');
    await fake.waitForCall('GET /session', fake.callsTo('GET /session').length + 2);
    assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-idle');
    assert.equal(await text(page, '#status-text'), 'READY');
    await close();
  });

  it('Decline closes the room and reads "你已结束本次会话。" in Chinese', async () => {
    const { page, fake, close } = await openWithJoinRequest({ storedLang: 'zh' });
    await page.click('#btn-decline-join');
    await until(page, () => document.querySelector('.view.active').id === 'view-cleanup');
    assert.equal((await ended(page)).reason, '你已结束本次会话。');
    assert.equal(fake.callsTo('POST /leave').length, 1);
    await close();
  });

  it('a failing End Session alerts and keeps the session view', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'WAITING' });
    const { page, alerts, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#status-text', 'Waiting');
    fake.once('POST /leave', { status: 500, raw: 'leave: busy\n' });
    await page.click('#btn-leave-room');
    await fake.waitForCall('GET /session', fake.callsTo('GET /session').length + 2);
    assert.deepEqual(alerts, ['Error while ending the session:\nleave: busy']);
    assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-session');
    await close();
  });

  it('a new session reported while the ended view shows replaces it', async () => {
    const fake = new FakeApi();
    fake.session = host({ state: 'WAITING' });
    const { page, close } = await openPage(shared.browser, { fake });
    await untilText(page, '#status-text', 'Waiting');
    fake.session = null;
    await until(page, () => document.querySelector('.view.active').id === 'view-cleanup');
    fake.session = partner({ state: 'PENDING_APPROVAL', roomKey: 'WXYZ6789' });
    await untilText(page, '#display-room-key', 'WXYZ6789');
    await close();
  });
});
