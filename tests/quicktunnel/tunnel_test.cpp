// The whole temporary relay with a fake cloudflared in the cache folder: the
// launch and what its log must show, the second launch through the proxy,
// failed starts that leave nothing behind, and the teardown.
#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <future>
#include <set>

#include "network/http_get.hpp"
#include "network/loopback_server.hpp"
#include "quicktunnel/env_filter.hpp"
#include "quicktunnel/locate.hpp"
#include "quicktunnel/tunnel.hpp"
#include "support.hpp"

namespace veloway::quicktunnel {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

// Drives Start and Close against a shell script planted as cloudflared in the cache folder. The
// script records its pid, arguments, environment and launch count under rec, then prints the log
// lines a test wants; the tests compare those records with the returned tunnel or error. A start
// succeeds once both an address line and a registration line have been seen. fake() must come
// before start(), and the records must still be there when expectNothingLeft() runs, since it
// takes the pid and the relay's port from them.
constexpr const char* kURLLine = "echo '2024-01-01T00:00:00Z INF |  https://calm-river-42.trycloudflare.com  |' >&2";
constexpr const char* kRegLine = "echo '2024-01-01T00:00:01Z INF Registered tunnel connection connIndex=0' >&2";
constexpr const char* kStay = "exec sleep 30";

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start could pick up a real cloudflared instead of the planted script. Skipping in SetUp also
    // keeps the test body from running.
    if (!locateExisting("").empty()) GTEST_SKIP() << "a cloudflared is installed on this machine";
    veloway::testing::clearProxyEnvironment();
    fs::create_directories(rec);
    // The baseline for expectNothingLeft(), taken before the test starts any tunnel.
    threadsBefore = threadCount();
  }
  void fake(const std::string& body) { writeExecutable(cache.path() / "bin/cloudflared", fakeCloudflared(rec, body)); }
  // No download (the fake is in the cache) and no wait for the public address.
  static Options quick() {
    Options o;
    // Nothing is expected to listen on port 1, so a start that tried to download after all would
    // fail on loopback and not reach out to the network.
    o.download.url = "http://127.0.0.1:1/not-used";
    o.publicReadyWait = 0ms;
    return o;
  }
  Result<std::unique_ptr<Tunnel>> start(Clock::duration limit, const std::string& proxy = "", Options o = quick()) {
    return Start(Context().withTimeout(limit), cache.str(), proxy, o);
  }
  // The script writes one argument per line. A missing record gives an empty list, which
  // expectNothingLeft() takes as "the program never ran".
  std::vector<std::string> args() {
    std::vector<std::string> out;
    std::istringstream in(readFile(rec / "args").value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Launches are numbered from 1 by the line count of the launches file. The record is a copy of
  // /proc/<pid>/environ, whose entries are separated by NUL bytes.
  std::vector<std::string> env(int launch) { return splitNul(readFile(rec / ("env." + std::to_string(launch))).value_or("")); }
  // Nothing of a start is left: the program, the relay's port, the threads.
  void expectNothingLeft() {
    if (auto pid = recordedPid(rec)) {
      EXPECT_TRUE(processGone(*pid)) << "cloudflared still there";
    }
    const auto a = args();
    if (!a.empty()) {
      // The relay's address is the value of --url, which is the last argument, so its port can be
      // found even when Start failed and returned no tunnel.
      EXPECT_FALSE(portAccepts(portOf(a.back()))) << "relay port still open";
    }
    // Polled, not checked once, because the system may still count a thread for a moment after it
    // has finished.
    EXPECT_TRUE(waitUntil([&] { return threadCount() == threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
  }

  ScratchDir cache;
  // Built from cache, so it has to be declared after it: members are initialised in the order of
  // declaration.
  fs::path rec = cache.path() / "record";
  int threadsBefore = 0;
};

TEST_F(TunnelTest, AddressAndRegistrationInEitherOrder) {
  struct Case {
    const char* what;
    std::string body;
    std::string publicURL;
  };
  // The order of the two marks does not matter, and an address seen before registration can still
  // be replaced: "second" wins over "first". The api line yields no address, so it neither
  // completes the start nor blocks the real one after it.
  const std::vector<Case> cases = {
      {"address first", std::string(kURLLine) + "\n" + kRegLine, "https://calm-river-42.trycloudflare.com"},
      {"registration first", std::string(kRegLine) + "\n" + kURLLine, "https://calm-river-42.trycloudflare.com"},
      {"a later address replaces an earlier one",
       "echo 'https://first.trycloudflare.com' >&2\necho 'https://second.trycloudflare.com' >&2\n" +
           std::string(kRegLine),
       "https://second.trycloudflare.com"},
      {"api label in between", "echo 'https://api.trycloudflare.com' >&2\n" + std::string(kURLLine) + "\n" + kRegLine,
       "https://calm-river-42.trycloudflare.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake(c.body + "\n" + kStay);
    auto t = start(10s);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ((*t)->PublicURL(), c.publicURL);
    EXPECT_TRUE((*t)->LocalURL().starts_with("http://127.0.0.1:")) << (*t)->LocalURL();
    EXPECT_EQ(args(), (std::vector<std::string>{"tunnel", "--config", "/dev/null", "--no-autoupdate", "--protocol",
                                                "http2", "--url", (*t)->LocalURL()}));
    // The relay answers on its local address.
    auto health = network::httpGet(Context().withTimeout(5s), (*t)->LocalURL() + "/health", {});
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->status, 200);
    ASSERT_TRUE((*t)->Close());
    expectNothingLeft();
    // Launches are appended to this file, so without the removal the next round would count as
    // launch 2. The pid and argument records are simply overwritten.
    fs::remove(rec / "launches");
  }
}

TEST_F(TunnelTest, FirstLaunchKeepsTheEnvironment) {
  fake(std::string(kURLLine) + "\n" + kRegLine + "\n" + kStay);
  EnvOverride p("https_proxy", "http://corporate:3128");
  auto t = start(10s, "127.0.0.1:7890");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(launches(rec), 1);
  // The whole list is compared, order included: a proxy address given to Start leaves the first
  // launch untouched, even with another proxy in the environment.
  EXPECT_EQ(env(1), currentEnv());
}

TEST_F(TunnelTest, SecondLaunchGoesThroughTheProxyWithExactlyItsVariables) {
  // Only the launch through the local proxy reaches the edge.
  fake("case \"$HTTPS_PROXY\" in socks5://*) ;; *) echo 'ERR edge unreachable' >&2; exit 1;; esac\n" +
       std::string(kURLLine) +
       "\n" + kRegLine + "\n" + kStay);
  EnvOverride a("http_proxy", "http://old:1"), b("HTTPS_PROXY", "http://old:2"), c("all_proxy", "socks5://old:3"),
      d("NO_PROXY", "corp.example"), e("no_proxy", "corp.example"), f("ALL_PROXY", "x"), g("https_proxy", "y"),
      h("HTTP_PROXY", "z");
  auto t = start(20s, "127.0.0.1:7890");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(launches(rec), 2);
  EXPECT_EQ(env(1), currentEnv());

  const auto second = env(2);
  std::vector<std::string> want;
  // The expected list is worked out here by hand and not with proxiedEnv, so a mistake in that
  // function cannot hide itself. An entry without "=" is taken whole as its name.
  for (const auto& entry : currentEnv()) {
    const std::string name = entry.substr(0, entry.find('='));
    static const std::set<std::string> dropped = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
                                                  "http_proxy", "https_proxy", "all_proxy", "no_proxy"};
    if (dropped.contains(name)) continue;
    want.push_back(entry);
  }
  want.push_back("HTTPS_PROXY=socks5://127.0.0.1:7890");
  want.push_back("HTTP_PROXY=socks5://127.0.0.1:7890");
  want.push_back("NO_PROXY=127.0.0.1,localhost");
  EXPECT_EQ(second, want);
  EXPECT_EQ((*t)->PublicURL(), "https://calm-river-42.trycloudflare.com");
}

TEST_F(TunnelTest, FailedSecondLaunchGivesItsOwnMessage) {
  // SetUp cleared HTTPS_PROXY, so the first launch prints "ERR first" and the proxied one "ERR
  // second". The error of the later launch is the one the caller gets.
  fake("if [ -z \"$HTTPS_PROXY\" ]; then echo 'ERR first' >&2; else echo 'ERR second' >&2; fi\nexit 1");
  auto t = start(20s, "127.0.0.1:7890");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "cloudflared exited early: ERR second");
  EXPECT_EQ(launches(rec), 2);
  expectNothingLeft();
}

TEST_F(TunnelTest, NoSecondLaunchOnceTheCallersTimeIsUp) {
  // The script stays silent, so the first launch uses up the whole 1.5 s. The proxy is given, yet
  // the count of one launch shows that it is not tried with no time left.
  fake(kStay);
  const auto begin = Clock::now();
  auto t = start(1500ms, "127.0.0.1:7890");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "quick tunnel timed out waiting for Cloudflare edge");
  EXPECT_LT(Clock::now() - begin, 4s);
  EXPECT_EQ(launches(rec), 1);
  expectNothingLeft();
}

// Each ends within the caller's 1.5 s with its message, is never retried
// without a proxy, and leaves nothing running.
TEST_F(TunnelTest, FailedLaunches) {
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  // 71,680 characters, more than the log reader accepts in one line. The last case shows the
  // effect: reading stops and the start fails as an early exit, although the script itself would
  // go on sleeping.
  const std::string longLine(70 * 1024, 'x');
  // The message depends on how the launch ended and on the last complete line that is not blank,
  // trimmed. A timeout puts that line in brackets, an exit puts it after a colon, and with no such
  // line a fixed text is used. In "dies after a line" the blank second line does not displace the
  // error before it. The endless line never completes, so it is not quoted.
  const std::vector<Case> cases = {
      {"prints nothing", kStay, "quick tunnel timed out waiting for Cloudflare edge"},
      {"dies at once", "exit 1", "cloudflared exited before registering tunnel"},
      {"dies after a line", "echo '  ERR failed to reach the edge  ' >&2\necho '   ' >&2\nexit 3",
       "cloudflared exited early: ERR failed to reach the edge"},
      {"address but never registered", std::string(kURLLine) + "\n" + kStay,
       "quick tunnel timed out (2024-01-01T00:00:00Z INF |  https://calm-river-42.trycloudflare.com  |)"},
      {"only the api address", "echo 'ERR https://api.trycloudflare.com failed' >&2\n" + std::string(kRegLine) + "\n" + kStay,
       "quick tunnel timed out (2024-01-01T00:00:01Z INF Registered tunnel connection connIndex=0)"},
      {"floods its log", "exec yes 'INF flood' 1>&2", "quick tunnel timed out (INF flood)"},
      {"one endless line", "exec tr '\\000' x < /dev/zero 1>&2", "cloudflared exited before registering tunnel"},
      {"a line too long after a good one", "echo 'INF starting' >&2\nprintf '%s\\n' '" + longLine + "' >&2\n" + kStay,
       "cloudflared exited early: INF starting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake(c.body);
    const auto begin = Clock::now();
    auto t = start(1500ms);
    const auto took = Clock::now() - begin;
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
    EXPECT_LT(took, 4s);
    EXPECT_EQ(launches(rec), 1);
    expectNothingLeft();
    // All three records go, so that a later case whose script never ran could not be judged by the
    // pid, port or count of the one before.
    fs::remove(rec / "launches");
    fs::remove(rec / "pid");
    fs::remove(rec / "args");
  }
}

TEST_F(TunnelTest, ProgramThatCannotStart) {
  fs::create_directories(cache.path() / "bin");
  writeFile(cache.path() / "bin/cloudflared", "not a program");
  // Without the execute bit the file is still found in the cache, so the failure comes from
  // launching it and not from a download.
  fs::permissions(cache.path() / "bin/cloudflared", fs::perms::owner_read | fs::perms::owner_write);
  auto t = start(5s);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("start cloudflared: ")) << t.error().message();
  expectNothingLeft();
}

TEST_F(TunnelTest, DownloadFailureIsReturnedAsItIs) {
  veloway::testing::LoopbackServer none([](veloway::testing::tcp::socket) -> boost::asio::awaitable<void> { co_return; });
  Options o = quick();
  // No script is planted in this test, so Start has to download, and a closed port refuses the
  // connection at once.
  o.download.url = "http://127.0.0.1:" + std::to_string(veloway::testing::closedPort()) + "/cloudflared";
  auto t = start(5s, "", o);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("download cloudflared helper: ")) << t.error().message();
  EXPECT_FALSE(fs::exists(cache.path() / "bin/cloudflared.tmp"));
}

