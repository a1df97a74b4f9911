// The idle view: the local proxy list, the relay choice, Create Room and
// Join Room, and Enter in the two text fields.
'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const shared = require('./lib/shared');
const { FakeApi, openPage, sessionView } = require('./lib/fake_api');
const { until, untilText, text, classes, isHidden } = require('./lib/helpers');

function proxyRows(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#proxy-list .proxy-item')].map((r) => ({
      address: r.querySelector('.proxy-address')?.textContent ?? null,
      meta: r.querySelector('.proxy-meta').textContent,
      selected: r.classList.contains('selected'),
    })),
  );
}

async function untilRows(page, n) {
  await until(page, (k) => {
    const rows = document.querySelectorAll('#proxy-list .proxy-item');
    return rows.length === k && !rows[0].querySelector('.proxy-meta').textContent.startsWith('Scanning');
  }, n);
  return proxyRows(page);
}

const TWO_PROXIES = [
  { address: '127.0.0.1:7890', available: true, latencyMs: 3, exitIp: '203.0.113.7' },
  { address: '127.0.0.1:1080', available: true, latencyMs: 12 },
];

describe('idle view: local proxies', () => {
  // probe answer → rows shown
  const cases = [
    ['none found (null)', { body: null }, [{ address: '127.0.0.1:7890', meta: 'Not detected — start Clash/mihomo, then Scan', selected: true }]],
    ['a failed probe', { status: 500, raw: 'boom' }, [{ address: '127.0.0.1:7890', meta: 'Not detected — start Clash/mihomo, then Scan', selected: true }]],
    ['two, one without internet', { body: TWO_PROXIES }, [
      { address: '127.0.0.1:7890', meta: '3ms · exit 203.0.113.7', selected: true },
      { address: '127.0.0.1:1080', meta: '12ms · no internet', selected: false },
    ]],
  ];
  for (const [name, answer, want] of cases) {
    it(`shows ${name}`, async () => {
      const fake = new FakeApi();
      fake.once('GET /proxy/probe', answer);
      const { page, close } = await openPage(shared.browser, { fake });
      assert.deepEqual(await untilRows(page, want.length), want);
      await close();
    });
  }

  it('shows one scanning row while the probe runs, and Scan probes again', async () => {
    const fake = new FakeApi();
    const held = fake.hold('GET /proxy/probe');
    const { page, close } = await openPage(shared.browser, { fake });
    await held.arrived;
    assert.deepEqual(await proxyRows(page), [{ address: null, meta: 'Scanning local proxies…', selected: false }]);
    held.release();
    await untilRows(page, 1);
    fake.proxies = TWO_PROXIES;
    await page.click('#btn-scan-proxy');
    await untilRows(page, 2);
    assert.equal(fake.callsTo('GET /proxy/probe').length, 2);
    await close();
  });

  // Create Room waits for a proxy that works, and says why it waits.
  const gates = [
    ['en', 'none found', null, 'Needs a working local proxy: start Clash/mihomo, then Scan.'],
    ['zh', 'none found', null, '需要可用的本地代理：请先启动 Clash / mihomo 后点扫描。'],
    ['en', 'only one without internet', [TWO_PROXIES[1]], 'The selected proxy cannot reach the internet: pick one that shows an exit.'],
    ['zh', 'only one without internet', [TWO_PROXIES[1]], '所选代理无法访问外网，请选择显示了出口的代理。'],
  ];
  for (const [lang, name, found, reason] of gates) {
    it(`${lang}: with ${name}, Create Room is disabled with its reason until a scan finds a working proxy`, async () => {
      const fake = new FakeApi();
      fake.proxies = found;
      const { page, close } = await openPage(shared.browser, { fake, storedLang: lang });
      await untilRows(page, 1);
      await untilText(page, '#create-gate', reason);
      assert.equal(await page.evaluate(() => document.getElementById('btn-create-room').disabled), true);
      await page.click('#btn-create-room', { force: true }).catch(() => {});
      await page.evaluate(() => createRoom());
      fake.proxies = TWO_PROXIES;
      await page.click('#btn-scan-proxy');
      await untilRows(page, 2);
      await until(page, () => !document.getElementById('btn-create-room').disabled);
      assert.equal(await isHidden(page, '#create-gate'), true);
      assert.equal(fake.callsTo('POST /room/create').length, 0);
      await close();
    });
  }

  it('the first working proxy is preselected; clicking another moves the selection and Create Room sends it', async () => {
    const fake = new FakeApi();
    fake.proxies = [TWO_PROXIES[1], TWO_PROXIES[0], { address: '127.0.0.1:2080', available: true, latencyMs: 5, exitIp: '198.51.100.3' }];
    const { page, close } = await openPage(shared.browser, { fake });
    await untilRows(page, 3);
    assert.deepEqual((await proxyRows(page)).map((r) => r.selected), [false, true, false]);
    // The one without internet can be chosen, but not used.
    await page.click('#proxy-list .proxy-item:nth-child(1)');
    await until(page, () => document.getElementById('btn-create-room').disabled);
    await page.click('#proxy-list .proxy-item:nth-child(3)');
    assert.deepEqual((await proxyRows(page)).map((r) => r.selected), [false, false, true]);
    await page.click('#btn-create-room');
    const call = await fake.waitForCall('POST /room/create');
    assert.deepEqual(call.body, { proxy: '127.0.0.1:2080' });
    await untilText(page, '#display-room-key', 'ABCD2345');
    await close();
  });

  it('shows markup in a proxy address as text', async () => {
    const fake = new FakeApi();
    const evil = '<img src=x onerror="window.__pwned=1">:1';
    fake.proxies = [{ address: evil, available: true, latencyMs: 1, exitIp: '<b>1.2.3.4</b>' }];
    const { page, close } = await openPage(shared.browser, { fake });
    const rows = await untilRows(page, 1);
    assert.deepEqual(rows, [{ address: evil, meta: '1ms · exit <b>1.2.3.4</b>', selected: true }]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#proxy-list img, #proxy-list b').length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await close();
  });
});

function relayLine(page) {
  return page.evaluate(() => ({
    text: document.getElementById('relay-state-text').textContent,
    dot: document.getElementById('relay-dot').className,
    tip: document.getElementById('relay-state').title,
  }));
}

async function untilRelayLine(page, want) {
  await until(page, (w) => document.getElementById('relay-state-text').textContent === w, want);
  return relayLine(page);
}

describe('idle view: relay choice', () => {
  it('saved "quick": no check call, ready with the quick-tunnel domain as tooltip', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    await fake.waitForCall('GET /relay');
    await fake.waitForCall('GET /session', 2);
    assert.deepEqual(await untilRelayLine(page, 'Ready · Zero login'), {
      text: 'Ready · Zero login', dot: 'status-indicator active', tip: 'trycloudflare.com',
    });
    assert.equal(fake.callsTo('POST /relay/check').length, 0);
    assert.equal(await classes(page, '#relay-opt-quick'), 'relay-opt selected');
    assert.equal(await page.getAttribute('#relay-opt-quick', 'aria-checked'), 'true');
    assert.ok(await isHidden(page, '#input-worker-url'));
    await close();
  });

  it('saved "custom" without address: asks for the URL, neutral dot, no check call', async () => {
    const fake = new FakeApi();
    fake.relay = { mode: 'custom', customWorkerUrl: '', publicAvailable: false };
    const { page, close } = await openPage(shared.browser, { fake });
    assert.deepEqual(await untilRelayLine(page, 'Enter relay URL'), { text: 'Enter relay URL', dot: 'status-indicator ready', tip: '' });
    await fake.waitForCall('GET /session', 2);
    assert.equal(fake.callsTo('POST /relay/check').length, 0);
    assert.equal(await isHidden(page, '#input-worker-url'), false);
    assert.equal(await page.getAttribute('#relay-opt-custom', 'aria-checked'), 'true');
    await close();
  });

  it('saved "custom" with address: checks the saved relay with "{}" and shows the latency', async () => {
    const fake = new FakeApi();
    fake.relay = { mode: 'custom', customWorkerUrl: 'https://relay.example.workers.dev', publicAvailable: false };
    fake.checkHealth = { ok: true, url: 'https://relay.example.workers.dev', worker: true, latencyMs: 42 };
    const { page, close } = await openPage(shared.browser, { fake });
    assert.deepEqual(await untilRelayLine(page, 'Connected · 42ms'), {
      text: 'Connected · 42ms', dot: 'status-indicator active', tip: 'https://relay.example.workers.dev',
    });
    assert.equal(fake.callsTo('POST /relay/check')[0].raw, '{}');
    assert.equal(await page.inputValue('#input-worker-url'), 'https://relay.example.workers.dev');
    await close();
  });

  it('an unreachable saved relay reads Offline with the error as tooltip', async () => {
    const fake = new FakeApi();
    fake.relay = { mode: 'public', customWorkerUrl: '', publicAvailable: true };
    fake.checkHealth = { ok: false, url: 'https://relay.example.net', worker: false, latencyMs: 6000, error: 'context deadline exceeded' };
    const { page, close } = await openPage(shared.browser, { fake });
    assert.deepEqual(await untilRelayLine(page, 'Offline'), { text: 'Offline', dot: 'status-indicator failed', tip: 'context deadline exceeded' });
    assert.equal(await isHidden(page, '#relay-opt-public'), false);
    assert.equal(await page.getAttribute('#relay-opt-public', 'aria-checked'), 'true');
    await close();
  });

  it('without a default relay the Default option is hidden, disabled and cannot be chosen', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    await untilRelayLine(page, 'Ready · Zero login');
    assert.ok(await isHidden(page, '#relay-opt-public'));
    assert.equal(await page.evaluate(() => document.getElementById('relay-opt-public').disabled), true);
    await page.evaluate(() => chooseRelay('public'));
    assert.equal(fake.callsTo('POST /relay').length, 0);
    assert.equal(await page.getAttribute('#relay-opt-quick', 'aria-checked'), 'true');
    await close();
  });

  it('Self-Hosted with an empty field saves nothing and focuses the field; Enter saves the canonical address', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    await untilRelayLine(page, 'Ready · Zero login');
    await page.click('#relay-opt-custom');
    assert.deepEqual(await relayLine(page), { text: 'Enter relay URL', dot: 'status-indicator ready', tip: '' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input-worker-url');
    assert.equal(fake.callsTo('POST /relay').length, 0);

    fake.once('POST /relay', (body) => {
      fake.relay = { mode: 'custom', customWorkerUrl: 'https://relay.example.workers.dev', publicAvailable: false };
      return { body: { config: fake.relay, health: { ok: true, url: 'https://relay.example.workers.dev', worker: true, latencyMs: 7 } } };
    });
    await page.fill('#input-worker-url', '  Relay.Example.Workers.dev ');
    await page.press('#input-worker-url', 'Enter');
    await untilRelayLine(page, 'Connected · 7ms');
    assert.deepEqual(fake.callsTo('POST /relay')[0].body, { mode: 'custom', url: 'Relay.Example.Workers.dev' });
    assert.equal(await page.inputValue('#input-worker-url'), 'https://relay.example.workers.dev');
    assert.ok(!(await classes(page, '#input-worker-url')).includes('invalid'));
    await close();
  });

  it('an invalid Worker address reads Offline with the message as tooltip and marks the field red', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    await untilRelayLine(page, 'Ready · Zero login');
    const msg = 'use only the Worker address, e.g. https://tarnwick-relay.your-name.workers.dev';
    fake.once('POST /relay', { body: { config: fake.relay, error: msg, health: { ok: false, url: '', worker: false, latencyMs: 0, error: msg } } });
    await page.click('#relay-opt-custom');
    await page.fill('#input-worker-url', 'https://relay.example.workers.dev/path');
    await page.press('#input-worker-url', 'Enter');
    assert.deepEqual(await untilRelayLine(page, 'Offline'), { text: 'Offline', dot: 'status-indicator failed', tip: msg });
    assert.ok((await classes(page, '#input-worker-url')).includes('invalid'));
    assert.equal(await page.inputValue('#input-worker-url'), 'https://relay.example.workers.dev/path');
    // Going back to Temporary clears the mark.
    await page.click('#relay-opt-quick');
    await untilRelayLine(page, 'Ready · Zero login');
    assert.ok(!(await classes(page, '#input-worker-url')).includes('invalid'));
    await close();
  });

  it('a relay call that fails outright reads Offline with its message', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    await untilRelayLine(page, 'Ready · Zero login');
    fake.once('POST /relay', { status: 500, raw: 'save settings: disk full\n' });
    await page.click('#relay-opt-custom');
    await page.fill('#input-worker-url', 'relay.example.workers.dev');
    await page.press('#input-worker-url', 'Enter');
    assert.deepEqual(await untilRelayLine(page, 'Offline'), { text: 'Offline', dot: 'status-indicator failed', tip: 'save settings: disk full' });
    await close();
  });

  it('Create Room with a typed but unconfirmed address saves it first and refuses when the relay does not answer', async () => {
    const { page, fake, alerts, close } = await openPage(shared.browser);
    await untilRelayLine(page, 'Ready · Zero login');
    await page.click('#relay-opt-custom');
    await page.fill('#input-worker-url', 'relay.example.workers.dev');
    const msg = 'Worker is offline or not a Tarnwick relay: dial tcp: i/o timeout';
    fake.once('POST /relay', { body: { config: fake.relay, error: msg, health: { ok: false, url: 'https://relay.example.workers.dev', worker: false, latencyMs: 6000, error: 'dial tcp: i/o timeout' } } });
    await page.click('#btn-create-room');
    await fake.waitForCall('POST /relay');
    await until(page, () => document.getElementById('relay-state-text').textContent === 'Offline');
    await fake.waitForCall('GET /session', fake.callsTo('GET /session').length + 2);
    assert.deepEqual(alerts, ['Your self-hosted relay did not answer. Check the URL (press Enter to test it) or switch to Temporary.']);
    assert.equal(fake.callsTo('POST /room/create').length, 0);
    await close();
  });
});

