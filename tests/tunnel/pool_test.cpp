// The partner's pool of ready streams, over the project's relay on loopback
// with microsocks as the host's proxy, and the ready stream on its own.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/thread_count.hpp"
#include "tunnel/io_thread.hpp"
#include "tunnel/net_helpers.hpp"
#include "tunnel/ready_conn.hpp"
#include "tunnel/relay_gate.hpp"
#include "tunnel/run_on.hpp"
#include "tunnel/tunnel_path.hpp"

namespace veloway::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using Duration = ConsumerOptions::Duration;
using testing::eventually;
using testing::Fd;
using testing::portOf;
using testing::runOn;
using testsupport::threadCount;

using RetryLog = testing::WaitLog<Duration>;

class Pool : public testing::TunnelPath {
 protected:
  uint16_t relayPort() const { return relay_->Port(); }
};

// Sends a SOCKS5 CONNECT through the consumer and one line back and forth.
bool socksEcho(const Consumer& c, uint16_t target, const std::string& text) {
  Fd conn = testing::socksConnect(portOf(c), target);
  return conn && testing::writeAll(conn.get(), text) && testing::readExact(conn.get(), text.size()) == text;
}

TEST_F(Pool, ConnectionFromThePoolCarriesSocksUnchanged) {
  testing::TestServer target(testing::echo);
  testing::RelayGate gate(relayPort());
  auto p = provider();
  auto c = consumer({.poolSize = 2}, gate.url());
  ASSERT_TRUE(p && c);
  ASSERT_TRUE(eventually([&] { return c->Ready() == 2; }));
  EXPECT_EQ(gate.accepted(), 2);
  {
    Fd conn = testing::socksConnect(portOf(*c), target.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(testing::writeAll(conn.get(), "ping"));
    EXPECT_EQ(testing::readExact(conn.get(), 4), "ping");
    EXPECT_EQ(c->Streams(), 1);
    EXPECT_EQ(p->Status().active, 1);
  }
  // The connection took a ready stream and one refill replaced it; no dial
  // of its own.
  EXPECT_TRUE(eventually([&] { return c->Ready() == 2 && c->Streams() == 0 && p->Status().active == 0; }));
  EXPECT_EQ(gate.accepted(), 3);
}

TEST_F(Pool, ProviderOpensNoProxyConnectionForAnIdleReadyStream) {
  std::atomic<int> proxied{0};
  testing::TestServer target([&](Fd c) {
    ++proxied;
    testing::echo(std::move(c));
  });
  auto p = provider({}, "127.0.0.1:" + std::to_string(target.port()));
  auto c = consumer({.poolSize = 4});
  ASSERT_TRUE(p && c);
  ASSERT_TRUE(eventually([&] { return c->Ready() == 4; }));
  // One stream carries bytes: only it reaches the proxy, though the host
  // has had four ready streams all along.
  Fd conn = testing::connectLoopback(portOf(*c));
  ASSERT_TRUE(testing::writeAll(conn.get(), "first bytes"));
  EXPECT_EQ(testing::readExact(conn.get(), 11), "first bytes");
  EXPECT_EQ(proxied.load(), 1);
  EXPECT_EQ(p->Status().active, 1);
  EXPECT_TRUE(eventually([&] { return c->Ready() == 4; }));
  EXPECT_EQ(target.accepted(), 1);
}

TEST_F(Pool, ReadyStreamsTheHostClosedAreDroppedAndReplaced) {
  testing::TestServer target(testing::echo);
  RetryLog log;
  auto first = provider();
  auto c = consumer({.poolSize = 2, .poolRetryWait = log.hook(50ms)});
  ASSERT_TRUE(first && c);
  ASSERT_TRUE(eventually([&] { return c->Ready() == 2; }));
  // The host's end of every ready stream goes away: the pool drops them at
  // once, before any local connection could take one.
  first->Close();
  EXPECT_TRUE(eventually([&] { return c->Ready() == 0; }));
  auto second = provider();
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually([&] { return c->Ready() == 2; }));
  ASSERT_FALSE(log.waits().empty());
  EXPECT_EQ(log.waits().front(), Duration(500ms));
  EXPECT_TRUE(socksEcho(*c, target.port(), "after the host came back"));
}

