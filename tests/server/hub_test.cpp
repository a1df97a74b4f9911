/*
 * Drives the room hub directly, without a server or real sockets, through a room's life: created,
 * joined, approved, polled, then left or swept. Time is a plain variable that the tests advance,
 * so lease and expiry limits are checked to the exact instant. Most calls go through the hub's
 * public operations with a key and a token, while some tests reach into its maps to plant hint
 * channels or waiting streams and to see whether a room is still held. Those direct accesses are
 * made under hub.mu.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <regex>

#include "server/hub.hpp"

using namespace veloway;
using namespace veloway::server;
using namespace std::chrono_literals;

namespace {

// A hub whose clock only moves when the test moves it.
class HubTest : public ::testing::Test {
 protected:
  // The lambda reads the clock member at each call, so assigning to it moves the hub's time at
  // once. The clock is declared before the hub and is therefore set before the hub can ask for it.
  HubTest() : hub({}, [this] { return clock; }) {}
  Time clock = Time::fromUnix(1'800'000'000);
  boost::asio::io_context io;  // outlives the hub's waiting streams
  Hub hub;

  // Reads the map itself, so it also finds expired rooms that Status already hides. The key must
  // be in its stored form, and hub.mu must not be held by the caller, as it is locked here. The
  // returned pointer keeps a removed room alive for later checks.
  std::shared_ptr<Room> room(const std::string& key) {
    std::lock_guard lock(hub.mu);
    auto it = hub.rooms.find(key);
    return it == hub.rooms.end() ? nullptr : it->second;
  }
  // Walks a room through create, join and approve. The view returned is the one from Create with
  // only Token changed, so its State and ExpiresAt are still those of the waiting room. Tokens are
  // hex digits, so the bar cannot occur inside one.
  RoomView active(const std::string& joinID = "join-id-0123456789") {
    auto c = hub.Create("203.0.113.7", "");
    auto j = hub.Join(c->RoomKey, joinID);
    EXPECT_TRUE(hub.Approve(c->RoomKey, c->Token));
    c->Token = c->Token + "|" + j->Token;  // requester|operator
    return *c;
  }
  static std::string requester(const RoomView& v) { return v.Token.substr(0, v.Token.find('|')); }
  static std::string operatorOf(const RoomView& v) { return v.Token.substr(v.Token.find('|') + 1); }
};

// Counts calls instead of ignoring repeats, so a test can tell one close from two.
struct CountingConn : Closable {
  int closes = 0;
  void close() override { ++closes; }
};

TEST_F(HubTest, CreateFormsKeyIdTokenAndExpiry) {
  auto v = hub.Create("198.51.100.1", "req-1");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::regex_match(v->RoomKey, std::regex("[A-Z2-7]{4}-[A-Z2-7]{4}"))) << v->RoomKey;
  std::string lower = v->RoomKey;
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  // The id is derived from the key: ABCD-2345 gives room_abcd-2345.
  EXPECT_EQ(v->ID, "room_" + lower);
  EXPECT_TRUE(std::regex_match(v->Token, std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(v->Role, RoleRequester);
  EXPECT_EQ(v->State, StateWaiting);
  EXPECT_EQ(v->ExpiresAt - v->CreatedAt, std::chrono::nanoseconds(30min));
  EXPECT_FALSE(v->ProviderOnline);
  EXPECT_FALSE(v->OperatorJoined);
}

TEST_F(HubTest, CreateIsIdempotentOnlyWhileWaiting) {
  auto a = hub.Create("", "req-1");
  auto again = hub.Create("", "req-1");
  EXPECT_EQ(again->RoomKey, a->RoomKey);
  EXPECT_EQ(again->Token, a->Token);
  // An empty request id matches nothing, so two such creates give two rooms.
  EXPECT_NE(hub.Create("", "")->RoomKey, hub.Create("", "")->RoomKey);

  ASSERT_TRUE(hub.Join(a->RoomKey, "partner-join-id-1"));
  auto b = hub.Create("", "req-1");  // the first room is PENDING_APPROVAL now
  EXPECT_NE(b->RoomKey, a->RoomKey);
  EXPECT_EQ(hub.Create("", "req-1")->RoomKey, b->RoomKey);

  // The first room ending must not take the request id from the second.
  ASSERT_TRUE(hub.Leave(a->RoomKey, a->Token));
  EXPECT_EQ(hub.Create("", "req-1")->RoomKey, b->RoomKey);

  ASSERT_TRUE(hub.Leave(b->RoomKey, b->Token));
  EXPECT_NE(hub.Create("", "req-1")->RoomKey, b->RoomKey);
}

TEST_F(HubTest, RoomsAreCappedAndAnEndedRoomMakesPlace) {
  auto first = hub.Create("", "kept-request");
  ASSERT_TRUE(first);
  // Starts at 1 because the room above already takes one of the kMaxRooms places.
  for (size_t i = 1; i < kMaxRooms; i++) ASSERT_TRUE(hub.Create("", "")) << "room " << i;
  auto refused = hub.Create("", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAllocation));
  // A retried create still finds its waiting room at the cap.
  auto again = hub.Create("", "kept-request");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RoomKey, first->RoomKey);
  ASSERT_TRUE(hub.Leave(first->RoomKey, first->Token));
  EXPECT_TRUE(hub.Create("", ""));
  EXPECT_FALSE(hub.Create("", ""));
}

TEST_F(HubTest, JoinRules) {
  auto c = hub.Create("", "");
  EXPECT_TRUE(hub.Join("ZZZZ-ZZZZ", "partner-join-id-1").error().is(errNotFound));
  EXPECT_TRUE(hub.Join(c->RoomKey, "").error().is(errConflict));
  auto j = hub.Join(c->RoomKey, "partner-join-id-1");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Role, RoleOperator);
  EXPECT_EQ(j->State, StatePendingApproval);
  EXPECT_EQ(j->ExpiresAt, c->ExpiresAt);
  // Repeating a join with the same join id returns the same token, so a lost answer can be
  // retried; another id finds the place taken.
  EXPECT_EQ(hub.Join(c->RoomKey, "partner-join-id-1")->Token, j->Token);
  EXPECT_TRUE(hub.Join(c->RoomKey, "partner-join-id-2").error().is(errOccupied));

  ASSERT_TRUE(hub.Approve(c->RoomKey, c->Token));
  auto again = hub.Join(c->RoomKey, "partner-join-id-1");
  EXPECT_EQ(again->Token, j->Token);
  EXPECT_EQ(again->State, StateActive);
  EXPECT_TRUE(hub.Join(c->RoomKey, "partner-join-id-2").error().is(errOccupied));
}

TEST_F(HubTest, ApproveAndStatusRules) {
  auto c = hub.Create("", "");
  EXPECT_TRUE(hub.Approve(c->RoomKey, c->Token).error().is(errConflict));
  auto j = hub.Join(c->RoomKey, "partner-join-id-1");
  // The partner's token is valid for this room, but only the requester may approve.
  EXPECT_TRUE(hub.Approve(c->RoomKey, j->Token).error().is(errForbidden));
  EXPECT_TRUE(hub.Approve(c->RoomKey, "").error().is(errForbidden));
  EXPECT_TRUE(hub.Status(c->RoomKey, "nope").error().is(errForbidden));

  clock = clock + 10s;
  auto s = hub.Status(c->RoomKey, j->Token);
  EXPECT_EQ(s->Role, RoleOperator);
  EXPECT_TRUE(s->Token.empty());
  EXPECT_EQ(s->ExpiresAt, c->ExpiresAt);  // not ACTIVE: no extension

  auto a = hub.Approve(c->RoomKey, c->Token);
  EXPECT_EQ(a->State, StateActive);
  // Approval counts 24 hours from now and replaces the 30 minutes set at creation.
  EXPECT_EQ(a->ExpiresAt, clock + 24h);
  EXPECT_TRUE(a->Role.empty());
  EXPECT_TRUE(a->Token.empty());

  clock = clock + 20s;
  // Polling an ACTIVE room renews it: 20 s after approval the expiry has also moved on by 20 s.
  EXPECT_EQ(hub.Status(c->RoomKey, c->Token)->ExpiresAt, clock + 24h);
  EXPECT_EQ(hub.Status(c->RoomKey, c->Token)->Role, RoleRequester);
}

TEST_F(HubTest, KeysAreFoundTrimmedAndInAnyCase) {
  auto c = hub.Create("", "");
  std::string lower = c->RoomKey;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
  // The last key is wrapped in a no-break space and an ideographic space, each several bytes long
  // in UTF-8, so trimming byte by byte for ASCII blanks would not find the room.
  for (const std::string& k : {lower, "  " + c->RoomKey + "\t\n", " " + lower + " ", "\u00A0" + lower + "\u3000"}) {
    auto s = hub.Status(k, c->Token);
    ASSERT_TRUE(s) << '"' << k << '"';
    EXPECT_EQ(s->RoomKey, c->RoomKey);
  }
  EXPECT_FALSE(hub.Status(c->RoomKey.substr(1), c->Token));
}

TEST_F(HubTest, ApproveTwiceHintsOnce) {
  auto c = hub.Create("", "");
  auto hc = std::make_shared<hintConn>();
  auto r = room(c->RoomKey);
  {
    std::lock_guard lock(hub.mu);
    // The channel has to be in place before Join, or the join_request hint would have no queue to
    // go to.
    r->hints[RoleRequester] = hc;
  }
  hub.Join(c->RoomKey, "partner-join-id-1");
  hub.Approve(c->RoomKey, c->Token);
  hub.Approve(c->RoomKey, c->Token);
  std::lock_guard lock(hub.mu);
  ASSERT_EQ(hc->sendCh.size(), 2u);
  EXPECT_EQ(*hc->sendCh.pop(), R"({"event":"join_request","roomKey":")" + c->RoomKey + "\"}");
  EXPECT_EQ(*hc->sendCh.pop(), R"({"event":"join_approved","roomKey":")" + c->RoomKey + "\"}");
}

TEST_F(HubTest, FullHintQueueDropsForThatChannelOnly) {
  auto c = hub.Create("", "");
  auto full = std::make_shared<hintConn>();
  auto other = std::make_shared<hintConn>();
  auto r = room(c->RoomKey);
  std::lock_guard lock(hub.mu);
  r->hints[RoleRequester] = full;
  // Sixteen hints fill the queue exactly; the next one is dropped, and the older ones stay.
  for (int i = 0; i < 16; ++i) r->hint("filler");
  r->hints[RoleOperator] = other;  // a later channel: nothing replayed
  EXPECT_EQ(other->sendCh.size(), 0u);
  r->hint("seventeenth");
  EXPECT_EQ(full->sendCh.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_NE(full->sendCh.pop()->find("filler"), std::string::npos);
  ASSERT_EQ(other->sendCh.size(), 1u);
  EXPECT_NE(other->sendCh.pop()->find("seventeenth"), std::string::npos);
}

TEST_F(HubTest, LeaseAllowsExactlyLeaseTTLOfSilence) {
  auto c = hub.Create("", "");
  // Exactly 45 s of silence is still allowed, and one nanosecond more ends the room.
  clock = clock + 45s;
  hub.sweep();
  ASSERT_TRUE(room(c->RoomKey));
  clock = clock + 1ns;
  hub.sweep();
  EXPECT_FALSE(room(c->RoomKey));
}

TEST_F(HubTest, SilentPartnerEndsActiveRoomThoughHostPolls) {
  RoomView v = active();
  // Each party has its own lease. The partner is last heard at 0 s, so the sweep at 50 s removes
  // the room although the host polled at every step.
  for (int i = 0; i < 5; ++i) {
    clock = clock + 10s;
    ASSERT_TRUE(hub.Status(v.RoomKey, requester(v)));
    hub.sweep();
  }
  EXPECT_FALSE(room(v.RoomKey));
  EXPECT_TRUE(hub.Status(v.RoomKey, requester(v)).error().is(errNotFound));
}

TEST_F(HubTest, PolledActiveRoomOutlivesADay) {
  RoomView v = active();
  // 78 rounds of 40 polls at 30 s make 26 hours, past the 24 that approval grants, so only renewal
  // can keep the room.
  for (int i = 0; i < 26 * 3; ++i) {  // 26 hours, both parties polling every 30 s
    for (int k = 0; k < 40; ++k) {
      clock = clock + 30s;
      ASSERT_TRUE(hub.Status(v.RoomKey, requester(v)));
      ASSERT_TRUE(hub.Status(v.RoomKey, operatorOf(v)));
    }
    hub.sweep();
  }
  EXPECT_TRUE(room(v.RoomKey));
}

TEST_F(HubTest, ExpiredRoomIsInvisibleBeforeTheSweep) {
  auto c = hub.Create("", "");
  // 59 polls reach 29 min 30 s, so at expiry the last one is 30 s old and the lease still holds.
  for (int i = 0; i < 59; ++i) {  // keep the lease, let the 30 minutes run out
    clock = clock + 30s;
    ASSERT_TRUE(hub.Status(c->RoomKey, c->Token));
  }
  // Expiry takes effect at the instant itself, unlike the lease, which still holds at its limit.
  clock = c->ExpiresAt;
  EXPECT_TRUE(hub.Status(c->RoomKey, c->Token).error().is(errNotFound));
  EXPECT_TRUE(hub.Join(c->RoomKey, "partner-join-id-1").error().is(errNotFound));
  EXPECT_TRUE(room(c->RoomKey));  // still held
  hub.sweep();
  EXPECT_FALSE(room(c->RoomKey));
}

TEST_F(HubTest, RemovalClosesSocketsAndReleasesWaitingStreams) {
  RoomView v = active();
  auto r = room(v.RoomKey);
  auto stream = std::make_shared<CountingConn>();
  ASSERT_TRUE(hub.track(r, stream));
  auto accept = std::make_shared<Handoff<StreamConnPtr>>(io.get_executor());
  auto hc = std::make_shared<hintConn>();
  {
    std::lock_guard lock(hub.mu);
    hub.pending["s1"] = pendingStream{v.RoomKey, accept};
    // Belongs to another room, so the removal must leave it pending.
    hub.pending["s2"] = pendingStream{"OTHR-ROOM", std::make_shared<Handoff<StreamConnPtr>>(io.get_executor())};
    r->hints[RoleOperator] = hc;
  }
  // Either party's leave ends the room for both, which is why the requester's own leave below
  // finds nothing.
  ASSERT_TRUE(hub.Leave(v.RoomKey, operatorOf(v)));
  EXPECT_EQ(stream->closes, 1);
  {
    std::lock_guard lock(hub.mu);
    EXPECT_FALSE(hub.pending.contains("s1"));
    EXPECT_TRUE(hub.pending.contains("s2"));
    EXPECT_NE(hc->sendCh.pop()->find("room_closed"), std::string::npos);
  }
  EXPECT_TRUE(accept->ready());  // the waiting partner half is released
  EXPECT_FALSE(hub.track(r, stream));  // the caller closes it then
  hub.untrack(r, stream);              // closing twice is harmless
  EXPECT_EQ(stream->closes, 2);
  EXPECT_TRUE(hub.Leave(v.RoomKey, requester(v)).error().is(errNotFound));
}

TEST_F(HubTest, LeaveNeedsAProvenRole) {
  auto c = hub.Create("", "");
  EXPECT_TRUE(hub.Leave(c->RoomKey, "").error().is(errForbidden));
  // The token must match as a whole; a correct one with a character added proves no role.
  EXPECT_TRUE(hub.Leave(c->RoomKey, c->Token + "x").error().is(errForbidden));
  EXPECT_TRUE(hub.Leave("AAAA-AAAA", c->Token).error().is(errNotFound));
  EXPECT_TRUE(room(c->RoomKey));
}

}  // namespace
