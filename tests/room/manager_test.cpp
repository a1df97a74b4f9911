/*
 * Checks the room Manager's single current session: which state changes it accepts, how keys are
 * normalised, what each setter touches, how a session looks as JSON, and that threads see
 * consistent copies. The single-threaded tests inject a fixed clock, so timestamps can be compared
 * exactly. The transition tests walk a new Manager to a starting state with pathTo() and compare
 * the outcome of one more step with kAllowed, which is written by hand and so stays independent of
 * the rule under test. The concurrency tests use the default clock and count bad observations in
 * atomics that are checked after the threads have joined.
 */
#include "room/manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veloway::room {
namespace {

using namespace std::chrono_literals;

// This is 2027-01-15T08:00:00.25Z shown at +01:00, hence the 09:00:00.25+01:00 in the JSON test.
// The fraction and the offset make a lost part of the time visible there.
const Time kT0 = Time::fromUnix(1'800'000'000, 250'000'000).withOffset(3600);

// Two managers built with this clock stamp equal times, so their sessions can be compared as whole
// records.
Manager::Clock fixedClock() {
  return [] { return kT0; };
}

// The transition tests loop over this array in both directions, 9 x 9 = 81 cells. A state left out
// here goes untested, and one added here also needs a kAllowed row, or at() throws.
constexpr State kAllStates[] = {
    State::Waiting, State::Preparing, State::PendingApproval, State::Connecting, State::Active,
    State::Interrupted, State::Closing, State::Closed, State::Expired,
};

// Ways to reach each state from a fresh "WAITING" room using only allowed steps.
std::vector<State> pathTo(State s) {
  // Each step must be allowed from the one before. Connecting goes through Preparing because
  // Waiting has no direct change to it, and Active goes through PendingApproval for the same
  // reason.
  switch (s) {
    case State::Waiting: return {};
    case State::Preparing: return {State::Preparing};
    case State::PendingApproval: return {State::PendingApproval};
    case State::Connecting: return {State::Preparing, State::Connecting};
    case State::Active: return {State::PendingApproval, State::Active};
    case State::Interrupted: return {State::PendingApproval, State::Active, State::Interrupted};
    case State::Closing: return {State::Closing};
    case State::Closed: return {State::Closed};
    case State::Expired: return {State::Expired};
  }
  return {};
}

// The full table of allowed changes, written out cell by cell.
const std::map<State, std::set<State>> kAllowed = {
    {State::Waiting,
     {State::Waiting, State::PendingApproval, State::Preparing, State::Closing, State::Closed,
      State::Expired}},
    {State::Preparing,
     {State::Preparing, State::Waiting, State::Connecting, State::Closing, State::Closed,
      State::Expired}},
    {State::PendingApproval,
     {State::PendingApproval, State::Connecting, State::Active, State::Closing, State::Closed,
      State::Expired}},
    {State::Connecting,
     {State::Connecting, State::Active, State::Interrupted, State::Closing, State::Closed,
      State::Expired}},
    {State::Active, {State::Active, State::Interrupted, State::Closing, State::Closed, State::Expired}},
    {State::Interrupted,
     {State::Interrupted, State::Connecting, State::Closing, State::Closed, State::Expired}},
    {State::Closing, {State::Closing, State::Closed, State::Expired}},
    {State::Closed, {}},
    {State::Expired, {}},
};

// The table allows 37 of the 81 cells. Seven states may change to themselves, but Closed and
// Expired have empty rows, so even Closed to Closed is refused.
TEST(TransitionTable, EveryCell) {
  for (State from : kAllStates) {
    for (State to : kAllStates) {
      SCOPED_TRACE(std::string(toString(from)) + " -> " + std::string(toString(to)));
      // A new manager for each cell keeps the previous change, which may have ended the session,
      // from affecting this one.
      Manager m(fixedClock());
      m.CreateRoomWithKey("abc", Role::Requester);
      for (State step : pathTo(from)) ASSERT_TRUE(m.TransitionTo(step).has_value());
      // Guards the set-up: without it a wrong path would test some other cell.
      ASSERT_EQ(m.CurrentSession()->state, from);

      auto got = m.TransitionTo(to);
      // The starting state alone picks the error. Closed to Active reports "room closed", while
      // Waiting to Active reports "invalid state transition".
      bool terminal = from == State::Closed || from == State::Expired;
      if (kAllowed.at(from).contains(to)) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(got->state, to);
        // This holds for Closed as well: TransitionTo(Closed) leaves the session readable, unlike
        // CloseRoom(), which drops it.
        EXPECT_EQ(m.CurrentSession()->state, to);
      } else {
        ASSERT_FALSE(got.has_value());
        const Error& want = terminal ? ErrRoomClosed : ErrInvalidState;
        EXPECT_TRUE(got.error().is(want));
        EXPECT_EQ(got.error().message(), terminal ? "room closed" : "invalid state transition");
        EXPECT_EQ(m.CurrentSession()->state, from) << "a refused change must change nothing";
      }
    }
  }
}

// Asks the free function directly, so a mismatch here points to the rule itself, while a failure
// in EveryCell alone points to how Manager applies it.
TEST(TransitionTable, PureRuleMatchesTable) {
  for (State from : kAllStates) {
    for (State to : kAllStates) {
      EXPECT_EQ(transitionAllowed(from, to), kAllowed.at(from).contains(to))
          << toString(from) << " -> " << toString(to);
    }
  }
}

// With no room, each target gets the same error, including Closed and Expired.
TEST(TransitionTable, WithoutSessionIsNotFound) {
  Manager m(fixedClock());
  for (State to : kAllStates) {
    auto got = m.TransitionTo(to);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(ErrRoomNotFound));
    EXPECT_EQ(got.error().message(), "room not found");
  }
}

