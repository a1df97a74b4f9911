// The synchronisation loop and the supervision of the data plane: the
// one-minute rule (with a clock the test moves), answers about another
// room, the host's state following the relay, the exit checks and their
// warnings, and the wake-up signal.
#include <gtest/gtest.h>

#include "service/messages.hpp"
#include "service/wake_signal.hpp"
#include "host_fixture.hpp"
#include "service_fixture.hpp"

namespace veloway::service::testing {
namespace {

std::string syncError(const Service& s) {
  auto v = s.GetSession();
  return v ? v->Session.syncError : std::string("<no session>");
}

// Two passes of a 200 ms loop, with room to spare on a loaded machine.
void letPassesRun() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }

TEST_F(TwoSides, RelayLostForOverAMinuteRevokesAccessOnBothSides) {
  putGateInFront();
  makeServices(200ms, 200ms);
  reachVerified();

  gate->set(Gate::Mode::Refuse);
  ASSERT_TRUE(eventually([&] { return syncError(*host) == kSyncUnavailable; }, 10s)) << syncError(*host);
  ASSERT_TRUE(eventually([&] { return syncError(*partner) == kSyncUnavailable; }, 10s)) << syncError(*partner);

  // 50 seconds without contact: still on.
  clock.advance(50s);
  letPassesRun();
  ASSERT_TRUE(host->GetSession());
  ASSERT_TRUE(partner->GetSession());

  // One accepted answer in between starts the minute again.
  gate->set(Gate::Mode::Pass);
  ASSERT_TRUE(eventually([&] { return syncError(*host).empty() && syncError(*partner).empty(); }, 10s));
  gate->set(Gate::Mode::Refuse);
  ASSERT_TRUE(eventually([&] { return syncError(*host) == kSyncUnavailable; }, 10s));
  clock.advance(50s);
  letPassesRun();
  ASSERT_TRUE(host->GetSession());
  ASSERT_TRUE(partner->GetSession());

  clock.advance(11s);
  ASSERT_TRUE(eventually([&] { return !host->GetSession() && !partner->GetSession(); }, 10s));
  EXPECT_EQ(host->LastEnded()->Reason, kReasonLostContact);
  EXPECT_EQ(host->LastEnded()->Results,
            (std::vector<StepResult>{{std::string(kStepStopSharingCut), true, false, ""}}));
  EXPECT_EQ(partner->LastEnded()->Reason, kReasonLostContact);
  EXPECT_EQ(partner->LastEnded()->Results, (std::vector<StepResult>{{std::string(kStepClosePort), true, false, ""},
                                                                     {std::string(kStepQuitChrome), true, true, ""}}));
}

TEST_F(TwoSides, ExitCheckWarnings) {
  makeServices(200ms, 200ms);
  auto created = host->CreateRoom(proxy.address());
  ASSERT_TRUE(created) << created.error().message();
  // The host's proxy now leaves by another node.
  internet.http.route("/exit", Reply{200, "203.0.113.99"});
  ASSERT_TRUE(partner->JoinRoom(created->Invite));
  ASSERT_TRUE(eventually([&] { return roomState(*host) == room::State::PendingApproval; }, 10s));
  ASSERT_TRUE(host->ApproveJoin());
  ASSERT_TRUE(eventually([&] { return netState(*partner) == "VERIFIED"; }, 20s)) << netState(*partner);
  auto v = partner->GetSession();
  EXPECT_EQ(v->Network.ExitIP, "203.0.113.99");
  EXPECT_EQ(v->Network.Warning, "Exit IP differs from the host's (203.0.113.7); their proxy may rotate nodes.");

  // The exit equals the partner's own address: only that warning, although
  // it also differs from the expected one.
  internet.http.route("/partner-ip", Reply{200, "203.0.113.99"});
  // Past the next check of a verified exit (30 s) and the public-address cache (60 s).
  clock.advance(61s);
  ASSERT_TRUE(eventually([&] { return partner->GetSession()->Network.Warning == kSameIPWarning; }, 20s))
      << partner->GetSession()->Network.Warning;
  EXPECT_EQ(partner->GetSession()->Network.DirectIP, "203.0.113.99");
}

TEST_F(TwoSides, LostExitAfterVerifiedBlocksThenRecovers) {
  makeServices(200ms, 200ms);
  reachVerified();
  ASSERT_TRUE(partner->LaunchChrome(""));

  internet.http.route("/exit", Reply{500, "down"});
  clock.advance(31s);
  ASSERT_TRUE(eventually([&] { return netState(*partner) == "FAILED"; }, 20s)) << netState(*partner);
  auto v = partner->GetSession();
  EXPECT_EQ(v->Network.Message, kLostHostNetwork);
  EXPECT_EQ(v->Network.ExitIP, kHostExit);  // kept from the last good check
  auto launch = partner->LaunchChrome("");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().message(), "the host's network is not verified yet; browser stays blocked");

