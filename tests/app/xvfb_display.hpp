// A private X server (Xvfb) for tests that open windows, and what they need
// of it: finding a top-level window by title, a screenshot of it and the
// close request a window manager would send. The windows belong to other
// processes: one that vanishes while it is looked at is "not this one" (not
// found, no size, an empty screenshot), never the end of the test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_program/child.hpp"

typedef struct _XDisplay Display;

namespace apptest {

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row

  // How many pixels have exactly this colour.
  size_t count(uint32_t rgb) const;
  // How many different colours there are (a blank window has one).
  size_t distinctColours() const;
  // Writes a PNG; false on failure.
  bool savePNG(const std::string& path) const;
};

class XvfbDisplay {
 public:
  // Starts Xvfb on a free display number; ok() tells whether it runs.
  XvfbDisplay();
  ~XvfbDisplay();

  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }  // ":N"

  // The mapped top-level window with this title, once it shows up; with
  // `except`, one other than that window.
  std::optional<unsigned long> waitForWindow(const std::string& title, std::chrono::milliseconds wait,
                                             unsigned long except = 0);
  // Whether the window is still mapped.
  bool isMapped(unsigned long window);
  // The window's top-left corner on the screen.
  std::pair<int, int> position(unsigned long window);

  // Input as a user gives it (XTest): the pointer to a point of the window,
  // the primary button, keys by their X names ("Return", "Tab", "q") with
  // Control held or not, and text of plain ASCII characters.
  void pointerTo(unsigned long window, int x, int y);
  void button(bool down);
  void key(const std::string& name, bool control = false);
  void type(const std::string& text);
  // Gives the window the keyboard focus (there is no window manager).
  void focus(unsigned long window);
  Screenshot capture(unsigned long window);
  // Asks the window to close (WM_DELETE_WINDOW), as a window manager does.
  void requestClose(unsigned long window);
  // The window's outer size.
  std::pair<int, int> size(unsigned long window);

 private:
  std::unique_ptr<relayprogram::Child> server_;
  std::string name_;
  Display* display_ = nullptr;
};

}  // namespace apptest
