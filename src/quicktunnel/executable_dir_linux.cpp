// The folder of this program's executable on Linux: the kernel's link to it.
#include <filesystem>

#include "quicktunnel/locate.hpp"

namespace veloway::quicktunnel::detail {

std::string executableDir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

}  // namespace veloway::quicktunnel::detail
