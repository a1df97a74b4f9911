/*
 * Serves the four WebSocket endpoints: each authorises against the hub, upgrades the socket,
 * enters it in the room's state and stays suspended until the socket's work is over. Connect and
 * accept meet through `hub.pending`: connect parks a handoff under a random id and queues that id
 * on the room, the provider link sends it out as JSON, and an accept naming it claims the entry
 * and hands over its own stream. Connect then splices the two streams while accept waits for the
 * end. `hub.mu` guards the shared room and pending state and is never held across a co_await.
 */
#include "server/ws_handlers.hpp"

#include <functional>

#include "base/random.hpp"

namespace veloway::server {

namespace {

// Runs on every way out of a handler, including the end of its coroutine.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    // Runs inside a destructor, so an exception leaving `fn_` would terminate the process. Several
    // guards in one handler run in reverse order of declaration.
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// authWS fills either `room` and `role` or `refusal`. After a failed handshake in openLink both
// `room` and `refusal` are set, so callers of openLink must test `refusal` first.
struct Authorized {
  std::shared_ptr<Room> room;
  std::string role;
  std::optional<Reply> refusal;
};

// The room of the "key" query and the role the token proves, or the refusal
// answered before any upgrade.
Authorized authWS(Hub& hub, const Request& req, const Target& t, const std::string& wantRole, bool needActive) {
  Authorized a;
  // The lock ends with this call, so the room may be gone by the time the upgrade completes; the
  // link handlers therefore ask stillHeld again.
  std::lock_guard lock(hub.mu);
  auto room = hub.liveRoom(queryValue(t.rawQuery, "key"));
  if (!room) {
    a.refusal = errorReply(errNotFound);
    return a;
  }
  std::string role = room->auth(bearer(req));
  // An empty `wantRole` admits whichever role the token proves; an empty `role` means it proved
  // none.
  if (role.empty() || (!wantRole.empty() && role != wantRole)) {
    a.refusal = errorReply(errForbidden);
    return a;
  }
  if (needActive && room->State != StateActive) {
    a.refusal = errorReply(errConflict);
    return a;
  }
  a.room = std::move(room);
  a.role = std::move(role);
  return a;
}

// A hint or control link: authorised, a valid handshake, upgraded. `link`
// is null when the layer refused (the answer is in `auth.refusal`) or the
// upgrade failed.
struct LinkStart {
  Authorized auth;
  std::shared_ptr<WsLink> link;
};

asio::awaitable<LinkStart> openLink(ServerState& st, const Request& req, const Target& t, const std::string& wantRole,
                                    bool needActive, tcp::socket& sock) {
  LinkStart s;
  s.auth = authWS(st.hub, req, t, wantRole, needActive);
  if (!s.auth.room) co_return s;
  if (auto r = checkHandshake(req)) {
    s.auth.refusal = std::move(r);
    co_return s;
  }
  // The socket is moved away here, so no plain HTTP answer is possible afterwards: a failed
  // upgrade leaves both `link` and `refusal` empty.
  auto link = WsLink::make(std::move(sock), st.registry, st.timing);
  if (co_await link->accept(req)) s.link = std::move(link);
  co_return s;
}

// Call with `hub.mu` held. The pointer is compared too, because a different room could meanwhile
// be stored under the same key.
bool stillHeld(Hub& hub, const std::shared_ptr<Room>& room) {
  auto it = hub.rooms.find(room->RoomKey);
  return it != hub.rooms.end() && it->second == room;
}

}  // namespace

asio::awaitable<std::optional<Reply>> handleHints(ServerState& st, const Request& req, const Target& t,
                                                  tcp::socket& sock) {
  Hub& hub = st.hub;
  LinkStart s = co_await openLink(st, req, t, "", false, sock);
  if (s.auth.refusal) co_return s.auth.refusal;
  if (!s.link) co_return std::nullopt;
  const Authorized& a = s.auth;
  const auto& link = s.link;

  auto hc = std::make_shared<hintConn>();
  hc->link = link;
  std::shared_ptr<hintConn> older;
  {
    std::lock_guard lock(hub.mu);
    if (!stillHeld(hub, a.room)) {
      link->close();
      co_return std::nullopt;
    }
    // The newest channel of a role wins. The older one is taken out under the lock and finished
    // after it is released.
    older = std::exchange(a.room->hints[a.role], hc);
  }
  // The older channel gets nothing more: it ends once what it was sent
  // before is written.
  if (older && older->link) older->link->finish();
  co_await link->run([&] {
    std::lock_guard lock(hub.mu);
    return hc->sendCh.pop();
  });
  std::lock_guard lock(hub.mu);
  // Erases only its own entry: if a second channel of this role replaced `hc` while it ran, the
  // map now holds the newer one, which must stay.
  if (auto it = a.room->hints.find(a.role); it != a.room->hints.end() && it->second == hc) a.room->hints.erase(it);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Reply>> handleProvider(ServerState& st, const Request& req, const Target& t,
                                                     tcp::socket& sock) {
  Hub& hub = st.hub;
  LinkStart s = co_await openLink(st, req, t, RoleRequester, true, sock);
  if (s.auth.refusal) co_return s.auth.refusal;
  if (!s.link) co_return std::nullopt;
  const Authorized& a = s.auth;
  const auto& link = s.link;

  LinkPtr old;
  {
    std::lock_guard lock(hub.mu);
    if (!stillHeld(hub, a.room)) {
      link->close();
      co_return std::nullopt;
    }
    old = std::exchange(a.room->providerConn, link);
  }
  // Unlike an older hint channel, the old link is cut at once. Stream ids still queued belong to
  // the room, so the new link sends them.
  if (old) old->close();
  co_await link->run([&]() -> std::optional<std::string> {
    std::lock_guard lock(hub.mu);
    auto id = a.room->provider.pop();
    if (!id) return std::nullopt;
    Json j = Json::object();
    j["stream"] = *id;
    return dumpJson(j);
  });
  std::lock_guard lock(hub.mu);
  // A newer provider link may already be in place; clearing it would make handleConnect answer
  // that the host is offline.
  if (a.room->providerConn == link) a.room->providerConn.reset();
  co_return std::nullopt;
}

asio::awaitable<std::optional<Reply>> handleConnect(ServerState& st, const Request& req, const Target& t,
                                                    tcp::socket& sock) {
  Hub& hub = st.hub;
  auto a = authWS(hub, req, t, RoleOperator, true);
  if (!a.room) co_return a.refusal;
  const std::string id = randHex(16);
  // (co_await kept out of initialiser lists: GCC 12 miscompiles those.)
  const Executor ex = co_await asio::this_coro::executor;
  pendingStream ps;
  ps.key = a.room->RoomKey;
  ps.accept = std::make_shared<Handoff<StreamConnPtr>>(ex);
  {
    std::lock_guard lock(hub.mu);
    if (!a.room->providerConn) co_return errorReply(errOffline);
    // Streams still being upgraded count too: 500 in `conns` and 12 in `connecting` make 512, so
    // the next one is refused.
    if (a.room->conns.size() + a.room->connecting >= kMaxRoomStreams) co_return plainError(429, "too many streams");
    ++a.room->connecting;  // until it is tracked or has failed
    hub.pending[id] = ps;
  }
  // The flag lets `unreserve` run twice, once by hand after tracking and once from the guard, yet
  // lower the count only once.
  bool reserved = true;
  auto unreserve = [&] {
    if (!std::exchange(reserved, false)) return;
    std::lock_guard lock(hub.mu);
    --a.room->connecting;
  };
  Defer unreserveOnExit(unreserve);
  Defer forget([&] {
    std::lock_guard lock(hub.mu);
    if (auto it = hub.pending.find(id); it != hub.pending.end() && it->second.accept == ps.accept) {
      hub.pending.erase(it);
    }
  });

  // The last point where a refusal can go out as plain HTTP. The two guards above take back the
  // reservation and the pending entry.
  if (auto r = checkHandshake(req)) co_return r;
  auto partner = WsStream::make(std::move(sock), st.registry, st.timing);
  if (!co_await partner->accept(req)) co_return std::nullopt;
  const bool tracked = hub.track(a.room, partner);
  // Released only after tracking, so that the limit check does not miss this stream in between.
  unreserve();
  if (!tracked) {
    partner->close();
    co_return std::nullopt;
  }
  Defer untrackPartner([&] { hub.untrack(a.room, partner); });

  {
    std::lock_guard lock(hub.mu);
    // The id must be queued before the wake-up, since the woken link pops it to build its message.
    if (!a.room->provider.tryPush(id)) co_return std::nullopt;  // announcement queue full
    if (a.room->providerConn) a.room->providerConn->wake();
  }

  // Whoever erases the pending entry under the lock decides the outcome. If the wait runs out just
  // after an accept erased it, `abandoned` stays false and the take below waits for the value that
  // accept will put.
  if (!co_await ps.accept->waitUntil(SteadyClock::now() + st.timing.streamWait)) {
    bool abandoned = false;
    {
      std::lock_guard lock(hub.mu);
      if (auto it = hub.pending.find(id); it != hub.pending.end() && it->second.accept == ps.accept) {
        hub.pending.erase(it);
        abandoned = true;
      }
    }
    // Otherwise an accept took it at the last moment or the room went away;
    // either way exactly one value is on its way.
    if (abandoned) co_return std::nullopt;
  }
  StreamConnPtr host = co_await ps.accept->take();
  if (!host) co_return std::nullopt;
  // handleAccept tracks this wrapper but leaves the untracking to this side.
  Defer untrackHost([&] { hub.untrack(a.room, host); });
  // When the splice ends it closes `host`, which raises `done` and lets handleAccept return.
  co_await pipe(host, partner);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Reply>> handleAccept(ServerState& st, const Request& req, const Target& t,
                                                   tcp::socket& sock) {
  Hub& hub = st.hub;
  auto a = authWS(hub, req, t, RoleRequester, true);
  if (!a.room) co_return a.refusal;
  const std::string id = queryValue(t.rawQuery, "id");
  std::optional<pendingStream> ps;
  {
    std::lock_guard lock(hub.mu);
    // An id that belongs to another room is answered like an unknown one, and its entry stays for
    // the right host.
    if (auto it = hub.pending.find(id); it != hub.pending.end() && it->second.key == a.room->RoomKey) {
      ps = it->second;
      // Erasing makes the claim exclusive: a second accept with the same id gets 404. From here
      // each return must be preceded by exactly one `put`, because handleConnect may be waiting
      // for it.
      hub.pending.erase(it);
    }
  }
  if (!ps) co_return plainError(404, "unknown stream");
  if (auto r = checkHandshake(req)) {
    ps->accept->put(nullptr);
    co_return r;
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto host = WsStream::make(std::move(sock), st.registry, st.timing);
  if (!co_await host->accept(req)) {
    ps->accept->put(nullptr);
    co_return std::nullopt;
  }
  auto wrapper = std::make_shared<NotifyConn>(host, ex);
  if (hub.track(a.room, wrapper)) {
    ps->accept->put(wrapper);
    // handleConnect does the copying; this coroutine only waits until the wrapper is closed or
    // cut.
    co_await wrapper->done->wait();  // the stream's whole life
  } else {
    wrapper->close();
    ps->accept->put(nullptr);
  }
  co_return std::nullopt;
}

}  // namespace veloway::server
