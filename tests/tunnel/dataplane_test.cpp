// Both tunnel ends over the project's own relay on loopback, with microsocks
// as the host's local proxy.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <iostream>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <mutex>
#include <thread>

#include "server/server.hpp"
#include "support/thread_count.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/io_thread.hpp"
#include "tunnel/net_helpers.hpp"
#include "tunnel/provider.hpp"
#include "tunnel/run_on.hpp"
#include "tunnel/tls_stream.hpp"
#include "tunnel/ws_base.hpp"
#include "tunnel/ws_stream.hpp"
#include "tunnel/ws_test_server.hpp"

namespace veloway::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using testing::eventually;
using testing::Fd;
using testing::runOn;
using testsupport::threadCount;

using WaitLog = testing::WaitLog<ProviderOptions::Duration>;

// The relay address form of a fake relay.
std::string httpURL(const testing::WsTestServer& s) { return "http" + s.url("").substr(2); }

class DataPlane : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { socks_ = new testing::Microsocks(); }
  static void TearDownTestSuite() {
    delete socks_;
    socks_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(socks_->ok()) << "microsocks did not start";
    startRelay(0);
    secret_ = NewSecret();
  }

  void startRelay(uint16_t port) {
    auto s = server::Server::Start({.port = port});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    relay_ = std::move(*s);
    auto created = relay_->hub().Create("", "");
    ASSERT_TRUE(created.has_value());
    key_ = created->RoomKey;
    hostToken_ = created->Token;
    auto joined = relay_->hub().Join(key_, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(joined.has_value());
    partnerToken_ = joined->Token;
    ASSERT_TRUE(relay_->hub().Approve(key_, hostToken_).has_value());
  }

  std::unique_ptr<Provider> provider(ProviderOptions opts = {}, std::string target = "") {
    if (target.empty()) target = socks_->addr();
    auto p = StartProvider(relay_->URL(), key_, hostToken_, target, secret_, std::move(opts));
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    EXPECT_TRUE(eventually([&] { return (*p)->Status().online; })) << (*p)->Status().lastErr;
    return std::move(*p);
  }

  std::unique_ptr<Consumer> consumer(Secret s, ConsumerOptions opts = {}) {
    auto c = StartConsumer(relay_->URL(), key_, partnerToken_, s, opts);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  static uint16_t port(const Consumer& c) {
    auto a = c.Addr();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  static testing::Microsocks* socks_;
  std::unique_ptr<server::Server> relay_;
  std::string key_, hostToken_, partnerToken_;
  Secret secret_;
};

testing::Microsocks* DataPlane::socks_ = nullptr;

TEST_F(DataPlane, SocksThroughTheTunnelReachesTheServerBehindTheHostProxy) {
  testing::TestServer target(testing::echo);
  auto p = provider();
  auto c = consumer(secret_);
  ASSERT_TRUE(p && c);
  EXPECT_NE(port(*c), 0);
  // The greeting goes out before the stream exists; the proxy's answers
  // prove it arrived intact.
  Fd conn = testing::socksConnect(port(*c), target.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(testing::writeAll(conn.get(), "ping"));
  EXPECT_EQ(testing::readExact(conn.get(), 4), "ping");
  EXPECT_EQ(c->Streams(), 1);
  EXPECT_EQ(p->Status().active, 1);
  conn.reset();
  EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }));
}

TEST_F(DataPlane, EarlyBytesArriveUnchanged) {
  // The host's target echoes what it receives, so the first bytes a client
  // sends, before its stream is set up, come back as they were.
  // With the greeting left to the host's proxy, the consumer passes every
  // byte as it is (the answered greeting has its own tests).
  testing::TestServer target(testing::echo);
  auto p = provider({}, "127.0.0.1:" + std::to_string(target.port()));
  auto c = consumer(secret_, {.answerSocksGreeting = false});
  ASSERT_TRUE(p && c);
  const std::string early = std::string("\x05\x01\x00", 3) + testing::pattern(5000, 7);
  Fd conn = testing::connectLoopback(port(*c));
  ASSERT_TRUE(testing::writeAll(conn.get(), early));
  EXPECT_TRUE(testing::readExact(conn.get(), early.size()) == early);
}

