// What every part of the Worker relay shares: the fixed limits and messages
// of the relay protocol, answer encoding, room keys, tokens, times and the
// decoding of room request bodies.

export const ROLE_REQUESTER = "REQUESTER";
export const ROLE_OPERATOR = "OPERATOR";
export const STATE_WAITING = "WAITING";
export const STATE_PENDING = "PENDING_APPROVAL";
export const STATE_ACTIVE = "ACTIVE";

export const MAX_BODY = 4096; // most of a room request body that is read
export const MAX_FIELD = 64; // longest exitIp, requestId and joinId
export const MIN_JOIN_ID = 16;
export const MAX_STREAM_SOCKETS = 512; // per room, both halves counted
export const ANNOUNCE_QUEUE = 64; // stream ids waiting for a control link
export const CHANNEL_READ_LIMIT = 32768; // one message on a hint or control socket, in bytes
export const MAX_ROOMS = 10000; // rooms the index holds at once, as veloway-relay holds
export const BODY_TIME_LIMIT = 10 * 1000; // a room request body, as veloway-relay's request limit

export const ERR_NOT_FOUND = [404, "room not found or expired"];
export const ERR_CONFLICT = [409, "invalid room state"];
export const ERR_FORBIDDEN = [403, "invalid room token"];
export const ERR_OCCUPIED = [409, "room already has an operator"];
export const ERR_OFFLINE = [503, "host is not connected to the relay"];
export const ERR_TOO_MANY = [429, "too many streams"];
export const ERR_UNKNOWN_STREAM = [404, "unknown stream"];
export const ERR_INVALID_REQUEST = [400, "invalid request"];
export const ERR_INVALID_JOIN_ID = [400, "invalid join id"];
export const ERR_METHOD = [405, "method not allowed"];
export const ERR_ALLOCATION = [503, "room allocation failed"];
export const ERR_NO_ROUTE = [404, "404 page not found"];

// Protocol durations in milliseconds. A deployment always runs with these;
// the local test mode may shorten them through the TEST_TIMING binding.
const DEFAULT_TIMING = Object.freeze({
  WaitingTTL: 30 * 60 * 1000,
  ActiveTTL: 24 * 60 * 60 * 1000,
  LeaseTTL: 45 * 1000,
  streamWait: 10 * 1000,
  maxStreams: MAX_STREAM_SOCKETS,
  maxRooms: MAX_ROOMS,
});

export function timingFrom(env) {
  const t = { ...DEFAULT_TIMING };
  const raw = env && env.TEST_TIMING;
  if (typeof raw !== "string" || raw === "") return t;
  let o;
  try {
    o = JSON.parse(raw);
  } catch {
    return t;
  }
  for (const k of Object.keys(DEFAULT_TIMING)) {
    if (Number.isInteger(o?.[k]) && o[k] > 0) t[k] = o[k];
  }
  return t;
}

// Go-style JSON: <, > and & escaped inside strings (they never occur
// outside one), then one line feed.
export function encodeJSON(value) {
  return JSON.stringify(value).replace(/[<>&\u2028\u2029]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

export function jsonResponse(value) {
  return new Response(encodeJSON(value) + "\n", {
    status: 200,
    headers: { "Content-Type": "application/json" },
  });
}

export function errorResponse([status, message], extraHeaders = {}) {
  return new Response(message + "\n", {
    status,
    headers: {
      "Content-Type": "text/plain; charset=utf-8",
      "X-Content-Type-Options": "nosniff",
      ...extraHeaders,
    },
  });
}

// RFC 3339 in UTC with the millisecond fraction, trailing zeros dropped.
export function rfc3339(ms) {
  return new Date(ms).toISOString().replace(/\.(\d*?)0*Z$/, (_, f) => (f ? "." + f : "") + "Z");
}

export function rfc3339Seconds(ms) {
  return new Date(ms).toISOString().replace(/\.\d+Z$/, "Z");
}

const BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// 5 random bytes in base32 (8 characters) split after the fourth.
export function generateKey() {
  const b = crypto.getRandomValues(new Uint8Array(5));
  let bits = 0n;
  for (const x of b) bits = (bits << 8n) | BigInt(x);
  let s = "";
  for (let i = 7; i >= 0; i--) s += BASE32[Number((bits >> BigInt(i * 5)) & 31n)];
  return s.slice(0, 4) + "-" + s.slice(4);
}

export function randHex(n) {
  const b = crypto.getRandomValues(new Uint8Array(n));
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// White space a sender may pad a key with: ASCII and the Unicode spaces.
function isSpace(c) {
  return (
    (c >= 0x09 && c <= 0x0d) ||
    c === 0x20 ||
    c === 0x85 ||
    c === 0xa0 ||
    c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) ||
    c === 0x2028 ||
    c === 0x2029 ||
    c === 0x202f ||
    c === 0x205f ||
    c === 0x3000
  );
}
const CANONICAL_KEY = /^[A-Z2-7]{4}-[A-Z2-7]{4}$/;
// Longest key text looked at: nine characters and more padding than any
// client sends. Anything longer names no room and costs no further work.
export const MAX_KEY_TEXT = 64;

// Trimmed and upper-cased letter by letter (only letters whose upper case
// is ASCII can end in a canonical key); null when it cannot name a room.
export function normKey(k) {
  const raw = String(k ?? "");
  if (raw.length > MAX_KEY_TEXT) return null;
  let start = 0;
  let end = raw.length;
  while (start < end && isSpace(raw.charCodeAt(start))) start++;
  while (end > start && isSpace(raw.charCodeAt(end - 1))) end--;
  const s = raw
    .slice(start, end)
    .replace(/[a-z\u0131\u017F]/g, (c) => (c === "\u0131" ? "I" : c === "\u017F" ? "S" : c.toUpperCase()));
  return CANONICAL_KEY.test(s) ? s : null;
}

// The token of an Authorization header: what follows exactly "Bearer ",
// otherwise the whole value.
export function bearer(request) {
  const h = request.headers.get("Authorization") ?? "";
  return h.length > 6 && h.startsWith("Bearer ") ? h.slice(7) : h;
}

const encoder = new TextEncoder();

export function byteLength(s) {
  return encoder.encode(s).length;
}

// Equal length and equal bytes, without an early exit on the bytes.
export function constantTimeEqual(a, b) {
  const x = encoder.encode(a);
  const y = encoder.encode(b);
  if (x.length !== y.length) return false;
  let diff = 0;
  for (let i = 0; i < x.length; i++) diff |= x[i] ^ y[i];
  return diff === 0;
}

// Reads at most the first `limit` bytes of a body and cancels the rest;
// null when the body takes longer than `timeLimit` milliseconds to arrive.
export async function readLimited(request, limit, timeLimit = BODY_TIME_LIMIT) {
  if (!request.body) return new Uint8Array(0);
  const reader = request.body.getReader();
  const out = new Uint8Array(limit);
  let n = 0;
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), timeLimit);
  });
  try {
    while (n < limit) {
      const got = await Promise.race([reader.read(), late]);
      if (got === null) return null;
      const { done, value } = got;
      if (done) break;
      const take = Math.min(value.length, limit - n);
      out.set(value.subarray(0, take), n);
      n += take;
    }
  } finally {
    clearTimeout(timer);
    reader.cancel().catch(() => {});
  }
  return out.subarray(0, n);
}

