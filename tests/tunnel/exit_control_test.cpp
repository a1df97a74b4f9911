// What the host controls of their exit, over the project's relay on loopback
// with microsocks as the host's proxy: the usage both ends count, and the
// speed limit at the host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace veloway::tunnel
