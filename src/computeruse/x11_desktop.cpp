/*
 * Drives an X11 desktop over one Xlib connection: it captures pixels as PNG, sends pointer and key
 * input through XTEST, and lists, focuses and moves windows. OpenX11Desktop() refuses a Wayland
 * session, opens the display and hands it to an X11Desktop, which owns it until destruction. Xlib
 * requests fail asynchronously, so input and window changes go through sync(), which waits for the
 * server and reads the shared lastXError. Window operations first ask managed() whether a live
 * window manager should be asked or the window changed directly. Characters the layout lacks are
 * typed through temporarily bound spare keycodes.
 */
#include "computeruse/x11_desktop.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
// Xlib names its result type with a macro that clashes with core::Status.
#undef Status

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <thread>

#include "platform/png_encode.h"

namespace corvel::computeruse {

namespace {

// Xlib reports protocol errors to one process-wide handler; the helper is
// single-threaded, so the last error code is kept here for the call that
// caused it.
int lastXError = 0;
// Returning at all is the point: Xlib's default handler ends the process on a protocol error, such
// as one caused by a window that closes between two requests. Xlib ignores the value returned.
int recordXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code;
  return 0;
}

// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string decodeUTF8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For "é",
    // bytes C3 A9, C3 >> 5 is 6, so the length is 2; the mask 0x7F >> 2 keeps 3, and (3 << 6) |
    // 0x29 gives U+00E9.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only the lead byte is skipped, so a valid character that follows a broken sequence is
      // still decoded.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Printable Latin-1 characters have keysyms equal to their code points; others use X's Unicode
// range, so U+20AC becomes 0x010020AC. Line breaks and tabs map to the keys that produce them.
KeySym keysymOf(char32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

class X11Desktop final : public Desktop {
 public:
  X11Desktop(Display* dpy) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
    // The handler is process-wide and is set before the first request made here, so errors from
    // this point on are recorded instead of ending the program.
    XSetErrorHandler(recordXError);
    int ev, err, major, minor;
    // The variable turns shared memory off by being present at all, even with an empty value.
    haveShm_ = XShmQueryExtension(dpy_) && std::getenv("CORVEL_NO_XSHM") == nullptr;
    haveFixes_ = XFixesQueryExtension(dpy_, &ev, &err);
    haveTest_ = XTestQueryExtension(dpy_, &ev, &err, &major, &minor);
    // Lets this connection's requests proceed while another client holds a server grab.
    XTestGrabControl(dpy_, True);
    XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
  }

  ~X11Desktop() override {
    // The keyboard mapping belongs to the server and outlasts this connection, so the spare keys
    // must be unbound here. Both clean-up calls send requests and therefore have to run before
    // XCloseDisplay().
    releaseSpares();
    freeShm();
    XCloseDisplay(dpy_);
  }

  core::Status Check() override {
    if (!haveTest_) return core::Failure("The X server lacks the XTEST extension, so Computer Use cannot send input.");
    return {};
  }

  core::Result<std::vector<Monitor>> Monitors() override {
    std::vector<Monitor> out;
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy_, root_, True, &n);
    for (int i = 0; i < n; ++i) {
      char* name = XGetAtomName(dpy_, mons[i].name);
      out.push_back({name ? name : "monitor-" + std::to_string(i),
                     {mons[i].x, mons[i].y, mons[i].width, mons[i].height}});
      if (name) XFree(name);
    }
    if (mons) XRRFreeMonitors(mons);
    // With no monitor reported, the whole screen stands in as one, so callers get at least one
    // entry.
    if (out.empty()) out.push_back({"screen", VirtualScreen()});
    return out;
  }

