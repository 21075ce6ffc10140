// The tool context: it carries a run's values to its tools under the keys
// below (each key is a distinct object; keys compare by address). Tools and
// guards read their state from the context, never from globals. The run's
// context is built by toolContext (agent/connections.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// One file that an edit or a patch writes, as the tool resolved it (links
// resolved, absolute): op "add" (a new file), "update" (its content
// replaced) or "delete"; `target` differs from `source` only for a move.
struct PlannedWrite {
  std::string op;
  std::string source;
  std::string target;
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
// The files whose writes an approval asks for: edit_file and apply_patch
// put them on the context they ask confirm with, so that the reviewer
// judges what the tool will write and never reads names back out of the
// question's text.
inline const core::ContextKey<std::vector<PlannedWrite>> plannedWritesContextKey;

}  // namespace corvel::agent
