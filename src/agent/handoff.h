// Handing a chat to another connection or model between two turns: the
// plan (what sending the conversation as it is would cost, who could write
// a summary instead and at which level of detail, and the recommended
// choice) and the texts and histories it is built from. Applying a choice
// is App::ApplyHandoff.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/accounts.h"
#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// The user's decision on a plan.
struct HandoffChoice {
  std::optional<RunIdentity> Target{};  // the target the user saw; checked when applying
  std::string Mode{};                   // "as_is" or "summary"
  std::string Summarizer{};             // a summarizer's ID
  std::string Level{};                  // a level's ID
  bool operator==(const HandoffChoice&) const = default;
};

// One level of detail of a summary.
struct HandoffLevel {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  long long Tokens = 0;  // estimated size of the level's text
  bool operator==(const HandoffLevel&) const = default;
};

// A candidate writer of the summary.
struct HandoffSummarizer {
  std::string ID{};  // "previous", "next", or the id an added one was given
  std::string Name{};
  bool Cached = false;  // the conversation is taken to be in its provider cache
  long long Window = 0;
  long long Tokens = 0;  // what it would read; filled for "previous" only
  std::string Note{};
  std::string Problem{};  // why it cannot summarise now
  bool operator==(const HandoffSummarizer&) const = default;
};

struct HandoffPlan {
  RunIdentity Target{};
  std::string From{};
  std::string To{};
  long long Window = 0;
  long long AsIsTokens = 0;
  std::string AsIsNote{};
  std::string AsIsProblem{};
  std::vector<HandoffSummarizer> Summarizers{};  // "previous", "next", then added ones
  std::vector<HandoffLevel> Levels{};
  HandoffChoice Recommended{};  // its Target is always absent
  std::string Reason{};
  // The configs of added summarizers by their ids; not serialised.
  std::map<std::string, Config> configs{};

  // Why the choice cannot be applied; "" when it can. The choice's Target
  // is not looked at.
  std::string Problem(const HandoffChoice& choice) const;
  // Offers another connection and model as a summarizer; ignored after six
  // added ones or for a connection already added.
  void AddSummarizer(std::string id, std::string name, std::string problem, Config cfg);
  // Moves the recommendation to a choice without a problem, if the
  // recommended one has one.
  void RecommendAvailable();
};

// What applying a choice gives: the new history, a note for the user and
// the summary ("" for "as_is").
struct HandoffResult {
  std::vector<Message> History{};
  std::string Note{};
  std::string Summary{};
};

// The identity a Config runs with; the model is left out for Claude Code.
RunIdentity runIdentity(const Config& cfg);

// Gives the previous model's configuration the state of the run it hands
// off from: context cache and key, TODO, recall, instructions, background
// tasks, grants, compaction style, tool filter and panel tool handlers.
void shareRunState(Config& previous, const Config& run);

// The plan for moving a chat from `previous` (absent when its connection is
// gone) to `target`, with the summarizers "previous" and "next". `items`
// is the chat's transcript.
HandoffPlan PlanHandoff(const std::optional<Config>& previous, const std::vector<Message>& history,
                        const std::vector<ChatItem>& items, std::string_view previous_name, const Config& target,
                        std::string_view target_name);

// `problem` when it is not empty; otherwise the problem of an account one
// of whose usage windows is used up and not yet reset, or "".
std::string HandoffAvailability(std::string_view problem, const AccountLimits& limits);

// The four levels, in order, with the token counts of their texts.
std::vector<HandoffLevel> handoffLevels(const std::vector<Message>& history, long long window);
// The conversation as text at a level, for a reader with that window.
std::string levelText(const std::vector<Message>& history, std::string_view level, long long window);
// A level's name in lower case, or the id itself when no level has it.
std::string levelName(std::string_view level);
// The history in a form any provider accepts: no usage counts, no
// reasoning, tool images moved into internal user messages after their
// tool result.
std::vector<Message> forProvider(const std::vector<Message>& history);

// Runs Claude Code once without tools on the prompt (resuming the config's
// session when it has one) and gives its answer.
core::Result<std::string> claudeHandoffNote(const core::Context& ctx, std::string_view prompt, const Config& cfg);

// JSON forms, with the plan's keys; a plan's configs are not written.
void to_json(core::OrderedJson& j, const HandoffChoice& c);
void to_json(core::OrderedJson& j, const HandoffLevel& l);
void to_json(core::OrderedJson& j, const HandoffSummarizer& s);
void to_json(core::OrderedJson& j, const HandoffPlan& p);
core::Status DecodeJSON(const core::Json& j, HandoffChoice& out);
core::Status DecodeJSON(const core::Json& j, HandoffLevel& out);
core::Status DecodeJSON(const core::Json& j, HandoffSummarizer& out);
core::Status DecodeJSON(const core::Json& j, HandoffPlan& out);

}  // namespace corvel::agent
