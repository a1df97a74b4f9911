// Linux: the XDG base directory rule.
#include <cstdlib>
#include <string_view>

#include "config/config_dir.hpp"

namespace veloway::config {

Result<std::string> userConfigDir() {
  // A relative $XDG_CONFIG_HOME is invalid by the XDG rule and is ignored,
  // so the settings never land relative to whatever folder we started in.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return std::string(home) + "/.config";
}

}  // namespace veloway::config
