// The veloway-relay program at the edge of its descriptors: it raises its own
// soft limit at start, and once every descriptor is taken by connections
// that never send another request it keeps answering new clients instead of
// spinning on a failing accept.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "child.hpp"

using namespace std::chrono_literals;
using relayprogram::Child;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const std::string kProgram = VELOWAY_RELAY_PROGRAM;

// The relay started by a shell that set its descriptor limits first.
struct LimitedRelay {
  explicit LimitedRelay(const std::string& ulimit)
      : child("/bin/sh", {"-c", ulimit + " && exec \"$0\" --listen 127.0.0.1:0", kProgram}) {}
  uint16_t start() {
    auto line = child.readLine(10s);
    std::smatch m;
    if (!line || !std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }
  // Open descriptors numbered below `limit`: those the descriptor limit
  // counts (one inherited above it, e.g. from the shell that ran the tests,
  // takes no slot of its own).
  size_t descriptors(size_t limit) const {
    auto dir = "/proc/" + std::to_string(child.pid()) + "/fd";
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename();
      if (std::stoul(name) < limit) ++n;
    }
    return n;
  }
  // "Max open files" of /proc/<pid>/limits: soft and hard.
  std::pair<std::string, std::string> openFileLimits() const {
    std::ifstream in("/proc/" + std::to_string(child.pid()) + "/limits");
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, std::regex(R"(^Max open files\s+(\S+)\s+(\S+))"))) return {m[1], m[2]};
    }
    return {};
  }
  Child child;
};

// A fresh connection that asked GET /health and got its answer within
// `wait`, left open and silent afterwards; none when no answer came.
std::unique_ptr<tcp::socket> answeredClient(asio::io_context& io, uint16_t port, std::chrono::milliseconds wait) {
  auto s = std::make_unique<tcp::socket>(io);
  std::string got;
  bool ok = false;
  s->async_connect({asio::ip::make_address("127.0.0.1"), port}, [&](boost::system::error_code ec) {
    if (ec) return;
    static const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::async_write(*s, asio::buffer(req), [&](boost::system::error_code ec, size_t) {
      if (ec) return;
      asio::async_read_until(*s, asio::dynamic_buffer(got), "\"status\":\"ok\"",
                             [&](boost::system::error_code ec, size_t) { ok = !ec; });
    });
  });
  io.restart();
  io.run_for(wait);
  if (!ok) return nullptr;
  return s;
}

TEST(RelayProgramLimits, SoftDescriptorLimitIsRaisedToTheHardOne) {
  LimitedRelay relay("ulimit -Sn 64");
  ASSERT_TRUE(relay.child.ok());
  ASSERT_NE(relay.start(), 0) << relay.child.readAllStderr(1s);
  auto [soft, hard] = relay.openFileLimits();
  EXPECT_NE(soft, "64");
  EXPECT_EQ(soft, hard);
}

TEST(RelayProgramLimits, AtTheDescriptorLimitNewClientsAreStillServed) {
  constexpr size_t kLimit = 64;
  LimitedRelay relay("ulimit -n " + std::to_string(kLimit));
  ASSERT_TRUE(relay.child.ok());
  const uint16_t port = relay.start();
  ASSERT_NE(port, 0) << relay.child.readAllStderr(1s);

  // Keep-alive clients, each silent after its answer, one at a time until
  // the relay holds every descriptor it may have: the next accept fails.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> idle;
  auto fill = [&] {
    for (size_t i = 0; i < 2 * kLimit && relay.descriptors(kLimit) < kLimit; ++i) {
      auto c = answeredClient(io, port, 3s);
      if (!c) return false;
      idle.push_back(std::move(c));
    }
    return relay.descriptors(kLimit) == kLimit;
  };

  for (int probe = 0; probe < 3; ++probe) {
    SCOPED_TRACE(probe);
    ASSERT_TRUE(fill()) << "never reached the limit: " << relay.descriptors(kLimit);
    EXPECT_TRUE(answeredClient(io, port, 3s) != nullptr);
    EXPECT_LE(relay.descriptors(kLimit), kLimit);
  }
}

}  // namespace
