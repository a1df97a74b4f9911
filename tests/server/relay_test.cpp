// The relay protocol over the wire. By default against an in-process relay
// on loopback; with VELOWAY_RELAY_URL set (a plain http:// base URL) against
// that relay instead, for example veloway-relay or the Worker relay under
// workerd. VELOWAY_RELAY_TEST_TIMING then tells the shortened timings that
// relay was started with; cases that look inside the hub, or need a timing
// the outside relay was not given, are skipped there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include "relay_client.hpp"
#include "server/server.hpp"
#include "server/ws_handlers.hpp"

using namespace veloway;
using namespace veloway::server;
using namespace relaytest;
using namespace std::chrono_literals;

namespace {

// A socket entry whose close does nothing. StreamSocketLimit hands these to the hub's track to use
// up a room's slots without opening real connections.
struct Dummy : Closable {
  void close() override {}
};

// Returns the keys in the order Json iterates them. Callers compare with an ordered list, so an
// added, missing or moved field fails the test. RoomLifeCycle's lists are not alphabetical, so
// this works only while Json keeps the order of the parsed text.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Replaces from left to right and resumes the search after the inserted text, so a replacement
// that contains the pattern is not expanded again: "a" to "aa" in "aba" gives "aabaa". The pattern
// must not be empty, as an empty one matches at each position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The relay at VELOWAY_RELAY_URL, when one is named.
bool outside() {
  // A variable that is set but empty counts as not set, so the tests then run in process.
  const char* u = std::getenv("VELOWAY_RELAY_URL");
  return u != nullptr && *u != '\0';
}

// A shortened timing (milliseconds) the outside relay was started with.
std::optional<std::chrono::milliseconds> outsideTiming(const std::string& name) {
  // The variable holds a JSON object of names and whole numbers: {"streamWait":300} gives 300 ms
  // for "streamWait". A missing variable, bad JSON, a missing name or a value that is no integer
  // all give none, and callers then skip. The stream cap "maxStreams" is read this way too; there
  // only count() matters, not the unit.
  const char* t = std::getenv("VELOWAY_RELAY_TEST_TIMING");
  if (t == nullptr || *t == '\0') return std::nullopt;
  // With exceptions turned off, bad text yields a discarded value, which is not an object, so the
  // next line rejects it.
  Json j = Json::parse(t, nullptr, false);
  if (!j.is_object() || !j.contains(name) || !j[name].is_number_integer()) return std::nullopt;
  return std::chrono::milliseconds(j[name].get<int64_t>());
}

// Gives each test a relay at ep. In process, srv owns that relay; with an outside relay srv stays
// null, so code that reaches into srv or its hub must first check outside().
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (useOutside()) return;
    start(shortTiming());
  }

  // Aims the fixture at VELOWAY_RELAY_URL when it is set.
  bool useOutside() {
    // A URL that cannot be parsed fails the test but still returns true, so a mistyped address
    // does not turn into an in-process run.
    if (!outside()) return false;
    auto e = endpointOf(std::getenv("VELOWAY_RELAY_URL"));
    EXPECT_TRUE(e) << "VELOWAY_RELAY_URL must be http://HOST:PORT";
    if (e) ep = *e;
    return true;
  }

  // The base for the in-process timings; tests that need others change a copy and pass it to
  // start. The 5 s streamWait leaves openStream time to accept, and the 500 ms requestTimeout lets
  // the test with incomplete headers finish within its 5 s run.
  static Timing shortTiming() {
    Timing t;
    t.streamWait = 5s;
    t.requestTimeout = 500ms;
    return t;
  }
  // Replaces the current relay, if there is one, and points ep at the new one. Rooms and tokens of
  // the old relay are gone afterwards, so a test calls this before it creates rooms. Port 0 lets
  // the system pick a free port, which is why ep is built from srv->Port().
  void start(Timing t, int threads = 1, uint16_t onPort = 0) {
    // The old relay has to go before the new one binds, since onPort may name the port it was
    // using.
    srv.reset();
    Options o;
    o.timing = t;
    o.threads = threads;
    o.port = onPort;
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    ep = onLoopback(srv->Port());
  }

  // A room's key with the tokens of its two sides. The partner token stays empty until joined()
  // fills it.
  struct RoomRef {
    std::string key, host, partner;
  };

  Resp post(const std::string& path, const std::string& body, const Headers& h = {}) {
    return request(ep, http::verb::post, path, body, h);
  }
  // Asking with a valid token counts as contact and renews that side's lease, which the
  // RelayTiming tests build on. A wrong token gets 403 and renews nothing.
  Resp status(const RoomRef& r, const std::string& token) {
    return request(ep, http::verb::get, "/api/v1/rooms/status?key=" + r.key, "", auth(token));
  }
  // Leaves the room waiting for a partner. Each call must give a separate room, because Refusals
  // and StreamIdsBelongToOneRoomAndAreTakenOnce hold two at once.
  RoomRef create() {
    Resp r = post("/api/v1/rooms/create", R"({"exitIp":"203.0.113.9","requestId":""})");
    EXPECT_EQ(r.status, 200u) << r.body;
    return {r.json()["roomKey"], r.json()["token"], ""};
  }
  // Leaves the room in PENDING_APPROVAL. The same joinId is sent for each room, so it must be
  // usable in more than one.
  RoomRef joined() {
    RoomRef r = create();
    Resp j = post("/api/v1/rooms/join", R"({"joinId":"0123456789abcdef0123456789abcdef","roomKey":")" + r.key + "\"}");
    EXPECT_EQ(j.status, 200u) << j.body;
    r.partner = j.json()["token"];
    return r;
  }
  // Goes through create, join and approve in that order; the relay answers 409 to an approve on a
  // room nobody has joined. Only the host's token may approve.
  RoomRef active() {
    RoomRef r = joined();
    EXPECT_EQ(post("/api/v1/rooms/approve", R"({"roomKey":")" + r.key + "\"}", auth(r.host)).status, 200u);
    return r;
  }
  // Returns a client even when the relay refuses the handshake: ok() tells the outcome and refused
  // holds the HTTP answer. Extra headers go in ahead of the token.
  std::unique_ptr<WsClient> dial(const std::string& target, const std::string& token, Headers extra = {}) {
    extra.emplace_back("Authorization", "Bearer " + token);
    return std::make_unique<WsClient>(ep, target, extra);
  }
  // Waits until the hint channel of role is registered. From outside that
  // cannot be seen: the relay registers it right after the handshake's
  // answer, so a short pause stands in.
  void waitForHints(const std::string& key, const std::string& role) {
    if (outside()) {
      std::this_thread::sleep_for(300ms);
      return;
    }
    ASSERT_TRUE(eventually([&] {
      // heldRoom takes hub().mu itself, so it is called before the lock here and not under it. The
      // shared pointer keeps the room alive between the two locks, and the second lock guards the
      // read of hints.
      auto room = heldRoom(key);
      std::lock_guard lock(srv->hub().mu);
      return room && room->hints.contains(role);
    }));
  }
  // Returns null for a key the hub does not hold. The shared pointer stays valid after the hub
  // drops the room, but the room's fields still have to be read under hub().mu. In-process relay
  // only.
  std::shared_ptr<Room> heldRoom(const std::string& key) {
    std::lock_guard lock(srv->hub().mu);
    auto it = srv->hub().rooms.find(key);
    return it == srv->hub().rooms.end() ? nullptr : it->second;
  }
  // Counts the stream halves only: with the control link and one spliced stream open, the splice
  // test expects 2. A room that is gone also gives 0, so waiting for 0 does not show whether the
  // room itself still exists.
  size_t streamSockets(const std::string& key) {
    auto r = heldRoom(key);
    std::lock_guard lock(srv->hub().mu);
    return r ? r->conns.size() : 0;
  }
  // Polls about every 10 ms on the calling thread, so the condition must bear being run many
  // times. The time limit is checked only between calls; a slow condition can overrun it.
  bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds d = 3s) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last try after the deadline catches a condition that came true during the final sleep.
    return cond();
  }

  // The three sockets of one spliced stream: the host's control link, the partner's half and the
  // host's half. host stays null when no announcement arrived, so tests check it before use.
  struct Stream {
    std::unique_ptr<WsClient> provider, partner, host;
    std::string id;
  };
  // The order is fixed by the protocol. Without a registered control link the partner's connect
  // gets 503; the connect makes the relay announce a stream id on that link; the host then has to
  // accept that id before streamWait runs out. EXPECT is used because ASSERT cannot leave a
  // function that returns a value.
  Stream openStream(const RoomRef& r) {
    Stream s;
    s.provider = dial("/ws/relay/provider?key=" + r.key, r.host);
    EXPECT_TRUE(s.provider->ok());
    // The link is registered just after its handshake answer.
    EXPECT_TRUE(eventually([&] { return status(r, r.host).json()["providerOnline"] == true; }));
    s.partner = dial("/ws/relay/connect?key=" + r.key, r.partner);
    EXPECT_TRUE(s.partner->ok()) << s.partner->refused.body;
    auto ann = s.provider->read();
    EXPECT_TRUE(ann);
    if (!ann) return s;
    s.id = Json::parse(*ann)["stream"];
    // regex_match must cover the whole id, so exactly 32 lower-case hex digits pass.
    EXPECT_TRUE(std::regex_match(s.id, std::regex("[0-9a-f]{32}"))) << *ann;
    s.host = dial("/ws/relay/accept?key=" + r.key + "&id=" + s.id, r.host);
    EXPECT_TRUE(s.host->ok()) << s.host->refused.body;
    return s;
  }

  std::unique_ptr<Server> srv;
  Endpoint ep;
};

