// The helper program against a real X server (Xvfb), with and without a
// window manager, driven through the client as the desktop drives it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tool_images.h"
#include "computeruse/helper_client.h"
#include "computeruse/x11_desktop.h"
#include "kit/eventually.h"
#include "kit/session_bus.h"
#include "kit/xvfb.h"
#include "platform/process.h"

#include <atspi/atspi-constants.h>

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#undef Status

namespace corvel::computeruse {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Red FF, green 20, blue 20. pixel() packs a decoded screenshot pixel in the same order, so the
// two compare directly.
constexpr unsigned long kWindowColour = 0xFF2020;
// Covers x 100 to 499 and y 100 to 399 on the screen. Without a window manager's move, a screen
// point minus 100 on each axis is the position the window reports.
constexpr Rect kWindow{100, 100, 400, 300};

using testkit::Eventually;

// Encodes one code point by its range: é (E9) becomes C3 A9, and 中 (4E2D) becomes E4 B8 AD. The
// expected texts in the tests are UTF-8 literals, so typed_ has to hold the same bytes.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A plain Xlib window on its own connection and thread that records the
// input it receives.
class TestWindow {
 public:
  // A fixed window asks the window manager to keep its size.
  explicit TestWindow(const std::string& display, const char* title = "corvel test window", bool fixed = false) {
    dpy_ = XOpenDisplay(display.c_str());
    // A failed open leaves no window and no thread. ok() then returns false and the destructor has
    // nothing to undo.
    if (dpy_ == nullptr) return;
    int s = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, s), kWindow.x, kWindow.y, kWindow.width, kWindow.height, 0, 0,
                               kWindowColour);
    XStoreName(dpy_, win_, title);
    // XClassHint takes non-const strings, hence the arrays. The second one, the class, is what the
    // wm_class lookup in WindowsWithoutAWindowManager finds.
    char instance[] = "corveltest", cls[] = "CorvelTest";
    XClassHint hint{instance, cls};
    XSetClassHint(dpy_, win_, &hint);
    // Xlib expects format 32 property data as an array of long, even where long has 64 bits, so an
    // int or pid_t would not do here.
    long pid = ::getpid();
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSizeHints hints{};
    hints.flags = USPosition | PPosition;
    hints.x = kWindow.x;
    hints.y = kWindow.y;
    // Equal minimum and maximum sizes tell a window manager that the window cannot be resized.
    // WindowsUnderOpenbox relies on this to get a refused resize.
    if (fixed) {
      hints.flags |= PMinSize | PMaxSize;
      hints.min_width = hints.max_width = kWindow.width;
      hints.min_height = hints.max_height = kWindow.height;
    }
    // The hints go in before the window is mapped, because a window manager reads them when it
    // takes the window over.
    XSetWMNormalHints(dpy_, win_, &hints);
    // ButtonMotionMask reports motion only while a button is held. Plain pointer moves therefore
    // leave no events, and a click shows up as just a press and a release.
    XSelectInput(dpy_, win_,
                 KeyPressMask | ButtonPressMask | ButtonReleaseMask | ButtonMotionMask | StructureNotifyMask |
                     ExposureMask);
    XMapWindow(dpy_, win_);
    // Waits until the server has handled every request above, so the window exists there when the
    // constructor returns.
    XSync(dpy_, False);
    // Started last: from here until the destructor joins it, only this thread uses the connection.
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~TestWindow() {
    if (dpy_ == nullptr) return;
    // The loop must have ended before the connection closes, since it uses dpy_ without a lock. It
    // sees the stop request after at most one 20 ms poll, once its queue is empty.
    thread_.request_stop();
    thread_.join();
    XCloseDisplay(dpy_);
  }

  bool ok() const { return dpy_ != nullptr; }
  // Needs no lock, as win_ is set before the thread starts and does not change afterwards.
  Window id() const { return win_; }
  std::string typed() {
    std::lock_guard lock(mu_);
    return typed_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    typed_.clear();
    events_.clear();
  }

