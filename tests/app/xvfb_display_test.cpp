// The window tests' X helper against windows of another client that come and
// go under it, the way GTK and WebKit make and drop theirs: a window that is
// gone when it is asked about must count as "not this one", and errors that
// have nothing to do with a vanished window still reach the handler that was
// there before.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "xvfb_display.hpp"

// After the test framework: Xlib defines Bool, a name it uses.
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace {

// Errors that reached the handler in place before the helper's.
std::atomic<int> earlierHandlerSaw{0};
int countingHandler(Display*, XErrorEvent*) {
  ++earlierHandlerSaw;
  return 0;
}

// A client of its own on the helper's display.
class OtherClient {
 public:
  explicit OtherClient(const std::string& name) : d_(XOpenDisplay(name.c_str())) {}
  ~OtherClient() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  // A mapped top-level window with this title; below all others when asked,
  // where a search through the root's children meets it first.
  Window window(const std::string& title, bool lowest = false) {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 64, 48, 0, 0, 0xffffff);
    XStoreName(d_, w, title.c_str());
    if (lowest) XLowerWindow(d_, w);
    XMapWindow(d_, w);
    return w;
  }
  // Waits until the server has done all the requests sent so far.
  void sync() { XSync(d_, False); }

 private:
  Display* d_;
};

TEST(XvfbHelper, AWindowThatIsGoneIsNotThisOne) {
  XErrorHandler before = XSetErrorHandler(countingHandler);
  {
    apptest::XvfbDisplay x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
    OtherClient other(x.name());
    ASSERT_TRUE(other.ok());

    Window gone = other.window("Gone");
    other.sync();
    XDestroyWindow(other.display(), gone);
    XSync(other.display(), False);
    EXPECT_EQ(x.size(gone), std::make_pair(0, 0));
    EXPECT_TRUE(x.capture(gone).pixels.empty());
    x.requestClose(gone);

    // The helper's connection still works after those errors.
    Window stays = other.window("Stays");
    other.sync();
    EXPECT_EQ(x.waitForWindow("Stays", 10s), stays);
    EXPECT_EQ(x.size(stays), std::make_pair(64, 48));
    EXPECT_EQ(x.capture(stays).count(0xffffff), 64u * 48u);
    EXPECT_EQ(earlierHandlerSaw, 0) << "a vanished window's error reached the earlier handler";

    // An error about something else is not the helper's to swallow.
    char* name = XGetAtomName(other.display(), 0x7ffffff);
    if (name != nullptr) XFree(name);
    EXPECT_EQ(earlierHandlerSaw, 1);
  }
  // Restored once the display is closed.
  EXPECT_EQ(XSetErrorHandler(before), countingHandler);
}

// Another client makes and destroys windows as fast as it can, beneath the
// one looked for, so that the helper's listing of the root's children keeps
// naming windows that are gone by the time it asks for their state and title.
TEST(XvfbHelper, FindsItsWindowWhileOthersComeAndGo) {
  apptest::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start (scripts/setup.sh installs it)";
  OtherClient owner(x.name());
  ASSERT_TRUE(owner.ok());
  Window wanted = owner.window("Wanted");
  owner.sync();

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread churn([&] {
    OtherClient c(x.name());
    if (!c.ok()) return;
    while (!stop) {
      std::vector<Window> batch;
      for (int i = 0; i < 16; ++i) batch.push_back(c.window("Churn", true));
      c.sync();
      for (Window w : batch) XDestroyWindow(c.display(), w);
      c.sync();
      ++rounds;
    }
  });
  // At least three seconds and twenty rounds of the other client, however
  // slowly it gets its turns on a loaded machine.
  const auto start = std::chrono::steady_clock::now();
  int found = 0;
  for (auto now = start; now < start + 60s && (now < start + 3s || rounds < 20);
       now = std::chrono::steady_clock::now()) {
    auto w = x.waitForWindow("Wanted", 10s);
    if (w != wanted) {
      ADD_FAILURE() << "lost sight of the window after " << found << " finds";
      break;
    }
    ++found;
  }
  stop = true;
  churn.join();
  EXPECT_GE(rounds, 20) << "the other client hardly ran";
}

}  // namespace
