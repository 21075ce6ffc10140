// The desktop program's UI thread under its largest loads, on a real X
// server (Xvfb, started by the benchmark): the side panel's (a 20,000-entry
// folder opened in the Files tab, a one-line 300 KB file opened there, and
// a 2,000,000-row diff in the Changes tab, each scrolled by wheel steps
// once shown), and the chat's (chats of 5,000 and 20,000 messages opened,
// a send into the longer one and the save after it, a 5 MB paste into the
// composer with what follows it). Each panel case starts
// the program with a chat whose panel shows the tab, clicks the chat, then
// the tab's first entry.
//
// A second X client pings the program's window the way a window manager
// does (_NET_WM_PING), one ping at a time: the UI thread answers between
// two of its events, so a late answer is a stall of the UI thread.
// - idle_ms: the longest answer over 5 s on the idle window, just before.
// - stall_ms: the longest answer in the 60 s from the click on the chat,
//   `at_s` when its ping was sent (seconds after that click); `p99_ms` the
//   answers' 99th percentile; `x_idle` stall_ms / idle_ms.
// - cpu_ms: the UI thread's time on a processor during the longest answer,
//   and `busy_ms` the most of it during any one answer (`busy_at_s` when
//   that ping was sent): on a loaded machine a long answer with little
//   processor time is a thread kept waiting, not one at work.
// The chat cases run under openbox, as a desktop does; their figures are
// described at BM_OpenLongChat, BM_SendLongChat, BM_BigPaste, BM_StalledPaste,
// BM_RemoteOpenLongChat and BM_RemoteChatListChanges (the remote window on a corvel-server started
// here, the latter holding 10,000 chats beside 100); `busy_ms` there is the
// most processor time the UI thread took during any one answer. The
// positions clicked are the program's window's at its first size; a case
// whose click shows nothing fails rather than reporting a figure.
// BM_DiffMemory follows the resident memory of a large diff's tab.
// With CORVEL_STALL_SHOTS set to a folder, each case leaves a screenshot
// there (<case>.ppm) taken at its end.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "net/http_client.h"
#include "kit/fake_model_server.h"
#include "platform/protect.h"
#include "remoteapi/pairing.h"
#include "kit/temp_dir.h"
#include "platform/process.h"
#include "common/desktop_state.h"

// Last: it brings Xlib, whose macros would clash with the names above.
#include "common/x_screen.h"
#include "kit/x_clipboard_owner.h"
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using corvel::bench::Screen;
using corvel::platform::Command;
namespace testkit = corvel::testkit;

constexpr auto kIdle = 5s, kWatch = 60s;
// Where the program's window (1180 x 760) shows the first chat of the
// list, the first entry of the Files tab's list, and the middle of the
// panel's content.
constexpr int kChatX = 80, kChatY = 222;
constexpr int kEntryX = 800, kEntryY = 169;
constexpr int kPanelX = 900, kPanelY = 450;

