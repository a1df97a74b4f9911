// The local control API against a real session service whose outside parts
// (public address, camera, exit endpoints, discovery ports, browser) are
// injected: routing, the answer of every route, and what reaches the
// service when a request cannot be decoded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "api/api_handler.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "config/config.hpp"
#include "server/server.hpp"
#include "service/service.hpp"
#include "signaling/client.hpp"
#include "tunnel/secret_invite.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using veloway::Json;
using veloway::api::APIHandler;
using veloway::api::Request;
using veloway::api::Response;

// A local port with nothing listening on it: probes and lookups sent there
// fail at once.
constexpr const char* kClosedEndpoint = "http://127.0.0.1:9/ip";
// Comes from the injected DirectIP, so seeing it as publicIp in the status answer shows that the
// injected lookup was used.
constexpr const char* kDirectIP = "203.0.113.7";

// Gives the keys in the object's own iteration order. The tests compare the whole list, so a
// missing, extra or reordered key fails.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Gives each test its own temporary directory, service and handler, so settings and sessions do
// not leak between tests. Requests go straight into Handle without an HTTP server, which means the
// tests see exactly the status, headers and body the handler produced.
class API : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/veloway-api-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    veloway::service::Options o;
    o.ConfigDir = (dir_ / "config").string();
    o.PublicURL = "";
    o.StartQuick = veloway::service::QuickStarter{};
    o.DirectIP = [](const veloway::Context&) -> veloway::Result<std::string> { return std::string(kDirectIP); };
    o.DetectCamera = [] { return veloway::device::CameraInfo{}; };
    // Both address lookups go to the closed loopback port, so no test depends on the network or
    // waits for an outside server.
    o.ExitIPURLs = {kClosedEndpoint};
    o.PublicIPURLs = {kClosedEndpoint};
    o.ProbePorts = {9};
    // This program exits at once with a failure, so a launch that got this far would open no
    // browser.
    o.ChromePath = "/bin/false";
    svc_ = veloway::service::NewService(std::move(o));
    handler_ = std::make_unique<APIHandler>(*svc_);
  }
  void TearDown() override {
    // The handler was built on a reference to the service, so it goes first. The service goes
    // before its directory, so that its settings folder does not vanish while it is alive.
    handler_.reset();
    svc_.reset();
    // With an error code remove_all reports a failed cleanup here instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    return handler_->Handle(Request{method, path, body});
  }

  fs::path dir_;
  std::unique_ptr<veloway::service::Service> svc_;
  std::unique_ptr<APIHandler> handler_;
};

// Checks the shape shared by the plain-text errors. The ASSERT lines guard the dereference that
// follows each of them; they leave only this helper, so the calling test carries on with its next
// check.
void expectTextError(const Response& r, int status, const std::string& context) {
  EXPECT_EQ(r.status, status) << context;
  ASSERT_NE(r.get("Content-Type"), nullptr) << context;
  EXPECT_EQ(*r.get("Content-Type"), "text/plain; charset=utf-8") << context;
  ASSERT_NE(r.get("X-Content-Type-Options"), nullptr) << context;
  EXPECT_EQ(*r.get("X-Content-Type-Options"), "nosniff") << context;
  ASSERT_NE(r.get("Cache-Control"), nullptr) << context;
  EXPECT_EQ(*r.get("Cache-Control"), "no-store") << context;
  EXPECT_TRUE(r.body.ends_with("\n")) << context;
}

// Checks the shape of a successful answer and returns the parsed body. ASSERT macros need a void
// function, so a missing header is recorded with ADD_FAILURE and the checks continue.
Json expectJSON(const Response& r, const std::string& context) {
  EXPECT_EQ(r.status, 200) << context << ": " << r.body;
  if (r.get("Content-Type") != nullptr) {
    EXPECT_EQ(*r.get("Content-Type"), "application/json") << context;
  } else {
    ADD_FAILURE() << context << ": no Content-Type";
  }
  if (r.get("Cache-Control") != nullptr) {
    EXPECT_EQ(*r.get("Cache-Control"), "no-store") << context;
  } else {
    ADD_FAILURE() << context << ": no Cache-Control";
  }
  EXPECT_EQ(r.get("X-Content-Type-Options"), nullptr) << context;
  EXPECT_TRUE(r.body.ends_with("\n")) << context;
  // The first newline must also be the last character. An empty body would slip through, with npos
  // on both sides, but the check above already fails it.
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << context << ": one value, one line";
  // Parsing without exceptions turns malformed text into a discarded value, so the caller's
  // comparisons fail instead of the test being aborted by a throw.
  return Json::parse(r.body, nullptr, false);
}

