// The two languages: the text table, how the language is chosen and stored,
// what the language button changes, and the translation of service texts.
'use strict';

const assert = require('node:assert/strict');
const { describe, it } = require('node:test');
const shared = require('./lib/shared');
const { openPage } = require('./lib/fake_api');
const { untilText, text } = require('./lib/helpers');

const KEYS = [
  'brandTitle', 'shareTab', 'joinTab', 'localProxy', 'scan', 'scanningProxies', 'noProxy', 'exitPrefix',
  'noInternet', 'relayTitle', 'optQuick', 'optPublic', 'optCustom', 'workerAria', 'workerPlaceholder',
  'relayZeroLogin', 'relayConnected', 'relayOffline', 'relayChecking', 'relayEnterUrl', 'createRoom',
  'startingQuick', 'checkingProxy', 'inviteLabel', 'invitePlaceholder', 'inviteHint', 'joinRoom', 'joining',
  'roomKeyLabel', 'copyInvite', 'copied', 'keyHintHost', 'waitPartnerTitle', 'waitPartnerDesc',
  'waitApproveTitle', 'waitApproveDesc', 'sharingActive', 'sharingPaused', 'sharingDescOn', 'sharingDescOff',
  'yourProxyExit', 'browserExit', 'verifiedSuffix', 'expectPrefix', 'tunnelLabel', 'tunNotStarted',
  'tunRelayConn', 'tunReconnecting', 'tunVerifying', 'tunVerified', 'tunBlocked', 'tunStarting',
  'relayRowLabel', 'relayDefaultVal', 'cameraLabel', 'camDetecting', 'camAvailable', 'camNone', 'syncWarn',
  'tempChrome', 'chromeRunning', 'chromeReady', 'chromeBlocked', 'launchChrome', 'closeChrome', 'endSession',
  'sessionEndedTitle', 'defaultEndReason', 'stepSkipped', 'stepDone', 'stepFailed', 'newSession', 'modalTitle',
  'modalBody', 'modalScopeLabel', 'modalScopeVal', 'declineBtn', 'approveBtn', 'topReady', 'topReconn',
  'topSigInt', 'topWaiting', 'topJoinReq', 'topAwaitApp', 'topSharing', 'topPaused', 'topConnHost', 'topBlocked',
  'topVerifying', 'alertRelayFail', 'alertCreateFail', 'alertJoinFail', 'alertApproveFail', 'alertLeaveFail',
  'alertBrowser',
];
// The host's control of their exit, in a block of their own after the others.
const EXIT_CONTROL_KEYS = [
  'usageLabel', 'usageBoth', 'usageRates', 'usageTotals', 'exitControlTitle', 'exitControlAria',
  'limitLabel', 'limitOff', 'limitOther', 'limitFieldAria', 'alertLimitFail', 'destTitle', 'destEmpty', 'destUnknown',
  'destMeta', 'destBlock', 'destBlockAria', 'destBlocked', 'alertBlockFail', 'hostSeesNote',
];

const TEMPLATES = {
  relayConnected: ['ms'], sharingDescOn: ['addr', 'n'], verifiedSuffix: ['ip'], expectPrefix: ['ip'], modalScopeVal: ['addr'],
  // Added after the first 95.
  sharingDescProxyDown: ['addr'], errProxyUnreachable: ['addr'], errProxyNoInternet: ['addr'], exitSameWarn: ['ip'],
  expiresIn: ['time'], runningFor: ['time'],
  usageBoth: ['up', 'upRate', 'down', 'downRate'], usageRates: ['up', 'down'], usageTotals: ['up', 'down'], destMeta: ['n', 'bytes'], destBlockAria: ['dest'],
};

