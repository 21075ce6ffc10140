// What the engine's tools share: the callbacks of the engine around them,
// the result of one call, argument decoding and the shell tool's command
// set-up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/process.h"

namespace corvel::agent {

// Called once, exactly when a tool begins its work (after any approval):
// stamps the start time and emits "tool_exec".
using StartAction = std::function<void()>;

// Asks whether a side effect may proceed: (run context, emitter, title,
// preview) → allowed. App::confirm in a run.
using ConfirmFunction =
    std::function<bool(const core::Context& ctx, const Emitter& emit, std::string_view title, std::string_view preview)>;

// The model's questions to the user: (run context, raw arguments, start
// action, emitter) → output text. App::askUser in a run.
using AskUserFunction = std::function<core::Result<std::string>(
    const core::Context& ctx, std::string_view args, const StartAction& start, const Emitter& emit)>;

// What the built-in tools ask of the engine around them. An empty confirm
// refuses every side effect; an empty askUser makes request_user_input fail.
struct BuiltinHost {
  ConfirmFunction confirm{};
  AskUserFunction askUser{};
};

// The result of one built-in tool call. The output is kept on failure too
// (a command's output with its exit status; an edit's diff when refused).
struct BuiltinResult {
  std::string output{};
  std::string diff{};
  std::optional<core::Error> err{};
};

// Prepares `cmd` to run a command line the way the shell tool does: the
// platform's shell, the workspace as its folder (through the project
// launcher when one is configured, with the context's workspace mode) and a
// process group of its own. Output sinks, cancellation and waits are the
// caller's.
void prepareShellCommand(platform::Command& cmd, const core::Context& ctx, std::string_view workspace,
                         std::string_view command);

// A tool call's arguments as a JSON object ("null" counts as an empty one).
core::Result<core::Json> decodeObject(std::string_view args);

}  // namespace corvel::agent
