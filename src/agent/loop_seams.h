// The turn loop's call into the ChatGPT backend's own compaction (its body
// is in agent/responses.cpp). The Claude Code runner is in
// agent/claude_code.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// --- System instructions and the run's tool context ------------------------

// systemInstructions and toolContext: agent/connections.h.
// withAutoReview: agent/auto_review.h.

// --- ChatGPT backend ------------------------------------------------------

// The Responses backend's own compaction of `older` (its raw output items);
// agent/responses.cpp.
core::Result<std::vector<RawItem>> remoteCompact(const core::Context& ctx, const std::vector<Message>& older,
                                                 std::string_view focus, const Config& cfg);

}  // namespace corvel::agent