// Answers of the program's window to pings, timed from a thread of their
// own on a connection of their own.
class Pinger {
 public:
  // `pid`: the program, whose main thread is its UI thread.
  Pinger(const std::string& display, Window target, pid_t pid)
      : target_(target), schedstat_("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat") {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    // The answer is sent to the root window for its structure listeners
    // (and, under a window manager, to its substructure listeners).
    XSelectInput(dpy_, root_, StructureNotifyMask | SubstructureNotifyMask);
    protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Pinger() {
    thread_ = {};
    if (dpy_) XCloseDisplay(dpy_);
  }
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // One answer: when its ping was sent, its time, and the UI thread's time
  // on a processor meanwhile (milliseconds).
  struct Answer {
    SteadyClock::time_point sent;
    double ms = 0, cpu = 0;
  };
  // The answers since the last call, taking them. A ping still unanswered
  // counts with the time it has waited so far.
  std::vector<Answer> take() {
    std::lock_guard lock(mu_);
    std::vector<Answer> out;
    out.swap(answers_);
    if (sent_ != SteadyClock::time_point{}) {
      out.push_back({sent_, Millis(SteadyClock::now() - sent_), (CpuNanos() - sentCpu_) / 1e6});
    }
    return out;
  }

 private:
  static double Millis(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

  // The UI thread's time on a processor so far, in nanoseconds (the first
  // field of its schedstat).
  double CpuNanos() const {
    std::ifstream in(schedstat_);
    double ns = 0;
    in >> ns;
    return ns;
  }

  void run(std::stop_token stop) {
    long serial = 0;
    while (!stop.stop_requested()) {
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = target_;
      e.xclient.message_type = protocols_;
      e.xclient.format = 32;
      e.xclient.data.l[0] = long(ping_);
      e.xclient.data.l[1] = ++serial;
      e.xclient.data.l[2] = long(target_);
      {
        const double cpu = CpuNanos();
        std::lock_guard lock(mu_);
        sentCpu_ = cpu;
        sent_ = SteadyClock::now();
      }
      XSendEvent(dpy_, target_, False, NoEventMask, &e);
      XFlush(dpy_);
      bool answered = false;
      while (!answered && !stop.stop_requested()) {
        while (!answered && XPending(dpy_) > 0) {
          XEvent got;
          XNextEvent(dpy_, &got);
          answered = got.type == ClientMessage && got.xclient.window == root_ && got.xclient.data.l[1] == serial;
        }
        if (answered) break;
        pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
        ::poll(&fd, 1, 5);
      }
      if (!answered) return;
      {
        const auto now = SteadyClock::now();
        const double cpu = CpuNanos();
        std::lock_guard lock(mu_);
        answers_.push_back({sent_, Millis(now - sent_), (cpu - sentCpu_) / 1e6});
        sent_ = {};
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  Display* dpy_ = nullptr;
  Window root_ = 0, target_ = 0;
  Atom protocols_ = 0, ping_ = 0;
  std::mutex mu_;
  const std::string schedstat_;
  std::vector<Answer> answers_;
  SteadyClock::time_point sent_{};
  double sentCpu_ = 0;
  std::jthread thread_;
};

// state.json with one chat on `ws` whose side panel is open on a tab of
// `tab`.
void WriteState(const std::string& home, const std::string& ws, const std::string& tab,
                const testkit::FakeModelServer& fake) {
  using corvel::core::OrderedJson;
  corvel::bench::WriteDesktopState(home, ws, fake, [&](const OrderedJson& cfg) {
    OrderedJson items = OrderedJson::array({{{"id", "item1"}, {"kind", "user"}, {"text", "Look at the project"}},
                                            {{"id", "item2"}, {"kind", "assistant"}, {"text", "Done."}}});
    OrderedJson panel = {{"open", true}, {"width", 560}, {"tabs", OrderedJson::array({{{"kind", tab}}})}};
    return OrderedJson::array({{{"id", "stallchat0000001"},
                                {"title", "Big project"},
                                {"config", cfg},
                                {"items", items},
                                {"panel", panel}}});
  });
}

// Writes the window's pixels as a PPM picture.
void Shot(Screen& screen, Window w, const std::string& path) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(screen.dpy, w, &a)) return;
  XImage* img = XGetImage(screen.dpy, w, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  if (!img) return;
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << img->width << " " << img->height << "\n255\n";
  for (int y = 0; y < img->height; ++y) {
    for (int x = 0; x < img->width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      const char rgb[3] = {char((p >> 16) & 0xFF), char((p >> 8) & 0xFF), char(p & 0xFF)};
      out.write(rgb, 3);
    }
  }
  XDestroyImage(img);
}

struct Case {
  std::string name;
  std::string tab;                                      // the panel's tab
  std::function<void(const std::string& ws)> prepare;   // fills the workspace
  bool entry = true;                                    // clicks the list's first entry
  unsigned wheel = 5;                                   // the scroll's wheel button
};

using Answers = std::vector<Pinger::Answer>;

// The longest answer, by its time or by the UI thread's time in it.
Pinger::Answer Longest(const Answers& v, double Pinger::Answer::*by = &Pinger::Answer::ms) {
  Pinger::Answer most;
  for (const auto& a : v) {
    if (a.*by > most.*by) most = a;
  }
  return most;
}

double P99(const Answers& v) {
  if (v.empty()) return 0;
  std::vector<double> ms;
  for (const auto& a : v) ms.push_back(a.ms);
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void RunCase(benchmark::State& state, const Case& c) {
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  testkit::TempDir home, ws;
  c.prepare(ws.path());
  WriteState(home.path(), ws.path(), c.tab, fake);
  Screen screen;
  double idle = 0, stall = 0, p99 = 0, at = 0, cpu = 0, busy = 0, busyAt = 0;
  bool started = false;
  for (auto _ : state) {
    const std::string exe = corvel::bench::Beside("corvel");
    Command program(exe, {exe, "-workspace", ws.path()});
    program.env = corvel::bench::ProgramEnv(home.path(), screen.name);
    program.on_stderr = [](std::string_view) {};
    program.on_stdout = [](std::string_view) {};
    if (!program.Start()) break;
    const std::optional<Window> w = screen.painted(30s);
    if (w) {
      started = true;
      std::this_thread::sleep_for(3500ms);  // past the desktop's launch overlay
      Pinger pinger(screen.name, *w, program.Pid());
      std::this_thread::sleep_for(kIdle);
      idle = Longest(pinger.take()).ms;
      // The chat opens with its panel tab, which loads the project's root
      // folder or its changes; two seconds later the list's first entry is
      // opened, and from the fourth second on the wheel steps, ten a second.
      const auto click = SteadyClock::now();
      screen.click(*w, kChatX, kChatY);
      std::this_thread::sleep_for(2s);
      if (c.entry) screen.click(*w, kEntryX, kEntryY);
      std::this_thread::sleep_for(2s);
      while (SteadyClock::now() - click < kWatch) {
        screen.press(*w, kPanelX, kPanelY, c.wheel);
        std::this_thread::sleep_for(100ms);
      }
      const Answers answers = pinger.take();
      const Pinger::Answer longest = Longest(answers);
      stall = longest.ms;
      cpu = longest.cpu;
      const Pinger::Answer busiest = Longest(answers, &Pinger::Answer::cpu);
      busy = busiest.cpu;
      busyAt = std::chrono::duration<double>(busiest.sent - click).count();
      at = std::chrono::duration<double>(longest.sent - click).count();
      p99 = P99(answers);
      state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - click).count());
      if (const char* dir = std::getenv("CORVEL_STALL_SHOTS")) Shot(screen, *w, std::string(dir) + "/" + c.name + ".ppm");
    }
    (void)program.Signal(SIGTERM);
    (void)program.Wait();
  }
  if (!started) state.SkipWithError("the program's window never showed");
  state.counters["idle_ms"] = idle;
  state.counters["stall_ms"] = stall;
  state.counters["p99_ms"] = p99;
  state.counters["at_s"] = at;
  state.counters["cpu_ms"] = cpu;
  state.counters["busy_ms"] = busy;
  state.counters["busy_at_s"] = busyAt;
  state.counters["x_idle"] = idle > 0 ? stall / idle : 0;
}

// Runs git in `ws`; a failure ends the benchmark.
void Git(const std::string& ws, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", ws};
  argv.insert(argv.end(), args.begin(), args.end());
  Command git("git", argv);
  git.on_stdout = [](std::string_view) {};
  git.on_stderr = [](std::string_view) {};
  if (!git.Start() || !git.Wait()) std::abort();
}

const Case kFolder{"folder", "files", [](const std::string& ws) {
                     const std::string dir = ws + "/big";
                     std::filesystem::create_directories(dir);
                     char name[32];
                     for (int i = 0; i < 20000; ++i) {
                       std::snprintf(name, sizeof name, "/file%05d.txt", i);
                       std::ofstream(dir + name) << i;
                     }
                   }};

const Case kLongLine{"line", "files",
                     [](const std::string& ws) {
                       std::string line;
                       for (int i = 0; line.size() < 300 * 1024; ++i) {
                         line += "let value" + std::to_string(i) + " = compute(\"text\", " + std::to_string(i) + "); ";
                       }
                       std::ofstream(ws + "/line.js") << line << "\n";
                     },
                     true, 7};

const Case kDiff{"diff", "changes",
                 [](const std::string& ws) {
                   Git(ws, {"init", "-q"});
                   {
                     std::ofstream out(ws + "/rows.txt");
                     for (int i = 0; i < 2000000; ++i) out << "row " << i << "\n";
                   }
                   Git(ws, {"add", "rows.txt"});
                   Git(ws, {"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "rows"});
                   // Every row removed: the diff holds 2,000,000 removed rows.
                   std::ofstream(ws + "/rows.txt", std::ios::trunc);
                 },
                 false};

void BM_Folder(benchmark::State& state) { RunCase(state, kFolder); }
void BM_LongLine(benchmark::State& state) { RunCase(state, kLongLine); }
void BM_Diff(benchmark::State& state) { RunCase(state, kDiff); }
BENCHMARK(BM_Folder)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LongLine)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Diff)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// --- The chat's loads ----------------------------------------------------------

// openbox managing the screen's windows, as on a desktop.
class WindowManager {
 public:
  WindowManager(const std::string& home, const std::string& display) : wm_("openbox", {"openbox"}) {
    wm_.env = corvel::bench::ProgramEnv(home, display);
    wm_.on_stdout = [](std::string_view) {};
    wm_.on_stderr = [](std::string_view) {};
    started_ = wm_.Start().has_value();
    std::this_thread::sleep_for(500ms);
  }
  ~WindowManager() {
    if (!started_) return;
    (void)wm_.Signal(SIGTERM);
    (void)wm_.Wait();
  }

 private:
  Command wm_;
  bool started_ = false;
};

// The program's own window inside the window manager's frame: the first
// window below `frame` carrying WM_STATE (the frame itself without one).
Window ClientOf(Display* dpy, Window frame) {
  const Atom state = XInternAtom(dpy, "WM_STATE", False);
  std::vector<Window> queue = {frame};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, queue[i], state, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            0 &&
        type != 0) {
      if (data) XFree(data);
      return queue[i];
    }
    if (data) XFree(data);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, queue[i], &root, &parent, &children, &count)) {
      for (unsigned k = 0; k < count; ++k) queue.push_back(children[k]);
      if (children) XFree(children);
    }
  }
  return frame;
}

// Presses and releases a key (with Control held when `control`).
void Key(Display* dpy, KeySym sym, bool control = false) {
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L), key = XKeysymToKeycode(dpy, sym);
  if (control) XTestFakeKeyEvent(dpy, ctrl, True, 0);
  XTestFakeKeyEvent(dpy, key, True, 0);
  XTestFakeKeyEvent(dpy, key, False, 0);
  if (control) XTestFakeKeyEvent(dpy, ctrl, False, 0);
  XSync(dpy, False);
}

// Where the program's window shows the sidebar's first and second chats and
// the composer's entry; the transcript's column lies between kColumnX0 and
// kColumnX1.
constexpr int kSecondChatY = kChatY + 30;
constexpr int kComposerX = 640, kComposerY = 690;
constexpr int kColumnX0 = 300, kColumnX1 = 1100;

// The text of message i of a long chat: about 500 characters, user and
// assistant in turn, every tenth an answer with a code block.
std::string LongText(int i) {
  const std::string n = std::to_string(i);
  if (i % 2 == 0) {
    return "Please look at part " + n + " of the parser and tell me what it does with quoted values, escaped "
           "quotes, empty fields and the trailing separator at the end of a line. I would also like to know "
           "whether it keeps the order of the fields when a name repeats, what it does when a value runs past "
           "the end of the input, and whether the error it reports then names the line and the column of the "
           "value that was cut short, so that someone reading it can find the place at once.";
  }
  std::string text = "The parser **splits** the input at each `;` and then:\n\n- reads a name\n- reads a value\n\n"
                     "which keeps every step small. Part " + n +
                     " does the same for quoted values: a quote opens a value that runs to the next quote that "
                     "is not doubled, and an escaped quote stays in the value as one quote. Empty fields are kept "
                     "as empty values, and the separator at the end of a line ends the last field without adding "
                     "another one. A name that repeats keeps its first place and takes the last value.";
  if (i % 10 == 9) {
    text += "\n\n```cpp\nstd::string_view Field(std::string_view line, std::size_t& at) {\n"
            "  const std::size_t end = line.find(';', at);\n  auto field = line.substr(at, end - at);\n"
            "  at = end == std::string_view::npos ? line.size() : end + 1;\n  return field;\n}\n```";
  }
  return text;
}

