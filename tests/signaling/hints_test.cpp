// The hint listener against fake hint channels: which messages become
// events, reconnecting, and stopping promptly from every state.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>

#include "event_log.hpp"
#include "loopback_server.hpp"
#include "signaling/client.hpp"
#include "support/thread_count.hpp"

namespace veloway::signaling {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;
using testing::LoopbackServer;
using Events = testing::EventLog;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Message {
  std::string text;
  bool binary = false;
};

// A hint channel that sends script[i] on its i-th connection (the last
// repeats), then reads until the client goes (or closes at once when
// `drop` is set for that connection).
class FakeHints {
 public:
  struct Script {
    std::vector<Message> messages;
    bool drop = false;
  };
  explicit FakeHints(std::vector<Script> scripts)
      : scripts_(std::move(scripts)),
        server_([this](tcp::socket sock, int index) -> asio::awaitable<void> {
          beast::flat_buffer buf;
          http::request<http::string_body> req;
          auto [rec, n] = co_await http::async_read(sock, buf, req, tuple);
          if (rec) co_return;
          {
            std::lock_guard lock(mu_);
            targets_.push_back(std::string(req.target()));
            auto auth = req.find(http::field::authorization);
            authorizations_.push_back(auth == req.end() ? "<none>" : std::string(auth->value()));
          }
          ws::stream<tcp::socket> link(std::move(sock));
          auto [aec] = co_await link.async_accept(req, tuple);
          if (aec) co_return;
          const Script& s = scripts_[std::min<std::size_t>(static_cast<std::size_t>(index), scripts_.size() - 1)];
          for (const auto& m : s.messages) {
            link.binary(m.binary);
            auto [wec, wn] = co_await link.async_write(asio::buffer(m.text), tuple);
            if (wec) co_return;
          }
          if (s.drop) co_return;
          for (;;) {
            beast::flat_buffer in;
            auto [ec, rn] = co_await link.async_read(in, tuple);
            if (ec) co_return;
          }
        }) {}

  std::string url() const { return server_.url(); }
  const LoopbackServer& server() const { return server_; }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

 private:
  std::vector<Script> scripts_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::string> authorizations_;
  LoopbackServer server_;
};

ClientOptions quickReconnect() {
  ClientOptions o;
  o.hint.firstWait = 20ms;
  o.hint.maxWait = 40ms;
  return o;
}

TEST(SignalingHints, EventNamesDeliveredOthersSkipped) {
  FakeHints relay({{{{"not json"},
                     {R"({"roomKey":"K"})"},
                     {R"({"event":"","roomKey":"K"})"},
                     {R"({"event":5})"},
                     {R"(["event"])"},
                     {R"({"event":"join_request","roomKey":"AB/C"})"},
                     {R"({"event":"join_approved","roomKey":"AB/C"})", true},
                     {R"({"event":"room_closed","roomKey":"AB/C","extra":{"a":1}})"}}}});
  Events events;
  auto client = NewClient(relay.url() + "/", events.callback());
  client->Subscribe("AB/C", "tok");
  ASSERT_TRUE(events.waitCount(3));
  EXPECT_EQ(events.got(), (std::vector<std::string>{"join_request", "join_approved", "room_closed"}));
  EXPECT_EQ(relay.targets(), std::vector<std::string>{"/ws?key=AB%2FC"});
  EXPECT_EQ(relay.authorizations(), std::vector<std::string>{"Bearer tok"});
  client->DisconnectWS();
  EXPECT_TRUE(relay.server().waitOpen(0));
}

TEST(SignalingHints, MessageSizeLimit) {
  auto padded = [](const std::string& event, std::size_t total) {
    std::string head = R"({"event":")" + event + R"(","pad":")";
    return head + std::string(total - head.size() - 2, 'p') + "\"}";
  };
  // Connection 0: a message of exactly the limit, then one just over it,
  // which ends the link before "lost" can be read. Connection 1: "again".
  FakeHints relay({{{{padded("edge", kHintMessageLimit)}, {padded("big", kHintMessageLimit + 1)}, {R"({"event":"lost"})"}}},
                   {{{R"({"event":"again"})"}}}});
  Events events;
  auto client = NewClient(relay.url(), events.callback(), quickReconnect());
  client->Subscribe("K", "t");
  ASSERT_TRUE(events.waitCount(2));
  EXPECT_EQ(events.got(), (std::vector<std::string>{"edge", "again"}));
  EXPECT_EQ(relay.server().accepted(), 2);
}

