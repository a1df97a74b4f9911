/*
 * Decides whether the arguments ask for a terminal command or the window, and turns those of a
 * command into one CliOptions. wantsCli looks at the first argument alone. parseCliOptions goes
 * through the whole list, parts options from positional words, checks each option against the
 * chosen command and stops at the first mistake with a one-line error. Nothing is contacted here:
 * whether a proxy answers or an invite is good shows only when the command runs.
 */
#include "cli_options.hpp"

#include <charconv>
#include <cstring>

namespace veloway::app {

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be private to its file. The text is written by hand, so a new option or
// default has to be added here as well as in the parser.
const char* const kCliUsage =
    "usage: veloway                    open the window\n"
    "       veloway host [--proxy HOST:PORT] [--relay quick|public|URL] [--yes] [--json]\n"
    "       veloway join INVITE [--port N] [--json]\n"
    "       veloway --help\n"
    "\n"
    "Share the internet exit of a local SOCKS5 proxy with one partner, or browse\n"
    "through a host's, from a terminal. One process holds one session; Ctrl-C (or\n"
    "SIGTERM) ends it and prints the cleanup steps.\n"
    "\n"
    "veloway host   checks the proxy, creates a room and prints the invite on a line\n"
    "               of its own, then asks \"Approve? [y/N]\" when the partner asks to\n"
    "               join and prints a status line whenever something changes.\n"
    "  --proxy HOST:PORT  the local SOCKS5 or mixed proxy to share (default: the\n"
    "                     first working one a scan of the usual local ports finds)\n"
    "  --relay MODE       quick (a temporary relay through a Cloudflare quick\n"
    "                     tunnel), public (this build's default relay) or the URL\n"
    "                     of your own relay; saved like the window's Relay choice\n"
    "                     (default: the saved choice)\n"
    "  --yes              approve the first join request without asking\n"
    "\n"
    "veloway join   joins the room of INVITE (\"-\" reads it from standard input, out\n"
    "               of sight of other users' process lists), waits for the host's\n"
    "               approval and prints socks5://127.0.0.1:PORT on a line of its own\n"
    "               once the host's exit is verified; point any program at it.\n"
    "  --port N           the local tunnel port (default: a free one)\n"
    "\n"
    "Both:\n"
    "  --json             one JSON object per line for each event instead of text\n"
    "  --exit-ip-url URL  where exit addresses are looked up (repeatable; for tests)\n"
    "  --public-ip-url URL  where this machine's address is looked up (repeatable)\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 after a session ended, 1 when it could not start (the message\n"
    "says why), 2 on bad arguments. Settings are the window's (TARNWICK_CONFIG_DIR).\n";

bool wantsCli(int argc, char** argv) {
  if (argc < 2) return false;
  const char* first = argv[1];
  // Both help spellings are named here because the last test leaves whatever starts with a dash to
  // the window: "host" and a mistyped "hots" give true, "--json host" gives false.
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) return true;
  // "--display=:1" and the like stay the window's (GTK reads them).
  return first[0] != '-' && first[0] != '\0';
}

namespace {

// from_chars takes no sign or leading space here and sets ec on overflow, and the end check
// refuses trailing text: "8080" gives 8080, while "80x", "+80" and "70000" are errors. Zero is
// refused too, because in CliOptions it stands for a free port.
Result<uint16_t> parsePort(const std::string& value) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || port == 0 || port > 65535) {
    return fail("invalid --port " + value + " (a number from 1 to 65535)");
  }
  return static_cast<uint16_t>(port);
}

// Both spellings depend on this list. An option missing here would be refused as "--name=value",
// and in "--name value" its value would be read as a positional argument.
bool takesValue(const std::string& name) {
  return name == "--proxy" || name == "--relay" || name == "--port" || name == "--exit-ip-url" ||
         name == "--public-ip-url";
}

}  // namespace

Result<CliOptions> parseCliOptions(const std::vector<std::string>& args) {
  CliOptions o;
  // Returned untouched, o still holds its default command, Help. The search covers option values
  // as well, so "host --proxy --help" shows the help.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") return o;  // help wins over anything else
  }
  if (args.empty()) return fail("missing command (host or join)");
  const std::string& command = args[0];
  if (command == "help") return o;
  if (command == "host") {
    o.command = CliCommand::Host;
  } else if (command == "join") {
    o.command = CliCommand::Join;
  } else {
    return fail("unknown command " + command + " (host or join)");
  }
  const bool host = o.command == CliCommand::Host;

  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    // A copy, since the "=value" part may be cut off below.
    std::string arg = args[i];
    // A lone "-" is the invite to be read from standard input, not an option.
    if (arg == "-" || !arg.starts_with("-")) {
      positional.push_back(arg);
      continue;
    }
    std::string value;
    // The split is at the first "=", so "--relay=x=y" gives the name "--relay" and the value
    // "x=y".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      if (!takesValue(arg)) return fail(arg + " takes no value");
    } else if (takesValue(arg)) {
      if (i + 1 >= args.size()) return fail(arg + " needs a value");
      // Moving i past the value keeps the loop from reading it again as an argument of its own.
      value = args[++i];
    }

    if (arg == "--json") {
      o.json = true;
    } else if (arg == "--exit-ip-url") {
      // Repeated URLs add up, while a repeated --proxy, --relay or --port replaces the earlier
      // value.
      o.exitIPURLs.push_back(value);
    } else if (arg == "--public-ip-url") {
      o.publicIPURLs.push_back(value);
    } else if (host && arg == "--proxy") {
      // Reached by "--proxy=" or an empty argument; stored as it is, an empty proxy would silently
      // mean a scan.
      if (value.empty()) return fail("--proxy needs a HOST:PORT");
      o.proxy = value;
    } else if (host && arg == "--relay") {
      if (value.empty()) return fail("--relay needs quick, public or a relay URL");
      o.relay = value;
    } else if (host && arg == "--yes") {
      o.yes = true;
    } else if (!host && arg == "--port") {
      auto port = parsePort(value);
      if (!port) return fail(port.error());
      o.port = *port;
    } else if (arg == "--proxy" || arg == "--relay" || arg == "--yes") {
      // The host branches above have already taken these names, so the command is join here and
      // the message can point to the other one.
      return fail(arg + " is an option of veloway host");
    } else if (arg == "--port") {
      return fail(arg + " is an option of veloway join");
    } else {
      return fail("unknown option " + arg);
    }
  }

  if (host) {
    if (!positional.empty()) return fail("unexpected argument " + positional[0]);
  } else {
    if (positional.empty()) return fail("missing INVITE (the code the host sent you, or - to read it)");
    if (positional.size() > 1) return fail("unexpected argument " + positional[1]);
    o.invite = positional[0];
  }
  return o;
}

}  // namespace veloway::app
