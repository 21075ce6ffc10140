// Context costs, each reported beside a peer measured in the same run:
//
//  - building one chat-completions request (body and encoding) for a
//    2,000-message history, against the JSON library building the same
//    request from the same messages and writing it (`x_library`);
//  - a recall search over a 50 MB transcript whose query matches nothing
//    (every item is read), against `grep -F -c` over the same text in a
//    file (`x_floor`).
//
// Each counter is the ratio of the two times; the machines are shared, so
// only the ratio means anything from run to run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "agent/chat_completions.h"
#include "agent/connections.h"
#include "agent/recall.h"
#include "common/history.h"
#include "core/json.h"
#include "kit/temp_dir.h"
#include "platform/process.h"

namespace {

using namespace corvel;
using Clock = std::chrono::steady_clock;
using agent::Message;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peer of the request: the JSON library alone building the same
// request from the history (each message's role, content, tool calls and
// call id; the tool list made once beforehand) and writing it out.
std::string LibraryRequest(const std::vector<Message>& history, const core::Json& tools, const std::string& model) {
  core::Json messages = core::Json::array();
  for (const Message& m : history) {
    core::Json wire = {{"role", m.Role}, {"content", m.Content}};
    if (!m.ToolCalls.empty()) {
      core::Json calls = core::Json::array();
      for (const auto& c : m.ToolCalls) {
        calls.push_back({{"id", c.ID},
                         {"type", "function"},
                         {"function", {{"name", c.Function.Name}, {"arguments", c.Function.Arguments}}}});
      }
      wire["tool_calls"] = std::move(calls);
    }
    if (!m.ToolCallID.empty()) wire["tool_call_id"] = m.ToolCallID;
    messages.push_back(std::move(wire));
  }
  const core::Json body = {{"model", model},
                           {"messages", std::move(messages)},
                           {"stream", true},
                           {"stream_options", {{"include_usage", true}}},
                           {"tools", tools}};
  return body.dump();
}

void BM_RequestFor2000Messages(benchmark::State& state) {
  agent::Config cfg;
  cfg.Provider = "compatible";
  cfg.BaseURL = "http://127.0.0.1:1/v1";
  cfg.Model = "bench-model";
  cfg.Workspace = "/tmp";
  const std::vector<Message> history = bench::LongHistory();
  std::size_t bytes = 0, peerBytes = 0;
  core::Json tools;
  {
    core::Json body = agent::chatRequestBody(history, true, cfg);  // warm-up
    tools = body["tools"];
    bytes = agent::encodeBody(&body, cfg.Provider)->bytes.size();
    peerBytes = LibraryRequest(history, tools, cfg.Model).size();
  }
  double build = 0, peer = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    core::Json body = agent::chatRequestBody(history, true, cfg);
    auto encoded = agent::encodeBody(&body, cfg.Provider);
    benchmark::DoNotOptimize(encoded->bytes.data());
    const auto t1 = Clock::now();
    std::string text = LibraryRequest(history, tools, cfg.Model);
    benchmark::DoNotOptimize(text.data());
    const auto t2 = Clock::now();
    build += seconds(t1 - t0);
    peer += seconds(t2 - t1);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["library_bytes"] = static_cast<double>(peerBytes);
  state.counters["x_library"] = peer > 0 ? build / peer : 0;
}
BENCHMARK(BM_RequestFor2000Messages)->Unit(benchmark::kMillisecond);

void BM_RecallSearch50MB(benchmark::State& state) {
  // 50 MB of tool outputs in 12,800 items of 4 KiB.
  std::vector<agent::ChatItem> items;
  std::string all;
  const std::size_t itemBytes = 4096, count = 50 * 1024 * 1024 / itemBytes;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    text.reserve(itemBytes);
    while (text.size() < itemBytes) text += "Compiling src/module" + std::to_string(i) + ".cpp [OK] Warnings: 0\n";
    text.resize(itemBytes);
    all += text;
    items.push_back(agent::ChatItem{.ID = std::to_string(i), .Kind = "tool", .Text = std::move(text)});
  }
  testkit::TempDir dir;
  const std::string file = dir / "archive.txt";
  std::ofstream(file, std::ios::binary).write(all.data(), static_cast<std::streamsize>(all.size()));

  const core::Context ctx = core::Context().WithValue(
      agent::recallContextKey,
      agent::RecallFunction([&items](const core::Context&) { return core::Result<std::vector<agent::ChatItem>>(items); }));
  const std::string args =
      core::Marshal(core::Json{{"action", "search"}, {"query", "Not In The Archive"}, {"id", ""}, {"offset", 0}, {"limit", 10}});
  auto grep = [&file] {
    platform::Command cmd("grep", {"grep", "-F", "-c", "-i", "not in the archive", file});
    cmd.capture_stdout = true;
    (void)cmd.Run();
  };
  (void)agent::recallConversation(ctx, args);  // warm-up
  grep();
  double search = 0, floor = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto page = agent::recallConversation(ctx, args);
    benchmark::DoNotOptimize(page);
    const auto t1 = Clock::now();
    grep();
    const auto t2 = Clock::now();
    search += seconds(t1 - t0);
    floor += seconds(t2 - t1);
  }
  state.counters["x_floor"] = floor > 0 ? search / floor : 0;
  state.counters["search_ms"] = search * 1000 / static_cast<double>(state.iterations());
  state.counters["grep_ms"] = floor * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecallSearch50MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
