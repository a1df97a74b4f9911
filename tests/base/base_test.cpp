/*
 * Exercises the base helpers one by one: errors that keep their identity, cancellable contexts,
 * RFC 3339 times, JSON output and small encodings. The tests share nothing but two constant
 * errors, so they can run in any order. The context tests run on the real clock and a real thread;
 * they ask for long sleeps and accept an early end well below that length, which leaves room for a
 * slow machine.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/timefmt.hpp"

using namespace veloway;
using namespace std::chrono_literals;

namespace {
// Each define() makes an identity of its own. The equal texts are deliberate: a comparison by
// message would take one for the other.
const Error errFixed = Error::define("room not found or expired");
const Error errOther = Error::define("room not found or expired");
}  // namespace

TEST(Error, IdentitySurvivesWrappingButNotEqualText) {
  Error wrapped = errFixed.wrap("leave").wrap("end session");
  // Each wrap() puts its text in front, so the last one applied reads first.
  EXPECT_EQ(wrapped.message(), "end session: leave: room not found or expired");
  EXPECT_TRUE(wrapped.is(errFixed));
  EXPECT_FALSE(wrapped.is(errOther));  // same text, other identity
  EXPECT_FALSE(Error("room not found or expired").is(errFixed));
}

TEST(Error, DetailFoundThroughWrapping) {
  Error e = Error::withDetail("signaling HTTP 404", 404).wrap("status");
  // The detail is looked up by its exact type through the wrapping; another type gives null, not a
  // conversion.
  ASSERT_NE(e.as<int>(), nullptr);
  EXPECT_EQ(*e.as<int>(), 404);
  EXPECT_EQ(e.as<std::string>(), nullptr);
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context parent;
  Context child = parent.withTimeout(1h);
  int calls = 0;
  // The registration must be held in a variable: once it is destroyed, the callback is withdrawn.
  auto reg = child.onCancel([&] { ++calls; });
  EXPECT_FALSE(child.done());
  parent.cancel();
  // A second cancel changes nothing, so the count stays at one.
  parent.cancel();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(errCanceled));
  // Registering on an ended context runs at once.
  auto late = child.onCancel([&] { ++calls; });
  // One call from the cancel and one from the late registration.
  EXPECT_EQ(calls, 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  Context parent;
  Context child = parent.withCancel();
  child.cancel();
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineEndsSleepAndInheritsTheEarlier) {
  Context parent = Context().withTimeout(50ms);
  Context child = parent.withTimeout(1h);
  // The child asked for an hour but cannot outlast its parent's 50 ms.
  EXPECT_LE(child.remaining(), 50ms);
  auto start = Context::Clock::now();
  // sleepFor() returns false when the context ends before the sleep does.
  EXPECT_FALSE(child.sleepFor(5s));
  EXPECT_LT(Context::Clock::now() - start, 2s);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(errDeadlineExceeded));
}

TEST(Context, CancelWakesSleeperOnAnotherThread) {
  Context ctx;
  // The checks below are EXPECT, not ASSERT: returning early would destroy a thread that has not
  // been joined, which ends the whole program.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 2s);
  t.join();
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  Context ctx;
  bool ran = false;
  {
    // The registration dies with this block, before the cancel.
    auto reg = ctx.onCancel([&] { ran = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(ran);
}

TEST(Time, FormatsAsRfc3339) {
  // The fraction loses its trailing zeros and vanishes when zero: 500,000,000 ns prints as .5, and
  // 10 ns as .00000001. An offset moves the printed clock but not the instant: 07:02:08Z is
  // 08:02:08 at +01:00 and 01:32:08 at -05:30.
  struct Case {
    Time t;
    std::string nano, whole;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::fromUnix(1797404528, 0), "2026-12-16T07:02:08Z", "2026-12-16T07:02:08Z"},
      {Time::fromUnix(1797404528, 500'000'000).withOffset(3600), "2026-12-16T08:02:08.5+01:00",
       "2026-12-16T08:02:08+01:00"},
      {Time::fromUnix(1797404528, 123456789).withOffset(-(5 * 3600 + 30 * 60)), "2026-12-16T01:32:08.123456789-05:30",
       "2026-12-16T01:32:08-05:30"},
      {Time::fromUnix(951782400, 10), "2000-02-29T00:00:00.00000001Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.rfc3339Nano(), c.nano);
    EXPECT_EQ(c.t.rfc3339(), c.whole);
  }
  // The zero time is the first day of year 1, not the Unix epoch.
  EXPECT_TRUE(Time().isZero());
}

TEST(Time, ParsesWhatItWritesAndOtherForms) {
  for (std::string text : {"0001-01-01T00:00:00Z", "2026-12-16T08:02:08.5+01:00", "2026-12-16T01:32:08.123456789-05:30"}) {
    auto t = Time::parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->rfc3339Nano(), text);
  }
  // Lower-case separators and a trailing zero in the fraction are read, though never written this
  // way.
  auto t = Time::parse("2026-12-16t07:02:08.120z");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Time::fromUnix(1797404528, 120'000'000));
  EXPECT_TRUE(Time::parse("0001-01-01T00:00:00Z")->isZero());
  // One defect each: empty, no time, no zone, 30 February, a point without digits, an offset
  // without its colon, text after the zone, month 13.
  for (std::string bad : {"", "2026-12-16", "2026-12-16T07:02:08", "2026-02-30T00:00:00Z", "2026-12-16T07:02:08.Z",
                          "2026-12-16T07:02:08+0100", "2026-12-16T07:02:08Zx", "2026-13-01T00:00:00Z"}) {
    EXPECT_FALSE(Time::parse(bad)) << bad;
  }
}

TEST(Time, Arithmetic) {
  Time a = Time::fromUnix(100, 900'000'000);
  // The nanoseconds carry: 900,000,000 plus 200,000,000 makes one more second and 100,000,000 left
  // over. Subtracting below borrows it back.
  Time b = a + 200ms;
  EXPECT_EQ(b.unixSeconds(), 101);
  EXPECT_EQ(b.nanos(), 100'000'000);
  EXPECT_EQ(b - a, 200ms);
  EXPECT_LT(a, b);
  EXPECT_EQ(b - 200ms, a);
}

TEST(Json, KeepsOrderOmitsEmptyAndEscapesMarkup) {
  Json j;
  j["id"] = "a<b>&c";
  // An empty string and a false value leave no key behind, while the keys that remain keep the
  // order they were added in.
  putOmitEmpty(j, "exitIp", std::string());
  putOmitEmpty(j, "worker", false);
  j["activeRooms"] = 2;
  putOmitEmpty(j, "role", std::string("REQUESTER"));
  EXPECT_EQ(dumpJson(j), R"({"id":"a\u003cb\u003e\u0026c","activeRooms":2,"role":"REQUESTER"})");
  // A lone 0xFF byte is not valid UTF-8; it comes out as the replacement character U+FFFD instead
  // of failing the dump.
  EXPECT_EQ(dumpJson(Json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");
}

TEST(Json, ParseAndStringFields) {
  EXPECT_FALSE(parseJson("{"));
  auto j = parseJson(R"({"a":"x","b":1,"c":null})");
  ASSERT_TRUE(j);
  EXPECT_EQ(*stringField(*j, "a"), "x");
  // Null and missing both read as an empty string; only a value of another type, such as the
  // number in b, is an error.
  EXPECT_EQ(*stringField(*j, "c"), "");
  EXPECT_EQ(*stringField(*j, "missing"), "");
  EXPECT_FALSE(stringField(*j, "b"));
}

TEST(Encoding, Base32RoundTripsAndRejects) {
  // Five bits go into each character and no padding is written: one byte takes two characters,
  // five bytes exactly eight.
  struct Case {
    std::string raw, enc;
  } cases[] = {{"", ""}, {"f", "MY"}, {"fo", "MZXQ"}, {"foo", "MZXW6"}, {"foob", "MZXW6YQ"},
               {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> raw(c.raw.begin(), c.raw.end());
    EXPECT_EQ(base32Encode(raw), c.enc);
    auto dec = base32Decode(c.enc);
    ASSERT_TRUE(dec) << c.enc;
    EXPECT_EQ(*dec, raw);
  }
  EXPECT_FALSE(base32Decode("MZXW6YT1"));  // '1' is not in the alphabet
  EXPECT_FALSE(base32Decode("mzxw6ytb"));  // lower case is the caller's job
  // Two characters hold one byte and four hold two, so no input encodes to three.
  EXPECT_FALSE(base32Decode("MZX"));       // impossible length
}

TEST(Encoding, RandomHexAndConstantTimeCompare) {
  std::string a = randHex(24), b = randHex(24);
  // The argument counts random bytes, each written as two digits.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hexEncode(std::vector<uint8_t>{0x00, 0xab, 0xff}), "00abff");
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  // A shared prefix is not enough: different lengths compare unequal.
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}
