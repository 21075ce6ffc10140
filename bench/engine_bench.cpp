// The engine's own cost around a model answer, measured against the fake
// chat-completions server on 127.0.0.1:
//
//  - per streamed token: one run whose answer arrives as many small text
//    deltas; the time per delta covers reading the event stream, decoding
//    each chunk, assembling the answer and emitting the "delta" event;
//  - per pass: one run over a 2,000-message history with a short answer;
//    the time covers building and encoding the request, the "history"
//    events (each a fresh copy of the history) and the token bookkeeping.
//
// Both include the fake server's share (it runs in this process, on its own
// threads: it reads and parses the request and writes the stream). The
// floor takes that share out: in each iteration, after the engine's run, a
// bare client posts the very request the engine sent and reads the same
// stream to its end, discarding it. `x_floor` is the engine's run over the
// floor's; `engine_ms` is the difference, the engine's own time per run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/app.h"
#include "agent/provider.h"
#include "common/history.h"
#include "common/model_floor.h"
#include "kit/fake_model_server.h"

namespace {

using namespace corvel;
using agent::Message;



// Runs `run` and then the floor in each iteration; the iteration time is
// the engine's run.
template <class Run>
void AgainstFloor(benchmark::State& state, const testkit::FakeModelServer& server, Run run) {
  double ours = 0, floor = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double o = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    floor += bench::BareRequestSeconds(server);
    state.ResumeTiming();
    ours += o;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = 1000 * floor / n;
  state.counters["engine_ms"] = 1000 * (ours - floor) / n;
  state.counters["x_floor"] = floor > 0 ? ours / floor : 0;
}

// Counts events without keeping them, as a caller's pump would queue them.
agent::Emitter counter(std::int64_t& events) {
  return [&events](std::string_view, const agent::EventValue&) { ++events; };
}

void BM_StreamedTokens(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  testkit::FakeModelServer server;
  server.SetDefaultReply(bench::StreamedTokens(tokens));

  agent::App app;
  const agent::Config cfg = bench::FakeModelConfig(server);
  std::int64_t events = 0;
  auto run = [&] {
    auto status = agent::runCompatible(app, core::Context(), cfg, {Message{.Role = "user", .Content = "hi"}}, {},
                                       counter(events));
    if (!status) state.SkipWithError(status.error().Message().c_str());
  };
  run();  // warm up: the connection, the allocator
  events = 0;
  AgainstFloor(state, server, run);
  state.SetItemsProcessed(state.iterations() * tokens);
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamedTokens)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The long history and the user's next prompt.
std::vector<Message> historyAndNextStep() {
  std::vector<Message> history = bench::LongHistory();
  history.push_back(Message{.Role = "user", .Content = "Next step, please."});
  return history;
}

void BM_PassWithLongHistory(benchmark::State& state) {
  testkit::FakeModelServer server;
  server.SetDefaultReply(testkit::Reply::Text("ok", 50000));
  agent::App app;
  const agent::Config cfg = bench::FakeModelConfig(server);
  const std::vector<Message> history = historyAndNextStep();
  std::int64_t events = 0;
  auto run = [&] {
    auto status = agent::runCompatible(app, core::Context(), cfg, history, {}, counter(events));
    if (!status) state.SkipWithError(status.error().Message().c_str());
  };
  run();
  events = 0;
  AgainstFloor(state, server, run);
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PassWithLongHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

// A pass with two tool rounds (a read-only pair side by side, then the
// answer) over the same history: what a tool round adds to a pass.
void BM_ToolRoundWithLongHistory(benchmark::State& state) {
  testkit::FakeModelServer server;
  agent::App app;
  const agent::Config cfg = bench::FakeModelConfig(server);
  const std::vector<Message> history = historyAndNextStep();
  auto execute = [](const core::Context&, std::string_view, const agent::Emitter&, const agent::ToolCall& call) {
    agent::ToolOutcome o;
    o.ID = call.ID;
    o.Name = call.Function.Name;
    o.Output = "contents";
    return o;
  };
  std::int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server.Enqueue(testkit::Reply::Stream({
        testkit::chunk::ToolCall(0, "a", "read_file", R"({"path":"a"})"),
        testkit::chunk::ToolCall(1, "b", "read_file", R"({"path":"b"})"),
        testkit::chunk::Finish("tool_calls"),
    }));
    server.Enqueue(testkit::Reply::Text("done", 50000));
    state.ResumeTiming();
    auto status = agent::runCompatible(app, core::Context(), cfg, history, {}, counter(events), execute);
    if (!status) state.SkipWithError(status.error().Message().c_str());
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ToolRoundWithLongHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
