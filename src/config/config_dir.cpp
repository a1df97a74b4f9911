#include <cstdlib>
#include <filesystem>

#include "config/config.hpp"
#include "config/config_dir.hpp"

namespace veloway::config {

Result<std::string> Dir() {
  // An explicit folder is taken exactly as given: tests and portable set-ups
  // rely on it not being cleaned or created here.
  const char* env = std::getenv(std::string(ConfigDirEnv).c_str());
  if (env != nullptr && env[0] != '\0') return std::string(env);
  auto base = userConfigDir();
  if (!base) return fail(base.error());
  return (std::filesystem::path(*base) / ConfigDirName).lexically_normal().string();
}

}  // namespace veloway::config