describe('texts and languages', () => {
  it('both tables have the same keys, the first 95 in order, those of the exit control, with the template parameters', async () => {
    const { page, close } = await openPage(shared.browser);
    const { tables, mac } = await page.evaluate(() => ({ tables: I18N, mac: MACOS_TEXTS }));
    await close();
    assert.equal(KEYS.length, 95);
    assert.deepEqual(Object.keys(tables.zh), Object.keys(tables.en));
    // The Mac's own wordings replace existing texts and keep their parameters.
    for (const [key, s] of Object.entries(mac.en)) {
      assert.ok(key in tables.en, `macOS text ${key} replaces one of the table`);
      const params = [...s.matchAll(/\$\{(\w+)\}/g)].map((m) => m[1]).sort();
      assert.deepEqual(params, (TEMPLATES[key] || []).slice().sort(), `macOS ${key} parameters`);
      assert.match(s, /this Mac/);
    }
    for (const lang of ['en', 'zh']) {
      assert.deepEqual(Object.keys(tables[lang]).slice(0, 95), KEYS, lang);
      for (const key of EXIT_CONTROL_KEYS) assert.ok(key in tables[lang], `${lang}.${key}`);
      assert.ok(!JSON.stringify(tables[lang]).includes('Mac'), `${lang}: no text names a Mac on this build`);
      for (const key of Object.keys(tables[lang])) {
        const s = tables[lang][key];
        assert.ok(typeof s === 'string' && s.length > 0, `${lang}.${key}`);
        const params = [...s.matchAll(/\$\{(\w+)\}/g)].map((m) => m[1]).sort();
        assert.deepEqual(params, (TEMPLATES[key] || []).slice().sort(), `${lang}.${key} parameters`);
      }
      for (const key of ['alertCreateFail', 'alertJoinFail', 'alertApproveFail', 'alertLeaveFail', 'alertLimitFail', 'alertBlockFail']) {
        assert.ok(tables[lang][key].endsWith('\n'), `${lang}.${key} ends in a line break`);
      }
      assert.match(tables[lang].workerPlaceholder, /^https:\/\/[a-z0-9-]+\.[a-z0-9-]+\.workers\.dev$/);
    }
  });

  // stored value, web view language → language shown
  const detection = [
    ['zh', 'en-US', 'zh'],
    ['en', 'zh-CN', 'en'],
    ['fr', 'zh-TW', 'zh'],
    ['ZH', 'en-US', 'en'],
    [undefined, 'ZH-hk', 'zh'],
    [undefined, 'zH', 'zh'],
    [undefined, 'en-GB', 'en'],
    [undefined, '', 'en'],
  ];
  for (const [stored, nav, want] of detection) {
    it(`stored ${JSON.stringify(stored)} with web view language ${JSON.stringify(nav)} shows ${want}`, async () => {
      const { page, close } = await openPage(shared.browser, { storedLang: stored, navigatorLanguage: nav });
      const got = await page.evaluate(() => ({
        htmlLang: document.documentElement.lang,
        button: document.getElementById('btn-lang').textContent,
        buttonLang: document.getElementById('btn-lang').lang,
        aria: document.getElementById('btn-lang').getAttribute('aria-label'),
        title: document.title,
        brand: document.getElementById('brand-title').textContent,
      }));
      await close();
      if (want === 'zh') {
        assert.deepEqual(got, { htmlLang: 'zh-CN', button: 'EN', buttonLang: 'en', aria: 'Switch to English', title: 'Veloway · 汇径', brand: 'Veloway · 汇径' });
      } else {
        assert.deepEqual(got, { htmlLang: 'en', button: '中文', buttonLang: 'zh-CN', aria: '切换为中文', title: 'Veloway', brand: 'Veloway' });
      }
    });
  }

  it('the language button flips every static label and the choice survives a reload', async () => {
    const { page, close } = await openPage(shared.browser, { navigatorLanguage: 'en-US' });
    await untilText(page, '#btn-create-room', 'Create Room');
    await page.click('#btn-lang');
    const labels = await page.evaluate(() =>
      Object.fromEntries(
        ['role-tab-requester', 'role-tab-operator', 'btn-create-room', 'btn-join-room', 'btn-leave-room', 'btn-new-session',
          'btn-approve-join', 'btn-decline-join', 'modal-title-text', 'metric-camera', 'label-opt-custom', 'copy-badge']
          .map((id) => [id, document.getElementById(id).textContent]),
      ),
    );
    assert.deepEqual(labels, {
      'role-tab-requester': '共享网络',
      'role-tab-operator': '加入房间',
      'btn-create-room': '创建房间',
      'btn-join-room': '加入房间',
      'btn-leave-room': '结束会话',
      'btn-new-session': '新会话',
      'btn-approve-join': '批准接入',
      'btn-decline-join': '拒绝并关房',
      'modal-title-text': '接入请求',
      'metric-camera': '未检测到',
      'label-opt-custom': '自建',
      'copy-badge': '复制邀请码',
    });
    assert.equal(await page.getAttribute('#input-room-key', 'placeholder'), '粘贴完整邀请码');
    assert.equal(await page.getAttribute('#input-worker-url', 'aria-label'), '自建中继地址');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick_lang')), 'zh');
    await page.reload();
    await untilText(page, '#btn-create-room', '创建房间');
    await page.click('#btn-lang');
    await untilText(page, '#btn-create-room', 'Create Room');
    assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick_lang')), 'en');
    await close();
  });

  it('an unusable storage falls back to detection and the button still works', async () => {
    const { page, close, errors } = await openPage(shared.browser, { navigatorLanguage: 'zh-CN', storageThrows: true });
    await untilText(page, '#btn-create-room', '创建房间');
    await page.click('#btn-lang');
    await untilText(page, '#btn-create-room', 'Create Room');
    assert.deepEqual(errors, []);
    await close();
  });

  const QUICK_STEP = 'Destroy temporary trycloudflare.com tunnel';
  // service text → Chinese rendering (English shows every one unchanged)
  const serverTexts = [
    ['You ended the session.', '你已结束本次会话。'],
    ["Verifying the host's network exit…", '正在校验房主的网络出口…'],
    ['Close the room on the server', '在信令端销毁房间'],
    [QUICK_STEP, '销毁临时 trycloudflare.com 穿透通道'],
    ['will retry; the server also drops it within 45s of no contact', '稍后自动重试；无心跳 45 秒后也会自动销毁'],
    ['Cannot reach the internet through the host: socks5 connect: timeout', '无法经房主代理访问外网：socks5 connect: timeout'],
    ['Relay link down, reconnecting (partner traffic is blocked): EOF', '中继断开重连中（期间已阻断流量）：EOF'],
    ['Cannot reach the internet through the host:', 'Cannot reach the internet through the host:'],
    ['Something the table does not know', 'Something the table does not know'],
    ['you ended the session.', 'you ended the session.'],
    ['', ''],
  ];
  it('service texts are translated only in Chinese, by whole text or by the two openings', async () => {
    const { page, close } = await openPage(shared.browser, { storedLang: 'en' });
    const inputs = serverTexts.map(([en]) => en);
    const en = await page.evaluate((xs) => xs.map((x) => translateServerText(x)), inputs);
    assert.deepEqual(en, inputs);
    await page.click('#btn-lang');
    const zh = await page.evaluate((xs) => xs.map((x) => translateServerText(x)), inputs);
    assert.deepEqual(zh, serverTexts.map(([, z]) => z));
    assert.equal(await text(page, '#btn-lang'), 'EN');
    await close();
  });
});