// A saved chat's transcript of n messages (see LongText).
corvel::core::OrderedJson LongItems(int n) {
  using corvel::core::OrderedJson;
  OrderedJson items = OrderedJson::array();
  for (int i = 0; i < n; ++i) {
    items.push_back(
        {{"id", "item" + std::to_string(100000 + i)}, {"kind", i % 2 == 0 ? "user" : "assistant"}, {"text", LongText(i)}});
  }
  return items;
}

// The same chat's history as sent to the model.
corvel::core::OrderedJson LongHistory(int n) {
  using corvel::core::OrderedJson;
  OrderedJson history = OrderedJson::array();
  for (int i = 0; i < n; ++i) history.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", LongText(i)}});
  return history;
}

// state.json with two chats of `first` and `second` messages (history and
// transcript), listed in that order.
void WriteChats(const std::string& home, const std::string& ws, const testkit::FakeModelServer& fake, int first,
                int second) {
  using corvel::core::OrderedJson;
  corvel::bench::WriteDesktopState(home, ws, fake, [&](const OrderedJson& cfg) {
    return OrderedJson::array({{{"id", "firstchat0000001"},
                                {"title", "First chat"},
                                {"config", cfg},
                                {"history", LongHistory(first)},
                                {"items", LongItems(first)}},
                               {{"id", "secondchat000001"},
                                {"title", "Second chat"},
                                {"config", cfg},
                                {"history", LongHistory(second)},
                                {"items", LongItems(second)}}});
  });
}

// The program on a screen under openbox, shown and past its launch overlay,
// with a pinger on its window.
struct Session {
  // With `devLog`, the program writes its developer log (home's
  // cache/corvel/dev.log).
  Session(const std::string& home, const std::string& ws, Screen& screen, bool devLog = false)
      : home(home), screen(screen), wm(home, screen.name) {
    const std::string exe = corvel::bench::Beside("corvel");
    program = std::make_unique<Command>(exe, std::vector<std::string>{exe, "-workspace", ws});
    program->env = corvel::bench::ProgramEnv(home, screen.name);
    // With CORVEL_STALL_DEV set, the program's developer log of slow steps
    // goes to the benchmark's standard error.
    if (devLog || std::getenv("CORVEL_STALL_DEV")) program->env.push_back("CORVEL_DEV=1");
    program->on_stderr = [](std::string_view) {};
    program->on_stdout = [](std::string_view) {};
    if (!program->Start()) return;
    const std::optional<Window> frame = screen.painted(30s);
    if (!frame) return;
    window = ClientOf(screen.dpy, *frame);
    std::this_thread::sleep_for(3500ms);  // past the desktop's launch overlay
    pinger = std::make_unique<Pinger>(screen.name, window, program->Pid());
    std::this_thread::sleep_for(kIdle);
    idle = Longest(pinger->take()).ms;
  }
  ~Session() {
    pinger.reset();
    if (program) {
      (void)program->Signal(SIGTERM);
      (void)program->Wait();
    }
    if (std::getenv("CORVEL_STALL_DEV")) {
      std::ifstream log(home + "/cache/corvel/dev.log");
      for (std::string line; std::getline(log, line);) {
        if (line.find("slow") != std::string::npos || line.find("busy") != std::string::npos ||
            line.find("TMP") != std::string::npos) {
          std::fprintf(stderr, "%s\n", line.c_str());
        }
      }
    }
  }
  bool ok() const { return pinger != nullptr; }
  unsigned long long column() { return screen.pixels(window, kColumnX0, kColumnX1); }
  // Milliseconds from now until the transcript's column shows other pixels
  // than `before` (nothing after 60 s).
  double untilChanged(unsigned long long before, SteadyClock::time_point from) {
    while (SteadyClock::now() - from < 60s) {
      if (column() != before) return std::chrono::duration<double, std::milli>(SteadyClock::now() - from).count();
      std::this_thread::sleep_for(1ms);
    }
    return -1;
  }
  // The longest answer to a ping over `span` from now, after `act`; the
  // most processor time the UI thread took during any one answer goes to
  // `busiest` when it is larger.
  double longestAfter(const std::function<void()>& act, std::chrono::milliseconds span) {
    (void)pinger->take();
    const auto from = SteadyClock::now();
    act();
    std::this_thread::sleep_for(span - (SteadyClock::now() - from));
    const Answers answers = pinger->take();
    busiest = std::max(busiest, Longest(answers, &Pinger::Answer::cpu).cpu);
    return Longest(answers).ms;
  }
  void shot(const std::string& name, Window w = 0) {
    if (const char* dir = std::getenv("CORVEL_STALL_SHOTS")) {
      Shot(screen, w ? w : window, std::string(dir) + "/" + name + ".ppm");
    }
  }