 private:
  void loop(std::stop_token st) {
    int fd = ConnectionNumber(dpy_);
    while (!st.stop_requested()) {
      // Events may already sit in Xlib's own queue while the socket is quiet, so poll runs only
      // once XPending finds none. The 20 ms limit lets the loop notice a stop request when no
      // input comes.
      if (XPending(dpy_) == 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      // Cannot block, because XPending has just counted at least one event. The lock is taken only
      // after this, so readers never wait for input.
      XNextEvent(dpy_, &ev);
      std::lock_guard lock(mu_);
      switch (ev.type) {
        case MappingNotify:
          // Updates Xlib's cached key map. Without it, later key presses would be looked up in the
          // old bindings.
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case KeyPress: {
          char buf[32];
          KeySym ks = NoSymbol;
          // Only the keysym matters, which has modifiers such as Shift applied; the text in buf is
          // ignored.
          XLookupString(&ev.xkey, buf, sizeof buf, &ks, nullptr);
          if (ks == NoSymbol) {
            // A key bound a moment ago, before this client's keyboard map
            // caught up with the change: ask the server for its binding.
            int per = 0;
            if (KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(ev.xkey.keycode), 1, &per)) {
              // The first entry is the binding without modifiers. If the server has none either,
              // ks stays NoSymbol and is recorded as "?" below.
              if (per > 0) ks = map[0];
              XFree(map);
            }
          }
          // Tested before the printable ranges, so ctrl+a is recorded as an event and not typed as
          // "a". Pressing Control itself adds nothing: the state in its own event does not include
          // it yet, and its keysym fits no branch below.
          if (ev.xkey.state & ControlMask) {
            const char* name = XKeysymToString(ks);
            events_.push_back(std::string("key ctrl+") + (name ? name : "?"));
          } else if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) {
            // In these two ranges the keysym equals the Latin-1 code point, so é arrives as E9.
            typed_ += utf8(static_cast<char32_t>(ks));
          } else if ((ks & 0xFF000000) == 0x01000000) {
            // Other characters use keysyms of 01000000 plus the code point: ✓ arrives as 01002713
            // and is stored as U+2713.
            typed_ += utf8(static_cast<char32_t>(ks & 0xFFFFFF));
          } else if (ks == XK_Return) {
            typed_ += "\n";
          } else if (ks == NoSymbol) {
            // Leaves a visible mark for a key without a binding, so a lost character makes the
            // comparison fail instead of going unnoticed.
            typed_ += "?";
          }
          break;
        }
        case ButtonPress:
          // The coordinates are relative to the window: a click at screen 150,160 is recorded as
          // "press 1 50,60".
          events_.push_back("press " + std::to_string(ev.xbutton.button) + " " + std::to_string(ev.xbutton.x) + "," +
                            std::to_string(ev.xbutton.y));
          break;
        case ButtonRelease:
          events_.push_back("release " + std::to_string(ev.xbutton.button) + " " + std::to_string(ev.xbutton.x) +
                            "," + std::to_string(ev.xbutton.y));
          break;
        case MotionNotify:
          // A run of motion events becomes one entry, so the result of a drag does not depend on
          // how many steps the pointer took.
          if (events_.empty() || events_.back() != "motion") events_.push_back("motion");
          break;
        default:
          break;
      }
    }
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  // Guards typed_ and events_, which the thread writes and the test reads through copies.
  std::mutex mu_;
  std::string typed_;
  std::vector<std::string> events_;
  std::jthread thread_;
};

