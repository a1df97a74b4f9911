// One room per Durable Object (named by the room key), so that every socket
// of a room meets in one place: its record and tokens, the contact times of
// both parties, the hint channels, the control link, the streams waiting
// for the host and the spliced stream halves. An alarm removes the room when
// it expires or a party falls silent; every way a room ends goes through
// remove(), which closes every socket the room holds.
import {
  ANNOUNCE_QUEUE,
  CHANNEL_READ_LIMIT,
  ERR_CONFLICT,
  ERR_FORBIDDEN,
  ERR_NOT_FOUND,
  ERR_OCCUPIED,
  ERR_OFFLINE,
  ERR_TOO_MANY,
  ERR_UNKNOWN_STREAM,
  ROLE_OPERATOR,
  ROLE_REQUESTER,
  STATE_ACTIVE,
  STATE_PENDING,
  STATE_WAITING,
  constantTimeEqual,
  encodeJSON,
  errorResponse,
  jsonResponse,
  randHex,
  roomRecord,
  timingFrom,
} from "./protocol.js";
import { checkHandshake } from "./handshake.js";

// Most a partner half may send before the host's half arrives; the bytes
// are held in the object until then.
const EARLY_BYTES_LIMIT = 1 << 20;
// Most early bytes all waiting halves of a room hold together: a half that
// would pass it is closed. An object has 128 MB on the platform.
const ROOM_EARLY_BYTES_LIMIT = 4 << 20;
// Most sockets a room holds that it has closed and whose client has not yet
// answered the close: superseded or ended hint channels and control links,
// and ended stream halves. The Worker can neither ping nor cut a socket, so
// one whose client ignores the close stays until its connection ends; past
// these counts the room takes no new socket of that kind. A client that
// answers closes frees its place within a round trip.
const CLOSING_CHANNELS_LIMIT = 16;
const CLOSING_STREAMS_LIMIT = 512;
// What waits in the object for a reader slower than its sender. The platform
// cannot hold a sender back, only tell how much waits to go out on a socket
// (bufferedAmount), so a stream whose reader falls this far behind ends, and
// so does a stream that takes the room's total past its bound. Veloway's own
// ends keep a stream below it with a window they agree on in their TLS
// (256 KiB a direction, growing to at most 3 MiB for a stream read fast
// while a session's windows add up to less than 16 MiB a direction): the
// room's bound holds 64 streams' windows full both ways, with room to
// spare, so that a partner on a slow line gets its bytes at its own pace
// instead of losing the stream.
const STREAM_BACKLOG_LIMIT = 4 << 20;
const ROOM_BACKLOG_LIMIT = 40 << 20;
// Milliseconds between recounts of the room's total while anything waits:
// what a socket sends out lowers its count without an event to say so.
const BACKLOG_RECOUNT = 250;
// The stored record is brought up to date at least this often while status
// requests move the expiry of an ACTIVE room.
const PERSIST_EXPIRY_STEP = 60 * 60 * 1000;
// Wait before the index is told again that a room ended.
const INDEX_RETRY = 60 * 1000;

function closeQuietly(ws, code = 1000, reason = "") {
  try {
    ws.close(code, reason);
  } catch {
    // already closed
  }
}

const ERR_CLOSING = [429, "too many unclosed sockets"];

const encoder = new TextEncoder();

// Bytes of a message, a text counted in UTF-8 (encoded only when its
// length in UTF-16 units leaves the answer open).
function sizeOf(data, limit) {
  if (typeof data !== "string") return data.byteLength;
  if (data.length > limit || data.length * 3 <= limit) return data.length;
  return encoder.encode(data).length;
}

export class Room {
  constructor(state, env) {
    this.state = state;
    this.env = env;
    this.timing = timingFrom(env);
    this.room = null; // the record, or null when this object holds no room
    this.seen = {}; // role -> last contact (ms); in memory only
    this.hints = new Map(); // role -> hint socket
    this.provider = null; // the control link
    this.announce = []; // stream ids waiting for a control link
    this.pending = new Map(); // stream id -> partner half waiting for the host
    this.streamSockets = new Set(); // every open stream socket, both halves
    this.earlyBytes = 0; // early bytes held by all waiting halves
    this.closingChannels = new Set(); // hint and control sockets closed here, unanswered
    this.closingStreams = new Set(); // stream sockets closed here, unanswered
    this.ended = new WeakSet(); // sockets whose client closed or whose connection ended
    this.backlog = new Map(); // socket -> bytes waiting to go out on it, at the last look
    this.backlogTotal = 0;
    this.recountTimer = null;
    this.alarmAt = null;
    this.persistedExpiry = 0;
    state.blockConcurrencyWhile(async () => {
      const stored = await state.storage.get("room");
      if (!stored) return;
      this.room = stored;
      this.persistedExpiry = stored.expiresAt;
      // The object was restarted: its sockets are gone, and the parties
      // count as seen now so that they can reach it again.
      const now = Date.now();
      this.seen[ROLE_REQUESTER] = now;
      if (stored.operatorToken) this.seen[ROLE_OPERATOR] = now;
      await this.scheduleAlarm();
    });
  }

