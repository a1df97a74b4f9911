// Just enough of the relay's room API for the benchmark's host and partner
// programs to set up an active room: create, join, approve and status over
// plain HTTP on loopback. Blocking calls, each with a short time limit.
#pragma once

#include <string>

#include "base/error.hpp"

namespace dpbench {

struct RoomAccess {
  std::string key;
  std::string token;
};

struct RoomStatus {
  std::string state;
  bool providerOnline = false;
};

veloway::Result<RoomAccess> createRoom(const std::string& relay);
veloway::Result<RoomAccess> joinRoom(const std::string& relay, const std::string& key);
veloway::Status approveRoom(const std::string& relay, const RoomAccess& room);
// Also renews the caller's lease on the room.
veloway::Result<RoomStatus> roomStatus(const std::string& relay, const RoomAccess& room);

}  // namespace dpbench
