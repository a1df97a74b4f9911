// What differs between the platforms the session service runs on: how its
// texts name the machine it runs on, and the clock that keeps counting while
// the machine sleeps. One implementation file per platform.
#pragma once

#include <time.h>

#include <chrono>
#include <string_view>

namespace veloway::service {

// "linux" or "macos"; the page picks its own texts for the machine by it.
std::string_view platformName();

// The warning of a host whose proxy leaves by this machine's own address.
std::string_view sameExitWarningText();

// A monotonic clock that also advances while the machine is suspended, as
// the relay's own clock does: a session that slept through the relay's
// lease must see that time pass. Expressed on the steady clock's scale.
std::chrono::steady_clock::time_point awakeNow();

// The time of a POSIX clock on the steady clock's scale.
inline std::chrono::steady_clock::time_point clockNow(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  const auto since = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(since));
}

}  // namespace veloway::service
