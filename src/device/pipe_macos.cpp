#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/pipe.hpp"

namespace veloway::device {

// macOS has no pipe2: the flag is set right after creation. A program started
// by another thread in between could inherit the ends; the only program run
// this way finishes on its own, so that would delay, not block, the reader.
Status openPrivatePipe(int fds[2]) {
  if (pipe(fds) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      close(fds[0]);
      close(fds[1]);
      return fail(std::string("pipe: ") + std::strerror(err));
    }
  }
  return {};
}

}  // namespace veloway::device
