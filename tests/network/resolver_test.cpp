/*
 * Looks up the public address through two HTTP endpoints on a loopback server and checks which
 * endpoint decides the outcome. The second is asked only when the first gives no HTTP answer; once
 * an answer has begun, good or bad, it is final. The table drives one test body that turns each
 * row into two URLs, runs the lookup and counts the requests for the second path. Further tests
 * cover deadlines, cancelling, a malformed URL and use from several threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "network/fake_http_server.hpp"
#include "network/resolver.hpp"

namespace veloway::network {
namespace {

using testing::FakeHttpServer;
using testing::Reply;

const std::string kAddr = "198.51.100.4";
// A marker, not an expected text: the real URL holds a port known only at run time, so the test
// body puts it in.
const std::string kFirst = "<first>";
// Long enough to push the end of a body past the 128 bytes that are looked at.
const std::string kLongPad(200, ' ');

// One row: how both endpoints behave and what must come of it.
struct LookupCase {
  std::string name;
  std::optional<Reply> first;   // nullopt: nothing listens
  std::optional<Reply> second;  // nullopt: nothing listens
  std::string want;             // the address, or empty when it must fail
  std::string wantError;        // part of the error text when it fails; kFirst: names the first endpoint
  // Counts requests that reached the fake server. An endpoint with nothing listening has its own
  // closed port, so its count stays 0 even when it was tried, as in BothDown.
  int secondHits;
};

class GetPublicIP : public ::testing::TestWithParam<LookupCase> {
 protected:
  // Runs before each row; a proxy set in the environment could otherwise catch the loopback
  // requests.
  void SetUp() override { testing::clearProxyEnvironment(); }
};

// Both endpoints live on one server under different paths, so the count for "/ip" tells whether
// the fallback was used.
TEST_P(GetPublicIP, FollowsTheFallbackRule) {
  const LookupCase& c = GetParam();
  FakeHttpServer srv;
  const std::string firstURL = srv.endpoint("/", c.first);
  const std::string secondURL = srv.endpoint("/ip", c.second);
  Resolver resolver({firstURL, secondURL});

  auto got = resolver.GetPublicIP(Context::background().withTimeout(std::chrono::seconds(10)));
  if (c.want.empty()) {
    ASSERT_FALSE(got) << *got;
    // For kFirst the text becomes "get <first URL>: ", which proves that the first endpoint's
    // failure was reported and not the second's.
    const std::string wantError = c.wantError == kFirst ? "get " + firstURL + ": " : c.wantError;
    EXPECT_NE(got.error().message().find(wantError), std::string::npos) << got.error().message();
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(srv.hits("/ip"), c.secondHits);
}


// The 128-byte rows: kAddr has 12 characters, so 100 spaces put the "x" at offset 112, inside the
// limit, and the body is rejected. With padding alone the same address is accepted although the
// body is 212 bytes long. After 130 spaces the address starts too late to be seen.
// FirstBodyCutShort promises 100 bytes and sends 12, and the second endpoint is not asked.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, GetPublicIP,
    ::testing::Values(
        LookupCase{"FirstAnswers", Reply{200, kAddr}, Reply{200, "192.0.2.1"}, kAddr, "", 0},
        LookupCase{"FirstDownSecondWithNewline", std::nullopt, Reply{200, kAddr + "\n"}, kAddr, "", 1},
        // The first endpoint's failure is the one reported.
        LookupCase{"BothDown", std::nullopt, std::nullopt, "", kFirst, 0},
        LookupCase{"FirstHtmlNoSecondTry", Reply{200, "<html><body>rate limited</body></html>"}, Reply{200, kAddr},
                   "", "invalid public IP response", 0},
        LookupCase{"StatusIgnored", Reply{500, kAddr}, Reply{200, "192.0.2.1"}, kAddr, "", 0},
        LookupCase{"AddressWithinFirst128Bytes", Reply{200, kAddr + kLongPad}, std::nullopt, kAddr, "", 0},
        LookupCase{"JunkWithinFirst128Bytes", Reply{200, kAddr + std::string(100, ' ') + "x" + kLongPad},
                   std::nullopt, "", "invalid public IP response", 0},
        LookupCase{"AddressBeyond128Bytes", Reply{200, std::string(130, ' ') + kAddr}, std::nullopt, "",
                   "invalid public IP response", 0},
        LookupCase{"EndlessBody", Reply{200, "", Reply::Endless}, std::nullopt, "", "invalid public IP response", 0},
        LookupCase{"IPv6AsWritten", Reply{200, "2001:DB8::A\n"}, std::nullopt, "2001:DB8::A", "", 0},
        // Not HTTP at all: no answer, so the second endpoint is asked.
        LookupCase{"FirstGarbage", Reply{0, "\x16\x03\x01 garbage\r\n\r\n", Reply::Raw}, Reply{200, kAddr}, kAddr, "",
                   1},
        LookupCase{"SecondAnswerJudgedEvenWhenNot200", std::nullopt, Reply{404, "not an address"}, "",
                   "invalid public IP response", 1},
        // The answer began, then its body broke off: that read error counts.
        LookupCase{"FirstBodyCutShort",
                   Reply{0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kAddr, Reply::Raw}, Reply{200, kAddr},
                   "", kFirst, 0}),
    [](const auto& info) { return info.param.name; });

// Both endpoints take the request and stay silent, so nothing but the context can end either
// lookup.
TEST(GetPublicIPBounds, ContextDeadlineAndCancelEndTheLookup) {
  testing::clearProxyEnvironment();
  FakeHttpServer srv;
  srv.route("/", Reply{0, "", Reply::Silent});
  srv.route("/ip", Reply{0, "", Reply::Silent});
  Resolver resolver({srv.url("/"), srv.url("/ip")});

  auto late = resolver.GetPublicIP(Context::background().withTimeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errDeadlineExceeded)) << late.error().message();

  Context ctx = Context::background().withCancel();
  // The thread holds its own copy of ctx, and cancelling that copy must reach the lookup that
  // waits on the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  auto cancelled = resolver.GetPublicIP(ctx);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is(errCanceled)) << cancelled.error().message();
}

// The bracket in the first URL is never closed. Unlike an endpoint that is down, this does not
// lead on to the second, although that one would answer correctly.
TEST(GetPublicIPBounds, MalformedFirstEndpointFailsWithoutSending) {
  FakeHttpServer srv;
  srv.route("/ip", Reply{200, kAddr});
  Resolver resolver({"http://[::1", srv.url("/ip")});
  auto got = resolver.GetPublicIP(Context::background());
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(errInvalidPublicIP));
  EXPECT_EQ(srv.hits("/ip"), 0);
}

TEST(GetPublicIPBounds, ConcurrentLookupsOnOneResolver) {
  testing::clearProxyEnvironment();
  FakeHttpServer srv;
  srv.route("/", Reply{200, kAddr});
  // The "/ip" path has no route, so the server would answer "not found" there; a lookup that
  // strayed to it would not be counted.
  Resolver resolver({srv.url("/"), srv.url("/ip")});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (auto ip = resolver.GetPublicIP(Context::background().withTimeout(std::chrono::seconds(10))); ip && *ip == kAddr) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with five lookups each: 4 * 5 = 20.
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace veloway::network
