// The partner answering a local SOCKS5 opening, end to end over the
// project's relay on loopback: what the local application and the host's
// proxy each receive for a table of first bytes (the proxy a recording
// fake, or microsocks), the optimistic CONNECT and its refusal, and the cap
// on relay sockets under a burst of local connections.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/net_helpers.hpp"
#include "tunnel/relay_gate.hpp"
#include "tunnel/tunnel_path.hpp"

namespace veloway::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::eventually;
using testing::Fd;
using testing::portOf;

const std::string kNoAuth = "\x05\x01\x00"s;
const std::string kChosenNoAuth = "\x05\x00"s;
const std::string kConnectDoc = "\x05\x01\x00\x01\xc0\x00\x02\x01\x01\xbb"s;  // 192.0.2.1:443
const std::string kConnected = "\x05\x00\x00\x01\x7f\x00\x00\x01\x30\x39"s;
const std::string kLocalConnected = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;

// A host proxy that records what it reads and follows a script: for each
// step it reads as many bytes as the step names, then sends its answer.
// After the script it reads until the other side ends the connection.
class RecordingProxy {
 public:
  struct Step {
    std::size_t reads;
    std::string answer;
  };
  explicit RecordingProxy(std::vector<Step> script)
      : server_([this, script](Fd c) {
          testing::setIoLimit(c.get(), 10000);
          for (const auto& step : script) {
            for (std::size_t got = 0; got < step.reads;) {
              const std::size_t n = readOnce(c.get());
              if (n == 0) return finish();
              got += n;
            }
            testing::writeAll(c.get(), step.answer);
          }
          while (readOnce(c.get()) > 0) {
          }
          finish();
        }) {}

  std::string addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::string received() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& r : reads_) all += r;
    return all;
  }
  std::vector<std::string> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::size_t readOnce(int fd) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    std::lock_guard lock(mu_);
    reads_.emplace_back(buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  void finish() {
    std::lock_guard lock(mu_);
    done_ = true;
  }

  std::mutex mu_;
  std::vector<std::string> reads_;
  bool done_ = false;
  testing::TestServer server_;
};

using SocksAtPartner = testing::TunnelPath;