// One Xvfb for the suite, on a display number nobody uses.
class X11Helper : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    xvfb_ = new testkit::Xvfb();
    // If the server did not start, display_ stays empty and SetUp fails each test with that
    // reason. The environment set next is what the helper and openbox inherit when they are
    // started.
    if (xvfb_->ok()) display_ = xvfb_->display();
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    bus_ = new testkit::SessionBus();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete xvfb_;  // kills the server
    xvfb_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start";
    // Each test gets a fresh helper process, so no permission or input state carries over from one
    // test to the next. The server and the bus are shared.
    auto h = HelperProcess::Start(ctx_, helperBinary(), {helperBinary()});
    ASSERT_TRUE(h) << h.error().Message();
    helper_ = std::move(*h);
    ASSERT_TRUE(helper_->Initialize(ctx_));
  }

  // CORVEL_BINARY_DIR must be set, since a std::string cannot be built from the null that getenv
  // returns otherwise.
  static std::string helperBinary() { return std::string(std::getenv("CORVEL_BINARY_DIR")) + "/corvel-computer-helper"; }

  // Sends one request and parses the text of the answer as JSON; text that does not parse comes
  // back as a JSON string. The whole result stays in last_, which is how screenshot() gets at the
  // image. A failed call leaves last_ as it was.
  core::Result<core::Json> call(const std::string& name, core::Json args = core::Json::object()) {
    auto r = helper_->Call(ctx_.WithTimeout(60s), name, std::move(args));
    if (!r) return core::Unexpected(r.error());
    last_ = *r;
    auto j = core::Parse(r->Text);
    return j ? *j : core::Json(r->Text);
  }
  void share() {
    // With this token "start" returns without a dialog, which nobody would be there to answer.
    ASSERT_TRUE(call("start", {{"restore_token", "x11:desktop"}}));
    ASSERT_TRUE(call("screenshot"));
  }
  agent::Pixels screenshot() {
    auto r = call("screenshot");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. The failure is recorded and the caller gets an empty image.
    EXPECT_TRUE(r);
    if (!r || last_.Images.empty()) return {};
    auto png = agent::base64Decode(last_.Images[0].data);
    auto px = agent::decodeImage(*png);
    return px ? *px : agent::Pixels{};
  }
  // Moves and resizes the test window, then waits for the focused window
  // to stand there.
  void placeTestWindow(int x, int y, int width, int height) {
    ASSERT_TRUE(call("move_window", {{"title", "corvel test window"}, {"x", x}, {"y", y}}));
    ASSERT_TRUE(call("resize_window", {{"title", "corvel test window"}, {"width", width}, {"height", height}}));
    // The position and size may take effect some time after the calls return, so this polls. It
    // reads the focused window, so the test window must have been activated before.
    EXPECT_TRUE(Eventually([&] {
      auto f = call("focused_window");
      return f && (*f)["x"] == x && (*f)["y"] == y && (*f)["width"] == width && (*f)["height"] == height;
    }, 5s)) << *call("focused_window");
  }
  static std::uint32_t pixel(const agent::Pixels& p, int x, int y) {
    // Rows follow each other at four bytes a pixel: in a 1280 wide image, point 110,110 starts at
    // byte (110 * 1280 + 110) * 4 = 563640. The point must lie inside the image. Alpha is dropped.
    const auto* d = &p.rgba[(static_cast<std::size_t>(y) * p.width + x) * 4];
    return (d[0] << 16) | (d[1] << 8) | d[2];
  }

  static inline std::string display_;
  static inline testkit::Xvfb* xvfb_ = nullptr;
  static inline testkit::SessionBus* bus_ = nullptr;
  core::Context ctx_;
  std::unique_ptr<HelperProcess> helper_;
  agent::PanelToolResult last_;
};

