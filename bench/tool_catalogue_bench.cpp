// The tool list is rebuilt for every request and every availability check:
// a request's chat-completions list over a long history with many tool
// calls, the Responses list, and one availability check. Each is timed
// beside a floor in the same loop, alternately, and reports
// `ratio_to_floor`: for a list, a copy of the finished list (every node and
// text the list must allocate); for the check, a lookup of the name in a
// hash set of every tool's name (the least a check by name does), a
// thousand checks a sample.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "agent/tools_catalogue.h"
#include "common/alternate.h"

namespace {

using namespace corvel::agent;

PanelToolHandler panel() {
  return [](const corvel::core::Context&, std::string_view, std::string_view)
             -> corvel::core::Result<PanelToolResult> { return PanelToolResult{}; };
}

Config withGroups() {
  Config cfg;
  cfg.Provider = "compatible";
  cfg.Browser = panel();
  cfg.Terminal = panel();
  return cfg;
}

std::vector<Message> historyWithCalls(int calls) {
  std::vector<Message> history;
  history.push_back(Message{.Role = "user", .Content = "fix the build"});
  history.push_back(Message{.Role = "assistant",
                            .ToolCalls = {ToolCall{.ID = "s", .Function = {"tool_search", R"({"group":"panel_terminal"})"}}}});
  for (int i = 0; i < calls; ++i) {
    const char* name = i % 3 == 0 ? "terminal_read" : (i % 3 == 1 ? "read_file" : "shell");
    history.push_back(Message{.Role = "assistant",
                              .ToolCalls = {ToolCall{.ID = std::to_string(i), .Function = {name, R"({"path":"a"})"}}}});
    history.push_back(Message{.Role = "tool", .Content = "output", .ToolCallID = std::to_string(i)});
  }
  return history;
}

// Our list beside a copy of it.
template <class Make>
void BesideCopy(benchmark::State& state, Make make) {
  const std::vector<corvel::core::Json> made = make();
  state.counters["ratio_to_floor"] = corvel::bench::Alternate(
      state, [&] { benchmark::DoNotOptimize(make()); },
      [&] {
        std::vector<corvel::core::Json> copy = made;
        benchmark::DoNotOptimize(copy);
      });
}

// Argument: tool calls in the history.
void BM_ChatTools(benchmark::State& state) {
  const Config cfg = withGroups();
  const std::vector<Message> history = historyWithCalls(static_cast<int>(state.range(0)));
  BesideCopy(state, [&] { return chatTools(history, cfg); });
}
BENCHMARK(BM_ChatTools)->Arg(0)->Arg(1000)->UseManualTime();

void BM_ResponsesTools(benchmark::State& state) {
  const Config cfg = withGroups();
  BesideCopy(state, [&] { return responsesTools(cfg); });
}
BENCHMARK(BM_ResponsesTools)->UseManualTime();

void BM_ToolAvailable(benchmark::State& state) {
  const Config cfg = withGroups();
  std::unordered_set<std::string> names;
  for (const auto& tool : allToolDefinitions(cfg)) {
    const auto& fn = tool.contains("function") ? tool["function"] : tool;
    names.insert(fn.value("name", ""));
  }
  const std::string name = "browser_read";
  if (!names.contains(name) || !toolAvailable(cfg, name)) return state.SkipWithError("browser_read is not in the catalogue");
  constexpr int kChecks = 1000;
  state.counters["ratio_to_floor"] = corvel::bench::Alternate(
      state,
      [&] {
        for (int i = 0; i < kChecks; ++i) benchmark::DoNotOptimize(toolAvailable(cfg, name));
      },
      [&] {
        for (int i = 0; i < kChecks; ++i) benchmark::DoNotOptimize(names.contains(name));
      });
  state.SetItemsProcessed(state.iterations() * kChecks);
}
BENCHMARK(BM_ToolAvailable)->UseManualTime();

}  // namespace
