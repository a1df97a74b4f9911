// The desktop program from the outside, under a private X server: the window
// it opens, the page inside it, the start-up sweep of stale browser profiles
// and the way it ends when its window is closed; and what it does on a
// machine without a display.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "relay_program/child.hpp"
#include "server/server.hpp"
#include "signaling/client.hpp"
#include "tunnel/secret_invite.hpp"
#include "xvfb_display.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kProgram = VELOWAY_DESKTOP_PROGRAM;
const std::string kSessionProgram = VELOWAY_WINDOW_SESSION_APP;
// The page's background colour (#0a0b0d): seen only once the page is drawn.
constexpr uint32_t kPageBackground = 0x0a0b0d;

// A scratch folder used as TMPDIR, HOME and settings folder of the program.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/veloway-window-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void setEnvironment(const Scratch& s, const std::string& display) {
  if (display.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", display.c_str(), 1);
  }
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", display.empty() ? "wayland,x11" : "x11", 1);
  setenv("TMPDIR", s.path().c_str(), 1);
  setenv("HOME", s.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (s.path() / "xdg").c_str(), 1);
  setenv("XDG_DATA_HOME", (s.path() / "xdg-data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (s.path() / "xdg-cache").c_str(), 1);
  setenv("TARNWICK_CONFIG_DIR", (s.path() / "config").c_str(), 1);
  unsetenv("TARNWICK_SERVER_URL");
  // No accessibility bus in the test's X session.
  setenv("NO_AT_BRIDGE", "1", 1);
}

std::string exitText(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// Waits until the page is drawn: its background colour covers part of the
// window and there is more than one colour (text, borders).
apptest::Screenshot waitForPage(apptest::XvfbDisplay& x, unsigned long window) {
  apptest::Screenshot shot;
  auto end = std::chrono::steady_clock::now() + 60s;
  do {
    shot = x.capture(window);
    if (shot.count(kPageBackground) > shot.pixels.size() / 20 && shot.distinctColours() > 2) break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return shot;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Presses the primary button at (x, y) of the window, moves the pointer by
// (dx, dy) in steps as a hand does, and releases it.
void dragFrom(apptest::XvfbDisplay& x, unsigned long window, int px, int py, int dx, int dy) {
  x.pointerTo(window, px, py);
  std::this_thread::sleep_for(100ms);
  x.button(true);
  // The page answers the press before the pointer moves on; on a busy
  // machine the answer may come while it moves, so it moves for a while.
  std::this_thread::sleep_for(500ms);
  const auto [wx, wy] = x.position(window);
  constexpr int kSteps = 12;
  for (int i = 1; i <= kSteps; ++i) {
    x.pointerTo(window, px + dx * i / kSteps - (x.position(window).first - wx),
                py + dy * i / kSteps - (x.position(window).second - wy));
    std::this_thread::sleep_for(100ms);
  }
  x.button(false);
}

// The program started on its own display with its page drawn, for tests
// that work the window.
class ShownWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
    setEnvironment(scratch, x.name());
    app.emplace(kProgram, std::vector<std::string>{});
    ASSERT_TRUE(app->ok());
    auto shown = x.waitForWindow("Veloway", 60s);
    ASSERT_TRUE(shown.has_value()) << "no window titled Veloway; program: " << exitText(app->waitExit(0ms));
    window = *shown;
    waitForPage(x, window);
  }

  apptest::XvfbDisplay x;
  Scratch scratch;
  std::optional<relayprogram::Child> app;
  unsigned long window = 0;
};

TEST(DesktopProgram, WithoutDisplaySaysSoInOneLineAndFails) {
  Scratch scratch;
  setEnvironment(scratch, "");
  relayprogram::Child app(kProgram, {});
  ASSERT_TRUE(app.ok());
  auto status = app.waitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the program kept running without a display";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << exitText(status);
  std::string err = app.readAllStderr(5s);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("display"), std::string::npos) << err;
  EXPECT_NE(err.find("veloway-relay"), std::string::npos) << err;
}

TEST(DesktopProgram, ShowsThePageSweepsStaleProfilesAndExitsWhenClosed) {
  apptest::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
  Scratch scratch;
  setEnvironment(scratch, x.name());
  for (const char* name : {"tarnwick-chrome-1", "tarnwick-chrome-abc", "tarnwick-chrome-zz"}) {
    fs::create_directories(scratch.path() / name / "Default");
  }
  fs::create_directories(scratch.path() / "other-folder");

  relayprogram::Child app(kProgram, {});
  ASSERT_TRUE(app.ok());
  auto window = x.waitForWindow("Veloway", 60s);
  ASSERT_TRUE(window.has_value()) << "no window titled Veloway; program: " << exitText(app.waitExit(0ms));
  EXPECT_EQ(x.size(*window), std::make_pair(480, 640));

  apptest::Screenshot shot = waitForPage(x, *window);
  const std::string png = (fs::current_path() / "desktop-window.png").string();
  shot.savePNG(png);
  EXPECT_GT(shot.count(kPageBackground), shot.pixels.size() / 20) << "page not drawn; screenshot: " << png;
  EXPECT_GT(shot.distinctColours(), 2u) << "blank window; screenshot: " << png;

  EXPECT_TRUE(fs::exists(scratch.path() / "other-folder"));
  for (const char* name : {"tarnwick-chrome-1", "tarnwick-chrome-abc", "tarnwick-chrome-zz"}) {
    EXPECT_FALSE(fs::exists(scratch.path() / name)) << name;
  }

  x.requestClose(*window);
  // Leaving takes at most 5 s; a little more for the process to end on a
  // loaded machine.
  auto status = app.waitExit(8s);
  ASSERT_TRUE(status.has_value()) << "still running 8 s after the window was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << exitText(status);
  std::string err = app.readAllStderr(5s);
  std::regex logLine(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d removed 3 stale temporary Chrome profile\(s\)\n)");
  EXPECT_TRUE(std::regex_search(err, logLine)) << err;
}

// The top bar drags the window while the buttons in it do not. Without a
// window manager GTK moves the window itself.
TEST_F(ShownWindow, TopBarDragsTheWindowItsButtonsDoNot) {
  // The frame (600 px) sits in the middle of the 640 px window: the top bar
  // runs from y = 44 to about 70. An empty stretch of it drags the window;
  // the language button at its right end does not.
  const auto start = x.position(window);
  dragFrom(x, window, 240, 56, 100, 60);
  ASSERT_TRUE(eventually([&] { return x.position(window) != start; }, 5s)) << "the top bar did not drag the window";
  const auto moved = x.position(window);
  EXPECT_NEAR(moved.first - start.first, 100, 20);
  EXPECT_NEAR(moved.second - start.second, 60, 20);
  dragFrom(x, window, 349, 56, 100, 60);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(x.position(window), moved) << "a press on the language button dragged the window";
}

// A page alert is a dialog of the program that the keyboard closes, and
// Ctrl+W closes the window.
TEST_F(ShownWindow, AlertIsADialogOfTheProgramAndCtrlWCloses) {
  // With the keyboard only: Join Session, a text that is no invite, Enter.
  x.pointerTo(window, 240, 300);
  x.focus(window);
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 3; ++i) x.key("Tab");
  x.key("Return");
  x.key("Tab");
  x.type("hello world");
  x.key("Return");
  auto dialog = x.waitForWindow("Veloway", 30s, window);
  ASSERT_TRUE(dialog.has_value()) << "no dialog titled Veloway";
  const auto [w, h] = x.size(*dialog);
  EXPECT_LE(w, 600) << "the message is not wrapped";
  EXPECT_GT(h, 60);
  x.capture(*dialog).savePNG((fs::current_path() / "desktop-alert.png").string());
  // Its one button has the focus: Return closes it.
  x.focus(*dialog);
  std::this_thread::sleep_for(300ms);
  x.key("Return");
  EXPECT_TRUE(eventually([&] { return !x.isMapped(*dialog); }, 5s)) << "Return did not close the dialog";
  EXPECT_TRUE(x.isMapped(window));

  x.focus(window);
  std::this_thread::sleep_for(200ms);
  x.key("w", true);
  auto status = app->waitExit(8s);
  ASSERT_TRUE(status.has_value()) << "still running 8 s after Ctrl+W";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << exitText(status);
}

