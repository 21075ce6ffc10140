// The turn loop over a chat-completions or Responses connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

class App;

// Runs one tool call (App::executeTool unless a caller supplies another).
using ToolExecutor = std::function<ToolOutcome(const core::Context& ctx, std::string_view workspace,
                                               const Emitter& emit, const ToolCall& call)>;

// Runs a whole turn against an HTTP provider: passes of one model request
// each, tool calls fed back, steered and queued messages taken between
// passes, until the model stops and nothing more waits. `execute` replaces
// App::executeTool when set.
core::Status runCompatible(App& app, const core::Context& ctx, Config cfg, std::vector<Message> history,
                           Inbox inbox, const Emitter& emit, ToolExecutor execute = {});

// Tools that only read and may run side by side within one pass.
bool readOnlyTool(std::string_view name);

// A read-only call run ahead: its outcome and the events it emitted.
struct RecordedCall {
  ToolOutcome outcome;
  std::vector<Event> events;
};

// With two or more read-only calls among `calls`, runs each of them on its
// own thread at once and records its events; returns one entry per call,
// set only for the calls that ran ahead. With fewer, nothing runs.
std::vector<std::optional<RecordedCall>> executeReads(const core::Context& ctx, std::string_view workspace,
                                                      const std::vector<ToolCall>& calls,
                                                      const ToolExecutor& execute);

// The internal note that carries the TODO snapshot into a request (role
// "developer"); nullopt without a TODO list. It never enters the history.
std::optional<Message> turnContextNote(const Config& cfg);

}  // namespace corvel::agent
