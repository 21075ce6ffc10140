// Start-up and memory of the desktop program on a real X server (Xvfb,
// started by the benchmark), with a saved state of 20 chats of 500 items,
// beside corvel-bench-viewer: a minimal Qt 6 viewer that reads the same
// state file, holds every chat's texts and shows them as plain text. The
// two are started alternately in the same run, after one warm start each.
//
// - start: from starting the process to its window's first painted pixels
//   (the window mapped and not black), `x_viewer` its ratio to the viewer's
//   (medians).
// - memory: resident memory after a click on the first chat of the list
//   and the transcript drawn, `x_viewer` the ratio to the viewer's
//   resident memory after the same click; `open_MiB` what opening the chat
//   added to each.
// - idle: BM_IdleWindow leaves each window alone once started (the
//   desktop's launch over, nothing moving; the viewer with a focused text
//   field, whose caret blinks as the composer's does) and counts, over 10 s,
//   the wake-ups of its main thread (`wakes_per_s`: voluntary context
//   switches, each a sleep the thread was woken from) and of all its
//   threads (`all_wakes_per_s`), and the processor time it used
//   (`cpu_ms_per_s`); `x_viewer` the ratios to the viewer's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/run.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "platform/process.h"
#include "common/desktop_state.h"
#include "common/median.h"

// Last: it brings Xlib, whose macros would clash with the names above.
#include "common/x_screen.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using corvel::platform::Command;
namespace testkit = corvel::testkit;

constexpr int kChats = 20, kItems = 500;

using corvel::bench::Beside;
using corvel::bench::Median;
using corvel::bench::Screen;

// One item of a chat: a user message, a tool call, an answer in Markdown
// with a list and a code block, another tool call and a short answer, in turn.
corvel::core::OrderedJson Item(int chat, int i) {
  const std::string n = std::to_string(chat) + "." + std::to_string(i);
  corvel::core::OrderedJson item = {{"id", "item" + n}};
  switch (i % 5) {
    case 0:
      item["kind"] = "user";
      item["text"] = "Please look at part " + n +
                     " of the parser: the tokens after a quoted string are dropped when the line ends in a "
                     "backslash. Can you find why and fix it?";
      break;
    case 1:
      item["kind"] = "tool";
      item["tool"] = "read_file";
      item["args"] = R"({"path":"src/parser/tokens.cpp"})";
      item["text"] = "1\t#include \"parser/tokens.h\"\n2\t\n3\tnamespace parser {\n";
      break;
    case 2:
      item["kind"] = "assistant";
      item["text"] =
          "The tokenizer **keeps** the quoted string and then reads the backslash as an escape of the line "
          "end (step " + n + "), so `next()` skips what follows:\n\n"
          "- the quote closes at the second `\"`\n- the backslash joins the next line\n"
          "- the rest of the line is never read\n\n"
          "```cpp\nif (c == '\\\\' && peek() == '\\n') {\n  advance(2);\n  continue;\n}\n```\n\n"
          "Reading the line end as a separator when the quote has closed keeps every token.";
      break;
    case 3:
      item["kind"] = "tool";
      item["tool"] = "run_command";
      item["args"] = R"({"command":"make test"})";
      item["text"] = "ok: 214 tests passed";
      break;
    default:
      item["kind"] = "assistant";
      item["text"] = "Fixed in `tokens.cpp`: every test passes, and a new test covers a quoted string before a "
                     "backslash at the end of a line.";
  }
  return item;
}

// state.json with 20 saved chats of 500 items.
std::string WriteState(const std::string& home, const std::string& ws, const testkit::FakeModelServer& fake) {
  using corvel::core::OrderedJson;
  return corvel::bench::WriteDesktopState(home, ws, fake, [](const OrderedJson& cfg) {
    OrderedJson chats = OrderedJson::array();
    for (int c = 0; c < kChats; ++c) {
      OrderedJson items = OrderedJson::array();
      for (int i = 0; i < kItems; ++i) items.push_back(Item(c, i));
      char id[17];
      std::snprintf(id, sizeof id, "benchchat%07d", c);
      chats.push_back({{"id", id}, {"title", "Parser fix " + std::to_string(c)}, {"config", cfg}, {"items", items}});
    }
    return chats;
  });
}

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

