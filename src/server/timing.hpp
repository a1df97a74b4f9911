// Durations of the relay server. Tests shorten them; the defaults are the
// protocol's values, and for what the protocol leaves open (how long an HTTP
// connection may idle or take over a request, how long a stream half may
// take to close) bounds well inside the protocol's own timings.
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
  // One request on an HTTP connection, from its first byte (or from the
  // accept, for the first request) through its headers, its body and the
  // answer.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  // A keep-alive connection waiting for its next request. Shorter than the
  // lease: a party keeping a room alive polls well within 45 s, and the
  // application every 1.2 s.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(20);
  // A stream half's closing handshake; past it the socket is cut.
  std::chrono::milliseconds closeGrace = std::chrono::seconds(2);
};

}  // namespace veloway::server
