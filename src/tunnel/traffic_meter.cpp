/*
 * Works out each rate by comparing the current totals with a stored earlier sample, then stores
 * the current totals for later calls.
 */
#include "tunnel/traffic_meter.hpp"

namespace veloway::tunnel {

namespace {

uint64_t perSecond(uint64_t bytes, TrafficMeter::Clock::duration over) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(over).count();
  if (us <= 0) return 0;
  // Floating point, because bytes times 1'000'000 would overflow 64 bits past about 18 TB.
  return static_cast<uint64_t>(static_cast<long double>(bytes) * 1'000'000 / us);
}

}  // namespace

TrafficUsage TrafficMeter::read(Clock::time_point now) {
  const Sample cur{now, up.load(std::memory_order_relaxed), down.load(std::memory_order_relaxed)};
  TrafficUsage u{.bytesUp = cur.up, .bytesDown = cur.down};
  std::lock_guard lock(mu_);
  // Keep the newest reading that is at least a window old, and all after it.
  while (samples_.size() >= 2 && samples_[1].at <= now - kRateWindow) samples_.pop_front();
  if (!samples_.empty() && samples_.front().at < now) {
    const Sample& base = samples_.front();
    u.rateUp = perSecond(cur.up - base.up, now - base.at);
    u.rateDown = perSecond(cur.down - base.down, now - base.at);
  }
  // Drops the second oldest, not the front: the next rate may still have to start from the front.
  if (samples_.size() >= kMaxSamples) samples_.erase(samples_.begin() + 1);
  samples_.push_back(cur);
  return u;
}

}  // namespace veloway::tunnel
