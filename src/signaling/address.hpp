// Relay addresses as the client uses them: a base without trailing "/",
// query values escaped the way form values are, and the hint channel's
// WebSocket address derived from the base.
#pragma once

#include <string>
#include <string_view>

namespace veloway::signaling {

// The address with every trailing "/" removed.
std::string trimTrailingSlashes(std::string_view address);

// Escapes text for use as one query value: unreserved characters stay,
// a space becomes "+", everything else is percent-encoded (upper-case hex).
std::string queryEscape(std::string_view value);

// The hint channel of the relay at `base`: its first "https://" becomes
// "wss://", then its first "http://" becomes "ws://", followed by
// "/ws?key=" and the escaped room key.
std::string hintAddress(std::string_view base, std::string_view roomKey);

}  // namespace veloway::signaling
