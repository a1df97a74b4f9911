#include "startup.hpp"

#include <string>
#include <utility>

#include "base/fd_limit.hpp"
#include "browser/profile_folder.hpp"
#include "log_line.hpp"

namespace veloway::app {

std::unique_ptr<service::Service> StartService(service::Options options) {
  // A quick-mode host runs a relay inside this process, one socket per
  // stream. A failure leaves the inherited limit; the program logs nothing
  // beyond its start-up lines.
  (void)raiseDescriptorLimit();

  if (int removed = browser::SweepStale(); removed > 0) {
    logLine("removed " + std::to_string(removed) + " stale temporary Chrome profile(s)");
  }
  return service::NewService(std::move(options));
}

}  // namespace veloway::app
