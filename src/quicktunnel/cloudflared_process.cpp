/*
 * Runs cloudflared as a child process with its standard error on a pipe. Start launches two
 * threads: one waits for the child and raises the exit signal, the other cuts the pipe's bytes
 * into lines for the log queue. The destructor goes in a fixed order: kill, wait for the exit,
 * wake the reader through a second pipe, then join.
 */
#include "quicktunnel/cloudflared_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "quicktunnel/limits.hpp"

namespace veloway::quicktunnel {

void ExitSignal::raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::waitFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return raised_; });
}

Result<std::unique_ptr<CloudflaredProcess>> CloudflaredProcess::Start(const std::string& bin,
                                                                      const std::vector<std::string>& args,
                                                                      std::optional<std::vector<std::string>> env) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  std::unique_ptr<CloudflaredProcess> p(new CloudflaredProcess());
  if (::pipe2(p->stopFds_, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return fail(errnoError("pipe", err));
  }
  SpawnOptions so;
  so.env = std::move(env);
  so.stderrFd = errPipe[1];
  so.ownGroup = true;
  // The write end is closed right after the spawn, whether or not it worked: while this process
  // held a copy, the reader would never see end of file.
  auto proc = ChildProcess::Spawn(bin, args, so);
  ::close(errPipe[1]);
  if (!proc) {
    ::close(errPipe[0]);
    return fail(proc.error().wrap("start cloudflared"));
  }
  p->proc_ = *proc;
  p->log_ = std::make_shared<LogQueue>(kLogQueueSize);
  p->waiter_ = std::thread([proc = p->proc_, exited = p->exited_] {
    proc->Wait();
    exited->raise();
  });
  // Unlike the waiter, the reader works on the object itself through a raw pointer, so the
  // destructor has to join it and can never detach it.
  p->reader_ = std::thread([raw = p.get(), fd = errPipe[0]] { raw->readLog(fd); });
  return p;
}

CloudflaredProcess::~CloudflaredProcess() {
  if (!proc_) {  // never started
    ::close(stopFds_[0]);
    ::close(stopFds_[1]);
    return;
  }
  Kill();
  const bool exited = WaitExited(kKillWait);
  const char stop = 1;
  // Ends the reader's poll even if a descendant of the child still holds standard error open;
  // without this byte the join below could wait forever.
  while (::write(stopFds_[1], &stop, 1) < 0 && errno == EINTR) {
  }
  if (reader_.joinable()) reader_.join();
  if (drainer_.joinable()) drainer_.join();
  // A process that SIGKILL did not end within the wait (stuck in the kernel)
  // keeps its waiter, which owns what it touches.
  if (exited) {
    waiter_.join();
  } else {
    waiter_.detach();
  }
  ::close(stopFds_[0]);
  ::close(stopFds_[1]);
}

void CloudflaredProcess::DrainLog() {
  drainer_ = std::thread([log = log_] {
    std::string line;
    while (log->pop(Context::background(), line) == LogQueue::Next::line) {
    }
  });
}

// Splits standard error into lines of at most 64 KiB. A longer line ends the
// log (the queue is closed), but the rest is still read and dropped so that
// the program never blocks on its standard error.
void CloudflaredProcess::readLog(int fd) {
  std::string pending;
  bool open = true;
  char buf[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (!open) continue;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // With "a\r\nbc" pending, "a" is offered, start becomes 3, and "bc" stays for the next read to
    // complete.
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      // Leaves start at the long line, so the size check after the erase sees it too and closes
      // the log.
      if (end - start > kMaxLogLine) break;
      log_->offer(pending.substr(start, end - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLogLine) {
      open = false;
      pending.clear();
      log_->close();
    }
  }
  if (open && !pending.empty() && pending.size() <= kMaxLogLine) log_->offer(pending);
  log_->close();
  ::close(fd);
}

}  // namespace veloway::quicktunnel