describe('idle view: create and join', () => {
  it('Create Room shows its busy label, sends once on a double click, and renders the room', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    await untilRelayLine(page, 'Ready · Zero login');
    const held = fake.hold('POST /room/create');
    await page.dblclick('#btn-create-room');
    await held.arrived;
    assert.equal(await text(page, '#btn-create-room'), 'Starting temporary tunnel…');
    assert.equal(await page.evaluate(() => document.getElementById('btn-create-room').disabled), true);
    await page.click('#btn-create-room', { force: true }).catch(() => {});
    held.release();
    await untilText(page, '#display-room-key', 'ABCD2345');
    assert.equal(fake.callsTo('POST /room/create').length, 1);
    assert.equal(await text(page, '#btn-create-room'), 'Create Room');
    assert.equal(await page.evaluate(() => document.getElementById('btn-create-room').disabled), false);
    await close();
  });

  it('Create Room on another relay reads "Checking proxy…"; a failure alerts with the service message', async () => {
    const fake = new FakeApi();
    fake.relay = { mode: 'public', customWorkerUrl: '', publicAvailable: true };
    fake.checkHealth = { ok: true, url: 'https://relay.example.net', worker: false, latencyMs: 20 };
    const { page, alerts, close } = await openPage(shared.browser, { fake });
    await untilRelayLine(page, 'Connected · 20ms');
    const held = fake.hold('POST /room/create', { status: 400, raw: 'local proxy 127.0.0.1:7890 is not reachable\n' });
    await page.click('#btn-create-room');
    await held.arrived;
    assert.equal(await text(page, '#btn-create-room'), 'Checking proxy…');
    held.release();
    await until(page, () => document.getElementById('btn-create-room').textContent === 'Create Room');
    assert.deepEqual(alerts, ['Could not create room:\nlocal proxy 127.0.0.1:7890 is not reachable']);
    assert.equal(await page.evaluate(() => document.querySelector('.view.active').id), 'view-idle');
    await close();
  });

  it('Join Room: empty field focuses it without a call; a failure alerts; success renders the room', async () => {
    const { page, fake, alerts, close } = await openPage(shared.browser);
    await page.click('#role-tab-operator');
    assert.equal(await classes(page, '#panel-operator'), 'panel active');
    assert.equal(await classes(page, '#panel-requester'), 'panel');
    assert.equal(await classes(page, '#role-tab-operator'), 'switch-btn active');
    await page.fill('#input-room-key', '   ');
    await page.click('#btn-join-room');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input-room-key');
    assert.equal(fake.callsTo('POST /room/join').length, 0);

    const held = fake.hold('POST /room/join', { status: 400, raw: 'invite code is invalid\n' });
    await page.fill('#input-room-key', '  abcd2345-xyz  ');
    await page.click('#btn-join-room');
    await held.arrived;
    assert.equal(await text(page, '#btn-join-room'), 'Joining…');
    held.release();
    await until(page, () => document.getElementById('btn-join-room').textContent === 'Join Room');
    assert.deepEqual(alerts, ['Could not join:\ninvite code is invalid']);
    assert.deepEqual(fake.callsTo('POST /room/join')[0].body, { invite: 'abcd2345-xyz' });

    fake.once('POST /room/join', () => {
      fake.session = sessionView({ role: 'OPERATOR', state: 'PENDING_APPROVAL' });
      return { body: fake.session };
    });
    await page.press('#input-room-key', 'Enter');
    await untilText(page, '#waiting-title', 'Waiting for host approval');
    await close();
  });

  it('Enter that confirms an input-method candidate submits neither field', async () => {
    const { page, fake, close } = await openPage(shared.browser);
    await untilRelayLine(page, 'Ready · Zero login');
    await page.click('#relay-opt-custom');
    await page.fill('#input-worker-url', 'relay.example.workers.dev');
    await page.click('#role-tab-operator');
    await page.fill('#input-room-key', 'ABCD2345-XYZ');
    await page.click('#role-tab-requester');
    const prevented = await page.evaluate(() => {
      const out = [];
      for (const id of ['input-worker-url', 'input-room-key']) {
        for (const init of [{ isComposing: true }, { keyCode: 229 }]) {
          const e = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true, ...init });
          out.push(!document.getElementById(id).dispatchEvent(e));
        }
      }
      return out;
    });
    assert.deepEqual(prevented, [true, true, true, true]);
    // Let the page settle for two polls: nothing was sent.
    await fake.waitForCall('GET /session', fake.callsTo('GET /session').length + 2);
    assert.equal(fake.callsTo('POST /relay').length, 0);
    assert.equal(fake.callsTo('POST /room/join').length, 0);
    await close();
  });
});
