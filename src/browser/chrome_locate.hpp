// Finding the Chrome executable.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace veloway::browser {

// Where to look for Chrome: fixed locations first, then program names on a
// search path.
struct ChromeSearch {
  // Tried in order: an executable file wins; failing that, anything present
  // at the location is returned as it is (starting it then reports why not).
  std::vector<std::string> candidates;
  // Looked up in every absolute folder of `searchPath`, name by name.
  std::vector<std::string> programNames;
  // Folders separated by ':', as in PATH.
  std::string searchPath;
};

// This platform's locations (one source file per platform).
ChromeSearch platformChromeSearch();

// The Chrome executable of this machine, or errChromeNotFound.
Result<std::string> LocateChrome();
Result<std::string> LocateChromeIn(const ChromeSearch& search);

}  // namespace veloway::browser
