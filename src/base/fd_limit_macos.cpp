// macOS: the hard limit is often "unlimited", but setrlimit refuses a soft
// limit above kern.maxfilesperproc (OPEN_MAX when that cannot be read).
#include <sys/sysctl.h>
#include <sys/syslimits.h>

#include "base/fd_limit_platform.hpp"

namespace veloway {

rlim_t descriptorCeiling() {
  int perProc = 0;
  size_t size = sizeof perProc;
  if (sysctlbyname("kern.maxfilesperproc", &perProc, &size, nullptr, 0) == 0 && perProc > 0) {
    return static_cast<rlim_t>(perProc);
  }
  return OPEN_MAX;
}

}  // namespace veloway
