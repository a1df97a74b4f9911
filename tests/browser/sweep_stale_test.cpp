#include <gtest/gtest.h>

#include "base/child_process.hpp"
#include "browser/profile_folder.hpp"
#include "test_support.hpp"

namespace veloway::browser {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

TEST(TempFolder, FollowsTMPDIR) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp/x y", "/var/tmp/x y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("<unset>"));
    EnvOverride env("TMPDIR", c.tmpdir);
    EXPECT_EQ(TempFolder(), c.want);
  }
}

TEST(SweepStale, RemovesLeftoverProfilesAndNothingElse) {
  ScratchDir root;
  const fs::path tmp = root.path() / "tmp";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside / "keep");
  std::ofstream(outside / "keep" / "file") << "precious";
  std::ofstream(outside / "tarnwick-chrome-target") << "precious";

  // Three leftovers, one still in use by a browser, one holding a link out.
  fs::create_directories(tmp / "tarnwick-chrome-aaaaaa" / "Default" / "Cache");
  std::ofstream(tmp / "tarnwick-chrome-aaaaaa" / "Default" / "Cookies") << "x";
  fs::create_directories(tmp / "tarnwick-chrome-bbbbbb");
  fs::create_symlink(outside / "keep", tmp / "tarnwick-chrome-bbbbbb" / "link-out");
  fs::create_directories(tmp / "tarnwick-chrome-c.*");
  // Not ours to touch.
  fs::create_directory_symlink(outside / "keep", tmp / "tarnwick-chrome-link");
  std::ofstream(tmp / "tarnwick-chrome-file") << "a file";
  fs::create_directories(tmp / "other");
  fs::create_directories(tmp / "xtarnwick-chrome-1");
  fs::create_directories(tmp / "tarnwick-chrom");

  EnvOverride tmpdir("TMPDIR", tmp.string());
  EnvOverride noRecord("FAKE_CHROME_RECORD", std::nullopt);
  EnvOverride mode("FAKE_CHROME_MODE", "hang");
  auto browser = ChildProcess::Spawn(kFakeChrome, {"--user-data-dir=" + (tmp / "tarnwick-chrome-aaaaaa").string()});
  ASSERT_TRUE(browser.has_value());
  // Uses a different profile: must survive.
  auto other = ChildProcess::Spawn(kFakeChrome, {"--user-data-dir=" + (tmp / "tarnwick-chrome-cxx").string()});
  ASSERT_TRUE(other.has_value());

  EXPECT_EQ(SweepStale(), 3);

  EXPECT_TRUE(waitUntil([&] { return processGone((*browser)->pid()); }));
  EXPECT_FALSE(processGone((*other)->pid()));
  for (const char* gone : {"tarnwick-chrome-aaaaaa", "tarnwick-chrome-bbbbbb", "tarnwick-chrome-c.*"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / gone))) << gone;
  }
  for (const char* kept : {"tarnwick-chrome-link", "tarnwick-chrome-file", "other", "xtarnwick-chrome-1", "tarnwick-chrom"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / kept))) << kept;
  }
  EXPECT_EQ(readFile(outside / "keep" / "file"), "precious");
  EXPECT_TRUE(fs::exists(outside / "tarnwick-chrome-target"));

  for (auto* p : {&*browser, &*other}) {
    (*p)->Signal(SIGKILL);
    (*p)->Wait();
  }
}

TEST(SweepStale, NothingToSweep) {
  ScratchDir root;
  struct Case {
    const char* name;
    fs::path tmpdir;
  };
  fs::create_directories(root.path() / "empty");
  const std::vector<Case> cases = {
      {"empty folder", root.path() / "empty"},
      {"missing folder", root.path() / "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvOverride tmpdir("TMPDIR", c.tmpdir.string());
    EXPECT_EQ(SweepStale(), 0);
  }
}

}  // namespace
}  // namespace veloway::browser
