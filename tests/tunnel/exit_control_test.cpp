// What the host controls of their exit, over the project's relay on loopback
// with microsocks as the host's proxy: the usage both ends count, and the
// speed limit at the host, and where the partner's streams go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/net_helpers.hpp"
#include "tunnel/tunnel_path.hpp"

namespace veloway::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Fd;
using testing::portOf;

class ExitControl : public testing::TunnelPath {};

// A SOCKS5 CONNECT as the tests' client sends it: greeting (3 bytes) and
// request (10), answered with the method (2) and the reply (10).
constexpr uint64_t kSocksUp = 13;
constexpr uint64_t kSocksDown = 12;

// Both ends count exactly the bytes the partner's client sent and got, each
// from its own side.
TEST_F(ExitControl, UsageCountsTheBytesOfEveryStreamOnBothEnds) {
  testing::TestServer target(testing::echo);
  auto p = provider();
  auto c = consumer();
  ASSERT_TRUE(p && c);
  EXPECT_EQ(p->Usage(), TrafficUsage{});
  EXPECT_EQ(c->Usage(), TrafficUsage{});

  const int streams = 3;
  const size_t bytes = 300 * 1024;
  ASSERT_EQ(testing::echoThrough(portOf(*c), target.port(), streams, bytes), streams);
  const uint64_t up = streams * (kSocksUp + bytes);
  const uint64_t down = streams * (kSocksDown + bytes);
  EXPECT_TRUE(eventually([&] {
    const TrafficUsage h = p->Usage(), q = c->Usage();
    return q.bytesUp == up && q.bytesDown == down && h.bytesDown == up && h.bytesUp == down;
  })) << "partner " << c->Usage().bytesUp << "/" << c->Usage().bytesDown << ", host " << p->Usage().bytesUp << "/"
      << p->Usage().bytesDown << ", want " << up << "/" << down;
}

// A rate is the bytes since a reading at least two seconds old.
TEST(TrafficMeter, RateOverTheLastTwoSeconds) {
  TrafficMeter m;
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_EQ(m.read(t0).rateDown, 0u);  // nothing to compare with yet
  m.down += 3'000'000;
  m.up += 1000;
  auto u = m.read(t0 + 1s);
  EXPECT_EQ(u.rateDown, 3'000'000u);
  EXPECT_EQ(u.rateUp, 1000u);
  m.down += 1'000'000;
  u = m.read(t0 + 2s);  // t0 is exactly two seconds old: the base
  EXPECT_EQ(u.rateDown, 2'000'000u);
  u = m.read(t0 + 3s);  // base is now the reading at 1 s
  EXPECT_EQ(u.rateDown, 500'000u);
  EXPECT_EQ(u.bytesDown, 4'000'000u);
  u = m.read(t0 + 10s);  // idle: the rate falls to 0
  EXPECT_EQ(u.rateDown, 0u);
  // A reader that never pauses keeps a bounded history.
  for (int i = 0; i < 10'000; ++i) m.read(t0 + 10s + std::chrono::microseconds(i));
  m.down += 10'000;
  EXPECT_GT(m.read(t0 + 11s).rateDown, 0u);
}

// A download at the host's limit: its bytes take at least as long as the
// limit allows (a loaded machine can only make it slower), and lifting the
// limit lets the stream run free at once.
TEST_F(ExitControl, SpeedLimitHoldsADownloadBackAndLiftsAtOnce) {
  std::atomic<bool> cut{false};
  testing::TestServer target(testing::endlessSender(cut, 7));
  auto p = provider();
  auto c = consumer();
  ASSERT_TRUE(p && c);
  const uint64_t limit = 1'000'000;
  p->SetLimit(limit);
  EXPECT_EQ(p->Limit(), limit);

  Fd conn = testing::socksConnect(portOf(*c), target.port());
  ASSERT_TRUE(conn);
  const auto start = std::chrono::steady_clock::now();
  const size_t bytes = 2'000'000;
  ASSERT_EQ(testing::readExact(conn.get(), bytes).size(), bytes);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // 2 MB at 1 MB/s, less the 100 ms the budget may save up and a quantum
  // per direction.
  EXPECT_GE(took, 1.7);

  p->SetLimit(0);
  const auto free = std::chrono::steady_clock::now();
  ASSERT_EQ(testing::readExact(conn.get(), 30'000'000).size(), 30'000'000u);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - free).count(), 20.0);
}