TEST_F(X11Helper, ConsentDialogGrantsOrDeniesTheScreen) {
  // A second connection, separate from the helper's, with which the test plays the user who sees
  // and clicks the dialog.
  auto desktop = OpenX11Desktop(display_);
  ASSERT_TRUE(desktop);
  auto monitors = (*desktop)->Monitors();
  ASSERT_TRUE(monitors && !monitors->empty());

  // Answers the dialog by clicking at a point of it, relative to its corner.
  auto answer = [&](std::vector<std::pair<int, int>> clicks) {
    std::optional<WindowInfo> dialog;
    bool shown = Eventually([&] {
      auto ws = (*desktop)->Windows();
      // A failed listing counts as an empty one, so the poll simply tries again.
      for (const auto& w : ws ? *ws : std::vector<WindowInfo>{}) {
        if (w.title == "corvel - Allow Computer Use") dialog = w;
      }
      return dialog.has_value();
    }, 30s);
    ASSERT_TRUE(shown) << "the consent dialog did not appear";
    // The click points below are offsets from the dialog's corner, so they hold only for this
    // size.
    EXPECT_EQ(dialog->bounds.width, 520);
    EXPECT_EQ(dialog->bounds.height, 270);
    std::this_thread::sleep_for(500ms);  // let it paint and take input
    for (auto [x, y] : clicks) {
      ASSERT_TRUE((*desktop)->MovePointer(dialog->bounds.x + x, dialog->bounds.y + y));
      ASSERT_TRUE((*desktop)->Button(MouseButton::Left, true));
      ASSERT_TRUE((*desktop)->Button(MouseButton::Left, false));
      std::this_thread::sleep_for(200ms);
    }
  };

  core::Result<core::Json> started;
  // "start" does not return until the dialog is answered, so it runs on its own thread while this
  // one clicks. The result is read only after the join.
  std::thread asking([&] { started = call("start"); });
  answer({{30, 132}, {330, 181}});  // "Remember this permission", then "Allow"
  asking.join();
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ((*started)["started"], true);
  EXPECT_EQ((*started)["restore_token"], "x11:" + monitors->front().name);
  EXPECT_EQ((*started)["screen"], (core::Json{{"width", 1280}, {"height", 800}, {"x", 0}, {"y", 0}}));

  ASSERT_TRUE(call("stop"));
  // The permission was remembered, yet a start without the token asks again: only the token skips
  // the dialog.
  std::thread denying([&] { started = call("start"); });
  answer({{435, 181}});  // "Deny"
  denying.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "Computer Use permission denied.");

  // The remembered monitor resumes without a dialog.
  auto resumed = call("start", {{"restore_token", "x11:" + monitors->front().name}});
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ((*resumed)["restore_token"], "x11:" + monitors->front().name);
}

TEST_F(X11Helper, ScreenshotShowsTheWindowAndThePointer) {
  TestWindow window(display_);
  ASSERT_TRUE(window.ok());
  share();
  // Parks the pointer outside the window, so its image cannot cover the pixels sampled next.
  ASSERT_TRUE(call("move", {{"x", 1000}, {"y", 600}}));
  agent::Pixels shot = screenshot();
  ASSERT_EQ(shot.width, 1280);
  ASSERT_EQ(shot.height, 800);
  // Samples just inside and just outside the edges: 499,399 is the window's last pixel, while
  // 99,99 and 500,110 are already off it. A capture shifted by one pixel would fail.
  EXPECT_EQ(pixel(shot, kWindow.x + 10, kWindow.y + 10), kWindowColour);
  EXPECT_EQ(pixel(shot, kWindow.x + kWindow.width - 1, kWindow.y + kWindow.height - 1), kWindowColour);
  EXPECT_NE(pixel(shot, kWindow.x - 1, kWindow.y - 1), kWindowColour);
  EXPECT_NE(pixel(shot, kWindow.x + kWindow.width, kWindow.y + 10), kWindowColour);
  // Checks the raw text, which call() has parsed already: the answer must begin with the screen,
  // its keys in this order.
  EXPECT_EQ(last_.Text.substr(0, 46), R"({"screen":{"width":1280,"height":800,"x":0,"y")");

  // The pointer is drawn in: over the window, some pixels near its hot spot change.
  ASSERT_TRUE(call("move", {{"x", 300}, {"y", 250}}));
  agent::Pixels over = screenshot();
  // The 30 by 30 box around 300,250 lies wholly within the window, so any other colour in it comes
  // from the pointer. No particular cursor shape is assumed.
  int changed = 0;
  for (int y = 235; y < 265; ++y) {
    for (int x = 285; x < 315; ++x) changed += pixel(over, x, y) != kWindowColour;
  }
  EXPECT_GT(changed, 0);
}

