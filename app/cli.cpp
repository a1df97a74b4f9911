#include "cli.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "cli_options.hpp"
#include "cli_output.hpp"
#include "cli_terminal.hpp"
#include "config/config.hpp"
#include "config/relay_url.hpp"
#include "service/service.hpp"
#include "startup.hpp"

namespace veloway::app {

namespace {

using namespace std::chrono_literals;
using service::SessionView;

// How often the session is looked at; the service itself moves every 1.2 s.
constexpr auto kTick = 250ms;
// After a failed approval, before the next attempt.
constexpr auto kApproveRetry = 2s;
// An invite read from standard input is one line of at most this size.
constexpr int kInviteLimit = 4096;

// Writes to standard output, each line flushed at once: a script at the
// other end of a pipe reads every event as it happens. Text mode prints
// sentences; JSON mode one object per line, with the sentences meant for a
// person on standard error.
class Printer {
 public:
  explicit Printer(bool json) : json_(json) {}

  bool json() const { return json_; }

  void line(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

  void event(const Json& j) { line(dumpJson(j)); }

  // A sentence for the person at the terminal.
  void note(const std::string& text) {
    if (!json_) {
      line(text);
      return;
    }
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
  }

  // The session could not start: the page's alert, on standard error (and
  // as an "error" event in JSON mode).
  void failure(const std::string& what, const std::string& message) {
    if (json_) {
      Json j = eventJson("error");
      j["error"] = message;
      event(j);
    }
    std::fputs(("veloway: " + what + ": " + message + "\n").c_str(), stderr);
    std::fflush(stderr);
  }

  // One status line (or "status" event) when the session changed.
  void status(const SessionView& v) {
    if (json_) {
      Json j = eventJson("status");
      j["session"] = service::toJson(v);
      std::string text = dumpJson(j);
      if (text != lastStatus_) line(text);
      lastStatus_ = std::move(text);
      return;
    }
    std::string text = statusText(v);
    if (text != lastStatus_) line("[" + clockStamp() + "] " + text);
    lastStatus_ = std::move(text);
    const std::string& warning = v.Network.Warning;
    if (warning != lastWarning_ && !warning.empty()) line("warning: " + warning);
    lastWarning_ = warning;
  }

  void ended(const service::EndInfo& end) {
    if (json_) {
      Json j = eventJson("ended");
      j.update(service::toJson(end));
      event(j);
      return;
    }
    std::string text = endedText(end);
    text.pop_back();
    line(text);
  }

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

  void onSignal() {
    if (asked_) {
      out_.note("Interrupted again: quitting without cleaning up.");
      std::fflush(nullptr);
      std::_Exit(130);
    }
    asked_ = true;
    out_.note("Ending the session… (press Ctrl-C again to quit at once, without cleaning up)");
  }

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
  while (result.wait_for(0s) != std::future_status::ready) {
    if (term.wait(100ms, false).kind == Terminal::Event::Signal) stop.onSignal();
  }
  worker.join();
  return result.get();
}

service::EndInfo endedOrDefault(service::Service& svc, std::vector<service::StepResult> steps) {
  if (auto end = svc.LastEnded()) return *end;
  return service::EndInfo{"You ended the session.", std::move(steps), Time{}};
}

// Ends the session as the page's End Session (and Decline) does, and prints
// the cleanup steps.
void leave(service::Service& svc, Terminal& term, StopRequest& stop, Printer& out) {
  auto steps = whileListening(term, stop, [&] { return svc.LeaveRoom(); });
  out.ended(endedOrDefault(svc, std::move(steps)));
}

// What both watch loops do first on every turn: leave when the user asked
// to, or report the end when the session is over. Gives the current view
// while the session goes on, none once it is over.
std::optional<SessionView> goingOn(service::Service& svc, Terminal& term, StopRequest& stop, Printer& out) {
  if (stop.asked()) {
    leave(svc, term, stop, out);
    return std::nullopt;
  }
  auto v = svc.GetSession();
  if (!v) out.ended(endedOrDefault(svc, {}));
  return v;
}

bool saysYes(const std::string& answer) {
  const std::string a = lowerASCII(config::trimSpace(answer));
  return a == "y" || a == "yes";
}

// ---- host

Result<SessionView> openRoom(service::Service& svc, const CliOptions& o, Terminal& term, StopRequest& stop,
                             Printer& out) {
  if (o.relay) {
    std::string mode = *o.relay, url;
    if (mode != config::ModeQuick && mode != config::ModePublic) {
      url = mode;
      mode = config::ModeCustom;
    }
    auto set = whileListening(term, stop, [&] { return svc.SetRelay(mode, url); });
    if (set.Err) {
      out.failure("Could not use the relay", set.Err->message());
      return fail(*set.Err);
    }
  }
  if (stop.asked()) return fail("interrupted");

  std::string proxy = o.proxy;
  if (proxy.empty()) {
    // As the page does: the first working proxy of a scan, else its default.
    out.note("Scanning local proxies…");
    auto found = whileListening(term, stop, [&] { return svc.ProbeLocalProxies(); });
    for (const auto& p : found) {
      if (!p.Address.empty()) {
        proxy = p.Address;
        break;
      }
    }
    out.note(proxy.empty() ? "Not detected — start Clash/mihomo, or name the proxy with --proxy"
                           : "Found " + proxy);
  }
  if (stop.asked()) return fail("interrupted");

  out.note(svc.RelayConfig().Mode == config::ModeQuick ? "Starting temporary tunnel…" : "Checking proxy…");
  auto created = whileListening(term, stop, [&] { return svc.CreateRoom(proxy); });
  if (!created) out.failure("Could not create room", created.error().message());
  return created;
}

void printInvite(const SessionView& v, Printer& out) {
  const service::NetworkView& n = v.Network;
  if (out.json()) {
    Json j = eventJson("invite");
    j["invite"] = v.Invite;
    j["roomKey"] = v.Session.roomKey;
    j["session"] = service::toJson(v);
    out.event(j);
    return;
  }
  out.line("Room " + v.Session.roomKey + " on " + (v.Relay.empty() ? std::string("the default relay") : v.Relay) +
           " · sharing " + n.ProxyAddress + " · exit " + n.ExpectedExitIP);
  out.line("Send your partner the whole invite (it holds the encryption secret):");
  // Alone on its line: scripts take the invite from here.
  out.line(v.Invite);
}

// Asks on the terminal, or approves at once with --yes; declining closes
// the room, as the page's Decline does.
class Approval {
 public:
  Approval(service::Service& svc, const CliOptions& o, Terminal& term, StopRequest& stop, Printer& out)
      : svc_(svc), yes_(o.yes), term_(term), stop_(stop), out_(out) {}

