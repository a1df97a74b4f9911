/*
 * Converts between instants and RFC 3339 text with integer calendar arithmetic; only local()
 * consults the machine's time zone. An instant is seconds since 1970 plus 0 to 999,999,999
 * nanoseconds, and the offset beside it shifts only the printed fields. Parsing checks the fields,
 * turns the date into days and subtracts the offset; formatting adds the offset and goes from days
 * back to a date. Floor division keeps instants before 1970 on the right day.
 */
#include "base/timefmt.hpp"

#include <cstdio>
#include <ctime>

namespace veloway {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last and lets one formula give the month
  // starts. 1970-01-01 becomes day 306 of year 1969, and 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
  // next calendar year.
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Rounds towards minus infinity, where plain division rounds towards zero: -1 by 86400 gives -1,
// which leaves second 86399 of the day before.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format(const Time& t, bool nanos) {
  int64_t local = t.unixSeconds() + t.offsetSeconds();
  int64_t days = floorDiv(local, 86400);
  int64_t secOfDay = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), mo, d,
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, n);
  if (nanos && t.nanos() != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos());
    // The value is not zero here, so trimming stops at a digit before it reaches the point:
    // ".500000000" becomes ".5".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  int32_t off = t.offsetSeconds();
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    int32_t a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, a / 60 % 60);
    out += buf;
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::fromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  // Carries nanoseconds outside one second into the seconds, negative ones too: 0 s and -1 ns
  // become -1 s and 999,999,999 ns.
  t.sec_ = seconds + floorDiv(nanos, 1'000'000'000);
  t.nsec_ = static_cast<int32_t>(nanos - floorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  return t;
}

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t s = floorDiv(ns, 1'000'000'000);
  return fromUnix(s, static_cast<int32_t>(ns - s * 1'000'000'000));
}

Time Time::now() { return fromSys(std::chrono::system_clock::now()); }

Time Time::withOffset(int32_t seconds) const {
  Time t = *this;
  t.offset_ = seconds;
  return t;
}

Time Time::local() const {
  std::time_t tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return utc();
  return withOffset(static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::operator+(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  int64_t s = floorDiv(ns, 1'000'000'000);
  // Both nanosecond parts are below one second, so their sum fits int32_t and fromUnix carries the
  // excess. fromUnix yields offset 0, hence the copy that follows.
  Time t = fromUnix(sec_ + s, nsec_ + static_cast<int32_t>(ns - s * 1'000'000'000));
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::operator-(const Time& o) const {
  // The difference must fit in 64-bit nanoseconds, about 292 years either way.
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1'000'000'000 + (nsec_ - o.nsec_));
}

std::string Time::rfc3339Nano() const { return format(*this, true); }
std::string Time::rfc3339() const { return format(*this, false); }

Result<Time> Time::parse(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int y, mo, d, h, mi, se;
  // The size test runs before any fixed position is indexed; 20 is the 19 characters up to the
  // seconds plus at least one for the zone.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits scale
    // is 0, and further digits are accepted but add nothing.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The text shows local time, so the offset is taken off to reach UTC: 07:02 at +01:00 is 06:02Z.
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return fromUnix(secs, nanos).withOffset(offset);
}

}  // namespace veloway
