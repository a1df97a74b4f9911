// What the views say at the edges of a session: while the data plane is
// still starting after an approval (the host's control link held back, as
// over a slow relay), when the host's own proxy dies and comes back while it
// shares, and when a side was away past the relay's lease.
#include <gtest/gtest.h>

#include <set>

#include "service/messages.hpp"
#include "host_fixture.hpp"
#include "service_fixture.hpp"

namespace veloway::service::testing {
namespace {

// Every network view the predicate rejects, seen while waiting for `done`.
template <class Done, class Bad>
std::vector<NetworkView> watchUntil(const Service& s, Done done, Bad bad, std::chrono::seconds limit) {
  std::vector<NetworkView> seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto v = s.GetSession();
    if (v && bad(*v)) seen.push_back(v->Network);
    if (v && done(*v)) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "not reached within " << limit.count() << " s";
  return seen;
}

TEST_F(TwoSides, ApprovalIsNoFailureWhileTheHostsLinkStarts) {
  Options h = hostOptions(200ms);
  h.ProviderHoldBack = 3s;
  host = NewService(std::move(h));
  partner = NewService(partnerOptions(200ms));
  ASSERT_NO_FATAL_FAILURE(reachApproved());
  EXPECT_TRUE(approvedView->Network.Starting);
  EXPECT_EQ(approvedView->Network.Message, "");

  // The host: starting until its link is up, never "paused" before that.
  auto paused = watchUntil(
      *host, [](const SessionView& v) { return v.Network.RelayOnline; },
      [](const SessionView& v) { return !v.Network.RelayOnline && !v.Network.Starting; }, 20s);
  EXPECT_TRUE(paused.empty()) << "host showed a down link while starting: " << paused.front().Message;
  EXPECT_FALSE(host->GetSession()->Network.Starting);

  // The partner: its first checks meet no host end; that is no result.
  auto failed = watchUntil(
      *partner, [](const SessionView& v) { return v.Network.State == NetVerified; },
      [](const SessionView& v) { return v.Network.State == NetFailed; }, 30s);
  EXPECT_TRUE(failed.empty()) << "partner failed while starting: " << failed.front().Message;
  auto v = partner->GetSession();
  EXPECT_FALSE(v->Network.Starting);
  EXPECT_EQ(v->Network.ExitIP, kHostExit);
  EXPECT_FALSE(v->ActiveSince.isZero());
  EXPECT_FALSE(host->GetSession()->ActiveSince.isZero());
}

TEST_F(TwoSides, HostSeesItsOwnProxyDieAndComeBack) {
  auto dying = std::make_unique<Microsocks>();
  const uint16_t port = dying->port();
  Options h = hostOptions(200ms);
  h.ProxyCheckInterval = 500ms;
  host = NewService(std::move(h));
  partner = NewService(partnerOptions(200ms));
  reachVerified(dying->address());
  EXPECT_EQ(host->GetSession()->Network.ProxyError, "");

  dying.reset();
  ASSERT_TRUE(eventually([&] { return !host->GetSession()->Network.ProxyError.empty(); }, 10s));
  auto v = host->GetSession();
  EXPECT_TRUE(v->Network.Message.starts_with(kProxyDown)) << v->Network.Message;
  EXPECT_NE(v->Network.ProxyError.find("connection refused"), std::string::npos) << v->Network.ProxyError;

  Microsocks back(port);
  ASSERT_TRUE(eventually([&] { return host->GetSession()->Network.ProxyError.empty(); }, 10s));
  EXPECT_EQ(host->GetSession()->Network.Message, "");
}

using Away = OnFakeRelay;

TEST_F(Away, RoomGoneAfterThisSideWasSilentPastTheLeaseSaysSo) {
  struct Case {
    std::string name;
    bool partner;
    std::chrono::seconds silent;
    std::string_view reason;
    bool canRejoin;
  };
  const Case cases[] = {
      {"partner, just now", true, 0s, kReasonHostEnded, false},
      {"partner, after a sleep", true, 50s, kReasonAwayPartner, true},
      {"host, just now", false, 0s, kReasonPartnerGone, false},
      {"host, after a sleep", false, 50s, kReasonAwayHost, false},
  };
  for (const Case& c : cases) {
    relay.on("status", Answer{200, roomBody(kFakeKey, "ACTIVE")});
    relay.on("join", Answer{200, roomBody(kFakeKey, "ACTIVE", kPartnerToken)});
    auto svc = make([](Options& o) { o.SyncInterval = std::chrono::milliseconds(100); });
    if (c.partner) {
      auto joined = svc->JoinRoom(tunnel::FormatInvite(kFakeKey, tunnel::NewSecret(), relay.url()));
      ASSERT_TRUE(joined) << c.name << ": " << joined.error().message();
    } else {
      ASSERT_TRUE(svc->CreateRoom(proxy.address())) << c.name;
    }
    ASSERT_TRUE(eventually([&] { return roomState(*svc) == room::State::Active; }, 5s)) << c.name;
    clock.advance(c.silent);
    relay.on("status", Answer{404, "room not found"});
    ASSERT_TRUE(eventually([&] { return !svc->GetSession(); }, 5s)) << c.name;
    EXPECT_EQ(svc->LastEnded()->Reason, c.reason) << c.name;
    EXPECT_EQ(svc->LastEnded()->CanRejoin, c.canRejoin) << c.name;
  }
}

}  // namespace
}  // namespace veloway::service::testing
