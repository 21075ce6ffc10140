// The recall tool: search and read the chat's saved transcript (the
// caller's items, fetched through Config::Recall), including what
// compaction and lightening removed from the model's context.
#pragma once

#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// Largest answer, in bytes of JSON.
inline constexpr std::size_t kRecallPageBytes = 8192;
// Most text bytes of one read page.
inline constexpr std::size_t kRecallReadBytes = 7680;

// The searchable text of a transcript item: tool name and arguments, text,
// failure, diff and a count of its images.
std::string recallText(const ChatItem& item);

// Runs one recall call with its raw JSON arguments; the JSON page, or the
// error the model reads.
core::Result<std::string> recallConversation(const core::Context& ctx, std::string_view args);

// Unicode lower case (invalid bytes are kept as they are).
std::string lowerText(std::string_view text);
// The same into `out`, reusing its storage.
void lowerInto(std::string& out, std::string_view text);

}  // namespace corvel::agent