struct Program {
  std::string name;
  std::vector<std::string> argv;
  int rowX = 0, rowY = 0;  // the first chat's title, in the window
  int transcriptX = 0;     // where the transcript starts, in the window
};

struct Run {
  double startSeconds = 0;
  long idleKiB = 0, openKiB = 0;
  bool opened = false;
};

// Starts the program, waits for its window's first painted pixels, waits
// for the start to settle, clicks the first chat, waits for the transcript
// to be drawn and settle, reads the resident memory, and ends the program.
Run RunOnce(Screen& screen, const Program& p, const std::string& home) {
  Run out;
  Command c(p.argv[0], p.argv);
  c.env = corvel::bench::ProgramEnv(home, screen.name);
  c.on_stderr = [](std::string_view) {};
  c.on_stdout = [](std::string_view) {};
  const auto start = SteadyClock::now();
  if (!c.Start()) return out;
  const std::optional<Window> w = screen.painted(30s);
  out.startSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (w) {
    std::this_thread::sleep_for(3500ms);  // past the desktop's launch overlay
    out.idleKiB = ResidentKiB(c.Pid());
    const unsigned long long before = screen.pixels(*w, p.transcriptX);
    screen.click(*w, p.rowX, p.rowY);
    for (auto until = SteadyClock::now() + 20s; SteadyClock::now() < until && !out.opened;) {
      out.opened = screen.pixels(*w, p.transcriptX) != before;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(1500ms);
    out.openKiB = ResidentKiB(c.Pid());
  }
  (void)c.Signal(SIGTERM);
  (void)c.Wait();
  return out;
}

// The saved chats, an X server, and the desktop beside the viewer (given
// `viewerFlags`), each started once to warm fonts, libraries and the state
// file.
struct Pair {
  explicit Pair(std::vector<std::string> viewerFlags) {
    viewer.argv.insert(viewer.argv.end(), viewerFlags.begin(), viewerFlags.end());
    RunOnce(screen, viewer, home.path());
    RunOnce(screen, corvel, home.path());
  }
  testkit::FakeModelServer fake;
  testkit::TempDir home, ws;
  const std::string statePath = WriteState(home.path(), ws.path(), fake);
  Screen screen;
  const Program corvel{"corvel", {Beside("corvel"), "-workspace", ws.path()}, 80, 221, 300};
  Program viewer{"viewer", {Beside("corvel-bench-viewer"), statePath}, 100, 20, 300};
};

void BM_StartAndOpenChat(benchmark::State& state) {
  Pair pair({});
  auto [screen, corvel, viewer, home] = std::tie(pair.screen, pair.corvel, pair.viewer, pair.home);
  std::vector<double> ours, floor, oursRss, floorRss, oursOpen, floorOpen;
  bool missed = false;
  for (auto _ : state) {
    Run f = RunOnce(screen, viewer, home.path());
    Run o = RunOnce(screen, corvel, home.path());
    missed = missed || !f.opened || !o.opened;
    state.SetIterationTime(o.startSeconds);
    ours.push_back(o.startSeconds);
    floor.push_back(f.startSeconds);
    oursRss.push_back(double(o.openKiB));
    floorRss.push_back(double(f.openKiB));
    oursOpen.push_back(double(o.openKiB - o.idleKiB));
    floorOpen.push_back(double(f.openKiB - f.idleKiB));
  }
  if (missed) state.SkipWithError("a click on the first chat did not open it");
  state.counters["start_ms"] = Median(ours) * 1000;
  state.counters["start_x_viewer"] = Median(ours) / Median(floor);
  state.counters["viewer_start_ms"] = Median(floor) * 1000;
  state.counters["rss_MiB"] = Median(oursRss) / 1024;
  state.counters["rss_x_viewer"] = Median(oursRss) / Median(floorRss);
  state.counters["open_MiB"] = Median(oursOpen) / 1024;
  state.counters["viewer_rss_MiB"] = Median(floorRss) / 1024;
  state.counters["viewer_open_MiB"] = Median(floorOpen) / 1024;
}
BENCHMARK(BM_StartAndOpenChat)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// --- The idle window ---------------------------------------------------------------

// Voluntary context switches of one thread (a task of /proc/<pid>/task).
long WakeUps(pid_t pid, const std::string& task) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + task + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return 0;
}

