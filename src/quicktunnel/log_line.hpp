// What is read from cloudflared's log: the quick tunnel's public address and
// the sign that a connection to Cloudflare's edge was registered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veloway::quicktunnel {

// The first "https://<label>.<quick-tunnel domain>" in the line (label of
// a-z, 0-9 and '-', lower case only), unless that first one has the label
// "api", which is Cloudflare's service address rather than a tunnel's.
std::optional<std::string> findTunnelAddress(std::string_view line);

// True when the line reports a registered tunnel connection.
bool isRegistrationLine(std::string_view line);

// The line without surrounding ASCII white space.
std::string_view trimLine(std::string_view line);

}  // namespace veloway::quicktunnel
