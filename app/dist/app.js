// The window's behaviour. The session service behind /api is the single source
// of truth: this script renders what the API reports, turns each user action
// into one API call, polls the session every 1.2 s, and shows its own texts in
// English or Chinese. Every text that comes from the service is set as text,
// never as markup.
'use strict';

// ---- Constants shared with the service ----------------------------------------

// The host name the service reports as the temporary relay's health URL, and
// the one inside its cleanup step "Destroy temporary … tunnel".
const QUICK_TUNNEL_DOMAIN = 'trycloudflare.com';
// The shape of a self-hosted relay address, as the service's own messages show it.
const EXAMPLE_WORKER_URL = 'https://tarnwick-relay.your-name.workers.dev';

const DEFAULT_PROXY = '127.0.0.1:7890';
const CHROME_START_PAGE = 'https://www.google.com/';
const LANG_STORAGE_KEY = 'tarnwick_lang';
const POLL_INTERVAL_MS = 1200;
const COPIED_BADGE_MS = 1500;
// Client-side bounds on one API call, so that a service that stops answering
// cannot freeze the polls or leave an action busy for ever. The service's own
// deadlines are shorter than these.
const POLL_TIMEOUT_MS = 15000;
const CALL_TIMEOUT_MS = 300000;

// ---- Texts --------------------------------------------------------------------

