// The host's speed limit: one budget of bytes per second for everything the
// session carries, both directions together, kept in the settings file for
// the next session and applied at once to the running one.
#include "config/config.hpp"
#include "service/messages.hpp"
#include "service/service.hpp"
#include "tunnel/provider.hpp"

namespace veloway::service {

uint64_t Service::SpeedLimit() const {
  std::lock_guard lock(mu);
  return relayCfg.limitBytesPerSecond;
}

Result<uint64_t> Service::SetSpeedLimit(uint64_t bytesPerSecond) {
  if (bytesPerSecond != 0 &&
      (bytesPerSecond < config::MinLimitBytesPerSecond || bytesPerSecond > config::MaxLimitBytesPerSecond)) {
    return fail(errLimitOutOfRange);
  }
  // Saves one at a time, so the file ends with the choice memory holds.
  std::lock_guard saving(saveMu);
  config::Config next;
  std::string folder;
  {
    std::lock_guard lock(mu);
    // The host asked to cap their line: that holds from now on, whether or
    // not the file can be written.
    relayCfg.limitBytesPerSecond = bytesPerSecond;
    if (provider) provider->SetLimit(bytesPerSecond);
    next = relayCfg;
    folder = configDir;
  }
  if (auto saved = config::Save(folder, next); !saved) {
    return fail(saved.error().wrap("save settings").wrap(kLimitNotKept));
  }
  return bytesPerSecond;
}

}  // namespace veloway::service
