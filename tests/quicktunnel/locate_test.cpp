// Where an installed cloudflared is found, and in which order.
#include <gtest/gtest.h>

#include "quicktunnel/locate.hpp"
#include "support.hpp"

namespace veloway::quicktunnel {
namespace {

using namespace testsupport;

class LocateTest : public ::testing::Test {
 protected:
  fs::path dir(const std::string& name) {
    fs::create_directories(root.path() / name);
    return root.path() / name;
  }
  // The places, each a folder of its own in the scratch folder.
  detail::SearchPlaces places() {
    detail::SearchPlaces p;
    p.exeDir = dir("exe").string();
    p.cacheDir = dir("cache").string();
    p.installDirs = {dir("homebrew").string(), dir("usrlocal").string()};
    p.pathVar = dir("path1").string() + ":" + dir("path2").string();
    return p;
  }
  void program(const fs::path& p) { writeExecutable(p, "#!/bin/sh\n"); }

  ScratchDir root;
};

// Five programs are planted and the winner is deleted in each round, so the next place in the
// order has to answer. path1 stays empty on purpose: finding path2 shows that the PATH search goes
// on after a folder without the program.
TEST_F(LocateTest, CandidatesAreTriedInOrder) {
  const auto p = places();
  const fs::path exe = root.path() / "exe/cloudflared";
  const fs::path cache = root.path() / "cache/bin/cloudflared";
  const fs::path brew = root.path() / "homebrew/cloudflared";
  const fs::path local = root.path() / "usrlocal/cloudflared";
  const fs::path path2 = root.path() / "path2/cloudflared";
  for (const auto& f : {exe, cache, brew, local, path2}) program(f);

  // Each one found while everything before it is missing.
  for (const auto& want : {exe, cache, brew, local, path2}) {
    EXPECT_EQ(detail::locateIn(p), want.string());
    fs::remove(want);
  }
  EXPECT_EQ(detail::locateIn(p), "");
}

TEST_F(LocateTest, FolderNamedCloudflaredIsSkipped) {
  const auto p = places();
  fs::create_directories(root.path() / "exe/cloudflared");
  fs::create_directories(root.path() / "homebrew/cloudflared");
  fs::create_directories(root.path() / "path1/cloudflared");
  // The three folders bear the right name in the exe, install and PATH places, so a mere existence
  // check would return exe/cloudflared here.
  EXPECT_EQ(detail::locateIn(p), "");
  program(root.path() / "usrlocal/cloudflared");
  EXPECT_EQ(detail::locateIn(p), (root.path() / "usrlocal/cloudflared").string());
}

TEST_F(LocateTest, PathSearchWantsAnExecutableFileAtAnAbsolutePlace) {
  const fs::path a = dir("a"), b = dir("b"), c = dir("c");
  writeFile(a / "cloudflared", "not executable");
  fs::create_directories(b / "cloudflared");
  program(c / "cloudflared");
  EXPECT_EQ(detail::lookPath("cloudflared", a.string() + ":" + b.string() + ":" + c.string()),
            (c / "cloudflared").string());

  // Relative and empty entries would mean the current folder: never used.
  const fs::path cwd = fs::current_path();
  // With root as the current folder, "c" and "./c" really lead to the program planted above.
  // Without this step the lookup would come back empty even if relative entries were used. The
  // current folder belongs to the whole process, so it is put back afterwards.
  fs::current_path(root.path());
  EXPECT_EQ(detail::lookPath("cloudflared", ":c:./c"), "");
  fs::current_path(cwd);
}

TEST_F(LocateTest, LocateExistingUsesTheCacheFolderAndPath) {
  if (!detail::locateIn(detail::defaultSearchPlaces("")).empty()) {
    GTEST_SKIP() << "a cloudflared is installed on this machine";
  }
  const fs::path cache = dir("cache");
  program(cache / "bin/cloudflared");
  EXPECT_EQ(locateExisting(cache.string()), (cache / "bin/cloudflared").string());

  const fs::path onPath = dir("onpath");
  program(onPath / "cloudflared");
  EnvOverride path("PATH", onPath.string() + ":/usr/bin:/bin");
  EXPECT_EQ(locateExisting(""), (onPath / "cloudflared").string());
  // A cache folder that exists but holds no program falls through to PATH, just as no cache folder
  // does.
  EXPECT_EQ(locateExisting(dir("empty-cache").string()), (onPath / "cloudflared").string());
}

TEST(ExecutableDir, IsTheFolderOfThisTestProgram) {
  const std::string d = detail::executableDir();
  ASSERT_FALSE(d.empty());
  // Tied to the file name of the test binary: renaming that program means changing this line.
  EXPECT_TRUE(fs::exists(fs::path(d) / "test_quicktunnel"));
}

}  // namespace
}  // namespace veloway::quicktunnel
