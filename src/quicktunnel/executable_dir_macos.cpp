// The folder of this program's executable on macOS, from the loader.
#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quicktunnel/locate.hpp"

namespace veloway::quicktunnel::detail {

std::string executableDir() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  std::error_code ec;
  const auto exe = std::filesystem::canonical(buf.data(), ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace veloway::quicktunnel::detail
