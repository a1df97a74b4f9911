// Splice throughput: one-way bytes through the relay (partner half -> host
// half) against the same bytes through a plain TCP forwarder.
#pragma once

#include <string>
#include <vector>

#include "proc_stats.hpp"
#include "relay_ws.hpp"

namespace relaybench {

struct SpliceCase {
  int streams = 1;
  size_t messageBytes = 16 * 1024;
  std::string name() const;  // e.g. "1x16K"
};

struct SpliceOptions {
  std::string relayUrl;
  WatchedProcess relay;
  tcp::endpoint forwarder;
  WatchedProcess forward;
  tcp::endpoint sinkListen;  // where the forwarder sends its connections
  std::vector<SpliceCase> cases;
  double seconds = 2.0;
  double warmSeconds = 0.3;
};

// Prints RESULT lines: splice_<case>_{relay,tcp}_{MBps,cpu_s_per_GB}.
void runSplice(const SpliceOptions& o);

}  // namespace relaybench