  std::string home;
  Screen& screen;
  WindowManager wm;
  std::unique_ptr<Command> program;
  Window window = 0;
  std::unique_ptr<Pinger> pinger;
  double idle = 0;
  double busiest = 0;  // ms of the UI thread's processor time, see longestAfter
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The figures of a long chat's openings beside a short one's (see
// BM_OpenLongChat).
struct Openings {
  std::vector<double> shortMs, longMs;
  double shortStall = 0, stall = 0, idle = 0, busy = 0;
};
void ReportOpenings(benchmark::State& state, const Openings& o) {
  state.counters["short_ms"] = Median(o.shortMs);
  state.counters["long_ms"] = Median(o.longMs);
  state.counters["x_short"] = Median(o.shortMs) > 0 ? Median(o.longMs) / Median(o.shortMs) : 0;
  state.counters["stall_ms"] = o.stall;
  state.counters["short_stall_ms"] = o.shortStall;
  state.counters["idle_ms"] = o.idle;
  state.counters["busy_ms"] = o.busy;
}

// Opening a chat of n messages (about 500 characters each, history and
// transcript) beside opening one of 50, in turns, three times each, from
// the click on its row in the sidebar:
// - short_ms, long_ms: the medians of the time until the transcript's
//   column first shows other pixels (a repaint of the opened chat);
// - x_short: long_ms / short_ms, how much a long chat's opening costs
//   beyond a short one's;
// - stall_ms: the longest answer to a ping in the 2 s after any opening of
//   the long chat (short_stall_ms: of the short one); idle_ms as above.
void BM_OpenLongChat(benchmark::State& state) {
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  testkit::TempDir home, ws;
  WriteChats(home.path(), ws.path(), fake, 50, int(state.range(0)));
  Screen screen;
  std::vector<double> shortMs, longMs;
  double stall = 0, shortStall = 0, idle = 0, busy = 0;
  bool started = false;
  for (auto _ : state) {
    Session s(home.path(), ws.path(), screen);
    if (!s.ok()) break;
    started = true;
    idle = s.idle;
    s.shot("open-long-chat-start");
    for (int round = 0; round < 3; ++round) {
      for (const bool isLong : {false, true}) {
        double opened = -1;
        const double longest = s.longestAfter(
            [&] {
              const auto before = s.column();
              const auto click = SteadyClock::now();
              s.screen.click(s.window, kChatX, isLong ? kSecondChatY : kChatY);
              opened = s.untilChanged(before, click);
            },
            2s);
        (isLong ? longMs : shortMs).push_back(opened);
        (isLong ? stall : shortStall) = std::max(isLong ? stall : shortStall, longest);
      }
    }
    s.shot("open-long-chat");
    busy = s.busiest;
    state.SetIterationTime(Median(longMs) / 1e3);
  }
  if (!started) state.SkipWithError("the program's window never showed");
  for (const double ms : longMs) {
    if (ms < 0) state.SkipWithError("a click on a chat of the sidebar changed nothing");
  }
  ReportOpenings(state, {shortMs, longMs, shortStall, stall, idle, busy});
}
BENCHMARK(BM_OpenLongChat)->Arg(5000)->Arg(20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// About 5 MB of numbered log lines.
std::string PastedLog() {
  std::string text;
  for (int i = 0; text.size() < 5 * 1024 * 1024; ++i) {
    text += "line " + std::to_string(i) + " of the pasted log: something happened here and was written down\n";
  }
  return text;
}

// A 5 MB text pasted (Ctrl+V) into the composer of a short chat, then a
// keystroke, a switch to the other chat and back, and Enter. Each figure is
// the longest answer to a ping in the seconds after the step (ms):
// paste_ms (10 s), key_ms (3 s), switch_ms (the longer of the two
// switches, 4 s each), send_ms (10 s after Enter); `x_idle` the longest of
// the first three over idle_ms.
void BM_BigPaste(benchmark::State& state) {
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  fake.SetDefaultReply(testkit::Reply::Text("Read it."));
  testkit::TempDir home, ws;
  WriteChats(home.path(), ws.path(), fake, 2, 2);
  const std::string text = PastedLog();
  Screen screen;
  double paste = 0, key = 0, toggle = 0, send = 0, idle = 0, busy = 0;
  bool started = false, pasted = false;
  for (auto _ : state) {
    Session s(home.path(), ws.path(), screen);
    if (!s.ok()) break;
    started = true;
    idle = s.idle;
    s.screen.click(s.window, kChatX, kChatY);
    std::this_thread::sleep_for(2s);
    s.screen.click(s.window, kComposerX, kComposerY);
    std::this_thread::sleep_for(500ms);
    // Handed over in pieces of 256 KiB, as X programs hand over large selections.
    testkit::ClipboardOwner owner(s.screen.name, text, 256 * 1024);
    const auto from = SteadyClock::now();
    paste = s.longestAfter([&] { Key(s.screen.dpy, XK_v, true); }, 10s);
    key = s.longestAfter([&] { Key(s.screen.dpy, XK_a); }, 3s);
    // The draft file holds the paste with the key after it.
    std::error_code size;
    pasted = std::filesystem::file_size(home.path() + "/config/corvel/drafts.json", size) > text.size();
    s.shot("big-paste");
    const double away = s.longestAfter([&] { s.screen.click(s.window, kChatX, kSecondChatY); }, 4s);
    const double back = s.longestAfter([&] { s.screen.click(s.window, kChatX, kChatY); }, 4s);
    toggle = std::max(away, back);
    s.screen.click(s.window, kComposerX, kComposerY);
    std::this_thread::sleep_for(300ms);
    send = s.longestAfter([&] { Key(s.screen.dpy, XK_Return); }, 10s);
    s.shot("big-paste-sent");
    busy = s.busiest;
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - from).count());
  }
  if (!started) state.SkipWithError("the program's window never showed");
  if (started && !pasted) state.SkipWithError("the paste never reached the composer's draft");
  state.counters["paste_ms"] = paste;
  state.counters["key_ms"] = key;
  state.counters["switch_ms"] = toggle;
  state.counters["send_ms"] = send;
  state.counters["idle_ms"] = idle;
  state.counters["x_idle"] = idle > 0 ? std::max({paste, key, toggle}) / idle : 0;
  state.counters["busy_ms"] = busy;
}
BENCHMARK(BM_BigPaste)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Pastes from programs that misbehave: each gesture (Ctrl+V, Shift+Insert,
// the middle button on PRIMARY, the context menu's Paste) with an owner
// that never answers, one that refuses, one that dies in the middle of its
// text and one whose text is over the paste limit, each followed by a key.
// stall_ms is the longest answer to a ping from the gesture until the read
// has certainly ended (ms); `x_idle` stall_ms / idle_ms. The keys must all
// reach the draft, or the case fails.
void BM_StalledPaste(benchmark::State& state) {
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  testkit::TempDir home, ws;
  WriteChats(home.path(), ws.path(), fake, 2, 2);
  const std::string huge((16u << 20) + 1, 'h');
  Screen screen;
  double stall = 0, idle = 0, busy = 0;
  bool started = false;
  std::string typed;
  for (auto _ : state) {
    Session s(home.path(), ws.path(), screen);
    if (!s.ok()) break;
    started = true;
    idle = s.idle;
    s.screen.click(s.window, kChatX, kChatY);
    std::this_thread::sleep_for(2s);
    s.screen.click(s.window, kComposerX, kComposerY);
    std::this_thread::sleep_for(500ms);
    const auto from = SteadyClock::now();
    const KeyCode shift = XKeysymToKeycode(s.screen.dpy, XK_Shift_L), insert = XKeysymToKeycode(s.screen.dpy, XK_Insert);
    const std::function<void()> gestures[] = {
        [&] { Key(s.screen.dpy, XK_v, true); },
        [&] {
          XTestFakeKeyEvent(s.screen.dpy, shift, True, 0);
          XTestFakeKeyEvent(s.screen.dpy, insert, True, 0);
          XTestFakeKeyEvent(s.screen.dpy, insert, False, 0);
          XTestFakeKeyEvent(s.screen.dpy, shift, False, 0);
          XSync(s.screen.dpy, False);
        },
        // On the entry's first row, a little above where the other cases click.
        [&] { s.screen.press(s.window, kComposerX, kComposerY - 10, 2); },
        [&] {
          s.screen.press(s.window, kComposerX, kComposerY - 10, 3);
          std::this_thread::sleep_for(600ms);
          Key(s.screen.dpy, XK_p);  // the menu's &Paste
          // Keys typed at once go to the closing menu, as they would for a user.
          std::this_thread::sleep_for(300ms);
        },
    };
    struct Owner {
      testkit::ClipboardAnswer how;
      const std::string* text;
      std::size_t piece;
      std::chrono::milliseconds span;
    };
    const std::string copied = "a text copied in another program";
    const Owner owners[] = {{testkit::ClipboardAnswer::Silent, &copied, 1u << 20, 7s},
                            {testkit::ClipboardAnswer::Refuse, &copied, 1u << 20, 2s},
                            {testkit::ClipboardAnswer::Die, &copied, 4, 7s},
                            {testkit::ClipboardAnswer::Text, &huge, 1u << 20, 3s}};
    for (std::size_t g = 0; g < std::size(gestures); ++g) {
      for (const Owner& o : owners) {
        testkit::ClipboardOwner owner(s.screen.name, *o.text, o.piece, o.how, g == 2 ? "PRIMARY" : "CLIPBOARD");
        // After the menu, a paste refused at once may show its notice
        // before the key, which the notice then takes: no key there.
        const bool key = !(g == 3 && o.text == &huge);
        const char letter = char('a' + typed.size() % 26);
        if (key) typed += letter;
        stall = std::max(stall, s.longestAfter(
                                    [&] {
                                      gestures[g]();
                                      if (key) Key(s.screen.dpy, XStringToKeysym(std::string(1, letter).c_str()));
                                    },
                                    o.span));
      }
      // The notice of the paste over the limit goes; the composer takes the keys again.
      Key(s.screen.dpy, XK_Escape);
      std::this_thread::sleep_for(300ms);
      s.screen.click(s.window, kComposerX, kComposerY);
      std::this_thread::sleep_for(300ms);
    }
    s.shot("stalled-paste");
    busy = s.busiest;
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - from).count());
  }
  if (!started) state.SkipWithError("the program's window never showed");
  // The drafts file, written by then, holds every key in order.
  std::this_thread::sleep_for(1s);
  const corvel::core::Json drafts = corvel::core::Json::parse(testkit::ReadFile(home.path() + "/config/corvel/drafts.json"),
                                                              nullptr, false);
  const std::string draft = drafts.is_object() ? drafts.value("firstchat0000001", std::string()) : std::string();
  if (started && draft != typed) {
    state.SkipWithError(("the draft holds \"" + draft + "\", not every key typed during the pastes: \"" + typed + "\"").c_str());
  }
  state.counters["stall_ms"] = stall;
  state.counters["idle_ms"] = idle;
  state.counters["x_idle"] = idle > 0 ? stall / idle : 0;
  state.counters["busy_ms"] = busy;
}
BENCHMARK(BM_StalledPaste)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// --- Memory of a large diff ------------------------------------------------------