TEST_F(DataPlane, ManyParallelStreamsAndLargeTransfersBothWays) {
  testing::TestServer target(testing::echo);
  auto p = provider();
  auto c = consumer(secret_);
  ASSERT_TRUE(p && c);
  struct Case {
    int streams;
    size_t bytes;
  } cases[] = {{24, 64 << 10}, {2, 12 << 20}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.streams);
    EXPECT_EQ(testing::echoThrough(port(*c), target.port(), cs.streams, cs.bytes), cs.streams);
    EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }));
  }
}

TEST_F(DataPlane, PartnerClosingMidTransferClosesTheProxyConnection) {
  // The target sends without end; only a closed connection stops it.
  std::atomic<bool> targetCut{false};
  testing::TestServer target(testing::endlessSender(targetCut, 1));
  auto p = provider();
  auto c = consumer(secret_);
  ASSERT_TRUE(p && c);
  Fd conn = testing::socksConnect(port(*c), target.port());
  ASSERT_TRUE(conn);
  EXPECT_EQ(testing::readExact(conn.get(), 1 << 20).size(), 1u << 20);
  conn.reset();
  EXPECT_TRUE(eventually([&] { return targetCut.load(); }));
  EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }));
}

TEST_F(DataPlane, PartnerWithWrongSecretFailsAtPinningAndSendsNothing) {
  testing::TestServer target(testing::echo);
  auto p = provider({}, "127.0.0.1:" + std::to_string(target.port()));
  auto c = consumer(NewSecret());
  ASSERT_TRUE(p && c);
  auto r = c->Dial(Context().withTimeout(10s));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errWrongHost)) << r.error().message();
  EXPECT_EQ(r.error().message(), "tunnel peer is not the room host");
  // Through the port: the local client is simply closed, and no byte ever
  // reaches the host's proxy.
  Fd conn = testing::connectLoopback(port(*c));
  ASSERT_TRUE(testing::writeAll(conn.get(), "hello"));
  EXPECT_TRUE(testing::readUntilEnd(conn.get()));
  EXPECT_EQ(target.accepted(), 0);
  EXPECT_EQ(c->Streams(), 0);
  EXPECT_EQ(p->Status().active, 0);
}

// A peer that holds the partner's relay token but not the secret: it gets
// through TLS (it checks nothing) and must be cut off at the proof.
asio::awaitable<std::string> intruder(std::string relayURL, std::string key, std::string token, std::string sent,
                                      bool* ended) {
  auto s = co_await dialStream(Context().withTimeout(10s), WSBase(relayURL) + "/ws/relay/connect?key=" + key, token);
  if (!s) co_return "dial: " + s.error().message();
  auto cfg = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  cfg->set_verify_mode(asio::ssl::verify_none);
  auto tls = std::make_shared<TlsConn>(*s, cfg);
  error_code ec;
  co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return "handshake: " + ec.message();
  co_await asio::async_write(*tls, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, ec));
  char buf[64];
  std::size_t n = co_await tls->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  *ended = ec && n == 0;
  tls->close();
  co_return "";
}

TEST_F(DataPlane, PeerWithoutTheSecretIsCutOffAtTheProof) {
  testing::TestServer target(testing::echo);
  auto p = provider({.setupLimit = 300ms}, "127.0.0.1:" + std::to_string(target.port()));
  ASSERT_TRUE(p);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"wrong proof", testing::pattern(32, 9)},
      {"31 bytes, then nothing until the setup limit", testing::pattern(31, 9)},
  };
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool ended = false;
    auto err = runOn(io, intruder(relay_->URL(), key_, partnerToken_, c.sent, &ended));
    EXPECT_EQ(err, "");
    EXPECT_TRUE(ended);
    EXPECT_EQ(target.accepted(), 0);
    EXPECT_EQ(p->Status().active, 0);
  }
}