// Compares the whole body, so callers pass the message without the newline that ends each error
// answer.
void expectPlainError(const Resp& r, unsigned status, const std::string& message) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.body, message + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// Takes one room from create through join, approve and status to leave, and checks at each step
// which fields and which role the answer carries.
TEST_F(RelayTest, RoomLifeCycle) {
  Resp c = post("/api/v1/rooms/create", R"({"exitIp":"203.0.113.9","requestId":"abc"})");
  ASSERT_EQ(c.status, 200u);
  EXPECT_EQ(c.header("Content-Type"), "application/json");
  ASSERT_EQ(c.body.back(), '\n');
  Json cj = c.json();
  EXPECT_EQ(keysOf(cj), (std::vector<std::string>{"id", "roomKey", "state", "exitIp", "createdAt", "expiresAt",
                                                   "providerOnline", "operatorJoined", "token", "role"}));
  EXPECT_EQ(cj["role"], "REQUESTER");
  auto created = Time::parse(cj["createdAt"].get<std::string>());
  auto expires = Time::parse(cj["expiresAt"].get<std::string>());
  ASSERT_TRUE(created && expires);
  // Compared without tolerance, so both stamps must come from the same moment. shortTiming leaves
  // the waiting time at its default; AWaitingRoomExpiresWhateverThePolling checks a shortened one.
  EXPECT_EQ(*expires - *created, std::chrono::nanoseconds(30min));
  const std::string key = cj["roomKey"], host = cj["token"];

  // Repeating the requestId must bring back the first room's token, not a second room, so a client
  // that lost the answer can ask again.
  Resp again = post("/api/v1/rooms/create", R"({"exitIp":"203.0.113.9","requestId":"abc"})");
  EXPECT_EQ(again.json()["token"], host);

  // The key is sent in lower case with two spaces before and one after, so the relay has to trim
  // and upper-case it before the lookup. The join answer must carry the key in its original form.
  std::string lower = key;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  Resp j = post("/api/v1/rooms/join", R"({"joinId":"0123456789abcdef","roomKey":"  )" + lower + " \"}");
  ASSERT_EQ(j.status, 200u) << j.body;
  EXPECT_EQ(j.json()["roomKey"], key);
  EXPECT_EQ(j.json()["state"], "PENDING_APPROVAL");
  EXPECT_EQ(j.json()["role"], "OPERATOR");
  const std::string partner = j.json()["token"];

  Resp a = post("/api/v1/rooms/approve", R"({"roomKey":")" + key + "\"}", auth(host));
  ASSERT_EQ(a.status, 200u);
  // Same room fields as the create answer, but without token and role. Status, further down, adds
  // the role and still no token.
  EXPECT_EQ(keysOf(a.json()), (std::vector<std::string>{"id", "roomKey", "state", "exitIp", "createdAt",
                                                        "expiresAt", "providerOnline", "operatorJoined"}));
  EXPECT_EQ(a.json()["state"], "ACTIVE");

  // Status: any method, bare token, padded lower-case key.
  Resp s = request(ep, http::verb::post, "/api/v1/rooms/status?key=%20" + lower + "+", "", {{"Authorization", partner}});
  ASSERT_EQ(s.status, 200u) << s.body;
  EXPECT_EQ(s.json()["role"], "OPERATOR");
  EXPECT_EQ(s.json()["operatorJoined"], true);
  EXPECT_FALSE(s.json().contains("token"));

  // Either side can end the room. Here the partner leaves, and the host's still correct token then
  // finds no room.
  Resp l = post("/api/v1/rooms/leave", R"({"roomKey":")" + key + "\"}", auth(partner));
  EXPECT_EQ(l.status, 200u);
  EXPECT_EQ(l.body, "{\"success\":true}\n");
  expectPlainError(status({key, host, partner}, host), 404, "room not found or expired");
}

