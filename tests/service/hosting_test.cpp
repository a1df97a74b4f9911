// Creating a room and approving the partner: the proxy checks, the relay
// picked by mode, the creation retries and request id, the checks on the
// relay's answer, and approval against a session that moves on.
#include <gtest/gtest.h>

#include "service/messages.hpp"
#include "service/this_machine.hpp"
#include "host_fixture.hpp"

namespace veloway::service::testing {
namespace {

using Creating = OnFakeRelay;

// Drives CreateRoom and ApproveJoin on one service and checks exact messages, the session left
// behind and the number of requests the relay received. A proxy that fails its checks must stop
// the creation before the relay is asked for a room, and a refused answer must leave no session.
// Tests for the custom relay get their service from make(); those for public and quick mode save
// their own choice and build the options themselves. The approval tests first let a status pass
// move the session to PendingApproval, since ApproveJoin is refused before that.
TEST_F(Creating, EmptyProxyAddressMeansTheUsualLocalPort) {
  auto svc = make([](Options& o) { o.ExitIPURLs = {"http://127.0.0.1:1/exit"}; });
  auto r = svc->CreateRoom("  ");
  ASSERT_FALSE(r);
  // Whatever answers on that port here, the probe went there.
  EXPECT_TRUE(r.error().message().starts_with("local proxy 127.0.0.1:7890 is not a working SOCKS5/mixed port: ") ||
              r.error().message() == "proxy 127.0.0.1:7890 accepts connections but cannot reach the internet")
      << r.error().message();
  EXPECT_EQ(relay.count("create"), 0);
}

TEST_F(Creating, ProxyChecks) {
  {
    auto svc = make();
    // Relies on nothing listening on port 1, so the connection itself fails.
    auto r = svc->CreateRoom("127.0.0.1:1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("local proxy 127.0.0.1:1 is not a working SOCKS5/mixed port: "))
        << r.error().message();
  }
  {
    // The proxy works here but the exit address service cannot be reached through it, which gives
    // the second message.
    auto svc = make([&](Options& o) { o.ExitIPURLs = {"http://127.0.0.1:1/exit"}; });
    // The space and the line break are trimmed: the expected message holds the bare address.
    auto r = svc->CreateRoom(" " + proxy.address() + "\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "proxy " + proxy.address() + " accepts connections but cannot reach the internet");
  }
  EXPECT_EQ(relay.count("create"), 0);
}

TEST_F(Creating, ProxyExitEqualToOwnAddressWarnsButCreates) {
  auto svc = make([&](Options& o) { o.PublicIPURLs = {internet.exitURL()}; });
  auto r = svc->CreateRoom(proxy.address());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Network.Warning, sameExitWarningText());
  EXPECT_EQ(r->Network.DirectIP, kHostExit);
}

TEST_F(Creating, SecondCreateShowsTheRoomThatExists) {
  auto svc = make();
  auto first = svc->CreateRoom(proxy.address());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Session.roomKey, kFakeKey);
  // The id is built from the room key in lower case; the "room_x" in the relay's answer is not
  // used.
  EXPECT_EQ(first->Session.id, "room_abcd-efgh");
  EXPECT_EQ(first->Relay, relay.url().substr(7));
  // This address would fail the proxy check, so success shows that the existing room is returned
  // without probing it.
  auto second = svc->CreateRoom("127.0.0.1:1");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Invite, first->Invite);
  EXPECT_EQ(second->Session.proxyAddress, proxy.address());
  EXPECT_EQ(relay.count("create"), 1);
  // The relay's times replace the local ones.
  EXPECT_EQ(second->Session.expiresAt.utc().rfc3339Nano(), "2026-12-16T07:30:00Z");
}

TEST_F(Creating, RelayThatAnswersWithAnErrorIsAskedOnce) {
  // An HTTP error is still an answer, so the creation is not retried, unlike the silent relay in
  // the next test.
  relay.on("create", Answer{500, "boom"});
  auto svc = make();
  auto r = svc->CreateRoom(proxy.address());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "your Cloudflare Worker (" + relay.url() + ") did not respond: signaling HTTP 500: boom");
  EXPECT_EQ(relay.count("create"), 1);
  EXPECT_FALSE(svc->GetSession());
}

