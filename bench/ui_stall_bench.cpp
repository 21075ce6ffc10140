// The desktop program's UI thread under the side panel's largest loads, on
// a real X server (Xvfb, started by the benchmark): a 20,000-entry folder
// opened in the Files tab, a one-line 300 KB file opened there, and a
// 2,000,000-row diff in the Changes tab, each scrolled by wheel steps once
// shown. Each case starts the program with a chat whose panel shows the
// tab, clicks the chat, then the tab's first entry.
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
// With CORVEL_STALL_SHOTS set to a folder, each case leaves a screenshot
// there (<case>.ppm) taken at its end.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "platform/process.h"
#include "common/desktop_state.h"

// Last: it brings Xlib, whose macros would clash with the names above.
#include "common/x_screen.h"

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
    // The answer is sent to the root window for its structure listeners.
    XSelectInput(dpy_, root_, StructureNotifyMask);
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

}  // namespace