  // A failed check is followed by another about 4 s later.
  internet.http.route("/exit", Reply{200, kHostExit});
  clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return netState(*partner) == "VERIFIED"; }, 20s)) << netState(*partner);
  EXPECT_EQ(partner->GetSession()->Network.Message, "");
}

TEST_F(TwoSides, FirstExitCheckFailureSaysWhy) {
  internet.http.route("/exit", Reply{200, kHostExit});
  makeServices(200ms, 200ms);
  auto created = host->CreateRoom(proxy.address());
  ASSERT_TRUE(created) << created.error().message();
  internet.http.route("/exit", Reply{500, "down"});
  ASSERT_TRUE(partner->JoinRoom(created->Invite));
  ASSERT_TRUE(eventually([&] { return roomState(*host) == room::State::PendingApproval; }, 10s));
  ASSERT_TRUE(host->ApproveJoin());
  // In its first seconds the tunnel's failures are no result: still verifying.
  ASSERT_TRUE(eventually([&] { return !partner->GetSession()->Network.CheckedAt.isZero(); }, 20s));
  EXPECT_EQ(netState(*partner), "CONNECTING");
  EXPECT_TRUE(partner->GetSession()->Network.Starting);
  clock.advance(9s);
  ASSERT_TRUE(eventually([&] { return netState(*partner) == "FAILED"; }, 20s)) << netState(*partner);
  EXPECT_FALSE(partner->GetSession()->Network.Starting);
  const std::string msg = partner->GetSession()->Network.Message;
  EXPECT_TRUE(msg.starts_with(std::string(kNoInternetThroughHost))) << msg;
  EXPECT_FALSE(partner->GetSession()->Network.CheckedAt.isZero());
}

TEST_F(TwoSides, HostProxyThatDiesCutsThePartnerOff) {
  auto dying = std::make_unique<Microsocks>();
  makeServices(200ms, 200ms);
  reachVerified(dying->address());
  dying.reset();
  clock.advance(31s);
  ASSERT_TRUE(eventually([&] { return netState(*partner) == "FAILED"; }, 20s)) << netState(*partner);
  EXPECT_EQ(partner->GetSession()->Network.Message, kLostHostNetwork);
  // The session itself goes on; the relay still knows it.
  EXPECT_EQ(roomState(*partner), room::State::Active);
  EXPECT_EQ(roomState(*host), room::State::Active);
}

using Following = OnFakeRelay;

TEST_F(Following, HostGoesFromWaitingToActiveInOnePassAndShares) {
  relay.on("status", Answer{200, roomBody(kFakeKey, "ACTIVE")});
  auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(100); });
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  ASSERT_TRUE(eventually([&] { return roomState(*svc) == room::State::Active; }, 5s));
  EXPECT_EQ(netState(*svc), "SHARING");
}

TEST_F(Following, AnswerAboutAnotherRoomConfirmsNothing) {
  relay.on("status", Answer{200, roomBody("WXYZ-2345", "ACTIVE")});
  auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(100); });
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  ASSERT_TRUE(eventually([&] { return relay.count("status") >= 3; }, 5s));
  EXPECT_EQ(roomState(*svc), room::State::Waiting);

  // A minute of such answers has not renewed the contact: the first
  // failure after it ends the session.
  clock.advance(61s);
  relay.on("status", Answer{500, "down"});
  ASSERT_TRUE(eventually([&] { return !svc->GetSession(); }, 5s));
  EXPECT_EQ(svc->LastEnded()->Reason, kReasonLostContact);
}

TEST_F(Following, GarbageFromTheRelayIsAFailureNotAnEnd) {
  relay.on("status", Answer{200, "<html>"});
  auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(100); });
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  ASSERT_TRUE(eventually([&] { return syncError(*svc) == kSyncUnavailable; }, 5s));
  relay.on("status", Answer{200, roomBody(kFakeKey, "PENDING_APPROVAL")});
  ASSERT_TRUE(eventually([&] { return roomState(*svc) == room::State::PendingApproval; }, 5s));
  EXPECT_EQ(syncError(*svc), "");
}

TEST(Wake, OnePendingSignalAtMost) {
  WakeSignal w;
  for (int i = 0; i < 5; ++i) w.notify();
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  EXPECT_EQ(w.waitUntil(soon()), WakeSignal::Woken::Signal);
  EXPECT_EQ(w.waitUntil(soon()), WakeSignal::Woken::Timeout);
  w.notify();
  w.stop();
  EXPECT_EQ(w.waitUntil(soon()), WakeSignal::Woken::Stopped);
  EXPECT_EQ(w.waitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)), WakeSignal::Woken::Stopped);
}

}  // namespace
}  // namespace veloway::service::testing
