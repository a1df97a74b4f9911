#include "config/relay_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veloway::config {
namespace {

struct Case {
  std::string raw;
  std::string want;               // canonical address when accepted
  const Error* err = nullptr;     // the refusal otherwise
};

Case ok(std::string raw, std::string want) { return {std::move(raw), std::move(want), nullptr}; }
Case bad(std::string raw, const Error& err) { return {std::move(raw), "", &err}; }

void check(const Case& c) {
  SCOPED_TRACE("input: \"" + c.raw + "\"");
  auto got = NormalizeRelayURL(c.raw);
  if (c.err == nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto again = NormalizeRelayURL(*got);
    ASSERT_TRUE(again.has_value()) << "canonical form refused: " << again.error().message();
    EXPECT_EQ(*again, *got) << "canonical form must be a fixed point";
  } else {
    ASSERT_FALSE(got.has_value()) << "accepted as " << *got;
    EXPECT_TRUE(got.error().is(*c.err)) << got.error().message();
    EXPECT_EQ(got.error().message(), c.err->message());
  }
}

TEST(NormalizeRelayURL, Messages) {
  EXPECT_EQ(ErrNoWorkerURL.message(), "enter your Worker URL");
  EXPECT_EQ(ErrInvalidURL.message(), "not a valid URL");
  EXPECT_EQ(ErrNotHTTPS.message(), "the Worker URL must start with https://");
  EXPECT_EQ(ErrNotWorkerAddress.message(),
            "use only the Worker address, e.g. https://tarnwick-relay.your-name.workers.dev");
  // The example itself must pass the rule it illustrates.
  EXPECT_EQ(NormalizeRelayURL(ExampleWorkerURL), std::string(ExampleWorkerURL));
}

TEST(NormalizeRelayURL, DocumentedCases) {
  const Case cases[] = {
      bad("", ErrNoWorkerURL),
      bad("   ", ErrNoWorkerURL),
      bad(" \t\r\n ", ErrNoWorkerURL),
      // bare host and host:port get https in front
      ok("relay.example.workers.dev", "https://relay.example.workers.dev"),
      ok("relay.example.workers.dev:8443", "https://relay.example.workers.dev:8443"),
      ok("  relay.example.workers.dev  ", "https://relay.example.workers.dev"),
      // case
      ok("https://Relay.Example.Workers.DEV", "https://relay.example.workers.dev"),
      ok("HTTPS://relay.example.workers.dev", "https://relay.example.workers.dev"),
      ok("HtTpS://RELAY.example.workers.dev:443/", "https://relay.example.workers.dev:443"),
      // a single slash, an empty query or an empty fragment carry nothing
      ok("https://relay.example.workers.dev/", "https://relay.example.workers.dev"),
      ok("https://relay.example.workers.dev?", "https://relay.example.workers.dev"),
      ok("https://relay.example.workers.dev/#", "https://relay.example.workers.dev"),
      // anything but the address
      bad("https://relay.example.workers.dev/api", ErrNotWorkerAddress),
      bad("https://relay.example.workers.dev//", ErrNotWorkerAddress),
      ok("https://relay.example.workers.dev/?", "https://relay.example.workers.dev"),
      bad("https://relay.example.workers.dev?x=1", ErrNotWorkerAddress),
      bad("https://relay.example.workers.dev#top", ErrNotWorkerAddress),
      bad("https://user@relay.example.workers.dev", ErrNotWorkerAddress),
      bad("https://user:secret@relay.example.workers.dev", ErrNotWorkerAddress),
      bad("https://:secret@relay.example.workers.dev", ErrNotWorkerAddress),
      bad("https://@relay.example.workers.dev", ErrNotWorkerAddress),
      bad("relay.example.workers.dev/path", ErrNotWorkerAddress),
      // that check comes before the scheme check
      bad("ftp://user@relay.example.workers.dev", ErrNotWorkerAddress),
      bad("http://relay.example.workers.dev/path", ErrNotWorkerAddress),
      // http only for loopback, as typed
      ok("http://localhost", "http://localhost"),
      ok("http://localhost:8787", "http://localhost:8787"),
      ok("http://localhost:8787/", "http://localhost:8787"),
      ok("http://127.0.0.1", "http://127.0.0.1"),
      ok("http://127.0.0.1:8787", "http://127.0.0.1:8787"),
      ok("http://127.45.6.7:80", "http://127.45.6.7:80"),
      ok("http://[::1]", "http://[::1]"),
      ok("http://[::1]:8787", "http://[::1]:8787"),
      ok("http://[::ffff:127.0.0.1]:8787", "http://[::ffff:127.0.0.1]:8787"),
      ok("HTTP://localhost", "http://localhost"),
      bad("http://LOCALHOST", ErrNotHTTPS),
      bad("http://Localhost:8787", ErrNotHTTPS),
      bad("http://relay.example.workers.dev", ErrNotHTTPS),
      bad("http://10.0.0.1", ErrNotHTTPS),
      bad("http://128.0.0.1", ErrNotHTTPS),
      bad("http://[::2]", ErrNotHTTPS),
      bad("http://[::ffff:10.0.0.1]", ErrNotHTTPS),
      bad("http://localhost.example.com", ErrNotHTTPS),
      bad("http://127.1", ErrNotHTTPS),
      // other schemes
      bad("ftp://relay.example.workers.dev", ErrNotHTTPS),
      bad("ws://relay.example.workers.dev", ErrNotHTTPS),
      bad("wss://relay.example.workers.dev", ErrNotHTTPS),
      bad("ws://localhost", ErrNotHTTPS),
      bad("javascript://relay.example.workers.dev", ErrNotHTTPS),
      // no host, bad port
      bad("https://", ErrInvalidURL),
      bad("https://:8443", ErrInvalidURL),
      bad(":8443", ErrInvalidURL),
      bad("https://relay.example.workers.dev:abc", ErrInvalidURL),
      bad("relay.example.workers.dev:abc", ErrInvalidURL),
      bad("://relay.example.workers.dev", ErrInvalidURL),
      bad("file:///etc/passwd", ErrInvalidURL),
  };
  for (const auto& c : cases) check(c);
}

// Input an attacker controls through an invite code, or a user pastes.
TEST(NormalizeRelayURL, HostileInput) {
  using namespace std::string_literals;
  const Case cases[] = {
      // ports a connection can never use
      bad("https://relay.example.workers.dev:0", ErrInvalidURL),
      bad("https://relay.example.workers.dev:65536", ErrInvalidURL),
      bad("https://relay.example.workers.dev:99999999999999999999", ErrInvalidURL),
      bad("https://relay.example.workers.dev:-1", ErrInvalidURL),
      bad("https://relay.example.workers.dev:+443", ErrInvalidURL),
      ok("https://relay.example.workers.dev:65535", "https://relay.example.workers.dev:65535"),
      ok("https://relay.example.workers.dev:1", "https://relay.example.workers.dev:1"),
      ok("https://relay.example.workers.dev:", "https://relay.example.workers.dev"),
      // white space and control characters inside
      bad("https://relay example.workers.dev", ErrInvalidURL),
      bad("https://relay.example.workers.dev\tx", ErrInvalidURL),
      bad("https://relay\x01.example.workers.dev", ErrInvalidURL),
      bad("https://relay.example.workers.dev\r\nHost: evil.test", ErrInvalidURL),
      bad("https://relay.example.workers.dev\0.evil.test"s, ErrInvalidURL),
      bad("https://relay.example.workers.dev\x7f", ErrInvalidURL),
      // backslashes, which some parsers take for slashes
      bad("https://relay.example.workers.dev\\@evil.test", ErrInvalidURL),
      bad("https:\\\\relay.example.workers.dev", ErrInvalidURL),
      bad("https://evil.test\\.workers.dev", ErrInvalidURL),
      // user info and hosts in disguise
      bad("https://relay.example.workers.dev@evil.test", ErrNotWorkerAddress),
      bad("https://a@b@evil.test", ErrInvalidURL),
      bad("https://rel%61y.example.workers.dev", ErrInvalidURL),
      bad("https://evil.test%2F.workers.dev", ErrInvalidURL),
      bad("https://evil.test%40relay.example.workers.dev", ErrInvalidURL),
      bad("https://relay.example.workers.dev;evil.test", ErrInvalidURL),
      bad("https://relay.example.workers.dev,evil.test", ErrInvalidURL),
      bad("https://relay.example.workers.dev/%2e%2e", ErrNotWorkerAddress),
      bad("https://relay.example.workers.dev/..", ErrNotWorkerAddress),
      bad("https://relay.example.workers.dev/%", ErrInvalidURL),
      // non-ASCII hosts must come as their ASCII (punycode) form
      bad("https://caf\xc3\xa9.workers.dev", ErrInvalidURL),
      bad("https://caf%C3%A9.workers.dev", ErrInvalidURL),
      ok("https://xn--caf-dma.workers.dev", "https://xn--caf-dma.workers.dev"),
      bad("https://relay.example.workers.dev\xff", ErrInvalidURL),
      // Unicode white space around the address is trimmed, inside it is not
      ok("\xc2\xa0relay.example.workers.dev\xe3\x80\x80", "https://relay.example.workers.dev"),
      ok("\xe2\x80\x83https://relay.example.workers.dev\xe2\x80\xa8", "https://relay.example.workers.dev"),
      bad("relay\xc2\xa0.example.workers.dev", ErrInvalidURL),
      // IP literals
      ok("https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443"),
      ok("https://203.0.113.7", "https://203.0.113.7"),
      bad("https://[fe80::1%25eth0]", ErrInvalidURL),
      bad("https://[v1.relay]", ErrInvalidURL),
      bad("https://[::1", ErrInvalidURL),
      bad("https://::1", ErrInvalidURL),
      bad("https://[]", ErrInvalidURL),
      bad("http://[::1]evil.test", ErrInvalidURL),
      // a second scheme or a scheme-less authority
      bad("//relay.example.workers.dev", ErrInvalidURL),
      bad("https:relay.example.workers.dev", ErrInvalidURL),
      bad("1https://relay.example.workers.dev", ErrInvalidURL),
      bad("git+ssh://relay.example.workers.dev", ErrNotHTTPS),
      bad("https://https://relay.example.workers.dev", ErrNotWorkerAddress),
  };
  for (const auto& c : cases) check(c);
}

TEST(NormalizeRelayURL, NeverLetsPathQueryOrUserThrough) {
  // Whatever is accepted is exactly scheme://host[:port] with a plain host.
  const std::string tails[] = {"/x", "?a=b", "#f", "/%2F", "/\\", "?", "#", "/", ""};
  const std::string heads[] = {"https://u@", "https://", "http://", "", "HTTPS://"};
  for (const auto& head : heads) {
    for (const auto& tail : tails) {
      std::string raw = head + "relay.example.workers.dev" + tail;
      auto got = NormalizeRelayURL(raw);
      if (!got) continue;
      SCOPED_TRACE(raw);
      EXPECT_EQ(*got, "https://relay.example.workers.dev");
    }
  }
}

TEST(IsLoopback, Table) {
  struct Row {
    std::string host;
    bool want;
  };
  const Row rows[] = {
      {"localhost", true},         {"LOCALHOST", false},        {"Localhost", false},
      {"localhost.", false},       {"127.0.0.1", true},         {"127.255.255.254", true},
      {"127.000.0.1", false},      {"127.1", false},            {"128.0.0.1", false},
      {"0.0.0.0", false},          {"::1", true},               {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},  {"::ffff:127.9.9.9", true},  {"::ffff:10.0.0.1", false},
      {"::", false},               {"[::1]", false},            {"", false},
      {"ip6-localhost", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isLoopback(r.host), r.want) << "host: " << r.host;
}

TEST(TrimSpace, AsciiAndUnicode) {
  struct Row {
    std::string in, want;
  };
  const Row rows[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\ra\r\n", "a"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\x8a", "x"},  // NEL, no-break space, hair space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},      // zero-width space is not white space
      {"x\xe2\x80", "x\xe2\x80"},              // a cut sequence stays
      {"\xe3\x80\x80", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(trimSpace(r.in), r.want) << r.in;
}

}  // namespace
}  // namespace veloway::config
