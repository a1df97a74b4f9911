// The local record of the room session this application takes part in, as
// the page sees it at the top level of every session view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/timefmt.hpp"

namespace veloway::room {

// Which side of the room this application is on.
enum class Role {
  Requester,  // "REQUESTER": the host, who shares its proxy
  Operator,   // "OPERATOR": the partner, who browses through the host's exit
};

// The local room state. The service only ever enters Waiting,
// PendingApproval, Active and Closed; the others exist so that the
// transition rules stay complete.
enum class State {
  Waiting,
  Preparing,
  PendingApproval,
  Connecting,
  Active,
  Interrupted,
  Closing,
  Closed,
  Expired,
};

std::string_view toString(Role role);
std::string_view toString(State state);
// Exact upper-case wire text; anything else is none.
std::optional<Role> parseRole(std::string_view text);
std::optional<State> parseState(std::string_view text);

struct Session {
  std::string syncError;     // empty when the last synchronisation succeeded
  std::string id;            // "room_" + lower-case room key
  std::string roomKey;       // upper case
  Role role = Role::Requester;
  State state = State::Waiting;
  Time createdAt;
  Time expiresAt;
  bool peerOnline = false;
  std::string exitIP;
  std::string proxyAddress;  // host only

  bool operator==(const Session&) const = default;
};

// The session's JSON object, keys in their fixed order; the session view
// appends its own keys after these.
Json toJson(const Session& s);

}  // namespace veloway::room
