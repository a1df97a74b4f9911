// Runs the page's requests off the thread that receives them, each on a
// thread of its own, so that a long operation (creating a room takes tens of
// seconds) never holds up the polling requests that arrive meanwhile. The
// requests that may wait on the network (probes, room operations, relay
// checks) share a smaller budget: however many of them hang, the reads the
// page polls always find a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

#include "api/http_message.hpp"

namespace veloway::api {

// Whether a request may wait on the network or the disk for long: all but
// the page's files and the two reads the page polls (the session and the
// relay choice), which answer from memory.
bool mayWaitLong(const Request& req);

class RequestThreads {
 public:
  // More requests than this at once is not something the page does.
  static constexpr size_t kMaxInFlight = 64;
  // Of those, the ones that may wait long.
  static constexpr size_t kMaxSlow = 16;

  // Starts job on a new thread; false (and nothing started) when its budget
  // is used up.
  bool run(bool slow, std::function<void()> job);

  // Waits until no job runs or `wait` has passed; true when none runs.
  bool waitIdle(std::chrono::milliseconds wait);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
  size_t slow_ = 0;
};

}  // namespace veloway::api
