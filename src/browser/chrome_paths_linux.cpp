// Chrome on Linux: the distribution and vendor packages' locations, then PATH.
#include <cstdlib>

#include "browser/chrome_locate.hpp"

namespace veloway::browser {

ChromeSearch platformChromeSearch() {
  ChromeSearch s;
  // Order matters: LocateChromeIn returns the first location where something is present, so a
  // Chrome package here is preferred to Chromium.
  s.candidates = {
      "/usr/bin/google-chrome-stable",
      "/usr/bin/google-chrome",
      "/opt/google/chrome/chrome",
      "/usr/local/bin/google-chrome-stable",
      "/usr/local/bin/google-chrome",
      "/usr/bin/chromium",
      "/usr/bin/chromium-browser",
      "/usr/local/bin/chromium",
      "/usr/local/bin/chromium-browser",
      "/snap/bin/chromium",
  };
  s.programNames = {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser"};
  // getenv gives null when PATH is unset, which must not be assigned to a string; searchPath then
  // stays empty.
  if (const char* path = std::getenv("PATH")) s.searchPath = path;
  return s;
}

}  // namespace veloway::browser