TEST_F(Pool, ReadyStreamsOlderThanTheAgeLimitAreReplaced) {
  testing::TestServer target(testing::echo);
  testing::RelayGate gate(relayPort());
  auto p = provider();
  auto c = consumer({.poolSize = 1, .poolMaxAge = 300ms}, gate.url());
  ASSERT_TRUE(p && c);
  // Each replacement is a new dial; the old stream is closed, so the pool
  // never holds more than one.
  EXPECT_TRUE(eventually([&] { return gate.accepted() >= 4; }));
  EXPECT_LE(c->Ready(), 1);
  // The ready stream, its replacement, and one still closing at most.
  EXPECT_LE(gate.open(), 3);
  EXPECT_TRUE(socksEcho(*c, target.port(), "fresh"));
}

// 200 local connections at once, each sending a line and waiting for it.
int burst(const Consumer& c, int n) {
  std::vector<Fd> conns;
  for (int i = 0; i < n; ++i) conns.push_back(testing::connectLoopback(portOf(c)));
  for (int i = 0; i < n; ++i) {
    if (conns[i]) testing::writeAll(conns[i].get(), "line " + std::to_string(1000 + i));
  }
  int served = 0;
  for (int i = 0; i < n; ++i) {
    if (conns[i] && testing::readExact(conns[i].get(), 9) == "line " + std::to_string(1000 + i)) ++served;
  }
  return served;
}

TEST_F(Pool, BurstLargerThanThePoolIsServedAndThePoolGrowsOnlyToItsBurstLimit) {
  testing::TestServer target(testing::echo);
  testing::RelayGate gate(relayPort());
  // The host takes set-ups of all 200 at once (its default limit would
  // drop announcements beyond 64 in setup at the same time).
  auto p = provider({.maxSetups = 256}, "127.0.0.1:" + std::to_string(target.port()));
  auto c = consumer({.poolSize = 4, .poolBurstMax = 8}, gate.url());
  ASSERT_TRUE(p && c);
  ASSERT_TRUE(eventually([&] { return c->Ready() == 4; }));
  EXPECT_EQ(burst(*c, 200), 200);
  // Afterwards the pool holds its burst limit, and no more: every take
  // started at most one refill, never one per connection beyond the limit.
  EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && c->Ready() == 8; }, 15000));
  EXPECT_TRUE(eventually([&] { return gate.open() == 8; }, 15000)) << gate.open();
  EXPECT_LE(gate.accepted(), 200 + 2 * 8);
}

TEST_F(Pool, BurstGrowsThePoolWithinItsLimitsAndAnOldBurstLetsItShrink) {
  struct Case {
    const char* name;
    int burstMax;
    int relaySockets;  // the cap (no less than the burst, which holds its streams at once), 0: none
    Duration hold;
    int grown;  // ready streams once the burst is served
    int later;  // after the ready streams were replaced for age
  };
  constexpr int kBase = 2;
  constexpr int kBurst = 20;
  const Case cases[] = {
      {"grows to its limit and keeps it while the burst is recent", 12, 0, 1h, 12, 12},
      {"grows to half the relay socket cap at most", 16, kBurst, 1h, kBurst / 2, kBurst / 2},
      {"shrinks back to its size once the burst is old", 12, 0, 200ms, 12, kBase},
      {"stays at its size with growth off", 0, 0, 1h, kBase, kBase},
  };
  testing::TestServer target(testing::echo);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::RelayGate gate(relayPort());
    const int fds = testing::openFdCount();
    {
      auto p = provider({}, "127.0.0.1:" + std::to_string(target.port()));
      auto c = consumer({.poolSize = kBase,
                         .poolMaxAge = 400ms,
                         .poolBurstMax = k.burstMax,
                         .poolBurstHold = k.hold,
                         .maxRelaySockets = k.relaySockets},
                        gate.url());
      ASSERT_TRUE(p && c);
      ASSERT_TRUE(eventually([&] { return c->Ready() == kBase; }));
      EXPECT_EQ(burst(*c, kBurst), kBurst);
      // The burst took the ready streams and dialled the rest; a grown pool
      // dialled its new size on top (some of them already replaced for
      // age by now).
      EXPECT_TRUE(eventually([&] { return gate.accepted() >= kBurst + k.grown; })) << gate.accepted();
      if (k.hold > 1s) {
        EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && c->Ready() == k.grown; }, 15000)) << c->Ready();
      }
      // Every ready stream is replaced for age at least once; the pool then
      // holds what it aims at, and the relay sees nothing else left open.
      const int before = gate.accepted();
      EXPECT_TRUE(eventually([&] { return gate.accepted() >= before + k.later; }, 15000));
      EXPECT_TRUE(eventually([&] { return c->Ready() == k.later && gate.open() == k.later; }, 15000))
          << c->Ready() << " ready, " << gate.open() << " open";
      if (k.relaySockets > 0) {
        EXPECT_LE(gate.mostOpen(), k.relaySockets);
      }
      c->Close();
      p->Close();
    }
    EXPECT_TRUE(eventually([&] { return gate.open() == 0; }));
    EXPECT_TRUE(eventually([&] { return testing::openFdCount() <= fds; })) << testing::openFdCount() << " > " << fds;
  }
}

