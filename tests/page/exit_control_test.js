// The host's control of their exit on the page: usage on the host's sharing
// card and the partner's network card, the speed limit, and where the
// partner's traffic goes with the block action, in both languages.
'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const shared = require('./lib/shared');
const { FakeApi, openPage, sessionView } = require('./lib/fake_api');
const { until, untilText, isHidden } = require('./lib/helpers');

const PROXY = '127.0.0.1:7890';
const USAGE = { bytesUp: 123_456_789, bytesDown: 4_321_000, rateUp: 2_500_000, rateDown: 48_000 };
const host = (network) =>
  sessionView({ role: 'REQUESTER', state: 'ACTIVE', invite: 'ABCD2345-AAAAAAAAAAAAAAAAAAAAAAAAAA',
    network: { state: 'SHARING', proxyAddress: PROXY, relayOnline: true, streams: 2, limitBytesPerSecond: 0, ...USAGE, ...network } });
const partner = (network) =>
  sessionView({ role: 'OPERATOR', state: 'ACTIVE', network: { state: 'VERIFIED', exitIp: '203.0.113.7', relayOnline: true, ...USAGE, ...network } });

async function openWith(session, options = {}) {
  const fake = new FakeApi();
  fake.session = session;
  const opened = await openPage(shared.browser, { fake, ...options });
  await until(opened.page, () => !document.getElementById('view-session').classList.contains('hidden') &&
    document.getElementById('view-session').classList.contains('active'));
  return opened;
}

function limitState(page) {
  return page.evaluate(() => ({
    selected: [...document.querySelectorAll('#limit-options .limit-opt.selected')].map((b) => b.textContent),
    field: document.getElementById('input-limit').classList.contains('hidden') ? null : document.getElementById('input-limit').value,
  }));
}

// Opens the host's exit-control card.
async function openControl(page) {
  await page.click('#btn-exit-control');
  await until(page, () => !document.getElementById('exit-control-card').classList.contains('hidden'));
}

