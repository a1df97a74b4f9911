// Checks local SOCKS5 (or mixed SOCKS5/HTTP) proxies: does the address speak
// SOCKS5 without authentication, does it grant UDP, and which public address
// does the internet see through it. Probes never fail as calls; what went
// wrong is written into the ProbeResult.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "egress/probe_result.hpp"

namespace veloway::egress {

// Ports where local proxy clients usually listen, scanned in this order.
inline constexpr std::array<std::uint16_t, 6> DefaultProbePorts = {7890, 7891, 2080, 1080, 10808, 1086};

// The exit-address endpoints used when a probe names none.
std::vector<std::string> DefaultExitIPURLs();

inline const Error errNoExitEndpoint = Error::define("no exit IP endpoint configured");

// Holds only configuration that never changes, so one probe may run any
// number of operations at once from different threads.
struct SOCKS5Probe {
  // Bound for the TCP connect, for the whole SOCKS5 exchange, and for each
  // HTTP request of the exit check.
  std::chrono::milliseconds Timeout{4000};
  // Exit-address endpoints tried in order; empty means DefaultExitIPURLs().
  std::vector<std::string> ExitIPURLs;

  ProbeResult Probe(const Context& ctx, std::string_view address) const;

  // Only the SOCKS5 negotiation of Probe, without the exit check: cheap
  // enough to repeat every few seconds on a proxy that is being shared.
  ProbeResult Greet(const Context& ctx, std::string_view address) const;

  // Probes 127.0.0.1 on each port, one after the other, and keeps the
  // available ones in port order.
  std::vector<ProbeResult> DiscoverLocal(const Context& ctx) const;
  std::vector<ProbeResult> DiscoverLocal(const Context& ctx, std::span<const std::uint16_t> ports) const;

  // The public address seen through the SOCKS5 proxy at address (host:port);
  // the proxy resolves the endpoints' names.
  Result<std::string> FetchExitIP(const Context& ctx, std::string_view address) const;
};

}  // namespace veloway::egress
