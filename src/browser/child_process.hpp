// An outside program started without a shell, and the one thread that waits for it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace veloway::browser {

class ChildProcess {
 public:
  // Starts `program` with `args` after argv[0]. A program without a '/' is
  // looked up on PATH. The child inherits the environment, gets /dev/null as
  // standard input, output and error, no other open descriptor of ours, and
  // default signal handling.
  static Result<std::shared_ptr<ChildProcess>> Spawn(const std::string& program,
                                                     const std::vector<std::string>& args);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the process has ended, then reaps it. One waiter only.
  void Wait();

  // Sends `sig` unless the process has been reaped already: a reaped pid may
  // belong to an unrelated process by now.
  void Signal(int sig);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

// Runs `program` to its end and ignores how it ended.
void runToEnd(const std::string& program, const std::vector<std::string>& args);

// "<what>: <reason>" for an errno value, in the lower-case style of our messages.
Error errnoError(const std::string& what, int err);

}  // namespace veloway::browser
