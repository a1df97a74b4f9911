// What the terminal face waits for on its main thread: SIGINT, SIGTERM and
// SIGHUP, and lines typed on standard input. A signal's handler only writes
// its number into a pipe that the main thread reads: blocking the signals
// instead is not enough, since threads that libraries start while the
// program loads (before main) would still take them and end the process.
#pragma once

#include <chrono>
#include <string>

namespace veloway::app {

class Terminal {
 public:
  // Installs the handlers (once per process): construct it before the
  // service, so that no signal finds the default action meanwhile.
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  struct Event {
    enum Kind { Timeout, Signal, Line, InputClosed } kind = Timeout;
    int signo = 0;     // Signal
    std::string line;  // Line, without its line feed
  };

  // Waits at most `wait` for a signal or, when `readInput` is set, for one
  // line of standard input (or its end).
  Event wait(std::chrono::milliseconds wait, bool readInput);

  // Forgets what was typed before a question was asked, on a terminal.
  void dropPendingInput();

 private:
  int signals_ = -1;  // the read end of the handlers' pipe
  std::string pending_;
  bool inputClosed_ = false;
};

}  // namespace veloway::app
