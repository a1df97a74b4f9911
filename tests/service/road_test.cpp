// Host and partner, two services in one process, through the whole road on
// loopback: create, join, the join request seen through a hint, approval,
// the partner's exit verified, bytes through the tunnel, and the end from
// either side with its cleanup steps and reasons.
#include <gtest/gtest.h>

#include <algorithm>

#include "network/http_get.hpp"
#include "service/messages.hpp"
#include "service_fixture.hpp"

namespace veloway::service::testing {
namespace {

// The order matters throughout: each stage needs the state left by the one before, from the invite
// to the approval, the verified exit, the download, the counters and finally the block. The
// partner leaves last, so both ends can be checked for their cleanup.
TEST_F(TwoSides, WholeRoadThenPartnerLeaves) {
  makeServices(1200ms, 1200ms);
  auto created = host->CreateRoom(proxy.address());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Session.role, room::Role::Requester);
  EXPECT_EQ(created->Session.state, room::State::Waiting);
  EXPECT_EQ(created->Session.exitIP, kHostExit);
  EXPECT_EQ(created->Session.proxyAddress, proxy.address());
  EXPECT_EQ(created->Network.State, "IDLE");
  EXPECT_EQ(created->Network.ProxyAddress, proxy.address());
  EXPECT_EQ(created->Network.ExpectedExitIP, kHostExit);
  EXPECT_EQ(created->Network.DirectIP, kHostOwnIP);
  EXPECT_EQ(created->Network.Warning, "");
  EXPECT_EQ(created->Relay, relayHostPort());
  // The invite is the room key, a dash, the secret, then "@" and the relay's address. The secret
  // in the middle changes from run to run, so only the two ends are compared.
  EXPECT_TRUE(created->Invite.starts_with(created->Session.roomKey + "-")) << created->Invite;
  EXPECT_TRUE(created->Invite.ends_with("@" + relay->URL())) << created->Invite;

  auto joined = partner->JoinRoom(created->Invite);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->Session.role, room::Role::Operator);
  EXPECT_EQ(joined->Session.state, room::State::PendingApproval);
  EXPECT_EQ(joined->Session.roomKey, created->Session.roomKey);
  // The partner's view carries no invite, even though the partner has just typed it in.
  EXPECT_EQ(joined->Invite, "");
  EXPECT_EQ(joined->Relay, relayHostPort());
  EXPECT_EQ(joined->Network.State, "IDLE");
  EXPECT_EQ(joined->Network.ExpectedExitIP, kHostExit);

  // ApproveJoin needs the pending request, and the host learns of it in the background, so the
  // test waits for the host's own view to change before approving.
  ASSERT_TRUE(eventually([&] { return roomState(*host) == room::State::PendingApproval; }, 5s));

  auto approved = host->ApproveJoin();
  ASSERT_TRUE(approved) << approved.error().message();
  EXPECT_EQ(approved->Session.state, room::State::Active);
  EXPECT_EQ(approved->Network.State, "SHARING");

