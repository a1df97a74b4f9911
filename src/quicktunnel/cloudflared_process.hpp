// One running cloudflared and the tasks around it: one waits for it to exit
// and raises the exit signal, one reads its standard error into a LogQueue
// line by line, and once the launch is over one drains that queue.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/error.hpp"
#include "quicktunnel/log_queue.hpp"

namespace veloway::quicktunnel {

// Raised once, when the process has exited and been reaped.
class ExitSignal {
 public:
  void raise();
  // True when raised within d.
  bool waitFor(std::chrono::milliseconds d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

class CloudflaredProcess {
 public:
  // Starts bin with args and env (unset: this process's environment), its
  // standard error read into log(). A failure to make the pipe is returned
  // as it is; a failure to start as "start cloudflared: ...".
  static Result<std::unique_ptr<CloudflaredProcess>> Start(const std::string& bin, const std::vector<std::string>& args,
                                                           std::optional<std::vector<std::string>> env);
  // Kills the process (if still running), waits at most 2 s for it, and
  // ends every task.
  ~CloudflaredProcess();
  CloudflaredProcess(const CloudflaredProcess&) = delete;
  CloudflaredProcess& operator=(const CloudflaredProcess&) = delete;

  pid_t pid() const { return proc_->pid(); }
  LogQueue& log() { return *log_; }
  // SIGKILL to the process and anything it started in its process group.
  void Kill() { proc_->Signal(SIGKILL); }
  bool WaitExited(std::chrono::milliseconds d) { return exited_->waitFor(d); }
  // From now on the log is read and thrown away, so that the program never
  // stalls on a full pipe.
  void DrainLog();

 private:
  CloudflaredProcess() = default;
  void readLog(int fd);

  std::shared_ptr<ChildProcess> proc_;
  std::shared_ptr<ExitSignal> exited_ = std::make_shared<ExitSignal>();
  std::shared_ptr<LogQueue> log_;
  int stopFds_[2] = {-1, -1};  // written to stop the reader
  std::thread waiter_, reader_, drainer_;
};

}  // namespace veloway::quicktunnel
