// Ending sessions: the closure on the relay and its retries, the temporary
// relay's steps, the shutdown hook's cap, and Close.
#include <gtest/gtest.h>

#include "service/messages.hpp"
#include "host_fixture.hpp"
#include "service_fixture.hpp"

namespace veloway::service::testing {
namespace {

using Leaving = OnFakeRelay;

// Each test brings a session up, ends it through LeaveRoom, ServiceShutdown, Close or the
// partner's leave, and compares the reported steps with what the relay saw. The Leaving tests run
// one service against FakeRelay, whose answer for a route can be replaced while the service runs;
// the TwoSides and QuickHost tests use the two-service stage. Step lists are compared whole, so
// their order counts: sharing, then the room, then the temporary relay. The constant here is the
// sharing step of a host that never shared: successful, but marked as skipped.
const StepResult kSkippedSharing{std::string(kStepStopSharing), true, true, ""};

TEST_F(Leaving, FailedClosureIsQueuedAndRetriedUntilTheRelayAnswers) {
  relay.on("leave", Answer{500, "busy"});
  // At 100 ms a pass, the three requests awaited below fit easily into their 5 s.
  auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(100); });
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  const auto steps = svc->LeaveRoom();
  const std::vector<StepResult> want = {
      kSkippedSharing, {std::string(kStepCloseRoom), false, false, std::string(kCloseRoomRetry)}};
  EXPECT_EQ(steps, want);
  // The record of the ended session must hold the same list that LeaveRoom returned.
  EXPECT_EQ(svc->LastEnded()->Results, want);

  // Retried on every pass.
  ASSERT_TRUE(eventually([&] { return relay.count("leave") >= 3; }, 5s));
  // A relay that no longer knows the room ends the retries.
  relay.on("leave", Answer{404, "no room"});
  // FakeRelay counts a request and picks its handler under one lock, so a request beyond this
  // count has been given the 404.
  const int before = relay.count("leave");
  ASSERT_TRUE(eventually([&] { return relay.count("leave") > before; }, 5s));
  const int settled = relay.count("leave");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(relay.count("leave"), settled + 1);  // at most a pass already under way
  // The grace for a late pass is over; the next 500 ms would hold about five passes, so an equal
  // count means the retries have ended.
  const int after = relay.count("leave");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(relay.count("leave"), after);
  const auto sent = relay.requests("leave");
  // The retry still carries the host token, although the session has already ended.
  EXPECT_EQ(sent.back().headers.at("authorization"), "Bearer " + kHostToken);
}

TEST_F(Leaving, RoomAlreadyGoneCountsAsClosed) {
  // The 404 meets the very first attempt here, and the step succeeds without the retry text.
  relay.on("leave", Answer{404, "no room"});
  auto svc = make();
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  EXPECT_EQ(svc->LeaveRoom(),
            (std::vector<StepResult>{kSkippedSharing, {std::string(kStepCloseRoom), true, false, ""}}));
}

TEST_F(Leaving, UnansweredClosureIsTriedAgainOnTheNextPass) {
  relay.on("leave", Answer{.hang = true});
  auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(100); });
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  const auto steps = svc->LeaveRoom();  // gives up after 3 s
  // Asserted before steps[1] is read, since a shorter list would be indexed past its end.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_FALSE(steps[1].Success);
  relay.on("leave", Answer{200, "{}"});
  // The unanswered request was counted on arrival, so a count of 2 needs one retry.
  ASSERT_TRUE(eventually([&] { return relay.count("leave") >= 2; }, 10s));
  const int settled = relay.count("leave");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(relay.count("leave"), settled + 1);
}

TEST_F(Leaving, ShutdownWaitsAtMostFiveSecondsForTheLeave) {
  // make() would save the custom relay, so this test saves its own choice and builds its options
  // by hand.
  saveRelayChoice(dir, "quick");
  Options o = baseOptions(internet, dir, clock, "/host-ip");
  std::atomic<bool> starting{false}, release{false};
  // A creation stuck in starting the temporary relay holds the operation
  // lock, so the leave of the shutdown cannot begin.
  o.StartQuick = [&](const Context& ctx, const std::string&,
                     const std::string&) -> Result<std::unique_ptr<QuickRelay>> {
    starting = true;
    // The loop ends when the test sets release or when sleepFor returns false.
    while (!release && ctx.sleepFor(std::chrono::milliseconds(10))) {
    }
    return fail("stopped");
  };
  auto svc = NewService(std::move(o));
  std::thread creator([&] { (void)svc->CreateRoom(proxy.address()); });
  // Without this wait the shutdown could take the operation lock first and return early.
  ASSERT_TRUE(eventually([&] { return starting.load(); }, 10s));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(svc->ServiceShutdown());
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound proves that the shutdown did wait, with 100 ms of slack under the five
  // seconds.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
  // Set before the join, because the creator may still be polling it; the service is destroyed
  // only once that thread has left CreateRoom.
  release = true;
  creator.join();
  svc.reset();
}

