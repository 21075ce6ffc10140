// The turn loop's calls into the ChatGPT backend's own compaction and the
// Claude Code runner. The body of runClaudeCode in loop_seams.cpp keeps a
// run working end to end without that runner: a clear error for Claude
// Code connections.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/auto_review.h"
#include "agent/connections.h"
#include "agent/records.h"
#include "agent/todo_state.h"
#include "agent/user_hooks.h"
#include "core/context.h"
#include "core/json.h"

namespace corvel::agent {

class App;

// --- System instructions and the run's tool context ------------------------

// systemInstructions and toolContext: agent/connections.h.
// withAutoReview: agent/auto_review.h.

// --- ChatGPT backend ------------------------------------------------------

// The Responses backend's own compaction of `older` (its raw output items);
// agent/responses.cpp.
core::Result<std::vector<core::Json>> remoteCompact(const core::Context& ctx, const std::vector<Message>& older,
                                                    std::string_view focus, const Config& cfg);


// --- Other runners ---------------------------------------------------------

// A whole turn on a Claude Code connection.
core::Status runClaudeCode(App& app, const core::Context& ctx, Config cfg, std::vector<Message> history,
                           Inbox inbox, const Emitter& emit);

}  // namespace corvel::agent
