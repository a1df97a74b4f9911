// The program's few log lines: standard error, each line prefixed with the
// local date and time ("2006/01/02 15:04:05 ").
#pragma once

#include <string>
#include <string_view>

namespace veloway::app {

void logLine(std::string_view message);

// The local date and time in strftime's `format`.
std::string localTime(const char* format);

}  // namespace veloway::app
