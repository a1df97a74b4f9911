// The domain under which Cloudflare publishes quick tunnels. The relay
// choice, the cleanup step and the page show it; the tunnel's log reader
// looks for addresses under it.
#pragma once

#include <string_view>

namespace veloway::quicktunnel {

inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

}  // namespace veloway::quicktunnel
