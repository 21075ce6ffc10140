// What every run sets up before it talks to a model: the system
// instructions and the tool context (its keys are in
// agent/tool_context.h), plus small operations on connections.
#pragma once

#include <string>
#include <string_view>

#include "agent/records.h"
#include "agent/tool_context.h"
#include "core/context.h"

namespace corvel::agent {

// The run's context with the workspace-mode flag (true in "yolo" mode), a
// copy of the Config, its panel handlers, recall function, TODO list,
// background tasks, grants and an approval policy (yolo as the workspace
// mode, no reviewer). The turn loop replaces the policy in "auto" mode.
core::Context toolContext(const core::Context& ctx, const Config& cfg);

// The full system instructions of a run: base rules by approval mode, user
// preferences, phone rules, the workspace's AGENTS.md, workspace and shell,
// TODO rules, memory rules and the tool-group paragraph. Reads
// CORVEL_LOCAL_PHONE, CORVEL_PROJECT_LAUNCHER and AGENTS.md afresh on each
// call; identical state gives identical text.
std::string systemInstructions(const Config& cfg);

// The rules for running on the user's phone; empty unless CORVEL_LOCAL_PHONE
// is exactly "1".
std::string mobileInstructions(const Config& cfg);

// A Config for this connection and workspace: ConnectionID, AuthProfile,
// Provider, BaseURL, Routing and Parameters copied; everything else (Model
// included) left empty for the caller.
Config ConfigOf(const Connection& c, std::string_view workspace);

// Whether the connection offers the model: AllModels, or an exact
// (case-sensitive) entry of Models.
bool Includes(const Connection& c, std::string_view model);

// The persistent-TODO rules block of the system instructions (the
// compaction summary request repeats it).
std::string persistentTodoRules(const Config& cfg);

}  // namespace corvel::agent