TEST_F(X11Helper, ScreenshotWithoutSharedMemoryMatches) {
  TestWindow window(display_);
  ASSERT_TRUE(window.ok());
  ::setenv("CORVEL_NO_XSHM", "1", 1);
  // The variable is set only around the start: the child takes its environment then, and helpers
  // of later tests must not see it.
  auto h = HelperProcess::Start(ctx_, helperBinary(), {helperBinary()});
  ::unsetenv("CORVEL_NO_XSHM");
  ASSERT_TRUE(h);
  helper_ = std::move(*h);
  ASSERT_TRUE(helper_->Initialize(ctx_));
  share();
  agent::Pixels shot = screenshot();
  ASSERT_EQ(shot.width, 1280);
  EXPECT_EQ(pixel(shot, kWindow.x + 10, kWindow.y + 10), kWindowColour);
}

TEST_F(X11Helper, MouseInputReachesTheWindow) {
  TestWindow window(display_);
  ASSERT_TRUE(window.ok());
  share();
  auto events = [&](std::size_t n) {
    // Waits for n events or gives up after five seconds, then returns what came and clears the
    // record for the next step. Missing events show up as a mismatch in the caller.
    Eventually([&] { return window.events().size() >= n; }, 5s);
    auto e = window.events();
    window.clear();
    return e;
  };
  ASSERT_TRUE(call("click", {{"x", 150}, {"y", 160}}));
  EXPECT_THAT(events(2), ::testing::ElementsAre("press 1 50,60", "release 1 50,60"));
  ASSERT_TRUE(call("click", {{"x", 151}, {"y", 161}, {"click_count", 2}}));
  EXPECT_THAT(events(4), ::testing::ElementsAre("press 1 51,61", "release 1 51,61", "press 1 51,61", "release 1 51,61"));
  ASSERT_TRUE(call("click", {{"x", 152}, {"y", 162}, {"button", "right"}}));
  EXPECT_THAT(events(2), ::testing::ElementsAre("press 3 52,62", "release 3 52,62"));
  // From 120,120 to 220,180 on the screen is 20,20 to 120,80 in the window. As motion is merged
  // into one entry, three events mean the release has arrived.
  ASSERT_TRUE(call("drag", {{"start_x", 120}, {"start_y", 120}, {"end_x", 220}, {"end_y", 180}}));
  EXPECT_THAT(events(3), ::testing::ElementsAre("press 1 20,20", "motion", "release 1 120,80"));
  // X reports the wheel as buttons, 5 for down and 4 for up. Without "pages" the helper sends
  // three notches, each a press and a release.
  ASSERT_TRUE(call("scroll", {{"x", 200}, {"y", 200}, {"direction", "down"}}));
  EXPECT_THAT(events(6), ::testing::ElementsAre("press 5 100,100", "release 5 100,100", "press 5 100,100",
                                                "release 5 100,100", "press 5 100,100", "release 5 100,100"));
  // Without coordinates the scroll happens where the pointer was left, at 200,200. A tenth of a
  // page still sends one notch.
  ASSERT_TRUE(call("scroll", {{"direction", "up"}, {"pages", 0.1}}));
  EXPECT_THAT(events(2), ::testing::ElementsAre("press 4 100,100", "release 4 100,100"));
}

TEST_F(X11Helper, TypingAndChordsArriveIntact) {
  TestWindow window(display_);
  ASSERT_TRUE(window.ok());
  share();
  // Key events go to the focused window, and with no window manager running nothing else gives the
  // test window the focus.
  auto act = call("activate_window", {{"title", "corvel test window"}});
  ASSERT_TRUE(act) << act.error().Message();
  ASSERT_TRUE(call("type_text", {{"text", "Hi é ✓ 中!"}}));
  EXPECT_TRUE(Eventually([&] { return window.typed() == "Hi é ✓ 中!"; }, 20s)) << window.typed();
  ASSERT_TRUE(call("press_key", {{"key", "ctrl+a"}}));
  EXPECT_TRUE(Eventually([&] { return !window.events().empty(); }, 5s));
  // Typed characters go to typed_ and not to the events, so the chord is the only entry.
  EXPECT_THAT(window.events(), ::testing::ElementsAre("key ctrl+a"));
  // A second text reuses the spare keys of the first.
  window.clear();
  ASSERT_TRUE(call("type_text", {{"text", "中é"}}));
  EXPECT_TRUE(Eventually([&] { return window.typed() == "中é"; }, 5s)) << window.typed();
}

