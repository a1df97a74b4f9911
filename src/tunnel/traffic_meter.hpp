// TrafficMeter: the bytes one tunnel end has carried each way since it
// started, and the rate each way over the last two seconds.
//
// The copy loops add to the two counters without a lock (one relaxed atomic
// add per read); only a reader of the usage takes a lock, to keep the few
// samples the rate is worked out from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace veloway::tunnel {

// "Up" and "down" are seen from the end's own side: up is what it sends to
// the other end, down what it receives from it.
struct TrafficUsage {
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  uint64_t rateUp = 0;    // bytes per second
  uint64_t rateDown = 0;  // bytes per second

  bool operator==(const TrafficUsage&) const = default;
};

class TrafficMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kRateWindow = std::chrono::seconds(2);

  std::atomic<uint64_t> up{0};
  std::atomic<uint64_t> down{0};

  // The totals now and the rate since the newest reading at least
  // kRateWindow old (or, early on, the oldest one there is). The first
  // reading has no rate yet. Safe from any thread.
  TrafficUsage read(Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t up;
    uint64_t down;
  };
  // The readings since the one the rate starts from, oldest first; a reader
  // polling without pause cannot make it grow without bound.
  static constexpr std::size_t kMaxSamples = 64;
  std::mutex mu_;
  std::deque<Sample> samples_;
};

}  // namespace veloway::tunnel