const I18N = {
  en: {
    brandTitle: 'Veloway',
    shareTab: 'Share Network',
    joinTab: 'Join Session',
    localProxy: 'Local Proxy',
    scan: 'Scan',
    scanningProxies: 'Scanning local proxies…',
    noProxy: 'Not detected — start Clash/mihomo, then Scan',
    exitPrefix: 'exit ',
    noInternet: 'no internet',
    relayTitle: 'Relay',
    optQuick: 'Temporary',
    optPublic: 'Default',
    optCustom: 'Self-Hosted',
    workerAria: 'Self-hosted relay URL',
    workerPlaceholder: EXAMPLE_WORKER_URL,
    relayZeroLogin: 'Ready · Zero login',
    relayConnected: 'Connected · ${ms}ms',
    relayOffline: 'Offline',
    relayChecking: 'Checking…',
    relayEnterUrl: 'Enter relay URL',
    createRoom: 'Create Room',
    startingQuick: 'Starting temporary tunnel…',
    checkingProxy: 'Checking proxy…',
    inviteLabel: 'Invite Code',
    invitePlaceholder: 'Paste the full invite code',
    inviteHint: "The host's invite contains the encryption secret. Paste all of it.",
    joinRoom: 'Join Room',
    joining: 'Joining…',
    roomKeyLabel: 'ROOM KEY',
    copyInvite: 'Copy invite',
    copied: 'Copied',
    keyHintHost: 'Copy sends the full invite (room key + encryption secret). Share it only with your partner.',
    waitPartnerTitle: 'Waiting for partner',
    waitPartnerDesc: 'Send the full invite code to your partner.',
    waitApproveTitle: 'Waiting for host approval',
    waitApproveDesc: 'The host must approve your request.',
    sharingActive: 'Sharing active',
    sharingPaused: 'Sharing paused',
    sharingDescOn: 'Partner traffic exits through ${addr} · ${n} open connection(s)',
    sharingDescOff: 'Relay link is down; partner traffic is blocked until it reconnects.',
    yourProxyExit: 'Your Proxy Exit',
    browserExit: 'Browser Exit',
    verifiedSuffix: '${ip} (verified)',
    expectPrefix: 'expect ${ip}',
    tunnelLabel: 'Encrypted Tunnel',
    tunNotStarted: 'Not started',
    tunRelayConn: 'Relay connected',
    tunReconnecting: 'Reconnecting',
    tunVerifying: 'Verifying…',
    tunVerified: 'Encrypted · verified',
    tunBlocked: 'Blocked',
    tunStarting: 'Starting…',
    relayRowLabel: 'Relay',
    relayDefaultVal: 'Default',
    cameraLabel: 'Camera',
    camDetecting: 'Detecting...',
    camAvailable: 'Available',
    camNone: 'None detected',
    syncWarn: 'Signaling interrupted, retrying… Access is revoked automatically if this lasts over a minute.',
    tempChrome: 'Temporary Chrome',
    chromeRunning: 'Running · isolated profile · only via tunnel',
    chromeReady: 'Ready · clean temporary profile',
    chromeBlocked: 'Blocked until the network is verified',
    launchChrome: 'Launch Chrome',
    closeChrome: 'Close Chrome',
    endSession: 'End Session',
    sessionEndedTitle: 'Session Ended',
    defaultEndReason: 'The session ended.',
    stepSkipped: '— Not needed',
    stepDone: '✓ Done',
    stepFailed: '✗ Failed',
    newSession: 'New Session',
    modalTitle: 'Join Request',
    modalBody:
      'Someone used your invite and wants to browse through your proxy. Approve only if this is the person you sent it to.',
    modalScopeLabel: 'They get',
    modalScopeVal: 'Your proxy ${addr} — nothing else on this computer',
    declineBtn: 'Decline & close room',
    approveBtn: 'Approve',
    topReady: 'READY',
    topReconn: 'Reconnecting…',
    topSigInt: 'Signaling interrupted',
    topWaiting: 'Waiting',
    topJoinReq: 'Join request',
    topAwaitApp: 'Awaiting approval',
    topSharing: 'Sharing',
    topPaused: 'Sharing paused',
    topConnHost: 'Connected via host',
    topBlocked: 'Blocked',
    topVerifying: 'Verifying network',
    alertRelayFail:
      'Your self-hosted relay did not answer. Check the URL (press Enter to test it) or switch to Temporary.',
    alertCreateFail: 'Could not create room:\n',
    alertJoinFail: 'Could not join:\n',
    alertApproveFail: 'Approval failed:\n',
    alertLeaveFail: 'Error while ending the session:\n',
    alertBrowser: 'Browser: ',

    // ---- Live states, errors beside their controls, timers (added keys)
    sharingStarting: 'Starting to share…',
    sharingDescStarting: 'Opening the encrypted link to the relay…',
    sharingBroken: 'Sharing broken',
    sharingDescProxyDown: 'Your proxy ${addr} is not answering. Start it again; sharing resumes by itself.',
    topStarting: 'Starting',
    topProxyDown: 'Proxy down',
    topHostReconn: 'Reconnecting to host',
    rejoinBtn: 'Join again',
    errProxyUnreachable: 'Local proxy ${addr} is not answering. Start your proxy client (Clash/mihomo), then Scan.',
    errProxyNoInternet: 'Proxy ${addr} answers but cannot reach the internet. Check that your proxy client is connected.',
    errRelayOffline: 'The relay did not answer. Check your network or the relay address.',
    errInviteMalformed: 'This invite code is incomplete or damaged. Ask the host to copy it again and paste all of it.',
    errNotInvite: 'This is not an invite code. Paste the code the host copied for you.',
    errRoomNotFound: 'This room no longer exists (closed or expired). Ask the host for a new invite.',
    errRoomTaken: 'Someone else has already joined this room.',
    errQuickFailed: 'The temporary tunnel could not start. Try again, or choose Self-Hosted under Relay.',
    createNeedsProxy: 'Needs a working local proxy: start Clash/mihomo, then Scan.',
    createNeedsInternet: 'The selected proxy cannot reach the internet: pick one that shows an exit.',
    exitSameWarn: "The selected proxy exits by ${ip}, this computer's own public IP. Fine in TUN/global mode; otherwise check it is not in direct mode.",
    expiresIn: 'Room expires in ${time}',
    roomExpired: 'Room expired',
    runningFor: 'Session running for ${time}',

    // ---- The host's control of their exit: usage and the speed limit
    usageLabel: 'Traffic',
    usageBoth: '↑ ${up} (${upRate}/s) · ↓ ${down} (${downRate}/s)',
    usageRates: '↑ ${up}/s · ↓ ${down}/s',
    usageTotals: '${up} sent · ${down} received',
    exitControlTitle: 'Traffic & limits',
    exitControlAria: 'Traffic, speed limit and destinations',
    limitLabel: 'Speed limit',
    limitOff: 'No limit',
    limitOther: 'Other',
    limitFieldAria: 'Speed limit in MB/s',
    alertLimitFail: 'Could not set the speed limit:\n',
    destTitle: 'Where the traffic goes',
    destEmpty: 'No connections yet',
    destUnknown: 'unknown (not SOCKS5)',
    destMeta: '${n} conn. · ${bytes}',
    destBlock: 'Block',
    destBlockAria: 'Block ${dest} for the rest of the session',
    destBlocked: 'Blocked',
    alertBlockFail: 'Could not block:\n',
    hostSeesNote:
      'The host can see the names of the sites you connect to and how much data flows, not the content of secure (https) pages.',
  },
  zh: {
    brandTitle: 'Veloway · 汇径',
    shareTab: '共享网络',
    joinTab: '加入房间',
    localProxy: '本地代理',
    scan: '扫描',
    scanningProxies: '正在扫描本地代理…',
    noProxy: '未检测到 — 请先启动 Clash / mihomo 后点扫描',
    exitPrefix: '出口 ',
    noInternet: '无外网',
    relayTitle: '中继',
    optQuick: '临时',
    optPublic: '默认',
    optCustom: '自建',
    workerAria: '自建中继地址',
    workerPlaceholder: EXAMPLE_WORKER_URL,
    relayZeroLogin: '就绪 · 免登录',
    relayConnected: '已连通 · ${ms}ms',
    relayOffline: '未连通',
    relayChecking: '检测中…',
    relayEnterUrl: '请输入自建地址',
    createRoom: '创建房间',
    startingQuick: '正在拉起临时通道…',
    checkingProxy: '正在检测代理…',
    inviteLabel: '邀请码',
    invitePlaceholder: '粘贴完整邀请码',
    inviteHint: '邀请码包含加密密钥与通道地址，请完整粘贴。',
    joinRoom: '加入房间',
    joining: '正在加入…',
    roomKeyLabel: '房间码',
    copyInvite: '复制邀请码',
    copied: '已复制',
    keyHintHost: '复制内容含完整邀请码（房间码 + 加密密钥），仅发给信任的朋友。',
    waitPartnerTitle: '等待朋友加入',
    waitPartnerDesc: '请将上方复制的完整邀请码发给朋友。',
    waitApproveTitle: '等待房主批准',
    waitApproveDesc: '房主点击批准后即可连通。',
    sharingActive: '正在共享',
    sharingPaused: '共享已暂停',
    sharingDescOn: '对方流量正经由 ${addr} 转发 · ${n} 个活跃连接',
    sharingDescOff: '中继连接中断，重连成功前已自动阻断流量。',
    yourProxyExit: '你的代理出口',
    browserExit: '浏览器出口',
    verifiedSuffix: '${ip}（已验证）',
    expectPrefix: '预期 ${ip}',
    tunnelLabel: '加密隧道',
    tunNotStarted: '未启动',
    tunRelayConn: '中继已连接',
    tunReconnecting: '重连中',
    tunVerifying: '校验中…',
    tunVerified: '端到端加密 · 已验证',
    tunBlocked: '已阻断',
    tunStarting: '启动中…',
    relayRowLabel: '中继',
    relayDefaultVal: '默认',
    cameraLabel: '摄像头',
    camDetecting: '检测中…',
    camAvailable: '可用',
    camNone: '未检测到',
    syncWarn: '信令暂时中断，正在重试… 若超过 1 分钟未恢复将自动撤销共享。',
    tempChrome: '临时 Chrome',
    chromeRunning: '运行中 · 独立隔离目录 · 仅走加密隧道',
    chromeReady: '就绪 · 全新空白环境',
    chromeBlocked: '出口验证通过前保持锁定',
    launchChrome: '打开 Chrome',
    closeChrome: '关闭 Chrome',
    endSession: '结束会话',
    sessionEndedTitle: '会话已结束',
    defaultEndReason: '本次会话已结束。',
    stepSkipped: '— 无需执行',
    stepDone: '✓ 已完成',
    stepFailed: '✗ 失败',
    newSession: '新会话',
    modalTitle: '接入请求',
    modalBody: '有人凭你的邀请码请求借用网络。请确认是本人后再点批准。',
    modalScopeLabel: '对方获得权限',
    modalScopeVal: '仅本地代理 ${addr}，本机其他内容不可达',
    declineBtn: '拒绝并关房',
    approveBtn: '批准接入',
    topReady: '就绪',
    topReconn: '重连中…',
    topSigInt: '信令重连中',
    topWaiting: '等待中',
    topJoinReq: '待批准',
    topAwaitApp: '等待批准',
    topSharing: '共享中',
    topPaused: '已暂停',
    topConnHost: '已连通',
    topBlocked: '已阻断',
    topVerifying: '校验网络中',
    alertRelayFail: '自建中继无响应，请检查地址（按回车测试）或切回「临时」。',
    alertCreateFail: '无法创建房间：\n',
    alertJoinFail: '无法加入房间：\n',
    alertApproveFail: '批准失败：\n',
    alertLeaveFail: '结束会话出错：\n',
    alertBrowser: '浏览器：',

    // ---- Live states, errors beside their controls, timers (added keys)
    sharingStarting: '正在启动共享…',
    sharingDescStarting: '正在建立到中继的加密连接…',
    sharingBroken: '共享中断',
    sharingDescProxyDown: '本地代理 ${addr} 无响应。请重新启动它，恢复后共享会自动继续。',
    topStarting: '启动中',
    topProxyDown: '代理无响应',
    topHostReconn: '正在重连房主',
    rejoinBtn: '重新加入',
    errProxyUnreachable: '本地代理 ${addr} 无响应，请先启动代理客户端（Clash / mihomo）再点扫描。',
    errProxyNoInternet: '代理 ${addr} 可连接但无法访问外网，请检查代理客户端是否已连上节点。',
    errRelayOffline: '中继无响应，请检查网络或中继地址。',
    errInviteMalformed: '邀请码不完整或已损坏，请让房主重新复制并完整粘贴。',
    errNotInvite: '这不是邀请码，请粘贴房主复制给你的邀请码。',
    errRoomNotFound: '房间已不存在（已关闭或已过期），请让房主重新发送邀请码。',
    errRoomTaken: '此房间已有其他人加入。',
    errQuickFailed: '临时通道未能启动。请重试，或在「中继」中选择「自建」。',
    createNeedsProxy: '需要可用的本地代理：请先启动 Clash / mihomo 后点扫描。',
    createNeedsInternet: '所选代理无法访问外网，请选择显示了出口的代理。',
    exitSameWarn: '所选代理的出口 ${ip} 与本机公网 IP 相同（若开启了 TUN / 全局模式属正常现象，否则请检查代理是否处于直连模式）。',
    expiresIn: '房间将在 ${time} 后过期',
    roomExpired: '房间已过期',
    runningFor: '会话已进行 ${time}',

    // ---- The host's control of their exit: usage and the speed limit
    usageLabel: '流量',
    usageBoth: '↑ ${up}（${upRate}/s）· ↓ ${down}（${downRate}/s）',
    usageRates: '↑ ${up}/s · ↓ ${down}/s',
    usageTotals: '已发送 ${up} · 已接收 ${down}',
    exitControlTitle: '流量与限速',
    exitControlAria: '流量、限速与去向',
    limitLabel: '限速',
    limitOff: '不限速',
    limitOther: '自定义',
    limitFieldAria: '限速（MB/s）',
    alertLimitFail: '无法设置限速：\n',
    destTitle: '流量去向',
    destEmpty: '暂无连接',
    destUnknown: '未知（非 SOCKS5）',
    destMeta: '${n} 次连接 · ${bytes}',
    destBlock: '阻止',
    destBlockAria: '本次会话中阻止 ${dest}',
    destBlocked: '已阻止',
    alertBlockFail: '无法阻止：\n',
    hostSeesNote: '房主可以看到你访问的网站名称和流量大小，但看不到加密（https）网页的内容。',
  },
};

// Texts that name the machine differently on a Mac; the service reports its
// platform in the status answer (the other platforms keep the tables above).
const MACOS_TEXTS = {
  en: {
    modalScopeVal: 'Your proxy ${addr} — nothing else on this Mac',
    exitSameWarn: "The selected proxy exits by ${ip}, this Mac's own public IP. Fine in TUN/global mode; otherwise check it is not in direct mode.",
  },
};

