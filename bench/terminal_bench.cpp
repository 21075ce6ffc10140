// Output throughput of a terminal: bash in a pseudo terminal writes 8 MB of
// text lines; the owner's reader feeds the screen emulator and the output
// window. Reported as a ratio to a minimal loop that only reads the same
// output from the same kind of terminal, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "terminal/output_window.h"
#include "terminal/process.h"
#include "terminal/screen.h"

namespace {

using namespace corvel;
constexpr long long kBytes = 8 * 1000 * 1000;
const std::string kCommand = "yes 'the quick brown fox jumps over the lazy dog 0123456789' | head -c " +
                             std::to_string(kBytes) + "; printf '%s%s\\n' ZZ DONE\r";

std::unique_ptr<terminal::Process> Start() {
  auto p = terminal::NewTerminalProcess(core::Context(), std::filesystem::temp_directory_path().string());
  if (!p) std::abort();
  return std::move(*p);
}

// Reads until the end marker; feeds the emulator and window when given.
double Run(terminal::Process& p, terminal::Screen* screen, terminal::OutputWindow* window) {
  (void)p.Write(kCommand);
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
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TerminalOutput(benchmark::State& state) {
  auto floorShell = Start();
  auto shell = Start();
  terminal::Screen screen(terminal::kStartColumns, terminal::kStartRows, [&](std::string_view r) { (void)shell->Write(r); });
  terminal::OutputWindow window;
  Run(*floorShell, nullptr, nullptr);  // warm up both
  Run(*shell, &screen, &window);
  double floorSeconds = 0, seconds = 0;
  for (auto _ : state) {
    floorSeconds += Run(*floorShell, nullptr, nullptr);
    seconds += Run(*shell, &screen, &window);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["floor_MB_per_s"] = kBytes * iterations / floorSeconds / 1e6;
  state.counters["MB_per_s"] = kBytes * iterations / seconds / 1e6;
  // Time per byte, ours over the floor's, like every other ratio of bench/.
  state.counters["ratio_to_floor"] = seconds / floorSeconds;
  (void)floorShell->Close();
  (void)shell->Close();
}
BENCHMARK(BM_TerminalOutput)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
