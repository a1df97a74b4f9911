// macOS: the per-user Application Support folder.
#include <cstdlib>

#include "config/config_dir.hpp"

namespace veloway::config {

Result<std::string> userConfigDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return fail("$HOME is not defined");
  return std::string(home) + "/Library/Application Support";
}

}  // namespace veloway::config
