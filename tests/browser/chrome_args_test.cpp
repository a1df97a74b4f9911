/*
 * Checks the command line the browser is started with and the filter its start address passes
 * through. Args() turns a profile directory, a proxy address and a URL into a fixed sequence of
 * separate arguments, which the tests below read by position. startPageFor() yields either an
 * address to open or one fixed error.
 */
#include <gtest/gtest.h>

#include "browser/chrome_args.hpp"

namespace veloway::browser {
namespace {

TEST(ChromeArgs, FullCommandLineInOrder) {
  // The whole list is compared, so a switch added, dropped or moved fails here. The resolver rule
  // makes every local name lookup fail except for the proxy's own host, which the browser must
  // still reach.
  const std::vector<std::string> want = {
      "--user-data-dir=/tmp/tarnwick-chrome-abc",
      "--proxy-server=socks5://127.0.0.1:50123",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--new-window",
      "--",
      "https://example.org/",
  };
  EXPECT_EQ(Args("/tmp/tarnwick-chrome-abc", "127.0.0.1:50123", "https://example.org/"), want);
}

// One proxy address and the host expected in the resolver rule once the port is cut off.
struct ProxyCase {
  const char* name;
  const char* proxy;
  const char* excludedHost;
};

class ChromeArgsProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ChromeArgsProxy, RoutesThroughProxyAndExcludesOnlyItsHost) {
  const auto& c = GetParam();
  const auto args = Args("/p", c.proxy, "https://x/");
  // Stops here on a wrong count, since indexing a shorter vector is undefined.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[1], std::string("--proxy-server=socks5://") + c.proxy);
  EXPECT_EQ(args[2], std::string("--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE ") + c.excludedHost);
}

// The port goes with its colon, but colons inside brackets belong to the address, so [::1]:50123
// gives [::1]. With nothing before the colon the text stays whole. Test names may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ChromeArgsProxy,
    ::testing::Values(ProxyCase{"ipv4", "127.0.0.1:50123", "127.0.0.1"},
                      ProxyCase{"ipv6_bracketed", "[::1]:50123", "[::1]"},
                      ProxyCase{"no_port", "localhost", "localhost"},
                      ProxyCase{"leading_colon", ":1080", ":1080"},
                      ProxyCase{"name_and_port", "localhost:1080", "localhost"},
                      ProxyCase{"trailing_colon", "localhost:", "localhost"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChromeArgs, StartURLAndProfileTravelAsSingleArguments) {
  // Spaces, quotes and $(...) must arrive unchanged: each value is one argument and gets no
  // quoting or escaping.
  const std::string profile = "/tmp/a b/'q\" $(touch x)/tarnwick-chrome-1";
  const std::string url = "https://example.org/?q=a b&c=$(id)'\"";
  const auto args = Args(profile, "127.0.0.1:1", url);
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[0], "--user-data-dir=" + profile);
  // The double dash ends the switches, so what follows is taken as an address even if it begins
  // with a dash.
  EXPECT_EQ(args[11], "--");
  EXPECT_EQ(args[12], url);
}

TEST(StartPage, OnlyWebAddressesOrNone) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Blank input gives the default page. White space is trimmed at the ends but refused inside, so
  // an address cannot carry a second argument. The scheme matches in any case and is kept as
  // typed; a web scheme without a host is refused.
  const std::vector<Case> cases = {
      {"", "https://www.google.com/"},
      {" \t\n", "https://www.google.com/"},
      {"https://example.org/", "https://example.org/"},
      {" \thttp://example.org:8080/a?b=c#d\r\n", "http://example.org:8080/a?b=c#d"},
      {"HTTPS://Example.org/", "HTTPS://Example.org/"},
      {"http://[::1]:1/", "http://[::1]:1/"},
      {"--proxy-server=direct://", nullptr},
      {" --renderer-cmd-prefix=/bin/x", nullptr},
      {"-incognito", nullptr},
      {"https://example.org/ --incognito", nullptr},
      {"https://exa\nmple.org/", nullptr},
      {"example.org", nullptr},
      {"//example.org/", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"data:text/html,x", nullptr},
      {"chrome://settings", nullptr},
      {"http:///path", nullptr},
      {"http:", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = startPageFor(c.in);
    if (c.want == nullptr) {
      // Must come first: the error is read only once the result is known to hold no address.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), "start URL must be an http or https address");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace veloway::browser
