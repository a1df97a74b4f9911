#include "xvfb_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

namespace apptest {

using namespace std::chrono_literals;

size_t Screenshot::count(uint32_t rgb) const {
  size_t n = 0;
  for (uint32_t p : pixels) n += p == rgb;
  return n;
}

size_t Screenshot::distinctColours() const {
  return std::unordered_set<uint32_t>(pixels.begin(), pixels.end()).size();
}

bool Screenshot::savePNG(const std::string& path) const {
  if (width == 0 || height == 0) return false;
  std::vector<uint8_t> rgb(pixels.size() * 3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    rgb[3 * i] = static_cast<uint8_t>(pixels[i] >> 16);
    rgb[3 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
    rgb[3 * i + 2] = static_cast<uint8_t>(pixels[i]);
  }
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                           nullptr, nullptr);
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok;
}

namespace {

// The Xvfb program on PATH (the spawn helper does not search it).
std::string findXvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/Xvfb";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "/usr/bin/Xvfb";
}

}  // namespace

namespace {

// Windows belong to other processes (GTK, WebKit) that create and destroy
// them at their own pace: a window listed a moment ago may be gone when it is
// asked about, and Xlib's default handler would end the test over that. Such
// an error makes the request fail (the call returns 0 or no image), which the
// callers read as "not this window"; any other error goes to the handler that
// was there before. Installed with the first display, restored with the last.
XErrorHandler previousHandler = nullptr;
int openDisplays = 0;

bool vanishedWindow(const XErrorEvent& e) {
  // GetImage also fails with BadMatch for a window unmapped meanwhile.
  return e.error_code == BadWindow || e.error_code == BadDrawable ||
         (e.error_code == BadMatch && e.request_code == X_GetImage);
}

int toleratingHandler(Display* d, XErrorEvent* e) {
  if (vanishedWindow(*e)) return 0;
  return previousHandler != nullptr ? previousHandler(d, e) : 0;
}

}  // namespace

XvfbDisplay::XvfbDisplay() {
  // -displayfd: Xvfb picks a free display number and writes it once it
  // accepts clients.
  server_ = std::make_unique<relayprogram::Child>(
      findXvfb(), std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
  if (!server_->ok()) return;
  auto line = server_->readLine(20s);
  if (!line || line->empty()) return;
  name_ = ":" + *line;
  display_ = XOpenDisplay(name_.c_str());
  if (display_ != nullptr && openDisplays++ == 0) previousHandler = XSetErrorHandler(toleratingHandler);
}

XvfbDisplay::~XvfbDisplay() {
  if (display_ == nullptr) return;
  // Errors of requests still under way (a close request sent to a window
  // that is gone) arrive while the handler is still ours.
  XSync(display_, False);
  XCloseDisplay(display_);
  if (--openDisplays == 0) XSetErrorHandler(previousHandler);
}

namespace {

std::string titleOf(Display* d, Window w) {
  XTextProperty prop;
  std::string title;
  Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  if (XGetTextProperty(d, w, &prop, netName) && prop.value != nullptr) {
    title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    XFree(prop.value);
  } else if (XGetWMName(d, w, &prop) && prop.value != nullptr) {
    title.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
    XFree(prop.value);
  }
  return title;
}

}  // namespace

std::optional<unsigned long> XvfbDisplay::waitForWindow(const std::string& title, std::chrono::milliseconds wait,
                                                        unsigned long except) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        if (children[i] != except && XGetWindowAttributes(display_, children[i], &attrs) &&
            attrs.map_state == IsViewable && titleOf(display_, children[i]) == title) {
          Window found = children[i];
          XFree(children);
          return found;
        }
      }
      if (children != nullptr) XFree(children);
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::pair<int, int> XvfbDisplay::size(unsigned long window) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display_, window, &attrs)) return {0, 0};
  return {attrs.width, attrs.height};
}

Screenshot XvfbDisplay::capture(unsigned long window) {
  Screenshot shot;
  auto [w, h] = size(window);
  if (w == 0 || h == 0) return shot;
  XImage* img = XGetImage(display_, window, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                          ZPixmap);
  if (img == nullptr) return shot;
  shot.width = w;
  shot.height = h;
  shot.pixels.reserve(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) shot.pixels.push_back(static_cast<uint32_t>(XGetPixel(img, x, y)) & 0xffffff);
  }
  XDestroyImage(img);
  return shot;
}

void XvfbDisplay::requestClose(unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &ev);
  XFlush(display_);
}

bool XvfbDisplay::isMapped(unsigned long window) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(display_, window, &attrs) && attrs.map_state == IsViewable;
}

std::pair<int, int> XvfbDisplay::position(unsigned long window) {
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return {x, y};
}

void XvfbDisplay::pointerTo(unsigned long window, int x, int y) {
  auto [wx, wy] = position(window);
  XTestFakeMotionEvent(display_, DefaultScreen(display_), wx + x, wy + y, CurrentTime);
  XFlush(display_);
}

void XvfbDisplay::button(bool down) {
  XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
  XFlush(display_);
}

void XvfbDisplay::key(const std::string& name, bool control) {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name.c_str()));
  const KeyCode ctrl = XKeysymToKeycode(display_, XK_Control_L);
  if (control) XTestFakeKeyEvent(display_, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  if (control) XTestFakeKeyEvent(display_, ctrl, False, CurrentTime);
  XFlush(display_);
}

void XvfbDisplay::type(const std::string& text) {
  for (char c : text) {
    key(c == ' ' ? "space" : std::string(1, c));
    std::this_thread::sleep_for(20ms);
  }
}

void XvfbDisplay::focus(unsigned long window) {
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XFlush(display_);
}

}  // namespace apptest
