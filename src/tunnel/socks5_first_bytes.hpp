// The first bytes a local application sends into a stream, read as SOCKS5
// (RFC 1928): the method greeting, an optional username/password
// sub-negotiation (RFC 1929) and the request with its destination.
//
// Both ends use it. The partner looks at a greeting to answer it locally;
// the host reads the destination as the bytes pass to its proxy. Neither
// end changes or holds the stream's bytes for this: the reader only
// watches, keeps no more than a domain name (at most 255 bytes), and never
// keeps the password of a sub-negotiation. Pure code, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veloway::tunnel {

inline constexpr std::uint8_t kSocks5Version = 0x05;
inline constexpr std::uint8_t kSocks5NoAuth = 0x00;
inline constexpr std::uint8_t kSocks5Password = 0x02;
inline constexpr std::uint8_t kSocks5Connect = 0x01;

// A complete method greeting: 05 NMETHODS METHODS...
struct Socks5Greeting {
  std::size_t length = 0;  // 2 + NMETHODS
  bool offersNoAuth = false;
  bool offersPassword = false;
};

// What the first bytes of a stream are, as far as they have been seen.
enum class Socks5Outcome {
  Reading,      // SOCKS5 so far; more bytes are needed
  Destination,  // the request is complete; destination() holds it
  NotSocks5,    // the first byte is not SOCKS version 5
  CutShort,     // the stream ended before the request was complete
  Malformed,    // began as SOCKS5 but broke its rules
};

// Reads a stream's client-side first bytes incrementally, over as many
// reads as they arrive in. Feed every chunk in order; once the outcome is
// no longer Reading, further bytes are ignored.
class Socks5FirstBytes {
 public:
  // Takes what of `bytes` belongs to the greeting, sub-negotiation and
  // request; returns how many bytes of it were taken. Bytes after the
  // request (the application's own data) are not taken.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  std::size_t feed(std::string_view bytes) {
    return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // The stream ended: an unfinished read becomes CutShort.
  void end();

  Socks5Outcome outcome() const { return outcome_; }
  // The greeting, once it is complete (also when the request that follows
  // turns out malformed).
  const std::optional<Socks5Greeting>& greeting() const { return greeting_; }
  // The request's command (1 CONNECT, 2 BIND, 3 UDP ASSOCIATE) and its
  // destination, "example.com:443", "1.2.3.4:443" or "[2001:db8::1]:443";
  // meaningful once outcome() is Destination. A domain name is escaped
  // where it is not plain printable text (see escapeHostName).
  std::uint8_t command() const { return command_; }
  const std::string& destination() const { return destination_; }
  // Bytes taken so far: once the outcome is Destination, the length of
  // greeting, sub-negotiation and request together.
  std::size_t taken() const { return taken_; }

 private:
  enum class Step : std::uint8_t {
    Version, MethodCount, Methods,                  // greeting
    AuthOrRequest, UserLength, User, PassLength, Pass, RequestVersion,  // RFC 1929
    Command, Reserved, AddressType, NameLength, Address, Port,  // request
    Done,
  };
  void take(std::uint8_t b);
  void finishRequest();
  void fail(Socks5Outcome o);

  Step step_ = Step::Version;
  Socks5Outcome outcome_ = Socks5Outcome::Reading;
  std::optional<Socks5Greeting> greeting_;
  Socks5Greeting pending_;
  std::size_t left_ = 0;  // bytes left in the current counted field
  std::uint8_t command_ = 0;
  std::uint8_t addressType_ = 0;
  std::uint16_t port_ = 0;
  std::string address_;  // raw address bytes, at most 255
  std::string destination_;
  std::size_t taken_ = 0;
};

// What a stream's first bytes say about a greeting, for an end that holds
// them in a buffer (a greeting split over reads gives NeedMore until the
// rest arrives).
struct Socks5GreetingPeek {
  enum Kind { NeedMore, NotGreeting, Greeting } kind = NeedMore;
  Socks5Greeting greeting;  // when kind is Greeting
};
Socks5GreetingPeek peekSocks5Greeting(std::span<const std::uint8_t> bytes);

// A domain name as text that is safe to show and log: printable ASCII and
// well-formed UTF-8 letters stay as they are; a backslash, space, control
// character, Unicode format or direction control, or a byte that is not
// valid UTF-8 becomes an escape (\\, \xHH, \u{HHHH}).
std::string escapeHostName(std::string_view raw);

}  // namespace veloway::tunnel
