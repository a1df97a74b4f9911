/*
 * Sends room requests to the relay and manages the one hint listener behind Subscribe and
 * DisconnectWS. Room calls build a JSON body or a query and go through requestAt, which adds the
 * headers, retries a dropped connection once and turns a status other than 200 into an HTTPError.
 * Answers to create and join must also pass checkIssued before a caller sees them. The mutex
 * covers the address and the listener bookkeeping, and is released before any request is sent or a
 * listener's thread is waited for.
 */
#include "signaling/client.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "signaling/address.hpp"

namespace veloway::signaling {

namespace {

// These limits bound what is kept, not what a relay may send: a longer body arrives cut to this
// size, without an error of its own.
constexpr std::size_t kErrorBodyLimit = 256;
constexpr std::size_t kHealthBodyLimit = 4096;
// A room record is a few hundred bytes; this only bounds what a hostile
// relay can make the client hold.
constexpr std::size_t kRecordLimit = 64 * 1024;

const char* const kRoomsPath = "/api/v1/rooms/";

std::string trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  auto begin = s.find_first_not_of(space);
  // Blank text returns here, since substr would throw on npos. For " ok\n" begin is 1 and end is
  // 2, so 2 characters are kept.
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(space);
  return std::string(s.substr(begin, end - begin + 1));
}

// The answers that issue a token (and, at create, the room key): the one
// place each is received from the relay.
Result<RemoteRoom> issuedRoom(Result<RemoteRoom> room) {
  if (!room) return room;
  if (auto ok = checkIssued(*room); !ok) return fail(ok.error());
  return room;
}

Json roomKeyBody(std::string_view roomKey) {
  Json body;
  body["roomKey"] = std::string(roomKey);
  return body;
}

}  // namespace

Client::Client(std::string_view serverURL, EventCallback onEvent, ClientOptions options)
    : options_(options),
      onEvent_(std::move(onEvent)),
      http_(options.requestLimit),
      serverURL_(trimTrailingSlashes(serverURL)) {}

Client::~Client() { DisconnectWS(); }

std::unique_ptr<Client> NewClient(std::string_view serverURL, EventCallback onEvent, ClientOptions options) {
  return std::make_unique<Client>(serverURL, std::move(onEvent), options);
}

std::string Client::URL() const {
  std::lock_guard lock(mu_);
  return serverURL_;
}

// Affects requests started afterwards; a running hint listener keeps the address it was started
// with until the next Subscribe.
void Client::SetURL(std::string_view serverURL) {
  std::string trimmed = trimTrailingSlashes(serverURL);
  std::lock_guard lock(mu_);
  serverURL_ = std::move(trimmed);
}

bool Client::IsConfigured() const {
  std::lock_guard lock(mu_);
  return !serverURL_.empty();
}

Result<std::string> Client::requestAt(const Context& ctx, const std::string& base, const std::string& method,
                                      const std::string& path, const Json* body, std::string_view token,
                                      bool wantBody) {
  // An unset address is reported before any network work. A base given here must already be
  // trimmed, as the path appended to it starts with "/".
  if (base.empty()) return fail(errNoServer);
  HTTPRequest req;
  req.method = method;
  req.url = base + kRoomsPath + path;
  if (body != nullptr) req.body = dumpJson(*body);
  req.headers.push_back("Content-Type: application/json");
  if (!token.empty()) req.headers.push_back("Authorization: Bearer " + std::string(token));
  // With 0 a 200 answer yields an empty string, while an error answer still keeps its first bytes
  // for the message.
  req.keepOK = wantBody ? kRecordLimit : 0;
  req.keepOther = kErrorBodyLimit;

  Result<HTTPResponse> resp = http_.send(ctx, req);
  // Only a missing answer is retried; an error status is an answer too and goes straight to the
  // status check below.
  if (!resp && !ctx.done() && isTransientNetErr(resp.error())) {
    // The connection dropped under the request (a relay restarting, an
    // idle connection closed by a proxy): one fresh attempt is harmless.
    if (!ctx.sleepFor(options_.retryDelay)) return fail(resp.error());
    // The same req goes out again, so a repeated create or join carries the same requestId or
    // joinId. The transport applies its limit to each send, so this one starts with a full limit.
    resp = http_.send(ctx, req);
  }
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail(HTTPError{static_cast<int>(resp->status), trimSpace(resp->body)}.toError());
  }
  return std::move(resp->body);
}

Result<RemoteRoom> Client::roomRequest(const Context& ctx, const std::string& method, const std::string& path,
                                       const Json* body, std::string_view token) {
  auto answer = request(ctx, method, path, body, token, true);
  if (!answer) return fail(answer.error());
  return decodeRoom(*answer);
}

