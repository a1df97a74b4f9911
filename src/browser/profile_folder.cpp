#include "browser/profile_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/child_process.hpp"

namespace veloway::browser {

namespace fs = std::filesystem;

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

Result<std::string> createProfileFolder() {
  std::string tmpl = (fs::path(TempFolder()) / kProfilePrefix).string() + "XXXXXX";
  // mkdtemp draws the suffix from the kernel's random source, refuses to
  // reuse an existing name and creates the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errnoError("mkdtemp " + tmpl, errno));
  return tmpl;
}

std::string profilePattern(std::string_view folder) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
  std::string text = "--user-data-dir=";
  text.append(folder);
  std::string pattern;
  pattern.reserve(text.size() * 2);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

void killProfile(std::string_view folder, const std::string& pkill) {
  if (folder.empty()) return;
  // "--" ends pkill's options: the pattern itself starts with hyphens.
  runToEnd(pkill, {"-9", "-f", "--", profilePattern(folder)});
}

int SweepStale(const std::string& pkill) {
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(TempFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kProfilePrefix)) continue;
    // Only real folders: a link of that name may point anywhere, and a
    // file of that name was never one of our profiles.
    std::error_code typeEc;
    if (it->symlink_status(typeEc).type() != fs::file_type::directory) continue;
    stale.push_back(it->path());
  }
  for (const auto& p : stale) {
    killProfile(p.string(), pkill);
    std::error_code rmEc;
    fs::remove_all(p, rmEc);
  }
  return static_cast<int>(stale.size());
}

}  // namespace veloway::browser
