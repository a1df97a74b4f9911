/*
 * Builds lists of NAME=value strings to hand to a child process. The usual path is a copy of the
 * current environment, stripped of proxy names, with new proxy entries appended; this process's
 * own environment stays unchanged.
 */
#include "quicktunnel/env_filter.hpp"

#include <unistd.h>

#include <algorithm>

namespace veloway::quicktunnel {

std::vector<std::string> filterEnv(const std::vector<std::string>& env, const std::vector<std::string>& dropKeys) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      const std::string_view name = std::string_view(entry).substr(0, eq);
      // The comparison is exact and case-sensitive, so proxyKeys has to list both spellings:
      // dropping HTTP_PROXY leaves http_proxy=x in place.
      if (std::find(dropKeys.begin(), dropKeys.end(), name) != dropKeys.end()) continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> proxiedEnv(const std::vector<std::string>& env, std::string_view proxyAddr) {
  static const std::vector<std::string> proxyKeys = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                     "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
  std::vector<std::string> out = filterEnv(env, proxyKeys);
  const std::string proxyURL = "socks5://" + std::string(proxyAddr);
  out.push_back("HTTPS_PROXY=" + proxyURL);
  out.push_back("HTTP_PROXY=" + proxyURL);
  // Loopback addresses bypass the proxy, since cloudflared has to reach the relay on this machine
  // directly.
  out.push_back("NO_PROXY=127.0.0.1,localhost");
  return out;
}

std::vector<std::string> currentEnv() {
  std::vector<std::string> out;
  // environ itself can be null, for example after clearenv, and then the list is empty.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace veloway::quicktunnel
