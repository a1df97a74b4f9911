/*
 * Checks how LocateChromeIn picks a browser, first from a list of fixed candidate paths and then
 * from program names looked up along a colon-separated search path. The fixture lays out the same
 * small tree for each test, and the tests vary which parts of it they offer. Found paths are
 * compared as exact strings, so their spelling counts as well as the choice.
 */
#include <gtest/gtest.h>

#include "browser/chrome_errors.hpp"
#include "browser/chrome_locate.hpp"
#include "test_support.hpp"

namespace veloway::browser {
namespace {

namespace fs = std::filesystem;

using testsupport::ScratchDir;
using testsupport::writeExecutable;

// A scratch tree with a few kinds of entry to point the search at.
class ChromeLocation : public ::testing::Test {
 protected:
  // Both folders hold a "chromium", but bin1's copy may only be read and written, not run. The
  // folders come first because opening an ofstream does not create missing parents.
  void SetUp() override {
    fs::create_directories(dir.path() / "bin1");
    fs::create_directories(dir.path() / "bin2");
    writeExecutable(exe("bin2/chromium"), "#!/bin/sh\n");
    writeExecutable(exe("bin1/google-chrome"), "#!/bin/sh\n");
    std::ofstream(exe("plain")) << "not a program";
    fs::permissions(exe("plain"), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(exe("bin1/chromium")) << "not a program";
    fs::permissions(exe("bin1/chromium"), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(dir.path() / "folder-named-chrome");
  }
  std::string exe(const std::string& rel) const { return (dir.path() / rel).string(); }

  ScratchDir dir;
};

TEST_F(ChromeLocation, CandidatesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::string want;
  };
  // A fixed candidate only has to exist: the plain file and the folder are both returned as they
  // are.
  const std::vector<Case> cases = {
      {"first executable wins", {exe("bin1/google-chrome"), exe("bin2/chromium")}, exe("bin1/google-chrome")},
      {"missing one is skipped", {exe("missing"), exe("bin2/chromium")}, exe("bin2/chromium")},
      {"present but not executable is returned", {exe("plain"), exe("bin2/chromium")}, exe("plain")},
      {"a folder counts as present", {exe("folder-named-chrome")}, exe("folder-named-chrome")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LocateChromeIn({.candidates = c.candidates, .programNames = {"chromium"},
                               .searchPath = exe("bin2")});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(ChromeLocation, SearchPath) {
  struct Case {
    const char* name;
    std::vector<std::string> programNames;
    std::string searchPath;
    std::string want;  // empty: not found
  };
  // Names are tried before folders: with google-chrome listed first and bin2 ahead of bin1, the
  // answer is bin1/google-chrome although bin2/chromium sits in the earlier folder. Unlike a fixed
  // candidate, a file found this way must be executable.
  const std::vector<Case> cases = {
      {"later folder holds it", {"google-chrome"}, exe("bin2") + ":" + exe("bin1"), exe("bin1/google-chrome")},
      {"non-executable in earlier folder is passed over", {"chromium"}, exe("bin1") + ":" + exe("bin2"),
       exe("bin2/chromium")},
      {"names are tried in order", {"google-chrome", "chromium"}, exe("bin2") + ":" + exe("bin1"),
       exe("bin1/google-chrome")},
      {"trailing slash in folder", {"chromium"}, exe("bin2") + "/", exe("bin2/chromium")},
      {"empty and relative entries are ignored", {"chromium"}, ":bin2:.", ""},
      {"nothing there", {"google-chrome-stable"}, exe("bin1") + ":" + exe("bin2"), ""},
      {"empty search path", {"chromium"}, "", ""},
  };
  // Relative entries would resolve here if they were used.
  const auto oldCwd = fs::current_path();
  // From here the middle entry of ":bin2:." would lead to bin2/chromium, so a not-found result
  // shows it was ignored.
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = LocateChromeIn({.candidates = {exe("missing")}, .programNames = c.programNames,
                               .searchPath = c.searchPath});
    if (c.want.empty()) {
      // *got is read only when the assertion fails, which is when it holds a value.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().is(errChromeNotFound));
      EXPECT_EQ(got.error().message(), "google chrome executable not found");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  fs::current_path(oldCwd);
}

TEST_F(ChromeLocation, FixedLocationsComeBeforeSearchPath) {
  auto got = LocateChromeIn({.candidates = {exe("bin1/google-chrome")}, .programNames = {"chromium"},
                             .searchPath = exe("bin2")});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, exe("bin1/google-chrome"));
}

}  // namespace
}  // namespace veloway::browser