  async fetch(request) {
    const url = new URL(request.url);
    const op = url.pathname.slice(1);
    if (op === "ws") return this.openSocket(request, url);
    const args = await request.json();
    switch (op) {
      case "init":
        return this.init(args);
      case "recreate":
        return this.recreate(args);
      case "join":
        return this.join(args);
      case "status":
        return this.status(args);
      case "approve":
        return this.approve(args);
      case "leave":
        return this.leave(args);
      default:
        return errorResponse(ERR_NOT_FOUND);
    }
  }

  // --- room rules ---

  live() {
    return this.room && Date.now() < this.room.expiresAt ? this.room : null;
  }

  auth(token) {
    const r = this.room;
    if (!token) return "";
    if (constantTimeEqual(token, r.requesterToken)) return ROLE_REQUESTER;
    if (r.operatorToken && constantTimeEqual(token, r.operatorToken)) return ROLE_OPERATOR;
    return "";
  }

  record(extra = {}) {
    return roomRecord(this.room, { providerOnline: this.provider !== null, ...extra });
  }

  async persist() {
    this.persistedExpiry = this.room.expiresAt;
    await this.state.storage.put("room", this.room);
  }

  // The next moment the room can end: its expiry or a lease running out.
  async scheduleAlarm() {
    if (!this.room) return;
    let at = this.room.expiresAt;
    for (const t of Object.values(this.seen)) at = Math.min(at, t + this.timing.LeaseTTL + 1);
    if (this.alarmAt !== null && this.alarmAt <= at && this.alarmAt > Date.now()) return;
    this.alarmAt = at;
    await this.state.storage.setAlarm(at);
  }

  async alarm() {
    this.alarmAt = null;
    if (!this.room) {
      const gone = await this.state.storage.get("forget");
      if (gone) await this.tellIndex(gone, true);
      return;
    }
    const now = Date.now();
    let gone = !(now < this.room.expiresAt);
    for (const t of Object.values(this.seen)) if (now - t > this.timing.LeaseTTL) gone = true;
    if (gone) await this.remove();
    else await this.scheduleAlarm();
  }

  // Create: the index hands this object a fresh key.
  async init({ key, exitIp, requestId }) {
    if (this.room) return errorResponse(ERR_CONFLICT); // the index draws another key
    const now = Date.now();
    this.room = {
      id: "room_" + key.toLowerCase(),
      roomKey: key,
      state: STATE_WAITING,
      exitIp,
      createdAt: now,
      expiresAt: now + this.timing.WaitingTTL,
      requesterToken: randHex(24),
      operatorToken: "",
      joinId: "",
      createId: requestId,
    };
    this.seen = { [ROLE_REQUESTER]: now };
    await this.persist();
    await this.scheduleAlarm();
    return jsonResponse(this.record({ token: this.room.requesterToken, role: ROLE_REQUESTER }));
  }

  // A create repeated with the request id of this room while it waits.
  recreate({ requestId }) {
    const r = this.live();
    if (!r || r.state !== STATE_WAITING || r.createId !== requestId) return errorResponse(ERR_NOT_FOUND);
    return jsonResponse(this.record({ token: r.requesterToken, role: ROLE_REQUESTER }));
  }

  async join({ joinId }) {
    const r = this.live();
    if (!r) return errorResponse(ERR_NOT_FOUND);
    if (r.operatorToken) {
      if (!constantTimeEqual(joinId, r.joinId)) return errorResponse(ERR_OCCUPIED);
    } else {
      if (r.state !== STATE_WAITING) return errorResponse(ERR_CONFLICT);
      r.operatorToken = randHex(24);
      r.joinId = joinId;
      r.state = STATE_PENDING;
      this.hint("join_request");
      await this.persist();
    }
    this.seen[ROLE_OPERATOR] = Date.now();
    await this.scheduleAlarm();
    return jsonResponse(this.record({ token: r.operatorToken, role: ROLE_OPERATOR }));
  }

