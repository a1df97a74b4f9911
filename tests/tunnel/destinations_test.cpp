// Where the partner's streams go, at the host: the tap on a stream's bytes
// as a table of first bytes, and the table's bounds and blocking.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/destination_table.hpp"
#include "tunnel/destination_tap.hpp"

namespace veloway::tunnel {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;

const std::string kGreeting = "\x05\x01\x00"s;
const std::string kExample = "\x05\x01\x00\x03\x0b" "example.com" "\x01\xbb"s;

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Case {
  const char* name;
  std::vector<std::string> reads;  // as the stream's reads deliver them
  std::string destination;         // where the stream counts
};

// Each read passes to the tap as a copy loop hands it over; every stream
// passes whole (nothing is held back or changed) and counts all its bytes.
TEST(DestinationTap, FirstBytesTable) {
  const std::string page = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";
  const std::vector<Case> cases = {
      {"domain", {kGreeting, kExample}, "example.com:443"},
      {"IPv4", {kGreeting, "\x05\x01\x00\x01\x01\x02\x03\x04\x01\xbb"s}, "1.2.3.4:443"},
      {"IPv6",
       {kGreeting, "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x50"s},
       "[2001:db8::1]:80"},
      {"split over reads", {"\x05"s, "\x01\x00\x05\x01"s, "\x00\x03\x0b" "exam"s, "ple.com\x01"s, "\xbb"s}, "example.com:443"},
      {"greeting, request and data in one read", {kGreeting + kExample + page}, "example.com:443"},
      {"data after the request in later reads", {kGreeting, kExample, page, page}, "example.com:443"},
      {"cut short", {kGreeting, "\x05\x01\x00\x03\x0b" "exa"s}, "unknown"},
      {"greeting only", {kGreeting}, "unknown"},
      {"not SOCKS", {page}, "unknown"},
      {"TLS first", {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s}, "unknown"},
      {"SOCKS4", {"\x04\x01\x01\xbb\x7f\x00\x00\x01\x00"s}, "unknown"},
      {"malformed request", {kGreeting, "\x05\x09\x00\x01\x01\x02\x03\x04\x01\xbb"s}, "unknown"},
      {"oversized greeting", {"\x05\x00"s + std::string(300, '\x00')}, "unknown"},
      {"name with markup and control bytes",
       {kGreeting, "\x05\x01\x00\x03\x0a" "<b>x\x01\xff</b>" "\x00\x50"s}, "<b>x\\x01\\xff</b>:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestinationTable table;
    uint64_t total = 0;
    {
      DestinationTap tap(table, {});
      for (const std::string& r : c.reads) {
        tap.passed(r.size());
        total += r.size();
        EXPECT_TRUE(tap.look(bytesOf(r)));
      }
    }
    const auto list = table.records();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].destination, c.destination);
    EXPECT_EQ(list[0].connections, 1u);
    EXPECT_EQ(list[0].bytes, total);
    EXPECT_FALSE(list[0].blocked);
  }
}

// A stream that never sent a byte goes nowhere: it is not counted.
TEST(DestinationTap, SilentStreamIsNotCounted) {
  DestinationTable table;
  { DestinationTap tap(table, {}); }
  EXPECT_EQ(table.size(), 0u);
}

// The bytes that come back count under the stream's destination too.
TEST(DestinationTap, BytesBothWaysCountUnderTheDestination) {
  DestinationTable table;
  DestinationTap tap(table, {});
  tap.passed(kGreeting.size());
  EXPECT_TRUE(tap.look(bytesOf(kGreeting)));
  tap.passed(2);  // the proxy's method answer
  tap.passed(kExample.size());
  EXPECT_TRUE(tap.look(bytesOf(kExample)));
  tap.passed(1000);
  EXPECT_EQ(table.records().at(0).bytes, kGreeting.size() + 2 + kExample.size() + 1000);
}

