// What the turn loop calls in pieces of the engine that are not written yet.
//
// Each declaration here is the interface the loop relies on, with a minimal
// stand-in body in loop_seams.cpp that keeps a run working end to end (no
// hooks, no compaction, a warm cache, tools that all fail as unknown). The
// piece that owns a concern moves its declaration to its own header and
// replaces the stand-in; nothing in the loop changes.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/auto_review.h"
#include "agent/connections.h"
#include "agent/records.h"
#include "agent/todo_state.h"
#include "core/context.h"
#include "core/json.h"

namespace corvel::agent {

class App;

// --- System instructions and the run's tool context ------------------------

// systemInstructions and toolContext: agent/connections.h.
// withAutoReview: agent/auto_review.h.

// --- Token budget ----------------------------------------------------------

// Estimated tokens of one message.
long long tokenEstimate(const Message& m);
// Estimated tokens of the system instructions plus the tool definitions.
long long ContextOverhead(const Config& cfg);
// th(x): the token count at fraction x of the model's window, never closer
// to the full window than the reserve.
long long contextThreshold(double x, const Config& cfg);
// A tool result as it enters the history (long outputs shortened).
std::string inputToolOutput(const Config& cfg, const ToolOutcome& outcome);

struct Lightened {
  std::vector<Message> history;
  long long removedBytes = 0;
};
// Shortens old tool outputs in the history (without system message).
Lightened lightenHistory(const core::Context& ctx, const std::vector<Message>& history, const Config& cfg);

struct Compacted {
  std::vector<Message> history;  // empty when nothing was compacted
  long long tokens = 0;
  bool compacted = false;
};
// Compacts the history (without system message) from `tokens` down; with
// `relaxed` any real reduction counts.
Compacted compactHistoryTo(const core::Context& ctx, const std::vector<Message>& history, long long tokens,
                           std::string_view instructions, bool forced, const Config& cfg, bool relaxed,
                           const Emitter& emit);
Compacted compactHistory(const core::Context& ctx, const std::vector<Message>& history, long long tokens,
                         std::string_view instructions, bool forced, const Config& cfg, const Emitter& emit);

// Stores a context window a provider reported for a connection and model.
void learnWindow(std::string_view connection_id, std::string_view model, long long window);

// --- Provider prompt cache -------------------------------------------------

// The chat's provider-cache record.
class ContextCache {
 public:
  // Notes a successful request at `now` for the configuration's identity.
  void record(std::chrono::system_clock::time_point now, const Config& cfg);

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point last_call_;
};
// Why the provider's prompt cache must be assumed cold; empty when warm.
std::string cacheStale(std::chrono::system_clock::time_point now, const Config& cfg);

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

// --- Tool images -----------------------------------------------------------

// The image, or a smaller re-encoding of it.
core::ImagePart compactToolImage(const core::ImagePart& image);

// --- Other runners ---------------------------------------------------------

// A whole turn on a Claude Code connection.
core::Status runClaudeCode(App& app, const core::Context& ctx, Config cfg, std::vector<Message> history,
                           Inbox inbox, const Emitter& emit);

}  // namespace corvel::agent
