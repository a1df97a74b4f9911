// veloway host: probes or scans for the proxy, creates the room, prints
// the invite alone on its line, asks Approve? [y/N] (or approves with
// --yes) and prints a status line on every change until the session ends.
#include <chrono>
#include <cstdio>

#include "base/text.hpp"
#include "cli_commands.hpp"
#include "cli_output.hpp"
#include "config/config.hpp"
#include "config/relay_url.hpp"

namespace veloway::app {

namespace {

using namespace std::chrono_literals;
using service::SessionView;

// After a failed approval, before the next attempt.
constexpr auto kApproveRetry = 2s;

bool saysYes(const std::string& answer) {
  const std::string a = lowerASCII(config::trimSpace(answer));
  return a == "y" || a == "yes";
}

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

}  // namespace

int RunHost(service::Service& svc, const CliOptions& o, Terminal& term, StopRequest& stop, Printer& out) {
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

    Terminal::Event e = term.wait(kCliTick, approval.asking());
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

}  // namespace veloway::app
