// Room requests against fake relays: what goes on the wire, how answers and
// failures come back, and when a request is tried a second time.
#include <gtest/gtest.h>

#include <thread>

#include "scripted_relay.hpp"
#include "signaling/client.hpp"

namespace veloway::signaling {
namespace {

using namespace std::chrono_literals;
using testing::Act;
using testing::ScriptedRelay;
using testing::Step;

// 48 lower-case hex digits, the form that create and join accept as an issued token. The malformed
// tokens further down are derived from it.
constexpr const char* kToken = "00112233445566778899aabbccddeeff0011223344556677";

// Passes the key and token checks of create and join, so one answer serves all five operations. It
// ends in a line feed, which the test of the 201 answer has to allow for.
std::string okRoom() { return testing::roomJSON("ABCD-EFGH", "WAITING", kToken, "REQUESTER"); }

// One room operation, run the way the session service runs it.
struct Operation {
  std::string name;
  // Reduces the result to success or error, so that operations returning a room and those
  // returning only a status can share one loop.
  std::function<Status(Client&, const Context&)> run;
};

std::vector<Operation> allOperations() {
  // Throws the room away and keeps the error. The lambdas below copy this helper, because the
  // returned operations outlive the local variable.
  auto drop = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  return {
      {"create", [=](Client& c, const Context& ctx) { return drop(c.CreateRoom(ctx, "203.0.113.7", "req1")); }},
      {"join", [=](Client& c, const Context& ctx) { return drop(c.JoinRoom(ctx, "ABCD-EFGH", "join-0123456789abcdef")); }},
      {"approve", [](Client& c, const Context& ctx) { return c.ApproveRoom(ctx, "ABCD-EFGH", "tok"); }},
      {"leave", [](Client& c, const Context& ctx) { return c.LeaveRoom(ctx, "ABCD-EFGH", "tok"); }},
      {"status", [=](Client& c, const Context& ctx) { return drop(c.GetRoomStatus(ctx, "ABCD-EFGH", "tok")); }},
  };
}

TEST(SignalingRequests, WireFormOfEachOperation) {
  struct Case {
    std::string name;
    std::function<Status(Client&)> run;
    std::string method, target, body, authorization;
  };
  const Context ctx;
  auto drop = [](auto r) -> Status {
    if (!r) return fail(r.error());
    return {};
  };
  std::vector<Case> cases = {
      {"create", [&](Client& c) { return drop(c.CreateRoom(ctx, "203.0.113.7", "req<1>")); }, "POST",
       "/api/v1/rooms/create", R"({"exitIp":"203.0.113.7","requestId":"req\u003c1\u003e"})", ""},
      {"join", [&](Client& c) { return drop(c.JoinRoom(ctx, "ABCD-EFGH", "0123456789abcdef")); }, "POST",
       "/api/v1/rooms/join", R"({"joinId":"0123456789abcdef","roomKey":"ABCD-EFGH"})", ""},
      {"approve", [&](Client& c) { return c.ApproveRoom(ctx, "ABCD-EFGH", "tok1"); }, "POST",
       "/api/v1/rooms/approve", R"({"roomKey":"ABCD-EFGH"})", "Bearer tok1"},
      {"leave", [&](Client& c) { return c.LeaveRoom(ctx, "ABCD-EFGH", "tok2"); }, "POST", "/api/v1/rooms/leave",
       R"({"roomKey":"ABCD-EFGH"})", "Bearer tok2"},
      {"status with token", [&](Client& c) { return drop(c.GetRoomStatus(ctx, "ab/c d+&", "tok3")); }, "GET",
       "/api/v1/rooms/status?key=ab%2Fc+d%2B%26", "", "Bearer tok3"},
      {"status without token", [&](Client& c) { return drop(c.GetRoomStatus(ctx, "ABCD-EFGH", "")); }, "GET",
       "/api/v1/rooms/status?key=ABCD-EFGH", "", ""},
      {"leave without token", [&](Client& c) { return c.LeaveRoom(ctx, "ABCD-EFGH", ""); }, "POST",
       "/api/v1/rooms/leave", R"({"roomKey":"ABCD-EFGH"})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedRelay relay({Step{Act::Answer, 200, okRoom()}});
    // The two extra slashes must not show up in the target, which is compared as a whole below.
    auto client = NewClient(relay.url() + "//", nullptr);
    ASSERT_TRUE(tc.run(*client)) << tc.name;
    auto seen = relay.requests();
    // Exactly one request also shows that a success is not sent again; the assertion guards the
    // indexing that follows.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, tc.method);
    EXPECT_EQ(seen[0].target, tc.target);
    EXPECT_EQ(seen[0].body, tc.body);
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    // An empty token means no Authorization header at all, not an empty one. The hint channel
    // differs here: it sends the header even then.
    if (tc.authorization.empty()) {
      EXPECT_FALSE(seen[0].has("authorization"));
    } else {
      EXPECT_EQ(seen[0].headers["authorization"], tc.authorization);
    }
  }
}

TEST(SignalingRequests, AddressKeptWithoutTrailingSlashes) {
  ScriptedRelay relay({Step{Act::Answer, 200, R"({"success":true})"}});
  auto client = NewClient(relay.url() + "///", nullptr);
  EXPECT_EQ(client->URL(), relay.url());
  EXPECT_TRUE(client->IsConfigured());
  // Moves the client to an address other than the relay's. If LeaveRoomAt used the current
  // address, the request would not reach the relay and the count below would stay at zero.
  client->SetURL("http://127.0.0.1:1/");
  EXPECT_EQ(client->URL(), "http://127.0.0.1:1");

  // LeaveRoomAt goes to the address it is given, not the current one.
  ASSERT_TRUE(client->LeaveRoomAt(Context(), relay.url() + "/", "K", "t"));
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_EQ(relay.requests()[0].target, "/api/v1/rooms/leave");
}

TEST(SignalingRequests, NoAddressSendsNothing) {
  auto client = NewClient("", nullptr);
  EXPECT_FALSE(client->IsConfigured());
  for (const auto& op : allOperations()) {
    auto st = op.run(*client, Context());
    ASSERT_FALSE(st) << op.name;
    EXPECT_TRUE(st.error().is(errNoServer)) << op.name;
    EXPECT_EQ(st.error().message(), "no signaling server configured");
  }
  // A lone slash is trimmed to nothing, so it counts as having no address.
  auto st = client->LeaveRoomAt(Context(), "/", "K", "t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errNoServer));
}

TEST(SignalingRequests, RoomRecordDecoded) {
  ScriptedRelay relay({Step{Act::Answer, 200,
                        R"({"id":"room_abcd-efgh","roomKey":"ABCD-EFGH","state":"ACTIVE","exitIp":"198.51.100.4",)"
                        R"("createdAt":"2026-12-16T08:00:00.25+01:00","expiresAt":"2026-12-17T07:00:00Z",)"
                        R"("providerOnline":true,"operatorJoined":true,"role":"OPERATOR","extra":[1,2]})"
                        "\n"}});
  auto client = NewClient(relay.url(), nullptr);
  auto room = client->GetRoomStatus(Context(), "ABCD-EFGH", "tok");
  ASSERT_TRUE(room) << room.error().message();
  EXPECT_EQ(room->ID, "room_abcd-efgh");
  EXPECT_EQ(room->RoomKey, "ABCD-EFGH");
  EXPECT_EQ(room->State, "ACTIVE");
  EXPECT_EQ(room->ExitIP, "198.51.100.4");
  // Compares instants, not text: 08:00:00.25 at +01:00 is 07:00:00.25 UTC, and the quarter second
  // must survive. The unknown "extra" field in the answer is ignored.
  EXPECT_EQ(room->CreatedAt, *Time::parse("2026-12-16T07:00:00.25Z"));
  EXPECT_EQ(room->ExpiresAt.rfc3339(), "2026-12-17T07:00:00Z");
  EXPECT_TRUE(room->ProviderOnline);
  EXPECT_TRUE(room->OperatorJoined);
  EXPECT_EQ(room->Token, "");
  EXPECT_EQ(room->Role, "OPERATOR");
}

TEST(SignalingRequests, UndecodableSuccessIsAnError) {
  struct Case {
    std::string name, body;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"not JSON", "<html>hello</html>"},
      {"not an object", "[1,2]"},
      {"state of wrong type", R"({"roomKey":"K","state":5})"},
      {"bad time", R"({"roomKey":"K","createdAt":"yesterday"})"},
  };
  for (const auto& tc : cases) {
    ScriptedRelay relay({Step{Act::Answer, 200, tc.body}});
    auto client = NewClient(relay.url(), nullptr);
    auto room = client->CreateRoom(Context(), "", "");
    EXPECT_FALSE(room) << tc.name;
    // An HTTPError stands for an answer with a status other than 200, so a 200 that cannot be
    // decoded has to be a different kind of error. The check is guarded because a room accepted by
    // mistake has no error to look at.
    if (!room) {
      EXPECT_EQ(room.error().as<HTTPError>(), nullptr) << tc.name;
    }
  }
}

// A token and a room key issued by a relay end up in Authorization headers
// and addresses: an answer that issues anything but the protocol's forms is
// refused whole, by create and by join alike.
TEST(SignalingRequests, IssuedTokenAndKeyMustHaveTheProtocolsForm) {
  const std::string goodKey = "ABCD-EFGH";
  struct Case {
    std::string name, key, token;
    std::string want;  // empty: accepted
  };
  // These texts are compared whole, so rewording the client's messages means changing them here
  // too. They name the offending field without repeating its value.
  const std::string badToken = "the relay's answer has a \"token\" that is not a relay token";
  const std::string badKey = "the relay's answer has a \"roomKey\" that is not a room key";
  // A doubled backslash in these strings is a JSON escape once roomJSON has pasted it in, so the
  // body stays valid JSON and the client decodes a real line break. The line feed case drops one
  // digit to make room for it, which keeps the decoded token at 48 characters. Likewise
  // "ABCD/../x" and "ABCDEFGHI" have nine characters like a good key, so a check of the length
  // alone would let them through.
  const std::vector<Case> cases = {
      {"protocol's forms", goodKey, kToken, ""},
      {"no token (an outdated relay)", goodKey, "", ""},
      {"token with a header after it", goodKey, std::string(kToken) + "\\r\\nX-Injected: 1", badToken},
      {"token with a line feed", goodKey, "\\n" + std::string(kToken).substr(1), badToken},
      {"token in upper case", goodKey, "00112233445566778899AABBCCDDEEFF0011223344556677", badToken},
      {"token one short", goodKey, std::string(kToken).substr(1), badToken},
      {"token one long", goodKey, std::string(kToken) + "0", badToken},
      {"token with a space", goodKey, "0011223344556677 8899aabbccddeeff00112233445566", badToken},
      {"key with a path", "ABCD/../x", kToken, badKey},
      {"key with a query", "ABCD-EF?x", kToken, badKey},
      {"key in lower case", "abcd-efgh", kToken, badKey},
      {"key with digits outside base32", "ABCD-EF01", kToken, badKey},
      {"key with a line break", "ABCD-EFGH\\r\\n", kToken, badKey},
      {"key without its hyphen", "ABCDEFGHI", kToken, badKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = testing::roomJSON(c.key, "WAITING", c.token, "REQUESTER");
    // Two steps, one for the create and one for the join below; both get the same body.
    ScriptedRelay relay({Step{Act::Answer, 200, body}, Step{Act::Answer, 200, body}});
    auto client = NewClient(relay.url(), nullptr);
    auto created = client->CreateRoom(Context().withTimeout(5s), "", "");
    auto joined = client->JoinRoom(Context().withTimeout(5s), goodKey, "0123456789abcdef0123456789abcdef");
    for (const auto* r : {&created, &joined}) {
      if (c.want.empty()) {
        ASSERT_TRUE(*r) << r->error().message();
        // For the case without a token this expects an empty string: a missing token is accepted,
        // a malformed one is not.
        EXPECT_EQ((*r)->Token, c.token);
      } else {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().message(), c.want);
      }
    }
  }
}

TEST(SignalingRequests, NonSuccessAnswersBecomeHTTPErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string message;
  };
  // The order of cutting and trimming matters. The first 256 bytes are two spaces and 254 x, and
  // trimming leaves 254; trimming first would have left 256.
  const std::string longBody = "  " + std::string(300, 'x');
  // Only 200 counts as success, so even a 201 with a good room record is an error. That record is
  // 256 bytes long plus its line feed, so it just fits the cut. A longer roomJSON or okRoom would
  // break the expected message.
  std::vector<Case> cases = {
      {"created", 201, okRoom(), "signaling HTTP 201: " + okRoom().substr(0, okRoom().size() - 1)},
      {"no content", 204, "", "signaling HTTP 204"},
      {"empty not found", 404, "", "signaling HTTP 404"},
      {"message trimmed", 409, " \n room already has an operator\n", "signaling HTTP 409: room already has an operator"},
      {"long body cut to 256 bytes then trimmed", 500, longBody, "signaling HTTP 500: " + std::string(254, 'x')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedRelay relay({Step{Act::Answer, tc.status, tc.body}});
    auto client = NewClient(relay.url(), nullptr);
    // The operations share one relay with a single step, so that step has to answer all five
    // requests.
    for (const auto& op : allOperations()) {
      auto st = op.run(*client, Context());
      ASSERT_FALSE(st) << op.name;
      EXPECT_EQ(st.error().message(), tc.message) << op.name;
      const HTTPError* h = st.error().as<HTTPError>();
      ASSERT_NE(h, nullptr) << op.name;
      EXPECT_EQ(h->Status, tc.status);
    }
  }
}

TEST(SignalingRequests, EndlessErrorBodyIsCutNotBuffered) {
  ScriptedRelay relay({Step{Act::EndlessBody, 502, ""}});
  auto client = NewClient(relay.url(), nullptr);
  auto st = client->ApproveRoom(Context(), "K", "t");
  ASSERT_FALSE(st);
  const HTTPError* h = st.error().as<HTTPError>();
  ASSERT_NE(h, nullptr) << st.error().message();
  EXPECT_EQ(h->Status, 502);
  // The body has no end, so the client must stop reading once it has its 256 bytes instead of
  // waiting for the rest.
  EXPECT_EQ(h->Body, std::string(256, 'x'));
}

TEST(SignalingRequests, DroppedConnectionRetriedOnce) {
  struct Case {
    std::string name;
    Act fault;
  };
  std::vector<Case> cases = {
      {"reset", Act::Reset},
      {"closed without an answer", Act::CloseQuietly},
      {"answer cut off", Act::CutBody},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      // The first attempt meets the fault and the second gets the room, so success here proves
      // that there was a retry.
      ScriptedRelay relay({Step{tc.fault}, Step{Act::Answer, 200, okRoom()}});
      auto client = NewClient(relay.url(), nullptr);
      auto room = client->CreateRoom(Context(), "", "r");
      ASSERT_TRUE(room) << room.error().message();
      EXPECT_EQ(room->RoomKey, "ABCD-EFGH");
      auto seen = relay.requests();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].body, seen[1].body);  // the same body sent again
      // Both times are taken by the server as it accepts, so their distance includes the client's
      // wait before the second attempt. An immediate retry would fail this.
      EXPECT_GE(relay.server().acceptedAt(1) - relay.server().acceptedAt(0), 340ms);
    }
    {
      // Failing twice: the second failure is returned, no third attempt.
      ScriptedRelay relay({Step{tc.fault}});
      auto client = NewClient(relay.url(), nullptr);
      auto st = client->LeaveRoom(Context(), "K", "t");
      ASSERT_FALSE(st);
      // No complete answer arrived, so there is no HTTPError, not even when the answer was cut off
      // partway.
      EXPECT_EQ(st.error().as<HTTPError>(), nullptr);
      EXPECT_EQ(relay.requests().size(), 2u);
      if (tc.fault == Act::Reset) {
        // The first letter is left out so that both "Connection reset" and "connection reset"
        // match.
        EXPECT_NE(st.error().message().find("onnection reset"), std::string::npos) << st.error().message();
      }
    }
  }
}