TEST(SignalingHints, ReconnectsAfterDrops) {
  // Every link delivers one event and is dropped by the relay.
  FakeHints relay({{{{R"({"event":"tick"})"}}, true}});
  Events events;
  auto client = NewClient(relay.url(), events.callback(), quickReconnect());
  client->Subscribe("K", "t");
  ASSERT_TRUE(events.waitCount(3));
  client->DisconnectWS();
  int after = relay.server().accepted();
  std::this_thread::sleep_for(200ms);  // several reconnect waits
  EXPECT_EQ(relay.server().accepted(), after);
}

TEST(SignalingHints, SubscribeReplacesTheListener) {
  FakeHints relay({{{{R"({"event":"hello"})"}}}});
  Events events;
  auto client = NewClient(relay.url(), events.callback());
  client->Subscribe("FIRST", "t1");
  ASSERT_TRUE(events.waitCount(1));
  client->Subscribe("SECOND", "");
  ASSERT_TRUE(events.waitCount(2));
  EXPECT_TRUE(relay.server().waitOpen(1));
  EXPECT_EQ(relay.targets(), (std::vector<std::string>{"/ws?key=FIRST", "/ws?key=SECOND"}));
  // The header goes out even with an empty token (a parser may drop the
  // trailing space of "Bearer ").
  auto auth = relay.authorizations();
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0], "Bearer t1");
  EXPECT_EQ(auth[1].rfind("Bearer", 0), 0u) << auth[1];

  // The listener keeps its address when the client moves to another relay.
  client->SetURL("http://127.0.0.1:1");
  EXPECT_EQ(relay.server().open(), 1);
  client->DisconnectWS();
  EXPECT_TRUE(relay.server().waitOpen(0));
  client->DisconnectWS();  // nothing left to stop
}

TEST(SignalingHints, DisconnectIsPromptInEveryState) {
  struct Case {
    std::string name;
    LoopbackServer::Handler handler;
  };
  std::vector<Case> cases = {
      {"waiting to reconnect",  // the upgrade fails at once; the next try is far away
       [](tcp::socket sock, int) -> asio::awaitable<void> {
         sock.close();
         co_return;
       }},
      {"handshake that is never answered",
       [](tcp::socket sock, int) -> asio::awaitable<void> { co_await testing::holdOpen(sock); }},
      {"reading an idle link",
       [](tcp::socket sock, int) -> asio::awaitable<void> {
         ws::stream<tcp::socket> link(std::move(sock));
         auto [aec] = co_await link.async_accept(tuple);
         if (aec) co_return;
         beast::flat_buffer in;
         co_await link.async_read(in, tuple);
       }},
  };
  ClientOptions slow;
  slow.hint.firstWait = 60s;  // a listener that ignores cancellation would sit here
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackServer relay(tc.handler);
    auto client = NewClient(relay.url(), nullptr, slow);
    client->Subscribe("K", "t");
    ASSERT_TRUE(relay.waitAccepted(1));
    if (tc.name == "waiting to reconnect") {
      ASSERT_TRUE(relay.waitOpen(0));
      std::this_thread::sleep_for(100ms);  // let the client see the failure
    } else {
      std::this_thread::sleep_for(100ms);  // let the handshake (or the read) start
    }
    auto start = std::chrono::steady_clock::now();
    client->DisconnectWS();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the handshake limit is 8 s, the wait 60 s
    EXPECT_TRUE(relay.waitOpen(0));
    EXPECT_EQ(relay.accepted(), 1);
  }
}

TEST(SignalingHints, DestroyingTheClientStopsTheListener) {
  FakeHints relay({{{{R"({"event":"hello"})"}}}});
  Events events;
  {
    auto client = NewClient(relay.url(), events.callback());
    client->Subscribe("K", "t");
    ASSERT_TRUE(events.waitCount(1));
  }
  EXPECT_TRUE(relay.server().waitOpen(0));
}

// The callback may stop the listener as soon as it is called, even before
// Subscribe has returned; nothing is delivered after that, and the client
// still waits for the listener's thread before it is gone.
TEST(SignalingHints, StopFromInsideTheCallback) {
  FakeHints relay({{{{R"({"event":"one"})"}, {R"({"event":"two"})"}}}});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  const int threads = testsupport::threadCount();
  std::unique_ptr<Client> client;
  client = NewClient(relay.url(), [&](const std::string& e) {
    client->DisconnectWS();  // must not wait for its own thread
    std::lock_guard lock(mu);
    got.push_back(e);
    cv.notify_all();
  });
  client->Subscribe("K", "t");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
  }
  EXPECT_TRUE(relay.server().waitOpen(0));
  client.reset();
  EXPECT_EQ(testsupport::threadCount(), threads);
  std::lock_guard lock(mu);
  EXPECT_EQ(got, std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace veloway::signaling