TEST_F(SocksAtPartner, WhatTheApplicationAndTheHostProxyReceive) {
  struct AppStep {
    std::string send;          // the application writes this
    std::string answeredHere;  // then reads this, before the proxy got anything
  };
  struct Case {
    const char* name;
    std::vector<AppStep> app;
    std::vector<RecordingProxy::Step> proxy;
    std::string proxyGets;  // all the proxy reads (a prefix when the partner ends the connection)
    std::string appGets;    // what the application reads after its steps
    bool endedByPartner;    // the partner then ends the connection
  };
  const std::string http = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  const std::string hello = "\x16\x03\x01\x00\x2a\x01\x00\x00\x26\x03\x03"s + std::string(38, '\x11');
  const std::string splitGreeting = "\x05\x02\x02\x00"s;
  const Case table[] = {
      {"no-auth greeting answered here, CONNECT sent with it",
       {{kNoAuth, kChosenNoAuth}, {kConnectDoc, ""}},
       {{3, kChosenNoAuth}, {10, kConnected + "page"}},
       kNoAuth + kConnectDoc, kConnected + "page", false},
      {"greeting split over two reads",
       {{"\x05\x02"s, ""}, {"\x02\x00"s, kChosenNoAuth}, {kConnectDoc, ""}},
       {{4, kChosenNoAuth}, {10, kConnected}},
       splitGreeting + kConnectDoc, kConnected, false},
      {"greeting offering only a password passes to the proxy",
       {{"\x05\x01\x02"s, ""}}, {{3, "\x05\x02"s}}, "\x05\x01\x02"s, "\x05\x02"s, false},
      {"plain HTTP passes untouched", {{http, ""}}, {{http.size(), "HTTP/1.1 200 OK\r\n\r\n"}}, http,
       "HTTP/1.1 200 OK\r\n\r\n", false},
      {"TLS ClientHello passes untouched", {{hello, ""}}, {{hello.size(), "\x16\x03\x03\x00\x01\x02"s}}, hello,
       "\x16\x03\x03\x00\x01\x02"s, false},
      {"proxy that wants a password ends the connection",
       {{kNoAuth, kChosenNoAuth}, {kConnectDoc, ""}}, {{3, "\x05\x02"s}}, kNoAuth, "", true},
      {"proxy that is not SOCKS5 ends the connection",
       {{kNoAuth, kChosenNoAuth}, {kConnectDoc, ""}}, {{3, "HTTP/1.1 400 Bad Request\r\n\r\n"}}, kNoAuth, "", true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RecordingProxy proxy(c.proxy);
    auto p = provider({}, proxy.addr());
    auto con = consumer({.poolSize = 0});
    ASSERT_TRUE(p && con);
    Fd app = testing::connectLoopback(portOf(*con));
    ASSERT_TRUE(app);
    for (const auto& step : c.app) {
      if (&step != &c.app.front()) std::this_thread::sleep_for(50ms);  // a read of its own at the partner
      ASSERT_TRUE(testing::writeAll(app.get(), step.send));
      if (!step.answeredHere.empty()) {
        EXPECT_EQ(testing::readExact(app.get(), step.answeredHere.size()), step.answeredHere);
        EXPECT_EQ(proxy.received(), "");
      }
    }
    if (!c.appGets.empty()) {
      EXPECT_EQ(testing::readExact(app.get(), c.appGets.size()), c.appGets);
    }
    if (c.endedByPartner) {
      std::string after;
      EXPECT_TRUE(testing::readUntilEnd(app.get(), &after));
      EXPECT_EQ(after, "");
    }
    app.reset();
    ASSERT_TRUE(eventually([&] { return proxy.done(); }, 15000));
    if (c.endedByPartner) {
      EXPECT_EQ(proxy.received().substr(0, c.proxyGets.size()), c.proxyGets);
    } else {
      EXPECT_EQ(proxy.received(), c.proxyGets);
    }
    // The partner sent the greeting and CONNECT in one piece; the host
    // hands them to the proxy one step at a time, as a client would.
    if (c.app.size() > 1) {
      EXPECT_EQ(proxy.reads().front(), c.proxyGets.substr(0, c.proxy.front().reads));
    }
  }
}

// Greets without authentication and sends a CONNECT to 127.0.0.1:port;
// returns the connection and the 10 bytes answered to the CONNECT.
std::pair<Fd, std::string> greetAndConnect(uint16_t consumerPort, uint16_t targetPort, int ioLimitMs = 10000) {
  Fd app = testing::connectLoopback(consumerPort);
  if (app) testing::setIoLimit(app.get(), ioLimitMs);
  std::string request = "\x05\x01\x00\x01\x7f\x00\x00\x01"s;
  request.push_back(static_cast<char>(targetPort >> 8));
  request.push_back(static_cast<char>(targetPort & 0xff));
  if (!app || !testing::writeAll(app.get(), kNoAuth) || testing::readExact(app.get(), 2) != kChosenNoAuth ||
      !testing::writeAll(app.get(), request)) {
    return {Fd(), ""};
  }
  std::string reply = testing::readExact(app.get(), 10);
  return {std::move(app), reply};
}

TEST_F(SocksAtPartner, ThroughMicrosocksWithAndWithoutOptimisticConnect) {
  testing::TestServer target(testing::echo);
  auto p = provider();
  for (bool optimistic : {false, true}) {
    SCOPED_TRACE(optimistic ? "optimistic" : "answered by microsocks");
    auto c = consumer({.poolSize = 1, .optimisticConnect = optimistic});
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) {
      auto [app, reply] = greetAndConnect(portOf(*c), target.port());
      ASSERT_TRUE(app);
      ASSERT_EQ(reply.size(), 10u);
      EXPECT_EQ(reply.substr(0, 2), "\x05\x00"s);
      if (optimistic) {
        EXPECT_EQ(reply, kLocalConnected);
      }
      // The first bytes follow the CONNECT at once and come back whole:
      // nothing the proxy answered is left in front of them.
      const std::string line = "ping " + std::to_string(i);
      ASSERT_TRUE(testing::writeAll(app.get(), line));
      EXPECT_EQ(testing::readExact(app.get(), line.size()), line);
    }
  }
}

TEST_F(SocksAtPartner, OptimisticConnectToARefusedTargetEndsTheConnection) {
  auto p = provider();  // microsocks, whose CONNECT to a closed port fails
  auto c = consumer({.poolSize = 1, .optimisticConnect = true});
  ASSERT_TRUE(p && c);
  const uint16_t closed = testing::freePort();
  const auto start = std::chrono::steady_clock::now();
  auto [app, reply] = greetAndConnect(portOf(*c), closed);
  ASSERT_TRUE(app);
  EXPECT_EQ(reply, kLocalConnected);
  testing::writeAll(app.get(), "GET / HTTP/1.1\r\n\r\n");
  // The failure ends the connection; nothing arrives that could pass for
  // the target's answer.
  std::string after;
  EXPECT_TRUE(testing::readUntilEnd(app.get(), &after));
  EXPECT_EQ(after, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }));
}

TEST_F(SocksAtPartner, OptimisticConnectHidesWhatARefusingProxySaysAfterItsRefusal) {
  // A proxy that refuses the CONNECT and then sends bytes anyway: none of
  // them may reach the application as if the target had sent them.
  RecordingProxy proxy({{3, kChosenNoAuth},
                        {10, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s + "HTTP/1.1 200 OK\r\n\r\n"}});
  auto p = provider({}, proxy.addr());
  auto c = consumer({.poolSize = 0, .optimisticConnect = true});
  ASSERT_TRUE(p && c);
  Fd app = testing::connectLoopback(portOf(*c));
  ASSERT_TRUE(testing::writeAll(app.get(), kNoAuth));
  ASSERT_EQ(testing::readExact(app.get(), 2), kChosenNoAuth);
  ASSERT_TRUE(testing::writeAll(app.get(), kConnectDoc));
  ASSERT_EQ(testing::readExact(app.get(), 10), kLocalConnected);
  ASSERT_TRUE(testing::writeAll(app.get(), "hello"));
  std::string after;
  EXPECT_TRUE(testing::readUntilEnd(app.get(), &after));
  EXPECT_EQ(after, "");
}

