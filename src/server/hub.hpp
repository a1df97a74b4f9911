// The relay's state: every room with its tokens, partner, contact times, hint
// channels, control link and stream sockets, plus the streams waiting for the
// host. All of it lives in memory under one mutex `mu`, which is never held
// across a socket operation, a wait or a close.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "server/closable.hpp"
#include "server/room.hpp"
#include "server/signals.hpp"
#include "server/timing.hpp"

namespace veloway::server {

inline const Error errNotFound = Error::define("room not found or expired");
inline const Error errConflict = Error::define("invalid room state");
inline const Error errForbidden = Error::define("invalid room token");
inline const Error errOccupied = Error::define("room already has an operator");
inline const Error errOffline = Error::define("host is not connected to the relay");
inline const Error errAllocation = Error::define("room allocation failed");

// Rooms held at once. Anyone may create rooms without a token; each lives at
// least until its lease runs out, so without a bound a flood of creates
// takes the relay's memory. The Worker relay's index holds the same number.
inline constexpr size_t kMaxRooms = 10000;

class StreamConn;
using StreamConnPtr = std::shared_ptr<StreamConn>;

// A partner half waiting for the host. `accept` receives the host half, or
// null when the host's upgrade failed or the stream was dropped with its room.
struct pendingStream {
  std::string key;
  std::shared_ptr<Handoff<StreamConnPtr>> accept;
};

class Hub {
 public:
  // An empty `now` reads the system clock. The sweeper is not started here.
  explicit Hub(Timing timing = {}, std::function<Time()> now = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Result<RoomView> Create(std::string_view exitIP, std::string_view requestID);
  Result<RoomView> Join(std::string_view key, std::string_view joinID);
  Result<RoomView> Status(std::string_view key, std::string_view token);
  Result<RoomView> Approve(std::string_view key, std::string_view token);
  veloway::Status Leave(std::string_view key, std::string_view token);

  // Starts the periodic sweep on a thread of its own; Close() stops it.
  void startSweeper();
  // Idempotent. Rooms stay and keep answering; nothing expires any more.
  void Close();
  void sweep();

  // Every room's sockets and waiting streams let go (rooms stay), for a
  // server that is shutting its I/O down.
  void detachAll();

  Time now() const { return now_(); }
  const Timing& timing() const { return timing_; }

  // --- Caller holds `mu` for these. ---
  std::shared_ptr<Room> liveRoom(std::string_view key);
  // The one way a room ends. The caller closes the result after releasing `mu`.
  std::vector<ClosablePtr> removeLocked(const std::shared_ptr<Room>& room);
  RoomView snapshot(const Room& room) const;

  // --- These take `mu` themselves. ---
  // False when the room was removed meanwhile; the caller closes c then.
  bool track(const std::shared_ptr<Room>& room, const ClosablePtr& c);
  // Forgets c and closes it, tracked or not.
  void untrack(const std::shared_ptr<Room>& room, const ClosablePtr& c);

  static void closeAll(const std::vector<ClosablePtr>& list);
  static std::string generateKey();
  static std::string normKey(std::string_view k);

  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Room>> rooms;
  std::unordered_map<std::string, std::string> creates;  // request id -> key
  std::unordered_map<std::string, pendingStream> pending;  // stream id -> stream

 private:
  void sweeper();

  Timing timing_;
  std::function<Time()> now_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread sweeperThread_;
};

}  // namespace veloway::server
