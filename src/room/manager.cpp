/*
 * Replaces, changes and drops a single optional session under one lock. Creating or joining builds
 * a fresh record through startLocked, whatever was there before; TransitionTo then moves its state
 * by the rules in transitionAllowed, and the setters fill in details without looking at the state.
 * With no session the setters do nothing, while TransitionTo and CloseRoom report an error.
 */
#include "room/manager.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace veloway::room {
namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII only: the case rules must not follow whatever locale the process runs in.
// Upper case first, then surrounding white space removed.
std::string normalizeKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto first = std::ranges::find_if_not(out, isSpace);
  out.erase(out.begin(), first);
  while (!out.empty() && isSpace(out.back())) out.pop_back();
  return out;
}

}  // namespace

bool transitionAllowed(State from, State to) {
  if (from == State::Closed || from == State::Expired) return false;
  // Comes after the terminal check, so Closed to Closed is refused while Active to Active succeeds
  // and changes nothing.
  if (from == to) return true;
  if (to == State::Closing || to == State::Closed || to == State::Expired) return true;
  switch (from) {
    case State::Waiting: return to == State::PendingApproval || to == State::Preparing;
    case State::Preparing: return to == State::Waiting || to == State::Connecting;
    case State::PendingApproval: return to == State::Connecting || to == State::Active;
    case State::Connecting: return to == State::Active || to == State::Interrupted;
    case State::Active: return to == State::Interrupted;
    case State::Interrupted: return to == State::Connecting;
    // Closing lands here: besides repeating itself it can only go on to Closed or Expired, which
    // were accepted above.
    default: return false;
  }
}

Manager::Manager(Clock clock) : clock_(std::move(clock)) {}

// The caller holds mu_ exclusively and passes a normalized key; "AB12" gives the id "room_ab12".
// The clock runs under that lock, so it must not call back into the Manager.
Session Manager::startLocked(std::string key, Role role, State state) {
  Time now = clock_();
  Session s;
  s.id = "room_" + lowerASCII(key);
  s.roomKey = std::move(key);
  s.role = role;
  s.state = state;
  s.createdAt = now;
  s.expiresAt = now + kRoomLifetime;
  current_ = s;
  return s;
}

Session Manager::CreateRoomWithKey(std::string_view key, Role role) {
  std::unique_lock lock(mu_);
  return startLocked(normalizeKey(key), role, State::Waiting);
}

Result<Session> Manager::JoinRoom(std::string_view key, Role role) {
  std::string normalized = normalizeKey(key);
  // Tested after normalizing, so a key of nothing but white space counts as empty too, and before
  // the current session is touched.
  if (normalized.empty()) return fail(ErrEmptyRoomKey);
  std::unique_lock lock(mu_);
  return startLocked(std::move(normalized), role, State::PendingApproval);
}

std::optional<Session> Manager::CurrentSession() const {
  std::shared_lock lock(mu_);
  return current_;
}

Result<Session> Manager::TransitionTo(State target) {
  std::unique_lock lock(mu_);
  if (!current_) return fail(ErrRoomNotFound);
  // Asked before the transition rules, which would also refuse, so that an ended session yields
  // ErrRoomClosed instead of ErrInvalidState.
  if (current_->state == State::Closed || current_->state == State::Expired) {
    return fail(ErrRoomClosed);
  }
  if (!transitionAllowed(current_->state, target)) return fail(ErrInvalidState);
  current_->state = target;
  return *current_;
}

void Manager::SetSyncError(std::string text) {
  std::unique_lock lock(mu_);
  if (current_) current_->syncError = std::move(text);
}

void Manager::SetPeerOnline(bool online) {
  std::unique_lock lock(mu_);
  if (current_) current_->peerOnline = online;
}

void Manager::SetExitIP(std::string ip) {
  std::unique_lock lock(mu_);
  if (current_) current_->exitIP = std::move(ip);
}

void Manager::SetProxyAddress(std::string address) {
  std::unique_lock lock(mu_);
  if (current_) current_->proxyAddress = std::move(address);
}

void Manager::SetRemoteMetadata(Time createdAt, Time expiresAt, std::string exitIP) {
  std::unique_lock lock(mu_);
  if (!current_) return;
  current_->createdAt = createdAt;
  current_->expiresAt = expiresAt;
  current_->exitIP = std::move(exitIP);
}

Result<Session> Manager::CloseRoom() {
  std::unique_lock lock(mu_);
  if (!current_) return fail(ErrRoomNotFound);
  // Closing skips transitionAllowed, so an Expired session can be closed as well. The move alone
  // leaves current_ holding a value; the reset is what makes later calls find no room.
  Session closed = std::move(*current_);
  current_.reset();
  closed.state = State::Closed;
  return closed;
}

}  // namespace veloway::room