TEST_F(RelayTest, HealthRecord) {
  create();
  Resp h = request(ep, http::verb::get, "/health");
  ASSERT_EQ(h.status, 200u);
  // keysOf is compared in order, and this answer lists its keys alphabetically. "worker" sorts
  // after "time", so appending it below keeps the list right.
  std::vector<std::string> keys{"activeRooms", "protocol", "status", "time"};
  if (h.json().contains("worker")) {
    keys.push_back("worker");  // a relay that says what it is
    EXPECT_TRUE(h.json()["worker"].is_boolean());
  }
  EXPECT_EQ(keysOf(h.json()), keys);
  if (!outside()) {
    EXPECT_EQ(h.json()["activeRooms"], 1);  // other runs may share an outside relay
  } else {
    EXPECT_GE(h.json()["activeRooms"].get<int>(), 1);
  }
  EXPECT_EQ(h.json()["protocol"], 2);
  EXPECT_EQ(h.json()["status"], "ok");
  // Whole seconds followed by Z or a numeric offset. A fraction such as 05.123Z fails, because the
  // whole string has to match.
  EXPECT_TRUE(std::regex_match(h.json()["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
}

// Sends each body to create. Blank input and null count as an object without fields, unknown
// fields are ignored, and names match in any letter case. A null field is treated as absent, while
// a wrong type or broken JSON gets one common 400 message.
TEST_F(RelayTest, RequestBodies) {
  struct Case {
    std::string body;
    unsigned status;
    std::string exitIp;  // expected in the answer ("" = absent)
  };
  // One string at the limit of 64 characters and one just over it; exitIp and requestId are both
  // refused at 65.
  const std::string ip64(64, '1'), ip65(65, '1');
  // Only the first JSON value is read, and it has to end within the size limit. The 14-byte object
  // followed by 5000 spaces passes although the body is 5014 bytes long, while the padded object
  // of 4123 bytes is cut off inside its string and refused.
  const Case cases[] = {
      {"", 200, ""},
      {"  \n", 200, ""},
      {"null", 200, ""},
      {R"({"exitIp":")" + ip64 + "\"}", 200, ip64},
      {R"({"exitIp":")" + ip65 + "\"}", 400, ""},
      {R"({"requestId":")" + ip65 + "\"}", 400, ""},
      {R"({"exitIp":"a"} trailing junk)", 200, "a"},
      {R"({"exitIp":"a"})" + std::string(5000, ' '), 200, "a"},  // first value within the limit
      {R"({"exitIp":"a","pad":")" + std::string(4100, 'x') + "\"}", 400, ""},  // cut off by the limit
      {R"({"EXITIP":"b","other":{"x":[1,2]}})", 200, "b"},
      {R"({"exitIp":null})", 200, ""},
      {R"({"exitIp":5})", 400, ""},
      {R"({"exitIp":["a"]})", 400, ""},
      {R"(["a"])", 400, ""},
      {R"("text")", 400, ""},
      {"not json", 400, ""},
      {R"({"exitIp":"a")", 400, ""},
      {R"({"exitIp":"<b>&"})", 200, "<b>&"},
  };
  for (const auto& c : cases) {
    // Cuts the trace short, since two of the bodies run to thousands of characters.
    SCOPED_TRACE(c.body.substr(0, 80));
    Resp r = post("/api/v1/rooms/create", c.body);
    if (c.status != 200) {
      expectPlainError(r, c.status, "invalid request");
      continue;
    }
    ASSERT_EQ(r.status, 200u) << r.body;
    Json j = r.json();
    // A room without an exitIp must leave the field out, not send it as null or blank.
    EXPECT_EQ(j.contains("exitIp"), !c.exitIp.empty());
    if (!c.exitIp.empty()) {
      EXPECT_EQ(j["exitIp"], c.exitIp);
    }
  }
  // Looks at the raw body, because parsing turns the escapes back into plain characters and would
  // hide whether the relay wrote them.
  Resp esc = post("/api/v1/rooms/create", R"({"exitIp":"<b>&"})");
  EXPECT_NE(esc.body.find(R"("exitIp":"\u003cb\u003e\u0026")"), std::string::npos) << esc.body;
}

