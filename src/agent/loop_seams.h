// What the turn loop calls in pieces of the engine that are not written yet.
//
// Each declaration here is the interface the loop relies on, with a minimal
// stand-in body in loop_seams.cpp that keeps a run working end to end (no
// hooks, no auto-review, no native compaction, no Claude Code). The
// piece that owns a concern moves its declaration to its own header and
// replaces the stand-in; nothing in the loop changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/connections.h"
#include "agent/records.h"
#include "agent/todo_state.h"
#include "core/context.h"
#include "core/json.h"

namespace corvel::agent {

class App;

// --- System instructions and the run's tool context ------------------------

// systemInstructions and toolContext: agent/connections.h.
// In "auto" approval mode: the run's context with an approval policy whose
// reviewer is the auto-reviewer. `history` returns the run's current
// history without the system message.
core::Context withAutoReview(const core::Context& ctx, const Config& cfg, App& app,
                             std::function<std::vector<Message>()> history);

// --- ChatGPT backend ------------------------------------------------------

// The Responses backend's own compaction of `older` (its raw output items).
core::Result<std::vector<core::Json>> remoteCompact(const core::Context& ctx, const std::vector<Message>& older,
                                                    std::string_view focus, const Config& cfg);

// --- User hooks ------------------------------------------------------------

struct HookResult {
  bool blocked = false;
  std::string reason;
  std::string context;
  std::vector<std::string> notes;
};
// Runs the user's hooks for an event ("UserPromptSubmit", "Stop", …).
HookResult runHooks(const core::Context& ctx, std::string_view event, std::string_view subject,
                    const core::Json& payload);

// --- Other runners ---------------------------------------------------------

// A whole turn on a Claude Code connection.
core::Status runClaudeCode(App& app, const core::Context& ctx, Config cfg, std::vector<Message> history,
                           Inbox inbox, const Emitter& emit);

}  // namespace corvel::agent
