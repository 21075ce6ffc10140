// Start-up of the desktop program on the offscreen platform: the time from
// starting `corvel` to its window's first turn of the event loop (the "window"
// line of the developer log), reported as `x_floor`, its ratio to starting
// `corvel -h` (the process with its libraries, no window) measured in the
// same run; and the resident memory after a second of idling, in KiB.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kit/temp_dir.h"
#include "platform/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using corvel::platform::Command;

std::string Program() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "corvel").string();
}

std::vector<std::string> Env(const std::string& home) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("XDG_", 0) == 0) continue;
    out.push_back(entry);
  }
  out.push_back("QT_QPA_PLATFORM=offscreen");
  out.push_back("XDG_CONFIG_HOME=" + home + "/config");
  out.push_back("XDG_CACHE_HOME=" + home + "/cache");
  return out;
}

double FloorSeconds(const std::string& home) {
  auto once = [&] {
    Command c(Program(), {Program(), "-h"});
    c.env = Env(home);
    auto start = SteadyClock::now();
    (void)c.Run();
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  };
  once();
  double best = 1e9;
  for (int i = 0; i < 5; ++i) best = std::min(best, once());
  return best;
}

struct Start {
  double seconds = 0;
  long rssKiB = 0;
};

// Starts the program, waits for its window line, optionally measures its
// memory after a second, then ends it with SIGTERM.
Start StartOnce(const std::string& home, const std::string& workspace, bool measureMemory) {
  std::atomic<bool> shown{false};
  std::string seen;
  Command c(Program(), {Program(), "-workspace", workspace, "-dev"});
  c.env = Env(home);
  c.on_stderr = [&](std::string_view chunk) {
    seen.append(chunk);
    if (seen.find("app    window ") != std::string::npos) shown = true;
  };
  auto start = SteadyClock::now();
  if (!c.Start()) return {};
  while (!shown && SteadyClock::now() - start < 30s) std::this_thread::sleep_for(200us);
  Start out;
  out.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (measureMemory) {
    std::this_thread::sleep_for(1s);
    std::ifstream status("/proc/" + std::to_string(c.Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) out.rssKiB = std::stol(line.substr(6));
    }
  }
  (void)c.Signal(SIGTERM);
  (void)c.Wait();
  return out;
}

void BM_StartToFirstFrame(benchmark::State& state) {
  corvel::testkit::TempDir home, ws;
  const double floor = FloorSeconds(home.path());
  StartOnce(home.path(), ws.path(), false);  // warm: fonts, caches, the state file
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    Start s = StartOnce(home.path(), ws.path(), false);
    state.SetIterationTime(s.seconds);
    total += s.seconds;
    ++n;
  }
  state.counters["x_floor"] = (total / n) / floor;
  state.counters["floor_ms"] = floor * 1000;
}
BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleResidentMemory(benchmark::State& state) {
  corvel::testkit::TempDir home, ws;
  StartOnce(home.path(), ws.path(), false);
  long rss = 0;
  for (auto _ : state) {
    Start s = StartOnce(home.path(), ws.path(), true);
    state.SetIterationTime(s.seconds);
    rss = s.rssKiB;
  }
  state.counters["rss_KiB"] = double(rss);
}
BENCHMARK(BM_IdleResidentMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
