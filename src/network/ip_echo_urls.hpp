// The two public services that answer a GET with the caller's address as
// plain text. Both the direct lookup and the exit check through a proxy use
// them: the first at its root, the second at its /ip path.
#pragma once

#include <array>
#include <string_view>

namespace veloway::network {

inline constexpr std::array<std::string_view, 2> IPEchoURLs = {
    "https://api.ipify.org",
    "https://ifconfig.me/ip",
};

}  // namespace veloway::network
