// The command line of the temporary Chrome.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace veloway::browser {

// The page opened when the caller names none.
inline constexpr std::string_view kDefaultStartURL = "https://www.google.com/";

// Chrome's arguments for a fresh profile in `profileDir` whose only route is
// the SOCKS5 proxy at `proxyAddr` ("host:port"), opening `startURL`. The
// start page follows "--", after which Chrome reads no argument as a switch.
std::vector<std::string> Args(std::string_view profileDir, std::string_view proxyAddr,
                              std::string_view startURL);

// The host part of "host:port": everything before the last ':' unless that
// colon comes first or is missing, in which case the whole address. An
// IPv6 host keeps its brackets.
std::string proxyHostOf(std::string_view proxyAddr);

// The start page to open for what the caller asked: kDefaultStartURL for
// nothing (white space only included), else the address without surrounding
// white space when it is an absolute http or https address with a host.
// Chrome trims every argument before it looks for switches, so a leading
// space must never let a "page" through as a switch.
Result<std::string> startPageFor(std::string_view requested);

}  // namespace veloway::browser
