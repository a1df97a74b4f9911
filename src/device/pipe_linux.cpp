#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/pipe.hpp"

namespace veloway::device {

Status openPrivatePipe(int fds[2]) {
  // Atomic: a program started by another thread meanwhile never inherits it.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return {};
}

}  // namespace veloway::device
