// Runs an outside program directly (an argument vector, never a shell) and
// collects its standard output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace veloway::device {

// Starts argv[0] (looked up in PATH), waits for it to finish and returns its
// standard output, of which at most maxOutput bytes are kept (the rest is
// read and dropped so the program is never stuck on a full pipe). Standard
// input and error are /dev/null. Fails when it cannot start or does not exit
// with status 0.
Result<std::string> runProgram(const std::vector<std::string>& argv, std::size_t maxOutput = 1 << 20);

}  // namespace veloway::device
