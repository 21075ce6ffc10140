// A long chat history for the engine benchmarks: 2,000 messages of user
// prompts, assistant answers with a tool call, and tool results (with the
// characters the JSON conventions escape), in turn.
#pragma once

#include <string>
#include <vector>

#include "agent/records.h"

namespace corvel::bench {

inline std::vector<agent::Message> LongHistory() {
  std::vector<agent::Message> history;
  history.reserve(2001);
  const std::string prose(600, 'x');
  for (int i = 0; i < 2000; ++i) {
    switch (i % 3) {
      case 0:
        history.push_back({.Role = "user", .Content = "Request " + std::to_string(i) + ": " + prose});
        break;
      case 1:
        history.push_back({.Role = "assistant",
                           .Content = "Reading it.",
                           .ToolCalls = {{.ID = "call_" + std::to_string(i),
                                          .Function = {.Name = "read_file", .Arguments = R"({"path":"src/a.cpp"})"}}}});
        break;
      default:
        history.push_back({.RecallID = "0123456789abcdef",
                           .Role = "tool",
                           .Content = "line <1> & more\n" + prose,
                           .ToolCallID = "call_" + std::to_string(i - 1)});
    }
  }
  return history;
}

}  // namespace corvel::bench
