// The body of the four POST room operations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway::server {

struct roomReq {
  std::string RoomKey;    // "roomKey"
  std::string ExitIP;     // "exitIp"
  std::string RequestID;  // "requestId"
  std::string JoinID;     // "joinId"
};

// The most of a POST body that is read.
inline constexpr size_t kMaxRoomBody = 4096;

// Decodes the first JSON value of `body` (already cut to kMaxRoomBody) the
// way the protocol's reference decoder does: empty or blank input is an
// empty request, what follows the first value is ignored, keys match
// case-insensitively (an exact match preferred, a later key overrides), null
// leaves a field empty, and a value of another type, a non-object top level
// or a value cut short is an error. Invalid UTF-8 is replaced, not refused.
Result<roomReq> decodeRoomReq(std::string_view body);

}  // namespace veloway::server
