// The host's relay choice: reporting it, checking a relay, and changing the
// saved choice (file first, memory second).
#include <utility>

#include "config/relay_url.hpp"
#include "service/messages.hpp"
#include "service/relay_mode.hpp"
#include "service/service.hpp"
#include "service/text_helpers.hpp"

namespace veloway::service {
namespace {

using namespace std::chrono_literals;

// Passed to life_.withTimeout, so a check ends after this long or when the service is destroyed.
constexpr auto kHealthLimit = 6s;

RelayHealth errorOnly(std::string message) {
  RelayHealth h;
  h.Error = std::move(message);
  return h;
}

}  // namespace

// Reads relayCfg, so the caller must hold mu; PublicURL is const and needs no lock.
std::string Service::effectiveRelayModeLocked() const { return effectiveRelayMode(relayCfg, PublicURL); }

// Gives the effective mode but the Worker address as saved, even while another mode is in use.
// Takes mu itself, so it must not be called with mu held.
RelayView Service::RelayConfig() const {
  std::lock_guard lock(mu);
  return RelayView{effectiveRelayModeLocked(), relayCfg.customWorkerURL, !PublicURL.empty()};
}

// Waits for the network, so call it without mu. A failed check still reports the address and the
// time spent until it failed.
RelayHealth Service::measureRelay(const std::string& address) {
  if (address.empty()) return errorOnly(std::string(kNoDefaultRelayHealth));
  const auto start = SteadyClock::now();
  auto health = Signaling->CheckHealth(life_.withTimeout(kHealthLimit), address);
  RelayHealth h;
  h.URL = address;
  h.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  if (health) {
    h.OK = true;
    h.Worker = health->Worker;
  } else {
    h.Error = shortErr(health.error());
  }
  return h;
}

RelayHealth Service::CheckRelay(std::string_view url) {
  if (!config::trimSpace(url).empty() && url != PublicURL) {
    auto normalized = config::NormalizeRelayURL(url);
    if (!normalized) return errorOnly(normalized.error().message());
    return measureRelay(*normalized);
  }
  // No address: the relay of the current choice.
  std::string mode, worker;
  {
    // Copied out so that mu is free again before the check goes to the network.
    std::lock_guard lock(mu);
    mode = effectiveRelayModeLocked();
    worker = relayCfg.customWorkerURL;
  }
  if (mode == config::ModeQuick) return quickHealth();
  // This mode is effective only with a saved Worker address, so worker is not empty here.
  if (mode == config::ModeCustom) return measureRelay(worker);
  return measureRelay(PublicURL);
}

SetRelayResult Service::SetRelay(std::string_view mode, std::string_view url) {
  const RelayView current = RelayConfig();
  // Starts with the saved Worker address, so a switch to quick or public keeps it for a later
  // return to custom.
  config::Config next{std::string(mode), current.CustomWorkerURL};
  RelayHealth health;

  if (mode == config::ModeQuick) {
    health = quickHealth();
  } else if (mode == config::ModeCustom) {
    auto normalized = config::NormalizeRelayURL(url);
    if (!normalized) return {current, errorOnly(normalized.error().message()), normalized.error()};
    health = measureRelay(*normalized);
    // A Worker is saved only after it passed its check; until then neither file nor memory has
    // changed.
    if (!health.OK) return {current, health, Error(std::string(kWorkerOfflinePrefix) + health.Error)};
    next.customWorkerURL = std::move(*normalized);
  } else if (mode == config::ModePublic) {
    if (PublicURL.empty()) return {current, errorOnly(std::string(kNoDefaultRelayHealth)), errNoDefaultRelay};
    // Saved whatever the check says: the default relay may be down for now.
    health = measureRelay(PublicURL);
  } else {
    return {current, RelayHealth{}, errUnknownRelayMode};
  }

  // Taken only after the checks, since it must not be held while waiting for the network, and
  // before mu.
  std::lock_guard saving(saveMu);
  std::string folder;
  {
    std::lock_guard lock(mu);
    folder = configDir;
    // The other settings as they are now, not as they were before the check.
    next.limitBytesPerSecond = relayCfg.limitBytesPerSecond;
  }
  // A failed write returns before relayCfg is touched, so memory keeps the earlier choice.
  if (auto saved = config::Save(folder, next); !saved) {
    return {RelayConfig(), health, saved.error().wrap("save settings")};
  }
  {
    std::lock_guard lock(mu);
    // Only the two relay fields are assigned; the speed limit in memory is not this method's to
    // change.
    relayCfg.relayMode = std::move(next.relayMode);
    relayCfg.customWorkerURL = std::move(next.customWorkerURL);
  }
  return {RelayConfig(), health, std::nullopt};
}

}  // namespace veloway::service
