/*
 * Derives the mode in effect without changing the saved one: custom with no Worker address and an
 * empty publicURL gives quick, though custom stays saved.
 */
#include "service/relay_mode.hpp"

#include "service/quick_relay.hpp"

namespace veloway::service {

std::string effectiveRelayMode(const config::Config& saved, std::string_view publicURL) {
  if (saved.relayMode == config::ModeQuick) return std::string(config::ModeQuick);
  if (saved.relayMode == config::ModeCustom && !saved.customWorkerURL.empty()) {
    return std::string(config::ModeCustom);
  }
  return std::string(publicURL.empty() ? config::ModeQuick : config::ModePublic);
}

// Needs neither lock nor network, so choosing quick mode cannot fail on its health.
RelayHealth quickHealth() {
  RelayHealth h;
  h.OK = true;
  h.URL = std::string(kQuickTunnelDomain);
  h.Worker = true;
  h.LatencyMs = 0;
  return h;
}

}  // namespace veloway::service
