// The Worker relay's front door: routes the relay protocol's endpoints,
// reads and checks room request bodies, and hands each request about a
// room to that room's Durable Object (named by its canonical key). Creates
// and the room count go through the one index object.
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

// A request for the room of `rawKey`, or 404 when no room can have that key.
function toRoom(env, rawKey, op, value) {
  const key = normKey(rawKey);
  if (!key) return errorResponse(ERR_NOT_FOUND);
  return env.ROOMS.get(env.ROOMS.idFromName(key)).fetch("https://room/" + op, post(value));
}

async function health(env) {
  const res = await index(env).fetch("https://index/count");
  const { activeRooms } = await res.json();
  return jsonResponse({ activeRooms, protocol: 2, status: "ok", time: rfc3339Seconds(Date.now()), worker: true });
}

async function roomPost(request, env, path) {
  if (request.method !== "POST") return errorResponse(ERR_METHOD);
  const req = decodeRoomReq(await readLimited(request, MAX_BODY));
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
  const key = normKey(url.searchParams.get("key"));
  if (!key) return errorResponse(ERR_NOT_FOUND);
  const target = new URL("https://room/ws");
  target.searchParams.set("endpoint", endpoint);
  if (endpoint === "accept") target.searchParams.set("id", url.searchParams.get("id") ?? "");
  const headers = new Headers(request.headers);
  headers.set("X-Relay-Token", bearer(request));
  headers.set("X-Relay-Host", request.headers.get("Host") ?? url.host);
  const forwarded = new Request(target, { method: request.method, headers });
  return env.ROOMS.get(env.ROOMS.idFromName(key)).fetch(forwarded);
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
