/*
 * Prints the session's progress and brings it to its end. Both commands call goingOn on each turn
 * of their loop; it either hands back the current view or prints the end, leaving the room first
 * if a stop was asked for. StopRequest holds that wish between turns, and Printer remembers the
 * last status and warning so that only changes are printed.
 */
#include "cli_session.hpp"

#include <cstdio>
#include <cstdlib>

#include "cli_output.hpp"

namespace veloway::app {

namespace {

// The service's own record of the end comes first; the given steps serve only when it has none.
service::EndInfo endedOrDefault(service::Service& svc, std::vector<service::StepResult> steps) {
  if (auto end = svc.LastEnded()) return *end;
  return service::EndInfo{"You ended the session.", std::move(steps), Time{}};
}

}  // namespace

void Printer::line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Printer::note(const std::string& text) {
  if (!json_) {
    line(text);
    return;
  }
  // Standard output must stay one JSON object per line, so sentences go to standard error.
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void Printer::failure(const std::string& what, const std::string& message) {
  if (json_) {
    Json j = eventJson("error");
    j["error"] = message;
    event(j);
  }
  std::fputs(("veloway: " + what + ": " + message + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void Printer::status(const service::SessionView& v) {
  if (json_) {
    Json j = eventJson("status");
    j["session"] = service::toJson(v);
    std::string text = dumpJson(j);
    // Compares the whole dumped event, so a change in any field of the view prints a new one.
    if (text != lastStatus_) line(text);
    lastStatus_ = std::move(text);
    return;
  }
  std::string text = statusText(v);
  if (text != lastStatus_) line("[" + clockStamp() + "] " + text);
  lastStatus_ = std::move(text);
  const std::string& warning = v.Network.Warning;
  if (warning != lastWarning_ && !warning.empty()) line("warning: " + warning);
  // Stored even when empty, so a warning that clears and comes back is printed again.
  lastWarning_ = warning;
}

void Printer::ended(const service::EndInfo& end) {
  if (json_) {
    Json j = eventJson("ended");
    j.update(service::toJson(end));
    event(j);
    return;
  }
  std::string text = endedText(end);
  // endedText ends with a line feed and line() adds its own; without this a blank line would
  // follow.
  text.pop_back();
  line(text);
}

void StopRequest::onSignal() {
  if (asked_) {
    out_.note("Interrupted again: quitting without cleaning up.");
    // _Exit runs no destructors and need not flush stdio, so buffered output is written first.
    std::fflush(nullptr);
    std::_Exit(130);
  }
  asked_ = true;
  out_.note("Ending the session… (press Ctrl-C again to quit at once, without cleaning up)");
}

void leave(service::Service& svc, Terminal& term, StopRequest& stop, Printer& out) {
  auto steps = whileListening(term, stop, [&] { return svc.LeaveRoom(); });
  out.ended(endedOrDefault(svc, std::move(steps)));
}

std::optional<service::SessionView> goingOn(service::Service& svc, Terminal& term, StopRequest& stop, Printer& out) {
  if (stop.asked()) {
    leave(svc, term, stop, out);
    return std::nullopt;
  }
  auto v = svc.GetSession();
  if (!v) out.ended(endedOrDefault(svc, {}));
  return v;
}

}  // namespace veloway::app
