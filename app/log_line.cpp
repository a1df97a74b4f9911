/*
 * Builds time-stamped lines for standard error and sends each in one write, so lines from
 * different threads do not mix.
 */
#include "log_line.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace veloway::app {

std::string localTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  // A result that does not fit gives n = 0, hence an empty string.
  size_t n = std::strftime(stamp, sizeof stamp, format, &tm);
  return std::string(stamp, n);
}

void logLine(std::string_view message) {
  std::string line = localTime("%Y/%m/%d %H:%M:%S ");
  line.append(message);
  if (!line.ends_with('\n')) line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace veloway::app