TEST_F(X11Helper, WindowsWithoutAWindowManager) {
  TestWindow window(display_);
  ASSERT_TRUE(window.ok());
  share();
  auto list = call("list_windows");
  ASSERT_TRUE(list);
  // Stays null when the title is not listed, which the assertion after the loop reports together
  // with the whole list.
  core::Json mine;
  for (const auto& w : (*list)["windows"]) {
    if (w["title"] == "corvel test window") mine = w;
  }
  ASSERT_FALSE(mine.is_null()) << *list;
  EXPECT_EQ(mine["window_id"], std::to_string(window.id()));
  EXPECT_EQ(mine["pid"], ::getpid());
  EXPECT_EQ(mine["x"], kWindow.x);
  EXPECT_EQ(mine["width"], kWindow.width);

  ASSERT_TRUE(call("activate_window", {{"window_id", mine["window_id"]}}));
  EXPECT_EQ((*call("focused_window"))["window_id"], mine["window_id"]);
  auto byClass = call("activate_window", {{"wm_class", "CorvelTest"}});
  ASSERT_TRUE(byClass) << byClass.error().Message();
  EXPECT_EQ((*byClass)["window"]["window_id"], mine["window_id"]);
  // A fatal assertion in a helper method leaves only that method; this wrapper makes it end the
  // test too.
  ASSERT_NO_FATAL_FAILURE(placeTestWindow(40, 50, 300, 200));
  auto state = call("get_app_state", {{"title", "corvel test window"}});
  ASSERT_FALSE(state);  // a plain Xlib window exposes no accessibility
}

TEST_F(X11Helper, WindowsUnderOpenbox) {
  TestWindow window(display_);
  TestWindow other(display_, "corvel other window");
  ASSERT_TRUE(window.ok() && other.ok());
  // Started after both windows are mapped, so it has to take over windows that already exist.
  platform::Command openbox("openbox", {"openbox", "--sm-disable"});
  ASSERT_TRUE(openbox.Start());
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_.c_str()), XCloseDisplay);
  Display* d = display.get();
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // A window manager following EWMH puts this property on the root window. It holds one window id,
  // so n is 1 when it is present and 0 when it is missing.
  auto managed = [&] {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data);
    if (data) XFree(data);
    return n == 1;
  };
  ASSERT_TRUE(Eventually(managed, 30s)) << "openbox did not take over the display";
  share();
  auto titles = [&] {
    std::vector<std::string> out;
    auto list = call("list_windows");
    for (const auto& w : list ? (*list)["windows"] : core::Json::array()) out.push_back(w["title"]);
    return out;
  };
  // The list as one answer gave it (a later call may time out on a busy
  // machine and give none).
  std::vector<std::string> listed;
  EXPECT_TRUE(Eventually([&] { return (listed = titles()).size() == 2; }, 30s)) << ::testing::PrintToString(listed);
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre("corvel test window", "corvel other window"));

  // The order matters: the test window is activated last and so has the focus that placeTestWindow
  // needs.
  for (const char* title : {"corvel other window", "corvel test window"}) {
    // The window manager may take longer than the helper's second on a busy
    // machine; the helper then says so, and asking again succeeds.
    core::Result<core::Json> act;
    EXPECT_TRUE(Eventually([&] { return (act = call("activate_window", {{"title", title}})).has_value(); }, 10s))
        << title << ": " << act.error().Message();
    EXPECT_TRUE(Eventually([&] {
      auto f = call("focused_window");
      return f && (*f)["title"] == title;
    }, 5s)) << title;
  }
  ASSERT_NO_FATAL_FAILURE(placeTestWindow(300, 200, 320, 240));

  // The window manager keeps a fixed window's size: the answer says so and
  // where the window is, instead of reporting success.
  TestWindow fixed(display_, "corvel fixed window", true);
  ASSERT_TRUE(fixed.ok());
  ASSERT_TRUE(Eventually([&] { return titles().size() == 3; }, 30s)) << ::testing::PrintToString(titles());
  // Asks for 200 x 100, but the hints pin the window to 400 x 300, the size the error must name.
  auto resized = call("resize_window", {{"title", "corvel fixed window"}, {"width", 200}, {"height", 100}});
  EXPECT_FALSE(resized) << *resized;
  if (!resized) {
    EXPECT_THAT(resized.error().Message(), HasSubstr("Could not change window bounds."));
    EXPECT_THAT(resized.error().Message(), HasSubstr("with size 400 x 300."));
  }

  // Killed, the window manager leaves its marker on the root; the helper
  // treats the desktop as unmanaged again, so a new window is listed,
  // activated and reported as focused.
  ASSERT_TRUE(platform::KillProcessTree(openbox));
  // Waits for the process to end, so the check below looks at what a dead window manager leaves. A
  // root property outlives the client that wrote it, so its presence alone does not prove that one
  // is running.
  openbox.Wait();
  EXPECT_TRUE(managed()) << "the killed window manager's marker is expected to remain";
  TestWindow late(display_, "corvel late window");
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(Eventually([&] {
    auto t = titles();
    return std::find(t.begin(), t.end(), "corvel late window") != t.end();
  }, 10s)) << ::testing::PrintToString(titles());
  auto act = call("activate_window", {{"title", "corvel late window"}});
  ASSERT_TRUE(act) << act.error().Message();
  auto focused = call("focused_window");
  ASSERT_TRUE(focused) << focused.error().Message();
  EXPECT_EQ((*focused)["window_id"], std::to_string(late.id()));
}

}  // namespace
}  // namespace corvel::computeruse

