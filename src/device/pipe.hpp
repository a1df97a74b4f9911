// A pipe whose two ends are closed in every program this process starts, so
// that no other child keeps the write end open and delays end-of-file.
#pragma once

#include "base/error.hpp"

namespace veloway::device {

// fds[0] reads, fds[1] writes. One file per platform.
Status openPrivatePipe(int fds[2]);

}  // namespace veloway::device
