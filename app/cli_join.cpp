// veloway join: joins the room of the invite, waits for the host's
// approval, prints socks5://127.0.0.1:PORT alone on its line once the exit
// is verified and a status line on every change until the session ends.
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cli_commands.hpp"
#include "cli_output.hpp"
#include "config/relay_url.hpp"

namespace veloway::app {

namespace {

using service::SessionView;

// An invite read from standard input is one line of at most this size.
constexpr int kInviteLimit = 4096;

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

}  // namespace

Result<std::string> ReadInvite(const CliOptions& o) {
  if (o.invite != "-") return o.invite;
  if (isatty(STDIN_FILENO)) {
    std::fputs("Invite: ", stderr);
    std::fflush(stderr);
  }
  std::vector<char> buf(kInviteLimit);
  if (std::fgets(buf.data(), kInviteLimit, stdin) == nullptr) return fail("no invite on standard input");
  return std::string(config::trimSpace(buf.data()));
}

int RunJoin(service::Service& svc, const CliOptions& o, Terminal& term, StopRequest& stop, Printer& out) {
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
    if (term.wait(kCliTick, false).kind == Terminal::Event::Signal) stop.onSignal();
  }
}

}  // namespace veloway::app
