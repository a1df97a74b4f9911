// The host's control of their exit on the page: usage on the host's sharing
// card and the partner's network card, and the speed limit, in both
// languages.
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
    await until(page, () => document.querySelector('#limit-options .limit-opt.selected')?.textContent === 'Off');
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
    await until(page, () => document.querySelector('#limit-options .limit-opt.selected')?.textContent === 'Off');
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
