// The terminal face's command line:
//   veloway host [--proxy HOST:PORT] [--relay quick|public|URL] [--yes] [--json]
//   veloway join INVITE|- [--port N] [--json]
// both with the development server's --exit-ip-url URL and --public-ip-url
// URL (repeatable). Outside scripts read what these print: the contract is in
// the README.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace veloway::app {

enum class CliCommand { Help, Host, Join };

struct CliOptions {
  CliCommand command = CliCommand::Help;
  // host
  std::string proxy;                // empty: the first proxy a scan finds, as the page picks it
  std::optional<std::string> relay; // "quick", "public" or a relay URL; none: the saved choice
  bool yes = false;                 // approve the first join request without asking
  // join
  std::string invite;               // "-": read it from standard input
  uint16_t port = 0;                // 0: a free port
  // both
  bool json = false;
  std::vector<std::string> exitIPURLs;
  std::vector<std::string> publicIPURLs;
};

extern const char* const kCliUsage;

// Whether these arguments ask for the terminal face rather than the window:
// a first argument that is a word (a command, known or not) or a request for
// help. Anything else, no arguments above all, opens the window.
bool wantsCli(int argc, char** argv);

// The arguments after the program's name. Both "--name value" and
// "--name=value" are accepted; an error says what is wrong in one line.
Result<CliOptions> parseCliOptions(const std::vector<std::string>& args);

}  // namespace veloway::app
