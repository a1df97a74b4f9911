// The veloway-relay program from the outside: what an operator who runs it
// relies on (the printed address, the room API, a clean exit on a signal
// with clients still attached, and its command line).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "child.hpp"

using namespace std::chrono_literals;
using relayprogram::Child;

namespace {

const std::string kProgram = VELOWAY_RELAY_PROGRAM;

struct Answer {
  // Stays 0 when the transfer itself fails; body then holds curl's error text, so an assertion
  // that prints body explains either kind of failure.
  long status = 0;
  std::string body;
  std::string contentType;
  // Connections opened for this request: 0 means that the handle reused one it already had.
  long newConnections = 0;
  // A body that is not JSON gives a discarded value instead of an exception, hence the is_object()
  // check in the health test.
  veloway::Json json() const { return veloway::Json::parse(body, nullptr, false); }
};

// One libcurl handle, so that consecutive requests share a keep-alive
// connection the way a polling client's do.
class Http {
 public:
  Http() : curl_(curl_easy_init(), curl_easy_cleanup) {}

  Answer get(const std::string& url, const std::string& token = "") { return perform(url, token, nullptr); }
  Answer post(const std::string& url, const std::string& body, const std::string& token = "") {
    return perform(url, token, &body);
  }

 private:
  // curl may deliver a body in several pieces, so each is appended; returning a count other than
  // the one it was given would abort the transfer.
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }

  // Options stay on the handle between calls, so everything that varies is set again here,
  // including the pointers to this call's headers and answer. curl keeps no copy of the POST body;
  // the caller's string stays alive until the blocking transfer returns.
  Answer perform(const std::string& url, const std::string& token, const std::string* body) {
    CURL* c = curl_.get();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    Answer a;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    } else {
      // Turns the handle back to GET after an earlier POST; setting POSTFIELDS above is what
      // selects POST.
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      a.body = curl_easy_strerror(rc);
      return a;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &a.newConnections);
    if (char* ct = nullptr; curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) a.contentType = ct;
    return a;
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
};

struct ExitCase {
  std::string name;
  std::vector<std::string> args;
  bool succeeds;
};

class RunningRelay : public ::testing::Test {
 protected:
  // A fatal assertion in start() returns only from start(), so its callers wrap it to stop as
  // well.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // Port 0 lets the system choose a free port, and the test learns it from the printed line: one
  // that ends in :40123 sets port to 40123, and base to the whole line, to which the tests append
  // their paths. Calling this again replaces relay, and the old Child is then destroyed.
  void start() {
    relay = std::make_unique<Child>(kProgram, std::vector<std::string>{"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(relay->ok()) << "cannot start " << kProgram;
    auto line = relay->readLine(10s);
    ASSERT_TRUE(line) << "no address printed; stderr: " << relay->readAllStderr(1s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << *line;
    port = static_cast<uint16_t>(std::stoi(m[1]));
    ASSERT_NE(port, 0);
    base = *line;
  }

  struct ActiveRoom {
    std::string key, host;
  };

  // create, join and approve over the given client's connection
  ActiveRoom activeRoom(Http& http) {
    Answer c = http.post(base + "/api/v1/rooms/create", R"({"exitIp":"","requestId":""})");
    EXPECT_EQ(c.status, 200) << c.body;
    ActiveRoom r{c.json().value("roomKey", ""), c.json().value("token", "")};
    Answer j = http.post(base + "/api/v1/rooms/join",
                         R"({"joinId":"0123456789abcdef0123456789abcdef","roomKey":")" + r.key + "\"}");
    EXPECT_EQ(j.status, 200) << j.body;
    Answer a = http.post(base + "/api/v1/rooms/approve", R"({"roomKey":")" + r.key + "\"}", r.host);
    EXPECT_EQ(a.status, 200) << a.body;
    return r;
  }

  std::unique_ptr<Child> relay;
  uint16_t port = 0;
  std::string base;
};

TEST_F(RunningRelay, HealthAnswersJson) {
  Http http;
  Answer a = http.get(base + "/health");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.contentType, "application/json");
  auto j = a.json();
  ASSERT_TRUE(j.is_object()) << a.body;
  // The defaults differ from the expected values, so a missing field fails: without activeRooms,
  // -1 is compared with 0.
  EXPECT_EQ(j.value("status", ""), "ok");
  EXPECT_EQ(j.value("protocol", 0), 2);
  EXPECT_EQ(j.value("activeRooms", -1), 0);
}

