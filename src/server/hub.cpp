/*
 * Carries a room from creation through a join request and approval to its removal. The
 * caller-facing operations take `mu`, find the room through liveRoom, check the token where one is
 * needed and answer with a copied view. Rooms end in removeLocked, reached from Leave and from the
 * periodic sweep; it unlinks everything under the lock and returns closers that run only once `mu`
 * is released. The sweeper waits on a mutex of its own, so waiting does not hold up room calls.
 */
#include "server/hub.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/random.hpp"

namespace veloway::server {

Hub::Hub(Timing timing, std::function<Time()> now) : timing_(timing), now_(std::move(now)) {
  if (!now_) now_ = [] { return Time::now(); };
}

Hub::~Hub() { Close(); }

namespace {

// snapshot with the caller's token and role filled in.
RoomView callerView(const Hub& hub, const Room& room, const std::string& token, const std::string& role) {
  RoomView v = hub.snapshot(room);
  v.Token = token;
  v.Role = role;
  return v;
}

}  // namespace

// Five random bytes are 40 bits, exactly 8 base32 characters of 5 bits, split 4-4. Uniqueness is
// left to Create.
std::string Hub::generateKey() {
  std::array<uint8_t, 5> b{};
  randomFill(b);
  std::string s = base32Encode(b);  // 8 characters
  return s.substr(0, 4) + "-" + s.substr(4, 4);
}

namespace {

// White space as the key's senders may pad it: ASCII and the Unicode spaces,
// UTF-8 encoded.
size_t spaceAt(std::string_view s, size_t i) {
  static constexpr std::string_view wide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : wide) {
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

size_t spaceBefore(std::string_view s, size_t end) {
  // Widths 1 to 3 cover every encoding in the table. The match must be exactly n bytes so that it
  // ends at `end`: for a trailing U+00A0 (bytes C2 A0), n=1 sees a bare A0 and fails, n=2 matches.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (spaceAt(s, end - n) == n) return n;
  }
  return 0;
}

}  // namespace

// Trims both ends, then upper-cases, so " abcd-efgh " finds "ABCD-EFGH". Inner spaces stay and a
// missing hyphen is not added.
std::string Hub::normKey(std::string_view k) {
  while (!k.empty()) {
    size_t n = spaceAt(k, 0);
    if (n == 0) break;
    k.remove_prefix(n);
  }
  while (!k.empty()) {
    size_t n = spaceBefore(k, k.size());
    if (n == 0) break;
    k.remove_suffix(n);
  }
  std::string out;
  out.reserve(k.size());
  for (size_t i = 0; i < k.size(); ++i) {
    // The two letters whose upper case is ASCII: dotless i and long s.
    if (k.substr(i, 2) == "\u0131") {
      out += 'I';
      ++i;
    } else if (k.substr(i, 2) == "\u017F") {
      out += 'S';
      ++i;
    } else {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(k[i])));
    }
  }
  return out;
}

// The expiry instant itself already counts as expired. Such a room is only hidden here; it stays
// in `rooms`, and counts toward kMaxRooms, until a sweep removes it.
std::shared_ptr<Room> Hub::liveRoom(std::string_view key) {
  auto it = rooms.find(normKey(key));
  if (it == rooms.end()) return nullptr;
  if (!(now() < it->second->ExpiresAt)) return nullptr;
  return it->second;
}

RoomView Hub::snapshot(const Room& room) const {
  RoomView v;
  v.ID = room.ID;
  v.RoomKey = room.RoomKey;
  v.State = room.State;
  v.ExitIP = room.ExitIP;
  v.CreatedAt = room.CreatedAt;
  v.ExpiresAt = room.ExpiresAt;
  v.ProviderOnline = room.providerConn != nullptr;
  v.OperatorJoined = !room.operatorToken.empty();
  return v;
}