TEST_F(SocksAtPartner, BurstBeyondTheRelaySocketCapWaitsInsteadOfFailing) {
  // The gate refuses past 20 open sockets, as a quick tunnel refuses past
  // its limit; the consumer keeps to 20 and lets the rest wait.
  constexpr int kCap = 20;
  constexpr int kBurst = 300;
  testing::TestServer target(testing::echo);
  testing::RelayGate gate(relay_->Port());
  gate.refuseBeyond(kCap);
  auto p = provider({.maxSetups = 256});
  auto c = consumer({.setupLimit = 120s, .poolSize = 4, .maxRelaySockets = kCap}, gate.url());
  ASSERT_TRUE(p && c);
  std::atomic<int> mostWaiting{0};
  std::atomic<bool> over{false};
  std::thread watcher([&] {
    while (!over) {
      mostWaiting = std::max(mostWaiting.load(), c->Waiting());
      std::this_thread::sleep_for(1ms);
    }
  });
  // Each connection greets, connects and echoes a line; the last ones wait
  // long for their slot on a loaded machine.
  std::atomic<int> ok{0};
  std::vector<std::thread> apps;
  for (int i = 0; i < kBurst; ++i) {
    apps.emplace_back([&, i] {
      auto [app, reply] = greetAndConnect(portOf(*c), target.port(), 120000);
      const std::string line = "line " + std::to_string(1000 + i);
      if (app && reply.substr(0, 2) == "\x05\x00"s && testing::writeAll(app.get(), line) &&
          testing::readExact(app.get(), line.size()) == line) {
        ++ok;
      }
    });
  }
  for (auto& t : apps) t.join();
  over = true;
  watcher.join();
  EXPECT_EQ(ok.load(), kBurst);
  EXPECT_EQ(gate.refused(), 0);
  EXPECT_LE(gate.mostOpen(), kCap);
  EXPECT_GT(mostWaiting.load(), 0);
  EXPECT_TRUE(eventually([&] { return c->Waiting() == 0 && c->Streams() == 0; }, 15000));
  // The burst grew the pool, to half the cap at most.
  EXPECT_TRUE(eventually([&] { return c->Ready() == kCap / 2; }, 15000)) << c->Ready();
}

TEST_F(SocksAtPartner, ClosingRelaySocketsKeepTheirSlotsUntilTheyAreGone) {
  // A relay slow to answer WebSocket closes: a stream socket stays open a
  // while after its stream ended. Its slot stays taken until then, or the
  // connections waiting for one would dial past the cap.
  struct Case {
    const char* name;
    bool hostKeyKnown;
    int poolSize;
    std::chrono::milliseconds poolMaxAge;
  };
  const Case cases[] = {
      {"streams that carried a connection", true, 0, 30s},
      {"ready streams replaced for age while connections wait", true, 2, 100ms},
      {"handshakes the pin refuses", false, 0, 30s},
  };
  constexpr int kCap = 4;
  constexpr int kBurst = 16;
  testing::TestServer target(testing::echo);
  auto p = provider();
  ASSERT_TRUE(p);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::RelayGate gate(relay_->Port());
    gate.holdCloses(300ms);
    auto c = StartConsumer(gate.url(), room_.key, room_.partnerToken, k.hostKeyKnown ? room_.secret : NewSecret(),
                           {.setupLimit = 60s, .poolSize = k.poolSize, .poolMaxAge = k.poolMaxAge,
                            .maxRelaySockets = kCap});
    ASSERT_TRUE(c);
    std::atomic<int> ok{0};
    std::vector<std::thread> apps;
    for (int i = 0; i < kBurst; ++i) {
      apps.emplace_back([&, i] {
        auto [app, reply] = greetAndConnect(portOf(**c), target.port(), 60000);
        const std::string line = "line " + std::to_string(1000 + i);
        if (app && reply.substr(0, 2) == "\x05\x00"s && testing::writeAll(app.get(), line) &&
            testing::readExact(app.get(), line.size()) == line) {
          ++ok;
        }
      });
    }
    for (auto& t : apps) t.join();
    EXPECT_EQ(ok.load(), k.hostKeyKnown ? kBurst : 0);
    EXPECT_GE(gate.accepted(), kBurst);
    EXPECT_LE(gate.mostOpen(), kCap);
  }
}

}  // namespace
}  // namespace veloway::tunnel
