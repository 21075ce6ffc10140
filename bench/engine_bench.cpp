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
// floor is that share: in each iteration, before or after the engine's run
// in turn, a bare client posts the very request the engine sent and reads
// the same stream to its end, discarding it. `x_floor` is the engine's
// median run over the floor's median.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/app.h"
#include "agent/provider.h"
#include "common/history.h"
#include "common/median.h"
#include "common/model_floor.h"
#include "kit/fake_model_server.h"

namespace {

using namespace corvel;
using agent::Message;

// Runs `run` and `floor` (each returns its seconds) in each iteration,
// each first in turn; the iteration time is the engine's run.
template <class Run, class Floor>
void AgainstFloor(benchmark::State& state, Run run, Floor floor) {
  std::vector<double> ours, floors;
  for (auto _ : state) {
    const bool floorFirst = ours.size() % 2 == 1;
    if (floorFirst) floors.push_back(floor());
    const double o = run();
    if (!floorFirst) floors.push_back(floor());
    ours.push_back(o);
    state.SetIterationTime(o);
  }
  state.counters["floor_ms"] = 1000 * bench::Median(floors);
  state.counters["x_floor"] = bench::Median(ours) / bench::Median(floors);
}

// The seconds `f` takes.
template <class F>
double Timed(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
  AgainstFloor(state, [&] { return Timed(run); }, [&] { return bench::BareRequestSeconds(server); });
  state.SetItemsProcessed(state.iterations() * tokens);
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StreamedTokens)->Arg(2000)->Unit(benchmark::kMillisecond)->UseManualTime();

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
  AgainstFloor(state, [&] { return Timed(run); }, [&] { return bench::BareRequestSeconds(server); });
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PassWithLongHistory)->Unit(benchmark::kMillisecond)->UseManualTime();

// A pass with two tool rounds (a read-only pair side by side, then the
// answer) over the same history: what a tool round adds to a pass. The
// floor posts the pass's last request twice, answered as the two requests
// of the pass were (the first request lacks only the tool round's three
// short messages).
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
  auto answers = [&server] {
    server.Enqueue(testkit::Reply::Stream({
        testkit::chunk::ToolCall(0, "a", "read_file", R"({"path":"a"})"),
        testkit::chunk::ToolCall(1, "b", "read_file", R"({"path":"b"})"),
        testkit::chunk::Finish("tool_calls"),
    }));
    server.Enqueue(testkit::Reply::Text("done", 50000));
  };
  std::int64_t events = 0;
  auto run = [&] {
    answers();
    return Timed([&] {
      auto status = agent::runCompatible(app, core::Context(), cfg, history, {}, counter(events), execute);
      if (!status) state.SkipWithError(status.error().Message().c_str());
    });
  };
  auto floor = [&] {
    answers();
    return bench::BareRequestSeconds(server) + bench::BareRequestSeconds(server);
  };
  run();  // warm up
  events = 0;
  AgainstFloor(state, run, floor);
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ToolRoundWithLongHistory)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace
