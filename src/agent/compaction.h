// Compaction: replaces the older part of a long history by a summary
// while every user request stays word for word, the latest exchanges stay
// as they are and the ones before them survive as abbreviated lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// The marker that began summaries of an earlier format.
inline constexpr std::string_view kOldSummaryMarker = "[Conversation summary \u2014 the context was compacted";

struct Compacted {
  std::vector<Message> history;  // empty when nothing was compacted
  long long tokens = 0;
  bool compacted = false;
};

// Compacts the history (without system message) counted at `tokens`.
// Unless `forced`, nothing happens under th(0.4). Without `relaxed` the
// result must fit the smaller of half the size and 15% of the window;
// with it, any reduction below nine tenths counts. Failures leave the
// history alone and reach the user as "context_note" events only.
Compacted compactHistoryTo(const core::Context& ctx, const std::vector<Message>& history, long long tokens,
                           std::string_view instructions, bool forced, const Config& cfg, bool relaxed,
                           const Emitter& emit);
// compactHistoryTo with the strict budget.
Compacted compactHistory(const core::Context& ctx, const std::vector<Message>& history, long long tokens,
                         std::string_view instructions, bool forced, const Config& cfg, const Emitter& emit);

// A handoff summary of `messages` by the chat's own model, within
// `budget` tokens.
core::Result<std::string> summarizeConversation(const core::Context& ctx, const std::vector<Message>& messages,
                                                std::string_view focus, long long budget, const Config& cfg);

struct CompactSplit {
  std::vector<Message> older;   // everything before the recent part
  std::vector<Message> recent;  // at most three exchanges, kept as they are
  std::string abbreviated;      // one line per message just before `recent`
};
// Splits a history for a compaction budget in tokens.
CompactSplit compactParts(const std::vector<Message>& history, long long budget);

// A user message typed by the user (not internal, not an old summary).
bool userRequest(const Message& m);
// The user requests of the messages, in order, as fresh messages; also
// the user messages held in raw Responses items.
std::vector<Message> retainedRequests(const std::vector<Message>& messages);
// Whether both lists hold the same user requests (texts and images).
bool sameRequests(const std::vector<Message>& a, const std::vector<Message>& b);

}  // namespace corvel::agent
