// Wall-clock time stamps as they travel in JSON: RFC 3339 text with the zone
// offset ("Z" for UTC) and a fractional second of up to nine digits, written
// only when it is not zero, trailing zeros dropped. The zero Time is the
// first instant of year 1, UTC, and means "never set".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veloway {

class Time {
 public:
  Time() = default;  // the zero time
  static Time now();
  static Time fromSys(std::chrono::system_clock::time_point tp);
  // Seconds since 1970-01-01T00:00:00Z (may be negative) and nanoseconds.
  static Time fromUnix(int64_t seconds, int32_t nanos = 0);

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t unixSeconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }

  // A zone offset in seconds east of UTC, kept for formatting; it does not
  // change the instant.
  int32_t offsetSeconds() const { return offset_; }
  Time withOffset(int32_t seconds) const;
  Time utc() const { return withOffset(0); }
  Time local() const;  // the machine's local offset at this instant

  Time operator+(std::chrono::nanoseconds d) const;
  Time operator-(std::chrono::nanoseconds d) const { return *this + (-d); }
  std::chrono::nanoseconds operator-(const Time& o) const;
  auto operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // RFC 3339 with fractional seconds where not zero, e.g.
  // "2026-12-16T07:02:08.5+01:00" or "0001-01-01T00:00:00Z".
  std::string rfc3339Nano() const;
  // RFC 3339 with whole seconds.
  std::string rfc3339() const;

  // Any RFC 3339 date-time ("T" or "t", "Z"/"z" or an offset, optional
  // fraction of any length).
  static Result<Time> parse(std::string_view text);

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace veloway