// The wake-ups of the main thread, of every thread (those alive now), and
// the processor time used so far (seconds).
struct Idle {
  double main = 0, all = 0, cpu = 0;
};
Idle IdleNow(pid_t pid) {
  Idle out;
  out.main = double(WakeUps(pid, std::to_string(pid)));
  std::error_code err;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", err)) {
    out.all += double(WakeUps(pid, task.path().filename().string()));
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (const auto close = all.rfind(')'); close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    out.cpu = ticks / double(::sysconf(_SC_CLK_TCK));
  }
  return out;
}

constexpr auto kIdleSpan = 10s;

// Starts the program, waits for its window's first painted pixels and for
// the start to be over, then measures `kIdleSpan` of the still window (per
// second). Negative figures when the window never showed.
Idle IdleOnce(Screen& screen, const Program& p, const std::string& home) {
  Idle out{-1, -1, -1};
  Command c(p.argv[0], p.argv);
  c.env = corvel::bench::ProgramEnv(home, screen.name);
  c.on_stderr = [](std::string_view) {};
  c.on_stdout = [](std::string_view) {};
  if (!c.Start()) return out;
  if (screen.painted(30s)) {
    std::this_thread::sleep_for(5s);  // past the desktop's launch overlay and first loads
    const Idle from = IdleNow(c.Pid());
    std::this_thread::sleep_for(kIdleSpan);
    const Idle to = IdleNow(c.Pid());
    const double secs = std::chrono::duration<double>(kIdleSpan).count();
    out = {(to.main - from.main) / secs, (to.all - from.all) / secs, (to.cpu - from.cpu) * 1000 / secs};
  }
  (void)c.Signal(SIGTERM);
  (void)c.Wait();
  return out;
}

void BM_IdleWindow(benchmark::State& state) {
  Pair pair({"-composer"});
  auto [screen, corvel, viewer, home] = std::tie(pair.screen, pair.corvel, pair.viewer, pair.home);
  std::vector<double> ours, floor, oursAll, floorAll, oursCpu, floorCpu;
  bool missed = false;
  for (auto _ : state) {
    const Idle f = IdleOnce(screen, viewer, home.path());
    const Idle o = IdleOnce(screen, corvel, home.path());
    missed = missed || f.main < 0 || o.main < 0;
    state.SetIterationTime(std::chrono::duration<double>(kIdleSpan).count());
    ours.push_back(o.main);
    floor.push_back(f.main);
    oursAll.push_back(o.all);
    floorAll.push_back(f.all);
    oursCpu.push_back(o.cpu);
    floorCpu.push_back(f.cpu);
  }
  if (missed) state.SkipWithError("a window never showed");
  // A floor of no wake-ups at all counts as one a second.
  auto ratio = [](double a, double b) { return a / std::max(b, 1.0); };
  state.counters["wakes_per_s"] = Median(ours);
  state.counters["wakes_x_viewer"] = ratio(Median(ours), Median(floor));
  state.counters["viewer_wakes_per_s"] = Median(floor);
  state.counters["all_wakes_per_s"] = Median(oursAll);
  state.counters["all_wakes_x_viewer"] = ratio(Median(oursAll), Median(floorAll));
  state.counters["viewer_all_wakes_per_s"] = Median(floorAll);
  state.counters["cpu_ms_per_s"] = Median(oursCpu);
  state.counters["viewer_cpu_ms_per_s"] = Median(floorCpu);
}
BENCHMARK(BM_IdleWindow)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return corvel::bench::RunBenchmarks(&argc, argv);
}
