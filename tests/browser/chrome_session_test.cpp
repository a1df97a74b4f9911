#include <fcntl.h>

#include "browser/chrome_args.hpp"
#include "chrome_session_fixture.hpp"

namespace veloway::browser {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

TEST_F(ChromeSessionTest, RefusesBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::string url;
    std::string proxy;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"no tunnel proxy", "https://example.org/", "", &errNoProxy},
      {"start page that reads as a switch", "--proxy-server=direct://", "127.0.0.1:1080", &errStartURLNotWeb},
      {"switch behind white space", " \t--proxy-server=direct://", "127.0.0.1:1080", &errStartURLNotWeb},
      {"start page with a single hyphen", "-incognito", "127.0.0.1:1080", &errStartURLNotWeb},
      {"not a web address", "file:///etc/passwd", "127.0.0.1:1080", &errStartURLNotWeb},
  };
  // One session serves all the cases, so a refusal must also leave it fit for the next Launch. The
  // locate count is never reset and has to stay at 0 throughout.
  ChromeSession s(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Launch(c.url, c.proxy);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    EXPECT_FALSE(s.IsRunning());
    EXPECT_EQ(locateCalls, 0);
    EXPECT_TRUE(profileFolders(tmp).empty());
  }
  EXPECT_EQ(errNoProxy.message(), "refusing to start Chrome without the tunnel proxy");
}

TEST_F(ChromeSessionTest, LaunchStartsAnIsolatedBrowserAndCloseRemovesIt) {
  // Shell syntax that is still a valid address: nothing may read it as such.
  const std::string url = "https://example.org/?q=$(touch$IFS" + root.str() + "/pwned2)&x=';*";
  // The child must receive this value letter for letter, with $(value) unexpanded.
  EnvOverride marker("VELOWAY_TEST_MARKER", "inherited $(value)");
  // An inheritable descriptor, as a library might leave one open.
  const int stray = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 0);

  ChromeSession s(options());
  ASSERT_TRUE(s.Launch(url, "127.0.0.1:50123").has_value());
  ::close(stray);
  EXPECT_TRUE(s.IsRunning());
  auto pid = waitForPid(rec);
  ASSERT_TRUE(pid.has_value());

  const auto folders = profileFolders(tmp);
  ASSERT_EQ(folders.size(), 1u);
  // Owner-only access, mode 0700: a profile holds browsing data that other users must not read.
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(recordedArgs(), Args(folders[0].string(), "127.0.0.1:50123", url));

  const auto env = splitNul(readFile(rec / "env").value_or(""));
  EXPECT_NE(std::find(env.begin(), env.end(), "VELOWAY_TEST_MARKER=inherited $(value)"), env.end());
  EXPECT_EQ(readFile(rec / "fds").value_or(""), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
  // The first name is embedded in the temporary folder's path and the second in the URL; either
  // file would exist if a shell had interpreted that text.
  EXPECT_FALSE(fs::exists(root.path() / "pwned"));
  EXPECT_FALSE(fs::exists(root.path() / "pwned2"));

  auto closed = s.Close();
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_FALSE(s.IsRunning());
  // There is no polling here: Close has to return only after a browser that can be killed has
  // ended.
  EXPECT_TRUE(processGone(*pid));
  EXPECT_TRUE(profileFolders(tmp).empty());
  EXPECT_TRUE(fs::exists(tmp));
}

TEST_F(ChromeSessionTest, EmptyStartURLOpensTheDefaultPage) {
  ChromeSession s(options());
  ASSERT_TRUE(s.Launch("", "127.0.0.1:1080").has_value());
  ASSERT_TRUE(waitForPid(rec).has_value());
  const auto args = recordedArgs();
  // The program name is not recorded, so index 12 is the last argument. The "--" before it ends
  // the switches, which keeps the page from being read as one.
  ASSERT_EQ(args.size(), 13u);
  EXPECT_EQ(args[11], "--");
  EXPECT_EQ(args[12], kDefaultStartURL);
  EXPECT_TRUE(args[12].starts_with("https://"));
}

TEST_F(ChromeSessionTest, SecondLaunchLeavesTheFirstBrowserAlone) {
  ChromeSession s(options());
  ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
  auto pid = waitForPid(rec);
  ASSERT_TRUE(pid.has_value());
  const auto before = profileFolders(tmp);

  auto again = s.Launch("https://b/", "127.0.0.1:1080");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(errAlreadyRunning));
  EXPECT_EQ(again.error().message(), "chrome session already running");
  EXPECT_TRUE(s.IsRunning());
  EXPECT_FALSE(processGone(*pid));
  EXPECT_EQ(profileFolders(tmp), before);
  // Still 1: the second Launch was refused before it looked for a browser.
  EXPECT_EQ(locateCalls, 1);
}

TEST_F(ChromeSessionTest, BrowserQuitByTheUserEndsTheSession) {
  setMode("exit");
  ChromeSession s(options());
  ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
  // Nobody calls Close here. The watcher notices the exit and cleans up on its own thread, so both
  // signs of the end are waited for together.
  EXPECT_TRUE(waitUntil([&] { return !s.IsRunning() && profileFolders(tmp).empty(); }));
  // And the session can start again.
  setMode("hang");
  clearRecord();
  ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
  EXPECT_TRUE(s.IsRunning());
}

