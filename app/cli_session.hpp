// What both terminal commands share: the printer of their lines and
// events, the user's request to stop, and the way they wait for the service
// without going deaf to Ctrl-C.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "cli_terminal.hpp"
#include "service/service.hpp"

namespace veloway::app {

// How often the session is looked at; the service itself moves every 1.2 s.
inline constexpr std::chrono::milliseconds kCliTick{250};

// Writes to standard output, each line flushed at once: a script at the
// other end of a pipe reads every event as it happens. Text mode prints
// sentences; JSON mode one object per line, with the sentences meant for a
// person on standard error.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  bool json() const { return json_; }
  void line(const std::string& text);
  void event(const Json& j) { line(dumpJson(j)); }
  // A sentence for the person at the terminal.
  void note(const std::string& text);
  // The session could not start: the page's alert, on standard error (and
  // as an "error" event in JSON mode).
  void failure(const std::string& what, const std::string& message);
  // One status line (or "status" event) when the session changed.
  void status(const service::SessionView& v);
  void ended(const service::EndInfo& end);

 private:
  bool json_;
  std::string lastStatus_;
  std::string lastWarning_;
};

// Whether the user asked to stop, and what a further signal does then.
class StopRequest {
 public:
  explicit StopRequest(Printer& out) : out_(out) {}

  bool asked() const { return asked_; }
  // The first signal asks to stop; a second one ends the process at once,
  // without cleaning up.
  void onSignal();

 private:
  Printer& out_;
  bool asked_ = false;
};

// Runs fn, which may wait on the network for up to a minute, on a thread of
// its own while this thread keeps listening: the first signal asks to stop
// once fn is done (the service's operations cannot be cut short), a second
// one ends the process at once.
template <class F>
auto whileListening(Terminal& term, StopRequest& stop, F fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  std::thread worker(std::move(task));
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (term.wait(std::chrono::milliseconds(100), false).kind == Terminal::Event::Signal) stop.onSignal();
  }
  worker.join();
  return result.get();
}

// Ends the session as the page's End Session (and Decline) does, and prints
// the cleanup steps.
void leave(service::Service& svc, Terminal& term, StopRequest& stop, Printer& out);

// What both watch loops do first on every turn: leave when the user asked
// to, or report the end when the session is over. Gives the current view
// while the session goes on, none once it is over.
std::optional<service::SessionView> goingOn(service::Service& svc, Terminal& term, StopRequest& stop, Printer& out);

}  // namespace veloway::app
