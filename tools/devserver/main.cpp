// veloway-devserver: the page and the local control API of the desktop
// program, served over HTTP on a loopback address so that browser tests and
// black-box tests can drive a real session service. Not what users run.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "api/api_handler.hpp"
#include "base/fd_limit.hpp"
#include "loopback_http.hpp"
#include "options.hpp"
#include "page/page_files.hpp"
#include "service/service.hpp"

using namespace veloway;

int main(int argc, char** argv) {
  auto opts = devserver::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    std::fprintf(stderr, "veloway-devserver: %s\n%s", opts.error().message().c_str(), devserver::kUsage);
    return 2;
  }
  if (opts->help) {
    std::fputs(devserver::kUsage, stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread opens descriptors: a quick-mode host runs a relay in
  // this process.
  if (auto raised = raiseDescriptorLimit(); !raised) {
    std::fprintf(stderr, "veloway-devserver: %s\n", raised.error().message().c_str());
  }
  // Signals are waited for before any thread starts, so that they reach this
  // io_context and not the default action.
  boost::asio::io_context signals;
  boost::asio::signal_set stopSignals(signals, SIGINT, SIGTERM);

  auto files = page::PageFiles::Open();
  if (!files) {
    std::fprintf(stderr, "veloway-devserver: failed to create sub filesystem: %s\n", files.error().message().c_str());
    return 1;
  }

  service::Options so;
  so.ExitIPURLs = opts->exitIPURLs;
  so.PublicIPURLs = opts->publicIPURLs;
  so.ChromePath = opts->chrome;
  so.ProbePorts = opts->probePorts;
  so.ProviderHoldBack = devserver::providerHoldBackFromEnv();
  std::unique_ptr<service::Service> svc = service::NewService(std::move(so));
  api::APIHandler handler(*svc);

  auto server = devserver::LoopbackHTTP::Start(opts->listen, [&](const api::Request& req) {
    return page::serveRequest(*files, [&](const api::Request& r) { return handler.Handle(r); }, req);
  });
  if (!server) {
    std::fprintf(stderr, "veloway-devserver: %s\n", server.error().message().c_str());
    std::fflush(nullptr);
    std::_Exit(1);  // the service's threads run; nothing to tear down
  }
  std::cout << "listening on http://" << devserver::authorityOf((*server)->address()) << std::endl;

  stopSignals.async_wait([&](boost::system::error_code, int) { (void)svc->ServiceShutdown(); });
  signals.run();
  // A request may still be inside the service (a room creation runs for
  // tens of seconds); the process ends without waiting for it.
  std::fflush(nullptr);
  std::_Exit(0);
}
