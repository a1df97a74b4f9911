// The development server's command line:
//   veloway-devserver [--listen 127.0.0.1:PORT] [--exit-ip-url URL]...
//                     [--public-ip-url URL]... [--chrome PATH] [--probe-port N]...
// Outside tests start the program with it; it stays exactly this.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "loopback_http.hpp"

namespace veloway::devserver {

struct Options {
  ListenAddress listen{"127.0.0.1", 0};
  std::vector<std::string> exitIPURLs;    // replace both probes' exit-address endpoints
  std::vector<std::string> publicIPURLs;  // replace the resolver's endpoints
  std::string chrome;                     // replaces the Chrome executable
  std::vector<uint16_t> probePorts;       // replace the discovery ports
  bool help = false;
};

inline constexpr const char* kUsage =
    "usage: veloway-devserver [--listen 127.0.0.1:PORT] [--exit-ip-url URL]... [--public-ip-url URL]...\n"
    "                         [--chrome PATH] [--probe-port N]...\n";

// Both "--name value" and "--name=value" are accepted.
Result<Options> parseOptions(const std::vector<std::string>& args);

// Test hook outside the command line: $VELOWAY_TEST_PROVIDER_HOLD_MS holds
// the host's control link back by that many milliseconds after an approval,
// so that browser tests meet the partner's first checks against a tunnel
// whose host side is not there yet. Unset, empty or malformed: no delay.
inline constexpr const char* kProviderHoldBackEnv = "VELOWAY_TEST_PROVIDER_HOLD_MS";
std::chrono::milliseconds providerHoldBackFromEnv();

}  // namespace veloway::devserver