// The rows are near misses: a trailing or doubled slash, another letter case, a longer name, a
// lower-case method. A known path with the wrong method also belongs here, since the handler
// answers 404 for it and not 405.
TEST_F(API, AnythingOffTheTableIsNotFound) {
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/api"},           {"GET", "/api/"},           {"GET", "/apix"},
      {"GET", "/apisession"},    {"GET", "/api/session/"},   {"GET", "/api/Session"},
      {"GET", "/api//session"},  {"GET", "/api/leave"},      {"PUT", "/api/leave"},
      {"post", "/api/leave"},    {"POST", "/api/session"},   {"POST", "/api/status"},
      {"GET", "/api/room/create"}, {"DELETE", "/api/relay"}, {"GET", "/api/chrome/launch"},
      {"HEAD", "/api/session"},  {"GET", "/api/proxy/check"}, {"POST", "/api/proxy/probe"},
      {"GET", "/api/relay/check"}, {"GET", "/api/room"},     {"GET", "/"},
      {"GET", "/api/destinations/block"}, {"POST", "/api/destinations"}, {"GET", "/api/limit"},
  };
  for (const auto& c : cases) {
    Response r = call(c.method, c.path);
    expectTextError(r, 404, std::string(c.method) + " " + c.path);
    EXPECT_EQ(r.body, "404 page not found\n") << c.method << " " << c.path;
  }
}

// All rows run against one service, in order, and the checks after the loop still expect no
// session and no default relay. A row added here must therefore not leave a session or a changed
// setting behind.
TEST_F(API, RoutesWithoutASessionAnswerAsThePageExpects) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string answer;  // the exact body when not empty
  } cases[] = {
      {"GET", "/api/session", "", 200, "{\"ended\":null,\"session\":null}\n"},
      {"GET", "/api/proxy/probe", "", 200, "null\n"},
      {"POST", "/api/leave", "", 200, "[]\n"},
      {"POST", "/api/leave", "{\"ignored\":1}", 200, "[]\n"},
      {"POST", "/api/chrome/close", "", 200, "{\"success\":true}\n"},
      {"POST", "/api/chrome/launch", "{\"url\":\"https://example.com\"}", 409,
       "browser is only available to an approved participant\n"},
      {"POST", "/api/room/join", "{\"invite\":\"nonsense\"}", 400, "this is not an invite code\n"},
      {"POST", "/api/room/join", "{\"invite\":\"ABCD-EFGH-ABC\"}", 400,
       "invite code is incomplete: paste the full code from the host\n"},
      {"POST", "/api/room/join", "", 400, ""},
      {"POST", "/api/room/approve", "", 400, ""},
      {"GET", "/api/status", "", 200, ""},
      {"GET", "/api/relay", "", 200, ""},
      {"POST", "/api/relay/check", "{}", 200, ""},
      {"POST", "/api/proxy/check", "{\"address\":\"127.0.0.1:9\"}", 200, ""},
      {"GET", "/api/destinations", "", 200, "[]\n"},
      {"POST", "/api/destinations/block", "{\"destination\":\"example.com:443\"}", 400,
       "there is no shared session to block a destination in\n"},
  };
  for (const auto& c : cases) {
    std::string context = std::string(c.method) + " " + c.path + " " + c.body;
    Response r = call(c.method, c.path, c.body);
    if (c.status == 200) {
      expectJSON(r, context);
    } else {
      expectTextError(r, c.status, context);
    }
    // Rows without a fixed text are still held to their status, headers and line ending by the
    // helpers above.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << context;
    }
  }

  Json status = expectJSON(call("GET", "/api/status"), "status");
  EXPECT_EQ(status["publicIp"], kDirectIP);
  // No default relay and no session: serverUrl is empty and left out; the
  // platform names how the page's texts call this machine.
  EXPECT_EQ(keysOf(status), (std::vector<std::string>{"publicIp", "camera", "chromeRunning", "platform"}));
  EXPECT_EQ(status["platform"], "linux");
  Json relay = expectJSON(call("GET", "/api/relay"), "relay");
  EXPECT_EQ(keysOf(relay), (std::vector<std::string>{"mode", "customWorkerUrl", "publicAvailable"}));
  EXPECT_EQ(relay["publicAvailable"], false);
  Json probe = expectJSON(call("POST", "/api/proxy/check", "{\"address\":\"127.0.0.1:9\"}"), "check");
  EXPECT_EQ(probe["address"], "127.0.0.1:9");
  // An unreachable proxy is a result and not a failed request: the answer stays 200 and says so in
  // this field.
  EXPECT_EQ(probe["available"], false);
}