// The program's resident memory (MiB) and its processor time so far (s).
double RssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}
// Waits until the program has used no processor time for a second (at
// most `limit`).
void Settle(pid_t pid, std::chrono::seconds limit = 60s) {
  double last = CpuSeconds(pid);
  for (auto until = SteadyClock::now() + limit; SteadyClock::now() < until;) {
    std::this_thread::sleep_for(1s);
    const double now = CpuSeconds(pid);
    if (now - last < 0.02) return;
    last = now;
  }
}

// Where the Changes tab shows its "Refresh" row, and its tab's close mark.
constexpr int kRefreshX = 1121, kRefreshY = 132;
constexpr int kCloseTabX = 761, kCloseTabY = 77;

// A Changes tab of 2,000,000 removed rows opened, refreshed `refreshes`
// times, then closed with its tab's close mark, in resident
// memory (MiB) each time the program has settled: idle_MiB (the program
// before the chat opens, the floor), open_MiB, refreshed_MiB, closed_MiB;
// kept_x = (closed - idle) / (open - idle), the part of the view's memory
// that closing it does not give back.
void BM_DiffMemory(benchmark::State& state) {
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  testkit::TempDir home, ws;
  kDiff.prepare(ws.path());
  corvel::bench::WriteDesktopState(home.path(), ws.path(), fake, [&](const corvel::core::OrderedJson& cfg) {
    using corvel::core::OrderedJson;
    OrderedJson panel = {{"open", true}, {"width", 560}, {"tabs", OrderedJson::array({{{"kind", "changes"}}})}};
    return OrderedJson::array({{{"id", "firstchat0000001"}, {"title", "Big diff"}, {"config", cfg},
                                {"items", LongItems(2)}, {"panel", panel}},
                               {{"id", "secondchat000001"}, {"title", "Second chat"}, {"config", cfg},
                                {"items", LongItems(2)}}});
  });
  Screen screen;
  double idle = 0, open = 0, refreshed = 0, closed = 0;
  bool started = false;
  for (auto _ : state) {
    Session s(home.path(), ws.path(), screen);
    if (!s.ok()) break;
    started = true;
    const pid_t pid = s.program->Pid();
    Settle(pid);
    idle = RssMiB(pid);
    const auto from = SteadyClock::now();
    s.screen.click(s.window, kChatX, kChatY);
    Settle(pid);
    open = RssMiB(pid);
    s.shot("diff-open");
    for (int i = 0; i < int(state.range(0)); ++i) {
      s.screen.click(s.window, kRefreshX, kRefreshY);
      Settle(pid);
      refreshed = std::max(refreshed, RssMiB(pid));
    }
    s.screen.click(s.window, kCloseTabX, kCloseTabY);
    Settle(pid);
    std::this_thread::sleep_for(2s);
    closed = RssMiB(pid);
    s.shot("diff-closed");
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - from).count());
  }
  if (!started) state.SkipWithError("the program's window never showed");
  state.counters["idle_MiB"] = idle;
  state.counters["open_MiB"] = open;
  state.counters["refreshed_MiB"] = refreshed;
  state.counters["closed_MiB"] = closed;
  state.counters["kept_x"] = open > idle ? (closed - idle) / (open - idle) : 0;
}
BENCHMARK(BM_DiffMemory)->Arg(3)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// --- A send into a long chat --------------------------------------------------------

