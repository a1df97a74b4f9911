#include <gtest/gtest.h>

#include "base/child_process.hpp"
#include "browser/profile_folder.hpp"
#include "support/other_user.hpp"
#include "test_support.hpp"

namespace veloway::browser {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using veloway::testsupport::asOtherUser;
using veloway::testsupport::canPlayOtherUser;
using veloway::testsupport::kOtherGid;
using veloway::testsupport::kOtherUid;
using veloway::testsupport::kSetpriv;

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

// Another user's folders, and another user's processes that name one of our
// folders, are none of the sweep's business.
TEST(SweepStale, LeavesOtherUsersAlone) {
  if (!canPlayOtherUser()) GTEST_SKIP() << "needs root to play a second user";
  ScratchDir root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directories(tmp);
  fs::permissions(root.path(), fs::perms::all);
  fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
  const fs::path mine = tmp / "tarnwick-chrome-mine00";
  const fs::path theirs = tmp / "tarnwick-chrome-their0";
  fs::create_directories(mine);
  fs::create_directories(theirs / "Default");
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(::chown((theirs / "Default").c_str(), kOtherUid, kOtherGid), 0);

  EnvOverride tmpdir("TMPDIR", tmp.string());
  EnvOverride noRecord("FAKE_CHROME_RECORD", std::nullopt);
  EnvOverride mode("FAKE_CHROME_MODE", "hang");
  auto ours = ChildProcess::Spawn(kFakeChrome, {"--user-data-dir=" + mine.string()});
  auto theirsOnMine = ChildProcess::Spawn(kSetpriv, asOtherUser(kFakeChrome, {"--user-data-dir=" + mine.string()}));
  auto theirsOnTheirs = ChildProcess::Spawn(kSetpriv, asOtherUser(kFakeChrome, {"--user-data-dir=" + theirs.string()}));
  ASSERT_TRUE(ours && theirsOnMine && theirsOnTheirs);
  // setpriv has become the stand-in once its command line shows the profile.
  for (auto* p : {&*theirsOnMine, &*theirsOnTheirs}) {
    ASSERT_TRUE(waitUntil([&] {
      return readFile("/proc/" + std::to_string((*p)->pid()) + "/cmdline").value_or("").find("--user-data-dir") !=
             std::string::npos;
    }));
  }

  EXPECT_EQ(SweepStale(), 1);

  EXPECT_TRUE(waitUntil([&] { return processGone((*ours)->pid()); }));
  EXPECT_FALSE(processGone((*theirsOnMine)->pid()));
  EXPECT_FALSE(processGone((*theirsOnTheirs)->pid()));
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(theirs / "Default"));
  for (auto* p : {&*ours, &*theirsOnMine, &*theirsOnTheirs}) {
    (*p)->Signal(SIGKILL);
    (*p)->Wait();
  }
}

// However many leftovers there are, one start removes a bounded number; the
// rest go at the following starts.
TEST(SweepStale, BoundedWorkPerStart) {
  ScratchDir root;
  const int leftovers = kMaxSweptPerStart + 5;
  for (int i = 0; i < leftovers; ++i) fs::create_directories(root.path() / ("tarnwick-chrome-" + std::to_string(i)));
  EnvOverride tmpdir("TMPDIR", root.str());
  EXPECT_EQ(SweepStale(), kMaxSweptPerStart);
  EXPECT_EQ(profileFolders(root.path()).size(), 5u);
  EXPECT_EQ(SweepStale(), 5);
  EXPECT_EQ(SweepStale(), 0);
}

// A program named without a folder is never taken from the current folder,
// whatever PATH says.
TEST(ProgramLookup, NeverFromEmptyOrRelativePathEntries) {
  ScratchDir root;
  const fs::path marker = root.path() / "ran";
  const std::string planted = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  writeExecutable(root.path() / "pkill", planted);
  fs::create_directories(root.path() / "bin");
  writeExecutable(root.path() / "bin" / "pkill", planted);
  const fs::path before = fs::current_path();
  fs::current_path(root.path());
  for (const char* path : {"", ":", ".", "bin", "bin:.:", "./bin"}) {
    SCOPED_TRACE(std::string("PATH=") + path);
    EnvOverride env("PATH", std::string(path));
    killProfile("/nowhere/tarnwick-chrome-x");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(ChildProcess::Spawn("pkill", {}).has_value());
  }
  fs::current_path(before);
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
