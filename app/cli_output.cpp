/*
 * Builds the wording of the terminal output from the service's views, without printing anything
 * itself. A status line is put together from parts, with the session state choosing the first ones
 * and the network view adding details and its message. The end text lists the reason and the
 * cleanup steps, and eventJson starts the objects of JSON mode.
 */
#include "cli_output.hpp"

#include "log_line.hpp"

namespace veloway::app {

namespace {

using room::Role;
using room::State;

// Skips empty parts, so callers can pass optional texts such as a message unchecked and no stray
// separator appears: "A", "" and "B" give "A · B".
void add(std::string& line, std::string_view part) {
  if (part.empty()) return;
  if (!line.empty()) line += " · ";
  line += part;
}

std::string hostStatus(const service::SessionView& v) {
  const service::NetworkView& n = v.Network;
  std::string line;
  switch (v.Session.state) {
    case State::Waiting:
      add(line, "Waiting for partner");
      break;
    case State::PendingApproval:
      add(line, "Join request");
      break;
    case State::Active:
      // The session can be active before the network side shares, and sharing can outlast its
      // relay link; hence three wordings for one state.
      if (n.State != service::NetSharing) {
        add(line, "Approved; starting to share");
      } else if (n.RelayOnline) {
        add(line, "Sharing active");
        add(line, "Partner traffic exits through " + n.ProxyAddress + " · " + std::to_string(n.Streams) +
                      " open connection(s)");
      } else {
        add(line, "Sharing paused");
      }
      break;
    default:
      add(line, room::toString(v.Session.state));
  }
  add(line, n.Message);
  return line;
}

std::string partnerStatus(const service::SessionView& v) {
  const service::NetworkView& n = v.Network;
  std::string line;
  if (v.Session.state == State::PendingApproval) {
    add(line, "Waiting for host approval");
  } else if (v.Session.state == State::Active) {
    if (n.State == service::NetVerified) {
      add(line, "Encrypted · verified");
      add(line, "exit " + n.ExitIP);
      add(line, std::to_string(n.Streams) + " open connection(s)");
      // The exit stays shown as verified; the lost link is only added behind it.
      if (!n.RelayOnline) add(line, "host's relay link down");
    } else if (n.State == service::NetFailed) {
      add(line, "Blocked");
    } else if (n.State == service::NetConnecting) {
      add(line, "Approved");
    } else {
      add(line, "Approved; opening the tunnel port");
    }
    add(line, n.Message);
  } else {
    add(line, room::toString(v.Session.state));
    add(line, n.Message);
  }
  return line;
}

}  // namespace

std::string statusText(const service::SessionView& v) {
  std::string line = v.Session.role == Role::Requester ? hostStatus(v) : partnerStatus(v);
  // Added to whatever the state says, so a signaling fault never hides the status itself.
  if (!v.Session.syncError.empty()) {
    add(line, "Signaling interrupted, retrying… Access is revoked automatically if this lasts over a minute.");
  }
  return line;
}

std::string endedText(const service::EndInfo& end) {
  std::string out = "Session Ended: " + (end.Reason.empty() ? std::string("The session ended.") : end.Reason) + "\n";
  // Skipped is tested before Success, so a step that was not needed reads "Not needed" whatever
  // its Success flag holds. An error text is shown in all three cases.
  for (const service::StepResult& r : end.Results) {
    out += "  " + r.Step;
    if (!r.Error.empty()) out += " — " + r.Error;
    if (r.Skipped) {
      out += " — Not needed";
    } else if (r.Success) {
      out += "  ✓ Done";
    } else {
      out += "  ✗ Failed";
    }
    out += "\n";
  }
  return out;
}

std::string socksURL(std::string_view tunnelAddress) { return "socks5://" + std::string(tunnelAddress); }

Json eventJson(std::string_view name) {
  Json j = Json::object();
  j["event"] = std::string(name);
  return j;
}

// Kept out of statusText, because Printer::status compares that text with the last one and a time
// in it would make every look seem a change.
std::string clockStamp() { return localTime("%H:%M:%S"); }

}  // namespace veloway::app
