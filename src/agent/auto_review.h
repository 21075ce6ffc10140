// The auto-reviewer: in the "auto" approval mode a second model decides the
// approval requests of a chat. Obviously safe workspace edits pass without
// a model call; everything else is shown to the reviewer with the chat's
// transcript and a JSON description of the planned action, and the reviewer
// answers with a JSON verdict. Whatever it does not allow goes to the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "agent/tool_context.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

class App;
struct TerminalTarget;

// The longest one review may take, requests and tool runs included.
inline constexpr std::chrono::seconds kReviewTimeLimit{60};
// The reviewer's conversation restarts once its estimate passes this.
inline constexpr long long kReviewSessionTokens = 50'000;
// The model that reviews "openai" chats while the account offers it.
inline constexpr std::string_view kReviewModel = "codex-auto-review";

// The reviewer's conversation of one chat, kept in memory with the chat so
// that later reviews only send what the chat added since.
class ReviewSession {
 public:
  // Held for the whole of one review: reviews of one chat never overlap.
  std::timed_mutex mu;
  // The instructions as the system message, then user, assistant and tool
  // messages.
  std::vector<Message> messages;
  // Chat history messages already shown to the reviewer.
  std::size_t seen = 0;
  // Content of the first history message when the history was last seen.
  std::string first;
  // The dedicated review model has answered in this session.
  bool ownModel = false;
  // The session has held a conversation at some time.
  bool started = false;

  struct Update {
    std::string excerpt;
    bool restarted = false;
  };
  // Moves the session on to `history` (the chat without its system
  // message): restarts when the session is empty, the history no longer
  // continues it or the conversation grew too large; returns the excerpt
  // of what the reviewer has not seen yet. The caller holds `mu`.
  Update update(const std::vector<Message>& history);
};

// Whether the approval is a workspace edit that needs no review: the
// question is "Apply changes to <names>?" and `writes` (the tool's own list
// of what it writes) adds or updates files only, each in place, at a path
// that (links resolved) stays in the workspace, has no element that begins
// with "." (".git", ".github/…", ".bashrc", ".config/…") and leads into none
// of the program's own files (`programPaths`); and once the files stand no
// folder from a file's up to the workspace is a Git directory by Git's own
// test; and no file is one that Git's settings (those of the workspace's
// repository and of each file's, includes followed, as git itself reads
// them) make it read or run: included settings files, the hooks folder,
// attributes and excludes files, programs that settings start. Without
// `writes` nothing is obviously safe.
bool obviouslySafe(std::string_view workspace, std::string_view question, const std::vector<PlannedWrite>* writes,
                   std::string_view dataDir = {});

// The planned action as the reviewer sees it: an indented JSON document
// with "cwd", "tool", "command" or "request" and "details", and the chat's
// grants. For a terminal call whose target is known (`terminal`), "tool" is
// "terminal", "cwd" the target's folder and "program" what the text is
// typed to.
std::string plannedAction(std::string_view question, std::string_view detail, const Config& cfg,
                          const TerminalTarget* terminal = nullptr);

// One line per user, assistant, tool call and tool result message, each cut
// to its limit; system messages and internal notes are left out.
std::string reviewExcerpt(const std::vector<Message>& messages);

// Reads the reviewer's verdict from the first "{" to the last "}" of its
// answer.
core::Result<ReviewVerdict> parseReview(std::string_view answer);

// The read-only tools the reviewer may call: read_file, list_directory and
// recall, as the core catalogue defines them.
std::vector<core::Json> reviewTools();

// The reviewer's system text.
std::string autoReviewInstructions();

// One review: the chat's session (or a fresh one), the reviewer's
// configuration derived from the chat's, the transcript excerpt and planned
// action, up to three rounds of read-only tool calls and one retry of an
// unreadable answer. `ctx` is the run's context (its grants apply to the
// reviewer's tools); the whole review ends after `limit`.
core::Result<ReviewVerdict> autoReview(App& app, const core::Context& ctx, const std::vector<Message>& history,
                                       std::string_view question, std::string_view detail, Config cfg,
                                       std::chrono::nanoseconds limit = kReviewTimeLimit);

// The review function of a run: obviously safe edits pass silently; other
// requests are announced with "Reviewing the action…" and reviewed. A failed
// review refuses with its reason, which sends the request to the user.
// `cfg` is copied; `history` is read at each call and returns the run's
// messages without the system message.
ReviewFunction autoReviewer(App& app, Config cfg, std::function<std::vector<Message>()> history,
                            std::chrono::nanoseconds limit = kReviewTimeLimit);

// The run's context with an approval policy whose reviewer is the
// auto-reviewer (used by the turn loop in "auto" mode).
core::Context withAutoReview(const core::Context& ctx, const Config& cfg, App& app,
                             std::function<std::vector<Message>()> history);

}  // namespace corvel::agent
