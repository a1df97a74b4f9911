// The Worker relay's front door: routes the relay protocol's endpoints,
// reads and checks room request bodies, and hands each request about a
// room to that room's Durable Object (named by its canonical key), once the
// index has vouched for the key: a key nobody created is answered here, so
// probes of random keys make no objects. Creates and the room count go
// through the one index object.
import {
  ERR_INVALID_JOIN_ID,
  ERR_INVALID_REQUEST,
  ERR_METHOD,
  ERR_NOT_FOUND,
  ERR_NO_ROUTE,
  MAX_BODY,
  MAX_FIELD,
  MIN_JOIN_ID,
  bearer,
  byteLength,
  decodeRoomReq,
  errorResponse,
  jsonResponse,
  normKey,
  readLimited,
  rfc3339Seconds,
} from "./protocol.js";

export { Room } from "./room.js";
export { RoomIndex } from "./room_index.js";

const ROOM_POSTS = new Set(["/api/v1/rooms/create", "/api/v1/rooms/join", "/api/v1/rooms/approve", "/api/v1/rooms/leave"]);
const SOCKETS = new Map([
  ["/ws", "hints"],
  ["/ws/relay/provider", "provider"],
  ["/ws/relay/connect", "connect"],
  ["/ws/relay/accept", "accept"],
]);

function index(env) {
  return env.INDEX.get(env.INDEX.idFromName("index"));
}

function post(value) {
  return { method: "POST", body: JSON.stringify(value) };
}

// Keys the index vouched for in this isolate, oldest first, so that the
// polls of a live room do not ask the index each time. A key is forgotten
// when its room answers 404 (a room that ended).
const knownRooms = new Set();
const KNOWN_ROOMS_LIMIT = 4096;

function remember(key) {
  knownRooms.delete(key);
  knownRooms.add(key);
  if (knownRooms.size > KNOWN_ROOMS_LIMIT) knownRooms.delete(knownRooms.values().next().value);
}

// The object of the room with this canonical key, or null when the index
// holds no such room.
async function roomObject(env, key) {
  if (!knownRooms.has(key)) {
    const res = await index(env).fetch("https://index/has?key=" + encodeURIComponent(key));
    const { known } = await res.json();
    if (!known) return null;
    remember(key);
  }
  return env.ROOMS.get(env.ROOMS.idFromName(key));
}

// Hands a request to the room of `rawKey`; 404 when no room has that key.
async function toRoomObject(env, rawKey, request) {
  const key = normKey(rawKey);
  const room = key && (await roomObject(env, key));
  if (!room) return errorResponse(ERR_NOT_FOUND);
  const res = await room.fetch(request);
  if (res.status === 404) knownRooms.delete(key);
  return res;
}

function toRoom(env, rawKey, op, value) {
  return toRoomObject(env, rawKey, new Request("https://room/" + op, post(value)));
}

async function health(env) {
  const res = await index(env).fetch("https://index/count");
  const { activeRooms } = await res.json();
  return jsonResponse({ activeRooms, protocol: 2, status: "ok", time: rfc3339Seconds(Date.now()), worker: true });
}

async function roomPost(request, env, path) {
  if (request.method !== "POST") return errorResponse(ERR_METHOD);
  const body = await readLimited(request, MAX_BODY);
  const req = body && decodeRoomReq(body);
  if (!req) return errorResponse(ERR_INVALID_REQUEST);
  switch (path) {
    case "/api/v1/rooms/create":
      if (byteLength(req.exitIp) > MAX_FIELD || byteLength(req.requestId) > MAX_FIELD) {
        return errorResponse(ERR_INVALID_REQUEST);
      }
      return index(env).fetch("https://index/create", post({ exitIp: req.exitIp, requestId: req.requestId }));
    case "/api/v1/rooms/join": {
      const n = byteLength(req.joinId);
      if (n < MIN_JOIN_ID || n > MAX_FIELD) return errorResponse(ERR_INVALID_JOIN_ID);
      return toRoom(env, req.roomKey, "join", { joinId: req.joinId });
    }
    case "/api/v1/rooms/approve":
      return toRoom(env, req.roomKey, "approve", { token: bearer(request) });
    default:
      return toRoom(env, req.roomKey, "leave", { token: bearer(request) });
  }
}

// A WebSocket endpoint: the room's object checks and upgrades it. The
// token travels in a header of its own, never in a URL.
function socket(request, env, url, endpoint) {
  const target = new URL("https://room/ws");
  target.searchParams.set("endpoint", endpoint);
  if (endpoint === "accept") target.searchParams.set("id", url.searchParams.get("id") ?? "");
  const headers = new Headers(request.headers);
  headers.set("X-Relay-Token", bearer(request));
  headers.set("X-Relay-Host", request.headers.get("Host") ?? url.host);
  const forwarded = new Request(target, { method: request.method, headers });
  return toRoomObject(env, url.searchParams.get("key"), forwarded);
}

export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    const path = url.pathname;
    try {
      if (path === "/health") return await health(env);
      if (ROOM_POSTS.has(path)) return await roomPost(request, env, path);
      if (path === "/api/v1/rooms/status") {
        return await toRoom(env, url.searchParams.get("key"), "status", { token: bearer(request) });
      }
      const endpoint = SOCKETS.get(path);
      if (endpoint) return await socket(request, env, url, endpoint);
      return errorResponse(ERR_NO_ROUTE);
    } catch {
      return errorResponse([503, "relay unavailable"]);
    }
  },
};