  // The host's SHARING was already in the answer to its approval. The partner has more to do
  // before VERIFIED: hear of the approval, open its port and check the exit through the tunnel,
  // hence the long wait.
  ASSERT_TRUE(eventually([&] { return netState(*partner) == "VERIFIED"; }, 20s)) << netState(*partner);
  auto verified = partner->GetSession();
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->Session.state, room::State::Active);
  // The two addresses prove the route: traffic through the tunnel leaves from the host's exit,
  // while the partner's direct address is still its own.
  EXPECT_EQ(verified->Network.ExitIP, kHostExit);
  EXPECT_EQ(verified->Network.DirectIP, kPartnerOwnIP);
  EXPECT_EQ(verified->Network.Message, "");
  EXPECT_EQ(verified->Network.Warning, "");
  EXPECT_FALSE(verified->Network.CheckedAt.isZero());

  // The browser gets the tunnel port as its only proxy, and that port
  // carries bytes to the host's proxy and beyond.
  ASSERT_TRUE(partner->LaunchChrome("https://start.example/"));
  // The launch returns before the fake browser has necessarily recorded its arguments, so the
  // proxy argument is polled for and read only once it is there.
  ASSERT_TRUE(eventually([&] { return browser.proxyArg().has_value(); }, 10s));
  const std::string port = *browser.proxyArg();
  network::HttpGetOptions get;
  // With socks5h the host name is handed to the proxy to resolve, so the name lookup goes through
  // the tunnel as well.
  get.proxy = "socks5h://" + port;
  get.timeout = 15s;
  // The limit of 512 KiB leaves room for the 256 KiB body, so a full-size answer shows that
  // nothing was cut off on the way.
  get.bodyLimit = 512 * 1024;
  auto big = network::httpGet(Context().withTimeout(20s), internet.http.url("/big"), get);
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body.size(), 256u * 1024);
  EXPECT_TRUE(partner->GetSession()->ChromeRunning);

  // Both ends counted the download, each from its own side; only the
  // host's view carries the limit, which applies at once.
  EXPECT_TRUE(eventually([&] {
    // What the partner received is what the host sent, so the counters are compared crosswise. The
    // two views are taken one after the other while bytes may still be moving, which is why
    // equality is polled for.
    const NetworkView h = host->GetSession()->Network, p = partner->GetSession()->Network;
    return p.BytesDown >= 256u * 1024 && h.BytesUp == p.BytesDown && h.BytesDown == p.BytesUp;
  }, 10s)) << host->GetSession()->Network.BytesUp << " " << partner->GetSession()->Network.BytesDown;
  // Zero is a value the host does have, whereas the partner's field is empty. The two must not be
  // confused when the view is shown.
  EXPECT_EQ(host->GetSession()->Network.LimitBytesPerSecond, std::optional<uint64_t>(0));
  EXPECT_FALSE(partner->GetSession()->Network.LimitBytesPerSecond.has_value());
  ASSERT_TRUE(host->SetSpeedLimit(5'000'000));
  EXPECT_EQ(host->GetSession()->Network.LimitBytesPerSecond, std::optional<uint64_t>(5'000'000));
  EXPECT_EQ(host->SpeedLimit(), 5'000'000u);
  // A limit of 1000 is refused, and the refusal must leave the earlier 5,000,000 in force.
  EXPECT_FALSE(host->SetSpeedLimit(1000));
  EXPECT_EQ(host->SpeedLimit(), 5'000'000u);

  // The host sees where the download went, and can block it: the same
  // fetch then fails. The partner sees no destinations.
  EXPECT_TRUE(partner->Destinations().empty());
  const auto where = host->Destinations();
  // The download is found by its size: the entry must hold at least 262,144 bytes, which sets it
  // apart from small requests such as the exit check.
  const auto bulk = std::find_if(where.begin(), where.end(), [](const DestinationView& d) { return d.Bytes >= 256u * 1024; });
  ASSERT_NE(bulk, where.end());
  EXPECT_FALSE(bulk->Blocked);
  EXPECT_FALSE(bulk->LastSeen.isZero());
  auto blocked = host->BlockDestination(bulk->Destination);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_TRUE(std::any_of(blocked->begin(), blocked->end(), [&](const DestinationView& d) { return d.Destination == bulk->Destination && d.Blocked; }));
  // The same URL and options worked before the block, so the failure can be put down to the block
  // alone.
  EXPECT_FALSE(network::httpGet(Context().withTimeout(20s), internet.http.url("/big"), get));
  // Blocking belongs to the host, as the list of destinations does.
  EXPECT_FALSE(partner->BlockDestination(bulk->Destination));

  const auto steps = partner->LeaveRoom();
  // In these results the first flag says that the step succeeded and the second that there was
  // nothing to do. Here the port was open, the browser was running and the room existed, so no
  // step has the second flag set.
  const std::vector<StepResult> partnerSteps = {
      {std::string(kStepClosePort), true, false, ""},
      {std::string(kStepQuitChromeDelete), true, false, ""},
      {std::string(kStepCloseRoom), true, false, ""},
  };
  EXPECT_EQ(steps, partnerSteps);
  EXPECT_FALSE(partner->GetSession());
  auto partnerEnd = partner->LastEnded();
  ASSERT_TRUE(partnerEnd);
  EXPECT_EQ(partnerEnd->Reason, kReasonUserLeft);
  // LastEnded keeps the same results that LeaveRoom returned, so the page can still show them
  // after the session is gone.
  EXPECT_EQ(partnerEnd->Results, partnerSteps);
  EXPECT_FALSE(partner->Chrome->IsRunning());

  // The host hears of it through the room_closed hint.
  ASSERT_TRUE(eventually([&] { return !host->GetSession(); }, 10s));
  auto hostEnd = host->LastEnded();
  ASSERT_TRUE(hostEnd);
  EXPECT_EQ(hostEnd->Reason, kReasonPartnerGone);
  // There is no step for closing the room, because the partner has already closed it. The host
  // only has to stop sharing.
  const std::vector<StepResult> hostSteps = {{std::string(kStepStopSharingCut), true, false, ""}};
  EXPECT_EQ(hostEnd->Results, hostSteps);
}

