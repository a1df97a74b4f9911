#include "base/fd_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd_limit_platform.hpp"

namespace veloway {

Status raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return fail(std::string("descriptor limit: ") + std::strerror(errno));
  rlim_t want = lim.rlim_max;
  if (const rlim_t ceiling = descriptorCeiling(); ceiling != RLIM_INFINITY) want = std::min(want, ceiling);
  if (want == RLIM_INFINITY || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= want) return {};
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return fail("descriptor limit: raising it to " + std::to_string(want) + ": " + std::strerror(errno));
  }
  return {};
}

}  // namespace veloway
