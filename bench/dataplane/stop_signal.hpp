// The benchmark's tunnel programs run until run.sh stops them with SIGTERM.
// Blocking the stop signals first (before any thread starts, so every thread
// inherits the mask) lets main wait for them while it does periodic work.
#pragma once

#include <chrono>
#include <csignal>
#include <ctime>

namespace dpbench {

inline sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

inline void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Calls tick every `every` until a stop signal arrives.
template <class F>
void untilStopped(std::chrono::milliseconds every, F&& tick) {
  sigset_t set = stopSignals();
  timespec wait{static_cast<time_t>(every.count() / 1000), static_cast<long>(every.count() % 1000) * 1000000L};
  for (;;) {
    if (sigtimedwait(&set, nullptr, &wait) > 0) return;
    tick();
  }
}

}  // namespace dpbench
