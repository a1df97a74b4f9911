#include "api/request_threads.hpp"

#include <system_error>
#include <thread>

namespace veloway::api {

bool mayWaitLong(const Request& req) {
  if (!req.path.starts_with("/api")) return false;
  return !(req.method == "GET" && (req.path == "/api/session" || req.path == "/api/relay"));
}

bool RequestThreads::run(bool slow, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= kMaxInFlight || (slow && slow_ >= kMaxSlow)) return false;
    ++running_;
    if (slow) ++slow_;
  }
  // Detached: a request still running at exit must not hold the process;
  // the owner waits with waitIdle for as long as it can.
  try {
    std::thread([this, slow, job = std::move(job)] {
      job();
      std::lock_guard lock(mu_);
      if (slow) --slow_;
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    if (slow) --slow_;
    if (--running_ == 0) idle_.notify_all();
    return false;
  }
  return true;
}

bool RequestThreads::waitIdle(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, wait, [&] { return running_ == 0; });
}

}  // namespace veloway::api
