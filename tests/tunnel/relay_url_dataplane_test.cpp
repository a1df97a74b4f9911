// The tunnel's whole path — local client -> consumer -> relay -> provider ->
// microsocks -> target — through a relay reached only by its URL: the relay
// that VELOWAY_RELAY_URL names (the Worker relay under workerd in the test
// run), or an in-process relay when it is unset. The room is made over the
// relay's HTTP API, as the application makes it. A relay that cannot take
// the tunnel's stream messages (the Worker platform closes a socket on a
// message over 1 MiB) fails the large transfers here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "server/relay_client.hpp"
#include "server/server.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/net_helpers.hpp"
#include "tunnel/provider.hpp"
#include "tunnel/window_conn.hpp"

namespace veloway::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Fd;

class RelayByURL : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { socks_ = new testing::Microsocks(); }
  static void TearDownTestSuite() {
    delete socks_;
    socks_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(socks_->ok()) << "microsocks did not start";
    if (const char* u = std::getenv("VELOWAY_RELAY_URL"); u != nullptr && *u != '\0') {
      url_ = u;
    } else {
      auto s = server::Server::Start({});
      ASSERT_TRUE(s.has_value()) << s.error().message();
      relay_ = std::move(*s);
      url_ = relay_->URL();
    }
    auto ep = relaytest::endpointOf(url_);
    ASSERT_TRUE(ep) << "VELOWAY_RELAY_URL must be http://HOST:PORT";
    ep_ = *ep;

    auto c = relaytest::request(ep_, relaytest::http::verb::post, "/api/v1/rooms/create",
                                R"({"exitIp":"","requestId":""})");
    ASSERT_EQ(c.status, 200u) << c.body;
    key_ = c.json()["roomKey"];
    hostToken_ = c.json()["token"];
    auto j = relaytest::request(ep_, relaytest::http::verb::post, "/api/v1/rooms/join",
                                R"({"joinId":"0123456789abcdef0123456789abcdef","roomKey":")" + key_ + "\"}");
    ASSERT_EQ(j.status, 200u) << j.body;
    partnerToken_ = j.json()["token"];
    auto a = relaytest::request(ep_, relaytest::http::verb::post, "/api/v1/rooms/approve",
                                R"({"roomKey":")" + key_ + "\"}", relaytest::auth(hostToken_));
    ASSERT_EQ(a.status, 200u) << a.body;
    secret_ = NewSecret();
  }

  void TearDown() override { leave(); }

  Status leave() {
    if (key_.empty()) return {};
    auto l = relaytest::request(ep_, relaytest::http::verb::post, "/api/v1/rooms/leave",
                                R"({"roomKey":")" + key_ + "\"}", relaytest::auth(hostToken_));
    if (l.status != 200) return fail("leave: " + std::to_string(l.status));
    return {};
  }

  // The host's end, forwarding to microsocks; clients name the target in
  // their SOCKS requests.
  std::unique_ptr<Provider> provider(ProviderOptions opts = {}) {
    auto p = StartProvider(url_, key_, hostToken_, socks_->addr(), secret_, std::move(opts));
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    EXPECT_TRUE(eventually([&] { return (*p)->Status().online; })) << (*p)->Status().lastErr;
    return std::move(*p);
  }

  std::unique_ptr<Consumer> consumer(ConsumerOptions opts = {}) {
    auto c = StartConsumer(url_, key_, partnerToken_, secret_, std::move(opts));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  static uint16_t port(const Consumer& c) {
    auto a = c.Addr();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  static testing::Microsocks* socks_;
  std::unique_ptr<server::Server> relay_;
  std::string url_;
  relaytest::Endpoint ep_;
  std::string key_, hostToken_, partnerToken_;
  Secret secret_;
};

testing::Microsocks* RelayByURL::socks_ = nullptr;

TEST_F(RelayByURL, ParallelStreamsAndLargeTransfersReachTheTargetIntact) {
  testing::TestServer target(testing::echo);
  auto p = provider();
  auto c = consumer();
  ASSERT_TRUE(p && c);
  struct Case {
    int streams;
    size_t bytes;
  } cases[] = {{1, 4}, {16, 64 << 10}, {2, 8 << 20}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.streams) + " x " + std::to_string(cs.bytes));
    EXPECT_EQ(testing::echoThrough(port(*c), target.port(), cs.streams, cs.bytes), cs.streams);
    EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }));
  }
}

TEST_F(RelayByURL, ADownloadWithoutEndStopsWhenThePartnerCloses) {
  std::atomic<bool> targetCut{false};
  testing::TestServer target(testing::endlessSender(targetCut, 3));
  auto p = provider();
  auto c = consumer();
  ASSERT_TRUE(p && c);
  Fd conn = testing::socksConnect(port(*c), target.port());
  ASSERT_TRUE(conn);
  EXPECT_EQ(testing::readExact(conn.get(), 4 << 20).size(), 4u << 20);
  conn.reset();
  EXPECT_TRUE(eventually([&] { return targetCut.load(); }, 10000));
  EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }, 10000));
}

TEST_F(RelayByURL, LeavingTheRoomCutsRunningStreams) {
  testing::TestServer target(testing::echo);
  auto p = provider();
  auto c = consumer();
  ASSERT_TRUE(p && c);
  Fd conn = testing::socksConnect(port(*c), target.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testing::writeAll(conn.get(), "ping"));
  ASSERT_EQ(testing::readExact(conn.get(), 4), "ping");
  ASSERT_TRUE(leave());
  key_.clear();
  EXPECT_TRUE(testing::readUntilEnd(conn.get()));
  EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }, 10000));
}