TEST_F(Pool, ConnectionsThePoolKeepsUpWithDoNotGrowIt) {
  // One connection at a time, each once the pool is full again: however
  // many there are, they are no burst.
  testing::TestServer target(testing::echo);
  testing::RelayGate gate(relayPort());
  auto p = provider();
  auto c = consumer({.poolSize = 2, .poolBurstMax = 12}, gate.url());
  ASSERT_TRUE(p && c);
  constexpr int kConnections = 15;
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(eventually([&] { return c->Ready() == 2; }));
    ASSERT_TRUE(socksEcho(*c, target.port(), "one at a time " + std::to_string(i)));
  }
  EXPECT_TRUE(eventually([&] { return c->Ready() == 2 && c->Streams() == 0; }));
  // The first fill, then one refill per take.
  EXPECT_EQ(gate.accepted(), 2 + kConnections);
}

TEST_F(Pool, RelayRefusingStreamsKeepsThePoolEmptyAndLocalConnectionsDialAsBefore) {
  testing::TestServer target(testing::echo);
  testing::RelayGate gate(relayPort());
  RetryLog log;
  auto p = provider({}, "127.0.0.1:" + std::to_string(target.port()));
  gate.refuse(true);
  auto c = consumer({.poolSize = 4, .poolRetryWait = log.hook(200ms)}, gate.url());
  ASSERT_TRUE(p && c);
  ASSERT_TRUE(eventually([&] { return !log.waits().empty(); }));
  const int before = gate.accepted();
  // Each local connection dials as it would without a pool, is refused and
  // closed; the pool itself tries one dial per wait.
  EXPECT_EQ(burst(*c, 200), 0);
  const int dials = gate.accepted() - before;
  const int waits = static_cast<int>(log.waits().size());
  EXPECT_GE(dials, 200);
  EXPECT_LE(dials, 200 + waits + 1);
  EXPECT_EQ(c->Ready(), 0);
  // Once the relay takes streams again the pool fills up.
  gate.refuse(false);
  EXPECT_TRUE(eventually([&] { return c->Ready() == 4; }, 10000));
}

TEST_F(Pool, HostOfflineKeepsThePoolEmptyWithoutAHotLoop) {
  // No provider: the relay answers every stream with 503.
  testing::RelayGate gate(relayPort());
  RetryLog log;
  auto c = consumer({.poolSize = 4, .poolRetryWait = log.hook(20ms)}, gate.url());
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return log.waits().size() >= 6; }));
  auto waits = log.waits();
  EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + 6),
            (std::vector<Duration>{500ms, 1s, 2s, 4s, 8s, 8s}));
  // The four first dials, then one per wait.
  EXPECT_LE(gate.accepted(), 4 + static_cast<int>(log.waits().size()) + 1);
  EXPECT_EQ(c->Ready(), 0);
  // A local connection dials as without a pool, and is closed.
  Fd conn = testing::connectLoopback(portOf(*c));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(testing::readUntilEnd(conn.get()));
}

TEST_F(Pool, CloseAndTheRoomsEndLeaveNoReadyStreamOrRefillBehind) {
  for (bool roomEnds : {false, true}) {
    SCOPED_TRACE(roomEnds ? "the room ends first" : "Close with the pool full");
    if (roomEnds) {
      TearDown();
      SetUp();
    }
    const int fds = testing::openFdCount();
    const int threads = threadCount();
    {
      auto p = provider();
      auto c = consumer({.poolSize = 4, .poolRetryWait = [](Duration) { return Duration(20ms); }});
      ASSERT_TRUE(p && c);
      ASSERT_TRUE(eventually([&] { return c->Ready() == 4; }));
      if (roomEnds) {
        ASSERT_TRUE(relay_->hub().Leave(room_.key, room_.partnerToken));
        EXPECT_TRUE(eventually([&] { return c->Ready() == 0; }));
      }
      c->Close();
      p->Close();
    }
    EXPECT_TRUE(eventually([&] { return testing::openFdCount() <= fds; })) << testing::openFdCount() << " > " << fds;
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threadCount() << " > " << threads;
  }
}

