// Joining a room: the invite and its relay, the shortcut for the same
// invite, the relay's answers and what the user is told, the join id, and
// the retry rules.
#include <gtest/gtest.h>

#include "service/messages.hpp"
#include "service/retry_rules.hpp"
#include "signaling/http_error.hpp"
#include "host_fixture.hpp"
#include "tunnel/secret_invite.hpp"

namespace veloway::service::testing {
namespace {

using Joining = OnFakeRelay;

// A fresh secret is drawn on each call, so a test that needs the same invite twice must keep the
// returned string. An empty relayURL gives an invite without a relay part, which sends the service
// to its own default relay.
std::string inviteFor(const std::string& key, const std::string& relayURL) {
  return tunnel::FormatInvite(key, tunnel::NewSecret(), relayURL);
}

// The rows go from text that has no invite shape at all to a well-formed invite that names no
// relay. Each must fail with its own text, because the user acts on that text: paste again, ask
// the host, or correct the address.
TEST_F(Joining, InviteAndRelayAddressChecks) {
  auto svc = make();
  const std::string secret = tunnel::NewSecret().String();
  struct Case {
    std::string invite, want;
  };
  const Case cases[] = {
      {"hello", "this is not an invite code"},
      {std::string(kFakeKey) + "-ABC", "invite code is incomplete: paste the full code from the host"},
      {std::string(kFakeKey) + "-" + secret + "@", "invite code is incomplete: the relay address after @ is missing"},
      {std::string(kFakeKey) + "-" + secret + "@http://relay.example",
       "the relay address in this invite is invalid: the Worker URL must start with https://"},
      {std::string(kFakeKey) + "-" + secret + "@https://relay.example/path",
       "the relay address in this invite is invalid: use only the Worker address, e.g. "
       "https://tarnwick-relay.your-name.workers.dev"},
      // No relay part, and this build has no default relay.
      {std::string(kFakeKey) + "-" + secret,
       "this invite has no relay address and this build has no default relay; ask the host for the full invite"},
  };
  // One service takes the whole table. A refused invite must therefore leave no session behind, or
  // the next row would get "leave the current session first" instead of its own message.
  for (const Case& c : cases) {
    auto r = svc->JoinRoom(c.invite);
    ASSERT_FALSE(r) << c.invite;
    EXPECT_EQ(r.error().message(), c.want) << c.invite;
  }
  // The checks come before the join request, so after six refusals the fake relay has still seen
  // no join.
  EXPECT_EQ(relay.count("join"), 0);
}

// A session is tied to the invite that opened it. Repeating that invite is a way back to the
// running session, while another invite or a new room must wait until the user has left.
TEST_F(Joining, SameInviteAgainShowsTheSessionAnotherIsRefused) {
  auto svc = make();
  const std::string invite = inviteFor(kFakeKey, relay.url());
  auto first = svc->JoinRoom(invite);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Session.state, room::State::PendingApproval);
  EXPECT_EQ(first->Session.role, room::Role::Operator);
  EXPECT_EQ(first->Session.exitIP, kHostExit);
  EXPECT_EQ(first->Network.ExpectedExitIP, kHostExit);
  // The invite holds the tunnel secret and is the host's to hand out, so the partner's JSON leaves
  // the field out instead of sending it empty.
  EXPECT_FALSE(toJson(*first).contains("invite"));
  // The spaces and the newline stand for a careless paste and are trimmed before the comparison.
  // The count of 1 below shows that the second call was answered from the session in memory,
  // without another join request.
  auto again = svc->JoinRoom("  " + invite + "\n");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(relay.count("join"), 1);

  auto other = svc->JoinRoom(inviteFor("WXYZ-2345", relay.url()));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "leave the current session first");
  auto create = svc->CreateRoom(proxy.address());
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message(), "leave the current session first");
  // The partner holds the Operator role, and approval belongs to the host, so the call is refused
  // even though the room is pending.
  auto approve = svc->ApproveJoin();
  ASSERT_FALSE(approve);
  EXPECT_EQ(approve.error().message(), "unauthorized action");
  // The browser stays shut before approval.
  auto launch = svc->LaunchChrome("");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(), "browser is only available to an approved participant");
}