TEST_F(RelayTest, JoinIdLength) {
  // Checks both ends of the allowed range, 16 to 64, from inside and outside. Each length gets a
  // new room, because a successful join takes the operator's place and later joins would get 409.
  for (auto [len, ok] : {std::pair{15, false}, {16, true}, {64, true}, {65, false}}) {
    RoomRef r = create();
    Resp j = post("/api/v1/rooms/join", R"({"joinId":")" + std::string(len, 'j') + R"(","roomKey":")" + r.key + "\"}");
    if (ok) {
      EXPECT_EQ(j.status, 200u) << len;
    } else {
      expectPlainError(j, 400, "invalid join id");
    }
  }
}

// Each case is refused, so two rooms serve the whole table: w is still waiting and a is active. A
// case that succeeded could change a room for the cases after it.
TEST_F(RelayTest, Refusals) {
  RoomRef w = create();
  RoomRef a = active();
  struct Case {
    http::verb method;
    std::string target, body, authorization;
    unsigned status;
    std::string message;
  };
  // Differs from the joinId that joined() sends, so the join on the active room comes from a
  // second operator.
  const std::string jid = "fedcba9876543210fedcba9876543210";
  // The cases also fix the order of the checks. An unknown room gives 404 even with a foreign
  // token, a wrong token gives 403 before the missing upgrade is looked at, and the 400 about the
  // upgrade appears only when room and token are right. Tokens are tied to a role, and the scheme
  // must be spelled "Bearer": with "bearer" the right token is still refused.
  const Case cases[] = {
      {http::verb::get, "/api/v1/rooms/create", "", "", 405, "method not allowed"},
      {http::verb::put, "/api/v1/rooms/leave", "", "", 405, "method not allowed"},
      {http::verb::post, "/api/v1/rooms/join", R"({"joinId":")" + jid + R"(","roomKey":"ZZZZ-ZZZZ"})", "", 404,
       "room not found or expired"},
      {http::verb::post, "/api/v1/rooms/join", R"({"joinId":")" + jid + R"(","roomKey":"{akey}"})", "", 409,
       "room already has an operator"},
      {http::verb::post, "/api/v1/rooms/approve", R"({"roomKey":"{wkey}"})", "Bearer {whost}", 409,
       "invalid room state"},
      {http::verb::post, "/api/v1/rooms/approve", R"({"roomKey":"{akey}"})", "Bearer {apartner}", 403,
       "invalid room token"},
      {http::verb::post, "/api/v1/rooms/approve", R"({"roomKey":"{akey}"})", "bearer {ahost}", 403,
       "invalid room token"},
      {http::verb::get, "/api/v1/rooms/status?key={akey}", "", "", 403, "invalid room token"},
      {http::verb::get, "/api/v1/rooms/status?key=NOPE-NOPE", "", "Bearer {ahost}", 404,
       "room not found or expired"},
      {http::verb::post, "/api/v1/rooms/leave", R"({"roomKey":"{akey}"})", "Bearer x{ahost}", 403,
       "invalid room token"},
      {http::verb::get, "/ws/", "", "", 404, "404 page not found"},
      {http::verb::get, "/api/v1/rooms", "", "", 404, "404 page not found"},
      {http::verb::get, "/ws?key={akey}", "", "", 403, "invalid room token"},
      {http::verb::get, "/ws?key=NOPE-NOPE", "", "Bearer {ahost}", 404, "room not found or expired"},
      {http::verb::get, "/ws/relay/provider?key={wkey}", "", "Bearer {whost}", 409, "invalid room state"},
      {http::verb::get, "/ws/relay/provider?key={akey}", "", "Bearer {apartner}", 403, "invalid room token"},
      {http::verb::get, "/ws/relay/connect?key={akey}", "", "Bearer {ahost}", 403, "invalid room token"},
      {http::verb::get, "/ws/relay/connect?key={akey}", "", "Bearer {apartner}", 503,
       "host is not connected to the relay"},
      {http::verb::get, "/ws/relay/accept?key={akey}&id=0123", "", "Bearer {ahost}", 404, "unknown stream"},
      {http::verb::get, "/ws?key={akey}", "", "Bearer {ahost}", 400,
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' "
       "header"},
  };
  // Keys and tokens exist only at run time, so the table names them in braces and they are put in
  // just before each request. The braces of the JSON bodies stay, since only these five exact
  // names are replaced.
  auto fill = [&](std::string s) {
    s = replaceAll(s, "{wkey}", w.key);
    s = replaceAll(s, "{whost}", w.host);
    s = replaceAll(s, "{akey}", a.key);
    s = replaceAll(s, "{ahost}", a.host);
    return replaceAll(s, "{apartner}", a.partner);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.authorization);
    Headers h;
    // An empty authorization means that no header is sent, not a header without a value.
    if (!c.authorization.empty()) h.emplace_back("Authorization", fill(c.authorization));
    expectPlainError(request(ep, c.method, fill(c.target), fill(c.body), h), c.status, c.message);
  }
}

TEST_F(RelayTest, HandshakeRefusedByWebSocketLayer) {
  RoomRef r = create();
  // The token is right, so the refusal comes from the Origin check alone: the header's host must
  // be the Host the client connected to. The next dial sends the matching Origin and is let in.
  auto foreign = dial("/ws?key=" + r.key, r.host, {{"Origin", "http://evil.example"}});
  ASSERT_FALSE(foreign->ok());
  EXPECT_EQ(foreign->refused.status, 403u);
  EXPECT_EQ(foreign->refused.body,
            "request Origin \"http://evil.example\" is not authorized for Host \"" + ep.hostHeader() + "\"\n");

  auto same = dial("/ws?key=" + r.key, r.host, {{"Origin", "http://" + ep.hostHeader()}});
  EXPECT_TRUE(same->ok());

  // The answer to an unsupported version has to name the one the relay speaks, 13, so that a
  // client can tell what to offer.
  auto oldVersion = dial("/ws?key=" + r.key, r.host, {{"Sec-WebSocket-Version", "8"}});
  ASSERT_FALSE(oldVersion->ok());
  EXPECT_EQ(oldVersion->refused.status, 400u);
  EXPECT_EQ(oldVersion->refused.header("Sec-WebSocket-Version"), "13");
}

