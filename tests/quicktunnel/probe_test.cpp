// Readiness probes of the public address, direct and through the local proxy.
#include <gtest/gtest.h>

#include "egress/microsocks.hpp"
#include "network/fake_http_server.hpp"
#include "quicktunnel/http_client.hpp"
#include "quicktunnel/limits.hpp"
#include "support.hpp"

namespace veloway::quicktunnel {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using veloway::testing::FakeHttpServer;
using veloway::testing::Reply;
using Clock = std::chrono::steady_clock;

// Sends real HTTP requests to a local fake server and checks when a tunnel address counts as
// ready. The first tests cover a single probe, with its client going direct or through a SOCKS
// proxy; the later ones cover the wait that repeats such probes until an answer, its own limit or
// the caller's context ends it. Hit counts on the server show how a request travelled, and elapsed
// times show which limit ended a wait. Proxy variables are cleared before each test so that the
// machine's own settings cannot change the route.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { veloway::testing::clearProxyEnvironment(); }
  FakeHttpServer server;
};

TEST_F(ProbeTest, OnlyStatus200Counts) {
  const HttpClient direct = httpClientViaProxy("", kProbeTimeout);
  struct Case {
    const char* what;
    std::optional<Reply> reply;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"200", Reply{200, "ok"}, true},
      {"200 with a body that never ends", Reply{200, "", Reply::Endless}, true},
      {"503", Reply{503, "not yet"}, false},
      {"530 from the edge", Reply{530, "origin unreachable"}, false},
      {"not HTTP", Reply{0, "garbage\r\n\r\n", Reply::Raw}, false},
      {"nothing listening", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The status alone decides. In the endless case a probe that read the body to its end would
    // run into a timeout and give false instead of true.
    EXPECT_EQ(probeHealth(Context().withTimeout(5s), direct, server.endpoint("/health", c.reply)), c.ok);
  }
}

TEST_F(ProbeTest, SilentServerEndsWithTheContext) {
  server.route("/health", Reply{200, "", Reply::Silent});
  const auto start = Clock::now();
  EXPECT_FALSE(probeHealth(Context().withTimeout(300ms), httpClientViaProxy("", kProbeTimeout), server.url("/health")));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ProbeTest, ProxiedClientGoesThroughTheProxyAndDirectIgnoresTheEnvironment) {
  server.route("/health", Reply{200, "ok"});
  veloway::testing::Microsocks socks;
  EXPECT_TRUE(probeHealth(Context().withTimeout(5s), httpClientViaProxy(socks.address(), 2s), server.url("/health")));
  EXPECT_EQ(server.hits("/health"), 1);

  const std::string dead = "127.0.0.1:" + std::to_string(veloway::testing::closedPort());
  EXPECT_FALSE(probeHealth(Context().withTimeout(5s), httpClientViaProxy(dead, 2s), server.url("/health")));
  // Still one hit: a client whose proxy is dead fails and does not fall back to a direct
  // connection.
  EXPECT_EQ(server.hits("/health"), 1);

  // The environment's proxy would fail every request; the direct client never uses it.
  EnvOverride env("http_proxy", "http://" + dead);
  EnvOverride envAll("ALL_PROXY", "socks5://" + dead);
  EXPECT_TRUE(probeHealth(Context().withTimeout(5s), httpClientViaProxy("", 2s), server.url("/health")));
  // A proxy address that makes no URL means no proxy at all.
  EXPECT_TRUE(probeHealth(Context().withTimeout(5s), httpClientViaProxy("not a [host", 2s), server.url("/health")));
  EXPECT_EQ(server.hits("/health"), 3);
}

TEST_F(ProbeTest, WaitEndsAtTheFirstAnswer) {
  server.route("/health", Reply{200, "ok"});
  const auto start = Clock::now();
  // The base address ends in three slashes. The hit counted on exactly "/health" shows that they
  // are trimmed before the path is added.
  waitPublicReady(Context().withTimeout(10s), "http://" + std::string("127.0.0.1:") +
                                                  std::to_string(portOf(server.url(""))) + "///",
                  "");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(server.hits("/health"), 1);
}

TEST_F(ProbeTest, WaitTriesTheProxyWhenDirectFails) {
  server.route("/health", Reply{503, "not yet"});
  veloway::testing::Microsocks socks;
  const auto start = Clock::now();
  detail::waitPublicReadyFor(Context().withTimeout(10s), server.url(""), socks.address(), 1000ms);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  // Direct and proxied in each round, with pauses of 350 ms between rounds.
  EXPECT_GE(server.hits("/health"), 3);
}

TEST_F(ProbeTest, WaitGivesUpAfterFiveSeconds) {
  server.route("/health", Reply{503, "not yet"});
  const auto start = Clock::now();
  // The context allows 30 s, so only the wait's own five-second limit can end it in the range
  // checked below.
  waitPublicReady(Context().withTimeout(30s), server.url(""), "");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST_F(ProbeTest, WaitEndsWithTheCallersContext) {
  server.route("/health", Reply{503, "not yet"});
  const auto start = Clock::now();
  waitPublicReady(Context().withTimeout(500ms), server.url(""), "");
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace veloway::quicktunnel