TEST_F(DataPlane, LostControlLinkLeavesRunningStreamsAlone) {
  testing::TestServer target(testing::echo);
  WaitLog log;
  auto p = provider({.reconnectWait = log.hook(300ms)});
  auto c = consumer(secret_);
  ASSERT_TRUE(p && c);
  Fd conn = testing::socksConnect(port(*c), target.port());
  ASSERT_TRUE(conn);
  // A second control link for the room makes the relay drop the provider's.
  IoThread io;
  auto other = runOn(io, dialWS(Context().withTimeout(5s), WSBase(relay_->URL()) + "/ws/relay/provider?key=" + key_,
                                hostToken_));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_TRUE(eventually([&] { return p->Status().lastErr == "relay link lost; reconnecting"; }));
  EXPECT_FALSE(p->Status().online);
  ASSERT_TRUE(testing::writeAll(conn.get(), "still here"));
  EXPECT_EQ(testing::readExact(conn.get(), 10), "still here");
  EXPECT_TRUE(eventually([&] { return p->Status().online; }));
  auto waits = log.waits();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), ProviderOptions::Duration(500ms));
  runOn(io, [&]() -> asio::awaitable<void> {
    (*other)->closeNow();
    co_return;
  }());
}

TEST_F(DataPlane, VanishedRelayShowsTheDialErrorAndBacksOff) {
  WaitLog log;
  auto p = provider({.reconnectWait = log.hook(20ms)});
  ASSERT_TRUE(p);
  const uint16_t relayPort = relay_->Port();
  relay_->Close();
  ASSERT_TRUE(eventually([&] { return log.waits().size() >= 7; }));
  auto st = p->Status();
  EXPECT_FALSE(st.online);
  EXPECT_NE(st.lastErr.find("refused"), std::string::npos) << st.lastErr;
  using D = ProviderOptions::Duration;
  auto waits = log.waits();
  EXPECT_EQ(std::vector<D>(waits.begin(), waits.begin() + 7), (std::vector<D>{500ms, 1s, 2s, 4s, 8s, 8s, 8s}));
  // A relay back on the same address no longer knows the room: the next
  // dial is refused by it rather than by the network.
  relay_.reset();
  startRelay(relayPort);
  EXPECT_TRUE(eventually([&] { return p->Status().lastErr.find("HTTP 404") != std::string::npos; }))
      << p->Status().lastErr;
}

