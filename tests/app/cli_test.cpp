// The terminal face: its command line as a table of cases, the lines it
// prints for the states a session goes through, and the program itself on
// a machine without a display for the ways it ends before a session starts.
// The whole road with two programs, a relay and a proxy is in
// tests/e2e/cli_test.mjs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "cli_options.hpp"
#include "cli_output.hpp"
#include "relay_program/child.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using veloway::app::CliCommand;
using veloway::app::CliOptions;
using veloway::app::parseCliOptions;

namespace {

// Each row carries its own check, which looks just at the fields that row is about. Values may
// follow an option as the next argument or after an equals sign, and the rows mix both forms.
TEST(CliOptions, ParsesEachCommandsOptions) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const CliOptions&)> check;
  } cases[] = {
      {{"host"}, [](const CliOptions& o) {
         EXPECT_EQ(o.command, CliCommand::Host);
         EXPECT_EQ(o.proxy, "");
         // The relay is an optional, so "not given" stays distinct from any text the user typed.
         // The proxy has no such distinction: not given is the empty string.
         EXPECT_FALSE(o.relay.has_value());
         EXPECT_FALSE(o.yes);
         EXPECT_FALSE(o.json);
       }},
      {{"host", "--proxy", "127.0.0.1:1080", "--relay=quick", "--yes", "--json"}, [](const CliOptions& o) {
         EXPECT_EQ(o.proxy, "127.0.0.1:1080");
         EXPECT_EQ(o.relay, "quick");
         EXPECT_TRUE(o.yes);
         EXPECT_TRUE(o.json);
       }},
      {{"host", "--relay", "https://relay.example", "--exit-ip-url", "http://a/", "--exit-ip-url=http://b/",
        "--public-ip-url", "http://c/"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.relay, "https://relay.example");
         // A repeated URL option adds to its list in command-line order instead of replacing the
         // earlier value.
         EXPECT_EQ(o.exitIPURLs, (std::vector<std::string>{"http://a/", "http://b/"}));
         EXPECT_EQ(o.publicIPURLs, (std::vector<std::string>{"http://c/"}));
       }},
      {{"join", "ABCD-EFGH-SECRET@relay.example", "--port", "1080"}, [](const CliOptions& o) {
         EXPECT_EQ(o.command, CliCommand::Join);
         EXPECT_EQ(o.invite, "ABCD-EFGH-SECRET@relay.example");
         EXPECT_EQ(o.port, 1080);
       }},
      {{"join", "--port=65535", "-"}, [](const CliOptions& o) {
         // A lone dash is taken as the invite, not as an unknown option, and the invite may stand
         // after the options. 65535 is the highest port accepted.
         EXPECT_EQ(o.invite, "-");
         EXPECT_EQ(o.port, 65535);
       }},
      // Help wins wherever it stands, even beside mistakes.
      {{"host", "--bogus", "--help"}, [](const CliOptions& o) { EXPECT_EQ(o.command, CliCommand::Help); }},
      {{"help"}, [](const CliOptions& o) { EXPECT_EQ(o.command, CliCommand::Help); }},
  };
  for (const auto& c : cases) {
    auto o = parseCliOptions(c.args);
    ASSERT_TRUE(o.has_value()) << c.args[0] << ": " << o.error().message();
    c.check(*o);
  }
}

// Messages are compared whole, so a change of wording in the parser has to be made here too. The
// port rows cover both sides of the range (0 and 65536), trailing text (80x) and a negative
// number, which is read as the value of --port and not as another option.
TEST(CliOptions, RefusesWhatIsWrongWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "missing command (host or join)"},
      {{"serve"}, "unknown command serve (host or join)"},
      {{"join"}, "missing INVITE (the code the host sent you, or - to read it)"},
      {{"join", "A", "B"}, "unexpected argument B"},
      {{"host", "extra"}, "unexpected argument extra"},
      {{"host", "--proxy"}, "--proxy needs a value"},
      {{"host", "--proxy="}, "--proxy needs a HOST:PORT"},
      {{"host", "--relay", ""}, "--relay needs quick, public or a relay URL"},
      {{"host", "--yes=no"}, "--yes takes no value"},
      {{"host", "--port", "1"}, "--port is an option of veloway join"},
      {{"join", "X", "--yes"}, "--yes is an option of veloway host"},
      {{"join", "X", "--proxy", "127.0.0.1:1"}, "--proxy is an option of veloway host"},
      {{"join", "X", "--port", "0"}, "invalid --port 0 (a number from 1 to 65535)"},
      {{"join", "X", "--port", "65536"}, "invalid --port 65536 (a number from 1 to 65535)"},
      {{"join", "X", "--port", "80x"}, "invalid --port 80x (a number from 1 to 65535)"},
      {{"join", "X", "--port", "-1"}, "invalid --port -1 (a number from 1 to 65535)"},
      {{"join", "X", "-v"}, "unknown option -v"},
  };
  for (const auto& c : cases) {
    auto o = parseCliOptions(c.args);
    // The first row has no arguments at all, and back() on an empty vector is undefined, hence the
    // placeholder.
    ASSERT_FALSE(o.has_value()) << (c.args.empty() ? "(none)" : c.args.back());
    EXPECT_EQ(o.error().message(), c.message);
  }
}

