#include "cli.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli_commands.hpp"
#include "cli_options.hpp"
#include "cli_session.hpp"
#include "cli_terminal.hpp"
#include "service/service.hpp"
#include "startup.hpp"

namespace veloway::app {

namespace {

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
    auto invite = ReadInvite(*opts);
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

  const int status = opts->command == CliCommand::Host ? RunHost(*svc, *opts, term, stop, out)
                                                       : RunJoin(*svc, *opts, term, stop, out);
  svc->Close();
  std::fflush(nullptr);
  return status;
}

}  // namespace veloway::app