TEST_F(RelayTest, HintsAreDeliveredButNeverReplayed) {
  RoomRef r = create();
  auto hostHints = dial("/ws?key=" + r.key, r.host);
  ASSERT_TRUE(hostHints->ok());
  // A hint sent before the channel is registered is lost, so the join has to wait for this.
  waitForHints(r.key, "REQUESTER");
  Resp j = post("/api/v1/rooms/join", R"({"joinId":"0123456789abcdef","roomKey":")" + r.key + "\"}");
  r.partner = j.json()["token"];
  EXPECT_EQ(hostHints->read(), R"({"event":"join_request","roomKey":")" + r.key + "\"}");
  // Hints go out as text messages, whereas a spliced stream carries binary ones.
  EXPECT_TRUE(hostHints->lastText);

  // The partner connects after join_request went out. Its first read below has to be
  // join_approved; a replayed hint would come first and fail the test.
  auto partnerHints = dial("/ws?key=" + r.key, r.partner);
  ASSERT_TRUE(partnerHints->ok());
  waitForHints(r.key, "OPERATOR");
  post("/api/v1/rooms/approve", R"({"roomKey":")" + r.key + "\"}", auth(r.host));
  EXPECT_EQ(hostHints->read(), R"({"event":"join_approved","roomKey":")" + r.key + "\"}");
  EXPECT_EQ(partnerHints->read(), R"({"event":"join_approved","roomKey":")" + r.key + "\"}");
  post("/api/v1/rooms/leave", R"({"roomKey":")" + r.key + "\"}", auth(r.host));
  EXPECT_EQ(partnerHints->read(), R"({"event":"room_closed","roomKey":")" + r.key + "\"}");
}

// Runs the splice tests with one relay thread and with two, where the two halves of a stream can
// be served at the same time.
class SpliceTest : public RelayTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (useOutside()) {
      // An outside relay runs as it was started; one pass is enough.
      if (GetParam() != 1) GTEST_SKIP() << "thread count is the in-process relay's";
      return;
    }
    start(shortTiming(), GetParam());
  }
};

TEST_P(SpliceTest, LargeAndFragmentedPayloadsBothWays) {
  RoomRef r = active();
  Stream s = openStream(r);
  ASSERT_TRUE(s.host && s.host->ok());

  // Fixed seeds make payload and message sizes the same in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string up(5 << 20, '\0'), down(3 << 20, '\0');
  for (auto& ch : up) ch = static_cast<char>(rng());
  for (auto& ch : down) ch = static_cast<char>(rng());

  // Each client is used by one thread at a time: a writer thread feeds one
  // half while this thread drains the other.
  std::thread upWriter([&] {
    std::mt19937 sizes(11);
    for (size_t at = 0; at < up.size();) {
      // Messages hold 1 to 100000 bytes and the last is cut to what is left, so the 5242880 bytes
      // take at least 53 messages.
      size_t n = std::min<size_t>(up.size() - at, 1 + sizes() % 100000);
      if (!s.partner->writeBinary(std::string_view(up).substr(at, n))) return;
      at += n;
    }
  });
  // Only the byte sequence is compared; message boundaries need not survive the relay.
  std::string gotUp = s.host->readBytes(up.size());
  // partner has to be free again before this thread reads from it below.
  upWriter.join();
  std::thread downWriter([&] { s.host->writeBinary(down); });  // one message larger than any buffer
  std::string gotDown = s.partner->readBytes(down.size());
  downWriter.join();
  // Comparing inside EXPECT_TRUE makes a failure print the size instead of megabytes of random
  // bytes.
  EXPECT_TRUE(gotUp == up) << gotUp.size();
  EXPECT_TRUE(gotDown == down) << gotDown.size();
  if (!outside()) {
    EXPECT_EQ(streamSockets(r.key), 2u);
  }

  s.host->close();  // one half ends: the other goes too, and both are forgotten
  EXPECT_TRUE(s.partner->endsWithin(3s));
  if (!outside()) {
    EXPECT_TRUE(eventually([&] { return streamSockets(r.key) == 0; }));
  }
}

TEST_P(SpliceTest, TextMessageEndsTheStream) {
  RoomRef r = active();
  Stream s = openStream(r);
  ASSERT_TRUE(s.host && s.host->ok());
  // A binary message first shows that the splice works, so the ending below is the doing of the
  // text message.
  ASSERT_TRUE(s.partner->writeBinary("hello"));
  EXPECT_EQ(s.host->read(), "hello");
  ASSERT_TRUE(s.partner->writeText("bye"));
  EXPECT_TRUE(s.host->endsWithin(3s));
  EXPECT_TRUE(s.partner->endsWithin(3s));
}

// A client frame with the mask bit set and an all-zero key, so the payload
// goes out as it is.
std::string maskedFrame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f.append(4, '\0');
  f += payload;
  return f;
}