// A refused relay change is still answered with 200, so a caller has to look at the error key. The
// answer also carries the configuration now in force and a health result.
TEST_F(API, SettingTheRelayReportsFailureInsideA200) {
  Response r = call("POST", "/api/relay", "{\"mode\":\"bogus\",\"url\":\"\"}");
  Json j = expectJSON(r, "POST /relay");
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"config", "error", "health"}));
  EXPECT_EQ(j["error"], "unknown relay mode");
  // Comparing with a fresh GET shows that the refused mode was not stored.
  EXPECT_EQ(j["config"], expectJSON(call("GET", "/api/relay"), "relay"));
  EXPECT_EQ(j["health"]["ok"], false);

  // A good change has no "error" key.
  Json ok = expectJSON(call("POST", "/api/relay", "{\"mode\":\"quick\"}"), "POST /relay quick");
  EXPECT_EQ(keysOf(ok), (std::vector<std::string>{"config", "health"})) << ok.dump();
  EXPECT_EQ(ok["config"]["mode"], "quick");
}

TEST_F(API, UndecodableBodiesNeverReachTheService) {
  // This is well-formed JSON of 9013 bytes: 11 before the letters, 9000 letters and 2 after.
  // Nothing in its syntax or types can be the cause of the refusal, which leaves its length.
  const std::string longInvite = "{\"invite\":\"" + std::string(9000, 'A') + "\"}";
  struct Case {
    const char* name;
    const char* path;
    std::string body;
  } cases[] = {
      {"cut off by the limit", "/api/room/join", longInvite},
      {"truncated", "/api/room/join", "{\"invite\":\"ABCD-EFGH"},
      {"wrong type", "/api/room/join", "{\"invite\":12}"},
      {"array", "/api/room/join", "[\"ABCD-EFGH\"]"},
      {"not UTF-8", "/api/room/join", "{\"invite\":\"\xc3\x28\"}"},
      {"create, cut off", "/api/room/create", "{\"proxy\":\"" + std::string(9000, '1') + "\"}"},
      {"create, wrong type", "/api/room/create", "{\"proxy\":[]}"},
      {"relay, wrong type", "/api/relay", "{\"mode\":{}}"},
      {"relay check, malformed", "/api/relay/check", "{url}"},
      {"proxy check, wrong type", "/api/proxy/check", "{\"address\":true}"},
      {"chrome, truncated", "/api/chrome/launch", "{\"url\":"},
      {"block, wrong type", "/api/destinations/block", "{\"destination\":443}"},
      {"limit, malformed", "/api/limit", "{bytesPerSecond: 1}"},
  };
  // Taken before the bad requests, so that the comparison at the end shows none of them changed
  // the relay settings.
  const std::string relayBefore = call("GET", "/api/relay").body;
  for (const auto& c : cases) {
    Response r = call("POST", c.path, c.body);
    expectTextError(r, 400, c.name);
    // The reader's message, not one of the service's.
    EXPECT_FALSE(r.body.starts_with("invite code")) << c.name << ": " << r.body;
    // The error line must hold some text, as a lone newline would satisfy the helper above.
    EXPECT_NE(r.body.find_first_not_of(" \n"), std::string::npos) << c.name;
  }
  // None of the join and create rows may have left a session behind, not even one that has already
  // ended.
  EXPECT_EQ(call("GET", "/api/session").body, "{\"ended\":null,\"session\":null}\n");
  EXPECT_EQ(call("GET", "/api/relay").body, relayBefore);
}

