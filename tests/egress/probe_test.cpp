/*
 * Runs SOCKS5 probes against proxies on loopback and compares whole results, error text included.
 * A scripted fake proxy plays the odd peers, byte by byte, and real microsocks processes confirm
 * the same rules with a true server. Most tests build their probe with localProbe, give it a
 * deadline with within, and read the returned ProbeResult; the parameterized suite feeds one test
 * body from a table of ProxyCase rows. DiscoverLocal is then tried on lists of ports, and the last
 * test fixes the JSON form of a result. Proxy objects must outlive the probe calls that use their
 * addresses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "egress/fake_socks5.hpp"
#include "egress/microsocks.hpp"
#include "egress/socks5.hpp"
#include "network/fake_http_server.hpp"

namespace veloway::egress {
namespace {

using namespace std::chrono_literals;
using testing::FakeSocks5;
using testing::Socks5Script;

// The exit address expected from a FakeSocks5 whose httpResponse is left at its default.
const std::string kExit = "203.0.113.5";

// A probe that never leaves loopback: the exit endpoint is a closed local
// port unless a test names its own.
SOCKS5Probe localProbe(std::chrono::milliseconds timeout = 2s, std::vector<std::string> urls = {}) {
  // This changes the environment of the whole test process, so it must happen before a test starts
  // threads that probe.
  testing::clearProxyEnvironment();
  // Tests that name no URL make no claim about ExitIP, since nothing answers on this port.
  if (urls.empty()) urls = {"http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/"};
  return SOCKS5Probe{timeout, std::move(urls)};
}

// The time starts to run at this call, not at the probe, so a context is made right where it is
// used. Reusing one for a second probe would give that probe only what is left of the time.
Context within(std::chrono::milliseconds d) { return Context::background().withTimeout(d); }

// One row of the table: what the proxy does, then what the probe must report about it. The name
// also becomes the end of the test's name, so it has to be unique and made of letters, digits or
// underscores.
struct ProxyCase {
  std::string name;
  Socks5Script script;
  bool available;
  bool udp;
  std::string exitIp;
  std::string error;  // exact
};

// Starts from the default script, which behaves like a working proxy, so a row states only what
// differs. The edit must take its argument by reference (auto&); with a plain auto it would change
// a copy and the row would silently test a working proxy.
Socks5Script script(auto edit) {
  Socks5Script s;
  edit(s);
  return s;
}

// Adds no state of its own; it exists to bind the ProxyCase parameter to the tests below.
class ProbeAgainstScriptedProxy : public ::testing::TestWithParam<ProxyCase> {};

// Failures are read from the result itself. An unavailable proxy must come with a reason, while a
// failed UDP request or exit check leaves Available true and Error empty.
TEST_P(ProbeAgainstScriptedProxy, ReportsEverythingInTheResult) {
  const ProxyCase& c = GetParam();
  FakeSocks5 proxy(c.script);
  // The exit endpoint is answered by the fake proxy itself.
  SOCKS5Probe probe = localProbe(1s, {"http://127.0.0.1:9/"});
  // The probe's own limit of 1s is far below the context's 10s. A silent proxy therefore ends in
  // "i/o timeout"; if the context ran out first the text would be "context deadline exceeded", as
  // CallerContextBoundsTheProbe shows.
  ProbeResult r = probe.Probe(within(10s), proxy.address());

  EXPECT_EQ(r.Address, proxy.address());
  EXPECT_EQ(r.Available, c.available);
  EXPECT_EQ(r.UDPSupport, c.udp);
  EXPECT_EQ(r.ExitIP, c.exitIp);
  EXPECT_EQ(r.Error, c.error);
  // Latency is checked for failures alone, because a loopback proxy that works may be quick enough
  // to measure 0 ms as well.
  if (!c.available) {
    EXPECT_EQ(r.LatencyMs, 0);
  }
}

// The rows go from the greeting to UDP and then to the exit check. An unsupported greeting is
// reported by its first two bytes: an HTTP server answers "HTTP/1.1 ...", so the text says 0x48
// 0x54, which is "HT". The UDP replies contain zero bytes and so are built with an explicit
// length: without the 10, "\x05\x07\x00..." would end at its first zero and be two bytes long. In
// that reply the second byte, 0x07, is the refusal; a reply of three bytes counts as no UDP, one
// of four is enough.
INSTANTIATE_TEST_SUITE_P(
    Proxies, ProbeAgainstScriptedProxy,
    ::testing::Values(
        ProxyCase{"Working", Socks5Script{}, true, true, kExit, ""},
        ProxyCase{"WantsPassword", script([](auto& s) { s.methodReply = "\x05\x02"; }), false, false, "",
                  "unsupported socks5 response: 0x05 0x02"},
        ProxyCase{"HttpOnly",
                  script([](auto& s) { s.methodReply = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"; }),
                  false, false, "", "unsupported socks5 response: 0x48 0x54"},
        ProxyCase{"NoAcceptableMethod", script([](auto& s) { s.methodReply = "\x05\xff"; }), false, false, "",
                  "unsupported socks5 response: 0x05 0xff"},
        ProxyCase{"ClosesWithoutAByte", script([](auto& s) { s.greeting = Socks5Script::CloseAtOnce; }), false,
                  false, "", "failed to read handshake response: EOF"},
        ProxyCase{"ClosesAfterOneByte", script([](auto& s) { s.methodReply = "\x05"; }), false, false, "",
                  "failed to read handshake response: EOF"},
        ProxyCase{"NeverAnswers", script([](auto& s) { s.greeting = Socks5Script::Silent; }), false, false, "",
                  "failed to read handshake response: i/o timeout"},
        ProxyCase{"RefusesUdp",
                  script([](auto& s) { s.udpReply = std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10); }),
                  true, false, kExit, ""},
        ProxyCase{"ClosesOnUdp", script([](auto& s) { s.udpReply.clear(); }), true, false, kExit, ""},
        // Only the reply code is read, from the first four bytes.
        ProxyCase{"ShortUdpGrant", script([](auto& s) { s.udpReply = std::string("\x00\x00\x00\x01", 4); }), true,
                  true, kExit, ""},
        ProxyCase{"TooShortUdpReply", script([](auto& s) { s.udpReply = std::string("\x05\x00\x00", 3); }), true,
                  false, kExit, ""},
        ProxyCase{"NoInternet",
                  script([](auto& s) { s.httpResponse = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"; }),
                  true, true, "", ""}),
    [](const auto& info) { return info.param.name; });

// Names under .invalid never resolve in public DNS, so an exit address can arrive only if the name
// itself went to the proxy. A probe that looked the name up locally would fail here.
TEST(Probe, ExitCheckRunsWhileTheProbeConnectionIsOpenAndLetsTheProxyResolve) {
  FakeSocks5 proxy(Socks5Script{});
  SOCKS5Probe probe = localProbe(2s, {"http://exit-check.invalid/"});
  ProbeResult r = probe.Probe(within(10s), proxy.address());
  ASSERT_EQ(r.ExitIP, kExit) << r.Error;
  auto connects = proxy.connects();
  // Stops the test here if the count is wrong, because the lines below index the first element.
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].addressType, 3);  // a name, resolved by the proxy
  EXPECT_EQ(connects[0].host, "exit-check.invalid");
  // The proxy noted this when the request came in: the handshake connection had not yet been
  // closed by then.
  EXPECT_TRUE(connects[0].probeConnectionOpen);
}

// The probe's own limit is 30s, so the quick endings here can come only from the context. One
// context expires while the probe waits for the greeting, the other is cancelled before the call.
TEST(Probe, CallerContextBoundsTheProbe) {
  FakeSocks5 silent(script([](auto& s) { s.greeting = Socks5Script::Silent; }));
  SOCKS5Probe probe = localProbe(30s);

  ProbeResult late = probe.Probe(within(500ms), silent.address());
  EXPECT_FALSE(late.Available);
  EXPECT_EQ(late.Error, "failed to read handshake response: context deadline exceeded");

  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  // Already cancelled, so the error names the dial step, where the expired context above got as
  // far as the handshake.
  ProbeResult r = probe.Probe(cancelled, silent.address());
  EXPECT_FALSE(r.Available);
  EXPECT_EQ(r.Error, "dial tcp " + silent.address() + ": context canceled");
}

// Four threads make three probes each through one const object, so 4 * 3 = 12 results must be
// complete. A result counts only if availability, UDP and exit address are all right, which would
// reveal state mixed up between calls.
TEST(Probe, OneProbeServesSeveralThreadsAtOnce) {
  FakeSocks5 proxy(Socks5Script{});
  const SOCKS5Probe probe = localProbe(5s, {"http://exit-check.invalid/"});
  // Atomic because the four threads raise it at the same time.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        ProbeResult r = probe.Probe(within(20s), proxy.address());
        if (r.Available && r.UDPSupport && r.ExitIP == kExit) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
}

// The first address is well formed and fails when dialling; the others fail while being split into
// host and port, so their text starts with "address" instead of "dial tcp". Port 99999 is above
// the limit of 65535, and "::1:80" is ambiguous because an IPv6 host needs brackets.
TEST(Probe, UnusableAddressesFailAtConnect) {
  struct Case {
    std::string address;
    std::string errorStart;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testing::closedPort());
  for (const Case& c : {Case{closed, "dial tcp " + closed + ": connection refused"},
                        Case{"127.0.0.1", "address 127.0.0.1: missing port"},
                        Case{"127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
                        Case{"::1:80", "address ::1:80: too many colons"}, Case{"[::1:80", "address [::1:80: missing ']'"}}) {
    ProbeResult r = localProbe().Probe(within(5s), c.address);
    EXPECT_EQ(r.Address, c.address);
    EXPECT_FALSE(r.Available);
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // allows more text after it.
    EXPECT_EQ(r.Error.rfind(c.errorStart, 0), 0u) << c.address << " -> " << r.Error;
  }
}

// The exit endpoint is a real HTTP server on loopback, reached through microsocks. Its body ends
// in a newline, which must be gone from ExitIP.
TEST(Probe, Microsocks) {
  testing::FakeHttpServer echo;
  echo.route("/", testing::Reply{200, "198.51.100.20\n"});
  testing::Microsocks open;
  SOCKS5Probe probe = localProbe(2s, {echo.url("/")});

  ProbeResult r = probe.Probe(within(10s), open.address());
  EXPECT_TRUE(r.Available);
  EXPECT_FALSE(r.UDPSupport);  // microsocks answers UDP ASSOCIATE with 0x07
  EXPECT_EQ(r.ExitIP, "198.51.100.20");
  EXPECT_EQ(r.Error, "");
  EXPECT_GE(r.LatencyMs, 0);

  // With a user and password set, the server no longer accepts a client that offers to connect
  // without authentication.
  testing::Microsocks withPassword({"-u", "user", "-P", "pass"});
  ProbeResult locked = probe.Probe(within(10s), withPassword.address());
  EXPECT_FALSE(locked.Available);
  EXPECT_EQ(locked.LatencyMs, 0);
  EXPECT_EQ(locked.ExitIP, "");
  // microsocks refuses the only offered method with 0xff.
  EXPECT_EQ(locked.Error, "unsupported socks5 response: 0x05 0xff");
}

TEST(DiscoverLocal, KeepsAvailableProxiesInPortOrder) {
  testing::Microsocks first;
  testing::Microsocks second;
  FakeSocks5 httpOnly(script([](auto& s) { s.methodReply = "HTTP/1.1 400 Bad Request\r\n\r\n"; }));
  const std::uint16_t closed = testing::closedPort();
  SOCKS5Probe probe = localProbe(2s);

  // The two working proxies are listed second before first, with a closed port and an HTTP server
  // between and before them. The results must follow this list, whatever numbers the kernel chose
  // for the ports.
  const std::vector<std::uint16_t> ports = {closed, second.port(), httpOnly.port(), first.port()};
  auto found = probe.DiscoverLocal(within(10s), ports);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Address, "127.0.0.1:" + std::to_string(second.port()));
  EXPECT_EQ(found[1].Address, "127.0.0.1:" + std::to_string(first.port()));

  const std::vector<std::uint16_t> nothing = {closed, testing::closedPort()};
  auto none = probe.DiscoverLocal(within(10s), nothing);
  EXPECT_TRUE(none.empty());
  // An empty result is written as null, not as an empty array; a reader of the JSON has to accept
  // that.
  EXPECT_EQ(dumpJson(toJson(none)), "null");
}

TEST(DiscoverLocal, ExpiredContextLeavesTheRemainingPortsOut) {
  testing::Microsocks proxy;
  // The 1ms deadline has passed after the 5ms sleep, so a proxy that does work must still be left
  // out.
  Context ended = within(1ms);
  std::this_thread::sleep_for(5ms);
  const std::vector<std::uint16_t> ports = {proxy.port()};
  EXPECT_TRUE(localProbe().DiscoverLocal(ended, ports).empty());
}

// The exitIp and error keys disappear when empty, but available, udpSupport and latencyMs are
// written even when false or 0. The texts are compared whole, so a change in key order fails too.
TEST(ProbeResultJson, KeysInOrderAndEmptyOnesLeftOut) {
  ProbeResult full{"127.0.0.1:7890", true, true, "203.0.113.5", 12, ""};
  EXPECT_EQ(dumpJson(toJson(full)),
            R"({"address":"127.0.0.1:7890","available":true,"udpSupport":true,"exitIp":"203.0.113.5","latencyMs":12})");
  ProbeResult refused{"127.0.0.1:1080", false, false, "", 0, "unsupported socks5 response: 0x05 0x02"};
  EXPECT_EQ(dumpJson(toJson(refused)),
            R"({"address":"127.0.0.1:1080","available":false,"udpSupport":false,"latencyMs":0,)"
            R"("error":"unsupported socks5 response: 0x05 0x02"})");
  EXPECT_EQ(dumpJson(toJson(std::vector<ProbeResult>{full})).front(), '[');
}

}  // namespace
}  // namespace veloway::egress
