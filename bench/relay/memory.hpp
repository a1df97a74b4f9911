// Resident memory that waiting rooms and idle spliced streams add to the
// relay process.
#pragma once

#include <string>

#include "proc_stats.hpp"

namespace relaybench {

using benchlib::WatchedProcess;

// Creates `count` rooms over one keep-alive connection and prints the
// relay's VmRSS before and after: rooms_*.
void measureRooms(const std::string& relayUrl, const WatchedProcess& relay, int count);

// Opens `perRoom` idle spliced streams in each of `rooms` active rooms and
// prints the relay's VmRSS growth per stream: streams_<total>_*.
void measureIdleStreams(const std::string& relayUrl, const WatchedProcess& relay, int rooms, int perRoom);

}  // namespace relaybench
