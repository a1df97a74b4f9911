// Chrome on macOS: the system Applications folder, then the user's own.
#include <cstdlib>
#include <string>

#include "browser/chrome_locate.hpp"

namespace veloway::browser {

ChromeSearch platformChromeSearch() {
  static constexpr const char* kBundleBinary = "Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  ChromeSearch s;
  s.candidates.push_back(std::string("/") + kBundleBinary);
  // Without a home folder the second location would be relative to the
  // current folder; leave it out instead.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    std::string perUser = home;
    if (perUser.back() != '/') perUser.push_back('/');
    s.candidates.push_back(perUser + kBundleBinary);
  }
  return s;
}

}  // namespace veloway::browser
