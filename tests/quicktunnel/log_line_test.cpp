// Reading cloudflared's log lines, and the environment of a proxied launch.
#include <gtest/gtest.h>

#include "quicktunnel/env_filter.hpp"
#include "quicktunnel/log_line.hpp"

namespace veloway::quicktunnel {
namespace {

// Checks the text helpers that turn cloudflared's output into a public address and a registration
// mark, and those that build the environment for a proxied launch. Each helper is called directly
// on fixed strings, with no process, file or shared state involved. The address cases pair a log
// line with the address expected from it, where nullopt means that the line has none.
struct AddressCase {
  std::string line;
  std::optional<std::string> want;
};

TEST(TunnelAddress, FoundOnlyUnderTheQuickTunnelDomain) {
  // Two kinds of mismatch behave differently. An https address under another domain is passed
  // over, so x.example.com does not hide y.trycloudflare.com after it. An "api" address does match
  // and then ends the search with no result. Only the exact label "api" is refused: "apix" is an
  // ordinary name.
  const std::vector<AddressCase> cases = {
      {"INF |  https://calm-river-1234.trycloudflare.com  |", "https://calm-river-1234.trycloudflare.com"},
      {"https://a.trycloudflare.com", "https://a.trycloudflare.com"},
      // Only the domain is required after the label, as cloudflared prints it.
      {"url=https://abc.trycloudflare.com/path", "https://abc.trycloudflare.com"},
      {"https://api.trycloudflare.com", std::nullopt},
      {"ERR failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\"", std::nullopt},
      // The first address decides: "api" first hides a later one in the line.
      {"https://api.trycloudflare.com then https://good.trycloudflare.com", std::nullopt},
      {"https://apix.trycloudflare.com", "https://apix.trycloudflare.com"},
      {"https://Upper.trycloudflare.com", std::nullopt},
      {"HTTPS://lower.trycloudflare.com", std::nullopt},
      {"http://plain.trycloudflare.com", std::nullopt},
      {"https://.trycloudflare.com", std::nullopt},
      {"https://a.b.trycloudflare.com", std::nullopt},
      {"https://under_score.trycloudflare.com", std::nullopt},
      {"https://x.trycloudflare.co", std::nullopt},
      {"https://x.example.com https://y.trycloudflare.com", "https://y.trycloudflare.com"},
      {"no address at all", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findTunnelAddress(c.line), c.want) << c.line;
  }
}

TEST(TunnelAddress, LongLabelsAreScannedWithoutTrouble) {
  // 65,536 letters, far beyond the 63 a DNS label may have. A matcher that recursed once per
  // character could run out of stack here; the second check makes the scan reach the end of the
  // text without finding the domain.
  const std::string label(64 * 1024, 'a');
  EXPECT_EQ(findTunnelAddress("https://" + label + ".trycloudflare.com"), "https://" + label + ".trycloudflare.com");
  EXPECT_EQ(findTunnelAddress("https://" + label), std::nullopt);
}

TEST(LogLine, RegistrationAndTrimming) {
  EXPECT_TRUE(isRegistrationLine("2024-01-01T00:00:00Z INF Registered tunnel connection connIndex=0"));
  EXPECT_FALSE(isRegistrationLine("Registered tunnel"));
  EXPECT_EQ(trimLine("  \t text here \r\n"), "text here");
  EXPECT_EQ(trimLine(" \t "), "");
}

TEST(FilterEnv, DropsExactNamesOnlyAndKeepsOrder) {
  // The name ends at the first "=", so "B==2" is B with the value "=2" and is dropped. The bare
  // "HTTP_PROXY" at the end has no "=", does not count as a variable of that name and stays.
  const std::vector<std::string> env = {"A=1", "HTTP_PROXY=x", "http_proxy=y", "Http_Proxy=z", "NOEQUALS",
                                        "HTTP_PROXY_EXTRA=k", "B==2", "HTTP_PROXY"};
  EXPECT_EQ(filterEnv(env, {"HTTP_PROXY", "B"}),
            (std::vector<std::string>{"A=1", "http_proxy=y", "Http_Proxy=z", "NOEQUALS", "HTTP_PROXY_EXTRA=k",
                                      "HTTP_PROXY"}));
  EXPECT_EQ(filterEnv(env, {}), env);
}

TEST(FilterEnv, ProxiedEnvironmentEndsWithExactlyTheThreeEntries) {
  const std::vector<std::string> env = {"HOME=/home/h",      "https_proxy=http://old", "ALL_PROXY=socks5://old",
                                        "PATH=/usr/bin",     "NO_PROXY=corp",          "no_proxy=corp",
                                        "HTTPS_PROXY=http:x", "all_proxy=x",            "http_proxy=x",
                                        "HTTP_PROXY=x"};
  EXPECT_EQ(proxiedEnv(env, "127.0.0.1:7890"),
            (std::vector<std::string>{"HOME=/home/h", "PATH=/usr/bin", "HTTPS_PROXY=socks5://127.0.0.1:7890",
                                      "HTTP_PROXY=socks5://127.0.0.1:7890", "NO_PROXY=127.0.0.1,localhost"}));
}

}  // namespace
}  // namespace veloway::quicktunnel