TEST_P(SpliceTest, BytesRightBeforeATextMessageStillArrive) {
  // One socket write carries a binary message larger than the relay's first
  // read of a frame and then a text message: the relay reads on into the
  // text, and the stream ends only after the binary bytes went out.
  RoomRef r = active();
  Stream s = openStream(r);
  ASSERT_TRUE(s.host && s.host->ok());
  std::string data(10000, '\0');
  // The values run 1, 8, 15 and so on, modulo 256. As 7 is odd, they repeat only after 256 bytes,
  // so data lost or shifted by less than that shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  const std::string wire = maskedFrame(0x2, data) + maskedFrame(0x1, "bye");
  boost::system::error_code ec;
  // Writes to the TCP socket below the WebSocket layer, because sending through the client would
  // make a separate write of each message.
  asio::write(s.partner->raw().next_layer(), asio::buffer(wire), ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(s.host->readBytes(data.size()) == data);
  EXPECT_TRUE(s.host->endsWithin(3s));
}

// An outside relay is tested only in the pass with value 1, so 1 must stay in this list.
INSTANTIATE_TEST_SUITE_P(Threads, SpliceTest, ::testing::Values(1, 2));

TEST_F(RelayTest, UnacceptedStreamIsGivenUpAndItsIdForgotten) {
  auto wait = outside() ? outsideTiming("streamWait") : std::optional(300ms);
  if (!wait) GTEST_SKIP() << "the outside relay waits the full 10 s for a host";
  if (!outside()) {
    // The relay from SetUp waits 5 s for a host. It is replaced before a room is made, since rooms
    // do not survive start.
    Timing t = shortTiming();
    t.streamWait = *wait;
    start(t);
  }
  RoomRef r = active();
  auto provider = dial("/ws/relay/provider?key=" + r.key, r.host);
  ASSERT_TRUE(eventually([&] { return status(r, r.host).json()["providerOnline"] == true; }));
  auto partner = dial("/ws/relay/connect?key=" + r.key, r.partner);
  ASSERT_TRUE(partner->ok());
  auto ann = provider->read();
  ASSERT_TRUE(ann);
  const std::string id = Json::parse(*ann)["stream"];
  // The host never accepts, so the relay has to close the partner's half by itself once the wait
  // is over; the 3 s are allowance for delays.
  EXPECT_TRUE(partner->endsWithin(*wait + 3s));
  // The id was real and the token is right, yet it must now be answered like an id that was never
  // given out.
  auto late = dial("/ws/relay/accept?key=" + r.key + "&id=" + id, r.host);
  ASSERT_FALSE(late->ok());
  expectPlainError(late->refused, 404, "unknown stream");
}

TEST_F(RelayTest, StreamIdsBelongToOneRoomAndAreTakenOnce) {
  RoomRef r = active(), other = active();
  auto provider = dial("/ws/relay/provider?key=" + r.key, r.host);
  auto otherProvider = dial("/ws/relay/provider?key=" + other.key, other.host);
  ASSERT_TRUE(eventually([&] { return status(r, r.host).json()["providerOnline"] == true; }));
  auto partner = dial("/ws/relay/connect?key=" + r.key, r.partner);
  const std::string id = Json::parse(*provider->read())["stream"];

  // The id is valid and the token belongs to this room's host, so only the tie between stream and
  // room can cause the 404.
  auto wrongRoom = dial("/ws/relay/accept?key=" + other.key + "&id=" + id, other.host);
  ASSERT_FALSE(wrongRoom->ok());
  EXPECT_EQ(wrongRoom->refused.status, 404u);
  auto host = dial("/ws/relay/accept?key=" + r.key + "&id=" + id, r.host);
  ASSERT_TRUE(host->ok());  // the other room's try left it waiting
  auto twice = dial("/ws/relay/accept?key=" + r.key + "&id=" + id, r.host);
  ASSERT_FALSE(twice->ok());
  EXPECT_EQ(twice->refused.status, 404u);
  // Data still passes, so neither refused accept harmed the spliced stream.
  ASSERT_TRUE(partner->writeBinary("x"));
  EXPECT_EQ(host->read(), "x");
}

TEST_F(RelayTest, StreamSocketLimit) {
  RoomRef r = active();
  auto provider = dial("/ws/relay/provider?key=" + r.key, r.host);
  ASSERT_TRUE(eventually([&] { return status(r, r.host).json()["providerOnline"] == true; }));
  std::vector<ClosablePtr> fillers;
  std::vector<std::unique_ptr<WsClient>> waiting;  // partner halves the host never takes
  if (!outside()) {
    auto room = heldRoom(r.key);
    // Adds one entry fewer than the cap, 511 for a cap of 512, which leaves a single slot for the
    // real connection below.
    for (size_t i = 0; i + 1 < kMaxRoomStreams; ++i) {
      fillers.push_back(std::make_shared<Dummy>());
      ASSERT_TRUE(srv->hub().track(room, fillers.back()));
    }
  } else {
    // Filling 512 sockets from outside takes a relay started with a smaller
    // cap for the test, and a stream wait long enough to hold them.
    auto cap = outsideTiming("maxStreams");
    if (!cap) GTEST_SKIP() << "the outside relay has the full cap of 512";
    // Each partner half takes one slot although no host accepts it. With a cap of 8 this opens 7
    // and leaves one free.
    for (int64_t i = 0; i + 1 < cap->count(); ++i) {
      waiting.push_back(dial("/ws/relay/connect?key=" + r.key, r.partner));
      ASSERT_TRUE(waiting.back()->ok()) << waiting.back()->refused.body;
    }
  }
  auto last = dial("/ws/relay/connect?key=" + r.key, r.partner);  // the 512th socket is allowed
  ASSERT_TRUE(last->ok());
  // One past the cap: the refusal comes as a plain HTTP answer in place of the handshake.
  auto refused = dial("/ws/relay/connect?key=" + r.key, r.partner);
  ASSERT_FALSE(refused->ok());
  expectPlainError(refused->refused, 429, "too many streams");
}

TEST_F(RelayTest, VanishedPeersFreeTheirStreamSockets) {
  // Both halves of spliced streams disappear without a closing handshake:
  // the relay must notice and forget their sockets. From outside, a room
  // filled to the stream cap takes new streams again once it has.
  size_t cap = kMaxRoomStreams;
  if (outside()) {
    auto c = outsideTiming("maxStreams");
    if (!c) GTEST_SKIP() << "the outside relay has the full cap of 512";
    cap = static_cast<size_t>(c->count());
  }
  RoomRef r = active();
  auto provider = dial("/ws/relay/provider?key=" + r.key, r.host);
  ASSERT_TRUE(eventually([&] { return status(r, r.host).json()["providerOnline"] == true; }));
  // A pair takes two slots, so cap / 2 pairs fill an outside room. In process the sockets can be
  // counted directly, and 4 pairs are enough.
  const size_t pairs = outside() ? cap / 2 : 4;
  std::vector<std::unique_ptr<WsClient>> halves;
  for (size_t i = 0; i < pairs; ++i) {
    halves.push_back(dial("/ws/relay/connect?key=" + r.key, r.partner));
    ASSERT_TRUE(halves.back()->ok()) << halves.back()->refused.body;
    // Each announcement is read before the next connect, so the id always belongs to the partner
    // half just opened.
    auto ann = provider->read();
    ASSERT_TRUE(ann);
    halves.push_back(dial("/ws/relay/accept?key=" + r.key + "&id=" + Json::parse(*ann)["stream"].get<std::string>(),
                          r.host));
    ASSERT_TRUE(halves.back()->ok()) << halves.back()->refused.body;
  }
  // An odd cap leaves one slot free: a cap of 7 gives 3 pairs and 6 sockets, so another connect
  // would be let in.
  if (outside() && cap % 2 == 0) {
    auto full = dial("/ws/relay/connect?key=" + r.key, r.partner);
    ASSERT_FALSE(full->ok());
    expectPlainError(full->refused, 429, "too many streams");
  }
  for (auto& h : halves) {
    boost::system::error_code ec;
    // Closes the TCP socket under the WebSocket layer, so no close frame is sent.
    h->raw().next_layer().close(ec);
  }
  if (!outside()) {
    EXPECT_TRUE(eventually([&] { return streamSockets(r.key) == 0; }));
  } else {
    // A refused try leaves nothing behind, so connecting can be repeated until the relay has freed
    // a slot.
    EXPECT_TRUE(eventually([&] { return dial("/ws/relay/connect?key=" + r.key, r.partner)->ok(); }));
  }
}

TEST_F(RelayTest, NewControlLinkReplacesTheOld) {
  RoomRef r = active();
  auto first = dial("/ws/relay/provider?key=" + r.key, r.host);
  ASSERT_TRUE(first->ok());
  auto second = dial("/ws/relay/provider?key=" + r.key, r.host);
  ASSERT_TRUE(second->ok());
  EXPECT_TRUE(first->endsWithin(3s));
  // The end of the old link must not mark the room as offline or remove its successor. The
  // announcement read from second below shows that the new link is the one in use.
  EXPECT_TRUE(eventually([&] { return status(r, r.host).json()["providerOnline"] == true; }));
  auto partner = dial("/ws/relay/connect?key=" + r.key, r.partner);
  ASSERT_TRUE(partner->ok());
  auto ann = second->read();
  ASSERT_TRUE(ann);
  EXPECT_TRUE(Json::parse(*ann).contains("stream"));
}

TEST_F(RelayTest, LeaveClosesStreamsAndControlLink) {
  RoomRef r = active();
  Stream s = openStream(r);
  ASSERT_TRUE(s.host && s.host->ok());
  // The room is the owner here: ending it has to end both stream halves and the control link,
  // though none of the three was closed by its client.
  ASSERT_EQ(post("/api/v1/rooms/leave", R"({"roomKey":")" + r.key + "\"}", auth(r.host)).status, 200u);
  EXPECT_TRUE(s.partner->endsWithin(3s));
  EXPECT_TRUE(s.host->endsWithin(3s));
  EXPECT_TRUE(s.provider->endsWithin(3s));
}

