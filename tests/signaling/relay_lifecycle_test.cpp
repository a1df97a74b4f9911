// A whole room life against the project's own relay on loopback: the host
// creates, the partner joins, the host approves, both read the status, one
// leaves, and the hint channel reports each step.
#ifdef VELOWAY_HAVE_RELAY

#include <gtest/gtest.h>

#include <thread>

#include "event_log.hpp"
#include "server/server.hpp"
#include "signaling/client.hpp"

namespace veloway::signaling {
namespace {

using namespace std::chrono_literals;

using testing::EventLog;

class RelayLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = server::Server::Start();
    ASSERT_TRUE(srv) << srv.error().message();
    relay_ = std::move(*srv);
    host_ = NewClient(relay_->URL() + "/", hostEvents_.callback());
    partner_ = NewClient(relay_->URL(), partnerEvents_.callback());
  }
  void TearDown() override {
    host_.reset();
    partner_.reset();
    if (relay_) relay_->Close();
  }

  // Subscribes and waits until the relay holds the hint channel: events are
  // never replayed to a channel that connects later.
  void subscribeAndSettle(Client& c, const std::string& key, const std::string& token) {
    c.Subscribe(key, token);
    std::this_thread::sleep_for(300ms);
  }

  const Context ctx_ = Context().withTimeout(30s);
  EventLog hostEvents_, partnerEvents_;
  std::unique_ptr<server::Server> relay_;
  std::unique_ptr<Client> host_, partner_;
};

TEST_F(RelayLifecycle, CreateJoinApproveStatusLeave) {
  auto health = host_->CheckHealth(ctx_, relay_->URL());
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->Protocol, 2);
  EXPECT_FALSE(health->Worker);

  auto created = host_->CreateRoom(ctx_, "203.0.113.9", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->State, "WAITING");
  EXPECT_EQ(created->Role, "REQUESTER");
  EXPECT_EQ(created->ExitIP, "203.0.113.9");
  EXPECT_EQ(created->RoomKey.size(), 9u);
  EXPECT_FALSE(created->Token.empty());
  EXPECT_FALSE(created->ExpiresAt.isZero());
  EXPECT_LT(created->CreatedAt, created->ExpiresAt);
  const std::string key = created->RoomKey;
  const std::string hostToken = created->Token;
  subscribeAndSettle(*host_, key, hostToken);

  // Approving before anyone joined is refused as a state error, not "gone".
  auto early = host_->ApproveRoom(ctx_, key, hostToken);
  ASSERT_FALSE(early);
  ASSERT_NE(early.error().as<HTTPError>(), nullptr);
  EXPECT_EQ(early.error().message(), "signaling HTTP 409: invalid room state");
  EXPECT_FALSE(IsGone(early.error()));

  const std::string joinID = "fedcba9876543210fedcba9876543210";
  auto joined = partner_->JoinRoom(ctx_, key, joinID);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->State, "PENDING_APPROVAL");
  EXPECT_EQ(joined->Role, "OPERATOR");
  EXPECT_EQ(joined->ExitIP, "203.0.113.9");
  const std::string partnerToken = joined->Token;
  EXPECT_FALSE(partnerToken.empty());
  EXPECT_NE(partnerToken, hostToken);
  EXPECT_TRUE(hostEvents_.waitFor("join_request"));
  subscribeAndSettle(*partner_, key, partnerToken);

  // Another partner cannot take the room.
  auto intruder = NewClient(relay_->URL(), nullptr)->JoinRoom(ctx_, key, "0000000000000000");
  ASSERT_FALSE(intruder);
  EXPECT_EQ(intruder.error().message(), "signaling HTTP 409: room already has an operator");

  ASSERT_TRUE(host_->ApproveRoom(ctx_, key, hostToken));
  EXPECT_TRUE(hostEvents_.waitFor("join_approved"));
  EXPECT_TRUE(partnerEvents_.waitFor("join_approved"));

  auto seenByHost = host_->GetRoomStatus(ctx_, key, hostToken);
  ASSERT_TRUE(seenByHost) << seenByHost.error().message();
  EXPECT_EQ(seenByHost->State, "ACTIVE");
  EXPECT_EQ(seenByHost->Role, "REQUESTER");
  EXPECT_TRUE(seenByHost->OperatorJoined);
  EXPECT_EQ(seenByHost->Token, "");
  auto seenByPartner = partner_->GetRoomStatus(ctx_, key, partnerToken);
  ASSERT_TRUE(seenByPartner) << seenByPartner.error().message();
  EXPECT_EQ(seenByPartner->Role, "OPERATOR");

  // A wrong token is refused, and such a refusal means the room is gone for
  // that caller.
  auto stranger = host_->GetRoomStatus(ctx_, key, "not-a-token");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "signaling HTTP 403: invalid room token");
  EXPECT_TRUE(IsGone(stranger.error()));

  // The partner leaves; the room is gone for the host too.
  ASSERT_TRUE(partner_->LeaveRoomAt(ctx_, relay_->URL() + "/", key, partnerToken));
  EXPECT_TRUE(hostEvents_.waitFor("room_closed"));
  auto after = host_->GetRoomStatus(ctx_, key, hostToken);
  ASSERT_FALSE(after);
  EXPECT_TRUE(IsGone(after.error())) << after.error().message();
  EXPECT_EQ(after.error().message(), "signaling HTTP 404: room not found or expired");
  auto again = host_->LeaveRoom(ctx_, key, hostToken);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsGone(again.error()));
}

TEST_F(RelayLifecycle, RetriedCreateAndJoinAreIdempotent) {
  const std::string requestID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  auto first = host_->CreateRoom(ctx_, "", requestID);
  auto second = host_->CreateRoom(ctx_, "", requestID);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->RoomKey, second->RoomKey);
  EXPECT_EQ(first->Token, second->Token);
  EXPECT_EQ(first->ExitIP, "");

  // Lower case and surrounding space find the same room.
  std::string lowered = first->RoomKey;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string joinID = "bbbbbbbbbbbbbbbb";
  auto j1 = partner_->JoinRoom(ctx_, " " + lowered + " ", joinID);
  auto j2 = partner_->JoinRoom(ctx_, first->RoomKey, joinID);
  ASSERT_TRUE(j1) << j1.error().message();
  ASSERT_TRUE(j2) << j2.error().message();
  EXPECT_EQ(j1->RoomKey, first->RoomKey);
  EXPECT_EQ(j1->Token, j2->Token);

  auto tooShort = partner_->JoinRoom(ctx_, first->RoomKey, "short");
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(), "signaling HTTP 400: invalid join id");
}

}  // namespace
}  // namespace veloway::signaling

#endif  // VELOWAY_HAVE_RELAY
