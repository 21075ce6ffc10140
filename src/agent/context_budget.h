// How much of a model's window a conversation fills, estimated from byte
// lengths (no tokenizer): per-message estimates, the fixed overhead of a
// request, thresholds as fractions of the window, and the shortening of
// long tool outputs with a pointer that the recall tool resolves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"

namespace corvel::agent {

// Estimated tokens of one message: raw provider items alone when present,
// else (text bytes + 3) / 4 + 1024 per image + 4.
long long tokenEstimate(const Message& m);
// The sum of the messages' estimates.
long long tokenEstimate(const std::vector<Message>& messages);
// Estimated tokens of the system instructions plus the tool definitions.
long long ContextOverhead(const Config& cfg);

// R(W): W/8 within 1024..8192. The reserve of the thresholds, and (in
// bytes) the limit of a fresh tool output.
long long contextReserve(long long window);
// th(x): the smaller of W − R(W) and W·x.
long long contextThreshold(double x, const Config& cfg);
long long thresholdFor(double x, long long window);

// The output unchanged when it fits `limit` bytes or has no recall id;
// otherwise its head (2/3) and tail (1/3) around a marker naming the id.
// Never splits a UTF-8 character.
std::string shortenedOutput(std::string_view output, std::string_view recall_id, long long limit);

// A tool result as it enters the history: the output (and its error),
// shortened to the window's tool-output limit when the run has recall.
std::string inputToolOutput(const Config& cfg, const ToolOutcome& outcome);

struct Lightened {
  std::vector<Message> history;
  long long removedBytes = 0;  // 0: nothing changed
};
// Shortens old tool outputs (all but the last four messages, 2048 bytes
// and more) to 1 KiB with recall pointers into the transcript.
Lightened lightenHistory(const core::Context& ctx, const std::vector<Message>& history, const Config& cfg);

// The context gauge: usage, and the next compaction level and its point.
std::string TaskContextText(long long used, long long window, bool classic, std::string_view mark,
                            const Config& cfg);

// A token count in compact form: 999, 2k, 1000k, 2.3M.
std::string Tokens(long long n);

}  // namespace corvel::agent
