#include "request_workers.hpp"

#include <thread>

namespace veloway::app {

bool RequestWorkers::run(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= kMaxInFlight) return false;
    ++running_;
  }
  // Detached: a request still running at exit must not hold the process;
  // RunShell reports it so that main keeps what it uses alive.
  std::thread([this, job = std::move(job)] {
    job();
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
  return true;
}

bool RequestWorkers::waitIdle(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, wait, [&] { return running_ == 0; });
}

}  // namespace veloway::app
