// The relay's bounds as an operator meets them: what idle keep-alive
// connections cost until the idle limit cuts them, and how the relay serves
// new clients once every descriptor it may open is taken.
#pragma once

#include <string>

#include "proc_stats.hpp"

namespace relaybench {

using benchlib::WatchedProcess;

// Opens `count` connections that each make one keep-alive /health request
// and then stay silent; prints the relay's VmRSS growth (idle_*) and, when
// cutWaitSeconds > 0, how long after their last request the relay cut them.
void measureIdleConnections(const std::string& relayUrl, const WatchedProcess& relay, int count,
                            double cutWaitSeconds);

// A client holding `attackers` silent keep-alive connections, reopening each
// one the relay cuts, against a relay whose descriptor limit is far below
// that: once the relay is at its limit, a fresh /health every 100 ms for
// `seconds`, with the relay's descriptors and CPU meanwhile (limit_*).
void measureAtDescriptorLimit(const std::string& relayUrl, const WatchedProcess& relay, int attackers,
                              double seconds);

}  // namespace relaybench
