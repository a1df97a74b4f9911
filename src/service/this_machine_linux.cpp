// Linux: the machine is "this computer"; CLOCK_BOOTTIME counts suspended time
// (the steady clock, CLOCK_MONOTONIC, stops during suspend).
#include "service/this_machine.hpp"

namespace veloway::service {

std::string_view platformName() { return "linux"; }

std::string_view sameExitWarningText() {
  return "Proxy exit matches this computer's public IP. Fine if your proxy runs in TUN/global mode; otherwise "
         "check it is not in direct mode.";
}

std::chrono::steady_clock::time_point awakeNow() { return clockNow(CLOCK_BOOTTIME); }

}  // namespace veloway::service