// The service's own English texts that have a Chinese rendering.
const SERVER_TEXT_ZH = new Map([
  [
    "Proxy exit matches this Mac's public IP. Fine if your proxy runs in TUN/global mode; otherwise check it is not in direct mode.",
    '代理出口 IP 与本机公网 IP 相同（若开启了 TUN / 全局模式属正常现象，否则请检查代理是否处于直连模式）。',
  ],
  ["Verifying the host's network exit…", '正在校验房主的网络出口…'],
  ["Lost the host's network. Browser traffic is blocked until it recovers.", '与房主网络断开，恢复前浏览器流量已自动阻断。'],
  [
    "The host's exit IP is the same as your own public IP (same network or VPN node?).",
    '房主出口 IP 与你本机公网 IP 相同（可能在同一网络或使用了相同节点）。',
  ],
  ['You ended the session.', '你已结束本次会话。'],
  ['The host declined or closed the room.', '房主拒绝了请求或已关闭房间。'],
  ['The host ended the session or the room expired.', '房主已结束共享或房间已过期。'],
  ['Your partner left or the room expired.', '对方已离开或房间已到期。'],
  ['Lost contact with the signaling server for over a minute; access was revoked.', '信令连接中断超过 1 分钟，已自动收回访问权限。'],
  ['Stop sharing your proxy (all partner connections cut)', '停止共享本地代理（已切断所有连接）'],
  ['Stop sharing your proxy', '停止共享本地代理'],
  ['Close the encrypted tunnel port', '关闭本地加密隧道端口'],
  ['Quit the temporary Chrome and delete its profile', '关闭临时 Chrome 并彻底擦除浏览数据'],
  ['Quit the temporary Chrome', '关闭临时 Chrome'],
  ['Close the room on the server', '在信令端销毁房间'],
  ['Destroy temporary ' + QUICK_TUNNEL_DOMAIN + ' tunnel', '销毁临时 ' + QUICK_TUNNEL_DOMAIN + ' 穿透通道'],
  ['will retry; the server also drops it within 45s of no contact', '稍后自动重试；无心跳 45 秒后也会自动销毁'],
  [
    "Proxy exit matches this computer's public IP. Fine if your proxy runs in TUN/global mode; otherwise check it is not in direct mode.",
    '代理出口 IP 与本机公网 IP 相同（若开启了 TUN / 全局模式属正常现象，否则请检查代理是否处于直连模式）。',
  ],
  [
    'You were away (asleep or offline) for too long and the room expired. Join again with the same invite; the host approves again.',
    '本机离开（休眠或断网）过久，房间已过期。可用同一邀请码重新加入，房主需再次批准。',
  ],
  [
    'You were away (asleep or offline) for too long and the room expired. Create a new room to share again.',
    '本机离开（休眠或断网）过久，房间已过期。如需继续共享，请重新创建房间。',
  ],
]);

// Service texts that carry a detail after a fixed English opening.
const SERVER_PREFIX_ZH = [
  ['Cannot reach the internet through the host: ', '无法经房主代理访问外网：'],
  ['Relay link down, reconnecting (partner traffic is blocked): ', '中继断开重连中（期间已阻断流量）：'],
  ['Your local proxy is not answering; sharing is broken until it is back: ', '本地代理无响应，恢复前共享中断：'],
];

