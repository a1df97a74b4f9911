// The records a relay answers with: the room record of create, join, status
// and approve, and the health record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/timefmt.hpp"

namespace veloway::signaling {

struct RemoteRoom {
  std::string ID;
  std::string RoomKey;
  std::string State;  // "WAITING", "PENDING_APPROVAL" or "ACTIVE"
  std::string ExitIP;
  Time CreatedAt;
  Time ExpiresAt;
  bool ProviderOnline = false;
  bool OperatorJoined = false;
  std::string Token;  // the caller's bearer token (create and join only)
  std::string Role;
};

struct Health {
  std::string Status;
  int Protocol = 0;
  bool Worker = false;
};

// The relay protocol's forms of what a relay issues: a room key is four and
// four characters of A-Z and 2-7 around a "-"; a token is 48 lower-case
// hexadecimal characters.
bool isRoomKey(std::string_view text);
bool isRoomToken(std::string_view text);

// A token and room key issued in a create or join answer go into
// Authorization headers and URLs: anything but the protocol's forms is
// refused (an absent one is left to the caller), so that no answer can add a
// header or bend an address.
Status checkIssued(const RemoteRoom& room);

// Each decodes the first JSON value of `body`; whatever follows it is
// ignored. Absent or null keys read as empty; unknown keys are ignored; a
// key of the wrong type is an error.
Result<RemoteRoom> decodeRoom(std::string_view body);
Result<Health> decodeHealth(std::string_view body);

}  // namespace veloway::signaling
