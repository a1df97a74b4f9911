// New-stream latency: how long one tunnel stream takes from the partner's
// dial of the connect half until its first byte reaches the host's half,
// with the host answering the announcement at once.
#pragma once

#include <string>

namespace relaybench {

// Prints RESULT lines: newstream_{count,p50_ms,p90_ms,mean_ms}.
void measureNewStreams(const std::string& relayUrl, int count);

}  // namespace relaybench