TEST_F(Creating, RelayThatDoesNotAnswerIsAskedThreeTimes) {
  relay.on("create", Answer{.hang = true});
  // Limits each attempt to 300 ms, so that all three end quickly.
  auto svc = make([](Options& o) { o.SignalingOptions.requestLimit = std::chrono::milliseconds(300); });
  auto r = svc->CreateRoom(proxy.address());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("your Cloudflare Worker (" + relay.url() + ") did not respond: "))
      << r.error().message();
  const auto t = relay.times("create");
  ASSERT_EQ(t.size(), 3u);
  // Each wait (0.5 s, then 1 s) comes on top of the 300 ms the attempt itself
  // took. The times are arrivals at the relay, so a first connection slower
  // than the next one shortens the gap a little: 50 ms of slack, far below
  // what a missing wait would take away.
  EXPECT_GE(t[1] - t[0], std::chrono::milliseconds(750));
  // The attempt's 300 ms and the 1 s wait make 1300 ms, less the slack 1250; the first gap is 300
  // plus 500, less 50, so 750.
  EXPECT_GE(t[2] - t[1], std::chrono::milliseconds(1250));
}

TEST_F(Creating, AnswersThatAreNotARoomOrCarryNoToken) {
  struct Case {
    std::string body;
    std::string want;
  };
  // A new room must be WAITING and have a key, and the third body lacks the id and the times. The
  // last body is a proper room without a token, which gets a message of its own.
  const Case cases[] = {
      {roomBody(kFakeKey, "ACTIVE", kHostToken), "invalid server room response"},
      {roomBody("", "WAITING", kHostToken), "invalid server room response"},
      {R"({"roomKey":"ABCD-EFGH","state":"WAITING","token":")" + kHostToken + "\"}", "invalid server room response"},
      {roomBody(kFakeKey, "WAITING"), "signaling server is outdated (no room token); redeploy tarnwick-server"},
  };
  // One service takes all the bodies in turn. A session left by one case would make the next
  // CreateRoom return that room instead of failing.
  auto svc = make();
  for (const Case& c : cases) {
    relay.on("create", Answer{200, c.body});
    auto r = svc->CreateRoom(proxy.address());
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
    EXPECT_FALSE(svc->GetSession());
  }
  // A token or room key that would go into headers and addresses as received.
  for (const std::string& body :
       {roomBody(kFakeKey, "WAITING", kHostToken + "\\r\\nX-Injected: 1"), roomBody("ABCD-EFGH/x", "WAITING", kHostToken)}) {
    // In the first body the backslashes reach the relay's JSON as escapes, so the parsed token
    // would contain a real line break; in the second the key contains a slash.
    relay.on("create", Answer{200, body});
    auto r = svc->CreateRoom(proxy.address());
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message().ends_with("that is not a relay token") ||
                r.error().message().ends_with("that is not a room key"))
        << r.error().message();
    EXPECT_FALSE(svc->GetSession());
  }
  // A 200 that is not JSON is reported like a relay that did not respond.
  relay.on("create", Answer{200, "<html>not json</html>"});
  auto garbage = svc->CreateRoom(proxy.address());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with("your Cloudflare Worker (")) << garbage.error().message();
}

TEST_F(Creating, RequestIdKeptAfterFailureRenewedAfterSuccess) {
  relay.on("create", Answer{500, "later"});
  auto svc = make();
  ASSERT_FALSE(svc->CreateRoom(proxy.address()));
  relay.on("create", Answer{200, roomBody(kFakeKey, "WAITING", kHostToken)});
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  // The room must be left first; otherwise the third CreateRoom would return it and send no
  // request with a new id.
  ASSERT_FALSE(svc->LeaveRoom().empty());
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  const auto ids = idsOf("create", "requestId");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0].size(), 32u);
  // The attempt after the failure repeats the id, while the one after a success gets another.
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[2], ids[1]);
}

TEST_F(Creating, PublicModeInviteHasNoRelayPart) {
  saveRelayChoice(dir, "public");
  Options o = baseOptions(internet, dir, clock, "/host-ip");
  // Both trailing slashes must be removed, as the next check compares with the plain address.
  o.PublicURL = relay.url() + "//";
  auto svc = NewService(std::move(o));
  EXPECT_EQ(svc->PublicURL, relay.url());
  auto r = svc->CreateRoom(proxy.address());
  ASSERT_TRUE(r) << r.error().message();
  // The '@' separates the room part of an invite from the relay's host, so a public invite has
  // none.
  EXPECT_EQ(r->Invite.find('@'), std::string::npos) << r->Invite;
  EXPECT_EQ(r->Relay, "");
  auto j = toJson(*r);
  // An empty relay is left out of the JSON rather than written as an empty string.
  EXPECT_FALSE(j.contains("relay"));
  EXPECT_TRUE(j.contains("invite"));
}

