// Just enough of the relay's room API for the benchmark programs to set up
// rooms: create, join, approve and status over plain HTTP on loopback.
// Blocking calls, each with a short time limit.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace benchlib {

struct RoomAccess {
  std::string key;
  std::string token;
};

struct RoomStatus {
  std::string state;
  bool providerOnline = false;
};

// One client keeps one keep-alive connection to the relay, so that many
// calls in a row do not each pay for a new connection.
class RoomClient {
 public:
  explicit RoomClient(std::string relay);

  veloway::Result<RoomAccess> createRoom();
  veloway::Result<RoomAccess> joinRoom(const std::string& key);
  veloway::Status approveRoom(const RoomAccess& room);
  // Also renews the caller's lease on the room.
  veloway::Result<RoomStatus> roomStatus(const RoomAccess& room);

 private:
  veloway::Result<std::string> call(const std::string& path, const std::string& token, const std::string* body);

  std::string relay_;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
};

// One call each on a connection of its own.
veloway::Result<RoomAccess> createRoom(const std::string& relay);
veloway::Result<RoomAccess> joinRoom(const std::string& relay, const std::string& key);
veloway::Status approveRoom(const std::string& relay, const RoomAccess& room);
veloway::Result<RoomStatus> roomStatus(const std::string& relay, const RoomAccess& room);

}  // namespace benchlib
