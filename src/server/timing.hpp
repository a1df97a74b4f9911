// Durations of the relay server. Tests shorten them; the defaults are the
// protocol's values.
#pragma once

#include <chrono>

namespace veloway::server {

struct Timing {
  std::chrono::milliseconds WaitingTTL = std::chrono::minutes(30);  // expiry of a new room
  std::chrono::milliseconds ActiveTTL = std::chrono::hours(24);     // expiry after approval/status
  std::chrono::milliseconds LeaseTTL = std::chrono::seconds(45);    // longest silence of a seen party
  std::chrono::milliseconds sweepInterval = std::chrono::seconds(5);
  std::chrono::milliseconds streamWait = std::chrono::seconds(10);  // partner half waiting for the host
  std::chrono::milliseconds pingPeriod = std::chrono::seconds(20);  // hint and control sockets
  std::chrono::milliseconds writeWait = std::chrono::seconds(5);    // each write, ping and pong there
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);  // reading request headers
};

}  // namespace veloway::server