  bool asking() const { return asking_; }

  // At each look at a session that has a join request.
  void onRequest(const SessionView& v) {
    if (wanted_ || yes_) {
      approve();
      return;
    }
    if (asking_) return;
    asking_ = true;
    term_.dropPendingInput();
    const std::string question = "Partner asks to join; they will browse through " + v.Network.ProxyAddress +
                                 ". Approve? [y/N] ";
    if (out_.json()) {
      Json j = eventJson("joinRequest");
      j["session"] = service::toJson(v);
      out_.event(j);
      std::fputs(question.c_str(), stderr);
      std::fflush(stderr);
    } else {
      std::fputs(question.c_str(), stdout);
      std::fflush(stdout);
    }
  }

  // The answer typed; false when it declined.
  bool onAnswer(const std::string& answer) {
    asking_ = false;
    if (!saysYes(answer)) return false;
    wanted_ = true;
    approve();
    return true;
  }

 private:
  void approve() {
    if (std::chrono::steady_clock::now() < notBefore_) return;
    if (yes_ && !wanted_) out_.note("Approving the join request (--yes).");
    wanted_ = true;
    auto approved = whileListening(term_, stop_, [&] { return svc_.ApproveJoin(); });
    if (!approved) {
      out_.note("Approval failed: " + approved.error().message());
      notBefore_ = std::chrono::steady_clock::now() + kApproveRetry;
      return;
    }
    if (out_.json()) {
      Json j = eventJson("approved");
      j["session"] = service::toJson(*approved);
      out_.event(j);
    }
  }

