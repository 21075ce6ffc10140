// Unified diffs of two texts.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvel::platform {

// The unified diff of old and new with 3 lines of context, headed
// "--- a/<name>" and "+++ b/<name>" (no dates), or "" when the texts have
// the same lines. Lines end after each "\n"; a last line without one is
// given one, so the output never holds "\ No newline" markers. Fails only
// with the context's error: when it has already ended, or when it ends
// while a long diff is being worked out.
core::Result<std::string> UnifiedDiff(const core::Context& ctx, std::string_view name, std::string_view oldText,
                                      std::string_view newText);

}  // namespace corvel::platform