TEST_F(TunnelTest, StartsAnywayWhenThePublicAddressNeverAnswers) {
  fake(std::string(kURLLine) + "\n" + kRegLine + "\n" + kStay);
  Options o = quick();
  // Brings back the real wait that quick() turns off. The made-up address is not served by this
  // relay, so the wait runs its full five seconds and the start must succeed all the same.
  o.publicReadyWait = kPublicReadyWait;
  const auto begin = Clock::now();
  auto t = start(30s, "", o);
  const auto took = Clock::now() - begin;
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 9s);
}

TEST_F(TunnelTest, CloseTwiceAndAtOnce) {
  fake(std::string(kURLLine) + "\n" + kRegLine + "\n" + kStay);
  auto t = start(10s);
  ASSERT_TRUE(t) << t.error().message();
  // Two threads may close the same tunnel at once, and both must report success. The third call
  // below comes after everything has ended, and the address can still be read then.
  auto other = std::async(std::launch::async, [&] { return (*t)->Close(); });
  EXPECT_TRUE((*t)->Close());
  EXPECT_TRUE(other.get());
  expectNothingLeft();
  EXPECT_TRUE((*t)->Close());
  EXPECT_EQ((*t)->PublicURL(), "https://calm-river-42.trycloudflare.com");
}

// The program goes first, cutting the public side; a request already in
// progress on the relay is still answered (the HTTP server drains, the hub is
// still open); then the port closes and everything ends.
TEST_F(TunnelTest, TeardownOrder) {
  fake(std::string(kURLLine) + "\n" + kRegLine + "\n" + kStay);
  Options o = quick();
  o.shutdownGrace = 5s;  // room for the test to finish its request on a busy machine
  auto t = start(10s, "", o);
  ASSERT_TRUE(t) << t.error().message();
  // Read while the program is alive, because the test needs the pid to watch it end during
  // Close().
  const auto pid = recordedPid(rec);
  ASSERT_TRUE(pid);
  const uint16_t port = portOf((*t)->LocalURL());

  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string body = R"({"exitIp":"203.0.113.7","requestId":"0123456789abcdef0123456789abcdef"})";
  // The interim "100 Continue" tells that the relay has read the head, so
  // the request is in progress there before the teardown starts.
  const std::string head = "POST /api/v1/rooms/create HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
                           "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  asio::write(sock, asio::buffer(head));
  std::string interim;
  asio::read_until(sock, asio::dynamic_buffer(interim), "\r\n\r\n");
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100")) << interim;
  // read_until may take in more than the interim head. Whatever follows it is kept and becomes the
  // start of the real answer.
  interim.erase(0, interim.find("\r\n\r\n") + 4);
  // Five bytes of the announced length leave the request unfinished, so the relay cannot answer
  // until the test sends the rest.
  asio::write(sock, asio::buffer(body.substr(0, 5)));

  const auto begin = Clock::now();
  auto closing = std::async(std::launch::async, [&] { return (*t)->Close(); });
  // Both waits finish while the request is still incomplete. This proves that the program ends and
  // new connections are refused before the open request is done.
  ASSERT_TRUE(waitUntil([&] { return processGone(*pid); }));
  EXPECT_TRUE(waitUntil([&] { return !portAccepts(port); }));
  asio::write(sock, asio::buffer(body.substr(5)));
  std::string answer = interim;
  boost::system::error_code ec;
  // The overload with an error code is needed: reading up to the close ends with eof, which the
  // other one would throw.
  asio::read(sock, asio::dynamic_buffer(answer), ec);  // to the end: the server closes after answering
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // A room key in the answer shows that the request was really carried out during the teardown,
  // not just turned away politely.
  EXPECT_NE(answer.find("\"roomKey\""), std::string::npos) << answer;
  EXPECT_TRUE(closing.get());
  // The grace period is 5 s, so a shorter time means Close() returned because the request had
  // finished, not because the grace ran out.
  EXPECT_LT(Clock::now() - begin, 5s);
  expectNothingLeft();
}

}  // namespace
}  // namespace veloway::quicktunnel