// The refusal works in this direction too: a host with an open room cannot become a partner. The
// host is refused the browser with the same words as a partner who is not yet approved.
TEST_F(Joining, HostCannotJoin) {
  auto svc = make();
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  auto r = svc->JoinRoom(inviteFor(kFakeKey, relay.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "leave the current session first");
  auto launch = svc->LaunchChrome("");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(), "browser is only available to an approved participant");
}

TEST_F(Joining, RelayAnswersDecideTheMessage) {
  struct Case {
    Answer answer;
    // False builds an invite without a relay part, so the request goes to PublicURL. Both kinds of
    // row reach the same fake relay, and only the wording differs: "cannot reach the host's relay
    // ..." when the invite named it, plain "join room: ..." when it did not.
    bool relayInInvite;
    std::string want;  // with {relay} for the relay's address
  };
  // 404, 403 and 530 share one message, 409 has its own, and a 500 is passed on with its status
  // and body. The three rows with status 200 are refused for their content: another room's key, a
  // state a joined room cannot have, and a missing token.
  const Case cases[] = {
      {{404, "no room"}, true, "room not found or expired"},
      {{403, "no"}, true, "room not found or expired"},
      {{530, "edge"}, true, "room not found or expired"},
      {{409, "taken"}, true, "this room already has another participant"},
      {{500, "oops"}, true, "cannot reach the host's relay {relay}: signaling HTTP 500: oops"},
      {{500, "oops"}, false, "join room: signaling HTTP 500: oops"},
      {{200, roomBody("WXYZ-2345", "PENDING_APPROVAL", kPartnerToken)}, true, "invalid server room response"},
      {{200, roomBody(kFakeKey, "WAITING", kPartnerToken)}, true, "invalid server room response"},
      {{200, roomBody(kFakeKey, "PENDING_APPROVAL")}, true,
       "signaling server is outdated (no room token); redeploy tarnwick-server"},
  };
  // The row without a relay in its invite needs this default. Without it the join would stop at
  // "this build has no default relay" and never meet the 500.
  auto svc = make([&](Options& o) { o.PublicURL = relay.url(); });
  int asked = 0;
  for (const Case& c : cases) {
    relay.on("join", c.answer);
    const std::string invite = inviteFor(kFakeKey, c.relayInInvite ? relay.url() : "");
    auto r = svc->JoinRoom(invite);
    ASSERT_FALSE(r) << c.want;
    std::string want = c.want;
    // The relay's address is known only at run time, so the table holds a placeholder. The 7 is
    // the length of "{relay}".
    if (auto at = want.find("{relay}"); at != std::string::npos) want.replace(at, 7, relay.url());
    EXPECT_EQ(r.error().message(), want);
    // No session may remain after a refusal, and the next row depends on it, since a leftover
    // session would block its join.
    EXPECT_FALSE(svc->GetSession());
    // An answer is never asked again on a relay that is not a quick tunnel.
    EXPECT_EQ(relay.count("join"), ++asked) << c.want;
  }
  // A token that would go into headers as received: refused, no session.
  for (const std::string& token : {kPartnerToken + "\\r\\nX-Injected: 1", std::string("not-a-token")}) {
    // The doubled backslashes put JSON escapes into the body, so the first token contains a real
    // carriage return and line feed once parsed. The second has no control characters and is
    // refused for its form alone.
    relay.on("join", Answer{200, roomBody(kFakeKey, "PENDING_APPROVAL", token)});
    auto r = svc->JoinRoom(inviteFor(kFakeKey, ""));
    ASSERT_FALSE(r) << token;
    EXPECT_EQ(r.error().message(), "join room: the relay's answer has a \"token\" that is not a relay token");
    EXPECT_FALSE(svc->GetSession());
  }
}

// The join id lets a relay recognise a repeated join as the same partner. It must stay the same
// for one room on one relay and change when either of them changes. The 500 answers keep the
// service without a session, so it can go on joining.
TEST_F(Joining, JoinIdKeptForTheSameRoomOnTheSameRelay) {
  relay.on("join", Answer{500, "later"});
  FakeRelay otherRelay;
  otherRelay.on("join", Answer{500, "later"});
  auto svc = make();
  // This invite and the next carry different secrets but the same room key and relay. Their ids
  // must still match, so the secret plays no part in choosing the id.
  ASSERT_FALSE(svc->JoinRoom(inviteFor(kFakeKey, relay.url())));
  ASSERT_FALSE(svc->JoinRoom(inviteFor(kFakeKey, relay.url())));
  ASSERT_FALSE(svc->JoinRoom(inviteFor("WXYZ-2345", relay.url())));
  ASSERT_FALSE(svc->JoinRoom(inviteFor("WXYZ-2345", otherRelay.url())));
  const auto ids = idsOf("join", "joinId");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[2], ids[1]);
  // idsOf reads the fixture's relay only, so the bodies sent to the second relay are parsed here.
  const auto otherIDs = [&] {
    std::vector<std::string> out;
    for (const auto& r : otherRelay.requests("join")) out.push_back((*parseJson(r.body))["joinId"].get<std::string>());
    return out;
  }();
  ASSERT_EQ(otherIDs.size(), 1u);
  // Both joins were for room WXYZ-2345, so only the change of relay can account for the new id.
  EXPECT_NE(otherIDs[0], ids[2]);
}