  async status({ token }) {
    const r = this.live();
    if (!r) return errorResponse(ERR_NOT_FOUND);
    const role = this.auth(token);
    if (!role) return errorResponse(ERR_FORBIDDEN);
    const now = Date.now();
    this.seen[role] = now;
    if (r.state === STATE_ACTIVE) {
      r.expiresAt = now + this.timing.ActiveTTL;
      if (r.expiresAt - this.persistedExpiry > PERSIST_EXPIRY_STEP) await this.persist();
    }
    await this.scheduleAlarm();
    return jsonResponse(this.record({ role }));
  }

  async approve({ token }) {
    const r = this.live();
    if (!r) return errorResponse(ERR_NOT_FOUND);
    if (this.auth(token) !== ROLE_REQUESTER) return errorResponse(ERR_FORBIDDEN);
    const now = Date.now();
    if (r.state === STATE_WAITING) return errorResponse(ERR_CONFLICT);
    if (r.state === STATE_PENDING) {
      r.state = STATE_ACTIVE;
      r.expiresAt = now + this.timing.ActiveTTL;
      this.hint("join_approved");
      await this.persist();
    }
    this.seen[ROLE_REQUESTER] = now;
    await this.scheduleAlarm();
    return jsonResponse(this.record());
  }

  async leave({ token }) {
    if (!this.live()) return errorResponse(ERR_NOT_FOUND);
    if (!this.auth(token)) return errorResponse(ERR_FORBIDDEN);
    await this.remove();
    return jsonResponse({ success: true });
  }

  // Offers the event to each hint channel there is at this moment.
  hint(event) {
    const msg = encodeJSON({ event, roomKey: this.room.roomKey });
    for (const ws of this.hints.values()) {
      try {
        ws.send(msg);
      } catch {
        // a channel that is going away
      }
    }
  }

  // The one way a room ends: "room_closed" on the hint channels, which are
  // then closed, and every stream socket and the control link closed.
  async remove() {
    const r = this.room;
    if (!r) return;
    this.hint("room_closed");
    this.room = null;
    this.seen = {};
    const hints = [...this.hints.values()];
    this.hints.clear();
    for (const ws of hints) closeQuietly(ws, 1000, "room closed");
    if (this.provider) closeQuietly(this.provider, 1000, "room closed");
    this.provider = null;
    this.announce = [];
    for (const p of this.pending.values()) clearTimeout(p.timer);
    this.pending.clear();
    this.earlyBytes = 0;
    const sockets = [...this.streamSockets];
    this.streamSockets.clear();
    for (const ws of sockets) closeQuietly(ws, 1000, "room closed");
    this.alarmAt = null;
    // Nothing of the room stays behind, the object's own records included.
    await this.state.storage.deleteAlarm();
    await this.state.storage.deleteAll();
    await this.tellIndex({ key: r.roomKey, createId: r.createId });
  }

  // The index forgets the key (and the request id that named it); a failed
  // attempt is kept and retried by the alarm a minute later.
  async tellIndex(gone, retry = false) {
    try {
      const index = this.env.INDEX.get(this.env.INDEX.idFromName("index"));
      const res = await index.fetch("https://index/removed", { method: "POST", body: JSON.stringify(gone) });
      if (!res.ok) throw new Error("index answered " + res.status);
      if (retry) await this.state.storage.delete("forget");
    } catch {
      await this.state.storage.put("forget", gone);
      await this.state.storage.setAlarm(Date.now() + INDEX_RETRY);
    }
  }

  // --- sockets ---

  // Checks the room, the token and the state as the endpoint requires, then
  // the handshake; every refusal is a plain answer before any upgrade.
  authorize(request, wantRole, needActive) {
    const r = this.live();
    if (!r) return { refusal: errorResponse(ERR_NOT_FOUND) };
    const role = this.auth(request.headers.get("X-Relay-Token") ?? "");
    if (!role || (wantRole && role !== wantRole)) return { refusal: errorResponse(ERR_FORBIDDEN) };
    if (needActive && r.state !== STATE_ACTIVE) return { refusal: errorResponse(ERR_CONFLICT) };
    return { role };
  }

