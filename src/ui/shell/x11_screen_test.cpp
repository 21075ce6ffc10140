// Reads an X display's screen for the whole-program test, and plays the
// other programs of a desktop on it. Xlib's macros (None, Status,
// Success…) stay inside this file.
#include <QImage>

#include <memory>
#include <string>

#include "kit/x_clipboard_owner.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <vector>

namespace corvel::ui {

// Copies the whole root window through a connection of its own. The image is null when the display
// cannot be opened or its pixels cannot be fetched.
QImage ScreenshotX11(const std::string& display) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return {};
  ::Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, root, &attrs);
  XImage* shot = XGetImage(dpy, root, 0, 0, unsigned(attrs.width), unsigned(attrs.height), AllPlanes, ZPixmap);
  QImage out;
  if (shot) {
    out = QImage(attrs.width, attrs.height, QImage::Format_RGB32);
    for (int y = 0; y < attrs.height; ++y) {
      // Takes the pixel as 0xRRGGBB and sets the top byte, which RGB32 expects to be 0xFF:
      // 0x336699 is stored as 0xFF336699.
      for (int x = 0; x < attrs.width; ++x) out.setPixel(x, y, unsigned(XGetPixel(shot, x, y)) | 0xFF000000u);
    }
    XDestroyImage(shot);
  }
  XCloseDisplay(dpy);
  return out;
}

// Presses the keys in the given order and lets them go in reverse, so a modifier named first is
// held around the rest: Control_L, v goes up as v, Control_L.
bool PressChordX11(const std::string& display, const std::vector<std::string>& keys) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  std::vector<KeyCode> codes;
  for (const auto& k : keys) codes.push_back(XKeysymToKeycode(dpy, XStringToKeysym(k.c_str())));
  for (KeyCode c : codes) XTestFakeKeyEvent(dpy, c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  XFlush(dpy);
  // Waits until the server has handled the events, before the connection closes.
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool ClickX11(const std::string& display, int x, int y) {
  ::Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return false;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

// Null when the clipboard was not taken. The handle hides the owner's type yet still runs its
// destructor with the last copy.
std::shared_ptr<void> OwnClipboardX11(const std::string& display, std::string text, std::size_t piece,
                                      testkit::ClipboardAnswer how) {
  auto owner = std::make_shared<testkit::ClipboardOwner>(display, std::move(text), piece, how);
  if (!owner->owned()) return nullptr;
  return owner;
}

}  // namespace corvel::ui
