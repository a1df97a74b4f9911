#include <gtest/gtest.h>
#include <regex.h>

#include "base/child_process.hpp"
#include "browser/profile_folder.hpp"
#include "test_support.hpp"

namespace veloway::browser {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvOverride;
using testsupport::processGone;
using testsupport::ScratchDir;
using testsupport::waitUntil;

// pkill -f matches with POSIX extended regular expressions; so do we here.
bool ereMatches(const std::string& pattern, const std::string& text) {
  // A pattern that does not compile counts as no match. That cannot hide a mistake below, because
  // the same pattern must first match its own folder.
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool hit = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return hit;
}

TEST(ProfilePattern, MatchesOnlyTheLiteralProfileArgument) {
  struct Case {
    std::string folder;
    std::string lookalike;  // a command line the pattern must not match
  };
  // Each lookalike is near enough to catch one slip. Left unescaped, "/tmp/a?b" would match
  // "/tmp/b", and "/tmp/a|/" would match any text with a slash. Without a check on what follows
  // the folder, the profile ending in 12345 would also match 123456 and the "/sub" folder.
  const std::vector<Case> cases = {
      {"/tmp/tarnwick-chrome-123456", "/x --user-data-dir=/tmp/tarnwick-chrome-12345"},
      {"/tmp/tarnwick-chrome-12345", "/x --user-data-dir=/tmp/tarnwick-chrome-123456 --no-first-run"},
      {"/tmp/tarnwick-chrome-12345", "/x --user-data-dir=/tmp/tarnwick-chrome-12345/sub"},
      {"/tmp/a.b", "/x --user-data-dir=/tmp/aXb"},
      {"/tmp/.*", "/x --user-data-dir=/tmp/anything"},
      {"/tmp/a+", "/x --user-data-dir=/tmp/aaa"},
      {"/tmp/a?b", "/x --user-data-dir=/tmp/b"},
      {"/tmp/[ab]", "/x --user-data-dir=/tmp/a"},
      {"/tmp/a|/", "/x /"},
      {"/tmp/(a)", "/x --user-data-dir=/tmp/a"},
      {"/tmp/a{2}", "/x --user-data-dir=/tmp/aa"},
      {"/tmp/^x$", "/x --user-data-dir=/tmp/x"},
      {"/tmp/back\\slash", "/x --user-data-dir=/tmp/backslash"},
      {"/tmp/a b/'q\" $(rm -rf x)/tarnwick-chrome-1", "/x --user-data-dir=/tmp/a b/'q\" /tarnwick-chrome-1"},
      {"-rf", "/x --user-data-dir=rf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string pattern = profilePattern(c.folder);
    EXPECT_TRUE(ereMatches(pattern, "/opt/chrome --user-data-dir=" + c.folder + " --no-first-run"));
    EXPECT_FALSE(ereMatches(pattern, c.lookalike));
  }
}

// Real pkill against stand-in processes carrying profile arguments.
TEST(KillProfile, EndsExactlyTheProcessesOfThatProfile) {
  ScratchDir dir;
  const std::string base = dir.str();
  struct Case {
    const char* name;
    std::string killFolder;
    std::vector<std::pair<std::string, bool>> running;  // profile folder, expected to die
  };
  const std::vector<Case> cases = {
      {"dot is not a wildcard", base + "/a.b", {{base + "/a.b", true}, {base + "/aXb", false}}},
      {"star is not a wildcard", base + "/.*", {{base + "/.*", true}, {base + "/zzz", false}}},
      {"spaces and shell text", base + "/a b $(x) 'q\"", {{base + "/a b $(x) 'q\"", true}, {base + "/a", false}}},
      {"leading hyphen", "-weird", {{"-weird", true}, {"weird", false}}},
      {"longer name that begins the same", base + "/p", {{base + "/p", true}, {base + "/p2", false}}},
      {"empty folder kills nothing", "", {{base + "/e", false}}},
  };
  EnvOverride noRecord("FAKE_CHROME_RECORD", std::nullopt);
  EnvOverride mode("FAKE_CHROME_MODE", "hang");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<ChildProcess>> procs;
    for (const auto& [folder, dies] : c.running) {
      auto p = ChildProcess::Spawn(testsupport::kFakeChrome, {"--user-data-dir=" + folder, "--no-first-run"});
      ASSERT_TRUE(p.has_value()) << p.error().message();
      procs.push_back(*p);
    }
    killProfile(c.killFolder);
    for (size_t i = 0; i < procs.size(); ++i) {
      const pid_t pid = procs[i]->pid();
      if (c.running[i].second) {
        // pkill sends the signal without waiting for the process to end, hence the polling.
        EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << c.running[i].first;
      } else {
        // Where a case has two processes, the one due to die is listed first. Waiting for it gives
        // a wrongly sent signal time to land before the survivor is checked.
        EXPECT_FALSE(processGone(pid)) << c.running[i].first;
      }
      procs[i]->Signal(SIGKILL);
      procs[i]->Wait();
    }
  }
}

}  // namespace
}  // namespace veloway::browser