// The ready stream on its own, over a loopback TCP pair.
class ReadyStream : public ::testing::Test {
 protected:
  void SetUp() override {
    runOn(io, [this]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor ln(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      asio::ip::tcp::socket a(ex);
      co_await a.async_connect(ln.local_endpoint(), asio::use_awaitable);
      peer = std::make_shared<TcpConn>(co_await ln.async_accept(asio::use_awaitable));
      ready = std::make_shared<ReadyConn>(std::make_shared<TcpConn>(std::move(a)));
    }());
  }
  void TearDown() override {
    ready->close();
    peer->close();
  }

  IoThread io;
  std::shared_ptr<TcpConn> peer;
  std::shared_ptr<ReadyConn> ready;
  std::atomic<int> ends{0};
  std::atomic<bool> aged{false};
  ReadyConn::OnEnd note() {
    return [this](ReadyConn::End why) {
      ++ends;
      aged = why == ReadyConn::End::aged;
    };
  }
};

TEST_F(ReadyStream, AnEndNotYetReadIsSeenBeforeTheHandover) {
  // The peer's end arrives and take() runs in the same turn of the loop,
  // before the waiting read can report it: the check must still see it.
  bool taken = runOn(io, [&]() -> asio::awaitable<bool> {
    ready->wait(1h, note());
    peer->socket().shutdown(asio::ip::tcp::socket::shutdown_send);
    co_return ready->take();
  }());
  EXPECT_FALSE(taken);
}

TEST_F(ReadyStream, AnEndWhileWaitingIsReportedOnce) {
  runOn(io, [&]() -> asio::awaitable<void> {
    ready->wait(1h, note());
    co_return;
  }());
  peer->close();
  EXPECT_TRUE(eventually([&] { return ends.load() == 1; }));
  EXPECT_FALSE(aged.load());
  EXPECT_FALSE(runOn(io, [&]() -> asio::awaitable<bool> { co_return ready->take(); }()));
}

TEST_F(ReadyStream, TheAgeLimitEndsAWaitingStreamButNotATakenOne) {
  runOn(io, [&]() -> asio::awaitable<void> {
    ready->wait(50ms, note());
    co_return;
  }());
  EXPECT_TRUE(eventually([&] { return ends.load() == 1; }));
  EXPECT_TRUE(aged.load());

  TearDown();
  SetUp();
  ends = 0;
  EXPECT_TRUE(runOn(io, [&]() -> asio::awaitable<bool> {
    ready->wait(50ms, note());
    co_return ready->take();
  }()));
  std::this_thread::sleep_for(200ms);  // past the age limit
  EXPECT_EQ(ends.load(), 0);
}

TEST_F(ReadyStream, BytesThatCameWhileWaitingComeFirstAfterTheTake) {
  auto [got, ec] = runOn(io, [&]() -> asio::awaitable<std::pair<std::string, error_code>> {
    ready->wait(1h, note());
    co_await asio::async_write(*peer, asio::buffer(std::string("early")), asio::use_awaitable);
    co_return std::pair{std::string(), error_code()};
  }());
  // The waiting read takes the bytes; the stream is still alive and taken.
  ASSERT_TRUE(eventually([&] {
    return runOn(io, [&]() -> asio::awaitable<bool> { co_return ready->readReady(); }());
  }));
  EXPECT_TRUE(runOn(io, [&]() -> asio::awaitable<bool> { co_return ready->take(); }()));
  std::tie(got, ec) = runOn(io, [&]() -> asio::awaitable<std::pair<std::string, error_code>> {
    co_await asio::async_write(*peer, asio::buffer(std::string(" late")), asio::use_awaitable);
    std::string all(10, '\0');
    error_code e;
    co_await asio::async_read(*ready, asio::buffer(all), asio::redirect_error(asio::use_awaitable, e));
    co_return std::pair{all, e};
  }());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, "early late");
  EXPECT_EQ(ends.load(), 0);
}

}  // namespace
}  // namespace veloway::tunnel