// Each end against one without the windowed framing (another
// implementation, an older Veloway): the stream carries raw bytes and still
// works both ways; with both ends it is framed.
TEST_F(RelayByURL, EndsWithAndWithoutTheWindowCarryEachOthersBytes) {
  testing::TestServer target(testing::echo);
  std::atomic<bool> cut{false};
  testing::TestServer download(testing::endlessSender(cut, 4));
  struct Case {
    bool partner, host;
  };
  for (const Case& w : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "partner windowed " << w.partner << ", host windowed " << w.host);
    auto p = provider({.windowed = w.host});
    auto c = consumer({.poolSize = 0, .windowed = w.partner});
    ASSERT_TRUE(p && c);
    auto stream = c->Dial(Context::background().withTimeout(std::chrono::seconds(20)));
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(std::dynamic_pointer_cast<WindowConn>(*stream) != nullptr, w.partner && w.host);
    (*stream)->close();
    EXPECT_EQ(testing::echoThrough(port(*c), target.port(), 4, 1 << 20), 4);
    Fd conn = testing::socksConnect(port(*c), download.port());
    ASSERT_TRUE(conn);
    EXPECT_EQ(testing::readExact(conn.get(), 4 << 20).size(), 4u << 20);
    conn.reset();
    EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }, 10000));
  }
}

// A partner that reads slower than the host can send, on many streams at
// once: every stream keeps flowing at the partner's pace and none is ended,
// while the relay holds no more than a window of each. (A relay that cannot
// hold a sender back, as the Worker, would otherwise keep what the partner
// has not read, and end the streams to protect itself.)
TEST_F(RelayByURL, SlowPartnerOnManyStreamsIsServedAtItsPaceWithinAWindowEach) {
  constexpr int kStreams = 64;
  constexpr std::size_t kRate = 1 << 20;  // what the partner reads per second, all streams together
  constexpr auto kTick = 100ms;
  constexpr auto kRun = 8s;
  constexpr std::size_t kPerTick = kRate / 10 / kStreams;
  constexpr int64_t kMiB = 1 << 20;
  // A download without end whose sender waits as long as the partner makes
  // it (a slow reader holds it back for seconds).
  std::atomic<int> cut{0};
  testing::TestServer target([&cut](Fd conn) {
    testing::setIoLimit(conn.get(), 120000);
    const std::string chunk = testing::pattern(64 << 10, 5);
    while (testing::writeAll(conn.get(), chunk)) {
    }
    ++cut;
  });
  auto p = provider();
  auto c = consumer();
  ASSERT_TRUE(p && c);
  // The relay's own memory when it is a process of its own (the Worker
  // under workerd); the in-process relay holds a sender back by itself.
  // What the relay needs for the streams' sockets themselves is counted
  // before: as many streams of a few bytes each, opened and closed first.
  const pid_t relay = testing::listenerPid(ep_.port);
  const bool measured = relay > 0 && relay != getpid();
  const int64_t cold = measured ? testing::residentBytes(relay) : 0;
  // Streams are opened a batch at a time, as a page opens them: the host
  // sets up only so many at once.
  const auto openStreams = [&](uint16_t targetPort) {
    std::vector<Fd> conns(kStreams);
    for (int at = 0; at < kStreams; at += 16) {
      std::vector<std::thread> opening;
      for (int i = at; i < at + 16; ++i) {
        opening.emplace_back([&, i] { conns[i] = testing::socksConnect(port(*c), targetPort); });
      }
      for (auto& t : opening) t.join();
    }
    return conns;
  };
  {
    testing::TestServer echoTarget(testing::echo);
    std::vector<Fd> conns = openStreams(echoTarget.port());
    for (auto& conn : conns) {
      ASSERT_TRUE(conn);
      ASSERT_TRUE(testing::writeAll(conn.get(), "ping"));
      ASSERT_EQ(testing::readExact(conn.get(), 4), "ping");
    }
  }
  ASSERT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }, 20000));
  const int64_t base = measured ? testing::residentBytes(relay) : 0;
  int64_t peak = base;

  std::vector<Fd> conns = openStreams(target.port());
  for (auto& conn : conns) {
    ASSERT_TRUE(conn);
    testing::setIoLimit(conn.get(), 30000);
  }
  std::size_t total = 0;
  const auto began = std::chrono::steady_clock::now();
  auto next = began;
  while (std::chrono::steady_clock::now() - began < kRun) {
    for (auto& conn : conns) {
      const std::string got = testing::readExact(conn.get(), kPerTick);
      ASSERT_EQ(got.size(), kPerTick) << "a stream ended";
      total += got.size();
    }
    if (measured) peak = std::max(peak, testing::residentBytes(relay));
    next += kTick;
    std::this_thread::sleep_until(next);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(cut.load(), 0) << "streams were cut";
  EXPECT_EQ(c->Streams(), kStreams);
  std::cout << "slow partner: " << kStreams << " streams read " << total / kMiB << " MiB in " << seconds
            << " s (" << static_cast<double>(total) / seconds / 1e6 << " MB/s)";
  if (measured) {
    std::cout << "; relay (pid " << relay << ") at " << cold / kMiB << " MiB, " << base / kMiB << " MiB after "
              << kStreams << " short streams, " << peak / kMiB << " MiB at most while the partner read";
    // 64 windows hold 16 MiB; workerd frees the messages it passed on only
    // with its garbage collection (measured: 41 to 62 MiB above the base).
    // Without the window the streams are cut, or the room grows without end.
    EXPECT_LT(peak - base, 80 * kMiB) << "the relay grew by " << (peak - base) / kMiB << " MiB";
  }
  std::cout << std::endl;
  conns.clear();
  EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }, 20000));
}

}  // namespace
}  // namespace veloway::tunnel
