// The tools the engine runs itself: read_file, list_directory, edit_file,
// shell, checkpoint and update_todo, plus the routing of the other
// engine-side tool names to the code that owns them.
#pragma once

#include <string_view>

#include "agent/records.h"
#include "agent/tool_host.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// Runs one engine-side tool call in the workspace. Reads the run's Config,
// TODO list and workspace-mode flag from the tool context of `ctx`. Never
// throws; every failure is the result's err, whose message the model reads.
BuiltinResult runTool(const core::Context& ctx, std::string_view workspace, const StartAction& start,
                      const Emitter& emit, const ToolCall& call, const BuiltinHost& host);

}  // namespace corvel::agent