// A blocked destination: a new stream to it ends at its request, the
// request itself unwritten; streams elsewhere go on.
TEST(DestinationTap, BlockedDestinationEndsTheStreamAtItsRequest) {
  DestinationTable table;
  { DestinationTap first(table, {}); first.passed(1); ASSERT_TRUE(first.look(bytesOf(kGreeting + kExample))); }
  ASSERT_TRUE(table.block("example.com:443"));
  DestinationTap again(table, {});
  EXPECT_TRUE(again.look(bytesOf(kGreeting)));  // the greeting alone names nothing yet
  EXPECT_FALSE(again.look(bytesOf(kExample)));
  DestinationTap other(table, {});
  EXPECT_TRUE(other.look(bytesOf(kGreeting + "\x05\x01\x00\x01\x01\x02\x03\x04\x01\xbb"s)));
  const auto list = table.records();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].destination, "1.2.3.4:443");
  EXPECT_EQ(list[1].destination, "example.com:443");
  EXPECT_TRUE(list[1].blocked);
  EXPECT_EQ(list[1].connections, 2u);  // the refused one is seen too
}

TEST(DestinationTable, NewestFirstAndBlockingByName) {
  DestinationTable table;
  const auto t0 = std::chrono::system_clock::time_point(1'800'000'000s);
  table.open("a.example:443", {}, t0);
  table.open("b.example:443", {}, t0 + 1s);
  table.open("a.example:443", {}, t0 + 2s);
  auto list = table.records();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (DestinationRecord{"a.example:443", 2, 0, t0 + 2s, false}));
  EXPECT_EQ(list[1], (DestinationRecord{"b.example:443", 1, 0, t0 + 1s, false}));

  auto unknown = table.block("c.example:443");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(errUnknownDestination));
  ASSERT_TRUE(table.block("b.example:443"));
  ASSERT_TRUE(table.block("b.example:443"));  // again: no change
  EXPECT_EQ(table.open("b.example:443", {}, t0 + 3s), nullptr);
  EXPECT_TRUE(table.records()[0].blocked);
}

// A partner that opens streams to 100,000 destinations, each with the
// longest name a request can carry (escaping can make it four times as
// long), leaves the table within its bounds; blocked destinations outlive
// the flood, and only so many can be blocked.
TEST(DestinationTable, StaysBoundedUnderAFloodOfDestinations) {
  struct Case {
    const char* name;
    std::function<std::string(int)> dest;
  };
  const Case cases[] = {
      {"short names", [](int i) { return "host" + std::to_string(i) + ".example:443"; }},
      {"longest names", [](int i) { return std::to_string(i) + std::string(249, 'a') + ".x:65535"; }},
      {"escaped longest names", [](int i) {
         std::string s = std::to_string(i);
         while (s.size() < 1020) s += "\\xff";
         return s + ":65535";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestinationTable table;
    const auto t0 = std::chrono::system_clock::time_point(1'800'000'000s);
    table.open("keep.example:443", {}, t0);
    ASSERT_TRUE(table.block("keep.example:443"));
    for (int i = 0; i < 100'000; ++i) {
      table.open(c.dest(i), {}, t0 + std::chrono::milliseconds(i));
      if (i % 10'000 == 0) {
        ASSERT_LE(table.size(), DestinationTable::kMaxEntries);
        ASSERT_LT(table.approxBytes(), DestinationTable::kMaxBytes);
      }
    }
    EXPECT_LE(table.size(), DestinationTable::kMaxEntries);
    EXPECT_LT(table.approxBytes(), DestinationTable::kMaxBytes);
    const auto list = table.records();
    EXPECT_EQ(list.front().destination, c.dest(99'999));
    EXPECT_EQ(list.back().destination, "keep.example:443");
    EXPECT_TRUE(list.back().blocked);
    EXPECT_EQ(table.open("keep.example:443", {}, t0), nullptr);
  }

  DestinationTable table;
  const auto t0 = std::chrono::system_clock::time_point(1'800'000'000s);
  for (std::size_t i = 0; i <= DestinationTable::kMaxBlocked; ++i) table.open("d" + std::to_string(i), {}, t0);
  for (std::size_t i = 0; i < DestinationTable::kMaxBlocked; ++i) ASSERT_TRUE(table.block("d" + std::to_string(i)));
  auto over = table.block("d" + std::to_string(DestinationTable::kMaxBlocked));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "at most 100 destinations can be blocked in one session");
}

}  // namespace
}  // namespace veloway::tunnel
