// What every run sets up before it talks to a model: the system
// instructions and the tool context, plus small operations on connections.
//
// The tool context carries a run's values to its tools under the keys below
// (each key is a distinct object; keys compare by address). Tools and guards
// read their state from the context, never from globals.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/context.h"

namespace corvel::agent {

// What an automatic review decided about one action.
struct ReviewVerdict {
  bool allowed = false;
  std::string reason{};  // may be empty
};

// An automatic reviewer: (run context, emitter, title, preview) → verdict.
using ReviewFunction = std::function<ReviewVerdict(const core::Context& ctx, const Emitter& emit,
                                                   std::string_view title, std::string_view preview)>;

// How the run's approvals are decided: at once in yolo mode, by the reviewer
// first when one is set ("auto" mode), otherwise by the user.
struct approvalPolicy {
  bool yolo = false;
  ReviewFunction review{};  // empty when no automatic review applies
};

// The recall function of a run (Config::Recall).
using RecallFunction = std::function<core::Result<std::vector<ChatItem>>(const core::Context&)>;

// Keys of the tool context. The workspace-mode flag lives under
// platform::workspaceModeKey.
inline const core::ContextKey<Config> configContextKey;
inline const core::ContextKey<PanelToolHandler> computerContextKey;  // may hold an empty function
inline const core::ContextKey<PanelToolHandler> terminalContextKey;
inline const core::ContextKey<PanelToolHandler> browserContextKey;
inline const core::ContextKey<RecallFunction> recallContextKey;
inline const core::ContextKey<std::shared_ptr<TodoState>> todoContextKey;  // may hold null
inline const core::ContextKey<std::shared_ptr<BackgroundTasks>> tasksContextKey;
inline const core::ContextKey<std::shared_ptr<PermissionGrants>> grantsContextKey;
inline const core::ContextKey<approvalPolicy> approvalContextKey;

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