namespace corvel::computeruse {
namespace {

TEST_F(X11Helper, AccessibilityTreeOfAGtkWindow) {
  // Guards the output, which the callback appends to while heard() searches it. Chunks are joined,
  // so a marker split between two of them is still found.
  std::mutex mu;
  std::string said;
  platform::Command app("/usr/bin/python3", {"python3", std::string(std::getenv("CORVEL_SOURCE_DIR")) +
                                                            "/src/computeruse/testdata/gtk_window.py"});
  app.on_stdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    said.append(chunk);
  };
  auto heard = [&](std::string_view what) {
    return Eventually([&] {
      std::lock_guard lock(mu);
      return said.find(what) != std::string::npos;
    }, 15s);
  };
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(heard("ready\n"));
  share();
  auto doctor = call("doctor");
  ASSERT_TRUE(doctor);
  EXPECT_EQ((*doctor)["accessibility"]["available"], true) << *doctor;

  core::Result<core::Json> state;
  // The window may be listed before its elements are, so this retries until the button appears.
  // The last answer stays in state for the checks below.
  bool found = Eventually([&] {
    state = call("get_app_state", {{"title", "corvel gtk window"}});
    if (!state) return false;
    for (const auto& e : (*state)["elements"]) {
      if (e["name"] == "Validate") return true;
    }
    return false;
  }, 15s);
  ASSERT_TRUE(found) << (state ? state->dump() : state.error().Message());
  EXPECT_EQ((*state)["elements"][0]["role"], "ControlType.Window");
  EXPECT_EQ((*state)["elements"][0]["name"], "corvel gtk window");
  EXPECT_EQ((*state)["truncated"], false);
  for (const auto& e : (*state)["elements"]) {
    if (e["name"] == "Validate") {
      EXPECT_EQ(e["role"], "ControlType.Button");
      EXPECT_EQ(e["enabled"], true);
      EXPECT_GT(e["bounds"]["width"].get<int>(), 0);
    }
  }

  // The role is given without the "ControlType." prefix, and here in lower case. The script's own
  // output then proves that the button was really pressed.
  auto pressed = call("perform_action", {{"name", "Validate"}, {"role", "button"}});
  ASSERT_TRUE(pressed) << pressed.error().Message();
  EXPECT_TRUE(heard("clicked\n"));
  auto set = call("set_value", {{"role", "Edit"}, {"value", "Ada"}});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_TRUE(heard("text Ada\n"));