describe('usage and speed limit', () => {
  // language, host's rates, host's totals, partner's traffic row
  const cases = [
    ['en', '↑ 2.5 MB/s · ↓ 48.0 KB/s', '123 MB sent · 4.3 MB received', ['Traffic', '↑ 123 MB (2.5 MB/s) · ↓ 4.3 MB (48.0 KB/s)']],
    ['zh', '↑ 2.5 MB/s · ↓ 48.0 KB/s', '已发送 123 MB · 已接收 4.3 MB', ['流量', '↑ 123 MB（2.5 MB/s）· ↓ 4.3 MB（48.0 KB/s）']],
  ];
  for (const [lang, rates, totals, partnerRow] of cases) {
    it(`shows usage on both ends in ${lang}`, async () => {
      let { page, close, errors } = await openWith(host(), { storedLang: lang });
      await untilText(page, '#host-usage', rates);
      assert.ok(await isHidden(page, '#metric-row-usage'));
      assert.ok(await isHidden(page, '#exit-control-card'));
      await openControl(page);
      await untilText(page, '#host-totals', totals);
      assert.ok(await isHidden(page, '#metrics-card'), 'the exit control takes the place of the metrics');
      await page.click('#btn-exit-control');
      await until(page, () => document.getElementById('exit-control-card').classList.contains('hidden') &&
        !document.getElementById('metrics-card').classList.contains('hidden'));
      assert.deepEqual(errors, []);
      await close();

      ({ page, close, errors } = await openWith(partner(), { storedLang: lang }));
      await untilText(page, '#metric-usage', partnerRow[1]);
      assert.equal(await page.evaluate(() => document.getElementById('metric-usage-label').textContent), partnerRow[0]);
      assert.ok(await isHidden(page, '#peer-active-card'));
      assert.ok(await isHidden(page, '#exit-control-card'));
      assert.deepEqual(errors, []);
      await close();
    });
  }

  it('follows the counters with each poll, in human units', async () => {
    const { page, fake, close } = await openWith(host({ bytesUp: 0, bytesDown: 0, rateUp: 0, rateDown: 0 }));
    await openControl(page);
    await untilText(page, '#host-usage', '↑ 0 B/s · ↓ 0 B/s');
    await untilText(page, '#host-totals', '0 B sent · 0 B received');
    fake.session = host({ bytesUp: 999, bytesDown: 7_500_000_000, rateUp: 1000, rateDown: 150_000_000 });
    await untilText(page, '#host-usage', '↑ 1.0 KB/s · ↓ 150 MB/s');
    await untilText(page, '#host-totals', '999 B sent · 7.5 GB received');
    await close();
  });

  it('the host picks a limit; the choice and the service answer show at once', async () => {
    const { page, fake, close } = await openWith(host());
    await openControl(page);
    await until(page, () => document.querySelector('#limit-options .limit-opt.selected')?.textContent === 'No limit');
    const answered = fake.waitForCall('POST /limit');
    await page.click('#limit-options .limit-opt[data-limit="5000000"]');
    assert.deepEqual((await answered).body, { bytesPerSecond: 5000000 });
    await until(page, () => document.querySelector('#limit-options .limit-opt.selected')?.textContent === '5 MB/s');
    await untilText(page, '#host-totals', '123 MB sent · 4.3 MB received');

    // Other: a number in MB/s, sent on Enter.
    await page.click('#limit-opt-other');
    assert.equal((await limitState(page)).field, '');
    await page.fill('#input-limit', '2.5');
    const other = fake.waitForCall('POST /limit', 2);
    await page.press('#input-limit', 'Enter');
    assert.deepEqual((await other).body, { bytesPerSecond: 2500000 });
    await page.evaluate(() => document.activeElement.blur());
    await until(page, () => document.querySelector('#limit-options .limit-opt.selected')?.id === 'limit-opt-other');
    assert.deepEqual(await limitState(page), { selected: ['Other'], field: '2.5' });

    // Off again.
    const off = fake.waitForCall('POST /limit', 3);
    await page.click('#limit-opt-off');
    assert.deepEqual((await off).body, { bytesPerSecond: 0 });
    await until(page, () => document.querySelector('#limit-options .limit-opt.selected')?.textContent === 'No limit');
    assert.equal((await limitState(page)).field, null);
    await close();
  });

  it('a refused limit shows the service message and keeps the limit as it was', async () => {
    const { page, fake, alerts, close } = await openWith(host({ limitBytesPerSecond: 1000000 }), { storedLang: 'zh' });
    await openControl(page);
    await until(page, () => document.querySelector('#limit-options .limit-opt.selected')?.textContent === '1 MB/s');
    await page.click('#limit-opt-other');
    await page.fill('#input-limit', '0.01');
    await page.press('#input-limit', 'Enter');
    await fake.waitForCall('POST /limit');
    await until(page, () => !document.querySelector('#limit-options .limit-opt:disabled'));
    assert.equal(alerts.length, 1);
    assert.match(alerts[0], /^无法设置限速：\nthe speed limit must be 0 \(off\) or between 65536/);
    assert.equal(fake.limit, 0);
    await close();
  });
});