// Decides between terminal and window before any real parsing: a plain word or a help flag selects
// the terminal, while no argument or an option such as --display=:1 leaves the window.
TEST(CliOptions, OnlyWordsAndHelpLeaveTheWindow) {
  struct Case {
    std::vector<const char*> argv;
    bool cli;
  } cases[] = {
      {{"veloway"}, false},
      {{"veloway", "--display=:1"}, false},
      {{"veloway", "--help"}, true},
      {{"veloway", "-h"}, true},
      {{"veloway", "host"}, true},
      {{"veloway", "join", "X"}, true},
      {{"veloway", "hots"}, true},  // a mistyped command is told so, not opened as a window
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    // The cast gives the array the type of main's argv. The strings are literals, so wantsCli may
    // read them but must not write to them.
    for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(veloway::app::wantsCli(static_cast<int>(argv.size()), argv.data()), c.cli) << argv.back();
  }
}

// Builds the smallest view the status tests need; they then change single fields to walk through a
// session. The proxy address is filled for the Requester alone, the side whose proxy carries the
// traffic.
veloway::service::SessionView view(veloway::room::Role role, veloway::room::State state, std::string_view net) {
  veloway::service::SessionView v;
  v.Session.role = role;
  v.Session.state = state;
  v.Session.roomKey = "ABCD-EFGH";
  v.Network.State = std::string(net);
  v.Network.ProxyAddress = role == veloway::room::Role::Requester ? "127.0.0.1:1080" : "";
  return v;
}

TEST(CliOutput, StatusLinesSayWhatThePageShows) {
  using veloway::room::Role;
  using veloway::room::State;
  using veloway::app::statusText;

  auto v = view(Role::Requester, State::Waiting, "IDLE");
  EXPECT_EQ(statusText(v), "Waiting for partner");
  v.Session.state = State::PendingApproval;
  EXPECT_EQ(statusText(v), "Join request");
  v.Session.state = State::Active;
  v.Network.State = "SHARING";
  v.Network.RelayOnline = true;
  v.Network.Streams = 3;
  EXPECT_EQ(statusText(v), "Sharing active · Partner traffic exits through 127.0.0.1:1080 · 3 open connection(s)");
  // The network state is still SHARING here. The lost relay link alone turns "active" into
  // "paused", and the message takes the place of the proxy address and the connection count.
  v.Network.RelayOnline = false;
  v.Network.Message = "Relay link down, reconnecting (partner traffic is blocked): eof";
  EXPECT_EQ(statusText(v), "Sharing paused · Relay link down, reconnecting (partner traffic is blocked): eof");
  // A signaling error is tested by search, not equality, because its notice comes in addition to
  // the network status.
  v.Session.syncError = "Signaling unavailable; retrying";
  EXPECT_NE(statusText(v).find("Signaling interrupted, retrying…"), std::string::npos);

  auto p = view(Role::Operator, State::PendingApproval, "IDLE");
  EXPECT_EQ(statusText(p), "Waiting for host approval");
  p.Session.state = State::Active;
  p.Network.State = "CONNECTING";
  p.Network.Message = "Verifying the host's network exit…";
  EXPECT_EQ(statusText(p), "Approved · Verifying the host's network exit…");
  // The message must be cleared by hand, since the view is reused from the step before.
  p.Network.State = "VERIFIED";
  p.Network.Message.clear();
  p.Network.ExitIP = "203.0.113.7";
  p.Network.RelayOnline = true;
  p.Network.Streams = 1;
  EXPECT_EQ(statusText(p), "Encrypted · verified · exit 203.0.113.7 · 1 open connection(s)");
  // The exit address, the online relay and the open stream are left over from the verified state.
  // FAILED outranks them: the line shows the block and its reason, with no exit address.
  p.Network.State = "FAILED";
  p.Network.Message = "Lost the host's network. Browser traffic is blocked until it recovers.";
  EXPECT_EQ(statusText(p), "Blocked · Lost the host's network. Browser traffic is blocked until it recovers.");
}

TEST(CliOutput, EndedListsEveryStepWithItsOutcome) {
  // In each step the two flags mean done and not needed, and the text after them is the detail.
  // Not needed wins over done: the Chrome step has both set and gets no check mark. The failed
  // step prints its detail before the cross.
  veloway::service::EndInfo end{"You ended the session.",
                                {{"Stop sharing your proxy (all partner connections cut)", true, false, ""},
                                 {"Quit the temporary Chrome", true, true, ""},
                                 {"Close the room on the server", false, false,
                                  "will retry; the server also drops it within 45s of no contact"}},
                                {}};
  EXPECT_EQ(veloway::app::endedText(end),
            "Session Ended: You ended the session.\n"
            "  Stop sharing your proxy (all partner connections cut)  ✓ Done\n"
            "  Quit the temporary Chrome — Not needed\n"
            "  Close the room on the server — will retry; the server also drops it within 45s of no contact  ✗ Failed\n");
}

