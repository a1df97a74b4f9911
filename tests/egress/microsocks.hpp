// Debian's microsocks as a real SOCKS5 proxy on a free loopback port, ended
// with the fixture.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/loopback_server.hpp"

extern char** environ;

namespace veloway::testing {

class Microsocks {
 public:
  // Extra arguments such as {"-u", "user", "-P", "pass"}.
  explicit Microsocks(std::vector<std::string> extra = {}) : Microsocks(closedPort(), std::move(extra)) {}
  // On a given port: a proxy that comes back where it was.
  explicit Microsocks(std::uint16_t port, std::vector<std::string> extra = {}) : port_(port) {
    std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "microsocks", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start microsocks");
    }
    waitReady();
  }
  ~Microsocks() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void waitReady() {
    asio::io_context io;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("microsocks did not start listening");
  }

  std::uint16_t port_;
  pid_t pid_ = 0;
};

}  // namespace veloway::testing