  // With a limit of two nodes the list is cut short, and "truncated" must say so; the full tree
  // above reported false.
  auto small = call("get_app_state", {{"title", "corvel gtk window"}, {"max_nodes", 2}});
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["elements"].size(), 2u);
  EXPECT_EQ((*small)["truncated"], true);

  platform::KillProcessTree(app);
  app.Wait();
}

// Several roles share one name, such as push and toggle buttons. The last two cases show the
// fallback, Custom, for roles without a counterpart.
TEST(AccessRoles, MapToControlTypeNames) {
  struct Case {
    int role;
    const char* name;
  } cases[] = {
      {ATSPI_ROLE_PUSH_BUTTON, "ControlType.Button"},  {ATSPI_ROLE_TOGGLE_BUTTON, "ControlType.Button"},
      {ATSPI_ROLE_CHECK_BOX, "ControlType.CheckBox"},  {ATSPI_ROLE_ENTRY, "ControlType.Edit"},
      {ATSPI_ROLE_TEXT, "ControlType.Edit"},           {ATSPI_ROLE_PASSWORD_TEXT, "ControlType.Edit"},
      {ATSPI_ROLE_LABEL, "ControlType.Text"},          {ATSPI_ROLE_FRAME, "ControlType.Window"},
      {ATSPI_ROLE_DIALOG, "ControlType.Window"},       {ATSPI_ROLE_PANEL, "ControlType.Pane"},
      {ATSPI_ROLE_MENU_ITEM, "ControlType.MenuItem"},  {ATSPI_ROLE_PAGE_TAB, "ControlType.TabItem"},
      {ATSPI_ROLE_PAGE_TAB_LIST, "ControlType.Tab"},   {ATSPI_ROLE_TREE_ITEM, "ControlType.TreeItem"},
      {ATSPI_ROLE_LINK, "ControlType.Hyperlink"},      {ATSPI_ROLE_SPIN_BUTTON, "ControlType.Spinner"},
      {ATSPI_ROLE_COMBO_BOX, "ControlType.ComboBox"},  {ATSPI_ROLE_DOCUMENT_WEB, "ControlType.Document"},
      {ATSPI_ROLE_INVALID, "ControlType.Custom"},      {ATSPI_ROLE_ANIMATION, "ControlType.Custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(controlTypeOfRole(c.role), c.name) << c.role;
}

}  // namespace
}  // namespace corvel::computeruse

namespace corvel::computeruse {
namespace {

// Restores an environment variable when it goes.
struct EnvGuard {
  std::string name;
  // Empty when the variable was not set before, in which case the destructor unsets it again.
  std::optional<std::string> old;
  EnvGuard(std::string n, const char* value) : name(std::move(n)) {
    // Copied before the change, because setenv may invalidate the pointer that getenv returned. A
    // null value asks for the variable to be unset.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(X11Unavailable, WaylandAndMissingDisplaysAreExplained) {
  {
    // Lives only in this block, so the session type is restored before the guards below save it
    // again.
    EnvGuard session("XDG_SESSION_TYPE", "wayland");
    auto d = OpenX11Desktop();
    ASSERT_FALSE(d);
    EXPECT_THAT(d.error().Message(), HasSubstr("Computer Use needs an X11 session"));
  }
  EnvGuard session("XDG_SESSION_TYPE", nullptr);
  EnvGuard wayland("WAYLAND_DISPLAY", nullptr);
  EnvGuard display("DISPLAY", ":1999");
  // The helper still speaks the protocol and answers "start" with the reason.
  std::string bin = std::string(std::getenv("CORVEL_BINARY_DIR")) + "/corvel-computer-helper";
  // Started while the guards are in place, since the helper takes its environment from this
  // process. Initialize must succeed even without a display; only "start" fails.
  auto helper = HelperProcess::Start(core::Context(), bin, {bin});
  ASSERT_TRUE(helper);
  ASSERT_TRUE((*helper)->Initialize(core::Context()));
  auto started = (*helper)->Call(core::Context().WithTimeout(30s), "start", core::Json::object());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "Could not open the X display :1999. Computer Use needs a running X11 desktop.");
}

}  // namespace
}  // namespace corvel::computeruse