// ---- the program, without a display

class CliProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/veloway-cli-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The child inherits these variables, so they must be set before it starts. They keep its
    // settings and temporary files inside the scratch folder.
    setenv("TARNWICK_CONFIG_DIR", (dir_ / "config").c_str(), 1);
    setenv("TMPDIR", dir_.c_str(), 1);
    unsetenv("TARNWICK_SERVER_URL");
    // No display, as over ssh: the terminal face must not need one.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Run {
    // Stays -1 when the program ends by a signal or does not end in time, so it matches no
    // expected exit code.
    int exitCode = -1;
    std::string out;
    std::string err;
  };

  // Runs the program to its end and collects both streams. Standard output is read until no line
  // comes, then standard error, and the exit status is waited for last.
  static Run run(const std::vector<std::string>& args) {
    relayprogram::Child c(VELOWAY_DESKTOP_PROGRAM, args);
    EXPECT_TRUE(c.ok());
    Run r;
    while (auto line = c.readLine(60s)) r.out += *line + "\n";
    r.err = c.readAllStderr(10s);
    auto status = c.waitExit(60s);
    EXPECT_TRUE(status.has_value());
    if (status && WIFEXITED(*status)) r.exitCode = WEXITSTATUS(*status);
    return r;
  }

  fs::path dir_;
};

// Lookups go to a closed local port: nothing leaves the machine.
const std::vector<std::string> kOffline = {"--exit-ip-url", "http://127.0.0.1:9/ip", "--public-ip-url",
                                           "http://127.0.0.1:9/ip"};

// The arguments are taken by value, so the lists passed in, kOffline among them, stay unchanged
// for the next run.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(CliProgram, HelpAndBadArguments) {
  Run help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_NE(help.out.find("veloway host [--proxy HOST:PORT] [--relay quick|public|URL] [--yes] [--json]"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("--port N"), std::string::npos);
  EXPECT_NE(help.out.find("--exit-ip-url URL"), std::string::npos);
  // Help that was asked for is a success: it goes to standard output and leaves standard error
  // empty.
  EXPECT_EQ(help.err, "");

  Run bad = run({"join"});
  // A command line that cannot be parsed exits with 2; a valid one whose work fails exits with 1,
  // as the next test shows.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  // Only the first line is compared, so more text may follow the message.
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "veloway: missing INVITE (the code the host sent you, or - to read it)");

  EXPECT_EQ(run({"hots"}).exitCode, 2);
}

TEST_F(CliProgram, FailuresBeforeTheSessionExitOneWithThePagesMessage) {
  Run join = run(with({"join", "not-an-invite"}, kOffline));
  EXPECT_EQ(join.exitCode, 1);
  EXPECT_EQ(join.err, "veloway: Could not join: invite code is incomplete: paste the full code from the host\n");

  // A display that does not exist changes nothing: the terminal face never
  // opens one.
  setenv("DISPLAY", ":54321", 1);
  Run withBadDisplay = run(with({"join", "not-an-invite"}, kOffline));
  // Unset again at once, so that the runs below start without a display.
  unsetenv("DISPLAY");
  EXPECT_EQ(withBadDisplay.exitCode, 1);
  EXPECT_EQ(withBadDisplay.err, "veloway: Could not join: invite code is incomplete: paste the full code from the host\n");

  Run json = run(with({"join", "not-an-invite", "--json"}, kOffline));
  EXPECT_EQ(json.exitCode, 1);
  // With --json the error is one object on standard output, and its text lacks the "Could not
  // join" prefix of the plain form.
  EXPECT_EQ(json.out, "{\"event\":\"error\",\"error\":\"invite code is incomplete: paste the full code from the host\"}\n");

  // Port 9 on loopback: nothing listens there.
  Run host = run(with({"host", "--proxy", "127.0.0.1:9"}, kOffline));
  EXPECT_EQ(host.exitCode, 1);
  // rfind with position 0 tests for a prefix. The end of the message holds the cause of the failed
  // connection, which is not fixed here.
  EXPECT_EQ(host.err.rfind("veloway: Could not create room: local proxy 127.0.0.1:9 is not a working SOCKS5/mixed port: ", 0),
            0u)
      << host.err;

  // Relay and proxy are both unreachable in this run. The message names the relay, so the relay is
  // checked before the proxy.
  Run relay = run(with({"host", "--relay", "http://127.0.0.1:9", "--proxy", "127.0.0.1:9"}, kOffline));
  EXPECT_EQ(relay.exitCode, 1);
  EXPECT_EQ(relay.err.rfind("veloway: Could not use the relay: Worker is offline or not a Tarnwick relay: ", 0), 0u)
      << relay.err;
}

}  // namespace
