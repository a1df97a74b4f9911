// The tunnel's whole path — local client -> consumer -> relay -> provider ->
// microsocks -> target — through a relay reached only by its URL: the relay
// that VELOWAY_RELAY_URL names (the Worker relay under workerd in the test
// run), or an in-process relay when it is unset. The room is made over the
// relay's HTTP API, as the application makes it. A relay that cannot take
// the tunnel's stream messages (the Worker platform closes a socket on a
// message over 1 MiB) fails the large transfers here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "server/relay_client.hpp"
#include "server/server.hpp"
#include "tunnel/consumer.hpp"
#include "tunnel/net_helpers.hpp"
#include "tunnel/provider.hpp"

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
  std::unique_ptr<Provider> provider() {
    auto p = StartProvider(url_, key_, hostToken_, socks_->addr(), secret_);
    EXPECT_TRUE(p.has_value());
    if (!p) return nullptr;
    EXPECT_TRUE(eventually([&] { return (*p)->Status().online; })) << (*p)->Status().lastErr;
    return std::move(*p);
  }

  std::unique_ptr<Consumer> consumer() {
    auto c = StartConsumer(url_, key_, partnerToken_, secret_);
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

}  // namespace
}  // namespace veloway::tunnel
