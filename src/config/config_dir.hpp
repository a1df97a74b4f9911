// The platform's per-user configuration folder: one source file per
// platform (config_dir_<platform>.cpp), only one of them built.
#pragma once

#include <string>

#include "base/error.hpp"

namespace veloway::config {

Result<std::string> userConfigDir();

}  // namespace veloway::config