TEST_F(Joining, RelayThatDoesNotAnswerIsAskedThreeTimes) {
  relay.on("join", Answer{.hang = true});
  // Each attempt against the hanging relay ends by this limit, so 200 ms keeps three of them
  // short.
  auto svc = make([](Options& o) { o.SignalingOptions.requestLimit = std::chrono::milliseconds(200); });
  auto r = svc->JoinRoom(inviteFor(kFakeKey, relay.url()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("cannot reach the host's relay " + relay.url() + ": "))
      << r.error().message();
  EXPECT_EQ(relay.count("join"), 3);
}

// ACTIVE is accepted as the answer to a join, whereas WAITING is refused in the table above. The
// partner then skips the pending state, and the tunnel has to start from within JoinRoom.
TEST_F(Joining, HostApprovedBeforeTheJoin) {
  relay.on("join", Answer{200, roomBody(kFakeKey, "ACTIVE", kPartnerToken)});
  auto svc = make();
  auto r = svc->JoinRoom(inviteFor(kFakeKey, relay.url()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Session.state, room::State::Active);
  // The tunnel port opened in the same call and the first check started.
  EXPECT_EQ(r->Network.State, "CONNECTING");
  EXPECT_EQ(r->Network.Message, kVerifying);
  // Approval alone does not open the browser. The exit must be verified first, and the message
  // differs from the one before approval so that the user knows what is being waited for.
  auto launch = svc->LaunchChrome("");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(), "the host's network is not verified yet; browser stays blocked");
}

// The number after the error, or after the quick-tunnel flag, is the attempt that has just failed,
// and the last one is the limit. With a limit of 3, attempts 1 and 2 may be followed by another
// and attempt 3 may not.
TEST(RetryRules, Table) {
  // An error built from plain text carries no HTTP status, which is how the rules tell "no answer"
  // from an answer.
  const Error noAnswer("connection refused");
  const auto status = [](int s) { return signaling::HTTPError{s, ""}.toError(); };
  // Creation: only no answer is retried, up to three attempts.
  EXPECT_TRUE(retryCreate(noAnswer, 1, 3));
  EXPECT_TRUE(retryCreate(noAnswer, 2, 3));
  EXPECT_FALSE(retryCreate(noAnswer, 3, 3));
  EXPECT_FALSE(retryCreate(status(500), 1, 3));
  EXPECT_FALSE(retryCreate(status(530), 1, 3));
  // Joining a quick-tunnel relay: 530 and no answer, up to six attempts.
  for (int n = 1; n < 6; ++n) {
    EXPECT_TRUE(retryJoin(status(530), true, n, 6)) << n;
    EXPECT_TRUE(retryJoin(noAnswer, true, n, 6)) << n;
  }
  EXPECT_FALSE(retryJoin(status(530), true, 6, 6));
  // 404 and 500 come from a relay that was reached, so they are final even on a quick tunnel. Of
  // the statuses tried here, only 530 is worth asking again.
  EXPECT_FALSE(retryJoin(status(404), true, 1, 6));
  EXPECT_FALSE(retryJoin(status(500), true, 1, 6));
  // Any other relay: an answer is final.
  EXPECT_FALSE(retryJoin(status(530), false, 1, 3));
  EXPECT_TRUE(retryJoin(noAnswer, false, 2, 3));
  EXPECT_FALSE(retryJoin(noAnswer, false, 3, 3));
  // The waits: 0.5, 1, 1.5, 2 and 2.5 seconds.
  EXPECT_EQ(retryWait(1), std::chrono::milliseconds(500));
  EXPECT_EQ(retryWait(5), std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace veloway::service::testing
