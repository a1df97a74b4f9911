#include "browser/chrome_locate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/child_process.hpp"
#include "browser/chrome_errors.hpp"

namespace veloway::browser {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool existsAt(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> LocateChromeIn(const ChromeSearch& search) {
  for (const auto& c : search.candidates) {
    if (isExecutableFile(c)) return c;
    if (existsAt(c)) return c;
  }
  // Empty and relative PATH entries are skipped: "relative to wherever we
  // were started" is no place to pick up a browser from.
  for (const auto& name : search.programNames) {
    if (std::string path = lookPath(name, search.searchPath); !path.empty()) return path;
  }
  return fail(errChromeNotFound);
}

Result<std::string> LocateChrome() { return LocateChromeIn(platformChromeSearch()); }

}  // namespace veloway::browser