// The host's speed limit: the answer echoes what the service took, the
// settings file keeps it, and what cannot be a limit never reaches the
// service.
TEST_F(API, SpeedLimitIsSetSavedAndBoundChecked) {
  // The rows sit on both sides of each bound: 65536 passes and 65535 fails, 10000000000 passes and
  // 10000000001 fails. The upper bound does not fit in 32 bits, so it also shows that the value is
  // not narrowed on the way. Fractions, strings and exponents beyond the integer range must fail
  // in decoding.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{\"bytesPerSecond\":5000000}", 200, "{\"bytesPerSecond\":5000000}\n"},
      {"{\"bytesPerSecond\":65536}", 200, "{\"bytesPerSecond\":65536}\n"},
      {"{\"bytesPerSecond\":10000000000}", 200, "{\"bytesPerSecond\":10000000000}\n"},
      {"{\"bytesPerSecond\":0}", 200, "{\"bytesPerSecond\":0}\n"},
      {"{\"bytesPerSecond\":65535}", 400,
       "the speed limit must be 0 (off) or between 65536 bytes per second (64 KiB/s) and 10000000000 (10 GB/s)\n"},
      {"{\"bytesPerSecond\":10000000001}", 400,
       "the speed limit must be 0 (off) or between 65536 bytes per second (64 KiB/s) and 10000000000 (10 GB/s)\n"},
      {"{\"bytesPerSecond\":-1}", 400, ""},
      {"{\"bytesPerSecond\":1.5e6}", 400, ""},
      {"{\"bytesPerSecond\":\"5000000\"}", 400, ""},
      {"{\"bytesPerSecond\":1e30}", 400, ""},
      {"[5000000]", 400, ""},
      {"{\"bytesPerSecond\":", 400, ""},
  };
  for (const auto& c : cases) {
    Response r = call("POST", "/api/limit", c.body);
    if (c.status == 200) {
      expectJSON(r, c.body);
    } else {
      expectTextError(r, c.status, c.body);
    }
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  // Only the good ones changed it; the last of them was 0.
  EXPECT_EQ(svc_->SpeedLimit(), 0u);
  // A non-zero value is needed here, since the 0 left by the loop could not be told from a limit
  // that was never saved.
  expectJSON(call("POST", "/api/limit", "{\"bytesPerSecond\":1000000}"), "set");
  EXPECT_EQ(svc_->SpeedLimit(), 1000000u);
  // Loads the settings from disk again instead of asking the service, which proves that the limit
  // was written out.
  EXPECT_EQ(veloway::config::Load((dir_ / "config").string()).limitBytesPerSecond, 1000000u);
  expectTextError(call("GET", "/api/limit"), 404, "GET /limit");
}

// A room on a relay on loopback, joined and left through the API.
class APIWithRelay : public API {
 protected:
  void SetUp() override {
    API::SetUp();
    auto srv = veloway::server::Server::Start();
    // A fatal failure here skips the test body, but TearDown still runs, with relay_ null; that is
    // why it checks the pointer.
    ASSERT_TRUE(srv.has_value()) << srv.error().message();
    relay_ = std::move(*srv);
  }
  void TearDown() override {
    // The service is torn down first, while the relay it may still be talking to is running.
    API::TearDown();
    if (relay_) relay_->Close();
  }

  // Creates a room as a host would and gives the invite for it.
  std::string hostRoom() {
    // This client lives only until the function returns. The join that follows works from the
    // invite and the room on the relay, without a host there to approve it.
    veloway::signaling::Client host(relay_->URL(), [](const std::string&) {});
    auto room = host.CreateRoom(veloway::Context().withTimeout(10s), "198.51.100.4", veloway::randHex(16));
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the empty string tells the caller to stop.
    EXPECT_TRUE(room.has_value()) << (room ? "" : room.error().message());
    if (!room) return "";
    // The invite carries the relay's address beside the room key and a new secret, so the joining
    // service needs no relay setting of its own.
    return veloway::tunnel::FormatInvite(room->RoomKey, veloway::tunnel::NewSecret(), relay_->URL());
  }

