// Addresses of the relay's WebSocket endpoints.
#pragma once

#include <string>
#include <string_view>

namespace veloway::tunnel {

// The WebSocket base of a relay address: trailing "/" removed, "https://"
// becomes "wss://", "http://" becomes "ws://", and any other text gets
// "ws://" in front unchanged.
std::string WSBase(std::string_view address);

// Escapes text for use as one query value (spaces as "+").
std::string queryEscape(std::string_view value);

}  // namespace veloway::tunnel
