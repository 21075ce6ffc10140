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
// given one, so the output never holds "\ No newline" markers. Minimal for
// ordinary edits; very different texts get a valid diff that may change
// more lines than needed, in time close to linear. Fails only
// with the context's error: when it has already ended, or when it ends
// while a long diff is being worked out.
core::Result<std::string> UnifiedDiff(const core::Context& ctx, std::string_view name, std::string_view oldText,
                                      std::string_view newText);

// UnifiedDiff with the given cost limit (at least 1) for its search in
// place of the one derived from the texts' size: past that many rounds a
// search splits at the furthest point it reached, giving a valid but
// possibly longer diff. Lets tests reach that path with small texts.
core::Result<std::string> UnifiedDiffWithCostLimit(const core::Context& ctx, std::string_view name,
                                                   std::string_view oldText, std::string_view newText,
                                                   int costLimit);

}  // namespace corvel::platform
