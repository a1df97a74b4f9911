// Small helpers for the temporary-browser tests: scratch folders, environment
// overrides, the browser stand-in and process checks.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace veloway::browser::testsupport {

namespace fs = std::filesystem;

inline const std::string kFakeChrome = FAKE_CHROME_PATH;

using veloway::testsupport::EnvOverride;
using veloway::testsupport::readFile;
using veloway::testsupport::splitNul;
using veloway::testsupport::waitUntil;
using veloway::testsupport::writeExecutable;

// A scratch folder named after these tests.
class ScratchDir : public veloway::testsupport::ScratchDir {
 public:
  ScratchDir() : veloway::testsupport::ScratchDir("veloway-browser-test-") {}
};

// True when the process no longer runs: gone, or a zombie nobody reaped yet.
inline bool processGone(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const auto close = stat->rfind(')');
  return close == std::string::npos || close + 2 >= stat->size() || (*stat)[close + 2] == 'Z';
}

// Waits for the stand-in to write its pid into `recordDir`.
inline std::optional<pid_t> waitForPid(const fs::path& recordDir, const std::string& file = "pid") {
  std::optional<pid_t> pid;
  waitUntil([&] {
    if (auto s = readFile(recordDir / file)) pid = static_cast<pid_t>(std::stol(*s));
    return pid.has_value();
  });
  return pid;
}

// Folders in `dir` whose names start with the profile prefix.
inline std::vector<fs::path> profileFolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("tarnwick-chrome-")) out.push_back(it->path());
  }
  return out;
}

}  // namespace veloway::browser::testsupport