  std::unique_ptr<veloway::server::Server> relay_;
};

// Follows one session through the routes: joined and waiting for approval, visible to polling,
// left, and then kept as the ended session.
TEST_F(APIWithRelay, JoinShowLeaveAndTheEndedSession) {
  std::string invite = hostRoom();
  ASSERT_FALSE(invite.empty());
  Json body = Json::object();
  body["invite"] = invite;
  Json joined = expectJSON(call("POST", "/api/room/join", veloway::dumpJson(body)), "join");
  EXPECT_EQ(joined["role"], "OPERATOR");
  EXPECT_EQ(joined["state"], "PENDING_APPROVAL");
  // The participant's view must not hand the invite back.
  EXPECT_FALSE(joined.contains("invite")) << joined.dump();
  EXPECT_TRUE(joined.contains("network"));

  Json polled = expectJSON(call("GET", "/api/session"), "session");
  EXPECT_EQ(keysOf(polled), (std::vector<std::string>{"ended", "session"}));
  EXPECT_TRUE(polled["ended"].is_null());
  // The room key ties the polled session to the one just joined.
  EXPECT_EQ(polled["session"]["roomKey"], joined["roomKey"]);

  Json steps = expectJSON(call("POST", "/api/leave"), "leave");
  ASSERT_TRUE(steps.is_array());
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back()["step"], "Close the room on the server");
  EXPECT_EQ(steps.back()["success"], true);

  Json after = expectJSON(call("GET", "/api/session"), "session after leave");
  EXPECT_TRUE(after["session"].is_null());
  ASSERT_TRUE(after["ended"].is_object());
  EXPECT_EQ(after["ended"]["reason"], "You ended the session.");
  // The ended session keeps the same list of steps that the leave call returned, so a page that
  // polls later can still show them.
  EXPECT_EQ(after["ended"]["results"], steps);
}

// A proxy that accepts connections and never answers: a room creation
// against it runs until the probe's timeout.
class SilentProxy {
 public:
  SilentProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 from the zeroed structure, so the system picks a free one; getsockname
    // below reads back which.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentProxy() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the first connection; true when one came.
  bool waitForClient(std::chrono::milliseconds wait) {
    // Splits the wait into whole seconds and microseconds: 1500 ms become 1 s and 500000 us.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    // Gives 0 on a timeout and -1 on an error; both count as no client.
    if (select(fd_ + 1, &set, nullptr, nullptr, &tv) != 1) return false;
    // The accepted socket is kept open and never written to, which leaves the other side waiting
    // for an answer.
    client_ = accept(fd_, nullptr, nullptr);
    return client_ >= 0;
  }
  // Closing the connection ends the probe early instead of letting it run into its timeout.
  // Resetting the descriptor makes a second call do nothing.
  void release() {
    if (client_ >= 0) close(client_);
    client_ = -1;
  }

 private:
  int fd_ = -1;
  int client_ = -1;
  uint16_t port_ = 0;
};

TEST_F(API, PollingIsNotHeldUpByARunningCreation) {
  SilentProxy proxy;
  Json body = Json::object();
  body["proxy"] = proxy.address();
  std::atomic<bool> created{false};
  // Runs on its own thread, as the call blocks. If an ASSERT leaves the test early, the future's
  // destructor waits for that thread, and the proxy, body and flag it uses outlive the future
  // because they are declared before it.
  auto creation = std::async(std::launch::async, [&] {
    Response r = call("POST", "/api/room/create", veloway::dumpJson(body));
    created = true;
    return r;
  });
  ASSERT_TRUE(proxy.waitForClient(10s)) << "the creation never probed the proxy";
  // The creation now waits on the silent proxy while holding the service's
  // operation lock; the polling routes still answer.
  Response session = call("GET", "/api/session");
  Response status = call("GET", "/api/status");
  // Read before the proxy is released, because after that the creation may finish at any moment
  // and the flag would no longer say anything about the polls.
  bool stillRunning = !created;
  proxy.release();
  Response r = creation.get();
  EXPECT_TRUE(stillRunning) << "the creation ended before the polls answered";
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(status.status, 200);
  expectTextError(r, 400, "creation against a silent proxy");
}

}  // namespace