// Case folding of field names as the application's relays compare them:
// ASCII case plus the Kelvin sign and the long s.
function foldKey(k) {
  return k.replace(/\u212A/g, "k").replace(/\u017F/g, "s").replace(/[A-Z]/g, (c) => c.toLowerCase());
}

const FIELDS = ["roomKey", "exitIp", "requestId", "joinId"];

// The extent of the first JSON value in text, or -1 when it is cut off.
function firstValueEnd(text, start) {
  const c = text[start];
  if (c === "{" || c === "[" || c === '"') {
    let depth = 0;
    let inString = false;
    for (let i = start; i < text.length; i++) {
      const ch = text[i];
      if (inString) {
        if (ch === "\\") i++;
        else if (ch === '"') {
          inString = false;
          if (depth === 0) return i + 1;
        }
      } else if (ch === '"') inString = true;
      else if (ch === "{" || ch === "[") depth++;
      else if (ch === "}" || ch === "]") {
        depth--;
        if (depth === 0) return i + 1;
      }
    }
    return -1;
  }
  // A number or literal ends at white space or structure.
  const m = /^[^\s{}\[\],:"]*/.exec(text.slice(start));
  return start + m[0].length;
}

// The room request in a body: the first JSON value of the first 4096 bytes.
// An empty body is an empty request; anything else that is not an object
// (or null) with text values for the four keys is refused.
export function decodeRoomReq(bytes) {
  const req = { roomKey: "", exitIp: "", requestId: "", joinId: "" };
  const text = new TextDecoder("utf-8", { fatal: false }).decode(bytes);
  const start = text.search(/[^ \t\r\n]/);
  if (start < 0) return req;
  const end = firstValueEnd(text, start);
  if (end < 0) return null;
  let value;
  try {
    value = JSON.parse(text.slice(start, end));
  } catch {
    return null;
  }
  if (value === null) return req;
  if (typeof value !== "object" || Array.isArray(value)) return null;
  for (const [k, v] of Object.entries(value)) {
    let field = FIELDS.find((f) => f === k);
    if (!field) {
      const folded = foldKey(k);
      field = FIELDS.find((f) => foldKey(f) === folded);
    }
    if (!field || v === null) continue;
    if (typeof v !== "string") return null;
    req[field] = v.toWellFormed ? v.toWellFormed() : v;
  }
  return req;
}

// The room record with the caller's token and role where given.
export function roomRecord(room, { providerOnline, token = "", role = "" }) {
  const r = { id: room.id, roomKey: room.roomKey, state: room.state };
  if (room.exitIp) r.exitIp = room.exitIp;
  r.createdAt = rfc3339(room.createdAt);
  r.expiresAt = rfc3339(room.expiresAt);
  r.providerOnline = providerOnline;
  r.operatorJoined = room.operatorToken !== "";
  if (token) r.token = token;
  if (role) r.role = role;
  return r;
}
