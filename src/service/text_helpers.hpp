// Small text helpers of the session service: request identifiers, error
// texts shortened for display, and the tests on relay addresses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway::service {

// 16 random bytes as 32 lower-case hexadecimal digits.
std::string randID();

// An error's text for display: a text longer than 120 bytes that contains
// ": " after its first byte keeps only what follows the last ": "; the
// result is cut to at most 160 bytes (never inside a UTF-8 character).
std::string shortErr(const Error& err);
std::string shortErr(std::string_view text);

// The address with every trailing "/" removed.
std::string withoutTrailingSlashes(std::string_view address);

// A relay published as a Cloudflare quick tunnel: its address ends with a
// dot and the quick-tunnel domain.
bool isQuickTunnelRelay(std::string_view relayURL);

// What the page shows for a relay address: without a leading "https://",
// then without a leading "http://".
std::string relayForDisplay(std::string_view address);

}  // namespace veloway::service
