// relay-worker/dev.sh from the outside, as protocol tests of other projects
// use it: "dev.sh PORT" prints exactly one line once the Worker answers
// /health, and SIGTERM stops it together with workerd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "child.hpp"
#include "server/relay_client.hpp"

using namespace std::chrono_literals;
using relayprogram::Child;

namespace {

const std::string kDevScript = VELOWAY_WORKER_DEV_SH;

// Port 0 makes the system pick an unused port. The acceptor closes on return, which leaves the
// number free for the script to bind.
uint16_t freePort() {
  relaytest::asio::io_context io;
  relaytest::tcp::acceptor a(io, relaytest::loopback(0));
  return a.local_endpoint().port();
}

bool refused(uint16_t port) {
  relaytest::asio::io_context io;
  relaytest::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(relaytest::loopback(port), ec);
  // Only a refusal counts as nobody listening; a successful connect or another error, such as a
  // timeout, gives false.
  return ec == relaytest::asio::error::connection_refused;
}

TEST(WorkerDevScript, AnnouncesTheWorkerAndStopsWithItsChildrenOnSigterm) {
  const uint16_t port = freePort();
  Child dev(kDevScript, {std::to_string(port)});
  ASSERT_TRUE(dev.ok());
  auto line = dev.readLine(300s);  // the first run installs workerd
  ASSERT_TRUE(line) << dev.readAllStderr(1s);
  EXPECT_EQ(*line, "listening on http://127.0.0.1:" + std::to_string(port));

  auto health = relaytest::request(relaytest::onLoopback(port), relaytest::http::verb::get, "/health");
  ASSERT_EQ(health.status, 200u) << health.body;
  EXPECT_EQ(health.json()["protocol"], 2);
  EXPECT_EQ(health.json()["worker"], true);

  // The signal goes to the script's process alone, so stopping workerd is left to the script; the
  // refused() check below shows whether the port was released.
  ASSERT_EQ(kill(dev.pid(), SIGTERM), 0);
  auto st = dev.waitExit(10s);
  ASSERT_TRUE(st) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "raw wait status " << *st;
  EXPECT_TRUE(refused(port)) << "workerd outlived dev.sh";
}

TEST(WorkerDevScript, RefusesAnythingButAPort) {
  // No argument, a word, and a number above 65535. The first list is spelled out as a vector so
  // that the element type can be deduced for the others.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"http"}, {"70000"}}) {
    Child dev(kDevScript, args);
    ASSERT_TRUE(dev.ok());
    auto st = dev.waitExit(10s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 2);
    // Reading after the exit works because the pipe keeps what was written until it is read.
    EXPECT_NE(dev.readAllStderr(1s).find("usage:"), std::string::npos);
  }
}

}  // namespace
