#include "cli_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace veloway::app {

namespace {

// A typed answer longer than this is not an answer; the rest is dropped.
constexpr size_t kLineLimit = 4096;
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe; the handler may run on any thread.
int signalWriteEnd = -1;

void onStopSignal(int signo) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  // A full pipe already holds enough signals to act on.
  (void)!write(signalWriteEnd, &byte, 1);
  errno = saved;
}

}  // namespace

Terminal::Terminal() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signals_ = fds[0];
  signalWriteEnd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : kStopSignals) sigaction(signo, &sa, nullptr);
}

Terminal::~Terminal() {
  // The handlers stay: a late signal then goes into a pipe nobody reads,
  // which is harmless while the process ends.
  if (signals_ >= 0) close(signals_);
}

void Terminal::dropPendingInput() {
  pending_.clear();
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

Terminal::Event Terminal::wait(std::chrono::milliseconds wait, bool readInput) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (readInput) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        Event e{Event::Line, 0, pending_.substr(0, nl)};
        pending_.erase(0, nl + 1);
        return e;
      }
      if (inputClosed_) return Event{Event::InputClosed, 0, {}};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fds[2] = {{signals_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t n = readInput ? 2 : 1;
    int rc = poll(fds, n, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return Event{};
    if (fds[0].revents & POLLIN) {
      unsigned char signo = 0;
      if (read(signals_, &signo, 1) == 1) return Event{Event::Signal, signo, {}};
    }
    if (readInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      char buf[512];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // The end of input answers the open question with what is left.
        inputClosed_ = true;
        if (!pending_.empty()) pending_ += '\n';
        continue;
      }
      pending_.append(buf, static_cast<size_t>(got));
      if (pending_.size() > kLineLimit && pending_.find('\n') == std::string::npos) {
        pending_.resize(kLineLimit);
        pending_ += '\n';
      }
    }
  }
}

}  // namespace veloway::app