TEST_F(Creating, QuickModeRefusedWithoutStarterAndStartFailureReported) {
  saveRelayChoice(dir, "quick");
  {
    // baseOptions leaves StartQuick empty, which is the case of having no starter.
    Options o = baseOptions(internet, dir, clock, "/host-ip");
    auto svc = NewService(std::move(o));
    auto r = svc->CreateRoom(proxy.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "quick tunnel is unavailable in this build: choose My Cloudflare Worker under Relay");
  }
  {
    Options o = baseOptions(internet, dir, clock, "/host-ip");
    std::string seenCache, seenProxy;
    // Fails on purpose after noting its arguments: the settings folder serves as the cache, and
    // the proxy is the one given to CreateRoom.
    o.StartQuick = [&](const Context&, const std::string& cache,
                       const std::string& proxyAddr) -> Result<std::unique_ptr<QuickRelay>> {
      seenCache = cache;
      seenProxy = proxyAddr;
      return fail("cloudflared not found");
    };
    auto svc = NewService(std::move(o));
    auto r = svc->CreateRoom(proxy.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "start temporary Cloudflare tunnel: cloudflared not found");
    EXPECT_EQ(seenCache, dir.str());
    EXPECT_EQ(seenProxy, proxy.address());
  }
}

TEST_F(Creating, QuickModeTalksLocallyAndInvitesPublicly) {
  saveRelayChoice(dir, "quick");
  auto record = std::make_shared<QuickRecord>();
  Options o = baseOptions(internet, dir, clock, "/host-ip");
  // The starter reports two addresses: the service talks to the first, and the invite names the
  // second without its scheme.
  o.StartQuick = fixedQuickStarter(record, relay.url(), "https://blue-sky.trycloudflare.com");
  auto svc = NewService(std::move(o));
  auto r = svc->CreateRoom(proxy.address());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Invite.ends_with("@blue-sky.trycloudflare.com")) << r->Invite;
  EXPECT_EQ(r->Relay, "blue-sky.trycloudflare.com");
  EXPECT_EQ(svc->Signaling->URL(), relay.url());
  EXPECT_EQ(relay.count("create"), 1);
  // The temporary relay has to stay open for as long as the room uses it.
  EXPECT_EQ(record->closed.load(), 0);
}

TEST_F(Creating, FailureAfterQuickStartClosesTheTemporaryRelay) {
  saveRelayChoice(dir, "quick");
  auto record = std::make_shared<QuickRecord>();
  // The relay answers 200 but sends no token, so the creation fails only after the temporary relay
  // has started.
  relay.on("create", Answer{200, roomBody(kFakeKey, "WAITING")});
  {
    Options o = baseOptions(internet, dir, clock, "/host-ip");
    o.StartQuick = fixedQuickStarter(record, relay.url(), "https://blue-sky.trycloudflare.com");
    auto svc = NewService(std::move(o));
    auto r = svc->CreateRoom(proxy.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "signaling server is outdated (no room token); redeploy tarnwick-server");
    // Checked while the service still exists, so the close comes from the failed creation and not
    // from its destructor.
    EXPECT_EQ(record->closed.load(), 1);
  }
  {
    Options o = baseOptions(internet, dir, clock, "/host-ip");
    // An empty local address makes the creation fail although the starter succeeded.
    o.StartQuick = fixedQuickStarter(record, "", "https://blue-sky.trycloudflare.com");
    auto svc = NewService(std::move(o));
    auto r = svc->CreateRoom(proxy.address());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no relay configured");
    // The record is shared by both blocks, so this second failure brings the count from 1 to 2.
    EXPECT_EQ(record->closed.load(), 2);
  }
}

