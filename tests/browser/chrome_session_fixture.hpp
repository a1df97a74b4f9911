// A ChromeSession whose browser is the stand-in, in a scratch temporary folder
// with a name no shell or regular expression should ever get to interpret.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "browser/chrome_session.hpp"
#include "test_support.hpp"

namespace veloway::browser::testsupport {

class ChromeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root.path().empty());
    tmp = root.path() / ("a b 'q\" $(touch " + root.str() + "/pwned) ; *.[x]{2}");
    rec = root.path() / "record";
    fs::create_directories(tmp);
    fs::create_directories(rec);
    tmpEnv.emplace("TMPDIR", tmp.string());
    recEnv.emplace("FAKE_CHROME_RECORD", rec.string());
    setMode("hang");
  }

  void TearDown() override {
    // Whatever a failed test left running goes now.
    for (const char* f : {"pid", "helper_pid"}) {
      auto s = readFile(rec / f);
      if (!s) continue;
      const auto pid = static_cast<pid_t>(std::stol(*s));
      // Only if that pid still is a stand-in, not whoever got the number since.
      auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      if (cmdline.find(kFakeChrome) != std::string::npos || cmdline.find("disguised") != std::string::npos) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  void setMode(const std::string& mode) { modeEnv.emplace("FAKE_CHROME_MODE", mode); }

  // Forgets what the previous stand-in recorded.
  void clearRecord() {
    for (const auto& e : fs::directory_iterator(rec)) fs::remove(e.path());
  }

  ChromeSession::Options options() {
    ChromeSession::Options o;
    o.locate = [this]() -> Result<std::string> {
      ++locateCalls;
      return kFakeChrome;
    };
    return o;
  }

  std::vector<std::string> recordedArgs() { return splitNul(readFile(rec / "args").value_or("")); }

  ScratchDir root;
  fs::path tmp;
  fs::path rec;
  std::optional<EnvOverride> tmpEnv, recEnv, modeEnv;
  std::atomic<int> locateCalls{0};
};

}  // namespace veloway::browser::testsupport