TEST_F(RelayTest, UnansweredPingsEndTheControlLink) {
  if (outside()) GTEST_SKIP() << "needs the in-process relay's ping period";
  Timing t = shortTiming();
  t.pingPeriod = 100ms;
  t.writeWait = 300ms;
  start(t);
  RoomRef r = active();
  auto provider = dial("/ws/relay/provider?key=" + r.key, r.host);
  ASSERT_TRUE(provider->ok());
  // While the client reads, its pongs keep the link up.
  std::atomic<bool> onlineWhileReading{false};
  // Asks from a second thread while the main thread is held in read, which is what lets the client
  // answer pings. At 800 ms several 100 ms ping periods and the 300 ms writeWait have passed, so
  // an unanswered link would already be down.
  std::thread probe([&] {
    std::this_thread::sleep_for(800ms);
    onlineWhileReading = status(r, r.host).json()["providerOnline"] == true;
  });
  provider->read(1200ms);
  probe.join();
  EXPECT_TRUE(onlineWhileReading);

  // Takes the place of the first link, so providerOnline now depends on this one alone.
  auto silent = dial("/ws/relay/provider?key=" + r.key, r.host);  // never reads, never pongs
  ASSERT_TRUE(silent->ok());
  EXPECT_TRUE(eventually([&] { return status(r, r.host).json()["providerOnline"] == false; }));
}

TEST_F(RelayTest, IncompleteHeadersAreDroppedAndHalfOpenSocketsDoNotHurt) {
  if (outside()) GTEST_SKIP() << "needs the in-process relay's header limit";
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> socks;
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    connectTo(*s, ep);
    // Half of the sockets send a header block without its closing blank line, and the other 150
    // send nothing. Both kinds have to be dropped.
    if (i % 2 == 0) asio::write(*s, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: x\r\n")));
    socks.push_back(std::move(s));
  }
  // With all 300 sockets still open, the relay has to go on answering ordinary requests.
  RoomRef r = active();
  EXPECT_EQ(status(r, r.partner).status, 200u);

  int ended = 0;
  char byte[1];
  for (auto& s : socks) {
    // Only an error counts as an ending, so a relay that sent even one byte before closing would
    // miss the count. The handlers run on this thread inside run_for, so they can share byte and
    // ended without a lock.
    s->async_read_some(asio::buffer(byte), [&](boost::system::error_code ec, size_t) {
      if (ec) ++ended;
    });
  }
  // Returns as soon as the last read has finished; 5 s is only the upper bound.
  io.run_for(5s);
  EXPECT_EQ(ended, 300);
}