TEST(TransitionTable, SameStateKeepsEverythingElse) {
  Manager m(fixedClock());
  m.CreateRoomWithKey("abc", Role::Operator);
  ASSERT_TRUE(m.TransitionTo(State::PendingApproval));
  ASSERT_TRUE(m.TransitionTo(State::Active));
  // Gives the record a value beyond those set at creation, so a same-state change that rebuilt the
  // session would show up in the comparison.
  m.SetExitIP("203.0.113.9");
  auto before = m.CurrentSession();
  auto got = m.TransitionTo(State::Active);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, *before);
  EXPECT_EQ(*m.CurrentSession(), *before);
}

// Surrounding whitespace is trimmed, then roomKey is the upper-case form and id is "room_" plus
// the lower-case form. "\tMiXeD9\r\n" becomes "MIXED9" and "room_mixed9".
TEST(RoomKeys, NormalisedOnCreateAndJoin) {
  struct Case {
    std::string key;
    std::string roomKey;
    std::string id;
  };
  const Case cases[] = {
      {"  abcd2345  ", "ABCD2345", "room_abcd2345"},
      {"\tMiXeD9\r\n", "MIXED9", "room_mixed9"},
      {"ABC", "ABC", "room_abc"},
      {"a b", "A B", "room_a b"},  // only the surrounding space goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Manager m(fixedClock());
    Session created = m.CreateRoomWithKey(c.key, Role::Requester);
    EXPECT_EQ(created.roomKey, c.roomKey);
    EXPECT_EQ(created.id, c.id);
    EXPECT_EQ(created.state, State::Waiting);

    // Joining while a session exists replaces it: the state goes from Waiting to PendingApproval
    // and the role from Requester to Operator, with the same key and id.
    auto joined = m.JoinRoom(c.key, Role::Operator);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->roomKey, c.roomKey);
    EXPECT_EQ(joined->id, c.id);
    EXPECT_EQ(joined->state, State::PendingApproval);
    EXPECT_EQ(joined->role, Role::Operator);
  }
}

TEST(RoomKeys, NewSessionIsStampedAndReplacesOld) {
  Manager m(fixedClock());
  m.CreateRoomWithKey("old", Role::Requester);
  // Leftovers for the next create to clear; if it reused the old record, they would survive into
  // the new room.
  m.SetSyncError("Signaling unavailable; retrying");
  m.SetProxyAddress("127.0.0.1:7890");
  Session s = m.CreateRoomWithKey("new", Role::Requester);
  EXPECT_EQ(s.createdAt, kT0);
  // A new room lasts 30 minutes from the clock's reading.
  EXPECT_EQ(s.expiresAt, kT0 + 30min);
  EXPECT_TRUE(s.syncError.empty());
  EXPECT_TRUE(s.proxyAddress.empty());
  EXPECT_EQ(*m.CurrentSession(), s);
}

// Keys that trim to nothing are refused before the current session is touched, so a mistaken join
// doesn't cost the user an open room.
TEST(RoomKeys, BlankJoinChangesNothing) {
  for (std::string key : {"", "   ", "\t\n"}) {
    Manager m(fixedClock());
    m.CreateRoomWithKey("keep", Role::Requester);
    auto before = m.CurrentSession();
    auto got = m.JoinRoom(key, Role::Operator);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "empty room key");
    // Compares the optionals, so both a lost session and a changed field would fail.
    EXPECT_EQ(m.CurrentSession(), before);
  }
}

