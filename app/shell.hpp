// The desktop shell: one window with a web view showing the page, every
// request of the page answered in-process. One implementation per platform
// (shell_gtk.cpp here; a macOS port adds its own file behind these calls).
#pragma once

#include <functional>

#include "base/error.hpp"
#include "page/page_files.hpp"

namespace veloway::app {

struct WindowSettings {
  const char* title = "Veloway";
  int width = 480;
  int height = 640;
  int minWidth = 440;
  int minHeight = 580;
  // The page draws its own title area; what in it drags the window the page
  // tells the shell (its top bar, except the controls in it).
};

struct ShellSettings {
  const char* name = "Veloway";
  const char* description = "Share your Mac's proxy exit inside one disposable Chrome window";
  WindowSettings window;
};

// Connects to the display. Fails, with a one-line message meant for the
// user, when there is none (a server, an SSH session without forwarding).
Status InitShell(int& argc, char**& argv);

// What RunShell hands back when it returns normally.
struct ShellExit {
  // False when a request was still being answered after the shutdown hook
  // and a short grace period: the objects it uses must then outlive main.
  bool requestsFinished = true;
};

// Opens the window and runs until the user quits, closes the window or the
// process gets SIGINT/SIGTERM; then runs `shutdown` and returns. `serve`
// answers every page request (files and /api); it may block and runs on a
// thread of its own, several at once.
Result<ShellExit> RunShell(const ShellSettings& settings, page::APIFunction serve, std::function<void()> shutdown);

}  // namespace veloway::app
