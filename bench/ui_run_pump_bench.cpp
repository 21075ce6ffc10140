// A streamed answer of 100,000 tokens from the fake chat-completions
// server on 127.0.0.1, run by the engine on a worker thread:
//
//  - the pump: the run with every event queued in the desktop's event
//    pump and applied on the UI thread (the main thread, running its event
//    loop), which appends the deltas to the transcript item as the run
//    controller does;
//  - the engine alone, its events counted and dropped (a peer, not a floor:
//    the pump's batching can make the whole run quicker than it);
//  - the bare stream: the same request read to its end by a bare client
//    (the fake server's and the transport's share of both).
//
// All three run in each iteration. Counters: `x_engine` is the pump's time
// over the engine alone's, `engine_x_bare` the engine alone's over the bare
// stream's (the fake server's and the transport's share of both); `batches`
// is the number of deliveries per run; `max_apply_ms` is the longest single
// delivery on the UI thread.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/app.h"
#include "agent/provider.h"
#include "common/model_floor.h"
#include "kit/fake_model_server.h"
#include "ui/shell/event_pump.h"

namespace {

using namespace corvel;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTokens = 100000;

struct Stream {
  testkit::FakeModelServer server;
  agent::App app;
  agent::Config cfg = bench::FakeModelConfig(server);
  Stream() { server.SetDefaultReply(bench::StreamedTokens(kTokens)); }
  core::Status run(const agent::Emitter& emitter) {
    return agent::runCompatible(app, core::Context(), cfg, {agent::Message{.Role = "user", .Content = "hi"}}, {},
                                emitter);
  }
};

Stream& stream() {
  static Stream s;
  return s;
}

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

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
  std::int64_t events = 0;
  auto count = [&events](std::string_view, const agent::EventValue&) { ++events; };
  (void)once();  // warm-up
  (void)s.run(count);
  batches = 0;
  longest = {};
  int runs = 0;
  double pumped = 0, alone = 0, bare = 0;
  for (auto _ : state) {
    auto t0 = SteadyClock::now();
    if (auto st = once(); !st) state.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(text.size());
    const double p = secondsSince(t0);
    state.PauseTiming();
    // The engine alone and the bare stream, alternated with the pump in each
    // iteration.
    t0 = SteadyClock::now();
    if (auto st = s.run(count); !st) state.SkipWithError(st.error().Message().c_str());
    alone += secondsSince(t0);
    bare += bench::BareRequestSeconds(s.server);
    state.ResumeTiming();
    pumped += p;
    ++runs;
  }
  const double n = std::max(1, runs);
  state.SetItemsProcessed(state.iterations() * kTokens);
  // The pump over the engine alone, the engine alone over the bare stream.
  state.counters["x_engine"] = alone > 0 ? pumped / alone : 0;
  state.counters["engine_x_bare"] = bare > 0 ? alone / bare : 0;
  state.counters["engine_ms"] = 1000 * alone / n;
  state.counters["bare_stream_ms"] = 1000 * bare / n;
  state.counters["batches"] = double(batches) / std::max(1, runs);
  state.counters["max_apply_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_ThroughThePump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
