/*
 * Works out what moving a chat to another model would cost, which model could write a summary
 * instead, and runs Claude Code when it is the one to write. PlanHandoff converts the history with
 * forProvider, sizes it against the target's window, measures the text of each level and derives a
 * recommendation from those numbers. HandoffPlan::Problem judges a choice by what the plan holds
 * at that moment, so summarizers and their problems have to be filled in before RecommendAvailable
 * is called. One member table per record serves both writing and reading, which keeps the JSON
 * keys of the two directions the same.
 */
#include "agent/handoff.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "agent/claude_code.h"
#include "agent/context_budget.h"
#include "agent/context_cache.h"
#include "agent/endpoints.h"
#include "agent/output_buffer.h"
#include "core/core.h"
#include "core/text.h"

namespace corvel::agent {
namespace {

using core::Json;
using core::OrderedJson;

// Views are enough here because the entries of kLevels point at string literals, which live as
// long as the program.
struct levelInfo {
  std::string_view id, name, description;
};

// The order is part of the logic: firstFitting and RecommendAvailable take the first level that
// works, so the fuller ones must come first. The ids are also compared as literals in levelText
// and named as fallbacks in PlanHandoff.
constexpr std::array<levelInfo, 4> kLevels{{
    {"everything", "Everything", "Messages, tool calls and their results."},
    {"no_outputs", "Without tool outputs", "Messages and tool calls, without command outputs or file contents."},
    {"messages", "Messages only", "Your messages and the answers, without tool calls."},
    {"recent", "Recent exchanges", "Only the latest exchanges; earlier ones stay reachable through recall."},
}};

// Claude Code picks up its own session and reads only what happened since.
bool resumesSession(const Config& target) {
  // A session without a positive mark does not count, since the mark is what tells old items from
  // new ones.
  return target.Provider == "claudecode" && !target.Session.empty() && target.SessionMark > 0;
}

// Tokens of the items from the session mark on (0 when there are none).
long long meanwhileTokens(const std::vector<ChatItem>& items, long long mark) {
  // With 3 items and a mark of 5 nothing is new. The check also keeps the iterator below from
  // running past the end.
  if (mark >= static_cast<long long>(items.size())) return 0;
  std::vector<ChatItem> meanwhile(items.begin() + mark, items.end());
  // Four bytes count as one token and the 1 rounds up: 10 bytes give 10 / 4 + 1 = 3.
  return static_cast<long long>(itemsText(meanwhile).size()) / 4 + 1;
}

// The result points into `levels` and is valid only while that vector is left unchanged; null
// means that no level has the id.
const HandoffLevel* findLevel(const std::vector<HandoffLevel>& levels, std::string_view id) {
  for (const HandoffLevel& l : levels) {
    if (l.ID == id) return &l;
  }
  return nullptr;
}

// The first level (in order) whose text fits 8/10 of the window; "" when
// none does or the window is unknown.
std::string firstFitting(const std::vector<HandoffLevel>& levels, long long window) {
  if (window <= 0) return {};
  for (const HandoffLevel& l : levels) {
    // HandoffPlan::Problem applies the same limit, so a level picked here passes there for the
    // same window. A window of 50000 admits up to 40000 tokens.
    if (l.Tokens <= window * 8 / 10) return l.ID;
  }
  return {};
}

}  // namespace

// --- Records ------------------------------------------------------------------

RunIdentity runIdentity(const Config& cfg) {
  // Two Claude Code configs on the same connection and profile compare equal even when their
  // models differ.
  return RunIdentity{.Provider = cfg.Provider,
                     .ConnectionID = cfg.ConnectionID,
                     .AuthProfile = cfg.AuthProfile,
                     .Model = cfg.Provider == "claudecode" ? std::string() : cfg.Model};
}

// Provider, connection, model and session are left alone, as they are what makes this the previous
// model. New per-run state has to be added here by hand, or the previous config keeps its old
// value.
void shareRunState(Config& previous, const Config& run) {
  // PlanHandoff reads this cache to judge whether the previous model is still warm, so the sharing
  // affects a plan only when it happens first.
  previous.Cache = run.Cache;
  previous.ContextKey = run.ContextKey;
  previous.Todo = run.Todo;
  previous.Recall = run.Recall;
  previous.UserInstructions = run.UserInstructions;
  previous.Tasks = run.Tasks;
  previous.Grants = run.Grants;
  previous.ClassicCompaction = run.ClassicCompaction;
  previous.ToolAllowed = run.ToolAllowed;
  previous.Computer = run.Computer;
  previous.Terminal = run.Terminal;
  previous.Browser = run.Browser;
  previous.Phone = run.Phone;
  previous.Packages = run.Packages;
  previous.ProjectTools = run.ProjectTools;
}

namespace {

using core::Member;
constexpr auto kSet = core::Written::WhenSet;

// An absent target is left out without kSet, so a recommended as-is choice is written as just its
// mode.
constexpr auto kChoice = std::tuple{Member{"target", &HandoffChoice::Target}, Member{"mode", &HandoffChoice::Mode},
                                    Member{"summarizer", &HandoffChoice::Summarizer, kSet},
                                    Member{"level", &HandoffChoice::Level, kSet}};

constexpr auto kLevel = std::tuple{Member{"id", &HandoffLevel::ID}, Member{"name", &HandoffLevel::Name},
                                   Member{"description", &HandoffLevel::Description},
                                   Member{"tokens", &HandoffLevel::Tokens}};

constexpr auto kSummarizer = std::tuple{
    Member{"id", &HandoffSummarizer::ID},         Member{"name", &HandoffSummarizer::Name},
    Member{"cached", &HandoffSummarizer::Cached}, Member{"window", &HandoffSummarizer::Window},
    Member{"tokens", &HandoffSummarizer::Tokens}, Member{"note", &HandoffSummarizer::Note},
    Member{"problem", &HandoffSummarizer::Problem, kSet}};

// A decoded plan has an empty configs map. AddSummarizer counts and compares the entries there, so
// on such a plan its limit and duplicate check start from nothing.
constexpr auto kPlan = std::tuple{
    Member{"target", &HandoffPlan::Target},
    Member{"from", &HandoffPlan::From},
    Member{"to", &HandoffPlan::To},
    Member{"window", &HandoffPlan::Window},
    Member{"asIsTokens", &HandoffPlan::AsIsTokens},
    Member{"asIsNote", &HandoffPlan::AsIsNote},
    Member{"asIsProblem", &HandoffPlan::AsIsProblem, kSet},
    Member{"summarizers", &HandoffPlan::Summarizers},
    Member{"levels", &HandoffPlan::Levels},
    Member{"recommended", &HandoffPlan::Recommended},
    Member{"reason", &HandoffPlan::Reason}};

}  // namespace

void to_json(OrderedJson& j, const HandoffChoice& c) { EncodeMembers(j, c, kChoice); }
void to_json(OrderedJson& j, const HandoffLevel& l) { EncodeMembers(j, l, kLevel); }
void to_json(OrderedJson& j, const HandoffSummarizer& s) { EncodeMembers(j, s, kSummarizer); }
void to_json(OrderedJson& j, const HandoffPlan& p) { EncodeMembers(j, p, kPlan); }

core::Status DecodeJSON(const Json& j, HandoffChoice& out) { return DecodeMembers(j, out, "handoff choice", kChoice); }
core::Status DecodeJSON(const Json& j, HandoffLevel& out) {
  return DecodeMembers(j, out, "handoff plan entry", kLevel);
}
core::Status DecodeJSON(const Json& j, HandoffSummarizer& out) {
  return DecodeMembers(j, out, "handoff plan entry", kSummarizer);
}
core::Status DecodeJSON(const Json& j, HandoffPlan& out) { return DecodeMembers(j, out, "handoff plan", kPlan); }

// --- Texts and levels -------------------------------------------------------------

std::vector<Message> forProvider(const std::vector<Message>& history) {
  // Works on copies, so the caller's history keeps its usage and reasoning. The result can be
  // shorter or longer than the input: messages that held just reasoning go, and a tool message
  // with images becomes two.
  std::vector<Message> out;
  out.reserve(history.size());
  for (const Message& original : history) {
    Message m = original;
    m.Usage = 0;
    m.UsageEstimated = false;
    m.CachedTokens.reset();
    m.ReasoningContent.clear();
    m.ReasoningDetails.clear();
    if (!m.Responses.empty()) {
      std::erase_if(m.Responses, [](const RawItem& item) {
        // The key is found in any letter case. Items that are not objects, or whose type is not a
        // string, are kept.
        const Json* type = core::Field(item.Value(), "type");
        return type != nullptr && type->is_string() && type->get<std::string>() == "reasoning";
      });
      // Nothing is left to send once the reasoning is gone. A message with tool calls has to stay,
      // because the results after it answer them.
      if (m.Responses.empty() && m.Content.empty() && m.ToolCalls.empty()) continue;
    }
    std::vector<core::ImagePart> moved;
    // The images have to be taken out before m is moved into the result below.
    if (m.Role == "tool" && !m.Images.empty()) moved = std::exchange(m.Images, {});
    out.push_back(std::move(m));
    if (!moved.empty()) {
      // Being internal, this line shows up in levelText at "everything" and at no other level.
      Message images = internalMessage("user", "[Images returned by the preceding tool call]");
      images.Images = std::move(moved);
      out.push_back(std::move(images));
    }
  }
  return out;
}

// `window` matters for "recent" alone; the other levels cover the whole history. An id outside the
// four gives the same text as "no_outputs", because it matches none of the comparisons.
std::string levelText(const std::vector<Message>& history, std::string_view level, long long window) {
  const bool everything = level == "everything";
  const bool recent = level == "recent";
  std::size_t start = 0;
  if (recent) {
    // Three tenths of the reader's window: 1000 gives 300 tokens.
    const long long budget = window * 3 / 10;
    long long sum = 0;
    start = history.size();
    // Walks back from the newest message and stops at the first that does not fit, so the tail has
    // no gaps. If the newest one alone is too large, the text is empty. Tool results at the front
    // of the tail are then skipped, since the call they answer lies outside it.
    while (start > 0 && sum + tokenEstimate(history[start - 1]) <= budget) {
      sum += tokenEstimate(history[--start]);
    }
    while (start < history.size() && history[start].Role == "tool") ++start;
  }
  std::string out;
  for (std::size_t i = start; i < history.size(); ++i) {
    // Other roles, such as "system", match no branch and leave no trace in the text.
    const Message& m = history[i];
    if (m.Role == "tool") {
      if (everything || recent) out += fmt::format("RESULT: {}\n\n", m.Content);
    } else if (m.Role == "user") {
      if (!m.Internal || everything) out += fmt::format("USER: {}\n\n", m.Content);
    } else if (m.Role == "assistant") {
      // An assistant message that only calls tools has no content and gets no ASSISTANT line.
      if (!m.Content.empty()) out += fmt::format("ASSISTANT: {}\n\n", m.Content);
      if (level != "messages") {
        for (const ToolCall& c : m.ToolCalls) out += fmt::format("TOOL {}({})\n\n", c.Function.Name, c.Function.Arguments);
      }
    }
  }
  return out;
}

std::vector<HandoffLevel> handoffLevels(const std::vector<Message>& history, long long window) {
  std::vector<HandoffLevel> out;
  for (const levelInfo& l : kLevels) {
    // Builds the full text just to measure it, so the count agrees with what levelText gives for
    // the same window. An empty text still counts as 1 token.
    const auto size = static_cast<long long>(levelText(history, l.id, window).size());
    out.push_back(HandoffLevel{.ID = std::string(l.id),
                               .Name = std::string(l.name),
                               .Description = std::string(l.description),
                               .Tokens = size / 4 + 1});
  }
  return out;
}

std::string levelName(std::string_view level) {
  for (const levelInfo& l : kLevels) {
    if (l.id == level) return core::ToLowerAscii(l.name);
  }
  return std::string(level);
}

// --- The plan ---------------------------------------------------------------------

HandoffPlan PlanHandoff(const std::optional<Config>& previous, const std::vector<Message>& history,
                        const std::vector<ChatItem>& items, std::string_view previous_name, const Config& target,
                        std::string_view target_name) {
  const auto now = ContextCache::Clock::now();
  const long long w = ModelContextWindow(target);
  HandoffPlan plan{.Target = runIdentity(target),
                   .From = std::string(previous_name),
                   .To = std::string(target_name),
                   .Window = w};

  const std::vector<Message> converted = forProvider(history);
  const bool resumes = resumesSession(target);
  if (resumes) {
    // The session already holds the earlier turns, so the size of the whole history plays no part
    // here.
    plan.AsIsTokens = meanwhileTokens(items, target.SessionMark);
    plan.AsIsNote = fmt::format("{} resumes its own session and reads only what happened meanwhile (~{} tokens).",
                                plan.To, Tokens(plan.AsIsTokens));
    // A window of 200000 allows 80000 tokens of new exchanges.
    if (plan.AsIsTokens > w * 4 / 10) {
      plan.AsIsProblem = "The exchanges since this session last ran are too large: choose a summary.";
    }
  } else {
    // The overhead depends on the target's config and is added before the comparison, since it
    // takes up room in the same window.
    plan.AsIsTokens = tokenEstimate(converted) + ContextOverhead(target);
    plan.AsIsNote = fmt::format(
        "Sends the whole conversation (~{} tokens) to {}, which has none of it in cache: its first request reads "
        "all of it at full price.",
        Tokens(plan.AsIsTokens), plan.To);
    if (plan.AsIsTokens > contextThreshold(0.9, target)) {
      plan.AsIsProblem = fmt::format("This conversation (~{} tokens) does not fit in {}'s {} window: choose a summary.",
                                     Tokens(plan.AsIsTokens), plan.To, Tokens(w));
    }
  }
  plan.Levels = handoffLevels(converted, w);

  // The previous model is listed even when it cannot write; its Problem then says why.
  HandoffSummarizer prev{.ID = "previous", .Name = plan.From};
  if (!previous) {
    prev.Problem = plan.From + " is not available any more.";
  } else if (previous->Provider == "claudecode" && previous->Session.empty()) {
    prev.Problem = plan.From + " has no session for this conversation.";
  } else {
    prev.Window = ModelContextWindow(*previous);
    if (previous->Cache) {
      if (previous->Provider == "openai" && previous->AccountID.empty()) {
        // Without the account the identity cannot be compared: the time of
        // the last call decides alone.
        const auto last = previous->Cache->snapshot().lastCall;
        // A default time point means that no call was recorded, which must not pass for a recent
        // one.
        prev.Cached = last != ContextCache::Clock::time_point{} && now - last < std::chrono::hours(1);
      } else {
        // An empty answer from cacheStale means the cache still counts as warm.
        prev.Cached = cacheStale(now, *previous).empty();
      }
    }
    // Measured on the stored history, not the converted one that the levels are built from.
    prev.Tokens = tokenEstimate(history);
    if (previous->Provider == "claudecode") {
      // A session counts as cached whatever its age, so Problem accepts it at every level.
      prev.Cached = true;
      prev.Note = "Writes in its retained session. Provider cache availability and billing may vary.";
    } else if (prev.Cached) {
      prev.Note = "May reuse the previous request's cache. Provider retention and billing are not guaranteed.";
    } else {
      prev.Note = "Its cache has probably expired: it reads the conversation again at full price.";
    }
  }
  // Pushed as a copy, since the recommendation below still reads prev. This entry must come before
  // "next", because RecommendAvailable tries them in order.
  plan.Summarizers.push_back(prev);
  plan.Summarizers.push_back(HandoffSummarizer{
      .ID = "next",
      .Name = plan.To,
      .Window = w,
      .Note = "Has no cache for this conversation: reads the chosen level at full price."});

  // Comes before the test for small conversations, so a resumable session is recommended up to its
  // own, larger limit.
  if (resumes && plan.AsIsProblem.empty()) {
    plan.Recommended = HandoffChoice{.Mode = "as_is"};
    plan.Reason = plan.AsIsNote;
  } else if (plan.AsIsProblem.empty() && plan.AsIsTokens <= std::min<long long>(w * 25 / 100, 60000)) {
    // Small means at most a quarter of the window and at most 60000 tokens: a window of 200000
    // allows 50000, one of 1000000 stops at 60000.
    plan.Recommended = HandoffChoice{.Mode = "as_is"};
    plan.Reason = fmt::format(
        "The conversation is small (~{} tokens): sending it as is costs little and keeps every detail.",
        Tokens(plan.AsIsTokens));
  } else if (!prev.Problem.empty()) {
    std::string level = firstFitting(plan.Levels, w);
    // With an unknown window nothing counts as fitting. Problem still rejects the choice named
    // here, which lets RecommendAvailable look for another.
    if (level.empty()) level = "recent";
    plan.Recommended = HandoffChoice{.Mode = "summary", .Summarizer = "next", .Level = level};
    plan.Reason = fmt::format("{} is not available: {} summarizes the richest part of the conversation it can read.",
                              plan.From, plan.To);
  } else {
    // A warm model works from what it holds, so its window is not checked; a cold one gets the
    // fullest level it can read.
    std::string level = prev.Cached ? "everything" : firstFitting(plan.Levels, prev.Window);
    if (level.empty()) level = "everything";
    plan.Recommended = HandoffChoice{.Mode = "summary", .Summarizer = "previous", .Level = level};
    plan.Reason = fmt::format(
        "{} writes the summary from what it already holds; {} then starts from it with the recent exchanges word "
        "for word.",
        plan.From, plan.To);
  }
  return plan;
}

// The checks go from mode to summarizer to level, and the first that fails gives the message.
std::string HandoffPlan::Problem(const HandoffChoice& choice) const {
  if (choice.Mode == "as_is") return AsIsProblem;
  if (choice.Mode != "summary") return "Choose whether to continue as is or summarize first.";
  auto s = std::ranges::find(Summarizers, choice.Summarizer, &HandoffSummarizer::ID);
  if (s == Summarizers.end()) return "Choose who summarizes.";
  if (!s->Problem.empty()) return s->Problem;
  // Returns before the level is looked up, so a cached summarizer is accepted even with an unknown
  // or empty level.
  if (s->Cached) return {};
  const HandoffLevel* level = findLevel(Levels, choice.Level);
  if (level == nullptr) return "Choose a level.";
  // An unknown window (0) is refused here rather than taken as unlimited.
  if (s->Window > 0 && level->Tokens <= s->Window * 8 / 10) return {};
  return fmt::format("{} cannot read ~{} tokens: its window is {}.", s->Name, Tokens(level->Tokens),
                     Tokens(s->Window));
}

void HandoffPlan::AddSummarizer(std::string id, std::string name, std::string problem, Config cfg) {
  // "previous" and "next" have no entry in configs, so they neither count towards the six nor take
  // part in the comparison of connections.
  if (configs.size() >= 6) return;
  for (const auto& [_, added] : configs) {
    if (added.ConnectionID == cfg.ConnectionID) return;
  }
  // The id is copied and the window read here because the next statement moves both id and cfg
  // away.
  HandoffSummarizer s{.ID = id, .Name = std::move(name), .Window = ModelContextWindow(cfg), .Problem = std::move(problem)};
  configs.insert_or_assign(std::move(id), std::move(cfg));
  Summarizers.push_back(std::move(s));
}

void HandoffPlan::RecommendAvailable() {
  // A working recommendation keeps its choice and its Reason.
  if (Problem(Recommended).empty()) return;
  // Every level of one summarizer is tried before the next summarizer, so who writes weighs more
  // than how much is read.
  for (const HandoffSummarizer& s : Summarizers) {
    for (const HandoffLevel& l : Levels) {
      HandoffChoice choice{.Mode = "summary", .Summarizer = s.ID, .Level = l.ID};
      if (Problem(choice).empty()) {
        Recommended = std::move(choice);
        Reason = s.Name + " can read this level; the other default is currently unavailable.";
        return;
      }
    }
  }
  // Reason keeps its earlier text here. If sending as is has a problem too, the recommendation
  // stays as it was and Problem goes on explaining it.
  if (AsIsProblem.empty()) Recommended = HandoffChoice{.Mode = "as_is"};
}

std::string HandoffAvailability(std::string_view problem, const AccountLimits& limits) {
  if (!problem.empty()) return std::string(problem);
  const auto now = std::chrono::system_clock::now();
  for (const AccountLimitWindow& w : limits.Windows) {
    if (w.Remaining() != 0) continue;
    // An unset reset time is taken as not yet reset. One in the past means the figures are out of
    // date, so the window does not block.
    if (w.ResetAt == std::chrono::system_clock::time_point{} || w.ResetAt > now) {
      return "The account's " + w.Label + " usage limit is exhausted.";
    }
  }
  return {};
}

// --- Applying ---------------------------------------------------------------------

core::Result<std::string> claudeHandoffNote(const core::Context& ctx, std::string_view prompt, const Config& cfg) {
  std::vector<std::string> extra = {"--tools", ""};
  // The model name "default" is not passed on; without the flag Claude Code uses its own setting.
  if (!cfg.Model.empty() && cfg.Model != "default") {
    extra.push_back("--model");
    extra.push_back(cfg.Model);
  }
  if (!cfg.Session.empty()) {
    extra.push_back("--resume");
    extra.push_back(cfg.Session);
  }
  auto child = claudeCommand(ctx, cfg.Workspace, extra);
  if (!child) return core::Unexpected(child.error());
  claudeChild& c = **child;

  // Both sinks run on the command's I/O thread; the lock orders them with
  // the reads below.
  constexpr std::size_t maxLine = 64 * 1024 * 1024;
  // The callbacks hold these locals by reference, so Wait() has to finish before this function
  // returns.
  std::mutex mu;
  outputBuffer errors;
  std::string partial;
  bool reading = true;  // until the first result line or an overlong line
  std::optional<core::Result<std::string>> answer;
  // Runs with mu already held and must not lock it again. Lines that do not decode or have another
  // type are passed over.
  auto line = [&](std::string_view text) {
    auto e = decodeClaudeEvent(text);
    if (!e || e->Type != "result") return;
    reading = false;
    if (e->IsError) {
      answer = core::Failure(core::TruncateText(e->Result, 300));
    } else {
      answer = e->Result;
    }
  };
  // The pipe and both sinks have to be set before Start().
  c.Cmd().input_pipe = true;
  c.Cmd().on_stdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    // Output after the result is dropped, so partial stops growing.
    if (!reading) return;
    partial.append(chunk);
    std::size_t nl;
    while (reading && (nl = partial.find('\n')) != std::string::npos) {
      // The view points into partial, so the line is erased only after it was handled. A chunk
      // "a\nb" handles "a" and leaves "b" for the next chunk.
      line(std::string_view(partial).substr(0, nl));
      partial.erase(0, nl + 1);
    }
    // Without a line feed the buffer would grow without bound. Giving up leaves no answer, and the
    // error comes from the end of the function.
    if (partial.size() > maxLine) reading = false;
    if (!reading) partial.clear();
  };
  c.Cmd().on_stderr = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    errors.Write(chunk);
  };
  if (auto st = c.Start(); !st) return core::Unexpected(st.error());

  // Failures to write or wait are not reported by themselves; the outcome is judged by what
  // arrived on the two outputs.
  Message request{.Role = "user", .Content = std::string(prompt)};
  (void)c.Cmd().WriteInput(claudePrompt("", request) + "\n");
  c.Cmd().CloseInput();
  (void)c.Wait();

  std::lock_guard lock(mu);
  if (reading && !partial.empty()) line(partial);  // a last line without a line feed
  // An answer wins over whatever was printed on stderr.
  if (answer) return *answer;
  std::string err(core::TrimSpace(errors.String()));
  if (!err.empty()) return core::Failure(core::TruncateText(err, 300));
  return core::Failure("Claude Code ended without an answer");
}

}  // namespace corvel::agent