TEST_F(DataPlane, OversizedControlMessageEndsOnlyTheControlLink) {
  // A fake relay: the first control link gets an announcement of exactly
  // 1 MiB and then one a byte larger; later links get nothing.
  std::atomic<int> links{0};
  std::mutex mu;
  std::vector<std::string> accepts;
  testing::WsTestServer fake({.session = [&](testing::ServerWS& ws, std::string target) -> asio::awaitable<void> {
    if (target.starts_with("/ws/relay/accept")) {
      std::lock_guard lock(mu);
      accepts.push_back(target);
    } else if (links++ == 0) {
      std::string fits = R"({"stream":"fits"})";
      fits.resize(kWSReadLimit, ' ');
      std::string tooBig = R"({"stream":"big"})";
      tooBig.resize(kWSReadLimit + 1, ' ');
      for (auto* m : {&fits, &tooBig}) {
        ws.text(true);
        error_code ec;
        co_await ws.async_write(asio::buffer(*m), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    boost::beast::flat_buffer buf;
    error_code ec;
    while (!ec) co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  }});
  auto p = StartProvider(httpURL(fake), "K", "tok", "127.0.0.1:1", secret_,
                         {.setupLimit = 500ms, .reconnectWait = [](auto) { return ProviderOptions::Duration(10ms); }});
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(eventually([&] { return links.load() >= 2; }));
  EXPECT_TRUE(eventually([&] { return (*p)->Status().online; }));
  (*p)->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(accepts, std::vector<std::string>{"/ws/relay/accept?key=K&id=fits"});
}

TEST_F(DataPlane, ControlMessagesWithoutAStreamStartNothing) {
  std::mutex mu;
  std::vector<std::string> accepts;
  testing::WsTestServer fake({.session = [&](testing::ServerWS& ws, std::string target) -> asio::awaitable<void> {
    if (target.starts_with("/ws/relay/accept")) {
      std::lock_guard lock(mu);
      accepts.push_back(target);
    } else {
      for (const char* m : {"not json", R"({"stream":""})", R"({"other":"x"})", R"({"stream":5})", R"([1,2])",
                            R"({"stream":"one"})", R"({"stream":"two"})"}) {
        ws.text(true);
        error_code ec;
        co_await ws.async_write(asio::buffer(std::string(m)), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    boost::beast::flat_buffer buf;
    error_code ec;
    while (!ec) co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  }});
  auto p = StartProvider(httpURL(fake), "AB CD", "tok", "127.0.0.1:1", secret_, {.setupLimit = 500ms});
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return accepts.size() >= 2;
  }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  std::sort(accepts.begin(), accepts.end());
  EXPECT_EQ(accepts, (std::vector<std::string>{"/ws/relay/accept?key=AB+CD&id=one", "/ws/relay/accept?key=AB+CD&id=two"}));
}

// A hostile relay announces 5,000 streams at once and holds every stream
// the provider opens for them without a word. The provider opens no more
// than its setup limit, and takes new streams again once those setups end.
TEST_F(DataPlane, AnnouncementFloodOpensNoMoreThanTheSetupLimit) {
  constexpr int kFlood = 5000;
  std::atomic<int> links{0}, floodAccepts{0}, laterAccepts{0}, floodHeld{0};
  testing::WsTestServer fake({.session = [&](testing::ServerWS& ws, std::string target) -> asio::awaitable<void> {
    error_code ec;
    if (target.starts_with("/ws/relay/accept")) {
      const bool flood = target.find("id=s") != std::string::npos;
      ++(flood ? floodAccepts : laterAccepts);
      if (flood) ++floodHeld;
      boost::beast::flat_buffer buf;
      while (!ec) co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (flood) --floodHeld;
      co_return;
    }
    if (links++ == 0) {
      // Every announcement at once, then the link ends: once the provider
      // sees it lost, it has read them all.
      for (int i = 0; i < kFlood && !ec; ++i) {
        ws.text(true);
        const std::string m = R"({"stream":"s)" + std::to_string(i) + R"("})";
        co_await ws.async_write(asio::buffer(m), asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return;
    }
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string(R"({"stream":"later"})")),
                            asio::redirect_error(asio::use_awaitable, ec));
    boost::beast::flat_buffer buf;
    while (!ec) co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
  }});
  const int fds = testing::openFdCount();
  // The second link comes after the held setups have reached their limit.
  auto p = StartProvider(httpURL(fake), "K", "tok", "127.0.0.1:1", secret_,
                         {.setupLimit = 3s, .reconnectWait = [](auto) { return ProviderOptions::Duration(4s); }});
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(eventually([&] { return (*p)->Status().lastErr == "relay link lost; reconnecting"; }, 20000));
  ASSERT_TRUE(eventually([&] { return floodHeld.load() == 64; }));
  // Each held stream costs the process two descriptors here: the provider's
  // socket and the fake relay's.
  const int held = testing::openFdCount() - fds;
  std::cout << "[ figure ] descriptors while the flood is held: +" << held << "\n";
  EXPECT_LE(held, 2 * 64 + 16);
  ASSERT_TRUE(eventually([&] { return laterAccepts.load() == 1; }, 10000));
  EXPECT_EQ(floodAccepts.load(), 64);
  (*p)->Close();
}

TEST_F(DataPlane, CloseEndsEveryStreamAndLeaksNothing) {
  testing::TestServer target(testing::echo);
  for (bool closeProvider : {true, false}) {
    SCOPED_TRACE(closeProvider ? "provider closes" : "consumer closes");
    const int fds = testing::openFdCount();
    const int threads = threadCount();
    {
      auto p = provider();
      auto c = consumer(secret_);
      ASSERT_TRUE(p && c);
      std::vector<Fd> conns;
      for (int i = 0; i < 4; ++i) {
        conns.push_back(testing::socksConnect(port(*c), target.port()));
        ASSERT_TRUE(conns.back());
      }
      ASSERT_TRUE(eventually([&] { return c->Streams() == 4 && p->Status().active == 4; }));
      if (closeProvider) {
        p->Close();
        auto st = p->Status();
        EXPECT_FALSE(st.online);
        EXPECT_EQ(st.lastErr, "");
      } else {
        c->Close();
        // The port is released at once.
        EXPECT_FALSE(testing::connectLoopback(port(*c)));
      }
      for (auto& conn : conns) EXPECT_TRUE(testing::readUntilEnd(conn.get()));
      EXPECT_TRUE(eventually([&] { return c->Streams() == 0 && p->Status().active == 0; }));
    }
    // A refill the consumer began as the provider closed leaves its half at
    // the relay (in this process), waiting up to the relay's stream wait
    // (10 s) for a host that is gone: that one is released only then.
    EXPECT_TRUE(eventually([&] { return testing::openFdCount() <= fds; }, 15000))
        << testing::openFdCount() << " > " << fds << ":\n" << testing::openFdList();
    EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threadCount() << " > " << threads;
  }
}

TEST_F(DataPlane, CloseCutsStreamsStillInSetup) {
  // Provider: a peer stalled before its proof, with the default 10 s limit.
  {
    auto p = provider();
    ASSERT_TRUE(p);
    IoThread io;
    bool ended = false;
    std::promise<std::string> result;
    asio::co_spawn(io.executor(), intruder(relay_->URL(), key_, partnerToken_, "x", &ended),
                   [&](std::exception_ptr, std::string s) { result.set_value(s); });
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    p->Close();
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(f.get(), "");
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
  // Consumer: a relay that never answers the stream's upgrade.
  {
    testing::WsTestServer silent({.neverAnswer = true});
    auto c = StartConsumer(httpURL(silent), key_, partnerToken_, secret_);
    ASSERT_TRUE(c.has_value());
    Fd conn = testing::connectLoopback(port(**c));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(eventually([&] { return silent.seen().target != ""; }));
    (*c)->Close();
    EXPECT_TRUE(testing::readUntilEnd(conn.get()));
  }
}

TEST_F(DataPlane, ConsumerWithoutARelayClosesEachConnectionAndKeepsAccepting) {
  auto c = StartConsumer("http://127.0.0.1:" + std::to_string(testing::freePort()), key_, partnerToken_, secret_,
                         {.setupLimit = 2s});
  ASSERT_TRUE(c.has_value());
  auto other = StartConsumer(relay_->URL(), key_, partnerToken_, secret_);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE((*c)->Addr(), (*other)->Addr());
  EXPECT_EQ((*c)->Addr().rfind("127.0.0.1:", 0), 0u);
  for (int i = 0; i < 3; ++i) {
    Fd conn = testing::connectLoopback(port(**c));
    ASSERT_TRUE(conn);
    EXPECT_TRUE(testing::readUntilEnd(conn.get()));
  }
  EXPECT_EQ((*c)->Streams(), 0);
}

// A partner who fixed the port (for a program set up once with it) gets
// that port, is told when it is taken, and gets it again right after the
// previous session on it closed connections itself (they linger in
// TIME_WAIT on that port).
TEST_F(DataPlane, ConsumerOnAFixedPort) {
  const uint16_t fixed = testing::freePort();
  const std::string noRelay = "http://127.0.0.1:" + std::to_string(testing::freePort());
  auto c = StartConsumer(noRelay, key_, partnerToken_, secret_, {.setupLimit = 2s, .port = fixed});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ((*c)->Addr(), "127.0.0.1:" + std::to_string(fixed));

  auto taken = StartConsumer(noRelay, key_, partnerToken_, secret_, {.port = fixed});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().message().rfind("listen on 127.0.0.1: ", 0), 0u) << taken.error().message();

  // The consumer ends this connection (its relay is not there): the
  // closing side's end of it stays in TIME_WAIT on the fixed port.
  Fd conn = testing::connectLoopback(fixed);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(testing::readUntilEnd(conn.get()));
  (*c)->Close();
  c->reset();

  auto again = StartConsumer(noRelay, key_, partnerToken_, secret_, {.port = fixed});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ((*again)->Addr(), "127.0.0.1:" + std::to_string(fixed));
}

}  // namespace
}  // namespace veloway::tunnel
