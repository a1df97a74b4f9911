// Timing and number formatting shared by the benchmark clients.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include "net_util.hpp"

namespace benchlib {

using Clock = std::chrono::steady_clock;

inline std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline asio::awaitable<void> sleepSeconds(double s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
  co_await t.async_wait(use_tuple);
}

// Runs one coroutine on a fresh loop for at most limitSeconds; false when it
// had not finished by then.
template <class F>
bool runBounded(double limitSeconds, F&& make) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, make(), [&](std::exception_ptr) { finished = true; });
  io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds)));
  return finished;
}

}  // namespace benchlib
