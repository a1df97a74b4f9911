// The two terminal commands, each from a started service to its exit
// status (see cli.hpp).
#pragma once

#include <string>

#include "base/error.hpp"
#include "cli_options.hpp"
#include "cli_session.hpp"

namespace veloway::app {

// veloway host: the room, the invite, the approval, the status lines.
int RunHost(service::Service& svc, const CliOptions& o, Terminal& term, StopRequest& stop, Printer& out);

// The invite to join: the argument, or the first line of standard input
// for "-".
Result<std::string> ReadInvite(const CliOptions& o);

// veloway join: the join, the wait for approval, the socks5:// line.
int RunJoin(service::Service& svc, const CliOptions& o, Terminal& term, StopRequest& stop, Printer& out);

}  // namespace veloway::app
