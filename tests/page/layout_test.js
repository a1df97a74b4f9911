// Every view at the window's opening size (480 x 640) and its smallest
// (440 x 580), in both languages: nothing scrolls, nothing leaves the frame,
// no text is cut off. A screenshot of each goes to the run's shots folder.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');
const shared = require('./lib/shared');
const { FakeApi, openPage, sessionView } = require('./lib/fake_api');
const { until } = require('./lib/helpers');

const SIZES = [
  { width: 480, height: 640 },
  { width: 440, height: 580 },
];
const RELAY = 'seasonal-rebate-constructed-thriller.trycloudflare.com';
const PROXY = '127.0.0.1:7890';
const host = (over) => sessionView({ role: 'REQUESTER', invite: 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA', relay: RELAY, ...over });
const partner = (over) => sessionView({ role: 'OPERATOR', relay: RELAY, ...over });
const HOST_STEPS = [
  { step: 'Stop sharing your proxy (all partner connections cut)', success: true },
  { step: 'Quit the temporary Chrome', success: true, skipped: true },
  { step: 'Close the room on the server', success: false, error: 'will retry; the server also drops it within 45s of no contact' },
  { step: 'Destroy temporary trycloudflare.com tunnel', success: true },
];
const PARTNER_STEPS = [
  { step: 'Close the encrypted tunnel port', success: true },
  { step: 'Quit the temporary Chrome and delete its profile', success: true },
  { step: 'Close the room on the server', success: true },
];

// name → how to prepare the fake, what to do on the page, what to wait for
const VIEWS = [
  ['idle-share', (f) => {
    f.proxies = [
      { address: '127.0.0.1:7890', available: true, latencyMs: 3, exitIp: '203.0.113.7' },
      { address: '127.0.0.1:7897', available: true, latencyMs: 14, exitIp: '2001:db8:85a3::8a2e:370:7334' },
      { address: '127.0.0.1:1080', available: true, latencyMs: 12 },
    ];
  }, null, () => document.querySelectorAll('#proxy-list .proxy-item').length === 3],
  ['idle-self-hosted', (f) => {
    f.relay = { mode: 'custom', customWorkerUrl: 'https://tarnwick-relay.your-name.workers.dev', publicAvailable: true };
    f.checkHealth = { ok: true, url: 'https://tarnwick-relay.your-name.workers.dev', worker: true, latencyMs: 182 };
  }, null, () => /182/.test(document.getElementById('relay-state-text').textContent)],
  ['idle-join', null, async (page) => {
    await page.click('#role-tab-operator');
    await page.fill('#input-room-key', 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA@https://brave-mountain-river-delta.trycloudflare.com');
  }, () => document.getElementById('panel-operator').classList.contains('active')],
  ['host-waiting', (f) => {
    f.session = host({ state: 'WAITING', network: { proxyAddress: PROXY, expectedExitIp: '203.0.113.7' } });
    f.camera = { available: true, name: 'FaceTime HD Camera' };
  }, null, () => !document.getElementById('waiting-card').classList.contains('hidden')],
  ['host-join-request', (f) => {
    f.session = host({ state: 'PENDING_APPROVAL', network: { proxyAddress: PROXY, expectedExitIp: '203.0.113.7' } });
  }, null, () => !document.getElementById('approval-modal').classList.contains('hidden')],
  ['host-sharing', (f) => {
    f.session = host({ state: 'ACTIVE', network: { state: 'SHARING', proxyAddress: PROXY, expectedExitIp: '203.0.113.7', relayOnline: true, streams: 12,
      warning: "Proxy exit matches this Mac's public IP. Fine if your proxy runs in TUN/global mode; otherwise check it is not in direct mode." } });
  }, null, () => !document.getElementById('peer-active-card').classList.contains('hidden')],
  ['host-paused', (f) => {
    f.session = host({ state: 'ACTIVE', syncError: 'relay: 502', network: { state: 'SHARING', proxyAddress: PROXY, expectedExitIp: '203.0.113.7', relayOnline: false,
      message: 'Relay link down, reconnecting (partner traffic is blocked): websocket: dial wss://brave-mountain-river-delta.trycloudflare.com/ws/relay/control: EOF' } });
  }, null, () => document.getElementById('net-note').classList.contains('error')],
  ['partner-waiting', (f) => {
    f.session = partner({ state: 'PENDING_APPROVAL', network: { expectedExitIp: '203.0.113.7' } });
  }, null, () => !document.getElementById('waiting-card').classList.contains('hidden')],
  ['host-exit-control', (f) => {
    f.session = host({ state: 'ACTIVE', network: { state: 'SHARING', proxyAddress: PROXY, expectedExitIp: '203.0.113.7', relayOnline: true, streams: 12,
      bytesUp: 987_654_321_000, bytesDown: 123_456_789_000, rateUp: 987_000_000, rateDown: 123_000_000, limitBytesPerSecond: 2_500_000,
      warning: "Proxy exit matches this Mac's public IP. Fine if your proxy runs in TUN/global mode; otherwise check it is not in direct mode." } });
    f.destinations = [
      { destination: 'www.a-rather-long-subdomain.example-company-name.co.uk:443', connections: 123, bytes: 987_654_321, lastSeen: '2026-12-17T09:30:00Z', blocked: false },
      { destination: 'unknown', connections: 4, bytes: 1234, lastSeen: '2026-12-17T09:29:00Z', blocked: false },
      { destination: '[2001:db8:85a3::8a2e:370:7334]:8443', connections: 2, bytes: 4_000_000, lastSeen: '2026-12-17T09:27:00Z', blocked: true },
      ...Array.from({ length: 20 }, (_, i) => ({ destination: `cdn${i}.example.net:443`, connections: 1, bytes: 1000 * i, lastSeen: '2026-12-17T09:20:00Z', blocked: false })),
    ];
  }, async (page) => {
    await page.waitForSelector('#btn-exit-control', { state: 'visible' });
    await page.click('#btn-exit-control');
  }, () => document.querySelectorAll('#dest-list .dest-item').length === 23],
  ['partner-verified', (f) => {
    f.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '203.0.113.7', expectedExitIp: '203.0.113.7', relayOnline: true,
      bytesUp: 987_654_321_000, bytesDown: 123_456_789_000, rateUp: 987_000_000, rateDown: 123_000_000,
      warning: "The host's exit IP is the same as your own public IP (same network or VPN node?)." } });
  }, null, () => !document.getElementById('btn-chrome').disabled],
  ['partner-blocked-chrome-running', (f) => {
    f.session = partner({ state: 'ACTIVE', chromeRunning: true, network: { state: 'FAILED', expectedExitIp: '2001:db8:85a3::8a2e:370:7334',
      message: 'Cannot reach the internet through the host: socks5: connect 127.0.0.1:7890: connection refused' } });
  }, null, () => document.getElementById('btn-chrome').classList.contains('btn-danger')],
  ['ended-host', (f) => {
    f.ended = { reason: 'Lost contact with the signaling server for over a minute; access was revoked.', results: HOST_STEPS, at: '2026-12-16T21:10:00Z' };
    f.session = host({ state: 'WAITING' });
    f.endAfterFirstPoll = true;
  }, null, () => document.querySelectorAll('#cleanup-steps .step-item').length === 4],
  // Live states, errors beside their controls, the session's clock.
  ['idle-six-proxies', (f) => {
    f.proxies = [7890, 7891, 2080, 1080, 10808, 1086].map((p, i) => ({ address: `127.0.0.1:${p}`, available: true, latencyMs: i + 120, exitIp: '203.0.113.77' }));
    f.publicIp = '203.0.113.77';
    f.relay = { mode: 'custom', customWorkerUrl: 'https://tarnwick-relay.your-name.workers.dev', publicAvailable: true };
    f.checkHealth = { ok: true, url: 'https://tarnwick-relay.your-name.workers.dev', worker: true, latencyMs: 182 };
  }, null, () => document.querySelectorAll('#proxy-list .proxy-item').length === 6 && !document.getElementById('proxy-warning').classList.contains('hidden')],
  ['idle-no-proxy', (f) => {
    f.proxies = null;
  }, null, () => !document.getElementById('create-gate').classList.contains('hidden')],
  ['idle-create-error', (f) => {
    f.once('POST /room/create', { status: 400, raw: 'start temporary Cloudflare tunnel: cloudflared exited before it reported a tunnel URL: failed to request quick Tunnel: Post "https://api.trycloudflare.com/tunnel": dial tcp: lookup api.trycloudflare.com: no such host\n' });
  }, async (page) => {
    await page.waitForFunction(() => !document.getElementById('btn-create-room').disabled);
    await page.click('#btn-create-room');
  }, () => !document.getElementById('create-error').classList.contains('hidden')],
  ['idle-join-error', (f) => {
    f.once('POST /room/join', { status: 400, raw: 'cannot reach the host\'s relay https://seasonal-rebate-constructed-thriller.trycloudflare.com: Get "https://seasonal-rebate-constructed-thriller.trycloudflare.com/api/v1/rooms/ABCD-2345/join": context deadline exceeded\n' });
  }, async (page) => {
    await page.click('#role-tab-operator');
    await page.fill('#input-room-key', 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA@https://seasonal-rebate-constructed-thriller.trycloudflare.com');
    await page.press('#input-room-key', 'Enter');
  }, () => !document.getElementById('join-error').classList.contains('hidden')],
  ['host-starting', (f) => {
    f.session = host({ state: 'ACTIVE', activeSince: new Date(Date.now() - 3000).toISOString(), network: { state: 'SHARING', starting: true, proxyAddress: PROXY, expectedExitIp: '203.0.113.7' } });
  }, null, () => document.getElementById('peer-active-card').dataset.tone === 'starting'],
  ['host-proxy-down', (f) => {
    f.session = host({ state: 'ACTIVE', activeSince: new Date(Date.now() - 3723000).toISOString(), network: { state: 'SHARING', relayOnline: true, proxyAddress: PROXY, expectedExitIp: '203.0.113.7',
      proxyError: 'dial tcp 127.0.0.1:7890: connect: connection refused',
      message: 'Your local proxy is not answering; sharing is broken until it is back: dial tcp 127.0.0.1:7890: connect: connection refused' } });
  }, null, () => document.getElementById('peer-active-card').dataset.tone === 'proxyDown'],
  ['host-join-request-error', (f) => {
    f.session = host({ state: 'PENDING_APPROVAL', network: { proxyAddress: PROXY, expectedExitIp: '203.0.113.7' } });
    f.once('POST /room/approve', { status: 400, raw: 'the room is no longer available\n' });
  }, async (page) => {
    await page.waitForFunction(() => !document.getElementById('approval-modal').classList.contains('hidden'));
    await page.click('#btn-approve-join');
  }, () => !document.getElementById('approve-error').classList.contains('hidden')],
  ['partner-chrome-error-relay-down', (f) => {
    f.session = partner({ state: 'ACTIVE', activeSince: new Date(Date.now() - 65000).toISOString(), syncError: 'Signaling unavailable; retrying',
      network: { state: 'VERIFIED', exitIp: '203.0.113.7', expectedExitIp: '203.0.113.7', relayOnline: true } });
    f.once('POST /chrome/launch', { status: 500, raw: 'chrome: exec: "google-chrome": executable file not found in $PATH; install Google Chrome or Chromium\n' });
  }, async (page) => {
    await page.waitForFunction(() => !document.getElementById('btn-chrome').disabled);
    await page.click('#btn-chrome');
  }, () => !document.getElementById('chrome-error').classList.contains('hidden')],
  ['partner-leave-error', (f) => {
    f.session = partner({ state: 'ACTIVE', activeSince: new Date(Date.now() - 65000).toISOString(),
      network: { state: 'VERIFIED', exitIp: '203.0.113.7', expectedExitIp: '203.0.113.7', relayOnline: true } });
    f.once('POST /leave', { status: 500, raw: 'no answer from the application\n' });
  }, async (page) => {
    await page.waitForFunction(() => !document.getElementById('btn-chrome').disabled);
    await page.click('#btn-leave-room');
  }, () => !document.getElementById('leave-error').classList.contains('hidden')],
  ['ended-away', (f) => {
    f.ended = { reason: 'You were away (asleep or offline) for too long and the room expired. Join again with the same invite; the host approves again.', results: PARTNER_STEPS, at: '2026-12-16T21:10:00Z', canRejoin: true };
    f.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED' } });
    f.endAfterFirstPoll = true;
  }, null, () => !document.getElementById('btn-rejoin').classList.contains('hidden')],
  ['ended-partner', (f) => {
    f.ended = { reason: 'The host ended the session or the room expired.', results: PARTNER_STEPS, at: '2026-12-16T21:10:00Z' };
    f.session = partner({ state: 'ACTIVE', network: { state: 'VERIFIED' } });
    f.endAfterFirstPoll = true;
  }, null, () => document.querySelectorAll('#cleanup-steps .step-item').length === 3],
];

// Everything on screen that leaves the frame, the window, or its own box.
function layoutFaults() {
  const faults = [];
  // The 600 px frame is taller than the smallest window; the overflow is
  // padding and must not make the window scrollable.
  window.scrollTo(0, 1000);
  document.body.scrollTop = 1000;
  if (window.scrollY !== 0 || document.body.scrollTop !== 0) faults.push('the window scrolls');
  window.scrollTo(0, 0);
  document.body.scrollTop = 0;
  const frame = document.querySelector('.window-frame').getBoundingClientRect();
  if (Math.round(frame.height) !== 600) faults.push(`frame is ${frame.height} px tall`);
  const inner = { left: frame.left + 24, right: frame.right - 24, top: frame.top + 24, bottom: frame.bottom - 24 };
  const box = (r, b) => r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
  const win = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const modal = document.getElementById('approval-modal');
  for (const el of document.querySelectorAll('.window-frame *')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (el.closest('.hidden')) continue;
    const name = el.id || el.className || el.tagName;
    const inModal = modal.contains(el);
    if (!inModal && el.closest('.view:not(.active), .panel:not(.active)')) continue;
    if (el === modal) continue;
    const list = el.parentElement && el.parentElement.closest('.dest-list');
    if (list && r.top >= list.getBoundingClientRect().bottom - 1) continue;  // scrolled out of view
    if (!box(r, win)) faults.push(`${name} leaves the window`);
    if (!box(r, inModal ? win : inner)) faults.push(`${name} leaves the ${inModal ? 'window' : 'frame'}: ${JSON.stringify([r.left, r.top, r.right, r.bottom].map(Math.round))}`);
    if (el.tagName === 'INPUT') continue;
    const style = getComputedStyle(el);
    // A list made to scroll (the host's destinations) may be taller than its
    // box, as long as nothing is cut sideways and its first row shows whole.
    const scrolls = style.overflowY === 'auto' && el.classList.contains('dest-list');
    if (scrolls && el.firstElementChild && el.firstElementChild.getBoundingClientRect().bottom > r.bottom + 1) {
      faults.push(`${name} does not show its first row`);
    }
    if (style.overflow !== 'visible' || style.textOverflow === 'ellipsis') {
      if (el.scrollWidth > el.clientWidth + 1 || (!scrolls && el.scrollHeight > el.clientHeight + 1)) {
        faults.push(`${name} cuts its content: ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
      }
    }
  }
  return faults;
}

describe('layout', () => {
  it('six proxies and the self-hosted field still leave Create Room in the frame', async () => {
    const fake = new FakeApi();
    fake.proxies = [7890, 7891, 2080, 1080, 10808, 1086].map((p, i) => ({ address: `127.0.0.1:${p}`, available: true, latencyMs: i + 2, exitIp: '203.0.113.7' }));
    fake.relay = { mode: 'custom', customWorkerUrl: 'https://tarnwick-relay.your-name.workers.dev', publicAvailable: true };
    const { page, close } = await openPage(shared.browser, { fake, viewport: SIZES[1] });
    await until(page, () => document.querySelectorAll('#proxy-list .proxy-item').length === 6);
    await page.screenshot({ path: path.join(shared.settings.shots, 'idle-six-proxies-en-440x580.png') });
    const ok = await page.evaluate(() => {
      const frame = document.querySelector('.window-frame').getBoundingClientRect();
      const btn = document.getElementById('btn-create-room').getBoundingClientRect();
      const field = document.getElementById('input-worker-url').getBoundingClientRect();
      return btn.bottom <= frame.bottom - 23 && btn.bottom <= innerHeight && field.bottom < btn.top;
    });
    assert.ok(ok);
    await page.click('#proxy-list .proxy-item:last-child');
    await page.click('#btn-create-room');
    assert.deepEqual((await fake.waitForCall('POST /room/create')).body, { proxy: '127.0.0.1:1086' });
    await close();
  });

  fs.mkdirSync(shared.settings.shots, { recursive: true });
  for (const [name, prepare, act, ready] of VIEWS) {
    it(`${name} fits both window sizes in both languages`, async () => {
      const fake = new FakeApi();
      if (prepare) prepare(fake);
      if (fake.endAfterFirstPoll) {
        const session = fake.session;
        fake.once('GET /session', { body: { ended: null, session } });
        fake.session = null;
      }
      const { page, errors, close } = await openPage(shared.browser, { fake, viewport: SIZES[0] });
      if (act) await act(page);
      await until(page, ready);
      const problems = [];
      for (const lang of ['en', 'zh']) {
        // The dialog covers the language button, so switch by its operation.
        if (lang === 'zh') await page.evaluate(() => toggleLang());
        assert.equal(await page.evaluate(() => document.documentElement.lang), lang === 'zh' ? 'zh-CN' : 'en');
        for (const size of SIZES) {
          await page.setViewportSize(size);
          // Let the dialog's entry animation finish before measuring (an animation
          // cancelled by a re-render rejects its promise: that one is over too).
          await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
          const file = path.join(shared.settings.shots, `${name}-${lang}-${size.width}x${size.height}.png`);
          await page.screenshot({ path: file });
          for (const f of await page.evaluate(layoutFaults)) problems.push(`${lang} ${size.width}x${size.height}: ${f}`);
        }
      }
      assert.deepEqual(problems, []);
      assert.deepEqual(errors, []);
      await close();
    });
  }
});