Result<RemoteRoom> Client::CreateRoom(const Context& ctx, std::string_view exitIP, std::string_view requestID) {
  Json body;
  body["exitIp"] = std::string(exitIP);
  body["requestId"] = std::string(requestID);
  return issuedRoom(roomRequest(ctx, "POST", "create", &body, ""));
}

Result<RemoteRoom> Client::JoinRoom(const Context& ctx, std::string_view roomKey, std::string_view joinID) {
  Json body;
  body["joinId"] = std::string(joinID);
  body["roomKey"] = std::string(roomKey);
  return issuedRoom(roomRequest(ctx, "POST", "join", &body, ""));
}

Status Client::ApproveRoom(const Context& ctx, std::string_view roomKey, std::string_view token) {
  Json body = roomKeyBody(roomKey);
  auto answer = request(ctx, "POST", "approve", &body, token, false);
  if (!answer) return fail(answer.error());
  return {};
}

Status Client::LeaveRoom(const Context& ctx, std::string_view roomKey, std::string_view token) {
  return LeaveRoomAt(ctx, URL(), roomKey, token);
}

Status Client::LeaveRoomAt(const Context& ctx, std::string_view relayURL, std::string_view roomKey,
                           std::string_view token) {
  Json body = roomKeyBody(roomKey);
  auto answer = requestAt(ctx, trimTrailingSlashes(relayURL), "POST", "leave", &body, token, false);
  if (!answer) return fail(answer.error());
  return {};
}

Result<RemoteRoom> Client::GetRoomStatus(const Context& ctx, std::string_view roomKey, std::string_view token) {
  return roomRequest(ctx, "GET", "status?key=" + queryEscape(roomKey), nullptr, token);
}

Result<Health> Client::CheckHealth(const Context& ctx, std::string_view relayURL) {
  HTTPRequest req;
  req.method = "GET";
  req.url = trimTrailingSlashes(relayURL) + "/health";
  req.keepOK = kHealthBodyLimit;
  req.keepOther = 0;  // only the status matters
  // Sent directly rather than through requestAt, so there is no second attempt: a dropped
  // connection is reported at once.
  auto resp = http_.send(ctx, req);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(HTTPError{static_cast<int>(resp->status), ""}.toError());
  auto health = decodeHealth(resp->body);
  // Checked before the protocol, so that an answer which is no health record gives errNotRelay
  // rather than a message about versions.
  if (!health || health->Status != "ok") return fail(errNotRelay);
  if (health->Protocol != 2) {
    return fail(Error::withDetail(
        "relay speaks protocol " + std::to_string(health->Protocol) + ", this app needs 2; redeploy it", *health));
  }
  return *health;
}

void Client::Subscribe(std::string_view roomKey, std::string_view token) {
  std::unique_ptr<HintListener> previous;
  std::string base;
  {
    // The address is read in the same locked section that empties hints_; a SetURL arriving later
    // counts only for the next Subscribe.
    std::lock_guard lock(mu_);
    previous = std::move(hints_);
    base = serverURL_;
  }
  // Stopped before the new one starts, outside the lock: stopping waits for
  // the old listener's thread.
  retire(std::move(previous));
  const std::string address = hintAddress(base, roomKey);
  {
    // Started under the lock: its callback may call DisconnectWS at once,
    // and must then find it in place to stop it.
    std::lock_guard lock(mu_);
    previous = std::exchange(hints_, std::make_unique<HintListener>(address, std::string(token), onEvent_, options_.hint));
  }
  retire(std::move(previous));  // one started meanwhile by a concurrent Subscribe
}

void Client::DisconnectWS() {
  std::unique_ptr<HintListener> running;
  {
    // Of two simultaneous calls only one gets the listener; the other goes through retire with
    // null and still collects listeners stopped earlier.
    std::lock_guard lock(mu_);
    running = std::move(hints_);
  }
  retire(std::move(running));
}

void Client::retire(std::unique_ptr<HintListener> listener) {
  // Needed even when the listener cannot be joined here: if its callback is running on this
  // thread, the cancel is what keeps it from reading on afterwards.
  if (listener) listener->cancel();
  std::vector<std::unique_ptr<HintListener>> finished;
  {
    std::lock_guard lock(mu_);
    if (listener) stopping_.push_back(std::move(listener));
    // Listeners on their own thread move to the front and stay in stopping_. With A on this thread
    // and B not, A is kept for a later call and B is joined below.
    auto own = std::stable_partition(stopping_.begin(), stopping_.end(), [](const auto& l) { return l->onOwnThread(); });
    finished.assign(std::make_move_iterator(own), std::make_move_iterator(stopping_.end()));
    stopping_.erase(own, stopping_.end());
  }
  // Destroying a listener joins its thread, whose callback may itself be waiting for mu_ in
  // DisconnectWS; under the lock that would deadlock.
  finished.clear();  // waits for their threads, outside the lock
}

}  // namespace veloway::signaling
