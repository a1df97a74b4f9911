// Collects the hint events a client delivers on its listener thread, for
// tests to wait on.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "signaling/hint_listener.hpp"

namespace veloway::signaling::testing {

class EventLog {
 public:
  // The callback holds a plain pointer to this log, so the log must outlive the client that calls
  // it.
  EventCallback callback() {
    return [this](const std::string& e) {
      std::lock_guard lock(mu_);
      got_.push_back(e);
      cv_.notify_all();
    };
  }
  // Events received before the call count too, so a test cannot miss an early one. False means the
  // limit passed.
  bool waitCount(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  // A match is not used up: waiting again for the same event returns at once. Use `waitCount` to
  // await a repeat.
  bool waitFor(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(got_.begin(), got_.end(), event) != got_.end(); });
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

}  // namespace veloway::signaling::testing
