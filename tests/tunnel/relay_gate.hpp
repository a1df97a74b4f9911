// A TCP gate in front of a relay for the pool tests: it counts the
// connections made through it and how many are open, and can answer every
// new one with "429 too many streams" as a relay at its stream limit does,
// or only those beyond a number open at once, as a quick tunnel does. It can
// also hold back WebSocket closes, so that closing sockets stay open.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tunnel/io_thread.hpp"

namespace veloway::tunnel::testing {

class RelayGate {
 public:
  explicit RelayGate(uint16_t relayPort);
  ~RelayGate();

  // The relay address to hand to a tunnel end.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  // A connection counts as closed from the first end of either side on,
  // which comes before the partner can dial again in its place: the most
  // open at once is exact, not a little high from ends seen late.
  int open() const { return open_.load(); }
  void refuse(bool on) { refusing_ = on; }
  // Refuses a connection that would make more than n open; 0: no limit.
  void refuseBeyond(int n) { limit_ = n; }
  int refused() const { return refused_.load(); }
  int mostOpen() const { return mostOpen_.load(); }
  // From now on a connection whose WebSocket close frame (from either end)
  // reaches the gate forwards nothing more, and the gate ends it `hold`
  // later, unless an end drops it first: a slow or silent relay, whose
  // closing handshakes keep the partner's sockets open. The gate ends the
  // connection itself, so its count of open sockets goes down before the
  // partner can learn of the end. Zero: closes pass.
  void holdCloses(std::chrono::milliseconds hold) { hold_ = hold.count(); }

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket s);

  uint16_t relayPort_;
  std::unique_ptr<IoThread> io_ = std::make_unique<IoThread>();
  boost::asio::ip::tcp::acceptor ln_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<bool> refusing_{false};
  std::atomic<int> limit_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> mostOpen_{0};
  std::atomic<int64_t> hold_{0};  // milliseconds
};

}  // namespace veloway::tunnel::testing
