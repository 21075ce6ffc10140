// Output throughput of a terminal: `cat` of a 32 MB file of text lines in a
// pseudo terminal's shell; the owner's reader feeds the screen emulator and
// the output window. Reported as a ratio to a minimal loop that only reads
// the same output from the same kind of terminal, measured in the same run:
// each iteration runs the floor and ours in turn (in alternating order), and
// the ratio is of their median times, so one slow moment of a busy machine
// does not decide it.
//
// The screen's own cost beside the emulator it wraps: the same text fed
// through a Screen, and through a bare libvterm state with no callbacks.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/median.h"
#include "terminal/output_window.h"
#include "terminal/process.h"
#include "terminal/screen.h"

namespace {

using namespace corvel;
using bench::Median;
constexpr long long kBytes = 32 * 1000 * 1000;

// The file `cat` prints, written once before any timing and removed when
// the benchmark ends.
struct TextFileOwner {
  std::string path;
  ~TextFileOwner() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

std::string TextFile() {
  static const TextFileOwner file = [] {
    const auto p =
        std::filesystem::temp_directory_path() / ("corvel-terminal-bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream out(p, std::ios::binary);
    const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    std::string block;
    while (block.size() + line.size() <= 1 << 20) block += line;
    long long left = kBytes;
    while (left > 0) {
      const auto n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= static_cast<long long>(n);
    }
    return TextFileOwner{p.string()};
  }();
  return file.path;
}

std::unique_ptr<terminal::Process> Start() {
  auto p = terminal::NewTerminalProcess(core::Context(), std::filesystem::temp_directory_path().string());
  if (!p) std::abort();
  return std::move(*p);
}

// Reads until the end marker; feeds the emulator and window when given, and
// then waits for the emulator to finish.
double Run(terminal::Process& p, terminal::Screen* screen, terminal::OutputWindow* window) {
  (void)p.Write("cat '" + TextFile() + "'; printf '%s%s\\n' ZZ DONE\r");
  const auto start = std::chrono::steady_clock::now();
  char buf[8192];
  std::string tail;
  for (;;) {
    auto n = p.Read(buf);
    if (!n) std::abort();
    std::string_view bytes(buf, *n);
    if (screen) screen->Write(bytes);
    if (window) window->Append(bytes);
    tail.append(bytes);
    if (tail.find("ZZDONE") != std::string::npos) break;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  if (screen) screen->Settle();  // the emulator has taken every byte
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TerminalOutput(benchmark::State& state) {
  TextFile();
  auto floorShell = Start();
  auto shell = Start();
  terminal::Screen screen(terminal::kStartColumns, terminal::kStartRows, [&](std::string_view r) { (void)shell->Write(r); });
  terminal::OutputWindow window;
  Run(*floorShell, nullptr, nullptr);  // warm up both
  Run(*shell, &screen, &window);
  std::vector<double> floorSeconds, seconds;
  for (auto _ : state) {
    const bool floorFirst = floorSeconds.size() % 2 == 0;
    if (floorFirst) floorSeconds.push_back(Run(*floorShell, nullptr, nullptr));
    seconds.push_back(Run(*shell, &screen, &window));
    if (!floorFirst) floorSeconds.push_back(Run(*floorShell, nullptr, nullptr));
  }
  const double floorMedian = Median(floorSeconds), median = Median(seconds);
  state.counters["floor_MB_per_s"] = kBytes / floorMedian / 1e6;
  state.counters["MB_per_s"] = kBytes / median / 1e6;
  // Time per byte, ours over the floor's, like every other ratio of bench/.
  state.counters["ratio_to_floor"] = median / floorMedian;
  (void)floorShell->Close();
  (void)shell->Close();
}
BENCHMARK(BM_TerminalOutput)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's text, with the line ends a terminal's output has.
const std::string& TerminalText() {
  static const std::string text = [] {
    std::ifstream in(TextFile(), std::ios::binary);
    std::string out;
    for (std::string line; std::getline(in, line);) out.append(line).append("\r\n");
    return out;
  }();
  return text;
}

constexpr std::size_t kWrite = 8192;  // as the pty reader hands them on

// Wall and CPU seconds of one feed; the CPU time of every thread counts, so
// the screen's writer and feeder are both in it, and a busy machine moves
// it less than the wall time.
struct Took {
  double wall = 0, cpu = 0;
};

double ProcessCPU() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <typename Feed>
Took Time(Feed feed) {
  const double cpu = ProcessCPU();
  const auto start = std::chrono::steady_clock::now();
  feed();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ProcessCPU() - cpu};
}

Took FeedBare(const std::string& text) {
  VTerm* vt = vterm_new(terminal::kStartRows, terminal::kStartColumns);
  vterm_set_utf8(vt, 1);
  vterm_state_reset(vterm_obtain_state(vt), 1);
  const Took took = Time([&] {
    for (std::size_t at = 0; at < text.size(); at += kWrite) {
      vterm_input_write(vt, text.data() + at, std::min(kWrite, text.size() - at));
    }
  });
  vterm_free(vt);
  return took;
}

Took FeedScreen(const std::string& text) {
  terminal::Screen screen(terminal::kStartColumns, terminal::kStartRows, [](std::string_view) {});
  return Time([&] {
    for (std::size_t at = 0; at < text.size(); at += kWrite) {
      screen.Write(std::string_view(text).substr(at, kWrite));
    }
    screen.Settle();
  });
}

void BM_ScreenFeed(benchmark::State& state) {
  const std::string& text = TerminalText();
  FeedBare(text);
  FeedScreen(text);
  std::vector<double> floorWall, wall, floorCPU, cpu;
  for (auto _ : state) {
    const bool floorFirst = floorWall.size() % 2 == 0;
    auto bare = [&] {
      const Took t = FeedBare(text);
      floorWall.push_back(t.wall);
      floorCPU.push_back(t.cpu);
    };
    if (floorFirst) bare();
    const Took t = FeedScreen(text);
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
    if (!floorFirst) bare();
  }
  const double bytes = static_cast<double>(text.size());
  state.counters["libvterm_MB_per_s"] = bytes / Median(floorWall) / 1e6;
  state.counters["MB_per_s"] = bytes / Median(wall) / 1e6;
  state.counters["ratio_to_libvterm"] = Median(wall) / Median(floorWall);
  state.counters["cpu_ratio_to_libvterm"] = Median(cpu) / Median(floorCPU);
}
BENCHMARK(BM_ScreenFeed)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
