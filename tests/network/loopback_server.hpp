// A TCP server on 127.0.0.1 with a kernel-chosen port, for tests: each
// accepted connection is handed to a coroutine on the server's own thread.
// Destroying the server stops every connection, also ones left waiting.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace veloway::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class LoopbackServer {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket)>;

  explicit LoopbackServer(Handler handler)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), handler_(std::move(handler)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() {
    io_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // Waits until the server is destroyed (for peers that never answer).
  static asio::awaitable<void> hang(tcp::socket& sock) {
    asio::steady_timer t(sock.get_executor(), std::chrono::hours(1));
    co_await t.async_wait(kAwait);
  }

  // Reads up to and including the first "\r\n\r\n"; empty on failure.
  static asio::awaitable<std::string> readHead(tcp::socket& sock) {
    std::string buf;
    auto [ec, n] = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, 64 * 1024), "\r\n\r\n", kAwait);
    if (ec) co_return std::string();
    buf.resize(n);
    co_return buf;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io_, handler_(std::move(sock)), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Handler handler_;
  std::thread thread_;
};

// A loopback port with nothing listening: bound once, then released.
inline std::uint16_t closedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Loopback requests must not wander off to a proxy named in the environment
// of whoever runs the tests.
inline void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
}

}  // namespace veloway::testing