  upgrade() {
    const [client, server] = Object.values(new WebSocketPair());
    server.accept();
    // Registered first, so that it runs before any other close handler.
    const over = () => {
      this.ended.add(server);
      this.closingChannels.delete(server);
      this.closingStreams.delete(server);
      this.backlogTotal -= this.backlog.get(server) ?? 0;
      this.backlog.delete(server);
    };
    server.addEventListener("close", over);
    server.addEventListener("error", over);
    return { client, server, response: new Response(null, { status: 101, webSocket: client }) };
  }

  // Closes a socket and counts it in `closing` until its client answers
  // the close or its connection ends.
  closeCounted(ws, closing, code = 1000, reason = "") {
    if (!this.ended.has(ws)) closing.add(ws);
    closeQuietly(ws, code, reason);
  }

  // A refusal while the room holds too many sockets that ignore their close.
  tooManyClosing(closing, limit) {
    return closing.size >= limit ? errorResponse(ERR_CLOSING) : null;
  }

  openSocket(request, url) {
    switch (url.searchParams.get("endpoint")) {
      case "hints":
        return this.openHints(request);
      case "provider":
        return this.openProvider(request);
      case "connect":
        return this.openConnect(request);
      case "accept":
        return this.openAccept(request, url.searchParams.get("id") ?? "");
      default:
        return errorResponse(ERR_NOT_FOUND);
    }
  }