// The other direction: the host ends an approved session and the partner has to clean up by
// itself. The host's list now includes closing the room, since it is the side that ends it.
TEST_F(TwoSides, HostLeavesAnApprovedPartner) {
  makeServices(1200ms, 1200ms);
  reachVerified();

  const auto steps = host->LeaveRoom();
  const std::vector<StepResult> hostSteps = {
      {std::string(kStepStopSharingCut), true, false, ""},
      {std::string(kStepCloseRoom), true, false, ""},
  };
  EXPECT_EQ(steps, hostSteps);
  EXPECT_EQ(host->LastEnded()->Reason, kReasonUserLeft);

  ASSERT_TRUE(eventually([&] { return !partner->GetSession(); }, 10s));
  auto end = partner->LastEnded();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, kReasonHostEnded);
  // The partner's port was open and is closed. Its browser was never launched in this test, so
  // that step succeeds with its nothing-to-do flag set.
  const std::vector<StepResult> partnerSteps = {
      {std::string(kStepClosePort), true, false, ""},
      {std::string(kStepQuitChrome), true, true, ""},
  };
  EXPECT_EQ(end->Results, partnerSteps);
  // The next session starts clean.
  auto again = host->CreateRoom(proxy.address());
  ASSERT_TRUE(again) << again.error().message();
  // A new room clears the report of the previous session, so an old reason cannot appear beside
  // it.
  EXPECT_FALSE(host->LastEnded());
}

// The host has no separate call for declining; it leaves while the request is pending. Compared
// with the test above, only the missing approval differs, and it turns the partner's reason from
// "host ended" into "declined".
TEST_F(TwoSides, HostDeclinesAWaitingPartner) {
  makeServices(1200ms, 1200ms);
  auto created = host->CreateRoom(proxy.address());
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(partner->JoinRoom(created->Invite));
  ASSERT_TRUE(eventually([&] { return roomState(*host) == room::State::PendingApproval; }, 5s));

  const auto steps = host->LeaveRoom();
  const std::vector<StepResult> hostSteps = {
      {std::string(kStepStopSharing), true, true, ""},
      {std::string(kStepCloseRoom), true, false, ""},
  };
  EXPECT_EQ(steps, hostSteps);

  ASSERT_TRUE(eventually([&] { return !partner->GetSession(); }, 10s));
  EXPECT_EQ(partner->LastEnded()->Reason, kReasonDeclined);
}

// Before approval the partner has neither an open port nor a browser, so those two steps have
// nothing to do. The room must still be closed on the relay.
TEST_F(TwoSides, WaitingPartnerLeaves) {
  makeServices(1200ms, 1200ms);
  auto created = host->CreateRoom(proxy.address());
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(partner->JoinRoom(created->Invite));

  const auto steps = partner->LeaveRoom();
  const std::vector<StepResult> expected = {
      {std::string(kStepClosePort), true, true, ""},
      {std::string(kStepQuitChrome), true, true, ""},
      {std::string(kStepCloseRoom), true, false, ""},
  };
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(partner->LastEnded()->Results, expected);
  // Leaving again without a session changes nothing.
  EXPECT_TRUE(partner->LeaveRoom().empty());
  EXPECT_EQ(partner->LastEnded()->Results, expected);
}

}  // namespace
}  // namespace veloway::service::testing
