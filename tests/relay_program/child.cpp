/*
 * Starts a program with its input from /dev/null and its two output streams on pipes, then reads
 * those pipes and collects the exit status under deadlines. The constructor sets the pid and the
 * read ends, which the readers poll. waitExit and the destructor share status_, so that the
 * process is reaped once. A failed start leaves pid_ at -1.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace relayprogram {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point end) {
  // Truncates to whole milliseconds: 0.9 ms left gives 0, which makes poll check once without
  // blocking.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads what is there within the time left; false on end of input or timeout.
bool readSome(int fd, std::string& into, Clock::time_point end) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, msLeft(end)) <= 0) return false;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the copies, so the child keeps descriptors 1 and 2 while the
  // original pipe ends close on exec.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The test runner's own signal handling (a blocked or ignored SIGTERM)
  // must not leak into the program under test.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &all);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, &attrs, argv.data(), environ) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or its reads would not see end of input after the child
  // exits.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  // A set status_ means the pid was already reaped and may belong to another process by now.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds wait) {
  auto end = Clock::now() + wait;
  for (;;) {
    // Looks in the buffer before reading: after "a\nb" arrives, the call returns "a" and keeps "b"
    // for the next one. A last line without a line feed is not returned.
    if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (!readSome(out_, outBuf_, end)) return std::nullopt;
  }
}

std::optional<int> Child::waitExit(std::chrono::milliseconds wait) {
  // The status is kept because a second waitpid on a reaped child would fail.
  if (status_ || pid_ <= 0) return status_;
  auto end = Clock::now() + wait;
  for (;;) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      return status_;
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Child::readAllStderr(std::chrono::milliseconds wait) {
  auto end = Clock::now() + wait;
  std::string all;
  while (readSome(err_, all, end)) {
  }
  return all;
}

}  // namespace relayprogram
