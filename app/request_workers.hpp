// Runs the page's requests off the UI thread, each on a thread of its own,
// so that a long operation (creating a room takes tens of seconds) never
// holds up the polling requests that arrive meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace veloway::app {

class RequestWorkers {
 public:
  // More requests than this at once is not something the page does.
  static constexpr size_t kMaxInFlight = 64;

  // Starts job on a new thread; false (and nothing started) at the limit.
  bool run(std::function<void()> job);

  // Waits until no job runs or `wait` has passed; true when none runs.
  bool waitIdle(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

}  // namespace veloway::app
