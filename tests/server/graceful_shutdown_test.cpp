// The graceful first part of a server shutdown: no new connections, requests
// in progress answered, upgraded sockets and idle connections left to Close.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "relay_client.hpp"
#include "server/server.hpp"

namespace veloway::server {
namespace {

using namespace std::chrono_literals;
using namespace relaytest;
using Clock = std::chrono::steady_clock;

// Every test gets its own running server on the port that server reports, and calls Shutdown and
// then Close on it itself.
class GracefulShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Start();
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    port = srv->Port();
  }
  // Probes with a real TCP connect, so a refusal shows up as an error code. The socket closes
  // again on return, so a probe leaves no open client behind.
  bool accepts() {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(loopback(port), ec);
    return !ec;
  }

  std::unique_ptr<Server> srv;
  uint16_t port = 0;
};

TEST_F(GracefulShutdownTest, RequestInProgressIsAnsweredThenTheConnectionCloses) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(loopback(port));
  const std::string body = R"({"exitIp":"203.0.113.9","requestId":""})";
  const std::string head = "POST /api/v1/rooms/create HTTP/1.1\r\nHost: relay\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  // Content-Length announces the whole body but only 3 bytes of it go out, which keeps the request
  // unfinished until the rest is written below.
  asio::write(sock, asio::buffer(head + body.substr(0, 3)));
  // The request is under way once the server has read its first bytes.
  std::this_thread::sleep_for(100ms);

  const auto begin = Clock::now();
  // Shutdown blocks while the request is unfinished, and this thread has to send the missing
  // bytes, so the call needs a thread of its own.
  auto shutdown = std::async(std::launch::async, [&] { srv->Shutdown(5s); });
  const auto until = Clock::now() + 5s;
  while (accepts() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(accepts());
  // A timeout after 0 ms means Shutdown has not returned: the listener is already closed, but the
  // half-sent request still holds it.
  EXPECT_EQ(shutdown.wait_for(0ms), std::future_status::timeout);

  asio::write(sock, asio::buffer(body.substr(3)));
  std::string answer;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(answer), ec);  // to the end: no keep-alive while shutting down
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  shutdown.get();
  // Staying under 4 s of a 5 s grace shows that the answered request ended the wait, not the grace
  // running out.
  EXPECT_LT(Clock::now() - begin, 4s);
  srv->Close();
}

TEST_F(GracefulShutdownTest, StalledRequestIsWaitedForOnlyUntilTheGraceEnds) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(loopback(port));
  // The text stops inside the Host line with no blank line after it, so this request can never
  // complete.
  asio::write(sock, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: re")));
  std::this_thread::sleep_for(100ms);
  const auto begin = Clock::now();
  srv->Shutdown(300ms);
  const auto took = Clock::now() - begin;
  // The lower bound proves the stalled request was waited for, with 50 ms of slack below the 300
  // ms grace; the upper one proves the wait ended.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  srv->Close();
}

TEST_F(GracefulShutdownTest, UpgradedAndIdleConnectionsAreNotWaitedFor) {
  Resp created = request(onLoopback(port), http::verb::post, "/api/v1/rooms/create", R"({"exitIp":"203.0.113.9","requestId":""})");
  ASSERT_EQ(created.status, 200u);
  const std::string key = created.json()["roomKey"];
  const std::string token = created.json()["token"];
  WsClient hints(onLoopback(port), "/ws?key=" + key, auth(token));
  ASSERT_TRUE(hints.ok());

  // An idle keep-alive connection after one answer.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(loopback(port));
  asio::write(idle, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: relay\r\n\r\n")));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(idle, buf, res);
  ASSERT_EQ(res.result_int(), 200u);
  // Without keep-alive the server would drop this connection anyway, and the case would no longer
  // cover an idle one.
  ASSERT_TRUE(res.keep_alive());

  const auto begin = Clock::now();
  srv->Shutdown(3s);
  // If either open connection were waited for, the full 3 s grace would pass and break this bound.
  EXPECT_LT(Clock::now() - begin, 2s);
  // The hint channel lives on: nothing ends it from the server's side.
  EXPECT_FALSE(hints.endsWithin(200ms));
  srv->Close();
}

}  // namespace
}  // namespace veloway::server