TEST(CloseRoom, TwiceInARow) {
  Manager m(fixedClock());
  m.CreateRoomWithKey("abc", Role::Requester);
  ASSERT_TRUE(m.TransitionTo(State::PendingApproval));
  auto first = m.CloseRoom();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->state, State::Closed);
  EXPECT_EQ(first->roomKey, "ABC");
  // CloseRoom() hands back the last copy in state Closed and forgets the session. That is why the
  // second call reports ErrRoomNotFound and not ErrRoomClosed.
  EXPECT_FALSE(m.CurrentSession().has_value());
  auto second = m.CloseRoom();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(ErrRoomNotFound));
}

// Setters have no result to report a missing room, so the check is that none of them creates a
// session as a side effect.
TEST(Setters, WithoutSessionDoNothing) {
  Manager m(fixedClock());
  m.SetSyncError("x");
  m.SetPeerOnline(true);
  m.SetExitIP("1.2.3.4");
  m.SetProxyAddress("127.0.0.1:1080");
  m.SetRemoteMetadata(kT0, kT0, "1.2.3.4");
  EXPECT_FALSE(m.CurrentSession().has_value());
}

// Each case pairs a setter with the same edit made by hand on a copy of the base session.
// Comparing whole records then catches both a missed write and a stray one.
TEST(Setters, ChangeOnlyTheirField) {
  Manager m(fixedClock());
  Session base = m.CreateRoomWithKey("abc", Role::Requester);
  struct Case {
    std::string name;
    std::function<void(Manager&)> apply;
    std::function<void(Session&)> expect;
  };
  // Differs from kT0 in value and offset, and the 10-minute life differs from the default 30, so
  // keeping the local times can't pass.
  const Time created = Time::fromUnix(1'700'000'000).utc();
  const Time expires = created + 10min;
  const Case cases[] = {
      {"sync", [](Manager& m) { m.SetSyncError("Signaling unavailable; retrying"); },
       [](Session& s) { s.syncError = "Signaling unavailable; retrying"; }},
      {"peer", [](Manager& m) { m.SetPeerOnline(true); }, [](Session& s) { s.peerOnline = true; }},
      {"exit", [](Manager& m) { m.SetExitIP("198.51.100.7"); },
       [](Session& s) { s.exitIP = "198.51.100.7"; }},
      {"proxy", [](Manager& m) { m.SetProxyAddress("127.0.0.1:7890"); },
       [](Session& s) { s.proxyAddress = "127.0.0.1:7890"; }},
      {"remote",
       [&](Manager& m) { m.SetRemoteMetadata(created, expires, "192.0.2.1"); },
       [&](Session& s) {
         s.createdAt = created;
         s.expiresAt = expires;
         s.exitIP = "192.0.2.1";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed clock makes this session equal to base until the setter runs.
    Manager fresh(fixedClock());
    fresh.CreateRoomWithKey("abc", Role::Requester);
    c.apply(fresh);
    Session want = base;
    c.expect(want);
    EXPECT_EQ(*fresh.CurrentSession(), want);
  }
}

// Alters what each of three calls returned, then reads the store again. Handing out a reference or
// shared record would let callers change state without the transition check or the lock.
TEST(Copies, CallersNeverHoldTheStoredRecord) {
  Manager m(fixedClock());
  Session created = m.CreateRoomWithKey("abc", Role::Requester);
  created.state = State::Active;
  created.exitIP = "tampered";
  auto current = m.CurrentSession();
  current->syncError = "tampered";
  auto moved = m.TransitionTo(State::PendingApproval);
  moved->roomKey = "tampered";
  Session stored = *m.CurrentSession();
  EXPECT_EQ(stored.state, State::PendingApproval);
  EXPECT_EQ(stored.roomKey, "ABC");
  EXPECT_TRUE(stored.exitIP.empty());
  EXPECT_TRUE(stored.syncError.empty());
}

// Compares exact text, so key order counts. Empty syncError, exitIP and proxyAddress are left out,
// but peerOnline is written even when false.
TEST(SessionJson, KeyOrderAndOmittedFields) {
  Manager m(fixedClock());
  Session s = m.CreateRoomWithKey("abc", Role::Requester);
  EXPECT_EQ(dumpJson(toJson(s)),
            R"({"id":"room_abc","roomKey":"ABC","role":"REQUESTER","state":"WAITING",)"
            R"("createdAt":"2027-01-15T09:00:00.25+01:00","expiresAt":"2027-01-15T09:30:00.25+01:00",)"
            R"("peerOnline":false})");
  // These edits go to a local copy, so no transition rule applies. With the optional fields set,
  // syncError comes first and the other two come last.
  s.syncError = "Signaling unavailable; retrying";
  s.exitIP = "203.0.113.5";
  s.proxyAddress = "127.0.0.1:7890";
  s.role = Role::Operator;
  s.state = State::PendingApproval;
  // A default Time is written as year 1 in UTC, not omitted.
  s.createdAt = Time();
  EXPECT_EQ(dumpJson(toJson(s)),
            R"({"syncError":"Signaling unavailable; retrying","id":"room_abc","roomKey":"ABC",)"
            R"("role":"OPERATOR","state":"PENDING_APPROVAL","createdAt":"0001-01-01T00:00:00Z",)"
            R"("expiresAt":"2027-01-15T09:30:00.25+01:00","peerOnline":false,)"
            R"("exitIp":"203.0.113.5","proxyAddress":"127.0.0.1:7890"})");
}

// Parsing is exact: lower-case or empty text gives nullopt instead of a default value.
TEST(SessionJson, WireNamesRoundTrip) {
  for (State s : kAllStates) EXPECT_EQ(parseState(toString(s)), s);
  EXPECT_EQ(parseRole("REQUESTER"), Role::Requester);
  EXPECT_EQ(parseRole("OPERATOR"), Role::Operator);
  EXPECT_EQ(parseState("active"), std::nullopt);
  EXPECT_EQ(parseState(""), std::nullopt);
  EXPECT_EQ(parseRole("operator"), std::nullopt);
}

// Readers must only ever see whole updates; TSan checks the locking itself.
TEST(Concurrency, ReadersSeeWholeUpdates) {
  Manager m;
  m.CreateRoomWithKey("abc", Role::Requester);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};

  std::vector<std::thread> threads;
  // Writers start only once every reader runs, so the two really overlap.
  auto waitForReaders = [&] {
    while (reads.load() < 3) std::this_thread::yield();
  };
  threads.emplace_back([&] {
    waitForReaders();
    // Each round writes one number into three fields. For i = 7, exitIP "7" belongs with createdAt
    // 1'700'000'007 and an expiry 1800 seconds later, so a reader can spot a mixed record.
    for (int i = 1; i <= 2000; ++i) {
      Time c = Time::fromUnix(1'700'000'000 + i).utc();
      m.SetRemoteMetadata(c, c + 30min, std::to_string(i));
    }
  });
  threads.emplace_back([&] {
    waitForReaders();
    // Adds competing writes to other fields. Results of the state changes are ignored since some
    // are refused: Active fails from Waiting at i = 0, and PendingApproval fails once the room is
    // Active.
    for (int i = 0; i < 500; ++i) {
      m.SetSyncError(i % 2 ? "Signaling unavailable; retrying" : "");
      m.SetPeerOnline(i % 2 == 0);
      (void)m.TransitionTo(i % 2 ? State::PendingApproval : State::Active);
    }
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto s = m.CurrentSession();
        if (!s) continue;
        reads.fetch_add(1);
        // Empty until the first SetRemoteMetadata; std::stoi would throw on it.
        if (s->exitIP.empty()) continue;
        int i = std::stoi(s->exitIP);
        Time c = Time::fromUnix(1'700'000'000 + i).utc();
        if (s->createdAt != c || s->expiresAt != c + 30min) torn.fetch_add(1);
      }
    });
  }
  // Writers are joined before stop is set, so the readers run throughout the writes. Joining a
  // reader first would hang, as it loops until stop.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn.load(), 0);
  // The other writer leaves exitIP alone, so the last round's value must remain.
  EXPECT_EQ(m.CurrentSession()->exitIP, "2000");
}

// A closed session is forgotten in the same step, so no reader may ever see
// one in state "CLOSED".
TEST(Concurrency, ClosedSessionsAreNeverVisible) {
  Manager m;
  std::atomic<bool> stop{false};
  std::atomic<int> sawClosed{0};
  std::atomic<int> closes{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        m.CreateRoomWithKey("k" + std::to_string(t), Role::Requester);
        (void)m.TransitionTo(State::PendingApproval);
        // Both writers share one manager, so the other may have closed the room already; an empty
        // result is normal here.
        if (auto c = m.CloseRoom()) {
          EXPECT_EQ(c->state, State::Closed);
          closes.fetch_add(1);
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      // Tests and reads one returned copy; a second CurrentSession() call could see another room.
      if (auto s = m.CurrentSession(); s && s->state == State::Closed) sawClosed.fetch_add(1);
    }
  });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(sawClosed.load(), 0);
  // Shows that rooms really were closed, as the zero above would otherwise prove nothing.
  EXPECT_GT(closes.load(), 0);
}

}  // namespace
}  // namespace veloway::room
