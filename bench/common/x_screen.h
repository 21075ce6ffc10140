// An X server of a benchmark's own (Xvfb, 1280 x 800 unless asked), with a client
// connection that finds the program's window, reads its pixels and clicks,
// and the environment that starts a program on it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "beside.h"
#include "kit/xvfb.h"
#include "platform/process.h"

// Last: Xlib's macros (None, Success, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

extern char** environ;

namespace corvel::bench {

// The benchmark's environment without its Qt, XDG, display and program
// settings, then those of a program shown on `display` whose folders are
// under `home`.
inline std::vector<std::string> ProgramEnv(const std::string& home, const std::string& display) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("QT_", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
        entry.rfind("CORVEL_", 0) == 0) {
      continue;
    }
    out.push_back(entry);
  }
  out.push_back("QT_QPA_PLATFORM=xcb");
  out.push_back("DISPLAY=" + display);
  out.push_back("XDG_CONFIG_HOME=" + home + "/config");
  out.push_back("XDG_CACHE_HOME=" + home + "/cache");
  return out;
}

struct Screen {
  std::unique_ptr<testkit::Xvfb> xvfb;
  std::string name;
  Display* dpy = nullptr;

  Screen() {
    // CORVEL_BENCH_SCREEN (as "1440x900") sizes the screen otherwise.
    const char* size = std::getenv("CORVEL_BENCH_SCREEN");
    xvfb = std::make_unique<testkit::Xvfb>(std::string(size && *size ? size : "1280x800") + "x24");
    name = xvfb->display();
    if (xvfb->ok()) dpy = XOpenDisplay(name.c_str());
    if (!dpy) {
      std::fprintf(stderr, "no Xvfb\n%s", xvfb->log().c_str());
      std::exit(1);
    }
    // A window that went away between two requests is not an error here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() { XCloseDisplay(dpy); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The mapped top-level window of at least 1000 x 700, if any.
  std::optional<Window> window() {
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.width >= 1000 &&
          a.height >= 700) {
        found = children[i];
      }
    }
    if (children) XFree(children);
    return found;
  }

  // Waits up to `limit` for the top-level window to show painted pixels,
  // looking every millisecond; nothing when it never does.
  std::optional<Window> painted(std::chrono::milliseconds limit) {
    std::optional<Window> w;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (!w) w = window();
      if (w && pixels(*w) != 0) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // A sum of the window's pixels on a coarse grid within `x0..x1` (0 for a
  // window still black).
  unsigned long long pixels(Window w, int x0 = 0, int x1 = 1180) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, w, &a)) return 0;
    x1 = std::min(x1, a.width);
    XImage* img = XGetImage(dpy, w, x0, 0, unsigned(x1 - x0), unsigned(a.height), AllPlanes, ZPixmap);
    if (!img) return 0;
    unsigned long long sum = 0;
    for (int y = 0; y < img->height; y += 7) {
      for (int x = 0; x < img->width; x += 7) sum += XGetPixel(img, x, y) * (1 + ((x ^ y) & 15));
    }
    XDestroyImage(img);
    return sum;
  }

  // Moves the pointer to (x, y) of the window.
  void point(Window w, int x, int y) {
    Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(dpy, -1, rx, ry, 0);
  }

  // Presses and releases a pointer button (1: the left one; 4 to 7: wheel
  // steps up, down, left and right) at (x, y) of the window.
  void press(Window w, int x, int y, unsigned button = 1) {
    point(w, x, y);
    XTestFakeButtonEvent(dpy, button, True, 0);
    XTestFakeButtonEvent(dpy, button, False, 10);
    XSync(dpy, False);
  }
  void click(Window w, int x, int y) { press(w, x, y, 1); }
};

}  // namespace corvel::bench