TEST_F(RelayTest, CloseDoesNotWaitForPeersAndThePortIsReusable) {
  if (outside()) GTEST_SKIP() << "closes the in-process relay";
  RoomRef r = active();
  Stream s = openStream(r);
  ASSERT_TRUE(s.host && s.host->ok());
  asio::io_context io;
  tcp::socket halfOpen(io);
  connectTo(halfOpen, ep);
  const uint16_t was = ep.port;
  srv->Close();
  // A second Close has to be harmless.
  srv->Close();
  EXPECT_TRUE(s.partner->endsWithin(3s));
  // Binds the port just given up, while the clients of the old relay still hold their ends of the
  // connections.
  start(shortTiming(), 1, was);
  EXPECT_EQ(request(ep, http::verb::get, "/health").status, 200u);
}

// Leases and expiry with the relay's timings shortened: in process through
// Timing, from outside through the timings the relay was started with.
class RelayTiming : public RelayTest {
 protected:
  void SetUp() override {
    if (useOutside()) {
      // An outside relay must have been given all three timings, since the tests compute their
      // limits from them. The values set at the members apply in process only.
      auto l = outsideTiming("LeaseTTL"), w = outsideTiming("WaitingTTL"), a = outsideTiming("ActiveTTL");
      if (!l || !w || !a) GTEST_SKIP() << "the outside relay runs with the protocol's full timings";
      lease = *l, waitingTTL = *w, activeTTL = *a;
      return;
    }
    Timing t = shortTiming();
    t.LeaseTTL = lease;
    t.WaitingTTL = waitingTTL;
    t.ActiveTTL = activeTTL;
    // Expired rooms go at the next sweep, so a short interval keeps the measured times close to
    // the timings.
    t.sweepInterval = 100ms;
    start(t);
  }

  // Polls status with a token that proves nothing (no contact) until the
  // room is gone; how long that took, or none when it outlived `limit`.
  std::optional<std::chrono::milliseconds> goneAfter(const RoomRef& r, std::chrono::milliseconds limit,
                                                     const std::function<void()>& keepAlive = {}) {
    // Time runs from this call and not from the room's last contact, so a room can seem to go
    // slightly early. The tests allow 200 or 300 ms for that.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (keepAlive) keepAlive();
      // For this token 403 means that the room still exists and 404 that it is gone.
      Resp s = status(r, "not-a-token");
      if (s.status == 404) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }
      EXPECT_EQ(s.status, 403u) << s.body;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // The lease is shorter than both lifetimes, so without polling it ends a room first; the expiry
  // tests have to poll in order to reach the longer limits.
  std::chrono::milliseconds lease = 1500ms, waitingTTL = 3000ms, activeTTL = 2500ms;
  // Sweep period and a loaded machine's delays.
  static constexpr auto slack = 3s;
};

TEST_F(RelayTiming, AHostThatNeverPollsLosesItsRoom) {
  RoomRef r = create();
  // No side makes contact here. With the 1500 ms lease, the room has to go between 1300 ms and
  // about 4500 ms.
  auto gone = goneAfter(r, lease + slack);
  ASSERT_TRUE(gone) << "room outlived its lease";
  EXPECT_GE(*gone, lease - 200ms);
}

TEST_F(RelayTiming, ASilentPartnerEndsAnActiveRoomThoughTheHostPolls) {
  RoomRef r = active();
  auto provider = dial("/ws/relay/provider?key=" + r.key, r.host);
  ASSERT_TRUE(provider->ok()) << provider->refused.body;
  // Only the host renews its lease. The room must still end after the partner's, so each side of
  // an active room has to stay in touch by itself.
  auto gone = goneAfter(r, lease + slack, [&] { status(r, r.host); });
  ASSERT_TRUE(gone) << "room outlived the partner's lease";
  EXPECT_GE(*gone, lease - 200ms);
  expectPlainError(status(r, r.host), 404, "room not found or expired");
  EXPECT_TRUE(provider->endsWithin(3s)) << "the control link outlived its room";
}

TEST_F(RelayTiming, AWaitingRoomExpiresWhateverThePolling) {
  // Posts directly instead of calling create(), because the two time stamps of the answer are
  // needed.
  Resp c = post("/api/v1/rooms/create", R"({"exitIp":"","requestId":""})");
  ASSERT_EQ(c.status, 200u);
  auto created = Time::parse(c.json()["createdAt"].get<std::string>());
  auto expires = Time::parse(c.json()["expiresAt"].get<std::string>());
  ASSERT_TRUE(created && expires);
  EXPECT_EQ(*expires - *created, std::chrono::nanoseconds(waitingTTL));
  RoomRef r{c.json()["roomKey"], c.json()["token"], ""};
  // Polling keeps the 1500 ms lease alive, so only the 3000 ms waiting time can end the room. The
  // lower bound of 2700 ms below tells the two apart.
  auto gone = goneAfter(r, waitingTTL + slack, [&] { status(r, r.host); });
  ASSERT_TRUE(gone) << "room outlived its expiry";
  EXPECT_GE(*gone, waitingTTL - 300ms);
}

TEST_F(RelayTiming, APolledActiveRoomOutlivesItsExpiry) {
  RoomRef r = active();
  Resp first = status(r, r.host);
  ASSERT_EQ(first.status, 200u);
  // One second beyond activeTTL, so a room whose expiry stayed fixed would be gone before the loop
  // ends.
  const auto until = std::chrono::steady_clock::now() + activeTTL + 1s;
  Resp last;
  while (std::chrono::steady_clock::now() < until) {
    // Both sides poll in each round, since one silent side is enough to end an active room.
    ASSERT_EQ(status(r, r.partner).status, 200u);
    last = status(r, r.host);
    ASSERT_EQ(last.status, 200u) << last.body;
    std::this_thread::sleep_for(100ms);
  }
  auto before = Time::parse(first.json()["expiresAt"].get<std::string>());
  auto after = Time::parse(last.json()["expiresAt"].get<std::string>());
  ASSERT_TRUE(before && after);
  // Polling has to move the expiry itself. With 2500 ms it must advance by more than 1250 ms, well
  // within the 3500 ms the loop runs.
  EXPECT_GT(*after - *before, std::chrono::nanoseconds(activeTTL / 2));
}

}  // namespace
