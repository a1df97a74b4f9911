/*
 * Fetches the exit address through a real SOCKS5 proxy from HTTP endpoints on loopback, and checks
 * which endpoint's answer or error comes back. A table covers pairs of endpoints: a usable first
 * answer ends the search, otherwise the second is asked, and its error is the one reported when
 * both fail. Separate tests cover a URL that can't be parsed, faults of the proxy itself and
 * cancellation. Hit counters on the fake server prove which endpoints were really contacted.
 */
#include <gtest/gtest.h>

#include <thread>

#include "egress/microsocks.hpp"
#include "egress/socks5.hpp"
#include "network/fake_http_server.hpp"

namespace veloway::egress {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::Reply;

const std::string kAddr = "203.0.113.8";
const std::string kSecond = "<second>";  // the error names the second endpoint

struct ExitCase {
  std::string name;
  std::optional<Reply> first;   // nullopt: nothing listens
  std::optional<Reply> second;  // nullopt: nothing listens
  std::string want;             // the address, or empty when it must fail
  std::string wantError;        // prefix of the error; kSecond: the second endpoint's transport error
  int secondHits;
};

// The endpoints sit on loopback and are reached through a real SOCKS5 proxy.
class FetchExitIPThroughMicrosocks : public ::testing::TestWithParam<ExitCase> {
 protected:
  // One proxy serves all cases of the table. Proxy variables are cleared before it starts, so they
  // can't affect the requests.
  static void SetUpTestSuite() {
    testing::clearProxyEnvironment();
    proxy_ = new testing::Microsocks();
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  static testing::Microsocks* proxy_;
};
testing::Microsocks* FetchExitIPThroughMicrosocks::proxy_ = nullptr;

TEST_P(FetchExitIPThroughMicrosocks, TriesEndpointsInOrder) {
  const ExitCase& c = GetParam();
  // A new server for each case starts the hit counts at zero.
  FakeHttpServer srv;
  const std::string firstURL = srv.endpoint("/", c.first);
  const std::string secondURL = srv.endpoint("/ip", c.second);
  // The probe's 1s limit is far below the context's 10s, so a silent or endless first endpoint
  // leaves time to ask the second.
  SOCKS5Probe probe{1s, {firstURL, secondURL}};

  auto got = probe.FetchExitIP(Context::background().withTimeout(10s), proxy_->address());
  if (c.want.empty()) {
    ASSERT_FALSE(got) << *got;
    std::string wantError = c.wantError;
    // The port is known only at run time, so the table can't hold the full text. kSecond turns
    // into "get <url>: ", and a text ending in " from " gets the URL appended.
    if (wantError == kSecond) wantError = "get " + secondURL + ": ";
    if (wantError.ends_with(" from ")) wantError += secondURL;
    // rfind with position 0 can match only at the start, so this is a prefix test; the system's
    // own wording after it is left open.
    EXPECT_EQ(got.error().message().rfind(wantError, 0), 0u) << got.error().message();
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A count of 0 after a good first answer proves that the second endpoint wasn't asked
  // needlessly.
  EXPECT_EQ(srv.hits("/ip"), c.secondHits);
}

const std::string kUnexpected = "unexpected exit IP response from ";

// Bodies are trimmed but otherwise returned as written: " 2001:DB8::5\n" gives "2001:DB8::5", with
// its capitals kept. A body shorter than its Content-Length is rejected even though the part
// received looks like an address.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, FetchExitIPThroughMicrosocks,
    ::testing::Values(
        ExitCase{"FirstAnswers", Reply{200, kAddr}, Reply{200, "192.0.2.1"}, kAddr, "", 0},
        ExitCase{"FirstUnreachableSecondWithNewline", std::nullopt, Reply{200, kAddr + "\n"}, kAddr, "", 1},
        ExitCase{"FirstHtml", Reply{200, "<html>blocked</html>"}, Reply{200, kAddr}, kAddr, "", 1},
        // Only a 200 counts, even with an address in the body.
        ExitCase{"First429WithAddress", Reply{429, "192.0.2.1"}, Reply{200, kAddr}, kAddr, "", 1},
        ExitCase{"IPv6AsWritten", Reply{200, " 2001:DB8::5\n"}, std::nullopt, "2001:DB8::5", "", 0},
        ExitCase{"EndlessBody", Reply{200, "", Reply::Endless}, Reply{200, kAddr}, kAddr, "", 1},
        ExitCase{"FirstNeverAnswers", Reply{0, "", Reply::Silent}, Reply{200, kAddr}, kAddr, "", 1},
        ExitCase{"FirstBodyCutShort", Reply{0, "HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n192.0.2.1", Reply::Raw},
                 Reply{200, kAddr}, kAddr, "", 1},
        ExitCase{"BothUnreachable", std::nullopt, std::nullopt, "", kSecond, 0},
        ExitCase{"BothAnswerWrongly", Reply{200, "hello"}, Reply{503, kAddr}, "", kUnexpected, 1},
        ExitCase{"SecondUnreachableAfterWrongFirst", Reply{200, "hello"}, std::nullopt, "", kSecond, 0}),
    [](const auto& info) { return info.param.name; });

TEST(FetchExitIP, RequestThatCannotBeBuiltStopsTheList) {
  testing::Microsocks proxy;
  FakeHttpServer srv;
  srv.route("/ip", Reply{200, kAddr});
  // The bracket of the IPv6 host is never closed, so no request can be made from this URL. Unlike
  // an unreachable endpoint, that ends the fetch without trying the valid one after it.
  SOCKS5Probe probe{500ms, {"http://[::1", srv.url("/ip")}};
  auto got = probe.FetchExitIP(Context::background().withTimeout(10s), proxy.address());
  ASSERT_FALSE(got);
  EXPECT_EQ(srv.hits("/ip"), 0);
}

TEST(FetchExitIP, ProxyFaults) {
  FakeHttpServer srv;
  srv.route("/", Reply{200, kAddr});
  SOCKS5Probe probe{500ms, {srv.url("/")}};
  const Context ctx = Context::background().withTimeout(10s);

  // Nothing at the proxy address: the endpoint is never reached.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::closedPort());
  auto refused = probe.FetchExitIP(ctx, closed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("get " + srv.url("/") + ": ", 0), 0u) << refused.error().message();
  // The endpoint is up and would answer, so zero hits shows that there is no fallback to a direct
  // connection when the proxy refuses.
  EXPECT_EQ(srv.hits("/"), 0);

  // A proxy address that does not make a URL is returned as the parse error.
  auto bad = probe.FetchExitIP(ctx, "127.0.0.1:80 /x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse ", 0), 0u) << bad.error().message();
}

TEST(FetchExitIP, CancelledContextEndsTheFetch) {
  testing::Microsocks proxy;
  FakeHttpServer srv;
  srv.route("/", Reply{0, "", Reply::Silent});
  // With a 30s limit and a context without a deadline, the cancellation after 100ms is what ends
  // the wait.
  SOCKS5Probe probe{30s, {srv.url("/")}};
  Context ctx = Context::background().withCancel();
  // The thread holds its own copy of the context; cancelling the copy also ends the fetch that
  // uses the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto got = probe.FetchExitIP(ctx, proxy.address());
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable thread would terminate the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(errCanceled)) << got.error().message();
}

}  // namespace
}  // namespace veloway::egress
