// A streamed answer of 100,000 tokens from the fake chat-completions
// server on 127.0.0.1, run by the engine on a worker thread:
//
//  - the floor: the engine alone, its events counted and dropped;
//  - the pump: the same run with every event queued in the desktop's event
//    pump and applied on the UI thread (the main thread, running its event
//    loop), which appends the deltas to the transcript item as the run
//    controller does.
//
// Counters: `x_floor` is the pump's time over the floor's, both measured in
// the same run; `batches` is the number of deliveries per run; `max_apply_ms`
// is the longest single delivery on the UI thread and `max_apply_frames`
// that time in frames of 1/60 s (below 1: the UI thread never blocked for a
// frame).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/app.h"
#include "agent/provider.h"
#include "kit/fake_model_server.h"
#include "ui/shell/event_pump.h"

namespace {

using namespace corvel;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTokens = 100000;

struct Stream {
  testkit::FakeModelServer server;
  agent::App app;
  agent::Config cfg;
  Stream() {
    std::vector<std::string> chunks;
    chunks.reserve(kTokens + 2);
    for (int i = 0; i < kTokens; ++i) chunks.push_back(testkit::chunk::Text(" tok"));
    chunks.push_back(testkit::chunk::Finish("stop"));
    chunks.push_back(testkit::chunk::Usage(100));
    server.SetDefaultReply(testkit::Reply::Stream(chunks));
    cfg.Provider = "compatible";
    cfg.BaseURL = server.BaseURL();
    cfg.Model = "bench-model";
    cfg.Workspace = "/tmp";
  }
  core::Status run(const agent::Emitter& emitter) {
    return agent::runCompatible(app, core::Context(), cfg, {agent::Message{.Role = "user", .Content = "hi"}}, {},
                                emitter);
  }
};

Stream& stream() {
  static Stream s;
  return s;
}

double floorNanos = 0;

void BM_EngineAlone(benchmark::State& state) {
  Stream& s = stream();
  std::int64_t events = 0;
  auto count = [&events](std::string_view, const agent::EventValue&) { ++events; };
  (void)s.run(count);  // warm-up
  auto start = SteadyClock::now();
  int runs = 0;
  for (auto _ : state) {
    if (auto st = s.run(count); !st) state.SkipWithError(st.error().Message().c_str());
    ++runs;
  }
  floorNanos = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / std::max(1, runs);
  state.SetItemsProcessed(state.iterations() * kTokens);
}
BENCHMARK(BM_EngineAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_ThroughThePump(benchmark::State& state) {
  Stream& s = stream();
  QObject target;
  std::string text;
  std::size_t batches = 0;
  SteadyClock::duration longest{};
  auto pump = corvel::ui::EventPump::Make(&target, [&](std::vector<agent::Event>& batch) {
    auto began = SteadyClock::now();
    ++batches;
    for (auto& e : batch) {
      if (e.kind == "delta") text += std::get<std::string>(e.value);
    }
    longest = std::max(longest, SteadyClock::now() - began);
  });
  auto once = [&] {
    text.clear();
    core::Status result;
    std::atomic<bool> done{false};
    std::jthread worker([&] {
      result = s.run(pump->Emitter());
      done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 5);
    worker.join();
    pump->Flush();
    return result;
  };
  (void)once();  // warm-up
  batches = 0;
  longest = {};
  auto start = SteadyClock::now();
  int runs = 0;
  for (auto _ : state) {
    if (auto st = once(); !st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(text.size());
    ++runs;
  }
  const double nanos = std::chrono::duration<double, std::nano>(SteadyClock::now() - start).count() / std::max(1, runs);
  state.SetItemsProcessed(state.iterations() * kTokens);
  if (floorNanos > 0) state.counters["x_floor"] = nanos / floorNanos;
  state.counters["batches"] = double(batches) / std::max(1, runs);
  const double ms = std::chrono::duration<double, std::milli>(longest).count();
  state.counters["max_apply_ms"] = ms;
  state.counters["max_apply_frames"] = ms / (1000.0 / 60.0);
}
BENCHMARK(BM_ThroughThePump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication::setDesktopSettingsAware(false);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