TEST_F(ChromeSessionTest, FailedLaunchLeavesNothingBehind) {
  const fs::path notProgram = root.path() / "not-a-program";
  std::ofstream(notProgram) << "text";
  fs::permissions(notProgram, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* name;
    Result<std::string> located;
    std::string tmpdir;
    std::string wantPrefix;
    // Null where the message goes on with a detail after the prefix, so only its beginning is
    // compared.
    const Error* wantIs;
  };
  const std::vector<Case> cases = {
      {"no chrome", fail(errChromeNotFound), tmp.string(), "google chrome executable not found", &errChromeNotFound},
      {"chrome will not start", notProgram.string(), tmp.string(), "failed to start chrome: ", nullptr},
      {"temporary folder missing", kFakeChrome, (root.path() / "missing").string(),
       "failed to create temporary profile dir: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's TMPDIR for this case and has to be in place before Launch, which creates
    // the profile folder there.
    EnvOverride tmpdir("TMPDIR", c.tmpdir);
    auto o = options();
    o.locate = [&] { return c.located; };
    ChromeSession s(o);
    auto r = s.Launch("https://a/", "127.0.0.1:1080");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
    if (c.wantIs != nullptr) {
      EXPECT_TRUE(r.error().is(*c.wantIs));
    }
    EXPECT_FALSE(s.IsRunning());
    EXPECT_TRUE(profileFolders(tmp).empty());
    EXPECT_FALSE(readFile(rec / "pid").has_value());
  }
}

TEST_F(ChromeSessionTest, PkillRunsOnlyForARunningBrowser) {
  const fs::path pkillRecord = root.path() / "pkill-args";
  const fs::path fakePkill = root.path() / "pkill";
  // Arguments are appended, so a second run would lengthen the record and break the exact
  // comparison below.
  writeExecutable(fakePkill, "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + pkillRecord.string() + "'\n");
  auto o = options();
  o.pkill = fakePkill.string();
  ChromeSession s(o);

  ASSERT_TRUE(s.Close().has_value());
  EXPECT_FALSE(fs::exists(pkillRecord));

  ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
  // Read before Close, which deletes the folder whose name the expected pattern is built from.
  const auto folder = profileFolders(tmp).at(0).string();
  ASSERT_TRUE(s.Close().has_value());
  // Kill at once, only this user's processes, match the whole command line; "--" keeps a pattern
  // that starts with a hyphen from being read as an option.
  const std::vector<std::string> want = {"-9", "-U", std::to_string(::getuid()), "-f", "--", profilePattern(folder)};
  EXPECT_EQ(splitNul(readFile(pkillRecord).value_or("")), want);
}

TEST_F(ChromeSessionTest, CloseEndsHelpersThatOutliveTheBrowser) {
  setMode("helper");
  ChromeSession s(options());
  ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
  auto helper = waitForPid(rec, "helper_pid");
  ASSERT_TRUE(waitForPid(rec).has_value());
  ASSERT_TRUE(helper.has_value());
  ASSERT_TRUE(s.Close().has_value());
  // The helper is the browser's child, not this process's, so its end is polled for.
  EXPECT_TRUE(waitUntil([&] { return processGone(*helper); }));
}

TEST_F(ChromeSessionTest, CloseDoesNotWaitForABrowserThatWillNotDie) {
  // Signal 0 kills nothing, and the disguised stand-in no longer carries the
  // profile argument that pkill looks for: this browser outlives Close.
  setMode("disguise");
  auto o = options();
  o.killSignal = 0;
  o.exitWait = std::chrono::milliseconds(200);
  ChromeSession s(o);
  ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
  auto stubborn = waitForPid(rec);
  ASSERT_TRUE(stubborn.has_value());
  ASSERT_TRUE(waitUntil([&] {
    auto cmdline = readFile("/proc/" + std::to_string(*stubborn) + "/cmdline");
    return cmdline && cmdline->find("disguised") != std::string::npos;
  }));

  auto closed = s.Close();
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_TRUE(profileFolders(tmp).empty());
  // Close reported success and removed the profile after its 200 ms wait, although the process is
  // still there.
  EXPECT_FALSE(processGone(*stubborn));

  // A new browser starts; when the old one finally ends, its watcher must
  // leave the new one's state alone.
  setMode("hang");
  clearRecord();
  ASSERT_TRUE(s.Launch("https://b/", "127.0.0.1:1080").has_value());
  const auto current = profileFolders(tmp);
  ASSERT_EQ(current.size(), 1u);
  ::kill(*stubborn, SIGKILL);
  // A dead process keeps its /proc entry until its parent collects it, so a missing entry means
  // the exit has been noticed here, not merely that the signal arrived.
  ASSERT_TRUE(waitUntil([&] { return !fs::exists("/proc/" + std::to_string(*stubborn)); }));
  // Something that must not happen cannot be polled for, so the old watcher gets a moment to do
  // harm before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(s.IsRunning());
  EXPECT_EQ(profileFolders(tmp), current);
}

TEST_F(ChromeSessionTest, SweepAtStartFindsAProfileLeftByLaunch) {
  ChromeSession s(options());
  ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
  auto pid = waitForPid(rec);
  ASSERT_TRUE(pid.has_value());
  // The sweep counts the live session's folder as stale, ends its browser and removes it. The
  // session learns of this through its watcher, and a later Close still succeeds.
  EXPECT_EQ(SweepStale(), 1);
  EXPECT_TRUE(waitUntil([&] { return processGone(*pid); }));
  EXPECT_TRUE(profileFolders(tmp).empty());
  EXPECT_TRUE(waitUntil([&] { return !s.IsRunning(); }));
  EXPECT_TRUE(s.Close().has_value());
}

TEST_F(ChromeSessionTest, DestroyingTheSessionClosesTheBrowser) {
  // Declared outside the block so the pid can still be checked once the session's destructor has
  // run.
  std::optional<pid_t> pid;
  {
    ChromeSession s(options());
    ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
    pid = waitForPid(rec);
    ASSERT_TRUE(pid.has_value());
  }
  EXPECT_TRUE(processGone(*pid));
  EXPECT_TRUE(profileFolders(tmp).empty());
}

}  // namespace
}  // namespace veloway::browser
