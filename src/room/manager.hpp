// The Manager holds at most one room session and enforces how its state may
// change. Every operation is atomic under a reader/writer lock, and only
// copies of the session leave it, so callers can read what they got without
// any lock while the stored record moves on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "room/session.hpp"

namespace veloway::room {

inline const Error ErrRoomNotFound = Error::define("room not found");
inline const Error ErrRoomClosed = Error::define("room closed");
inline const Error ErrInvalidState = Error::define("invalid state transition");
// Not raised here: the service refuses an approval from anyone but the host with it.
inline const Error ErrUnauthorized = Error::define("unauthorized action");
inline const Error ErrEmptyRoomKey = Error::define("empty room key");

// How long a room lives locally until the relay reports its own expiry.
inline constexpr std::chrono::minutes kRoomLifetime{30};

// Whether the state rules let a session in `from` move to `to`. Terminal
// states (Closed, Expired) allow nothing; the caller reports those apart.
bool transitionAllowed(State from, State to);

class Manager {
 public:
  using Clock = std::function<Time()>;

  // The clock stamps new sessions; tests pass a fixed one.
  explicit Manager(Clock clock = [] { return Time::now().local(); });

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A new "WAITING" session that replaces any current one.
  Session CreateRoomWithKey(std::string_view key, Role role);
  // A new "PENDING_APPROVAL" session; an empty key changes nothing.
  Result<Session> JoinRoom(std::string_view key, Role role);

  std::optional<Session> CurrentSession() const;
  Result<Session> TransitionTo(State target);

  void SetSyncError(std::string text);
  void SetPeerOnline(bool online);
  void SetExitIP(std::string ip);
  void SetProxyAddress(std::string address);
  void SetRemoteMetadata(Time createdAt, Time expiresAt, std::string exitIP);

  // Marks the session "CLOSED", forgets it and returns that last copy.
  Result<Session> CloseRoom();

 private:
  Session startLocked(std::string key, Role role, State state);

  Clock clock_;
  mutable std::shared_mutex mu_;
  std::optional<Session> current_;
};

}  // namespace veloway::room
