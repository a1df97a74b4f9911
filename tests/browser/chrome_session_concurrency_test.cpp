// Launch, Close, IsRunning and the process watcher from several threads at
// once; meant to be run under TSan as well.
#include <thread>

#include "chrome_session_fixture.hpp"

namespace veloway::browser {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

TEST_F(ChromeSessionTest, ConcurrentLaunchesStartOneBrowser) {
  ChromeSession s(options());
  constexpr int kThreads = 6;
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto r = s.Launch("https://a/", "127.0.0.1:1080");
      if (r) ++ok;
      else if (r.error().is(errAlreadyRunning)) ++busy;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, kThreads - 1);
  EXPECT_EQ(profileFolders(tmp).size(), 1u);
  EXPECT_EQ(locateCalls, 1);
  ASSERT_TRUE(s.Close().has_value());
  EXPECT_TRUE(profileFolders(tmp).empty());
}

TEST_F(ChromeSessionTest, CloseRacingTheBrowsersOwnExit) {
  // The stand-in quits at once, so the watcher and Close race to clean up;
  // whoever wins, Close must report success and leave nothing behind.
  setMode("exit");
  ChromeSession s(options());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) (void)s.IsRunning();
  });
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
    if (i % 3 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto r = s.Close();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(s.IsRunning());
    EXPECT_TRUE(profileFolders(tmp).empty());
  }
  stop = true;
  reader.join();
}

TEST_F(ChromeSessionTest, ConcurrentClosesBothSucceed) {
  ChromeSession s(options());
  ASSERT_TRUE(s.Launch("https://a/", "127.0.0.1:1080").has_value());
  auto pid = waitForPid(rec);
  ASSERT_TRUE(pid.has_value());
  Status results[2];
  std::thread a([&] { results[0] = s.Close(); });
  std::thread b([&] { results[1] = s.Close(); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0].has_value());
  EXPECT_TRUE(results[1].has_value());
  EXPECT_FALSE(s.IsRunning());
  EXPECT_TRUE(processGone(*pid));
  EXPECT_TRUE(profileFolders(tmp).empty());
}

}  // namespace
}  // namespace veloway::browser
