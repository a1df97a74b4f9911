// The SOCKS5 first-bytes reader: a table of first bytes, each read whole,
// split at every byte boundary into two reads, and one byte per read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel/socks5_first_bytes.hpp"

namespace veloway::tunnel {
namespace {

using namespace std::string_literals;

// Runs fixed byte strings through Socks5FirstBytes and peekSocks5Greeting and compares what they
// report with tables. A row of cases() pairs bytes with one Expect; check() gives them to a fresh
// reader, calls end() when the row says so, and then compares outcome, greeting, destination and
// byte count. Because the same Expect serves every way of cutting the bytes, a result that depends
// on read boundaries fails. Two further tests cover a reader that has already decided and the
// peek, which gets its bytes in one span.
const std::string kNoAuth = "\x05\x01\x00"s;
// 18 bytes: five up to and including the name's length, 0x0b = 11 bytes of name, and the port
// 0x01bb = 443. The literal is cut after \x0b because the e of example is a hex digit and would
// join the escape. The s suffix keeps the zero bytes, at which a plain C string would end.
const std::string kConnectExample = "\x05\x01\x00\x03\x0b" "example.com" "\x01\xbb"s;

struct Expect {
  Socks5Outcome outcome;
  std::string destination;              // when outcome is Destination
  // Counted from the first byte of the stream, so greeting and sub-negotiation are included and
  // bytes behind the request are not.
  std::size_t taken;                    // when outcome is Destination
  std::optional<std::size_t> greeting;  // greeting length, if one completed
  // Compared with offersNoAuth when a greeting completed, and ignored otherwise.
  bool noAuth;
};

// A request read to its end, after a greeting of greetingLength.
Expect destination(std::string dest, std::size_t taken, std::size_t greetingLength, bool noAuth = true) {
  return {Socks5Outcome::Destination, std::move(dest), taken, greetingLength, noAuth};
}
// No greeting completed.
Expect only(Socks5Outcome o) { return {o, "", 0, std::nullopt, false}; }
// A greeting of greetingLength completed, then this outcome.
Expect afterGreeting(Socks5Outcome o, std::size_t greetingLength = 3, bool noAuth = true) {
  return {o, "", 0, greetingLength, noAuth};
}

struct Case {
  const char* name;
  std::string bytes;
  bool ended;  // the stream ends after these bytes
  Expect want;
};

// Built on the first call and kept until the program ends, so the views the tests take into its
// strings stay valid.
const std::vector<Case>& cases() {
  // The taken counts add up the parts: the password row is 3 for the greeting, 1+1+4+1+6 = 13 for
  // the sub-negotiation and 18 for the request, 34 in all. In the row with the cut UTF-8 the name
  // is two bytes, a and \xc3; the next byte, \xa9, belongs to the port 0xa900 = 43264, so a
  // decoder that looks past the name's end would join the two and fail.
  static const std::vector<Case> table = {
      {"domain CONNECT, page bytes behind it", kNoAuth + kConnectExample + "GET / HTTP/1.1\r\n", false,
       destination("example.com:443", 3 + kConnectExample.size(), 3)},
      {"IPv4", "\x05\x02\x00\x02" "\x05\x01\x00\x01\x01\x02\x03\x04\x01\xbb"s, false,
       destination("1.2.3.4:443", 14, 4)},
      {"IPv6",
       "\x05\x01\x00" "\x05\x01\x00\x04\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x50"s, false,
       destination("[2001:db8::1]:80", 25, 3)},
      {"UDP ASSOCIATE", kNoAuth + "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s, false,
       destination("0.0.0.0:0", 13, 3)},
      {"password sub-negotiation skipped", "\x05\x01\x02" "\x01\x04user\x06secret"s + kConnectExample, false,
       destination("example.com:443", 3 + 13 + kConnectExample.size(), 3, false)},
      {"empty user and password", "\x05\x02\x00\x02" "\x01\x00\x00"s + kConnectExample, false,
       destination("example.com:443", 4 + 3 + kConnectExample.size(), 4)},
      // Names that must never reach a view or log raw.
      {"control characters in the name", kNoAuth + "\x05\x01\x00\x03\x0b" "ex\nample\x00.c" "\x00\x50"s, false,
       destination("ex\\x0aample\\x00.c:80", 3 + 18, 3)},
      {"invalid UTF-8 in the name", kNoAuth + "\x05\x01\x00\x03\x06" "a\xff\xc0\xaf.b" "\x00\x50"s, false,
       destination("a\\xff\\xc0\\xaf.b:80", 3 + 13, 3)},
      {"UTF-8 cut by the name's end", kNoAuth + "\x05\x01\x00\x03\x02" "a\xc3" "\xa9\x00"s, false,
       destination("a\\xc3:43264", 3 + 9, 3)},
      {"letters kept, direction override and backslash escaped",
       kNoAuth + "\x05\x01\x00\x03\x0e" "b\xc3\xbc" "cher\xe2\x80\xae" "\\ de" "\x01\xbb"s, false,
       destination("b\xc3\xbc" "cher\\u{202e}\\\\\\x20de:443", 3 + 21, 3)},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", false, only(Socks5Outcome::NotSocks5)},
      {"TLS ClientHello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, false, only(Socks5Outcome::NotSocks5)},
      {"SOCKS4", "\x04\x01\x01\xbb\x01\x02\x03\x04\x00"s, false, only(Socks5Outcome::NotSocks5)},
      {"greeting without methods", "\x05\x00\x05\x01\x00\x01"s, false, only(Socks5Outcome::Malformed)},
      {"request of another version", kNoAuth + "\x04\x01\x00\x01\x01\x02\x03\x04\x01\xbb"s, false,
       afterGreeting(Socks5Outcome::Malformed)},
      {"sub-negotiation not offered", kNoAuth + "\x01\x04user\x06secret"s, false,
       afterGreeting(Socks5Outcome::Malformed)},
      {"unknown command", kNoAuth + "\x05\x09\x00\x01\x01\x02\x03\x04\x01\xbb"s, false,
       afterGreeting(Socks5Outcome::Malformed)},
      {"reserved byte set", kNoAuth + "\x05\x01\x01\x01\x01\x02\x03\x04\x01\xbb"s, false,
       afterGreeting(Socks5Outcome::Malformed)},
      {"unknown address type", kNoAuth + "\x05\x01\x00\x02\x01\x02\x03\x04\x01\xbb"s, false,
       afterGreeting(Socks5Outcome::Malformed)},
      {"empty name", kNoAuth + "\x05\x01\x00\x03\x00\x01\xbb"s, false, afterGreeting(Socks5Outcome::Malformed)},
      {"greeting, then nothing yet", kNoAuth, false, afterGreeting(Socks5Outcome::Reading)},
      {"nothing at all", "", false, only(Socks5Outcome::Reading)},
      {"ended after the greeting", kNoAuth, true, afterGreeting(Socks5Outcome::CutShort)},
      {"ended inside the greeting", "\x05\x03\x00"s, true, only(Socks5Outcome::CutShort)},
      {"ended inside the name", kNoAuth + kConnectExample.substr(0, 9), true,
       afterGreeting(Socks5Outcome::CutShort)},
      {"ended inside the password", "\x05\x01\x02\x01\x04user\x06sec"s, true,
       afterGreeting(Socks5Outcome::CutShort, 3, false)},
      {"ended before any byte", "", true, only(Socks5Outcome::CutShort)},
      {"ended after the request", kNoAuth + kConnectExample, true,
       destination("example.com:443", 3 + kConnectExample.size(), 3)},
  };
  return table;
}

// Feeds the bytes in the given chunks and checks what the reader says.
void check(const Case& c, const std::vector<std::string_view>& chunks, const std::string& how) {
  SCOPED_TRACE(std::string(c.name) + ", " + how);
  Socks5FirstBytes reader;
  std::size_t took = 0;
  // Feeding goes on after a decision, so chunks behind it must add 0 for the sum to match taken()
  // below.
  for (auto chunk : chunks) took += reader.feed(chunk);
  if (c.ended) reader.end();
  EXPECT_EQ(reader.outcome(), c.want.outcome);
  // Presence is compared first and both sides are tested before the dereference, so a missing
  // greeting is reported as a failure instead of reading an empty optional.
  EXPECT_EQ(reader.greeting().has_value(), c.want.greeting.has_value());
  if (reader.greeting() && c.want.greeting) {
    EXPECT_EQ(reader.greeting()->length, *c.want.greeting);
    EXPECT_EQ(reader.greeting()->offersNoAuth, c.want.noAuth);
  }
  EXPECT_EQ(took, reader.taken());
  if (c.want.outcome == Socks5Outcome::Destination) {
    EXPECT_EQ(reader.destination(), c.want.destination);
    EXPECT_EQ(reader.taken(), c.want.taken);
  } else {
    // An undecided or refused stream must not expose a partly read name.
    EXPECT_EQ(reader.destination(), "");
  }
  if (c.want.outcome == Socks5Outcome::Reading) {
    // A reader that still wants more must have consumed everything: the bytes are not fed again,
    // so one left behind would be lost.
    EXPECT_EQ(took, c.bytes.size());
  }
}

TEST(Socks5FirstBytes, ReadsTheSameHoweverTheBytesAreSplit) {
  for (const auto& c : cases()) {
    const std::string_view all = c.bytes;
    check(c, {all}, "one read");
    // Starts at 1 and stops before the size, so neither half is empty. Rows of zero or one byte
    // have no split.
    for (std::size_t at = 1; at < all.size(); ++at) {
      check(c, {all.substr(0, at), all.substr(at)}, "split at " + std::to_string(at));
    }
    // For an empty row this stays empty and feed() is not called at all, while the one-read check
    // above feeds an empty chunk; both must give the same outcome.
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < all.size(); ++i) bytewise.push_back(all.substr(i, 1));
    check(c, bytewise, "one byte per read");
  }
}

TEST(Socks5FirstBytes, IgnoresBytesOnceDecided) {
  Socks5FirstBytes reader;
  reader.feed(kNoAuth + kConnectExample);
  // A second complete exchange of 21 bytes is refused whole, so a decided reader cannot be moved
  // to another destination.
  EXPECT_EQ(reader.feed("\x05\x01\x00"s + kConnectExample), 0u);
  // The end of the stream turns an unfinished read into CutShort, but must leave a finished one
  // alone.
  reader.end();
  EXPECT_EQ(reader.outcome(), Socks5Outcome::Destination);
  EXPECT_EQ(reader.destination(), "example.com:443");

  Socks5FirstBytes http;
  // The G alone rules out SOCKS5, so one byte is taken and the other four are not.
  EXPECT_EQ(http.feed("GET /"), 1u);
  EXPECT_EQ(http.feed(kNoAuth + kConnectExample), 0u);
  EXPECT_EQ(http.outcome(), Socks5Outcome::NotSocks5);
}

TEST(Socks5GreetingPeek, TellsAGreetingFromOtherFirstBytes) {
  struct PeekCase {
    const char* name;
    std::string bytes;
    Socks5GreetingPeek::Kind kind;
    std::size_t length;
    bool noAuth;
  };
  // A greeting is two bytes plus its methods: 05 03 02 01 00 gives length 5, while 05 02 02
  // announces two methods, holds one and needs more. A method count of zero is NotGreeting here,
  // where the reader above calls it Malformed.
  const PeekCase table[] = {
      {"no authentication offered", kNoAuth, Socks5GreetingPeek::Greeting, 3, true},
      {"no authentication among others", "\x05\x03\x02\x01\x00"s, Socks5GreetingPeek::Greeting, 5, true},
      {"only a password offered", "\x05\x01\x02"s, Socks5GreetingPeek::Greeting, 3, false},
      {"greeting with the CONNECT behind it", kNoAuth + kConnectExample, Socks5GreetingPeek::Greeting, 3, true},
      {"first half of a greeting", "\x05\x02\x02"s, Socks5GreetingPeek::NeedMore, 0, false},
      {"only the version", "\x05"s, Socks5GreetingPeek::NeedMore, 0, false},
      {"nothing yet", "", Socks5GreetingPeek::NeedMore, 0, false},
      {"plain HTTP", "GET / HTTP/1.1\r\n", Socks5GreetingPeek::NotGreeting, 0, false},
      {"TLS ClientHello", "\x16\x03\x01\x02\x00"s, Socks5GreetingPeek::NotGreeting, 0, false},
      {"no methods", "\x05\x00"s, Socks5GreetingPeek::NotGreeting, 0, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const auto peek = peekSocks5Greeting(
        std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    EXPECT_EQ(peek.kind, c.kind);
    // Length and noAuth carry meaning for a complete greeting alone; the 0 and false in the other
    // rows are not compared.
    if (c.kind == Socks5GreetingPeek::Greeting) {
      EXPECT_EQ(peek.greeting.length, c.length);
      EXPECT_EQ(peek.greeting.offersNoAuth, c.noAuth);
    }
  }
}

}  // namespace
}  // namespace veloway::tunnel
