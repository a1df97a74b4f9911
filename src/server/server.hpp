// The relay server: a hub plus the HTTP and WebSocket endpoints of the relay
// protocol, served on its own I/O threads. Usable inside the application and
// as the standalone relay program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/timefmt.hpp"
#include "server/hub.hpp"
#include "server/timing.hpp"

namespace veloway::server {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: the system picks one
  Timing timing{};
  std::function<Time()> now{};  // empty = Time::now
  int threads = 1;
};

class Server {
 public:
  // Listening when it returns.
  static Result<std::unique_ptr<Server>> Start(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>" (an IPv6 host in brackets).
  std::string URL() const;
  uint16_t Port() const;
  Hub& hub();
  // Graceful first part of a shutdown: stops accepting and waits, at most
  // `grace`, for the plain HTTP requests in progress to be answered. Upgraded
  // WebSockets and idle connections are left alone; Close cuts them.
  void Shutdown(std::chrono::milliseconds grace);
  // Idempotent: stops the sweeper and the listener, cuts every connection
  // and joins the I/O threads. Never waits on a peer.
  void Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veloway::server
