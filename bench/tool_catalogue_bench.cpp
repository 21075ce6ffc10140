// The tool list is rebuilt for every request and every availability check:
// a request's chat-completions list over a long history with many tool
// calls, the Responses list, and one availability check.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/tools_catalogue.h"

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

void BM_ChatTools(benchmark::State& state) {
  const Config cfg = withGroups();
  const std::vector<Message> history = historyWithCalls(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(chatTools(history, cfg));
}
BENCHMARK(BM_ChatTools)->Arg(0)->Arg(1000);

void BM_ResponsesTools(benchmark::State& state) {
  const Config cfg = withGroups();
  for (auto _ : state) benchmark::DoNotOptimize(responsesTools(cfg));
}
BENCHMARK(BM_ResponsesTools);

void BM_ToolAvailable(benchmark::State& state) {
  const Config cfg = withGroups();
  for (auto _ : state) benchmark::DoNotOptimize(toolAvailable(cfg, "browser_read"));
}
BENCHMARK(BM_ToolAvailable);

}  // namespace
