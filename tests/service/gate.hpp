// A TCP forwarder on loopback in front of a relay that a test can switch
// between passing traffic through, refusing connections (accepted, then
// closed at once) and hanging (accepted, never answered). Switching away
// from passing cuts the connections that are open, hint channels included.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace veloway::service::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Forwards loopback connections to a relay and treats each new one by the mode in force when it is
// accepted. A passed connection gets a second socket to the target and two copy coroutines, one
// for each direction. The accept loop, the copies and the cut posted by set() all run on the one
// thread that runs io_, so open_ needs no lock; other threads only store the atomic mode and post
// work.
class Gate {
 public:
  enum class Mode { Pass, Refuse, Hang };

  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor returns, so url() is valid at once.
  explicit Gate(uint16_t targetPort)
      : target_(asio::ip::make_address("127.0.0.1"), targetPort),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Gate() {
    // Must come before the join: the accept loop always has an accept pending, which would keep
    // run() from returning.
    io_.stop();
    thread_.join();
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  void set(Mode m) {
    // Stored before the cut is posted, so a client that reconnects after being cut meets the new
    // mode.
    mode_.store(m);
    if (m == Mode::Pass) return;
    asio::post(io_, [this] {
      for (auto& s : open_) {
        boost::system::error_code ec;
        s->close(ec);
      }
      open_.clear();
    });
  }

 private:
  static constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      auto client = std::make_shared<tcp::socket>(std::move(sock));
      switch (mode_.load()) {
        case Mode::Refuse:
          client->close(ec);
          break;
        case Mode::Hang:
          // The list keeps the socket alive; without this reference it would be destroyed and the
          // connection closed instead of hanging.
          open_.push_back(client);
          break;
        case Mode::Pass:
          asio::co_spawn(io_, forward(client), asio::detached);
          break;
      }
    }
  }

  asio::awaitable<void> forward(std::shared_ptr<tcp::socket> client) {
    auto server = std::make_shared<tcp::socket>(io_);
    auto [ec] = co_await server->async_connect(target_, kAwait);
    // Returning drops the last reference to the client socket, which closes it.
    if (ec) co_return;
    open_.push_back(client);
    open_.push_back(server);
    asio::co_spawn(io_, copy(client, server), asio::detached);
    asio::co_spawn(io_, copy(server, client), asio::detached);
  }

  static asio::awaitable<void> copy(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), kAwait);
      if (rec) break;
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf, n), kAwait);
      if (wec) break;
    }
    boost::system::error_code ec;
    // Only the sending side is shut down, so a client that has finished sending can still receive
    // its answer through the other copy.
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  tcp::endpoint target_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<Mode> mode_{Mode::Pass};
  std::list<std::shared_ptr<tcp::socket>> open_;  // touched only on io_'s thread
  std::thread thread_;
};

}  // namespace veloway::service::testing