// Whether the state file holds `text`, waiting up to `limit` for a write
// that does (each new version of the file is read once).
bool SavedWith(const std::string& path, const std::string& text, std::chrono::seconds limit) {
  std::filesystem::file_time_type seen{};
  for (const auto from = SteadyClock::now(); SteadyClock::now() - from < limit;) {
    std::error_code err;
    const auto at = std::filesystem::last_write_time(path, err);
    if (!err && at != seen) {
      seen = at;
      std::ifstream in(path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A send into a chat of n messages (as BM_OpenLongChat's) and the save
// after it, beside the same in a chat of 50, each in a program of its own:
// a click on the chat, then on the composer, "go" and Enter; the model
// answers at once. Each figure is the longest answer to a ping (ms):
// - open_ms: in the 3 s after the click on the long chat (short_open_ms:
//   the short one);
// - send_ms: from Enter until the state file holds the answer (the save
//   after the run) and 1 s more (short_send_ms: the short chat's);
// - x_short: send_ms / short_send_ms;
// - rss_mib: the resident memory the long chat's send and save added;
// - busy_ms as above, over the long chat's steps.
void BM_SendLongChat(benchmark::State& state) {
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  const std::string answer = "Here is the answer to the long chat.";
  fake.SetDefaultReply(testkit::Reply::Text(answer));
  testkit::TempDir home, ws;
  const std::string path = home.path() + "/config/corvel/state.json";
  Screen screen;
  double open[2] = {0, 0}, send[2] = {0, 0}, idle = 0, busy = 0, rss = 0;
  bool started = false, saved = true;
  for (auto _ : state) {
    const auto from = SteadyClock::now();
    for (const bool isLong : {false, true}) {
      // Each program starts from the file as written here.
      WriteChats(home.path(), ws.path(), fake, 50, int(state.range(0)));
      Session s(home.path(), ws.path(), screen);
      if (!s.ok()) break;
      started = true;
      idle = std::max(idle, s.idle);
      open[isLong] = s.longestAfter([&] { s.screen.click(s.window, kChatX, isLong ? kSecondChatY : kChatY); }, 3s);
      s.screen.click(s.window, kComposerX, kComposerY);
      std::this_thread::sleep_for(300ms);
      Key(s.screen.dpy, XK_g);
      Key(s.screen.dpy, XK_o);
      std::this_thread::sleep_for(300ms);
      const double before = RssMiB(s.program->Pid());
      bool written = false;
      send[isLong] = s.longestAfter(
          [&] {
            Key(s.screen.dpy, XK_Return);
            written = SavedWith(path, answer, 30s);
            std::this_thread::sleep_for(1s);
          },
          1s);
      saved = saved && written;
      if (isLong) {
        rss = RssMiB(s.program->Pid()) - before;
        busy = s.busiest;
        s.shot("send-long-chat");
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - from).count());
  }
  if (!started) state.SkipWithError("the program's window never showed");
  if (started && !saved) state.SkipWithError("the answer never reached the state file");
  state.counters["short_open_ms"] = open[0];
  state.counters["open_ms"] = open[1];
  state.counters["short_send_ms"] = send[0];
  state.counters["send_ms"] = send[1];
  state.counters["x_short"] = send[0] > 0 ? send[1] / send[0] : 0;
  state.counters["rss_mib"] = rss;
  state.counters["idle_ms"] = idle;
  state.counters["busy_ms"] = busy;
}
BENCHMARK(BM_SendLongChat)->Arg(20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// --- The remote window ---------------------------------------------------------

constexpr std::string_view kDeviceToken = "stall-bench-device-token";

// A saved server chat of n items on the workspace `work`.
corvel::core::OrderedJson ServerChat(const std::string& id, const std::string& title, int n, const std::string& work) {
  using corvel::core::OrderedJson;
  return OrderedJson{{"id", id}, {"title", title}, {"config", {{"workspace", work}}},
                     {"history", OrderedJson::array()}, {"items", LongItems(n)}};
}

// corvel-server on loopback, started from a saved state of the chats that
// `chats` makes for its workspace and one paired device holding
// kDeviceToken; `flags` follow the others (a model connection).
class ServerProgram {
 public:
  // Two chats of `first` and `second` items.
  ServerProgram(int first, int second)
      : ServerProgram([&](const std::string& work) {
          return corvel::core::OrderedJson::array({ServerChat("firstchat0000001", "First chat", first, work),
                                                   ServerChat("secondchat000001", "Second chat", second, work)});
        }) {}

  ServerProgram(const std::function<corvel::core::OrderedJson(const std::string& work)>& chats,
                const std::vector<std::string>& flags = {}, std::string_view token = kDeviceToken) {
    using corvel::core::OrderedJson;
    const std::string data = dir_.path() + "/data", work = dir_.path() + "/work";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(work);
    const OrderedJson state = {
        {"chats", chats(work)},
        {"devices", OrderedJson::array({{{"name", "bench"},
                                         {"tokenHash", corvel::remoteapi::TokenHash(token)}}})}};
    std::ofstream(data + "/state.json") << state.dump();
    const std::string exe = corvel::bench::Beside("corvel-server");
    std::vector<std::string> args = {exe, "-data-dir", data, "-workspace", work, "-listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    program_ = std::make_unique<Command>(exe, std::move(args));
    program_->env = corvel::platform::Environ();
    program_->env.push_back("XDG_CONFIG_HOME=" + dir_.path() + "/config");
    program_->input_pipe = true;  // the console waits for lines
    program_->on_stdout = [](std::string_view) {};
    program_->on_stderr = [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      err_.append(chunk);
      cv_.notify_all();
    };
    if (!program_->Start()) return;
    // The banner names the address and the certificate's fingerprint.
    const std::regex banner(R"(listening on (https://127\.0\.0\.1:\d+)\s+Certificate SHA-256: (\S+))");
    std::unique_lock lock(mu_);
    std::smatch m;
    if (cv_.wait_for(lock, 60s, [&] { return std::regex_search(err_, m, banner); })) {
      url = m[1];
      fingerprint = m[2];
    }
  }
  ~ServerProgram() {
    if (!program_ || !program_->Started()) return;
    (void)program_->Signal(SIGTERM);
    (void)program_->Wait();
  }
  bool ok() const { return !url.empty(); }
  pid_t pid() const { return program_->Pid(); }

  std::string url, fingerprint;

 private:
  testkit::TempDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  std::unique_ptr<Command> program_;
};

// The desktop's saved server (remote-server.json under `home`), its token
// protected with the key the program finds there.
bool SaveServer(const std::string& home, const ServerProgram& server) {
  const char* was = std::getenv("XDG_CONFIG_HOME");
  const std::string before = was ? was : "";
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  auto sealed = corvel::platform::ProtectSecret(kDeviceToken);
  if (was) {
    ::setenv("XDG_CONFIG_HOME", before.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  constexpr std::string_view kPrefix = "corvel-protected:v1:";
  if (!sealed || !sealed->starts_with(kPrefix)) return false;
  const corvel::core::OrderedJson saved = {
      {"url", server.url}, {"fingerprint", server.fingerprint}, {"protectedToken", sealed->substr(kPrefix.size())}};
  std::ofstream(home + "/config/corvel/remote-server.json") << saved.dump();
  return true;
}

// Where the main window shows the composer's "This computer" row, and
// where the connect sheet that it opens shows "Connect".
constexpr int kComputerX = 585, kComputerY = 640;
constexpr int kConnectX = 835, kConnectY = 456;
// Where the remote window shows its first and second chats, and the
// transcript's column (above the status line).
constexpr int kRemoteChatX = 50, kRemoteChatY = 134, kRemoteSecondChatY = 160;
constexpr int kRemoteColumnX0 = 235, kRemoteColumnX1 = 740, kRemoteColumnY1 = 640;

// A sum of the pixels of a window's rectangle on a coarse grid, 0 while
// none of them has a channel above `light` (no text drawn on the dark
// background).
unsigned long long Drawn(Screen& screen, Window w, int x0, int y0, int x1, int y1, unsigned long light = 0xA0) {
  XImage* img = XGetImage(screen.dpy, w, x0, y0, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
  if (!img) return 0;
  unsigned long long sum = 0;
  bool lit = false;
  for (int y = 0; y < img->height; y += 3) {
    for (int x = 0; x < img->width; x += 3) {
      const unsigned long p = XGetPixel(img, x, y);
      lit = lit || ((p >> 16) & 0xFF) > light || ((p >> 8) & 0xFF) > light || (p & 0xFF) > light;
      sum += p * (1 + ((x ^ y) & 15));
    }
  }
  XDestroyImage(img);
  return lit ? sum : 0;
}

// The remote window: the top-level window other than `main` once it shows
// painted pixels (nothing after `limit`).
std::optional<Window> OtherWindow(Screen& screen, Window main, std::chrono::milliseconds limit) {
  for (auto until = SteadyClock::now() + limit; SteadyClock::now() < until;) {
    Window root = DefaultRootWindow(screen.dpy), parent = 0, *children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (XQueryTree(screen.dpy, root, &root, &parent, &children, &n)) {
      for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(screen.dpy, children[i], &a) || a.map_state != IsViewable || a.width < 1000) continue;
        const Window client = ClientOf(screen.dpy, children[i]);
        if (client != main && screen.pixels(client) != 0) found = client;
      }
      if (children) XFree(children);
    }
    if (found) return found;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The remote window's open of a server chat of 5,000 items beside one of
// 50, in turns, three times each, from the click on its row in the
// window's chat list, as BM_OpenLongChat measures the main window's:
// short_ms, long_ms (medians until the transcript's column first shows
// other pixels), x_short, stall_ms and short_stall_ms (the longest answer
// to a ping in the 3 s after an opening). The server is corvel-server,
// started by the benchmark from a saved state; the desktop connects to it
// with a saved token, through the composer's "This computer" row.
void BM_RemoteOpenLongChat(benchmark::State& state) {
  ServerProgram server(50, int(state.range(0)));
  if (!server.ok()) {
    state.SkipWithError("corvel-server did not start");
    return;
  }
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  testkit::TempDir home, ws;
  WriteChats(home.path(), ws.path(), fake, 2, 2);
  if (!SaveServer(home.path(), server)) {
    state.SkipWithError("the server's token could not be saved");
    return;
  }
  Screen screen;
  std::vector<double> shortMs, longMs;
  double stall = 0, shortStall = 0, idle = 0, busy = 0;
  std::string failed = "the program's window never showed";
  for (auto _ : state) {
    Session s(home.path(), ws.path(), screen);
    if (!s.ok()) break;
    idle = s.idle;
    s.screen.click(s.window, kComputerX, kComputerY);
    std::this_thread::sleep_for(1500ms);
    s.shot("remote-connect");
    s.screen.click(s.window, kConnectX, kConnectY);
    const std::optional<Window> remote = OtherWindow(s.screen, s.window, 60s);
    if (!remote) {
      failed = "the remote window never showed";
      break;
    }
    // Connected: the chat list and the status line are drawn.
    std::this_thread::sleep_for(3s);
    s.shot("remote-open", *remote);
    // The transcript is emptied at the click and drawn once the server's
    // answer is in: the time is until it shows drawn pixels other than
    // before.
    auto column = [&] { return Drawn(s.screen, *remote, kRemoteColumnX0, 0, kRemoteColumnX1, kRemoteColumnY1); };
    failed.clear();
    for (int round = 0; round < 3 && failed.empty(); ++round) {
      for (const bool isLong : {false, true}) {
        double opened = -1;
        const double longest = s.longestAfter(
            [&] {
              const auto before = column();
              const auto click = SteadyClock::now();
              s.screen.click(*remote, kRemoteChatX, isLong ? kRemoteSecondChatY : kRemoteChatY);
              auto shown = [&] {
                const auto now = column();
                return now != 0 && now != before;
              };
              while (SteadyClock::now() - click < 60s && !shown()) std::this_thread::sleep_for(1ms);
              if (shown()) opened = std::chrono::duration<double, std::milli>(SteadyClock::now() - click).count();
            },
            3s);
        if (opened < 0) failed = "a click on a chat of the remote window changed nothing";
        (isLong ? longMs : shortMs).push_back(opened);
        (isLong ? stall : shortStall) = std::max(isLong ? stall : shortStall, longest);
      }
    }
    s.shot("remote-long-chat", *remote);
    busy = s.busiest;
    state.SetIterationTime(Median(longMs) / 1e3);
  }
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  ReportOpenings(state, {shortMs, longMs, shortStall, stall, idle, busy});
}
BENCHMARK(BM_RemoteOpenLongChat)->Arg(5000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Opens the remote window on `server` from a started session, as a user
// does: "This computer", then "Connect" with the saved address. The window
// once it is drawn, or nothing.
std::optional<Window> OpenRemote(Session& s) {
  s.screen.click(s.window, kComputerX, kComputerY);
  std::this_thread::sleep_for(1500ms);
  s.screen.click(s.window, kConnectX, kConnectY);
  return OtherWindow(s.screen, s.window, 60s);
}

// Another device's message to `server`: a new chat whose run takes about a
// second on the fake model. False when the server refused it.
bool SendFromAnotherDevice(const ServerProgram& server, const std::string& text) {
  corvel::net::ClientRequest req;
  req.method = "POST";
  req.url = server.url + "/api/send";
  req.pinned_sha256 = server.fingerprint;
  req.timeout = 30s;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + std::string(kDeviceToken));
  req.body = corvel::core::Marshal(corvel::core::OrderedJson{{"chat", ""}, {"text", text}, {"mode", "send"}});
  auto res = corvel::net::Do(req);
  return res && res->status == 200;
}

// What one session of BM_RemoteChatListChanges measured (ms).
struct ChatListFigures {
  double open = 0, stall = 0, p99 = 0, idle = 0, busy = 0, seconds = 0;
  std::string failed;
};

// The remote window opened on a corvel-server holding `count` chats, then
// another device sends five messages, each a new chat whose run starts
// and ends (the chat list changes twice a message: the chat comes in
// working, then its " · working" goes). The window shows no chat, so its
// chat list is all that changes.
ChatListFigures ChatListSession(Screen& screen, int count) {
  ChatListFigures f;
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  fake.SetDefaultReply(testkit::Reply::Text("done").HeadAfter(1s));
  ServerProgram server(
      [&](const std::string& work) {
        corvel::core::OrderedJson chats = corvel::core::OrderedJson::array();
        for (int i = 0; i < count; ++i) {
          char id[24];
          std::snprintf(id, sizeof id, "listchat%08d", i);
          chats.push_back(ServerChat(id, "Chat " + std::to_string(i), 2, work));
        }
        return chats;
      },
      {"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "test-model"});
  if (!server.ok()) {
    f.failed = "corvel-server did not start";
    return f;
  }
  testkit::TempDir home, ws;
  WriteChats(home.path(), ws.path(), fake, 2, 2);
  if (!SaveServer(home.path(), server)) {
    f.failed = "the server's token could not be saved";
    return f;
  }
  Session s(home.path(), ws.path(), screen);
  if (!s.ok()) {
    f.failed = "the program's window never showed";
    return f;
  }
  f.idle = s.idle;
  (void)s.pinger->take();
  const std::optional<Window> remote = OpenRemote(s);
  if (!remote) {
    f.failed = "the remote window never showed";
    return f;
  }
  // Connected: the chat list's rows (muted text) are drawn, then the
  // window settles.
  auto listed = [&] { return Drawn(s.screen, *remote, 20, kRemoteChatY - 8, 200, 400, 0x60) != 0; };
  const auto until = SteadyClock::now() + 60s;
  while (!listed() && SteadyClock::now() < until) std::this_thread::sleep_for(10ms);
  if (!listed()) {
    s.shot("remote-chat-list-missing-" + std::to_string(count), *remote);
    f.failed = "the remote window's chat list never showed";
    return f;
  }
  std::this_thread::sleep_for(3s);
  f.open = Longest(s.pinger->take()).ms;
  s.shot("remote-chat-list-open-" + std::to_string(count), *remote);
  const auto from = SteadyClock::now();
  for (int i = 0; i < 5; ++i) {
    if (!SendFromAnotherDevice(server, "message " + std::to_string(i) + " from the phone")) {
      f.failed = "the server refused a message";
      return f;
    }
    std::this_thread::sleep_for(4s);
  }
  const Answers answers = s.pinger->take();
  f.stall = Longest(answers).ms;
  f.busy = Longest(answers, &Pinger::Answer::cpu).cpu;
  f.p99 = P99(answers);
  f.seconds = std::chrono::duration<double>(SteadyClock::now() - from).count();
  s.shot("remote-chat-list-" + std::to_string(count), *remote);
  return f;
}

// The remote window on a corvel-server holding `state.range(0)` chats beside
// the same with 100 chats, in one run (ChatListSession each):
// - open_ms: the longest answer to a ping from the click on "This computer"
//   until 3 s after the window's chat list is drawn (the connect sheet,
//   the window's first state and its list);
// - stall_ms: the longest answer from the first message until 4 s after
//   the last (p99_ms its 99th percentile, busy_ms the most processor time
//   the UI thread took during any one answer);
// - open_100_ms, stall_100_ms: the same with 100 chats;
// - x_100: the larger of open_ms and stall_ms over the larger of the 100
//   chats' two, what a long list costs the UI thread beyond a short one;
// - idle_ms: the longest answer on the idle main window before.
void BM_RemoteChatListChanges(benchmark::State& state) {
  Screen screen;
  ChatListFigures few, many;
  std::string failed;
  for (auto _ : state) {
    few = ChatListSession(screen, 100);
    failed = few.failed;
    if (failed.empty()) {
      many = ChatListSession(screen, int(state.range(0)));
      failed = many.failed;
    }
    state.SetIterationTime(many.seconds);
  }
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  const double worst = std::max(many.open, many.stall), worstFew = std::max(few.open, few.stall);
  state.counters["open_ms"] = many.open;
  state.counters["stall_ms"] = many.stall;
  state.counters["p99_ms"] = many.p99;
  state.counters["busy_ms"] = many.busy;
  state.counters["open_100_ms"] = few.open;
  state.counters["stall_100_ms"] = few.stall;
  state.counters["x_100"] = worstFew > 0 ? worst / worstFew : 0;
  state.counters["idle_ms"] = many.idle;
}
BENCHMARK(BM_RemoteChatListChanges)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);


// --- A page's popups ------------------------------------------------------------

constexpr std::string_view kPopupToken = "popup-bench-device-token";
constexpr char kPopupChat[] = "popupchat0000001";

// The workspace's pages: popups.html opens as many popups of popup.html as
// its address's n asks for as it loads; each popup retitles itself ten
// times over two seconds.
void WritePopupPages(const std::string& ws) {
  std::ofstream(ws + "/popups.html")
      << "<title>opener</title><script>const n = Number(new URLSearchParams(location.search).get('n'));"
         "for (let i = 0; i < n; i++) window.open('popup.html?' + i);</script>";
  std::ofstream(ws + "/popup.html")
      << "<title>popup</title><script>let k = 0; const t = setInterval(() => { document.title = 'popup' + "
         "location.search + ' ' + k; if (++k === 10) clearInterval(t); }, 200);</script>";
}

std::string PopupsAddress(const std::string& ws, int n) { return "file://" + ws + "/popups.html?n=" + std::to_string(n); }

// Resident memory (MiB) of the processes below `pid` (the browser's tree),
// not counting `pid` itself.
double TreeRssMiB(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string stateField;
    pid_t parent = 0;
    rest >> stateField >> parent;
    children[parent].push_back(pid_t(std::stol(name)));
  }
  double sum = 0;
  std::vector<pid_t> todo = children[pid];
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    sum += RssMiB(p);
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return sum;
}

// Times GET requests of `path` one after another from a thread of their
// own, each with a 10 s limit (a request that fails counts with its time).
class ApiPoller {
 public:
  ApiPoller(std::string origin, std::string path, std::string fingerprint, std::string token)
      : origin_(std::move(origin)), path_(std::move(path)), fingerprint_(std::move(fingerprint)),
        token_(std::move(token)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // The answers' times (ms) since the last call, and how many failed.
  std::pair<std::vector<double>, int> take() {
    std::lock_guard lock(mu_);
    std::pair<std::vector<double>, int> out{std::move(ms_), failed_};
    ms_.clear();
    failed_ = 0;
    return out;
  }
  // The last answer's body.
  std::string last() {
    std::lock_guard lock(mu_);
    return body_;
  }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      corvel::net::ClientRequest req;
      req.method = "GET";
      req.url = origin_ + path_;
      req.use_environment_proxy = false;
      req.timeout = 10s;
      req.stop = stop;
      // The desktop's certificate is its own; corvel-server's is pinned.
      if (fingerprint_.empty()) req.verify_tls = false;
      else req.pinned_sha256 = fingerprint_;
      req.headers.Set("Authorization", "Bearer " + token_);
      const auto from = SteadyClock::now();
      auto r = corvel::net::Do(req);
      const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - from).count();
      {
        std::lock_guard lock(mu_);
        ms_.push_back(ms);
        if (!r || r->status != 200) {
          ++failed_;
        } else {
          body_ = r->body;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  const std::string origin_, path_, fingerprint_, token_;
  std::mutex mu_;
  std::vector<double> ms_;
  int failed_ = 0;
  std::string body_;
  std::jthread thread_;
};

double P99Of(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The browser tabs the panel's answer lists.
int BrowserTabs(const std::string& body) {
  auto j = corvel::core::Json::parse(body, nullptr, false);
  if (!j.is_object() || !j["tabs"].is_array()) return 0;
  return int(std::ranges::count_if(j["tabs"], [](const auto& t) { return t.value("kind", "") == "browser"; }));
}

// What one program did while a page opened its popups.
struct PopupRun {
  double stall = 0, p99 = 0, rss = 0, browser = 0;
  int failed = 0, tabs = 0;
  bool ok = false;
};

// The desktop with a chat whose side panel shows a browser tab on the
// popup page asking for `n` popups, its phone server on with a paired
// device: the click on the chat restores the tab, whose page opens the
// popups. Over 60 s from the click: the longest answer to a ping, the p99
// of the phone API's answers about the chat's panel, then the program's
// and its browser's resident memory.
PopupRun DesktopPopups(Screen& screen, int n) {
  using corvel::core::OrderedJson;
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  testkit::TempDir home, ws;
  WritePopupPages(ws.path());
  const std::string path = corvel::bench::WriteDesktopState(home.path(), ws.path(), fake, [&](const OrderedJson& cfg) {
    OrderedJson tab = {{"kind", "browser"}, {"browser", {{"url", PopupsAddress(ws.path(), n)}, {"adaptive", true}}}};
    OrderedJson panel = {{"open", true}, {"width", 560}, {"tabs", OrderedJson::array({tab})}};
    return OrderedJson::array({{{"id", kPopupChat}, {"title", "Popups"}, {"config", cfg},
                                {"items", LongItems(2)}, {"panel", panel}}});
  });
  {
    // The phone server on, with one paired device.
    std::ifstream in(path);
    OrderedJson state = OrderedJson::parse(in);
    state["remoteEnabled"] = true;
    state["devices"] = OrderedJson::array({{{"name", "bench"}, {"tokenHash", corvel::remoteapi::TokenHash(kPopupToken)}}});
    std::ofstream(path) << state.dump();
  }
  PopupRun out;
  Session s(home.path(), ws.path(), screen, true);
  if (!s.ok()) return out;
  // The phone server's port, from the developer log.
  int port = 0;
  const std::regex listening(R"(listening on port (\d+))");
  for (auto until = SteadyClock::now() + 30s; port == 0 && SteadyClock::now() < until;) {
    std::ifstream log(home.path() + "/cache/corvel/dev.log");
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    if (std::smatch m; std::regex_search(text, m, listening)) port = std::stoi(m[1]);
    else std::this_thread::sleep_for(100ms);
  }
  if (port == 0) return out;
  ApiPoller api("https://127.0.0.1:" + std::to_string(port), std::string("/api/chats/") + kPopupChat + "/panel", "",
                std::string(kPopupToken));
  std::this_thread::sleep_for(2s);
  (void)api.take();
  (void)s.pinger->take();
  const auto click = SteadyClock::now();
  s.screen.click(s.window, kChatX, kChatY);
  std::this_thread::sleep_for(kWatch - (SteadyClock::now() - click));
  out.stall = Longest(s.pinger->take()).ms;
  auto [ms, failed] = api.take();
  out.p99 = P99Of(std::move(ms));
  out.failed = failed;
  out.tabs = BrowserTabs(api.last());
  out.rss = RssMiB(s.program->Pid());
  out.browser = TreeRssMiB(s.program->Pid());
  s.shot("popups-" + std::to_string(n));
  out.ok = true;
  return out;
}

// corvel-server with a chat whose saved browser tab is the popup page
// asking for `n` popups: the first question about the chat's panel
// restores the tab, whose page opens the popups. Over 60 s from then: the
// p99 of the answers about the panel, then the program's and its
// browser's resident memory.
PopupRun ServerPopups(int n) {
  using corvel::core::OrderedJson;
  PopupRun out;
  ServerProgram server(
      [&](const std::string& work) {
        WritePopupPages(work);
        OrderedJson chat = ServerChat(kPopupChat, "Popups", 2, work);
        chat["browsers"] = OrderedJson::array({{{"id", "popupopener00001"}, {"url", PopupsAddress(work, n)},
                                                {"width", 1280}, {"height", 800}, {"adaptive", true}}});
        return OrderedJson::array({chat});
      },
      {}, kPopupToken);
  if (!server.ok()) return out;
  const auto from = SteadyClock::now();
  ApiPoller api(server.url, std::string("/api/chats/") + kPopupChat + "/panel", server.fingerprint,
                std::string(kPopupToken));
  std::this_thread::sleep_for(kWatch - (SteadyClock::now() - from));
  auto [ms, failed] = api.take();
  out.p99 = P99Of(std::move(ms));
  out.failed = failed;
  out.tabs = BrowserTabs(api.last());
  out.rss = RssMiB(server.pid());
  out.browser = TreeRssMiB(server.pid());
  out.ok = true;
  return out;
}

void PopupCounters(benchmark::State& state, const std::string& prefix, const PopupRun& few, const PopupRun& many) {
  state.counters[prefix + "p99_ms"] = many.p99;
  state.counters[prefix + "p99_5_ms"] = few.p99;
  state.counters[prefix + "failed"] = many.failed + few.failed;
  state.counters[prefix + "tabs"] = many.tabs;
  state.counters[prefix + "rss_MiB"] = many.rss;
  state.counters[prefix + "rss_x5"] = few.rss > 0 ? many.rss / few.rss : 0;
  state.counters[prefix + "browser_MiB"] = many.browser;
  state.counters[prefix + "browser_5_MiB"] = few.browser;
}

// A workspace page that opens 200 popups as it loads, beside the same page
// opening 5, in both programs, each case in a program of its own (real
// Chromium). A tab keeps at most 20 popups and a chat's tabs 50 at once,
// so both programs keep answering. Desktop: stall_ms (stall_5_ms) the
// longest answer of the window to a ping over the 60 s from the click on
// the chat, p99_ms (p99_5_ms) the phone API's 99th percentile over the
// same time (GET of the chat's panel), failed the requests that got no
// answer, tabs the browser tabs the panel then lists, rss_MiB the
// program's resident memory then and rss_x5 its ratio to the 5-popup
// case's, browser_MiB (browser_5_MiB) the browser's processes'. The
// server's figures are prefixed server_, over the 60 s from its first
// answer about the panel.
void BM_Popups(benchmark::State& state) {
  Screen screen;
  PopupRun few, many, serverFew, serverMany;
  for (auto _ : state) {
    const auto from = SteadyClock::now();
    few = DesktopPopups(screen, 5);
    many = DesktopPopups(screen, 200);
    serverFew = ServerPopups(5);
    serverMany = ServerPopups(200);
    state.SetIterationTime(std::chrono::duration<double>(SteadyClock::now() - from).count());
  }
  if (!few.ok || !many.ok) state.SkipWithError("the desktop's window or phone server never showed");
  if (!serverFew.ok || !serverMany.ok) state.SkipWithError("corvel-server did not start");
  state.counters["stall_ms"] = many.stall;
  state.counters["stall_5_ms"] = few.stall;
  PopupCounters(state, "", few, many);
  PopupCounters(state, "server_", serverFew, serverMany);
}
BENCHMARK(BM_Popups)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
