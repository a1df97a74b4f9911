// macOS: the machine is "this Mac"; CLOCK_MONOTONIC keeps counting while the
// Mac sleeps (CLOCK_UPTIME_RAW would not).
#include "service/this_machine.hpp"

namespace veloway::service {

std::string_view platformName() { return "macos"; }

std::string_view sameExitWarningText() {
  return "Proxy exit matches this Mac's public IP. Fine if your proxy runs in TUN/global mode; otherwise check it "
         "is not in direct mode.";
}

std::chrono::steady_clock::time_point awakeNow() { return clockNow(CLOCK_MONOTONIC); }

}  // namespace veloway::service