TEST_F(Leaving, ShutdownLeavesTheSessionAndStopsTheLoop) {
  auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(100); });
  ASSERT_TRUE(svc->CreateRoom(proxy.address()));
  ASSERT_TRUE(svc->ServiceShutdown());
  EXPECT_FALSE(svc->GetSession());
  EXPECT_EQ(svc->LastEnded()->Reason, kReasonUserLeft);
  EXPECT_EQ(relay.count("leave"), 1);
  // A pass under way at the shutdown may still finish; none follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Two intervals have passed by now; the 400 ms that follow would hold about four more status
  // requests if the loop still ran.
  const int passes = relay.count("status");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(relay.count("status"), passes);
  svc->Close();  // a second Close does nothing
}

TEST_F(Leaving, LeaveDuringACreationEndsTheRoomThatWasMade) {
  relay.on("create", Answer{200, roomBody(kFakeKey, "WAITING", kHostToken), std::chrono::milliseconds(800)});
  auto svc = make();
  std::thread creator([&] { EXPECT_TRUE(svc->CreateRoom(proxy.address())); });
  // The request is counted before its 800 ms delay begins, so the leave starts while the creation
  // is still waiting for its answer.
  ASSERT_TRUE(eventually([&] { return relay.count("create") == 1; }, 10s));
  const auto steps = svc->LeaveRoom();  // waits for the creation to finish
  creator.join();
  EXPECT_EQ(steps, (std::vector<StepResult>{kSkippedSharing, {std::string(kStepCloseRoom), true, false, ""}}));
  EXPECT_FALSE(svc->GetSession());
  EXPECT_EQ(relay.count("leave"), 1);
}

TEST_F(TwoSides, ShutdownWhileTheRelayHangs) {
  putGateInFront();
  makeServices(200ms, 200ms);
  auto created = host->CreateRoom(proxy.address());
  ASSERT_TRUE(created) << created.error().message();
  // Switched only now, because the creation needs a relay that answers. Hang also cuts the open
  // connections, so the closure cannot use an old one.
  gate->set(Gate::Mode::Hang);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(host->ServiceShutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5500));
  EXPECT_FALSE(host->GetSession());
  auto end = host->LastEnded();
  ASSERT_TRUE(end);
  // The shutdown reports success even though the closure failed and carries the retry text.
  EXPECT_EQ(end->Results, (std::vector<StepResult>{kSkippedSharing,
                                                   {std::string(kStepCloseRoom), false, false,
                                                    std::string(kCloseRoomRetry)}}));
}

// The host in quick mode, its temporary relay the loopback stand-in; the
// record tells how often that relay was started and closed.
class QuickHost : public TwoSides {
 protected:
  // The choice must be on disk before NewService is called. The record is shared with the starter,
  // so its counts can still be read after the relay has closed.
  std::shared_ptr<QuickRecord> startQuickHost() {
    saveRelayChoice(hostDir, "quick");
    auto record = std::make_shared<QuickRecord>();
    Options ho = hostOptions(200ms);
    ho.StartQuick = loopbackQuickStarter(record);
    host = NewService(std::move(ho));
    return record;
  }
};

TEST_F(QuickHost, QuickModeHostLeavesWithTheTemporaryRelaySteps) {
  auto record = startQuickHost();
  partner = NewService(partnerOptions(200ms));
  reachVerified();
  EXPECT_EQ(record->started.load(), 1);

  const auto steps = host->LeaveRoom();
  // With a partner connected, sharing is really cut and not skipped, and the temporary relay adds
  // a third step.
  EXPECT_EQ(steps, (std::vector<StepResult>{{std::string(kStepStopSharingCut), true, false, ""},
                                            {std::string(kStepCloseRoom), true, false, ""},
                                            {destroyQuickStep(), true, false, ""}}));
  EXPECT_EQ(record->closed.load(), 1);
  ASSERT_TRUE(eventually([&] { return !partner->GetSession(); }, 10s));
}

TEST_F(QuickHost, QuickModeRelayDestroyedWhenThePartnerEndsIt) {
  auto record = startQuickHost();
  partner = NewService(partnerOptions(200ms));
  reachVerified();

  ASSERT_FALSE(partner->LeaveRoom().empty());
  ASSERT_TRUE(eventually([&] { return !host->GetSession(); }, 10s));
  EXPECT_EQ(host->LastEnded()->Reason, kReasonPartnerGone);
  // There is no step for closing the room here, because the partner's leave has already ended it.
  EXPECT_EQ(host->LastEnded()->Results, (std::vector<StepResult>{{std::string(kStepStopSharingCut), true, false, ""},
                                                                 {destroyQuickStep(), true, false, ""}}));
  // Awaited separately, since the close may be counted after the session has disappeared.
  ASSERT_TRUE(eventually([&] { return record->closed.load() == 1; }, 10s));
}

TEST_F(QuickHost, CloseStopsTheTemporaryRelayButKeepsTheSession) {
  auto record = startQuickHost();
  ASSERT_TRUE(host->CreateRoom(proxy.address()));
  host->Close();
  host->Close();
  // Two calls to Close must still close the relay only once.
  EXPECT_EQ(record->closed.load(), 1);
  EXPECT_TRUE(host->GetSession());
}

}  // namespace
}  // namespace veloway::service::testing