  Rect VirtualScreen() override {
    int s = DefaultScreen(dpy_);
    return {0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)};
  }

  // The pixels of the rectangle, 32 bits each, rows `stride` apart; valid
  // until the next capture.
  core::Result<XImage*> grab(const Rect& r) {
    if (r.width <= 0 || r.height <= 0) return core::Failure("The shared screen is empty.");
    lastXError = 0;
    if (haveShm_) {
      // XShmGetImage() fills the whole image, so the image must have exactly the requested size.
      // Captures of the same size at another position reuse the segment; a new size replaces it.
      if (shmImage_ == nullptr || shmImage_->width != r.width || shmImage_->height != r.height) {
        freeShm();
        allocShm(r.width, r.height);
      }
      if (shmImage_ != nullptr && XShmGetImage(dpy_, root_, shmImage_, r.x, r.y, AllPlanes) && lastXError == 0) {
        return shmImage_;
      }
      freeShm();
      haveShm_ = false;  // fall back for the rest of the session
    }
    // The previous fallback image is released only now, which is why a pointer returned earlier
    // stays usable until the next capture.
    if (plainImage_ != nullptr) XDestroyImage(plainImage_);
    plainImage_ = XGetImage(dpy_, root_, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
                            AllPlanes, ZPixmap);
    if (plainImage_ == nullptr) return core::Failure("Could not capture the screen.");
    return plainImage_;
  }

  core::Result<std::string> CapturePNG(const Rect& r) override {
    auto img = grab(r);
    if (!img) return core::Unexpected(img.error());
    XImage* im = *img;
    // The pixels can be used in place only when memory already holds the bytes blue, green, red,
    // unused: 32 bits, red in 0xFF0000, least significant byte first. Other layouts are rebuilt
    // into that order below.
    if (im->bits_per_pixel != 32 || im->red_mask != 0xFF0000 || im->byte_order != LSBFirst) {
      // Rare visuals: convert through XGetPixel.
      std::vector<unsigned char> px(static_cast<std::size_t>(r.width) * r.height * 4);
      for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
          unsigned long p = XGetPixel(im, x, y);
          unsigned char* d = &px[(static_cast<std::size_t>(y) * r.width + x) * 4];
          d[0] = scale(p, im->blue_mask);
          d[1] = scale(p, im->green_mask);
          d[2] = scale(p, im->red_mask);
          d[3] = 255;
        }
      }
      drawCursor(px.data(), r, r.width * 4);
      return encodeBGRXPNG(px.data(), r.width, r.height, r.width * 4);
    }
    auto* data = reinterpret_cast<unsigned char*>(im->data);
    // The captured image does not contain the pointer, so it is blended in before encoding. This
    // writes into the image that grab() keeps, which the next capture replaces.
    drawCursor(data, r, im->bytes_per_line);
    return encodeBGRXPNG(data, r.width, r.height, im->bytes_per_line);
  }

  core::Status MovePointer(int x, int y) override {
    // Screen -1 means the screen the pointer is on, and the coordinates are absolute root pixels.
    return sync(XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime), "Could not move the pointer.");
  }

  core::Status Button(MouseButton b, bool down) override {
    unsigned n = b == MouseButton::Left ? 1 : b == MouseButton::Middle ? 2 : 3;
    return sync(XTestFakeButtonEvent(dpy_, n, down, CurrentTime), "Could not send the mouse button.");
  }

  core::Status Wheel(bool vertical, int notches) override {
    // X has no wheel events; each notch is a press and release of a numbered button: 4 up, 5 down,
    // 6 left, 7 right. Wheel(true, -3) therefore clicks button 5 three times, and 0 notches sends
    // nothing and succeeds.
    unsigned button = vertical ? (notches > 0 ? 4 : 5) : (notches > 0 ? 7 : 6);
    for (int i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    }
    return sync(True, "Could not send the wheel.");
  }

  core::Status Key(const std::string& keysym, bool down) override {
    KeySym sym = XStringToKeysym(keysym.c_str());
    if (sym == NoSymbol) return core::Failure("Unknown key: " + keysym);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    // The layout has no key for this keysym, so a spare one is bound. It stays bound after the
    // press, and the matching release finds the same code again in bindSpare(). No Shift is added
    // here: a caller that wants the shifted level must hold Shift itself.
    if (code == 0) {
      auto spare = bindSpare(sym);
      if (!spare) return core::Unexpected(spare.error());
      code = *spare;
    }
    return sync(XTestFakeKeyEvent(dpy_, code, down, CurrentTime), "Could not send the key.");
  }

  core::Status TypeText(const std::string& text) override {
    // The keys bound for the previous text are unbound only now: a client
    // that reads its key events late still finds them bound.
    releaseSpares();
    KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
    core::Status result;
    for (char32_t cp : decodeUTF8(text)) {
      KeySym sym = keysymOf(cp);
      KeyCode code = XKeysymToKeycode(dpy_, sym);
      bool needShift = false;
      // Having a keycode is not enough, because the keysym may sit on any level of that key. For
      // "A" the key's plain level gives "a" and the shifted one "A", so Shift is held around the
      // press. A third-level character matches neither and goes to a spare key.
      if (code != 0) {
        KeySym plain = XkbKeycodeToKeysym(dpy_, code, 0, 0);
        KeySym shifted = XkbKeycodeToKeysym(dpy_, code, 0, 1);
        if (plain == sym) {
          needShift = false;
        } else if (shifted == sym && shift != 0) {
          needShift = true;
        } else {
          code = 0;  // on a level this helper cannot reach: bind a spare key
        }
      }
      if (code == 0) {
        auto spare = bindSpare(sym);
        if (!spare) {
          // Stops at the first character that fails; those typed before it have already reached
          // the client and are not taken back.
          result = core::Unexpected(spare.error());
          break;
        }
        code = *spare;
      }
      if (needShift) XTestFakeKeyEvent(dpy_, shift, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
      if (needShift) XTestFakeKeyEvent(dpy_, shift, False, CurrentTime);
      if (auto s = sync(True, "Could not type the text."); !s) {
        result = s;
        break;
      }
      // Clients read key events a little later than they are sent; typing
      // faster than this loses or mixes characters.
      Sleep(8);
    }
    return result;
  }

  core::Result<std::vector<WindowInfo>> Windows() override {
    std::vector<WindowInfo> out;
    std::vector<Window> list;
    // The list is taken from the root only while a live window manager maintains it, since the
    // property can outlast its owner. Otherwise the root's children are used, without hidden
    // windows and without override-redirect ones such as menus.
    if (auto clients = windowListProperty(root_, "_NET_CLIENT_LIST"); managed() && clients) {
      list = *clients;
    } else {
      Window rootRet, parent;
      Window* children = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy_, root_, &rootRet, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
          XWindowAttributes a;
          if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable && !a.override_redirect) {
            list.push_back(children[i]);
          }
        }
        if (children) XFree(children);
      }
    }
    for (Window w : list) {
      auto info = describe(w);
      // A window that closed since it was listed yields no description and is left out, as is one
      // without a title.
      if (info && !info->title.empty()) out.push_back(std::move(*info));
    }
    return out;
  }

  core::Result<WindowInfo> Foreground() override {
    Window w = None;
    if (managed()) {
      if (auto active = windowListProperty(root_, "_NET_ACTIVE_WINDOW"); active && !active->empty()) w = active->front();
    } else {
      int revert;
      XGetInputFocus(dpy_, &w, &revert);
      // The focus may be on a child window inside an application, so it is traced up to the window
      // directly below the root.
      w = topLevel(w);
    }
    // PointerRoot and the root mean that the focus follows the pointer or belongs to no
    // application, so there is no window to report.
    if (w == None || w == PointerRoot || w == root_) return core::Failure("No window has the keyboard focus.");
    auto info = describe(w);
    if (!info) return core::Failure("No window has the keyboard focus.");
    return *info;
  }

  core::Status Activate(const WindowInfo& info) override {
    Window w = static_cast<Window>(info.id);
    lastXError = 0;
    if (managed()) {
      // A request from a pager: honoured as the user's own.
      askWindowManager(w, "_NET_ACTIVE_WINDOW", {2, CurrentTime});
    } else {
      XMapRaised(dpy_, w);
      XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    }
    return sync(True, "Could not activate the window.");
  }

  core::Status SetBounds(const WindowInfo& info, const Rect& r) override {
    Window w = static_cast<Window>(info.id);
    lastXError = 0;
    if (managed()) {
      // Static gravity (the client's own corner), x, y, width and height given, from a pager.
      askWindowManager(w, "_NET_MOVERESIZE_WINDOW",
                       {StaticGravity | (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11) | (2 << 12), r.x, r.y, r.width,
                        r.height});
    } else {
      XMoveResizeWindow(dpy_, w, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    }
    if (auto s = sync(True, "Could not change window bounds."); !s) return s;
    // A window manager may refuse or adjust the request (a window of fixed
    // size keeps its size) in its own time: read the bounds back every 40 ms
    // up to one second, and say where the window ended up when they differ.
    std::optional<WindowInfo> now = describe(w);
    // The loop sleeps at most 25 times, 25 x 40 ms being one second, and ends early once the
    // bounds match or the window is gone. The comparison works because describe() reports the
    // client area in root coordinates, which is also what static gravity positions.
    for (int waited = 0; now && now->bounds != r && waited < 1000; waited += 40) {
      Sleep(40);
      now = describe(w);
    }
    if (!now) return core::Failure("Could not change window bounds: the window is gone.");
    if (now->bounds != r) {
      const Rect& b = now->bounds;
      return core::Failure("Could not change window bounds. The window is at " + std::to_string(b.x) + ", " +
                           std::to_string(b.y) + " with size " + std::to_string(b.width) + " x " +
                           std::to_string(b.height) + ".");
    }
    return {};
  }

  void Sleep(int millis) override { std::this_thread::sleep_for(std::chrono::milliseconds(millis)); }

  Accessibility& Access() override {
    // Created on first use, so a session that never asks for accessibility does not construct it.
    // The reference stays valid as long as this desktop does.
    if (!access_) access_ = NewAtspiAccessibility();
    return *access_;
  }

 private:
  // Stretches one colour channel to 8 bits. With the 5-bit mask 0xF800 the shift is 11 and the
  // maximum 31, so a channel value of 16 becomes 16 * 255 / 31 = 131 and 31 becomes 255. An empty
  // mask would divide by zero, hence the early return.
  static unsigned char scale(unsigned long p, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long v = (p & mask) >> shift;
    unsigned long max = mask >> shift;
    return static_cast<unsigned char>(v * 255 / max);
  }

  // Interning an atom costs a round trip to the server, and atoms keep their value while the
  // server runs, so each name is looked up once.
  Atom atom(const char* name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    Atom a = XInternAtom(dpy_, name, False);
    atoms_[name] = a;
    return a;
  }

  // Sends the window manager the EWMH client message `type` about `w`,
  // with up to five values.
  void askWindowManager(Window w, const char* type, std::initializer_list<long> values) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    int i = 0;
    // The message has room for five values; those not given stay zero from the initialisation of
    // `e`.
    for (long v : values) e.xclient.data.l[i++] = v;
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  core::Status sync(int ok, const char* failure) {
    // Clears errors left by earlier lookups, so that they are not blamed on this request. XSync()
    // then sends what is buffered and waits until the server has handled it, by which time a
    // refusal has been recorded. `ok` carries the failure that Xlib reported at once.
    lastXError = 0;
    XSync(dpy_, False);
    if (!ok || lastXError != 0) return core::Failure(failure);
    return {};
  }

  // A window manager that follows EWMH announces itself on the root with a
  // check window that names itself. One that died leaves the root's marker
  // behind, naming a window that is gone: the desktop is then unmanaged.
  bool managed() {
    auto check = windowListProperty(root_, "_NET_SUPPORTING_WM_CHECK");
    if (!check || check->empty() || check->front() == None) return false;
    lastXError = 0;
    // The check window must carry the same property and name itself. If it is gone, the read fails
    // with an error; if its id now belongs to another window, the value does not match.
    auto self = windowListProperty(check->front(), "_NET_SUPPORTING_WM_CHECK");
    bool alive = lastXError == 0 && self && !self->empty() && self->front() == check->front();
    // A dead check window is an expected answer here, so its error must not reach the caller's
    // next look at lastXError.
    lastXError = 0;
    return alive;
  }

  // Reads at most 4096 items. A missing property or one of another format gives nullopt, while an
  // existing but empty one gives an empty vector, so callers that use front() have to test for
  // both.
  std::optional<std::vector<Window>> windowListProperty(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, atom(name), 0, 4096, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success ||
        type == None || format != 32) {
      if (data) XFree(data);
      return std::nullopt;
    }
    std::vector<Window> out;
    // Xlib delivers 32-bit property items as C longs, 8 bytes each on 64-bit Linux; reading them
    // as 32-bit integers would put a zero after each id.
    auto* items = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < n; ++i) out.push_back(static_cast<Window>(items[i]));
    XFree(data);
    return out;
  }

  std::string textProperty(Window w, const char* name, Atom wanted) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string out;
    // The length counts 32-bit units, so up to 16384 bytes are read and a longer text is cut
    // there.
    if (XGetWindowProperty(dpy_, w, atom(name), 0, 4096, False, wanted, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr && format == 8) {
      out.assign(reinterpret_cast<char*>(data), n);
    }
    if (data) XFree(data);
    return out;
  }

  // Returns 0 when the window does not state its process. The value is the client's own claim, and
  // describe() uses it to look up the process name.
  int pidOf(Window w) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    int pid = 0;
    if (XGetWindowProperty(dpy_, w, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && format == 32 && n == 1) {
      pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }

  // Walks up parent by parent to the window whose parent is the root. None, the root and
  // PointerRoot come back unchanged, and None also results when a window disappears during the
  // walk.
  Window topLevel(Window w) {
    while (w != None && w != root_ && w != PointerRoot) {
      Window rootRet, parent;
      Window* children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, w, &rootRet, &parent, &children, &n)) return None;
      if (children) XFree(children);
      if (parent == root_) return w;
      w = parent;
    }
    return w;
  }

  std::optional<WindowInfo> describe(Window w) {
    // Windows can close at any moment, so the error is cleared here and tested after the last
    // request. One that vanishes half-way gives nullopt instead of a partly filled record.
    lastXError = 0;
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
    WindowInfo info;
    info.id = w;
    info.title = textProperty(w, "_NET_WM_NAME", atom("UTF8_STRING"));
    // The UTF-8 title set by newer clients is preferred; the older property is taken in whatever
    // type it has.
    if (info.title.empty()) info.title = textProperty(w, "WM_NAME", AnyPropertyType);
    info.pid = pidOf(w);
    XClassHint hint{};
    if (XGetClassHint(dpy_, w, &hint)) {
      info.wmClass = std::string(hint.res_name ? hint.res_name : "") + "." + (hint.res_class ? hint.res_class : "");
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (info.pid > 0) {
      std::ifstream comm("/proc/" + std::to_string(info.pid) + "/comm");
      std::getline(comm, info.process);
    }
    int x = 0, y = 0;
    Window child;
    // The attributes give a position relative to the parent, which under a window manager is often
    // a frame. Translating the window's own corner gives root coordinates, the system that input
    // and capture use.
    XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child);
    info.bounds = {x, y, a.width, a.height};
    if (lastXError != 0) return std::nullopt;
    return info;
  }

  // Binds the keysym to a keycode that has none, for keys the keyboard
  // layout lacks; the bindings are undone before the next text is typed
  // and when the helper ends.
  core::Result<KeyCode> bindSpare(KeySym sym) {
    // A keysym bound earlier keeps its key, so repeated characters use up no further spares.
    for (auto& [code, bound] : spares_) {
      if (bound == sym) return code;
    }
    if (spareCodes_.empty()) {
      int per = 0;
      KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(minKeycode_), maxKeycode_ - minKeycode_ + 1, &per);
      for (int k = maxKeycode_; k >= minKeycode_ && map != nullptr; --k) {
        bool empty = true;
        // A keycode counts as free only if no level of it has a keysym. The scan runs once, before
        // anything is bound, and the codes found are kept for later texts.
        for (int l = 0; l < per; ++l) empty = empty && map[(k - minKeycode_) * per + l] == NoSymbol;
        if (empty) spareCodes_.push_back(static_cast<KeyCode>(k));
      }
      if (map) XFree(map);
      if (spareCodes_.empty()) return core::Failure("The keyboard has no free key to type this character.");
    }
    KeyCode code;
    // The number of bound keys is also the index of the next free one. With three spare codes and
    // two bound, spareCodes_[2] is taken; with three bound, all are released and the first is used
    // again.
    if (spares_.size() < spareCodes_.size()) {
      code = spareCodes_[spares_.size()];
    } else {
      // Every spare is bound: give clients time to read the keys typed so
      // far, then reuse them.
      Sleep(150);
      releaseSpares();
      code = spareCodes_.front();
    }
    // The keysym is put on both levels, so the key gives the same character whether or not Shift
    // is held.
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
    XSync(dpy_, False);
    spares_.emplace_back(code, sym);
    return code;
  }

  // Releases all bindings together and never a single one, because bindSpare() relies on the count
  // to find the next free code. The codes themselves stay in spareCodes_.
  void releaseSpares() {
    if (spares_.empty()) return;
    for (auto& [code, sym] : spares_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, code, 2, none, 1);
    }
    XSync(dpy_, False);
    spares_.clear();
  }

  void allocShm(int w, int h) {
    int s = DefaultScreen(dpy_);
    // Created without pixel memory, because the segment's size depends on the row length that Xlib
    // chooses here.
    shmImage_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, s), static_cast<unsigned>(DefaultDepth(dpy_, s)), ZPixmap,
                                nullptr, &shmInfo_, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (shmImage_ == nullptr) return;
    shmInfo_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(shmImage_->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shmInfo_.shmid < 0) {
      XDestroyImage(shmImage_);
      shmImage_ = nullptr;
      return;
    }
    shmInfo_.shmaddr = shmImage_->data = static_cast<char*>(shmat(shmInfo_.shmid, nullptr, 0));
    shmInfo_.readOnly = False;
    lastXError = 0;
    bool attached = XShmAttach(dpy_, &shmInfo_);
    // XShmAttach() only queues the request; a server that cannot reach the segment, such as one on
    // another machine, answers with an error later. Waiting here makes that error visible below
    // and ensures the server has attached before the segment is marked for removal.
    XSync(dpy_, False);
    shmctl(shmInfo_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (!attached || lastXError != 0) {
      shmdt(shmInfo_.shmaddr);
      // XDestroyImage() would pass the pixel pointer to free(), but this memory came from shmat(),
      // so the pointer is cleared first. freeShm() does the same.
      shmImage_->data = nullptr;
      XDestroyImage(shmImage_);
      shmImage_ = nullptr;
      return;
    }
    shmAttached_ = true;
  }

  void freeShm() {
    if (shmImage_ == nullptr) return;
    if (shmAttached_) {
      XShmDetach(dpy_, &shmInfo_);
      XSync(dpy_, False);
    }
    shmdt(shmInfo_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
    shmAttached_ = false;
  }

  // Blends the pointer's image (premultiplied ARGB) into BGRX pixels.
  void drawCursor(unsigned char* px, const Rect& r, int stride) {
    if (!haveFixes_) return;
    XFixesCursorImage* c = XFixesGetCursorImage(dpy_);
    if (c == nullptr) return;
    // The cursor position is that of its hot spot in root pixels. With c->x 105, hot spot 4 and a
    // capture starting at 100, the image begins at column 1; a negative result means it is partly
    // cut off, and the loops skip those pixels.
    int left = c->x - c->xhot - r.x, top = c->y - c->yhot - r.y;
    for (int cy = 0; cy < c->height; ++cy) {
      int y = top + cy;
      if (y < 0 || y >= r.height) continue;
      for (int cx = 0; cx < c->width; ++cx) {
        int x = left + cx;
        if (x < 0 || x >= r.width) continue;
        // XFixes stores each 32-bit pixel in an unsigned long, so the upper half is dropped on
        // 64-bit systems.
        auto argb = static_cast<std::uint32_t>(c->pixels[cy * c->width + cx]);
        unsigned a = argb >> 24;
        if (a == 0) continue;
        unsigned char* d = px + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
        unsigned src[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};
        // The source colour is already multiplied by its alpha, so only the background is scaled.
        // With alpha 128, source 64 and background 200 the result is 64 + 200 * 127 / 255 = 163.
        for (int k = 0; k < 3; ++k) d[k] = static_cast<unsigned char>(src[k] + d[k] * (255 - a) / 255);
      }
    }
    XFree(c);
  }

  Display* dpy_;
  Window root_;
  bool haveShm_ = false;
  bool haveFixes_ = false;
  bool haveTest_ = false;
  int minKeycode_ = 8;
  int maxKeycode_ = 255;
  XShmSegmentInfo shmInfo_{};
  // Null means that no segment is held; shmInfo_ is meaningful only while this is set.
  XImage* shmImage_ = nullptr;
  bool shmAttached_ = false;
  XImage* plainImage_ = nullptr;
  std::map<std::string, Atom> atoms_;
  std::vector<KeyCode> spareCodes_;
  // Entry i uses spareCodes_[i], an order that bindSpare() depends on.
  std::vector<std::pair<KeyCode, KeySym>> spares_;
  std::unique_ptr<Accessibility> access_;
};

}  // namespace

