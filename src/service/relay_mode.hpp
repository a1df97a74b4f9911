// Which relay mode room creation actually uses, given the saved choice and
// whether the build (or the environment) names a default relay.
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "service/views.hpp"

namespace veloway::service {

// "quick" is kept; "custom" needs a saved Worker address and otherwise
// falls back to the default relay, then to "quick"; anything else is
// "public" when there is a default relay, else "quick".
std::string effectiveRelayMode(const config::Config& saved, std::string_view publicURL);

// What is reported for the temporary relay without asking anything: ok,
// the bare quick-tunnel domain as its address, a Worker, no latency.
RelayHealth quickHealth();

}  // namespace veloway::service