TEST(SignalingRequests, OtherFailuresNotRetried) {
  // A retry would have to wait this long first; none of these may wait.
  ClientOptions slowRetry;
  // Must stay well above the 20 s bounds below, which tell a call that waited for a retry from one
  // that returned directly.
  slowRetry.retryDelay = 30s;

  // A port that refuses connections: take one and close it again.
  std::string refusedURL;
  {
    // The relay exists only to obtain a port; it is gone at the end of this block, before the
    // client connects. Its step is never used.
    ScriptedRelay gone({Step{}});
    refusedURL = gone.url();
  }
  auto client = NewClient(refusedURL, nullptr, slowRetry);
  auto start = std::chrono::steady_clock::now();
  auto st = client->LeaveRoom(Context(), "K", "t");
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(st.error().as<HTTPError>(), nullptr);
  EXPECT_NE(st.error().message().find(refusedURL), std::string::npos) << st.error().message();

  // An expired context sends nothing at all.
  ScriptedRelay relay({Step{Act::Reset}});
  auto live = NewClient(relay.url(), nullptr, slowRetry);
  // A timeout of zero has passed before the call begins. The relay would reset any connection, so
  // the deadline error together with zero requests shows that nothing was tried.
  Context expired = Context().withTimeout(0s);
  st = live->LeaveRoom(expired, "K", "t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errDeadlineExceeded)) << st.error().message();
  EXPECT_EQ(relay.requests().size(), 0u);

  // A context that ends while the first attempt fails stops the retry.
  Context caller = Context().withCancel();
  // Cancels only after the first request has reached the relay. Whether this falls in the failing
  // attempt or in the 30 s wait after it, the call must return early without a second request.
  std::thread canceller([&] {
    relay.waitRequests(1);
    caller.cancel();
  });
  start = std::chrono::steady_clock::now();
  st = live->LeaveRoom(caller, "K", "t");
  // Joined before the assertion, because a failing ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(relay.requests().size(), 1u);
}

TEST(SignalingRequests, SlowRelayBoundedByCallerAndLimit) {
  ScriptedRelay relay({Step{Act::Hang}});

  auto client = NewClient(relay.url(), nullptr);
  auto st = client->ApproveRoom(Context().withTimeout(200ms), "K", "t");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errDeadlineExceeded)) << st.error().message();

  Context caller = Context().withCancel();
  std::thread canceller([&] {
    // Waits for two because the approve call above was already the first request to this relay.
    relay.waitRequests(2);
    caller.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto room = client->GetRoomStatus(caller, "K", "t");
  canceller.join();
  ASSERT_FALSE(room);
  EXPECT_TRUE(room.error().is(errCanceled)) << room.error().message();
  // Far below the request limit: cancelling does not wait for the network.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The client's own limit applies with a caller that never ends.
  ClientOptions shortLimit;
  // The caller's context has no deadline, so only this limit can end the call. Its error must not
  // be errDeadlineExceeded, which is kept for the caller's own deadline as in the first part of
  // this test.
  shortLimit.requestLimit = 200ms;
  auto limited = NewClient(relay.url(), nullptr, shortLimit);
  st = limited->LeaveRoom(Context(), "K", "t");
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(errDeadlineExceeded));
  EXPECT_NE(st.error().message().find("timed out"), std::string::npos) << st.error().message();
}

TEST(SignalingRequests, ConcurrentCallersAndAddressChanges) {
  ScriptedRelay relay({Step{Act::Answer, 200, okRoom()}});
  auto client = NewClient(relay.url(), nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        // Counted in an atomic because four threads report here; the total is checked once they
        // have been joined.
        if (!client->GetRoomStatus(Context().withTimeout(5s), "ABCD-EFGH", "tok")) ++failures;
      }
    });
  }
  // The address set is the relay's own with a slash added, so a request lands on the same relay
  // whichever moment it reads the address. URL() must never show the slash, not even briefly.
  for (int j = 0; j < 50; ++j) {
    client->SetURL(relay.url() + "/");
    // EXPECT rather than ASSERT: leaving the function here would destroy threads that are still
    // running.
    EXPECT_EQ(client->URL(), relay.url());
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with ten calls each make 40. A lost request or an unneeded retry would change the
  // number.
  EXPECT_EQ(relay.requests().size(), 40u);
}

}  // namespace
}  // namespace veloway::signaling
