// Reading a stream's SOCKS5 first bytes one byte at a time, so a greeting or
// request split anywhere over reads reads the same as one in a single read.
#include "tunnel/socks5_first_bytes.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

namespace veloway::tunnel {
namespace {

constexpr std::uint8_t kAuthVersion = 0x01;  // RFC 1929 sub-negotiation
constexpr std::uint8_t kAddrIPv4 = 0x01;
constexpr std::uint8_t kAddrDomain = 0x03;
constexpr std::uint8_t kAddrIPv6 = 0x04;
constexpr std::uint8_t kLastCommand = 0x03;  // UDP ASSOCIATE

// Code points that change how the text around them reads (C1 controls,
// invisible format characters, direction overrides) without showing.
bool hiddenCodePoint(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0xad || cp == 0x61c || cp == 0x180e ||
         (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

// Length of the well-formed UTF-8 sequence at the start of s and its code
// point, or 0 when it is not one (overlong forms, surrogates and code
// points past U+10FFFF are not).
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  // The caller must pass at least one byte.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  char32_t min = 0;
  // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 80 ae goes from 0x2 to 0x80 to 0x202e, a direction
    // override that escapeHostName then writes as an escape.
    cp = (cp << 6) | (b & 0x3f);
  }
  // The minimum catches longer overlong forms, such as e0 80 80, which decodes to 0 although three
  // bytes must reach 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void appendEscape(std::string& out, const char* form, unsigned value) {
  std::array<char, 16> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), form, value);
  out.append(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

// Makes a name from the peer fit for display: control characters, spaces, broken UTF-8 and hidden
// code points become visible escapes, while other text stays readable.
std::string escapeHostName(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b < 0x80) {
      if (b == '\\') {
        // Doubled so that a name which literally contains \x20 cannot be confused with an escaped
        // space.
        out += "\\\\";
      } else if (b > 0x20 && b < 0x7f) {
        out += static_cast<char>(b);
      } else {
        appendEscape(out, "\\x%02x", b);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(raw.substr(i), cp);
    if (n == 0) {
      appendEscape(out, "\\x%02x", b);
      // Only the one bad byte is consumed, so valid text right after it survives: c3 41 becomes
      // \xc3A.
      ++i;
    } else if (hiddenCodePoint(cp)) {
      appendEscape(out, "\\u{%04x}", static_cast<unsigned>(cp));
      i += n;
    } else {
      out.append(raw.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Consumes bytes until the outcome is settled and returns how many it took. The byte that settles
// it is counted, and whatever follows stays with the caller, since it is no longer part of the
// request.
std::size_t Socks5FirstBytes::feed(std::span<const std::uint8_t> bytes) {
  std::size_t n = 0;
  while (n < bytes.size() && outcome_ == Socks5Outcome::Reading) {
    take(bytes[n]);
    ++n;
  }
  taken_ += n;
  return n;
}

// Tells the reader that no more bytes will come. An outcome already reached is kept.
void Socks5FirstBytes::end() {
  if (outcome_ == Socks5Outcome::Reading) fail(Socks5Outcome::CutShort);
}

void Socks5FirstBytes::fail(Socks5Outcome o) {
  outcome_ = o;
  step_ = Step::Done;
  address_.clear();
}

// Advances the state machine by one byte. left_ counts the bytes still due in the current field
// and must be above zero on entering a step that counts down, because the check for zero comes
// after the decrement.
void Socks5FirstBytes::take(std::uint8_t b) {
  switch (step_) {
    case Step::Version:
      if (b != kSocks5Version) return fail(Socks5Outcome::NotSocks5);
      step_ = Step::MethodCount;
      return;
    case Step::MethodCount:
      if (b == 0) return fail(Socks5Outcome::Malformed);  // a greeting offers at least one method
      left_ = b;
      // The whole greeting in bytes: version, count and methods, so 05 02 00 02 has length 4.
      pending_.length = 2 + std::size_t{b};
      step_ = Step::Methods;
      return;
    case Step::Methods:
      pending_.offersNoAuth |= b == kSocks5NoAuth;
      pending_.offersPassword |= b == kSocks5Password;
      if (--left_ == 0) {
        // Published only once the last method is in, so greeting() stays empty while the list is
        // incomplete.
        greeting_ = pending_;
        step_ = Step::AuthOrRequest;
      }
      return;
    case Step::AuthOrRequest:
      // Which method the proxy chose is not in these bytes; the next byte
      // tells: a password sub-negotiation starts with its own version 1.
      if (b == kAuthVersion && greeting_->offersPassword) {
        step_ = Step::UserLength;
      } else if (b == kSocks5Version) {
        step_ = Step::Command;
      } else {
        fail(Socks5Outcome::Malformed);
      }
      return;
    case Step::UserLength:
    case Step::PassLength:
      left_ = b;
      // An empty user name or password has no bytes to wait for, so its step is skipped.
      if (left_ == 0) {
        step_ = step_ == Step::UserLength ? Step::PassLength : Step::RequestVersion;
      } else {
        step_ = step_ == Step::UserLength ? Step::User : Step::Pass;
      }
      return;
    case Step::User:
      if (--left_ == 0) step_ = Step::PassLength;
      return;
    case Step::Pass:  // skipped, never kept
      if (--left_ == 0) step_ = Step::RequestVersion;
      return;
    case Step::RequestVersion:
      if (b != kSocks5Version) return fail(Socks5Outcome::Malformed);
      step_ = Step::Command;
      return;
    case Step::Command:
      if (b == 0 || b > kLastCommand) return fail(Socks5Outcome::Malformed);
      command_ = b;
      step_ = Step::Reserved;
      return;
    case Step::Reserved:
      if (b != 0) return fail(Socks5Outcome::Malformed);
      step_ = Step::AddressType;
      return;
    case Step::AddressType:
      addressType_ = b;
      if (b == kAddrIPv4) {
        left_ = 4;
        step_ = Step::Address;
      } else if (b == kAddrIPv6) {
        left_ = 16;
        step_ = Step::Address;
      } else if (b == kAddrDomain) {
        step_ = Step::NameLength;
      } else {
        fail(Socks5Outcome::Malformed);
      }
      return;
    case Step::NameLength:
      if (b == 0) return fail(Socks5Outcome::Malformed);
      left_ = b;
      step_ = Step::Address;
      return;
    case Step::Address:
      // Kept raw here, as address bytes or name characters. finishRequest turns them into text.
      address_ += static_cast<char>(b);
      if (--left_ == 0) {
        left_ = 2;
        step_ = Step::Port;
      }
      return;
    case Step::Port:
      // The port arrives high byte first: 01 bb gives 0x01bb, which is 443.
      port_ = static_cast<std::uint16_t>((port_ << 8) | b);
      if (--left_ == 0) finishRequest();
      return;
    case Step::Done:
      return;
  }
}

// Builds the destination text from the collected address and port, then settles the outcome so
// that feed stops.
void Socks5FirstBytes::finishRequest() {
  if (addressType_ == kAddrDomain) {
    destination_ = escapeHostName(address_) + ":" + std::to_string(port_);
  } else {
    const int family = addressType_ == kAddrIPv4 ? AF_INET : AF_INET6;
    std::array<char, INET6_ADDRSTRLEN> text{};
    // The address step has collected exactly 4 or 16 bytes, as many as inet_ntop reads for the
    // family.
    inet_ntop(family, address_.data(), text.data(), text.size());
    const std::string host = text.data();
    // Brackets keep the colons of an IPv6 address apart from the one before the port, as in
    // [::1]:443.
    destination_ = (family == AF_INET ? host : "[" + host + "]") + ":" + std::to_string(port_);
  }
  address_.clear();
  outcome_ = Socks5Outcome::Destination;
  step_ = Step::Done;
}

Socks5GreetingPeek peekSocks5Greeting(std::span<const std::uint8_t> bytes) {
  Socks5FirstBytes reader;
  reader.feed(bytes);
  // Checked before the outcome, because feed may run on past the greeting and fail on a later
  // byte, and the greeting itself still counts. An empty or partial one gives NeedMore.
  if (reader.greeting()) return {Socks5GreetingPeek::Greeting, *reader.greeting()};
  if (reader.outcome() == Socks5Outcome::Reading) return {Socks5GreetingPeek::NeedMore, {}};
  return {Socks5GreetingPeek::NotGreeting, {}};
}

}  // namespace veloway::tunnel
