/*
 * One mutex guards both the lines and the closed flag, and one condition variable wakes pop for a
 * new line, the close or a cancelled context.
 */
#include "quicktunnel/log_queue.hpp"

namespace veloway::quicktunnel {

void LogQueue::offer(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || lines_.size() >= capacity_) return;
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

void LogQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

LogQueue::Next LogQueue::pop(const Context& ctx, std::string& line) {
  auto wake = ctx.onCancel([this] {
    // Taking the mutex keeps a cancellation from falling between pop's ctx.done() check and its
    // wait, where the notification would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  const auto deadline = ctx.deadline();
  std::unique_lock lock(mu_);
  for (;;) {
    if (ctx.done()) return Next::ctxDone;
    if (!lines_.empty()) {
      line = std::move(lines_.front());
      lines_.pop_front();
      return Next::line;
    }
    if (closed_) return Next::closed;
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

}  // namespace veloway::quicktunnel