  service::Service& svc_;
  bool yes_;
  Terminal& term_;
  StopRequest& stop_;
  Printer& out_;
  bool asking_ = false;
  bool wanted_ = false;
  std::chrono::steady_clock::time_point notBefore_{};
};

int runHost(service::Service& svc, const CliOptions& o, Terminal& term, StopRequest& stop, Printer& out) {
  auto created = openRoom(svc, o, term, stop, out);
  if (!created) {
    if (stop.asked()) out.note("Stopped before a room was created.");
    return 1;
  }
  printInvite(*created, out);

  Approval approval(svc, o, term, stop, out);
  for (;;) {
    auto v = goingOn(svc, term, stop, out);
    if (!v) return 0;
    out.status(*v);
    if (v->Session.state == room::State::PendingApproval) approval.onRequest(*v);

    Terminal::Event e = term.wait(kTick, approval.asking());
    if (e.kind == Terminal::Event::Signal) {
      stop.onSignal();
    } else if (e.kind == Terminal::Event::Line || e.kind == Terminal::Event::InputClosed) {
      if (e.kind == Terminal::Event::InputClosed) out.note("(no answer: standard input is closed)");
      if (!approval.onAnswer(e.line)) {
        out.note("Declined; closing the room.");
        leave(svc, term, stop, out);
        return 0;
      }
    }
  }
}

// ---- join

Result<std::string> inviteFrom(const CliOptions& o) {
  if (o.invite != "-") return o.invite;
  if (isatty(STDIN_FILENO)) {
    std::fputs("Invite: ", stderr);
    std::fflush(stderr);
  }
  std::vector<char> buf(kInviteLimit);
  if (std::fgets(buf.data(), kInviteLimit, stdin) == nullptr) return fail("no invite on standard input");
  return std::string(config::trimSpace(buf.data()));
}

void printJoined(const SessionView& v, Printer& out) {
  if (out.json()) {
    Json j = eventJson("joined");
    j["roomKey"] = v.Session.roomKey;
    j["session"] = service::toJson(v);
    out.event(j);
    return;
  }
  std::string line = "Joined room " + v.Session.roomKey + " on " +
                     (v.Relay.empty() ? std::string("the default relay") : v.Relay);
  if (!v.Network.ExpectedExitIP.empty()) line += " · the host's proxy exit is " + v.Network.ExpectedExitIP;
  out.line(line);
}

void printTunnel(const std::string& address, const SessionView& v, Printer& out) {
  const service::NetworkView& n = v.Network;
  if (out.json()) {
    Json j = eventJson("tunnel");
    j["socks5"] = socksURL(address);
    j["exitIp"] = n.ExitIP;
    putOmitEmpty(j, "warning", n.Warning);
    j["session"] = service::toJson(v);
    out.event(j);
    return;
  }
  // Alone on its line: scripts take the proxy address from here.
  out.line(socksURL(address));
  out.line("Exit " + n.ExitIP + " (verified) · point any program at the address above; it carries only this session.");
}

int runJoin(service::Service& svc, const CliOptions& o, Terminal& term, StopRequest& stop, Printer& out) {
  auto joined = whileListening(term, stop, [&] { return svc.JoinRoom(o.invite); });
  if (!joined) {
    out.failure("Could not join", joined.error().message());
    return 1;
  }
  printJoined(*joined, out);

  bool everApproved = false;
  bool tunnelShown = false;
  for (;;) {
    auto v = goingOn(svc, term, stop, out);
    // Declined (or the room gone) before the host ever let us in: the
    // session did not start.
    if (!v) return stop.asked() || everApproved ? 0 : 1;
    if (v->Session.state == room::State::Active) everApproved = true;
    if (!tunnelShown && v->Network.State == service::NetVerified) {
      if (std::string address = svc.TunnelAddress(); !address.empty()) {
        printTunnel(address, *v, out);
        tunnelShown = true;
      }
    }
    out.status(*v);
    if (term.wait(kTick, false).kind == Terminal::Event::Signal) stop.onSignal();
  }
}

// The invite holds the room's secret: from here on other users' process
// lists show this argument blank.
void hideInvite(int argc, char** argv, const CliOptions& o) {
  if (o.command != CliCommand::Join || o.invite == "-") return;
  for (int i = 2; i < argc; ++i) {
    if (o.invite == argv[i]) std::memset(argv[i], 0, std::strlen(argv[i]));
  }
}

}  // namespace

int RunCli(int argc, char** argv) {
  auto opts = parseCliOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::fprintf(stderr, "veloway: %s\n(veloway --help lists the commands and options)\n",
                 opts.error().message().c_str());
    return 2;
  }
  if (opts->command == CliCommand::Help) {
    std::fputs(kCliUsage, stdout);
    return 0;
  }
  hideInvite(argc, argv, *opts);
  Printer out(opts->json);
  if (opts->command == CliCommand::Join) {
    // Before anything starts, so that Ctrl-C at the prompt simply ends the
    // program.
    auto invite = inviteFrom(*opts);
    if (!invite) {
      out.failure("Could not join", invite.error().message());
      return 1;
    }
    opts->invite = std::move(*invite);
  }
  // A script that stops reading must not kill the process mid-cleanup.
  std::signal(SIGPIPE, SIG_IGN);

  Terminal term;  // before any thread starts
  StopRequest stop(out);

  service::Options so;
  so.ExitIPURLs = opts->exitIPURLs;
  so.PublicIPURLs = opts->publicIPURLs;
  so.TunnelPort = opts->port;
  std::unique_ptr<service::Service> svc = StartService(std::move(so));

  const int status = opts->command == CliCommand::Host ? runHost(*svc, *opts, term, stop, out)
                                                       : runJoin(*svc, *opts, term, stop, out);
  svc->Close();
  std::fflush(nullptr);
  return status;
}

}  // namespace veloway::app