std::string encodeBGRXPNG(const unsigned char* pixels, int width, int height, int stride) {
  // Screens compress well with the left-neighbour filter; the fastest zlib
  // level keeps a full screen well under the model's patience.
  return platform::EncodePNG(pixels, width, height, stride, platform::PixelLayout::BGRX, true);
}

core::Result<std::unique_ptr<Desktop>> OpenX11Desktop(const std::string& display) {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  const char* x = std::getenv("DISPLAY");
  // A session declared as Wayland counts even when DISPLAY is set. Without that declaration,
  // WAYLAND_DISPLAY counts only if DISPLAY is missing or empty. The result matters only when the
  // caller names no display: an explicit name is tried in any case.
  bool wayland = (session != nullptr && std::string_view(session) == "wayland") ||
                 (std::getenv("WAYLAND_DISPLAY") != nullptr && (x == nullptr || *x == '\0'));
  if (display.empty() && wayland) {
    return core::Failure(
        "Computer Use needs an X11 session, and this desktop runs Wayland. Log in to an X11 (Xorg) session to use "
        "Computer Use.");
  }
  Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (dpy == nullptr) {
    std::string name = display.empty() ? (x ? x : "") : display;
    return core::Failure("Could not open the X display " + (name.empty() ? std::string("(DISPLAY is not set)") : name) +
                         ". Computer Use needs a running X11 desktop.");
  }
  // The desktop takes over the connection and closes it in its destructor, so `dpy` must not be
  // closed here.
  return std::unique_ptr<Desktop>(new X11Desktop(dpy));
}

}  // namespace corvel::computeruse
