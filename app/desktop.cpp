#include "desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/api_handler.hpp"
#include "log_line.hpp"
#include "page/page_files.hpp"
#include "service/service.hpp"
#include "shell.hpp"
#include "startup.hpp"

namespace veloway::app {

namespace {

// A fatal start-up failure: the log line, then exit 1 at once (background
// threads of the service may still run; nothing is torn down).
[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

int RunDesktop(int argc, char** argv, const std::function<void(service::Service&)>& beforeWindow) {
  // Without a display there is nothing to show; say so before doing any work.
  if (auto s = InitShell(argc, argv); !s) {
    logLine(s.error().message());
    return 1;
  }

  std::unique_ptr<service::Service> svc = StartService();
  api::APIHandler handler(*svc);

  auto files = page::PageFiles::Open();
  if (!files) fatal("failed to create sub filesystem: " + files.error().message());

  if (beforeWindow) beforeWindow(*svc);
  page::APIFunction serve = [&](const api::Request& req) {
    return page::serveRequest(*files, [&](const api::Request& r) { return handler.Handle(r); }, req);
  };
  auto run = RunShell(ShellSettings{}, serve, [&] { (void)svc->ServiceShutdown(); });
  if (!run) fatal(run.error().message());

  svc->Close();  // already done by the shutdown hook; no further effect
  if (!run->requestsFinished) {
    // A page request is still inside the service: end without tearing down
    // what it uses.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace veloway::app