// Service texts with a value inside them.
const SERVER_PATTERN_ZH = [
  [/^Exit IP differs from the host's \((.*)\); their proxy may rotate nodes\.$/, (m) => `出口 IP 与房主记录的（${m[1]}）不同，对方代理可能在轮换节点。`],
];

// ---- Page state ----------------------------------------------------------------

let currentSession = null;
let lastEnded = null;
let lastProxies = null;
let proxiesScanning = false;
let lastHealth = null;
let relayBusy = false;
let createBusyMode = '';
let joinBusy = false;
let cameraInfo = null;
let pollTimer = null;
let mutationBusy = false;
let uiEpoch = 0;
let selectedProxy = DEFAULT_PROXY;
let relay = { mode: 'quick', customWorkerUrl: '', publicAvailable: false };
let relayChoice = 'quick';
let lang = detectLang();
// A Chrome launch or close is in flight; keeps polls from re-enabling the button.
let chromeBusy = false;
let copiedTimer = null;
// The service's platform ("linux", "macos") and this machine's public
// address, from the status answer.
let hostPlatform = '';
let ownPublicIp = '';
// The invite of the latest successful join: Join again sends it once more.
let lastJoinInvite = '';
// The last error of each action, as the service sent it, shown beside the
// action's control until its next attempt.
const actionErrors = {};
// Where the keyboard focus was before the join-request dialog took it.
let modalReturnFocus = null;
let sessionClockTimer = null;
// A speed-limit change is in flight; the "Other" field is open; the host's
// exit-control card is open in place of the metrics.
let limitBusy = false;
let limitOtherOpen = false;
let exitControlOpen = false;
// The host's destinations as last reported, newest first; a block is in flight.
let destinations = [];
let destinationsOf = '';
let blockBusy = false;

// ---- Small helpers -----------------------------------------------------------

function $(id) {
  return document.getElementById(id);
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// A field of a service record as text: absent or null becomes empty.
function text(v) {
  return v === undefined || v === null ? '' : String(v);
}

function setText(id, value) {
  $(id).textContent = value;
}

function show(id, visible) {
  $(id).classList.toggle('hidden', !visible);
}

function errorMessage(err) {
  return err && err.message ? err.message : String(err);
}

// ---- Language ------------------------------------------------------------------

function detectLang() {
  try {
    const stored = window.localStorage.getItem(LANG_STORAGE_KEY);
    if (stored === 'zh' || stored === 'en') return stored;
  } catch (_) {
    // No storage: the web view's language decides.
  }
  const wanted = String(navigator.language || '').toLowerCase();
  return wanted.startsWith('zh') ? 'zh' : 'en';
}

function t(key, params) {
  const table = lang === 'zh' ? I18N.zh : I18N.en;
  const mac = hostPlatform === 'macos' ? MACOS_TEXTS[lang === 'zh' ? 'zh' : 'en'] : undefined;
  let s = mac && mac[key] !== undefined ? mac[key] : table[key];
  if (s === undefined) s = I18N.en[key] !== undefined ? I18N.en[key] : key;
  if (params) {
    s = s.replace(/\$\{(\w+)\}/g, (whole, name) => (name in params ? text(params[name]) : whole));
  }
  return s;
}

function translateServerText(s) {
  const msg = text(s);
  if (lang !== 'zh' || msg === '') return msg;
  const whole = SERVER_TEXT_ZH.get(msg);
  if (whole !== undefined) return whole;
  for (const [en, zh] of SERVER_PREFIX_ZH) {
    if (msg.startsWith(en)) return zh + msg.slice(en.length);
  }
  for (const [re, zh] of SERVER_PATTERN_ZH) {
    const m = msg.match(re);
    if (m) return zh(m);
  }
  return msg;
}

// ---- API -------------------------------------------------------------------------

// One call to the local API. Fails with the trimmed body of a non-2xx answer
// (or its status text), on a timeout, and on a body that is not JSON.
async function api(path, options = {}) {
  const init = {
    method: options.method || 'GET',
    headers: { 'Content-Type': 'application/json' },
    cache: 'no-store',
  };
  if (options.body !== undefined) {
    init.body = typeof options.body === 'string' ? options.body : JSON.stringify(options.body);
  }
  const controller = new AbortController();
  const timeoutMs = options.timeoutMs || CALL_TIMEOUT_MS;
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  init.signal = controller.signal;
  try {
    const res = await fetch('/api' + path, init);
    const body = await res.text();
    if (!res.ok) {
      const msg = body.trim();
      throw new Error(msg || res.statusText || 'HTTP ' + res.status);
    }
    return JSON.parse(body);
  } catch (err) {
    if (err && err.name === 'AbortError') throw new Error('no answer from the application');
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

function post(path, body) {
  return api(path, { method: 'POST', body: body === undefined ? '' : body });
}

// ---- Polling -------------------------------------------------------------------

function startPolling() {
  const loop = async () => {
    try {
      await poll();
    } catch (_) {
      // A rendering fault must not stop the polls.
    }
    pollTimer = setTimeout(loop, POLL_INTERVAL_MS);
  };
  loop();
}

async function poll() {
  const epoch = uiEpoch;
  if (mutationBusy) return;
  let failed = false;
  try {
    const data = await api('/session', { timeoutMs: POLL_TIMEOUT_MS });
    if (!isObject(data)) throw new Error('malformed session answer');
    if (!mutationBusy && epoch === uiEpoch) {
      if (isObject(data.session)) {
        renderSession(data.session);
      } else if (currentSession) {
        showEnded(isObject(data.ended) ? data.ended : null);
      }
    }
  } catch (_) {
    failed = true;
  }
  try {
    await pollDestinations(epoch);
  } catch (_) {
    failed = true;
  }
  try {
    const status = await api('/status', { timeoutMs: POLL_TIMEOUT_MS });
    if (!mutationBusy && epoch === uiEpoch) updateStatus(status);
  } catch (_) {
    failed = true;
  }
  if (failed) setText('status-text', t('topReconn'));
}

// Runs one action that changes the session. A second action while one is in
// flight is dropped, and every poll answer asked for before or during it is
// discarded, so a stale answer never overwrites what the action rendered.
async function mutate(action) {
  if (mutationBusy) return;
  mutationBusy = true;
  uiEpoch++;
  try {
    await action();
  } finally {
    mutationBusy = false;
    uiEpoch++;
  }
}

// ---- Local proxies ---------------------------------------------------------------

async function refreshProxies() {
  proxiesScanning = true;
  renderProxyList();
  let list = [];
  try {
    const answer = await api('/proxy/probe');
    if (Array.isArray(answer)) list = answer.filter((p) => isObject(p) && text(p.address) !== '');
  } catch (_) {
    // Shown like an empty answer.
  }
  proxiesScanning = false;
  lastProxies = list;
  // The first proxy that reaches the internet, else the first one found.
  const working = list.find((p) => text(p.exitIp) !== '') || list[0];
  selectedProxy = working ? text(working.address) : DEFAULT_PROXY;
  renderProxyList();
}

// A clickable row is a button, so that Tab reaches it.
function proxyRow(address, meta, clickable = false) {
  const row = document.createElement(clickable ? 'button' : 'div');
  if (clickable) row.type = 'button';
  row.className = 'proxy-item';
  if (address !== null) {
    const addr = document.createElement('span');
    addr.className = 'proxy-address';
    addr.textContent = address;
    row.appendChild(addr);
  }
  const m = document.createElement('span');
  m.className = 'proxy-meta';
  m.textContent = meta;
  row.appendChild(m);
  return row;
}

function renderProxyList() {
  const list = $('proxy-list');
  list.replaceChildren();
  renderCreateGate();
  renderProxyWarning();
  if (proxiesScanning) {
    const row = proxyRow(null, t('scanningProxies'));
    row.classList.add('static');
    list.appendChild(row);
    return;
  }
  if (!lastProxies || lastProxies.length === 0) {
    const row = proxyRow(DEFAULT_PROXY, t('noProxy'));
    row.classList.add('selected', 'static');
    list.appendChild(row);
    return;
  }
  // Every proxy found stays in view: beyond three the rows get compact.
  list.classList.toggle('compact', lastProxies.length > 3);
  for (const p of lastProxies) {
    const address = text(p.address);
    const exit = text(p.exitIp);
    const meta = text(p.latencyMs) + 'ms · ' + (exit ? t('exitPrefix') + exit : t('noInternet'));
    const row = proxyRow(address, meta, true);
    const chosen = address === selectedProxy;
    row.classList.toggle('selected', chosen);
    row.setAttribute('aria-pressed', chosen ? 'true' : 'false');
    row.addEventListener('click', () => {
      selectedProxy = address;
      renderProxyList();
    });
    list.appendChild(row);
  }
}

// ---- Relay choice ----------------------------------------------------------------

function setRelayState(state, label) {
  const cls = { ok: 'active', bad: 'failed', busy: 'waiting' }[state] || 'ready';
  $('relay-dot').className = 'status-indicator ' + cls;
  setText('relay-state-text', label);
}

function setRelayTooltip(tip) {
  $('relay-state').title = tip;
}

function renderRelay() {
  const publicAvailable = relay.publicAvailable === true;
  show('relay-opt-public', publicAvailable);
  $('relay-opt-public').disabled = !publicAvailable;
  for (const mode of ['quick', 'public', 'custom']) {
    const opt = $('relay-opt-' + mode);
    const chosen = mode === relayChoice;
    opt.classList.toggle('selected', chosen);
    opt.setAttribute('aria-checked', chosen ? 'true' : 'false');
  }
  show('input-worker-url', relayChoice === 'custom');
}

function refreshRelayStatusLabel() {
  const field = $('input-worker-url');
  if (relayBusy) {
    setRelayState('busy', t('relayChecking'));
  } else if (relayChoice === 'quick') {
    setRelayState('ok', t('relayZeroLogin'));
    setRelayTooltip(QUICK_TUNNEL_DOMAIN);
  } else if (relayChoice === 'custom' && field.value.trim() === '' && text(relay.customWorkerUrl) === '') {
    setRelayState('neutral', t('relayEnterUrl'));
    setRelayTooltip('');
  } else {
    showHealth(lastHealth);
  }
}

function showHealth(h) {
  lastHealth = isObject(h) ? h : null;
  if (lastHealth && lastHealth.ok === true && lastHealth.url === QUICK_TUNNEL_DOMAIN) {
    setRelayState('ok', t('relayZeroLogin'));
  } else if (lastHealth && lastHealth.ok === true) {
    setRelayState('ok', t('relayConnected', { ms: text(lastHealth.latencyMs) }));
  } else {
    setRelayState('bad', t('relayOffline'));
  }
  setRelayTooltip(lastHealth ? text(lastHealth.error) || text(lastHealth.url) : '');
}

function quickHealth() {
  return { ok: true, url: QUICK_TUNNEL_DOMAIN, worker: true, latencyMs: 0 };
}

function takeRelayView(view) {
  if (!isObject(view)) return;
  relay = {
    mode: text(view.mode),
    customWorkerUrl: text(view.customWorkerUrl),
    publicAvailable: view.publicAvailable === true,
  };
}

async function loadRelay() {
  // Until the saved choice is known the status line says it is checking.
  relayBusy = true;
  refreshRelayStatusLabel();
  try {
    takeRelayView(await api('/relay'));
  } catch (_) {
    // Keep the initial settings.
  }
  relayChoice = relay.mode || (relay.publicAvailable ? 'public' : 'quick');
  $('input-worker-url').value = relay.customWorkerUrl;
  renderRelay();
  if (relayChoice === 'quick') {
    relayBusy = false;
    lastHealth = quickHealth();
    refreshRelayStatusLabel();
    return;
  }
  if (relayChoice === 'custom' && relay.customWorkerUrl === '') {
    relayBusy = false;
    refreshRelayStatusLabel();
    return;
  }
  let health = null;
  try {
    health = await post('/relay/check', '{}');
  } catch (_) {
    health = null;
  }
  relayBusy = false;
  showHealth(health);
}

async function applyRelay(mode, url) {
  relayBusy = true;
  refreshRelayStatusLabel();
  let answer;
  try {
    answer = await post('/relay', { mode, url });
    if (!isObject(answer)) throw new Error('malformed relay answer');
  } catch (err) {
    const msg = errorMessage(err);
    answer = { config: relay, health: { ok: false, url: '', error: msg }, error: msg };
  }
  relayBusy = false;
  takeRelayView(answer.config);
  renderRelay();
  showHealth(answer.health);
  const failed = text(answer.error) !== '';
  $('input-worker-url').classList.toggle('invalid', failed && mode === 'custom');
  return !failed;
}

function chooseRelay(mode) {
  if (mode !== 'quick' && mode !== 'public' && mode !== 'custom') return undefined;
  if (mode === 'public' && relay.publicAvailable !== true) return undefined;
  relayChoice = mode;
  renderRelay();
  const field = $('input-worker-url');
  if (mode === 'custom') {
    if (field.value.trim() !== '') return saveCustomRelay();
    refreshRelayStatusLabel();
    field.focus();
    return undefined;
  }
  field.classList.remove('invalid');
  return applyRelay(mode, '');
}

async function saveCustomRelay() {
  const field = $('input-worker-url');
  const url = field.value.trim();
  if (url === '') {
    field.focus();
    return false;
  }
  const ok = await applyRelay('custom', url);
  if (ok) field.value = relay.customWorkerUrl;
  return ok;
}

// Makes sure the relay the radio group shows is the one the service will use.
async function relayReady() {
  if (relayChoice === 'custom') {
    if (relay.mode === 'custom' && $('input-worker-url').value.trim() === relay.customWorkerUrl) return true;
    return saveCustomRelay();
  }
  if (relay.mode === relayChoice) return true;
  return applyRelay(relayChoice, '');
}

// ---- Session actions ---------------------------------------------------------------

function createRoom() {
  if (createGateReason() !== '') return undefined;
  return mutate(async () => {
    setActionError('create', '');
    if (!(await relayReady())) {
      setActionError('create', { key: 'alertRelayFail' });
      window.alert(t('alertRelayFail'));
      return;
    }
    const btn = $('btn-create-room');
    btn.disabled = true;
    createBusyMode = relayChoice === 'quick' ? 'quick' : 'other';
    btn.textContent = t(createBusyMode === 'quick' ? 'startingQuick' : 'checkingProxy');
    try {
      renderSession(await post('/room/create', { proxy: selectedProxy }));
    } catch (err) {
      setActionError('create', errorMessage(err));
      window.alert(t('alertCreateFail') + errorMessage(err));
    } finally {
      createBusyMode = '';
      btn.textContent = t('createRoom');
      renderCreateGate();
    }
  });
}

function joinRoom() {
  const field = $('input-room-key');
  const invite = field.value.trim();
  if (invite === '') {
    field.focus();
    return undefined;
  }
  return mutate(async () => {
    const btn = $('btn-join-room');
    setActionError('join', '');
    joinBusy = true;
    btn.disabled = true;
    btn.textContent = t('joining');
    try {
      renderSession(await post('/room/join', { invite }));
      lastJoinInvite = invite;
    } catch (err) {
      setActionError('join', errorMessage(err));
      window.alert(t('alertJoinFail') + errorMessage(err));
    } finally {
      joinBusy = false;
      btn.disabled = false;
      btn.textContent = t('joinRoom');
    }
  });
}

function approveJoin() {
  return mutate(async () => {
    setActionError('approve', '');
    try {
      renderSession(await post('/room/approve'));
    } catch (err) {
      setActionError('approve', errorMessage(err));
      window.alert(t('alertApproveFail') + errorMessage(err));
    }
  });
}

// Declining closes the room, so the partner gets a definite answer.
function rejectJoin() {
  return leaveRoom();
}

function leaveRoom() {
  return mutate(async () => {
    showApprovalModal(false);
    setActionError('leave', '');
    try {
      const results = await post('/leave');
      showEnded({ reason: 'You ended the session.', results: Array.isArray(results) ? results : [] });
    } catch (err) {
      setActionError('leave', errorMessage(err));
      window.alert(t('alertLeaveFail') + errorMessage(err));
    }
  });
}

async function toggleChrome() {
  if (chromeBusy) return;
  const btn = $('btn-chrome');
  chromeBusy = true;
  btn.disabled = true;
  setActionError('chrome', '');
  const epoch = uiEpoch;
  try {
    if (currentSession && currentSession.chromeRunning === true) {
      await post('/chrome/close');
    } else {
      await post('/chrome/launch', { url: CHROME_START_PAGE });
    }
    const data = await api('/session', { timeoutMs: POLL_TIMEOUT_MS });
    // An End Session meanwhile has rendered newer state than this answer.
    if (!mutationBusy && epoch === uiEpoch && isObject(data) && isObject(data.session)) {
      renderSession(data.session);
    }
  } catch (err) {
    setActionError('chrome', errorMessage(err));
    window.alert(t('alertBrowser') + errorMessage(err));
  } finally {
    chromeBusy = false;
    btn.disabled = false;
    if (currentSession) renderSession(currentSession);
  }
}

async function writeClipboard(value) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch (_) {
    // Fall back to the selection below (web views without the async clipboard).
  }
  const area = document.createElement('textarea');
  area.value = value;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  area.style.userSelect = 'text';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (_) {
    ok = false;
  }
  area.remove();
  return ok;
}

async function copyInvite() {
  if (!currentSession) return;
  const invite = text(currentSession.invite);
  if (invite === '') return;
  if (!(await writeClipboard(invite))) return;
  const badge = $('copy-badge');
  badge.dataset.copied = '1';
  badge.textContent = t('copied');
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(() => {
    badge.dataset.copied = '0';
    badge.textContent = t('copyInvite');
  }, COPIED_BADGE_MS);
}

// Enter runs the field's action, except while an input method composes: then
// Enter picks a candidate and must not submit.
function onEnter(field, action) {
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    if (e.isComposing || e.keyCode === 229) return;
    action();
  });
}

// ---- Rendering -------------------------------------------------------------------

function showView(id) {
  for (const view of document.querySelectorAll('.view')) {
    view.classList.toggle('active', view.id === id);
  }
}

function renderSession(session) {
  if (!isObject(session)) return;

  // 1. The session view shows this session.
  currentSession = session;
  showView('view-session');
  const host = session.role === 'REQUESTER';
  const st = text(session.state);
  const net = isObject(session.network) ? session.network : {};
  const netState = text(net.state);

  // 2. Room key, copy badge and hint.
  setText('display-room-key', text(session.roomKey) || '----');
  show('copy-badge', host);
  $('key-wrap').style.cursor = host ? 'pointer' : 'default';
  $('key-wrap').tabIndex = host ? 0 : -1;
  setText('key-hint', host ? t('keyHintHost') : '');

  // 3. Waiting card.
  show('waiting-card', (host && st === 'WAITING') || (!host && st === 'PENDING_APPROVAL'));
  setText('waiting-title', t(host ? 'waitPartnerTitle' : 'waitApproveTitle'));
  setText('waiting-desc', t(host ? 'waitPartnerDesc' : 'waitApproveDesc'));

  // 4. Join-request dialog.
  showApprovalModal(host && st === 'PENDING_APPROVAL');
  if (host) setText('modal-scope', t('modalScopeVal', { addr: text(net.proxyAddress) }));

  // 5. Sharing card.
  const online = net.relayOnline === true;
  const link = sharingLinkState(session);
  show('peer-active-card', host && st === 'ACTIVE');
  if (host && st === 'ACTIVE') renderSharingCard(net, link);

  renderExitControl(session);

  // 6./7. Metrics: exit and tunnel.
  let tunnelKey = 'tunNotStarted';
  let tunnelClass = '';
  if (host) {
    setText('metric-exit-label', t('yourProxyExit'));
    setText('metric-exit-ip', text(net.expectedExitIp) || '—');
    if (st === 'ACTIVE') {
      if (link === 'starting') [tunnelKey, tunnelClass] = ['tunStarting', 'status-connecting'];
      else if (online) [tunnelKey, tunnelClass] = ['tunRelayConn', 'status-connected'];
      else [tunnelKey, tunnelClass] = ['tunReconnecting', 'status-connecting'];
    }
  } else {
    setText('metric-exit-label', t('browserExit'));
    let exit = '—';
    if (netState === 'VERIFIED') exit = t('verifiedSuffix', { ip: text(net.exitIp) });
    else if (text(net.expectedExitIp) !== '') exit = t('expectPrefix', { ip: text(net.expectedExitIp) });
    setText('metric-exit-ip', exit);
    if (st === 'ACTIVE') {
      [tunnelKey, tunnelClass] = {
        CONNECTING: ['tunVerifying', 'status-connecting'],
        VERIFIED: ['tunVerified', 'status-connected'],
        FAILED: ['tunBlocked', 'status-disconnected'],
      }[netState] || ['tunStarting', 'status-connecting'];
      // A verified tunnel whose relay link is down carries nothing now.
      if (netState === 'VERIFIED' && partnerLinkDown(session)) {
        [tunnelKey, tunnelClass] = ['tunReconnecting', 'status-connecting'];
      }
    }
  }
  setText('metric-tunnel', t(tunnelKey));
  $('metric-tunnel').className = 'metric-val' + (tunnelClass ? ' ' + tunnelClass : '');

  // 8. Camera and relay.
  updateCameraLabel();
  setText('metric-relay', text(session.relay) || t('relayDefaultVal'));

  // 9. Note box: errors beat warnings beat sync problems.
  const msg = translateServerText(net.message);
  const warn = translateServerText(net.warning);
  let note = '';
  let level = '';
  const hostBroken = host && st === 'ACTIVE' && (link === 'proxyDown' || link === 'paused');
  if (msg !== '' && (netState === 'FAILED' || hostBroken)) {
    [note, level] = [msg, 'error'];
  } else if (msg !== '') {
    note = msg;
  } else if (warn !== '') {
    [note, level] = [warn, 'warn'];
  } else if (text(session.syncError) !== '') {
    [note, level] = [t('syncWarn'), 'warn'];
  }
  const noteBox = $('net-note');
  noteBox.className = 'net-note' + (level ? ' ' + level : '') + (note ? '' : ' hidden');
  noteBox.textContent = note;
  noteBox.title = note;

  // 10. The partner's browser card.
  show('operator-tools', !host && st === 'ACTIVE');
  const btn = $('btn-chrome');
  if (session.chromeRunning === true) {
    setText('chrome-status-text', t('chromeRunning'));
    btn.textContent = t('closeChrome');
    btn.classList.replace('btn-secondary', 'btn-danger');
    btn.disabled = chromeBusy;
  } else {
    setText('chrome-status-text', t(netState === 'VERIFIED' ? 'chromeReady' : 'chromeBlocked'));
    btn.textContent = t('launchChrome');
    btn.classList.replace('btn-danger', 'btn-secondary');
    btn.disabled = chromeBusy || netState !== 'VERIFIED';
  }

  // 11. Top bar, the errors beside the controls, the session's clock.
  updateTopbar();
  renderActionErrors();
  renderSessionClock();
}

function updateCameraLabel() {
  let label;
  if (!cameraInfo) label = t('camDetecting');
  else if (cameraInfo.available === true) label = text(cameraInfo.name) || t('camAvailable');
  else label = t('camNone');
  setText('metric-camera', label);
}

function setTopbar(label, dot) {
  setText('status-text', label);
  $('status-dot').className = 'status-indicator ' + dot;
}

function updateTopbar() {
  const s = currentSession;
  if (!s) {
    setTopbar(t('topReady'), 'ready');
    return;
  }
  const host = s.role === 'REQUESTER';
  const st = text(s.state);
  const net = isObject(s.network) ? s.network : {};
  let label = st;
  let dot = 'waiting';
  if (text(s.syncError) !== '') {
    label = t('topSigInt');
  } else if (st === 'WAITING') {
    label = t('topWaiting');
  } else if (st === 'PENDING_APPROVAL') {
    label = t(host ? 'topJoinReq' : 'topAwaitApp');
  } else if (st === 'ACTIVE' && host) {
    [label, dot] = {
      proxyDown: [t('topProxyDown'), 'failed'],
      starting: [t('topStarting'), 'waiting'],
      online: [t('topSharing'), 'active'],
    }[sharingLinkState(s)] || [t('topPaused'), 'waiting'];
  } else if (st === 'ACTIVE') {
    const state = text(net.state);
    if (state === 'VERIFIED' && partnerLinkDown(s)) [label, dot] = [t('topHostReconn'), 'waiting'];
    else if (state === 'VERIFIED') [label, dot] = [t('topConnHost'), 'active'];
    else if (state === 'FAILED') [label, dot] = [t('topBlocked'), 'failed'];
    else [label, dot] = [t('topVerifying'), 'waiting'];
  }
  setTopbar(label, dot);
}

function updateStatus(status) {
  if (!isObject(status)) return;
  cameraInfo = isObject(status.camera) ? status.camera : { available: false };
  updateCameraLabel();
  const platform = text(status.platform);
  const ip = text(status.publicIp);
  if (platform !== hostPlatform || ip !== ownPublicIp) {
    hostPlatform = platform;
    ownPublicIp = ip;
    renderProxyWarning();
    if (currentSession) renderSession(currentSession);
  }
  if (!currentSession) updateTopbar();
}

function showEnded(ended) {
  currentSession = null;
  lastEnded = isObject(ended) ? ended : null;
  showApprovalModal(false);
  show('net-note', false);
  showView('view-cleanup');
  renderEndedView();
  updateTopbar();
  renderSessionClock();
}

function renderEndedView() {
  const ended = lastEnded || {};
  setText('end-reason', translateServerText(ended.reason) || t('defaultEndReason'));
  const list = $('cleanup-steps');
  list.replaceChildren();
  const results = Array.isArray(ended.results) ? ended.results : [];
  for (const r of results) {
    if (!isObject(r)) continue;
    const row = document.createElement('li');
    row.className = 'step-item';
    const name = document.createElement('span');
    name.className = 'step-name';
    const error = translateServerText(r.error);
    name.textContent = translateServerText(r.step) + (error ? ' — ' + error : '');
    const status = document.createElement('span');
    status.className = 'step-status';
    if (r.skipped === true) {
      status.textContent = t('stepSkipped');
      status.classList.add('skipped');
    } else if (r.success === true) {
      status.textContent = t('stepDone');
    } else {
      status.textContent = t('stepFailed');
      status.classList.add('failed');
    }
    row.append(name, status);
    list.appendChild(row);
  }
  show('btn-rejoin', ended.canRejoin === true);
}

function resetToIdle() {
  currentSession = null;
  lastEnded = null;
  showApprovalModal(false);
  $('input-room-key').value = '';
  showView('view-idle');
  updateTopbar();
  renderSessionClock();
}

function switchRole(role) {
  const requester = role === 'REQUESTER';
  $('role-tab-requester').classList.toggle('active', requester);
  $('role-tab-operator').classList.toggle('active', !requester);
  $('panel-requester').classList.toggle('active', requester);
  $('panel-operator').classList.toggle('active', !requester);
}

// ---- Live states of the data plane ----------------------------------------------

// The host's sharing as it is now: "proxyDown" (its own proxy fails its
// check), "starting" (the link to the relay has not come up for the first
// time yet), "online" or "paused" (the link is down).
function sharingLinkState(session) {
  const net = isObject(session.network) ? session.network : {};
  if (text(net.proxyError) !== '') return 'proxyDown';
  if (net.starting === true) return 'starting';
  return net.relayOnline === true ? 'online' : 'paused';
}

// The partner's tunnel cannot carry anything while this side cannot reach
// the relay or the relay reports the host's link down.
function partnerLinkDown(session) {
  const net = isObject(session.network) ? session.network : {};
  return text(session.syncError) !== '' || net.relayOnline !== true;
}

function renderSharingCard(net, link) {
  const addr = text(net.proxyAddress);
  const [titleKey, dot, desc] = {
    proxyDown: ['sharingBroken', 'failed', t('sharingDescProxyDown', { addr })],
    starting: ['sharingStarting', 'waiting', t('sharingDescStarting')],
    online: ['sharingActive', 'active', t('sharingDescOn', { addr, n: text(net.streams) || '0' })],
    paused: ['sharingPaused', 'waiting', t('sharingDescOff')],
  }[link];
  $('peer-active-card').dataset.tone = link;
  setText('peer-title', t(titleKey));
  $('peer-dot').className = 'status-indicator ' + dot;
  setText('peer-desc', desc);
}

// ---- Errors beside the controls that failed ---------------------------------------

// Where each action's last error is shown.
const ACTION_ERROR_BOXES = {
  create: 'create-error',
  join: 'join-error',
  approve: 'approve-error',
  leave: 'leave-error',
  chrome: 'chrome-error',
};

// What the page can say of a service message in the user's language; the
// message itself stays below it as the detail.
const KNOWN_ERRORS = [
  [/^local proxy (\S+) is not a working SOCKS5\/mixed port: /, (m) => t('errProxyUnreachable', { addr: m[1] })],
  [/^proxy (\S+) accepts connections but cannot reach the internet$/, (m) => t('errProxyNoInternet', { addr: m[1] })],
  [/^(start temporary Cloudflare tunnel: |quick tunnel is unavailable in this build)/, () => t('errQuickFailed')],
  [/^(cannot reach the host's relay |your Cloudflare Worker \(.*\) did not respond|create room: |join room: )/, () => t('errRelayOffline')],
  [/^this is not an invite code$/, () => t('errNotInvite')],
  [/^(invite code is |the relay address in this invite is invalid)/, () => t('errInviteMalformed')],
  [/^(room not found or expired|the room is no longer available)$/, () => t('errRoomNotFound')],
  [/^this room already has another participant$/, () => t('errRoomTaken')],
];

// { text, detail } for an action error: a page text (given by its key) or
// a service message, translated where it is recognised.
function describeError(value) {
  if (isObject(value)) return { text: t(value.key), detail: '' };
  const raw = text(value);
  for (const [re, say] of KNOWN_ERRORS) {
    const m = raw.match(re);
    if (m) return { text: say(m), detail: raw };
  }
  return { text: raw, detail: '' };
}

function setActionError(action, value) {
  if (value === '' || value === undefined || value === null) delete actionErrors[action];
  else actionErrors[action] = value;
  renderActionErrors();
}

function renderActionErrors() {
  for (const [action, id] of Object.entries(ACTION_ERROR_BOXES)) {
    const box = $(id);
    const value = actionErrors[action];
    show(id, value !== undefined);
    if (value === undefined) continue;
    const { text: said, detail } = describeError(value);
    box.querySelector('.action-error-text').textContent = said;
    const small = box.querySelector('.action-error-detail');
    small.textContent = detail;
    small.classList.toggle('hidden', detail === '');
  }
}

// ---- Checks before Create Room -------------------------------------------------------

// Why Create Room cannot run now, or "" when it can: a room needs a proxy
// that was found and reaches the internet.
function createGateReason() {
  if (proxiesScanning) return t('scanningProxies');
  if (!lastProxies || lastProxies.length === 0) return t('createNeedsProxy');
  const chosen = lastProxies.find((p) => text(p.address) === selectedProxy);
  if (!chosen || text(chosen.exitIp) === '') return t('createNeedsInternet');
  return '';
}

function renderCreateGate() {
  const reason = createGateReason();
  const btn = $('btn-create-room');
  btn.disabled = createBusyMode !== '' || reason !== '';
  setText('create-gate', reason);
  show('create-gate', reason !== '' && createBusyMode === '');
}

// The selected proxy leaves by this machine's own address: the partner
// would browse as this machine. Said before the room exists.
function renderProxyWarning() {
  const chosen = (lastProxies || []).find((p) => text(p.address) === selectedProxy);
  const exit = chosen ? text(chosen.exitIp) : '';
  const same = !proxiesScanning && exit !== '' && exit === ownPublicIp;
  setText('proxy-warning', same ? t('exitSameWarn', { ip: exit }) : '');
  show('proxy-warning', same);
}

// ---- Join again after this side was away ------------------------------------------

function rejoinSession() {
  const invite = lastJoinInvite;
  resetToIdle();
  switchRole('OPERATOR');
  const field = $('input-room-key');
  field.value = invite;
  if (invite === '') {
    field.focus();
    return undefined;
  }
  return joinRoom();
}

// ---- The join-request dialog holds the keyboard --------------------------------------

function modalOpen() {
  return !$('approval-modal').classList.contains('hidden');
}

// Shows or hides the dialog; while it is open everything behind it is inert
// and the keyboard stays inside it, and closing it gives focus back.
function showApprovalModal(visible) {
  const wasOpen = modalOpen();
  show('approval-modal', visible);
  for (const el of document.querySelectorAll('.topbar, .content')) el.inert = visible;
  if (visible && !wasOpen) {
    modalReturnFocus = document.activeElement;
    $('btn-approve-join').focus();
  } else if (!visible && wasOpen) {
    const back = modalReturnFocus;
    modalReturnFocus = null;
    if (back && back.isConnected && back.offsetParent !== null && !back.disabled) back.focus();
    else if (document.activeElement && $('approval-modal').contains(document.activeElement)) document.activeElement.blur();
  }
}

function onModalKey(e) {
  if (!modalOpen()) return;
  if (e.key === 'Escape') {
    // Neither approves nor declines: the request stays until answered.
    e.preventDefault();
    return;
  }
  if (e.key !== 'Tab') return;
  const stops = [...$('approval-modal').querySelectorAll('button')].filter((b) => !b.disabled);
  if (stops.length === 0) return;
  const i = stops.indexOf(document.activeElement);
  const next = e.shiftKey ? (i <= 0 ? stops.length - 1 : i - 1) : i < 0 || i === stops.length - 1 ? 0 : i + 1;
  e.preventDefault();
  stops[next].focus();
}

// ---- The window: drag area and keyboard ----------------------------------------------

// In the desktop window, a press on the top bar outside its controls moves
// the window: the shell is told through its message handler.
function onDragPress(e) {
  if (e.button !== 0) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velowayDrag;
  if (!handler || !(e.target instanceof Element)) return;
  if (getComputedStyle(e.target).getPropertyValue('--veloway-draggable').trim() !== 'drag') return;
  handler.postMessage('drag');
}

// The key box copies the invite with Enter or Space as with a click.
function onKeyBoxKey(e) {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  e.preventDefault();
  copyInvite();
}

// ---- Time left and time running ------------------------------------------------------

// "m:ss", or "h:mm:ss" from an hour on.
function formatDuration(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const sec = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

// While the room waits: how long until it expires; once active: how long
// the session has run. Ticks every second while a session is shown.
function renderSessionClock() {
  const s = currentSession;
  let label = '';
  if (s && text(s.state) === 'ACTIVE') {
    const since = Date.parse(text(s.activeSince));
    if (!Number.isNaN(since)) label = t('runningFor', { time: formatDuration(Date.now() - since) });
  } else if (s) {
    const until = Date.parse(text(s.expiresAt));
    if (!Number.isNaN(until)) {
      const left = until - Date.now();
      label = left > 0 ? t('expiresIn', { time: formatDuration(left) }) : t('roomExpired');
    }
  }
  setText('session-clock', label);
  show('session-clock', label !== '');
  if (s && !sessionClockTimer) sessionClockTimer = setInterval(renderSessionClock, 1000);
  if (!s && sessionClockTimer) {
    clearInterval(sessionClockTimer);
    sessionClockTimer = null;
  }
}

// ---- Language switch -------------------------------------------------------------

function toggleLang() {
  lang = lang === 'zh' ? 'en' : 'zh';
  try {
    window.localStorage.setItem(LANG_STORAGE_KEY, lang);
  } catch (_) {
    // The choice then lasts until the window closes.
  }
  applyI18n();
}

const STATIC_LABELS = [
  ['role-tab-requester', 'shareTab'],
  ['role-tab-operator', 'joinTab'],
  ['title-local-proxy', 'localProxy'],
  ['btn-scan-proxy', 'scan'],
  ['relay-group-label', 'relayTitle'],
  ['label-opt-quick', 'optQuick'],
  ['label-opt-public', 'optPublic'],
  ['label-opt-custom', 'optCustom'],
  ['label-invite-code', 'inviteLabel'],
  ['hint-invite-code', 'inviteHint'],
  ['label-room-key', 'roomKeyLabel'],
  ['metric-tunnel-label', 'tunnelLabel'],
  ['metric-relay-label', 'relayRowLabel'],
  ['metric-camera-label', 'cameraLabel'],
  ['label-temp-chrome', 'tempChrome'],
  ['btn-leave-room', 'endSession'],
  ['title-session-ended', 'sessionEndedTitle'],
  ['btn-new-session', 'newSession'],
  ['modal-title-text', 'modalTitle'],
  ['modal-body-text', 'modalBody'],
  ['modal-scope-label', 'modalScopeLabel'],
  ['btn-decline-join', 'declineBtn'],
  ['btn-approve-join', 'approveBtn'],
];

function applyI18n() {
  const zh = lang === 'zh';
  document.documentElement.lang = zh ? 'zh-CN' : 'en';
  document.title = t('brandTitle');
  setText('brand-title', t('brandTitle'));

  const langBtn = $('btn-lang');
  langBtn.textContent = zh ? 'EN' : '中文';
  langBtn.lang = zh ? 'en' : 'zh-CN';
  langBtn.setAttribute('aria-label', zh ? 'Switch to English' : '切换为中文');

  for (const [id, key] of STATIC_LABELS) setText(id, t(key));
  const worker = $('input-worker-url');
  worker.setAttribute('aria-label', t('workerAria'));
  worker.placeholder = t('workerPlaceholder');
  $('input-room-key').placeholder = t('invitePlaceholder');

  let createKey = 'createRoom';
  if (createBusyMode === 'quick') createKey = 'startingQuick';
  else if (createBusyMode === 'other') createKey = 'checkingProxy';
  setText('btn-create-room', t(createKey));
  setText('btn-join-room', t(joinBusy ? 'joining' : 'joinRoom'));
  // The badge follows the language also while it says "copied".
  const badge = $('copy-badge');
  badge.textContent = t(badge.dataset.copied === '1' ? 'copied' : 'copyInvite');
  $('key-wrap').setAttribute('aria-label', t('copyInvite'));
  setText('btn-rejoin', t('rejoinBtn'));
  applyExitControlLabels();

  renderProxyList();
  renderRelay();
  refreshRelayStatusLabel();
  updateCameraLabel();
  if (currentSession) renderSession(currentSession);
  else if ($('view-cleanup').classList.contains('active')) renderEndedView();
  updateTopbar();
  renderActionErrors();
  renderSessionClock();
}

// ---- The host's control of their exit: usage and the speed limit -------------------

// The limits offered as buttons, in bytes per second; "Other" takes any value
// in MB/s.
const LIMIT_CHOICES = [0, 1000000, 5000000, 20000000];

// A byte count in the units people read: B, KB, MB, GB (powers of 1000).
function formatBytes(n) {
  const v = Math.max(0, Number(n) || 0);
  for (const [unit, size] of [['GB', 1e9], ['MB', 1e6], ['KB', 1e3]]) {
    if (v >= size) {
      const x = v / size;
      return (x < 100 ? x.toFixed(1) : String(Math.round(x))) + ' ' + unit;
    }
  }
  return Math.round(v) + ' B';
}

// Usage on the host's sharing card (the rates, which open the exit-control
// card with the totals and the limit) and on the partner's network card.
function renderExitControl(session) {
  const host = session.role === 'REQUESTER';
  const active = text(session.state) === 'ACTIVE';
  const net = isObject(session.network) ? session.network : {};
  const rate = (v) => formatBytes(v);
  show('metric-row-usage', !host && active);
  // While connected through the host, the partner is told what the host sees.
  const connected = !host && active && text(net.state) !== 'FAILED';
  show('partner-privacy-note', connected);
  setText('partner-privacy-note', connected ? t('hostSeesNote') : '');
  if (!host) {
    setText('metric-usage', t('usageBoth', { up: formatBytes(net.bytesUp), upRate: rate(net.rateUp), down: formatBytes(net.bytesDown), downRate: rate(net.rateDown) }));
  }
  const open = host && active && exitControlOpen;
  show('exit-control-card', open);
  show('metrics-card', !open);
  $('btn-exit-control').setAttribute('aria-expanded', open ? 'true' : 'false');
  $('btn-exit-control').classList.toggle('open', open);
  if (!host) return;
  // A list from an earlier session is not this one's.
  if (text(session.id) !== destinationsOf) {
    destinationsOf = text(session.id);
    destinations = [];
  }
  const limit = Number(net.limitBytesPerSecond) || 0;
  setText('host-usage', t('usageRates', { up: rate(net.rateUp), down: rate(net.rateDown) }));
  setText('host-totals', t('usageTotals', { up: formatBytes(net.bytesUp), down: formatBytes(net.bytesDown) }));
  renderLimit(limit);
  renderDestinations();
}

function toggleExitControl() {
  exitControlOpen = !exitControlOpen;
  if (currentSession) renderSession(currentSession);
  if (exitControlOpen) pollDestinations(uiEpoch).catch(() => {});
}

// The destinations are asked for only while the host has the card open.
async function pollDestinations(epoch) {
  const s = currentSession;
  if (!s || s.role !== 'REQUESTER' || text(s.state) !== 'ACTIVE' || !exitControlOpen) return;
  const list = await api('/destinations', { timeoutMs: POLL_TIMEOUT_MS });
  if (mutationBusy || epoch !== uiEpoch || !currentSession) return;
  destinations = Array.isArray(list) ? list.filter(isObject) : [];
  renderDestinations();
}

// One row per destination: its name (set as text, whatever the partner's
// request named), connections and bytes, and Block or Blocked.
function renderDestinations() {
  const list = $('dest-list');
  list.replaceChildren();
  if (destinations.length === 0) {
    const row = document.createElement('li');
    row.className = 'dest-item dest-empty';
    row.textContent = t('destEmpty');
    list.appendChild(row);
    return;
  }
  for (const d of destinations) {
    const dest = text(d.destination);
    const row = document.createElement('li');
    row.className = 'dest-item' + (d.blocked === true ? ' blocked' : '');
    row.title = text(d.lastSeen);
    const name = document.createElement('span');
    name.className = 'dest-name';
    name.textContent = dest === 'unknown' ? t('destUnknown') : dest;
    const meta = document.createElement('span');
    meta.className = 'dest-meta';
    meta.textContent = t('destMeta', { n: text(d.connections) || '0', bytes: formatBytes(d.bytes) });
    row.append(name, meta);
    if (d.blocked === true) {
      const state = document.createElement('span');
      state.className = 'dest-blocked';
      state.textContent = t('destBlocked');
      row.appendChild(state);
    } else {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'dest-block';
      btn.textContent = t('destBlock');
      btn.setAttribute('aria-label', t('destBlockAria', { dest }));
      btn.disabled = blockBusy;
      btn.addEventListener('click', () => blockDestination(dest));
      row.appendChild(btn);
    }
    list.appendChild(row);
  }
}

async function blockDestination(dest) {
  if (blockBusy) return;
  blockBusy = true;
  renderDestinations();
  try {
    const list = await post('/destinations/block', { destination: dest });
    destinations = Array.isArray(list) ? list.filter(isObject) : destinations;
  } catch (err) {
    alert(t('alertBlockFail') + errorMessage(err));
  } finally {
    blockBusy = false;
    renderDestinations();
  }
}

function renderLimit(limit) {
  const preset = LIMIT_CHOICES.includes(limit);
  const other = limitOtherOpen || !preset;
  for (const btn of document.querySelectorAll('#limit-options .limit-opt')) {
    const on = btn.dataset.limit === 'other' ? other : !other && Number(btn.dataset.limit) === limit;
    btn.classList.toggle('selected', on);
    btn.setAttribute('aria-checked', on ? 'true' : 'false');
    btn.disabled = limitBusy;
  }
  const field = $('input-limit');
  show('input-limit', other);
  // What the host is typing is left alone.
  if (!preset && document.activeElement !== field) field.value = String(limit / 1e6);
}

// The limit as the service took it, shown at once rather than at the next poll.
function showLimit(bytesPerSecond) {
  if (!currentSession || !isObject(currentSession.network)) return;
  currentSession.network.limitBytesPerSecond = bytesPerSecond;
  renderSession(currentSession);
}

async function applyLimit(bytesPerSecond) {
  if (limitBusy) return;
  limitBusy = true;
  if (currentSession) renderSession(currentSession);
  try {
    const answer = await post('/limit', { bytesPerSecond });
    limitOtherOpen = false;
    showLimit(Number(answer && answer.bytesPerSecond) || 0);
  } catch (err) {
    alert(t('alertLimitFail') + errorMessage(err));
  } finally {
    limitBusy = false;
    if (currentSession) renderSession(currentSession);
  }
}

function chooseLimit(bytesPerSecond) {
  applyLimit(bytesPerSecond);
}

function chooseOtherLimit() {
  limitOtherOpen = true;
  if (currentSession) renderSession(currentSession);
  $('input-limit').focus();
}

// Enter in the "Other" field: the value is in MB/s.
function saveOtherLimit() {
  const field = $('input-limit');
  const mb = Number.parseFloat(field.value);
  if (!Number.isFinite(mb) || mb < 0) {
    field.focus();
    return;
  }
  applyLimit(Math.round(mb * 1e6));
}

function applyExitControlLabels() {
  $('limit-options').setAttribute('aria-label', t('limitLabel'));
  setText('limit-opt-off', t('limitOff'));
  setText('limit-opt-other', t('limitOther'));
  $('input-limit').setAttribute('aria-label', t('limitFieldAria'));
  setText('metric-usage-label', t('usageLabel'));
  setText('exit-control-title', t('exitControlTitle'));
  $('dest-list').setAttribute('aria-label', t('destTitle'));
  $('btn-exit-control').title = t('exitControlAria');
}

// ---- Fitting the session view -------------------------------------------------------

// A session view with everything on it at once (usage, the host's note, a
// warning and an error) is taller than the small window. Rather than
// scroll or cut, the view then tightens its spacing; with room to spare it
// keeps its usual air. Checked whenever anything in it changes size.
function fitSessionView() {
  const view = $('view-session');
  view.classList.remove('tight');
  if (view.scrollHeight > view.clientHeight + 1) view.classList.add('tight');
}

function watchSessionFit() {
  if (typeof ResizeObserver === 'undefined') return;
  const watcher = new ResizeObserver(fitSessionView);
  watcher.observe($('view-session'));
  for (const part of $('view-session').children) watcher.observe(part);
}

// ---- Start-up ----------------------------------------------------------------------

function start() {
  applyI18n();
  refreshProxies();
  loadRelay();
  startPolling();
  onEnter($('input-worker-url'), saveCustomRelay);
  onEnter($('input-room-key'), joinRoom);
  document.addEventListener('keydown', onModalKey, true);
  document.addEventListener('mousedown', onDragPress);
  $('key-wrap').addEventListener('keydown', onKeyBoxKey);
  onEnter($('input-limit'), saveOtherLimit);
  watchSessionFit();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