// A host's streams carry their own window only where the relay may not
// hold a fast sender back: a Worker, or a relay whose kind stays unknown.
// Asking never costs the room.
TEST_F(Creating, StreamsAreWindowedUnlessTheRelayHoldsSendersBack) {
  struct Case {
    std::string name;
    Answer health;
    bool windowed;
  };
  // Only a health record that answers without the worker mark gives false; a 404 or silence counts
  // as unknown and gives true.
  const std::vector<Case> cases = {
      {"the project's relay", Answer{200, R"({"activeRooms":1,"protocol":2,"status":"ok","time":"2026-12-17T07:00:00Z"})"},
       false},
      {"a Worker", Answer{200, R"({"activeRooms":1,"protocol":2,"status":"ok","worker":true})"}, true},
      {"a Worker of another protocol", Answer{200, R"({"protocol":3,"status":"ok","worker":true})"}, true},
      {"no health record", Answer{404, "not found"}, true},
      {"a health check that never ends", Answer{.hang = true}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    relay.on("health", tc.health);
    // Each case needs a new service, because one that already has a room would return it.
    auto svc = make();
    const auto began = std::chrono::steady_clock::now();
    auto r = svc->CreateRoom(proxy.address());
    ASSERT_TRUE(r) << r.error().message();
    // The bound matters for the hanging health check, which must not hold the creation up without
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(svc->HostStreamsWindowed(), tc.windowed);
  }
  // The app's own relay behind a quick tunnel is the project's relay.
  saveRelayChoice(dir, "quick");
  // The cases above have already asked for health, so the final check compares with this count and
  // not with zero.
  const int asked = relay.count("health");
  // This answer would turn windowing on if it were read, so the false below also shows that it was
  // not.
  relay.on("health", Answer{200, R"({"protocol":2,"status":"ok","worker":true})"});
  Options o = baseOptions(internet, dir, clock, "/host-ip");
  o.StartQuick = fixedQuickStarter(std::make_shared<QuickRecord>(), relay.url(), "https://blue-sky.trycloudflare.com");
  auto svc = NewService(std::move(o));
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  EXPECT_FALSE(svc->HostStreamsWindowed());
  EXPECT_EQ(relay.count("health"), asked);
}

using Approving = OnFakeRelay;

TEST_F(Approving, RefusedWithoutAJoinRequest) {
  auto svc = make();
  auto none = svc->ApproveJoin();
  ASSERT_FALSE(none);
  // Without a session the refusal speaks of the room; with a room still waiting it speaks of the
  // missing join request. Neither reaches the relay.
  EXPECT_EQ(none.error().message(), "room not found");
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  auto waiting = svc->ApproveJoin();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), "no join request to approve");
  EXPECT_EQ(relay.count("approve"), 0);
}

TEST_F(Approving, RelayAnswersDecideTheMessage) {
  // The creation answer still says WAITING; it is the next status pass that brings the session to
  // PendingApproval.
  relay.on("status", Answer{200, roomBody(kFakeKey, "PENDING_APPROVAL")});
  auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(50); });
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  ASSERT_TRUE(eventually([&] { return roomState(*svc) == room::State::PendingApproval; }, 5s));

  relay.on("approve", Answer{500, "busy"});
  auto busy = svc->ApproveJoin();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "signaling HTTP 500: busy");

  // A 410 gets a message of its own, while the 500 above is passed on with the relay's text.
  relay.on("approve", Answer{410, "gone"});
  auto gone = svc->ApproveJoin();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "the room is no longer available");
  // Neither failure moves the session, so the approval can be tried again.
  EXPECT_EQ(roomState(*svc), room::State::PendingApproval);
}

TEST_F(Approving, SessionThatEndsDuringTheRequestIsNotMarkedActive) {
  // Atomic because one handler sets it and another reads it, and the two requests may overlap.
  std::atomic<bool> approveSeen{false};
  relay.on("status", [&](const SeenRequest&) {
    return approveSeen ? Answer{404, "gone"} : Answer{200, roomBody(kFakeKey, "PENDING_APPROVAL")};
  });
  // The flag turns status into a 404 at once, while the approval's own answer is held for 1500 ms.
  // At 50 ms a pass, the session ends well before that answer arrives.
  relay.on("approve", [&](const SeenRequest&) {
    approveSeen = true;
    return Answer{200, "{}", std::chrono::milliseconds(1500)};
  });
  auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(50); });
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  ASSERT_TRUE(eventually([&] { return roomState(*svc) == room::State::PendingApproval; }, 5s));

  auto r = svc->ApproveJoin();
  ASSERT_FALSE(r);
  // The relay did accept the approval, so the refusal comes from checking the session again after
  // the answer.
  EXPECT_EQ(r.error().message(), "session changed during approval");
  EXPECT_FALSE(svc->GetSession());
  auto end = svc->LastEnded();
  ASSERT_TRUE(end);
  // A status of 404 ends the session as if the partner had gone, and closing the room is not among
  // its steps.
  EXPECT_EQ(end->Reason, kReasonPartnerGone);
  // Sharing never started.
  EXPECT_EQ(end->Results, (std::vector<StepResult>{{std::string(kStepStopSharing), true, true, ""}}));
}

}  // namespace
}  // namespace veloway::service::testing