// However the window is closed, by its close button or by Ctrl+Q, the
// running session ends the same way: the room is closed on the relay.
TEST(DesktopProgram, ClosingTheWindowEndsTheRunningSession) {
  for (const bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "Ctrl+Q" : "close button");
    auto relay = veloway::server::Server::Start();
    ASSERT_TRUE(relay.has_value()) << relay.error().message();
    veloway::signaling::Client host((*relay)->URL(), [](const std::string&) {});
    auto room = host.CreateRoom(veloway::Context().withTimeout(10s), "198.51.100.4", veloway::randHex(16));
    ASSERT_TRUE(room.has_value()) << room.error().message();
    std::string invite = veloway::tunnel::FormatInvite(room->RoomKey, veloway::tunnel::NewSecret(), (*relay)->URL());

    apptest::XvfbDisplay x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
    Scratch scratch;
    setEnvironment(scratch, x.name());
    relayprogram::Child app(kSessionProgram, {invite});
    ASSERT_TRUE(app.ok());
    auto window = x.waitForWindow("Veloway", 60s);
    ASSERT_TRUE(window.has_value()) << "no window; program: " << exitText(app.waitExit(0ms)) << " "
                                    << app.readAllStderr(1s);

    // The partner joined before the window opened: the host sees the request.
    auto status = host.GetRoomStatus(veloway::Context().withTimeout(10s), room->RoomKey, room->Token);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->State, "PENDING_APPROVAL");

    if (byKey) {
      waitForPage(x, *window);
      x.pointerTo(*window, 240, 300);
      x.focus(*window);
      std::this_thread::sleep_for(300ms);
      x.key("q", true);
    } else {
      x.requestClose(*window);
    }
    auto exited = app.waitExit(8s);
    ASSERT_TRUE(exited.has_value()) << "still running 8 s after the window was closed";
    EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 0) << exitText(exited);
    // Leaving closed the room on the relay.
    auto after = host.GetRoomStatus(veloway::Context().withTimeout(10s), room->RoomKey, room->Token);
    EXPECT_FALSE(after.has_value()) << "the room is still open: " << after->State;
    (*relay)->Close();
  }
}

}  // namespace
