// The number of threads this process runs now, for tests that check that a
// component leaves none behind.
#pragma once

#include <filesystem>
#include <iterator>

namespace veloway::testsupport {

inline int threadCount() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator{}));
}

}  // namespace veloway::testsupport