  // A socket of which the relay only notices the end: messages are read
  // and dropped, and one larger than the read limit ends it.
  watchChannel(ws, onEnd) {
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      onEnd();
      this.closeCounted(ws, this.closingChannels);
    };
    ws.addEventListener("message", (e) => {
      if (sizeOf(e.data, CHANNEL_READ_LIMIT) > CHANNEL_READ_LIMIT) end();
    });
    ws.addEventListener("close", end);
    ws.addEventListener("error", end);
  }

  openHints(request) {
    const a = this.authorize(request, "", false);
    if (a.refusal) return a.refusal;
    const bad = checkHandshake(request) ?? this.tooManyClosing(this.closingChannels, CLOSING_CHANNELS_LIMIT);
    if (bad) return bad;
    const { server, response } = this.upgrade();
    const old = this.hints.get(a.role);
    this.hints.set(a.role, server);
    // A replaced channel would receive nothing more: its client learns
    // that at once and reconnects.
    if (old) this.closeCounted(old, this.closingChannels, 1000, "replaced");
    this.watchChannel(server, () => {
      if (this.hints.get(a.role) === server) this.hints.delete(a.role);
    });
    return response;
  }

  openProvider(request) {
    const a = this.authorize(request, ROLE_REQUESTER, true);
    if (a.refusal) return a.refusal;
    const bad = checkHandshake(request) ?? this.tooManyClosing(this.closingChannels, CLOSING_CHANNELS_LIMIT);
    if (bad) return bad;
    const { server, response } = this.upgrade();
    const old = this.provider;
    this.provider = server;
    if (old) this.closeCounted(old, this.closingChannels, 1000, "replaced");
    this.watchChannel(server, () => {
      if (this.provider === server) this.provider = null;
    });
    // Ids announced while no control link was held.
    const queued = this.announce;
    this.announce = [];
    for (const id of queued) this.sendAnnouncement(id);
    return response;
  }

  sendAnnouncement(id) {
    if (!this.provider) return this.announce.length < ANNOUNCE_QUEUE && this.announce.push(id) > 0;
    try {
      this.provider.send(encodeJSON({ stream: id }));
      return true;
    } catch {
      return this.announce.length < ANNOUNCE_QUEUE && this.announce.push(id) > 0;
    }
  }

  // The partner's half: announced to the host, then held until the host's
  // half takes it or the wait runs out.
  openConnect(request) {
    const a = this.authorize(request, ROLE_OPERATOR, true);
    if (a.refusal) return a.refusal;
    if (!this.provider) return errorResponse(ERR_OFFLINE);
    if (this.streamSockets.size >= this.timing.maxStreams) return errorResponse(ERR_TOO_MANY);
    const bad = checkHandshake(request) ?? this.tooManyClosing(this.closingStreams, CLOSING_STREAMS_LIMIT);
    if (bad) return bad;

    const id = randHex(16);
    const { server, response } = this.upgrade();
    this.streamSockets.add(server);
    const p = { partner: server, early: [], earlyBytes: 0, ended: false, timer: null };
    const giveUp = () => {
      if (p.ended) return;
      p.ended = true;
      if (this.pending.get(id) === p) this.pending.delete(id);
      clearTimeout(p.timer);
      this.dropEarly(p);
      this.streamSockets.delete(server);
      this.closeCounted(server, this.closingStreams);
    };
    p.onMessage = (e) => {
      if (p.ended) return; // closed here: what it still sends is dropped
      if (typeof e.data === "string") return giveUp(); // a text message ends the stream
      const n = e.data.byteLength;
      if (p.earlyBytes + n > EARLY_BYTES_LIMIT || this.earlyBytes + n > ROOM_EARLY_BYTES_LIMIT) return giveUp();
      p.earlyBytes += n;
      this.earlyBytes += n;
      p.early.push(e.data);
    };
    p.onEnd = giveUp;
    server.addEventListener("message", p.onMessage);
    server.addEventListener("close", p.onEnd);
    server.addEventListener("error", p.onEnd);

    this.pending.set(id, p);
    if (!this.sendAnnouncement(id)) {
      giveUp(); // announcement queue full
      return response;
    }
    p.timer = setTimeout(giveUp, this.timing.streamWait);
    return response;
  }

  // Bytes waiting to go out on a socket after a send, kept in the room's
  // total; the total is recounted while anything waits.
  noteBacklog(ws) {
    const waiting = ws.bufferedAmount ?? 0;
    this.backlogTotal += waiting - (this.backlog.get(ws) ?? 0);
    if (waiting > 0) this.backlog.set(ws, waiting);
    else this.backlog.delete(ws);
    if (this.backlogTotal > 0 && this.recountTimer === null) {
      this.recountTimer = setTimeout(() => this.recountBacklog(), BACKLOG_RECOUNT);
    }
    return waiting;
  }

  recountBacklog() {
    this.recountTimer = null;
    let total = 0;
    for (const ws of [...this.backlog.keys()]) {
      const waiting = ws.bufferedAmount ?? 0;
      if (waiting > 0) this.backlog.set(ws, waiting);
      else this.backlog.delete(ws);
      total += waiting;
    }
    this.backlogTotal = total;
    if (total > 0) this.recountTimer = setTimeout(() => this.recountBacklog(), BACKLOG_RECOUNT);
  }

  // The early bytes of a half no longer count against the room.
  dropEarly(p) {
    this.earlyBytes = Math.max(0, this.earlyBytes - p.earlyBytes);
    p.earlyBytes = 0;
    p.early = [];
  }

  // The host's half: takes the waiting partner half once and splices the two.
  openAccept(request, id) {
    const a = this.authorize(request, ROLE_REQUESTER, true);
    if (a.refusal) return a.refusal;
    const p = this.pending.get(id);
    if (!p) return errorResponse(ERR_UNKNOWN_STREAM);
    this.pending.delete(id);
    clearTimeout(p.timer);
    const partner = p.partner;
    const bad = checkHandshake(request);
    if (bad) {
      p.onEnd();
      return bad;
    }
    const { server: host, response } = this.upgrade();
    partner.removeEventListener("message", p.onMessage);
    partner.removeEventListener("close", p.onEnd);
    partner.removeEventListener("error", p.onEnd);
    this.streamSockets.add(host);
    const early = p.early;
    this.dropEarly(p);
    this.splice(partner, host, early);
    return response;
  }

  // Bytes flow both ways until either half ends; then both are closed and
  // forgotten. A text message ends the stream.
  splice(partner, host, early) {
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      this.streamSockets.delete(partner);
      this.streamSockets.delete(host);
      this.closeCounted(partner, this.closingStreams);
      this.closeCounted(host, this.closingStreams);
    };
    const forward = (to) => (e) => {
      if (ended) return;
      if (typeof e.data === "string") return end();
      try {
        to.send(e.data);
      } catch {
        return end();
      }
      if (this.noteBacklog(to) > STREAM_BACKLOG_LIMIT || this.backlogTotal > ROOM_BACKLOG_LIMIT) end();
    };
    for (const chunk of early) host.send(chunk);
    partner.addEventListener("message", forward(host));
    host.addEventListener("message", forward(partner));
    for (const ws of [partner, host]) {
      ws.addEventListener("close", end);
      ws.addEventListener("error", end);
    }
    // The room may have gone while the host's half was being set up.
    if (!this.room) end();
  }
}