// The request of a SOCKS5 CONNECT to 127.0.0.1:port.
std::string connectRequest(uint16_t port) {
  std::string r("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

TEST_F(ExitControl, DestinationsAreReadFromEachStreamsRequest) {
  testing::TestServer target(testing::echo);
  auto p = provider();
  auto c = consumer();
  ASSERT_TRUE(p && c);
  EXPECT_TRUE(p->Destinations().empty());
  const std::string dest = "127.0.0.1:" + std::to_string(target.port());
  ASSERT_EQ(testing::echoThrough(portOf(*c), target.port(), 2, 1000), 2);
  {
    // Not SOCKS at all: it passes unchanged (microsocks refuses it) and
    // counts as unknown.
    Fd raw = testing::connectLoopback(portOf(*c));
    ASSERT_TRUE(raw);
    ASSERT_TRUE(testing::writeAll(raw.get(), "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(testing::readUntilEnd(raw.get()));
  }
  ASSERT_TRUE(eventually([&] { return p->Destinations().size() == 2 && p->Status().active == 0; }));
  const auto list = p->Destinations();
  EXPECT_EQ(list[0].destination, "unknown");
  EXPECT_EQ(list[0].connections, 1u);
  EXPECT_EQ(list[1].destination, dest);
  EXPECT_EQ(list[1].connections, 2u);
  EXPECT_EQ(list[1].bytes, 2 * (kSocksUp + kSocksDown + 2000));
  EXPECT_FALSE(list[1].blocked);
}

// Blocking ends the open streams to the destination, and a new one ends at
// its request: the proxy never gets to see that request again.
TEST_F(ExitControl, BlockingEndsOpenStreamsAndRefusesNewOnesBeforeTheProxy) {
  // A SOCKS5 proxy that says yes to everything, echoes, and records what it
  // is sent.
  std::mutex mu;
  std::string received;
  testing::TestServer proxy([&](Fd conn) {
    std::string greeting = testing::readExact(conn.get(), 3);
    { std::lock_guard lock(mu); received += greeting; }
    if (greeting.size() < 3 || !testing::writeAll(conn.get(), std::string("\x05\x00", 2))) return;
    std::string request = testing::readExact(conn.get(), 10);
    { std::lock_guard lock(mu); received += request; }
    if (request.size() < 10 || !testing::writeAll(conn.get(), std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10))) return;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      { std::lock_guard lock(mu); received.append(buf, static_cast<size_t>(n)); }
      if (!testing::writeAll(conn.get(), std::string(buf, static_cast<size_t>(n)))) return;
    }
  });
  auto p = provider({}, "127.0.0.1:" + std::to_string(proxy.port()));
  auto c = consumer();
  ASSERT_TRUE(p && c);
  const std::string hello("\x05\x01\x00", 3);
  const std::string request = connectRequest(4242);
  // A client that sends its greeting and request at once, as the partner's
  // browser does through its own end.
  auto open = [&] {
    Fd conn = testing::connectLoopback(portOf(*c));
    if (conn) testing::writeAll(conn.get(), hello + request);
    return conn;
  };
  Fd first = open();
  ASSERT_TRUE(first);
  ASSERT_EQ(testing::readExact(first.get(), 12).size(), 12u);
  ASSERT_TRUE(testing::writeAll(first.get(), "ping"));
  ASSERT_EQ(testing::readExact(first.get(), 4), "ping");
  Fd elsewhere = testing::connectLoopback(portOf(*c));
  ASSERT_TRUE(testing::writeAll(elsewhere.get(), hello + connectRequest(4343)));
  ASSERT_EQ(testing::readExact(elsewhere.get(), 12).size(), 12u);

  ASSERT_TRUE(p->BlockDestination("127.0.0.1:4242"));
  EXPECT_TRUE(testing::readUntilEnd(first.get())) << "the open stream ends";
  Fd again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(testing::readUntilEnd(again.get())) << "a new stream ends at its request";
  {
    std::lock_guard lock(mu);
    size_t seen = 0;
    for (size_t at = received.find(request); at != std::string::npos; at = received.find(request, at + 1)) ++seen;
    EXPECT_EQ(seen, 1u) << "the proxy saw the blocked request only before the block";
  }
  // The other destination is untouched.
  ASSERT_TRUE(testing::writeAll(elsewhere.get(), "pong"));
  EXPECT_EQ(testing::readExact(elsewhere.get(), 4), "pong");
  auto list = p->Destinations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].destination, "127.0.0.1:4242");
  EXPECT_EQ(list[0].connections, 2u);
  EXPECT_TRUE(list[0].blocked);
  EXPECT_EQ(list[1].destination, "127.0.0.1:4343");
  EXPECT_FALSE(list[1].blocked);
  EXPECT_FALSE(p->BlockDestination("nowhere:1"));
}

}  // namespace
}  // namespace veloway::tunnel