Result<RoomView> Hub::Create(std::string_view exitIP, std::string_view requestID) {
  std::lock_guard lock(mu);
  // A repeated request id gets the same room and token while that room is still waiting, so a
  // retry after a lost answer does not allocate twice. Once the room has moved on or expired, a
  // new one is created and takes the id over below.
  if (!requestID.empty()) {
    if (auto it = creates.find(std::string(requestID)); it != creates.end()) {
      if (auto room = liveRoom(it->second); room && room->State == StateWaiting) {
        return callerView(*this, *room, room->requesterToken, RoleRequester);
      }
    }
  }
  if (rooms.size() >= kMaxRooms) return fail(errAllocation);
  std::string key;
  do {
    key = generateKey();
  } while (rooms.contains(key));

  const Time t = now();
  auto room = std::make_shared<Room>();
  room->ID = "room_" + key;
  std::transform(room->ID.begin(), room->ID.end(), room->ID.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  room->RoomKey = key;
  room->State = StateWaiting;
  room->ExitIP = std::string(exitIP);
  room->CreatedAt = t;
  room->ExpiresAt = t + timing_.WaitingTTL;
  room->requesterToken = randHex(24);
  room->createID = std::string(requestID);
  // Starts the requester's lease. sweep checks only roles present in `seen`, so without this a
  // creator who never calls again would keep the room until ExpiresAt.
  room->seen[RoleRequester] = t;
  rooms[key] = room;
  if (!requestID.empty()) creates[std::string(requestID)] = key;
  return callerView(*this, *room, room->requesterToken, RoleRequester);
}

Result<RoomView> Hub::Join(std::string_view key, std::string_view joinID) {
  std::lock_guard lock(mu);
  auto room = liveRoom(key);
  if (!room) return fail(errNotFound);
  if (joinID.empty()) return fail(errConflict);
  // The join id identifies the operator on retries: the same id gets the same token again, another
  // is refused as occupied. Id and token are set together, so a non-empty token means there is an
  // id to compare.
  if (!room->operatorToken.empty()) {
    if (!constantTimeEqual(joinID, room->joinID)) return fail(errOccupied);
  } else {
    if (room->State != StateWaiting) return fail(errConflict);
    room->operatorToken = randHex(24);
    room->joinID = std::string(joinID);
    room->State = StatePendingApproval;
    room->hint("join_request");
  }
  room->seen[RoleOperator] = now();
  return callerView(*this, *room, room->operatorToken, RoleOperator);
}

Result<RoomView> Hub::Status(std::string_view key, std::string_view token) {
  std::lock_guard lock(mu);
  auto room = liveRoom(key);
  if (!room) return fail(errNotFound);
  std::string role = room->auth(token);
  if (role.empty()) return fail(errForbidden);
  const Time t = now();
  room->seen[role] = t;
  // Polling extends only an active room; a waiting or pending one keeps the deadline set at
  // creation.
  if (room->State == StateActive) room->ExpiresAt = t + timing_.ActiveTTL;
  return callerView(*this, *room, "", role);
}

Result<RoomView> Hub::Approve(std::string_view key, std::string_view token) {
  std::lock_guard lock(mu);
  auto room = liveRoom(key);
  if (!room) return fail(errNotFound);
  if (room->auth(token) != RoleRequester) return fail(errForbidden);
  const Time t = now();
  if (room->State == StateWaiting) return fail(errConflict);
  // Approving an active room again succeeds without a second hint or a new expiry; only the
  // contact time moves.
  if (room->State == StatePendingApproval) {
    room->State = StateActive;
    room->ExpiresAt = t + timing_.ActiveTTL;
    room->hint("join_approved");
  }
  room->seen[RoleRequester] = t;
  return snapshot(*room);
}

veloway::Status Hub::Leave(std::string_view key, std::string_view token) {
  std::vector<ClosablePtr> list;
  {
    std::lock_guard lock(mu);
    auto room = liveRoom(key);
    if (!room) return fail(errNotFound);
    if (room->auth(token).empty()) return fail(errForbidden);
    list = removeLocked(room);
  }
  closeAll(list);
  return {};
}

std::vector<ClosablePtr> Hub::removeLocked(const std::shared_ptr<Room>& room) {
  // Queued before the hint links are told to finish, so that this last event can still be written.
  room->hint("room_closed");
  if (auto it = rooms.find(room->RoomKey); it != rooms.end() && it->second == room) rooms.erase(it);
  if (!room->createID.empty()) {
    // Only the entry that still names this room: a later create may have
    // taken the request id over for a room of its own.
    if (auto it = creates.find(room->createID); it != creates.end() && it->second == room->RoomKey) {
      creates.erase(it);
    }
  }
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second.key == room->RoomKey) {
      it->second.accept->put(nullptr);
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  // Nothing in flight matters once the room is gone: stream sockets are cut
  // without a closing handshake, which a peer that stopped reading would
  // hold up. Hint channels end once "room_closed" is written.
  std::vector<ClosablePtr> list;
  for (const auto& c : room->conns) list.push_back(std::make_shared<closerFunc>([c] { c->cut(); }));
  room->conns.clear();
  if (room->providerConn) {
    list.push_back(std::make_shared<closerFunc>([c = room->providerConn] { c->close(); }));
    room->providerConn.reset();
  }
  for (const auto& [role, hc] : room->hints) {
    if (hc->link) list.push_back(std::make_shared<closerFunc>([l = hc->link] { l->finish(); }));
  }
  return list;
}

void Hub::closeAll(const std::vector<ClosablePtr>& list) {
  for (const auto& c : list) c->close();
}

bool Hub::track(const std::shared_ptr<Room>& room, const ClosablePtr& c) {
  std::lock_guard lock(mu);
  // Compares the room as well as the key, since a removed room's key may have been generated again
  // for another one.
  auto it = rooms.find(room->RoomKey);
  if (it == rooms.end() || it->second != room) return false;
  room->conns.insert(c);
  return true;
}

void Hub::untrack(const std::shared_ptr<Room>& room, const ClosablePtr& c) {
  {
    std::lock_guard lock(mu);
    room->conns.erase(c);
  }
  c->close();
}

void Hub::sweep() {
  const Time t = now();
  std::vector<ClosablePtr> list;
  {
    std::lock_guard lock(mu);
    // Collected first because removeLocked erases from `rooms`, which would invalidate the loop's
    // iterator.
    std::vector<std::shared_ptr<Room>> expired;
    for (auto& [key, room] : rooms) {
      bool gone = !(t < room->ExpiresAt);
      for (auto& [role, last] : room->seen) {
        // One role silent for longer than the lease ends the room for both, even if ExpiresAt is
        // far off.
        if (t - last > timing_.LeaseTTL) gone = true;
      }
      if (gone) expired.push_back(room);
    }
    for (auto& room : expired) {
      auto part = removeLocked(room);
      list.insert(list.end(), part.begin(), part.end());
    }
  }
  closeAll(list);
}

void Hub::sweeper() {
  std::unique_lock lock(stopMu_);
  while (!stopCv_.wait_for(lock, timing_.sweepInterval, [&] { return stop_; })) {
    // sweep runs without stopMu_, so Close can set the flag meanwhile and the next predicate check
    // ends the loop.
    lock.unlock();
    sweep();
    lock.lock();
  }
}

void Hub::startSweeper() {
  std::lock_guard lock(stopMu_);
  // Nothing starts after Close, and a second call does nothing: assigning over a joinable
  // std::thread would terminate the process.
  if (stop_ || sweeperThread_.joinable()) return;
  sweeperThread_ = std::thread([this] { sweeper(); });
}

void Hub::Close() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  // Waits for a sweep in progress, which needs `mu`, so the caller must not hold `mu` here. The id
  // check keeps the sweeper from joining itself.
  if (sweeperThread_.joinable() && sweeperThread_.get_id() != std::this_thread::get_id()) sweeperThread_.join();
}

// Unlike removeLocked, this queues no hint and calls no close: it drops the hub's references and
// hands null to waiting partners.
void Hub::detachAll() {
  std::lock_guard lock(mu);
  for (auto& [key, room] : rooms) {
    room->conns.clear();
    room->providerConn.reset();
    room->hints.clear();
  }
  for (auto& [id, ps] : pending) ps.accept->put(nullptr);
  pending.clear();
}

}  // namespace veloway::server
