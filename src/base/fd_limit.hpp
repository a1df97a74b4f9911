// The process's limit on open descriptors. Programs that hold a socket per
// client (the relay, the desktop program with its in-app relay) start with
// whatever soft limit they inherit — 1024 on Linux, 256 on macOS — and raise
// it to the hard limit the operator allows.
#pragma once

#include "base/error.hpp"

namespace veloway {

// Raises the soft RLIMIT_NOFILE to the hard limit (or to the platform's
// ceiling per process, when the hard limit is above it). Call it once at
// start-up, before any thread opens descriptors. A limit that is already at
// the top is left as it is.
Status raiseDescriptorLimit();

}  // namespace veloway
