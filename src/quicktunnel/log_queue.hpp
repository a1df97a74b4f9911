// The lines of cloudflared's log on their way from the reader to whoever
// waits for them: a bounded queue that drops what does not fit rather than
// holding the reader up, and that the reader closes when the log ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "base/context.hpp"

namespace veloway::quicktunnel {

class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds the line unless the queue is full or closed; never waits.
  void offer(std::string line);
  // No more lines; waiters see the end once the queued ones are taken.
  void close();

  enum class Next { line, closed, ctxDone };
  // Waits for the next line, the end of the queue, or the end of ctx.
  Next pop(const Context& ctx, std::string& line);

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace veloway::quicktunnel
