// The one index of the relay, a Durable Object of its own: which room keys
// are held (so a new room never takes a held key, and /health can count
// them) and which request id created which room (so a retried create finds
// its room again). Rooms tell it when they end.
import { ERR_ALLOCATION, errorResponse, generateKey, jsonResponse, timingFrom } from "./protocol.js";

const KEY_TRIES = 16;

export class RoomIndex {
  constructor(state, env) {
    this.state = state;
    this.env = env;
    this.maxRooms = timingFrom(env).maxRooms;
    this.keys = new Map(); // key -> request id it was created under ("" for none)
    this.creates = new Map(); // request id -> key
    this.inflight = new Map(); // request id -> create in progress
    state.blockConcurrencyWhile(async () => {
      const stored = await state.storage.list({ prefix: "k:" });
      for (const [k, createId] of stored) {
        const key = k.slice(2);
        this.keys.set(key, createId);
        if (createId) this.creates.set(createId, key);
      }
    });
  }

  room(key) {
    return this.env.ROOMS.get(this.env.ROOMS.idFromName(key));
  }

  async fetch(request) {
    const url = new URL(request.url);
    const op = url.pathname;
    if (op === "/count") return jsonResponse({ activeRooms: this.keys.size });
    if (op === "/has") return jsonResponse({ known: this.keys.has(url.searchParams.get("key")) });
    const args = await request.json();
    if (op === "/removed") {
      await this.forget(args.key, args.createId ?? "");
      return jsonResponse({ success: true });
    }
    if (op === "/create") {
      const { exitIp, requestId } = args;
      if (!requestId) return this.create(exitIp, "");
      // Creates under one request id run one after another.
      const before = this.inflight.get(requestId) ?? Promise.resolve();
      const run = before.then(() => this.createOnce(exitIp, requestId));
      const tail = run.then(
        () => {},
        () => {},
      );
      this.inflight.set(requestId, tail);
      try {
        const [status, body] = await run;
        return new Response(body, { status, headers: { "Content-Type": "application/json" } });
      } finally {
        if (this.inflight.get(requestId) === tail) this.inflight.delete(requestId);
      }
    }
    return new Response("not found\n", { status: 404 });
  }

  async createOnce(exitIp, requestId) {
    const res = await this.idempotent(requestId) ?? await this.create(exitIp, requestId);
    return [res.status, await res.text()];
  }

  // The room an earlier create with this request id made, while it waits.
  async idempotent(requestId) {
    const key = this.creates.get(requestId);
    if (!key) return null;
    const res = await this.room(key).fetch("https://room/recreate", {
      method: "POST",
      body: JSON.stringify({ requestId }),
    });
    return res.status === 200 ? res : null;
  }

  async create(exitIp, requestId) {
    if (this.keys.size >= this.maxRooms) return errorResponse(ERR_ALLOCATION);
    for (let i = 0; i < KEY_TRIES; i++) {
      const key = generateKey();
      if (this.keys.has(key)) continue;
      this.keys.set(key, requestId); // taken while the room is made
      let res;
      try {
        res = await this.room(key).fetch("https://room/init", {
          method: "POST",
          body: JSON.stringify({ key, exitIp, requestId }),
        });
      } catch {
        res = null;
      }
      if (res && res.status === 200) {
        await this.state.storage.put("k:" + key, requestId);
        if (requestId) this.creates.set(requestId, key);
        return res;
      }
      // The object still holds a room this index lost track of: keep the
      // key taken until that room tells us it ended.
      if (res && res.status === 409) {
        await this.state.storage.put("k:" + key, "");
        continue;
      }
      this.keys.delete(key);
    }
    return errorResponse(ERR_ALLOCATION);
  }

  async forget(key, createId) {
    if (!this.keys.has(key)) return;
    this.keys.delete(key);
    await this.state.storage.delete("k:" + key);
    if (createId && this.creates.get(createId) === key) this.creates.delete(createId);
  }
}
