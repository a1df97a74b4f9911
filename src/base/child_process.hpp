// An outside program started without a shell, and the one thread that waits for it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace veloway {

struct SpawnOptions {
  // The child's whole environment ("NAME=value" entries); unset passes this
  // process's own.
  std::optional<std::vector<std::string>> env;
  // Becomes the child's standard error; -1 means /dev/null.
  int stderrFd = -1;
  // The child leads a process group of its own and Signal reaches the whole
  // group, so that whatever it started goes down with it.
  bool ownGroup = false;
};

class ChildProcess {
 public:
  // Starts `program` with `args` after argv[0]. A program without a '/' is
  // looked up with findProgram. The child gets /dev/null as standard input and output
  // (and as standard error unless options say otherwise), no other open
  // descriptor of ours, and default signal handling.
  static Result<std::shared_ptr<ChildProcess>> Spawn(const std::string& program, const std::vector<std::string>& args,
                                                     const SpawnOptions& options = {});

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the process has ended, then reaps it. One waiter only.
  void Wait();

  // Sends `sig` (to the process group when the child leads one) unless the
  // process has been reaped already: a reaped pid may belong to an unrelated
  // process by now.
  void Signal(int sig);

 private:
  ChildProcess(pid_t pid, bool group) : pid_(pid), group_(group) {}

  const pid_t pid_;
  const bool group_;
  std::mutex mu_;
  bool reaped_ = false;
};

// The first executable regular file named `name` in the absolute folders of
// a PATH value, or empty. Empty and relative entries are skipped: they mean
// "wherever this process happens to be", which is no place to run a program
// from.
std::string lookPath(std::string_view name, std::string_view pathVar);

// `program` itself when it holds a '/', else lookPath on $PATH ("/usr/bin:/bin"
// when PATH is unset); empty when there is no such program.
std::string findProgram(const std::string& program);

// Runs `program` to its end and ignores how it ended.
void runToEnd(const std::string& program, const std::vector<std::string>& args);

// "<what>: <reason>" for an errno value, in the lower-case style of our messages.
Error errnoError(const std::string& what, int err);

}  // namespace veloway