describe('destinations', () => {
  const EVIL = '<img src=x onerror="window.__pwned=1">\\x01:443';
  const list = () => [
    { destination: 'example.com:443', connections: 3, bytes: 12_345, lastSeen: '2026-12-17T09:30:00.5+01:00', blocked: false },
    { destination: 'unknown', connections: 1, bytes: 200, lastSeen: '2026-12-17T09:29:00+01:00', blocked: false },
    { destination: EVIL, connections: 1, bytes: 0, lastSeen: '2026-12-17T09:28:00+01:00', blocked: false },
    { destination: '[2001:db8::1]:443', connections: 2, bytes: 4_000_000, lastSeen: '2026-12-17T09:27:00+01:00', blocked: true },
  ];
  const rows = (page) => page.evaluate(() => [...document.querySelectorAll('#dest-list .dest-item')].map((li) => [
    li.querySelector('.dest-name')?.textContent ?? li.textContent,
    li.querySelector('.dest-meta')?.textContent ?? '',
    li.querySelector('button')?.textContent ?? li.querySelector('.dest-blocked')?.textContent ?? '',
  ]));

  // language → the rows as shown
  const cases = [
    ['en', [
      ['example.com:443', '3 conn. · 12.3 KB', 'Block'],
      ['unknown (not SOCKS5)', '1 conn. · 200 B', 'Block'],
      [EVIL, '1 conn. · 0 B', 'Block'],
      ['[2001:db8::1]:443', '2 conn. · 4.0 MB', 'Blocked'],
    ]],
    ['zh', [
      ['example.com:443', '3 次连接 · 12.3 KB', '阻止'],
      ['未知（非 SOCKS5）', '1 次连接 · 200 B', '阻止'],
      [EVIL, '1 次连接 · 0 B', '阻止'],
      ['[2001:db8::1]:443', '2 次连接 · 4.0 MB', '已阻止'],
    ]],
  ];
  for (const [lang, want] of cases) {
    it(`lists where the traffic goes, as text, in ${lang}`, async () => {
      const fake = new FakeApi();
      fake.session = host();
      fake.destinations = list();
      const { page, errors, close } = await openPage(shared.browser, { fake, storedLang: lang });
      await until(page, () => document.getElementById('view-session').classList.contains('active'));
      assert.equal(fake.callsTo('GET /destinations').length, 0, 'not asked for while the card is closed');
      await openControl(page);
      await until(page, () => document.querySelectorAll('#dest-list .dest-item').length === 4);
      assert.deepEqual(await rows(page), want);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#dest-list img').length), 0);
      assert.deepEqual(errors, []);
      await close();
    });
  }

  it('Block sends the name as listed and shows the answer; a refusal is an alert', async () => {
    const fake = new FakeApi();
    fake.session = host();
    fake.destinations = list();
    const { page, alerts, close } = await openPage(shared.browser, { fake });
    await until(page, () => document.getElementById('view-session').classList.contains('active'));
    await openControl(page);
    await until(page, () => document.querySelectorAll('#dest-list .dest-block').length === 3);
    const blocked = fake.waitForCall('POST /destinations/block');
    await page.click('#dest-list .dest-item:nth-child(3) .dest-block');
    assert.deepEqual((await blocked).body, { destination: EVIL });
    await until(page, () => document.querySelectorAll('#dest-list .dest-blocked').length === 2);

    fake.once('POST /destinations/block', { status: 400, raw: 'at most 100 destinations can be blocked in one session\n' });
    await page.click('#dest-list .dest-item:nth-child(1) .dest-block');
    await until(page, () => !document.querySelector('#dest-list .dest-block:disabled'));
    assert.deepEqual(alerts, ['Could not block:\nat most 100 destinations can be blocked in one session']);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#dest-list .dest-blocked').length), 2);
    await close();
  });

  it('an empty list says so, and a new session does not show the last one', async () => {
    const fake = new FakeApi();
    fake.session = host();
    fake.destinations = list();
    const { page, close } = await openPage(shared.browser, { fake });
    await until(page, () => document.getElementById('view-session').classList.contains('active'));
    await openControl(page);
    await until(page, () => document.querySelectorAll('#dest-list .dest-item').length === 4);
    fake.destinations = [];
    fake.session = host({ streams: 0 });
    fake.session.id = 'room_other';
    await until(page, () => document.querySelector('#dest-list .dest-item')?.textContent === 'No connections yet');
    await close();
  });
});

describe('what the partner is told', () => {
  const NOTE = {
    en: 'The host can see the names of the sites you connect to and how much data flows, not the content of secure (https) pages.',
    zh: '房主可以看到你访问的网站名称和流量大小，但看不到加密（https）网页的内容。',
  };
  // session view → whether the note shows
  const cases = [
    ['partner verified', partner(), true],
    ['partner verifying', partner({ state: 'CONNECTING' }), true],
    ['partner blocked', partner({ state: 'FAILED', message: 'Cannot reach the internet through the host: EOF' }), false],
    ['partner awaiting approval', sessionView({ role: 'OPERATOR', state: 'PENDING_APPROVAL' }), false],
    ['host sharing', host(), false],
  ];
  for (const lang of ['en', 'zh']) {
    it(`says plainly what the host can see, while connected, in ${lang}`, async () => {
      const fake = new FakeApi();
      const { page, close } = await openPage(shared.browser, { fake, storedLang: lang });
      for (const [name, view, shown] of cases) {
        fake.session = view;
        const seen = fake.callsTo('GET /session').length;
        await fake.waitForCall('GET /session', seen + 2);
        const got = await page.evaluate(() => {
          const el = document.getElementById('partner-privacy-note');
          return el.classList.contains('hidden') ? null : el.textContent;
        });
        assert.equal(got, shown ? NOTE[lang] : null, name);
      }
      await close();
    });
  }
});
