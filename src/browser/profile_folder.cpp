#include "browser/profile_folder.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // pkill matches the arguments joined by spaces: the folder's argument ends
  // at a space or at the end.
  pattern.append("( |$)");
  return pattern;
}

void killProfile(std::string_view folder, const std::string& pkill) {
  if (folder.empty()) return;
  // Only this user's processes: as root, another user's process that names
  // the same folder is not ours to end. "--" ends pkill's options: the
  // pattern itself starts with hyphens.
  runToEnd(pkill, {"-9", "-U", std::to_string(::getuid()), "-f", "--", profilePattern(folder)});
}

int SweepStale(const std::string& pkill) {
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(TempFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kProfilePrefix)) continue;
    // Only real folders of this user: a link of that name may point
    // anywhere, a file of that name was never one of our profiles, and
    // another user's folder is none of our business.
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    stale.push_back(it->path());
    if (stale.size() == static_cast<size_t>(kMaxSweptPerStart)) break;
  }
  for (const auto& p : stale) {
    killProfile(p.string(), pkill);
    std::error_code rmEc;
    fs::remove_all(p, rmEc);
  }
  return static_cast<int>(stale.size());
}

}  // namespace veloway::browser
