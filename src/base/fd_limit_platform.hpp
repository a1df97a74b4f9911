// The platform's own ceiling on a process's open descriptors, below the hard
// limit: one source file per platform (fd_limit_<platform>.cpp), only one of
// them built.
#pragma once

#include <sys/resource.h>

namespace veloway {

// RLIM_INFINITY when the hard limit is the only ceiling.
rlim_t descriptorCeiling();

}  // namespace veloway
