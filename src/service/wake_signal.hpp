// The synchronisation loop's wake-up: a slot for one pending signal that
// never makes the sender wait (a second signal while one is pending is
// dropped), and a stop that ends every wait for good.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace veloway::service {

class WakeSignal {
 public:
  enum class Woken { Signal, Timeout, Stopped };

  // Leaves a signal in the slot unless one is pending already.
  void notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Ends the current and every later wait; idempotent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  // Waits for a signal (taking it out of the slot), the stop or the time,
  // whichever comes first; the stop wins over a pending signal.
  Woken waitUntil(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return pending_ || stopped_; });
    if (stopped_) return Woken::Stopped;
    if (pending_) {
      pending_ = false;
      return Woken::Signal;
    }
    return Woken::Timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopped_ = false;
};

}  // namespace veloway::service
