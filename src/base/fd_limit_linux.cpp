// Linux: the hard limit never exceeds fs.nr_open, so it is the ceiling.
#include "base/fd_limit_platform.hpp"

namespace veloway {

rlim_t descriptorCeiling() { return RLIM_INFINITY; }

}  // namespace veloway