TEST_F(RunningRelay, CreateWithJsonBodyGivesKeyAndToken) {
  Http http;
  Answer a = http.post(base + "/api/v1/rooms/create",
                       R"({"exitIp":"203.0.113.7","requestId":"0123456789abcdef0123456789abcdef"})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  // regex_match must cover the whole value: ABCD-2345 fits, ABCD-2301 does not, since 0 and 1 are
  // outside the set.
  EXPECT_TRUE(std::regex_match(j.value("roomKey", ""), std::regex("[A-Z2-7]{4}-[A-Z2-7]{4}"))) << a.body;
  EXPECT_TRUE(std::regex_match(j.value("token", ""), std::regex("[0-9a-f]{48}"))) << a.body;
  EXPECT_EQ(j.value("role", ""), "REQUESTER");
  EXPECT_EQ(j.value("state", ""), "WAITING");
  EXPECT_EQ(j.value("exitIp", ""), "203.0.113.7");
}

// A stop signal must not wait for clients: a polling client's keep-alive
// connection and the host's control link are both still open.
TEST_F(RunningRelay, StopSignalEndsCleanlyWithClientsAttached) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    // SetUp already started the relay for SIGTERM; that one has exited by the second pass, which
    // needs a new one.
    if (sig != SIGTERM) {
      ASSERT_NO_FATAL_FAILURE(start());
    }
    Http http;
    ActiveRoom room = activeRoom(http);

    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> link(io);
    link.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // The decorator runs on the upgrade request, so it must be set before the handshake for the
    // host's token to be sent.
    link.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set("Authorization", "Bearer " + room.host); }));
    boost::system::error_code ec;
    link.handshake("127.0.0.1:" + std::to_string(port), "/ws/relay/provider?key=" + room.key, ec);
    ASSERT_FALSE(ec) << ec.message();

    // The link is registered once the room shows the host online; this
    // request also proves the keep-alive connection is still in use.
    bool online = false;
    // Up to 100 tries with 20 ms between them, about 2 s plus the requests' own time. activeRoom
    // already opened http's connection, so each status request should report 0 new ones.
    for (int i = 0; i < 100 && !online; ++i) {
      Answer s = http.get(base + "/api/v1/rooms/status?key=" + room.key, room.host);
      ASSERT_EQ(s.status, 200) << s.body;
      EXPECT_EQ(s.newConnections, 0) << "the keep-alive connection was not reused";
      online = s.json().value("providerOnline", false);
      if (!online) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(online);

    // link and http are still in scope, so this side keeps both connections open while the relay
    // shuts down.
    ASSERT_EQ(kill(relay->pid(), sig), 0);
    auto st = relay->waitExit(5s);
    ASSERT_TRUE(st) << "still running 5 s after the signal";
    // Death by the signal itself would also end the wait; WIFEXITED tells it from a normal exit,
    // and only then does WEXITSTATUS mean anything.
    EXPECT_TRUE(WIFEXITED(*st)) << "raw wait status " << *st;
    EXPECT_EQ(WEXITSTATUS(*st), 0);
  }
}

TEST(RelayProgram, CommandLine) {
  // 65536 is one past the highest port, and 300 exceeds the 255 that one part of an IPv4 address
  // can hold.
  const ExitCase cases[] = {
      {"help", {"--help"}, true},
      {"listen without port", {"--listen", "127.0.0.1"}, false},
      {"port out of range", {"--listen", "127.0.0.1:65536"}, false},
      {"host that is no address", {"--listen", "300.1.2.3:0"}, false},
      {"listen without value", {"--listen"}, false},
      {"unknown option", {"--port", "8080"}, false},
      {"idle timeout that is no number", {"--idle-timeout", "soon"}, false},
      {"request timeout of zero", {"--request-timeout=0"}, false},
      {"close grace without value", {"--close-grace"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(kProgram, c.args);
    ASSERT_TRUE(child.ok());
    // The loop below ends when stdout closes or stays silent for 5 s. A relay that started serving
    // despite bad arguments would print its address, fall silent and fail at waitExit; the Child
    // destructor then kills it.
    std::string out;
    while (auto line = child.readLine(5s)) out += *line + "\n";
    std::string err = child.readAllStderr(5s);
    auto st = child.waitExit(5s);
    ASSERT_TRUE(st) << "did not exit";
    ASSERT_TRUE(WIFEXITED(*st)) << "raw wait status " << *st;
    if (c.succeeds) {
      EXPECT_EQ(WEXITSTATUS(*st), 0);
      EXPECT_NE(out.find("usage: veloway-relay"), std::string::npos) << out;
      for (const char* flag : {"--idle-timeout", "--request-timeout", "--close-grace"}) {
        EXPECT_NE(out.find(flag), std::string::npos) << flag;
      }
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(WEXITSTATUS(*st), 0);
      EXPECT_NE(err, "") << "no message on stderr";
      EXPECT_EQ(out, "") << "printed an address although it cannot serve";
    }
  }
}

}  // namespace
