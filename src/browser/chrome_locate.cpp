#include "browser/chrome_locate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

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
  for (const auto& name : search.programNames) {
    std::string_view rest = search.searchPath;
    while (true) {
      const auto sep = rest.find(':');
      const std::string_view folder = rest.substr(0, sep);
      // An empty or relative entry means "relative to wherever we were
      // started", which is no place to pick up a browser from.
      if (!folder.empty() && folder.front() == '/') {
        std::string path(folder);
        if (path.back() != '/') path.push_back('/');
        path.append(name);
        if (isExecutableFile(path)) return path;
      }
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  return fail(errChromeNotFound);
}

Result<std::string> LocateChrome() { return LocateChromeIn(platformChromeSearch()); }

}  // namespace veloway::browser
