// Handoff plans and their application, against the fake model server and
// the fake `claude` program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>

#include "agent/app.h"
#include "agent/claude_code.h"
#include "agent/context_budget.h"
#include "agent/context_cache.h"
#include "agent/context_windows.h"
#include "agent/test_support.h"
#include "agent/handoff.h"
#include "agent/todo_state.h"
#include "core/core.h"
#include "kit/event_log.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeModelServer;
using testkit::Reply;

// A connection of its own for every config, with the given window.
Config withWindow(std::string provider, long long window, std::string model = "m") {
  Config cfg{.Provider = std::move(provider), .Model = std::move(model), .Workspace = "/tmp"};
  cfg.ConnectionID = "conn-" + core::Identifier().substr(0, 12);
  // The window is stored under connection and model together, and ModelContextWindow finds it
  // again through the config. With a shared ID, a second config of the same model would overwrite
  // the first one's window.
  learnWindow(cfg.ConnectionID, cfg.Model, window);
  return cfg;
}

Message user(std::string text) { return Message{.Role = "user", .Content = std::move(text)}; }
Message assistant(std::string text) { return Message{.Role = "assistant", .Content = std::move(text)}; }
// A user message whose estimate is exactly `tokens` (at least 5).
Message userOf(long long tokens) { return user(std::string(static_cast<std::size_t>(4 * (tokens - 4)), 'x')); }

// Adds up the estimates message by message. The tests compare this sum with the plan's own
// numbers, which come from estimating the whole history at once, so the two ways of counting have
// to agree.
long long estimateOf(const std::vector<Message>& h) {
  long long n = 0;
  for (const Message& m : h) n += tokenEstimate(m);
  return n;
}

// A history whose as-is size for `target` is exactly `tokens`.
std::vector<Message> historyOf(const Config& target, long long tokens) {
  // PlanHandoff adds the overhead again, so the sum lands exactly on `tokens`. The value must
  // exceed the overhead by at least 5, the smallest size userOf can make.
  return {userOf(tokens - ContextOverhead(target))};
}

// One message of each kind goes through the four levels. The system message appears in none of the
// texts, and the internal user message only in "everything".
TEST(HandoffLevels, EachLevelWritesItsPartOfTheConversation) {
  Message call = assistant("looking");
  call.ToolCalls = {ToolCall{.ID = "c1", .Function = {.Name = "read_file", .Arguments = R"({"path":"a"})"}}};
  const std::vector<Message> history = {
      Message{.Role = "system", .Content = "sys"},
      user("fix it"),
      Message{.Internal = true, .Role = "user", .Content = "wake up"},
      call,
      Message{.Role = "tool", .Content = "contents", .ToolCallID = "c1"},
      assistant("done"),
  };
  // The cases stand in the order of kLevels, because the loop below matches them with the levels
  // by index.
  struct Case {
    std::string level, text;
  } cases[] = {
      {"everything",
       "USER: fix it\n\nUSER: wake up\n\nASSISTANT: looking\n\nTOOL read_file({\"path\":\"a\"})\n\nRESULT: "
       "contents\n\nASSISTANT: done\n\n"},
      {"no_outputs", "USER: fix it\n\nASSISTANT: looking\n\nTOOL read_file({\"path\":\"a\"})\n\nASSISTANT: done\n\n"},
      {"messages", "USER: fix it\n\nASSISTANT: looking\n\nASSISTANT: done\n\n"},
      {"recent",
       "USER: fix it\n\nASSISTANT: looking\n\nTOOL read_file({\"path\":\"a\"})\n\nRESULT: contents\n\nASSISTANT: "
       "done\n\n"},
  };
  // A window of 200000 gives "recent" 60000 tokens, so the whole conversation fits. Its text then
  // differs from "everything" only by the missing internal message.
  const auto levels = handoffLevels(history, 200000);
  // Stops the test on a wrong count, since the loop would otherwise index past the cases.
  ASSERT_EQ(levels.size(), 4u);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    SCOPED_TRACE(cases[i].level);
    EXPECT_EQ(levels[i].ID, cases[i].level);
    EXPECT_EQ(levelText(history, cases[i].level, 200000), cases[i].text);
    EXPECT_EQ(levels[i].Tokens, static_cast<long long>(cases[i].text.size()) / 4 + 1);
  }
  EXPECT_EQ(levels[1].Name, "Without tool outputs");
  EXPECT_EQ(levelName("no_outputs"), "without tool outputs");
  EXPECT_EQ(levelName("other"), "other");
}

TEST(HandoffLevels, RecentTakesTheTailThatFitsAndNeverStartsWithAToolResult) {
  // A window of 1000 gives the recent level 300 tokens: the tail that fits
  // starts with a tool result, which is left out.
  Message call = assistant("");
  call.ToolCalls = {ToolCall{.ID = "c", .Function = {.Name = "shell", .Arguments = "{}"}}};  // 6 tokens
  const std::vector<Message> history = {
      userOf(100), call, Message{.Role = "tool", .Content = std::string(4 * (293 - 4), 'r'), .ToolCallID = "c"},
      assistant("after")};  // 293 + 6 tokens
  // The budget is 300. Walking back, "after" takes 6 and the result 293, which makes 299; the
  // call's 6 would make 305 and stays out. The tail now begins with the tool result, which is
  // skipped as well, so only the last answer is left.
  EXPECT_EQ(levelText(history, "recent", 1000), "ASSISTANT: after\n\n");
  // The budget is now 1020 * 3 / 10 = 306, so the 305 tokens up to the call fit and the result
  // keeps its call. The first message's 100 tokens still do not.
  EXPECT_EQ(levelText(history, "recent", 1020), "TOOL shell({})\n\nRESULT: " + history[2].Content + "\n\nASSISTANT: after\n\n");

  const std::vector<Message> huge = {user("hi"), userOf(400)};
  // The newest message needs 400 tokens and the budget is 300, so the walk stops at once. The
  // short "hi" before it would fit but is not reached, because the tail may not have gaps.
  EXPECT_EQ(levelText(huge, "recent", 1000), "");
  // An empty text still counts as one token, from 0 / 4 + 1.
  EXPECT_EQ(handoffLevels(huge, 1000)[3].Tokens, 1);
}

TEST(HandoffForProvider, DropsReasoningAndUsageAndMovesToolImages) {
  Message reasoned = assistant("answer");
  reasoned.Usage = 900;
  reasoned.UsageEstimated = true;
  reasoned.CachedTokens = 300;
  reasoned.ReasoningContent = "hmm";
  reasoned.ReasoningDetails = {Json{{"type", "reasoning.text"}}};
  // Just the first of these is reasoning. The message item and the bare string, which has no type
  // at all, must both survive in their order.
  reasoned.Responses = {agent::RawItem(Json{{"type", "reasoning"}, {"id", "rs"}}), agent::RawItem(Json{{"type", "message"}}),
                        agent::RawItem(Json("odd"))};
  Message onlyReasoning{.Role = "assistant"};
  // The key is in capitals on purpose: the item must be recognised as reasoning in any letter
  // case, which leaves this message empty and drops it.
  onlyReasoning.Responses = {agent::RawItem(Json{{"TYPE", "reasoning"}})};
  Message shot{.Role = "tool", .Content = "shot", .ToolCallID = "c"};
  shot.Images = {core::ImagePart{"image/png", "AAAA"}};

  const auto out = forProvider({user("go"), reasoned, onlyReasoning, shot, assistant("ok")});
  // Five messages go in, the one with nothing but reasoning is dropped and the tool image adds a
  // message of its own, so the count is five again.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[1].Usage, 0);
  EXPECT_FALSE(out[1].UsageEstimated);
  EXPECT_FALSE(out[1].CachedTokens);
  EXPECT_EQ(out[1].ReasoningContent, "");
  EXPECT_TRUE(out[1].ReasoningDetails.empty());
  EXPECT_THAT(out[1].Responses, ElementsAre(agent::RawItem(Json{{"type", "message"}}), agent::RawItem(Json("odd"))));
  EXPECT_EQ(out[2].Role, "tool");
  // The images are moved rather than copied: the tool result loses them and the message after it
  // carries them.
  EXPECT_TRUE(out[2].Images.empty());
  EXPECT_TRUE(out[3].Internal);
  EXPECT_EQ(out[3].Role, "user");
  EXPECT_EQ(out[3].Content, "[Images returned by the preceding tool call]");
  EXPECT_EQ(out[3].Images, shot.Images);
  EXPECT_EQ(out[4].Content, "ok");
}

// Both limits are tested at the last size that passes and one token above it. For a window of
// 200000 the quarter, 50000, is the smaller limit; for 1000000 the quarter would be 250000, so the
// fixed 60000 decides.
TEST(HandoffPlan, SmallConversationsGoAsIsUpToAQuarterOfTheWindowAndAt60000) {
  struct Case {
    long long window, tokens;
    std::string mode;
  } cases[] = {
      {200000, 50000, "as_is"},  {200000, 50001, "summary"},  // 25% of the window
      {1000000, 60000, "as_is"}, {1000000, 60001, "summary"},  // capped at 60000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}", c.tokens, c.window));
    Config target = withWindow("compatible", c.window);
    // This model has no cache and no problem, so once the conversation is too large the plan asks
    // it for a summary.
    Config previous = withWindow("compatible", 200000);
    auto history = historyOf(target, c.tokens);
    HandoffPlan plan = PlanHandoff(previous, history, {}, "Old", target, "New");
    // Checks historyOf as well: the boundary cases mean something only if the size is exact to the
    // token.
    EXPECT_EQ(plan.AsIsTokens, c.tokens);
    EXPECT_EQ(plan.Window, c.window);
    EXPECT_EQ(plan.Recommended.Mode, c.mode);
    EXPECT_FALSE(plan.Recommended.Target);
    if (c.mode == "as_is") {
      EXPECT_EQ(plan.Reason, fmt::format("The conversation is small (~{} tokens): sending it as is costs little and "
                                         "keeps every detail.",
                                         Tokens(c.tokens)));
    }
  }
}

TEST(HandoffPlan, SummarizersAndTheRecommendationWhenTheConversationIsLarge) {
  Config target = withWindow("compatible", 200000);
  auto history = historyOf(target, 100000);
  // Together with the 100000 tokens this is above the 50000 that count as small but below nine
  // tenths of the window. Sending as is would be possible, yet a summary is recommended.
  history.push_back(assistant("ok"));

  // The previous connection was deleted: "next" summarizes what it can read.
  HandoffPlan gone = PlanHandoff(std::nullopt, history, {}, "Old", target, "New");
  ASSERT_EQ(gone.Summarizers.size(), 2u);
  EXPECT_EQ(gone.Summarizers[0].ID, "previous");
  EXPECT_EQ(gone.Summarizers[0].Problem, "Old is not available any more.");
  EXPECT_EQ(gone.Summarizers[1].ID, "next");
  EXPECT_EQ(gone.Summarizers[1].Window, 200000);
  EXPECT_EQ(gone.Summarizers[1].Note, "Has no cache for this conversation: reads the chosen level at full price.");
  // The full text is about 100000 tokens, and a window of 200000 lets a summarizer read 160000, so
  // the first level already fits.
  EXPECT_EQ(gone.Recommended, (HandoffChoice{.Mode = "summary", .Summarizer = "next", .Level = "everything"}));
  EXPECT_EQ(gone.Reason, "Old is not available: New summarizes the richest part of the conversation it can read.");

  // A warm previous model writes from its cache, at the richest level.
  Config warm = withWindow("compatible", 50000);
  warm.Cache = std::make_shared<ContextCache>();
  // Recording a call at the present moment is what makes the cache count as warm; an empty cache
  // object would not be enough.
  warm.Cache->record(ContextCache::Clock::now(), warm);
  HandoffPlan cached = PlanHandoff(warm, history, {}, "Old", target, "New");
  EXPECT_TRUE(cached.Summarizers[0].Cached);
  EXPECT_EQ(cached.Summarizers[0].Tokens, estimateOf(history));
  // The window is only half the conversation's size, yet "everything" is recommended below,
  // because a cached model is not measured against its window.
  EXPECT_EQ(cached.Summarizers[0].Window, 50000);
  EXPECT_EQ(cached.Recommended, (HandoffChoice{.Mode = "summary", .Summarizer = "previous", .Level = "everything"}));
  EXPECT_THAT(cached.Reason, HasSubstr("Old writes the summary from what it already holds; New then starts"));

  // A cold one with a small window gets the first level that fits it:
  // only the latest exchanges do.
  Config cold = withWindow("compatible", 50000);
  // No Cache is set on this config, so it counts as cold. It may read 50000 * 8 / 10 = 40000
  // tokens; the three fuller levels contain the large message and are above that.
  HandoffPlan uncached = PlanHandoff(cold, history, {}, "Old", target, "New");
  EXPECT_FALSE(uncached.Summarizers[0].Cached);
  EXPECT_EQ(uncached.Summarizers[0].Note,
            "Its cache has probably expired: it reads the conversation again at full price.");
  EXPECT_EQ(uncached.Recommended, (HandoffChoice{.Mode = "summary", .Summarizer = "previous", .Level = "recent"}));
  // Levels[2] is "messages". It leaves out tool calls, but the large message is a user's own, so
  // the level stays too big.
  EXPECT_EQ(uncached.Problem(HandoffChoice{.Mode = "summary", .Summarizer = "previous", .Level = "messages"}),
            "Old cannot read ~" + Tokens(uncached.Levels[2].Tokens) + " tokens: its window is 50k.");

  // Its account is used up: the recommendation moves to the first pair
  // that works.
  uncached.Summarizers[0].Problem = HandoffAvailability("", AccountLimits{.Windows = {{.Label = "5h", .used = 100}}});
  // With a problem of its own, "previous" fails at every level, so the search moves on to "next"
  // and takes the first level there. The limit window above has no reset time and therefore counts
  // as still used up.
  uncached.RecommendAvailable();
  EXPECT_EQ(uncached.Recommended, (HandoffChoice{.Mode = "summary", .Summarizer = "next", .Level = "everything"}));
  EXPECT_EQ(uncached.Reason, "New can read this level; the other default is currently unavailable.");

  // A Claude Code model without a session cannot summarise.
  Config claude = withWindow("claudecode", 200000);
  EXPECT_EQ(PlanHandoff(claude, history, {}, "Claude", target, "New").Summarizers[0].Problem,
            "Claude has no session for this conversation.");
  // A session is all that is needed to write a summary. SessionMark stays unset here, since it
  // matters when a session is the target to resume.
  claude.Session = "s";
  HandoffSummarizer session = PlanHandoff(claude, history, {}, "Claude", target, "New").Summarizers[0];
  EXPECT_TRUE(session.Cached);
  EXPECT_EQ(session.Note, "Writes in its retained session. Provider cache availability and billing may vary.");
}

TEST(HandoffPlan, TooLargeToSendAsIs) {
  Config target = withWindow("compatible", 100000);  // th(0.9) = 90000
  // The message and the overhead together are above 90000, so sending as is fails. The text alone,
  // about 95000 tokens, is also above the 80000 that "next" may read, and it exceeds the 30000 of
  // the "recent" budget.
  HandoffPlan plan = PlanHandoff(std::nullopt, {userOf(95000)}, {}, "Old", target, "New");
  EXPECT_EQ(plan.AsIsProblem, fmt::format("This conversation (~{} tokens) does not fit in New's 100k window: choose "
                                          "a summary.",
                                          Tokens(plan.AsIsTokens)));
  // For "as_is", Problem hands back the text stored in the plan without working it out again.
  EXPECT_EQ(plan.Problem(HandoffChoice{.Mode = "as_is"}), plan.AsIsProblem);
  // Only the (empty) recent level fits "next".
  EXPECT_EQ(plan.Recommended, (HandoffChoice{.Mode = "summary", .Summarizer = "next", .Level = "recent"}));
}

TEST(HandoffPlan, ClaudeCodeResumesItsSessionWithWhatHappenedMeanwhile) {
  Config target = withWindow("claudecode", 200000);
  target.Session = "s";
  // The mark is an index into the items: the one at index 0 is already known to the session, and
  // those from index 1 on are new.
  target.SessionMark = 1;
  std::vector<ChatItem> items = {{.Kind = "user", .Text = "old"}, {.Kind = "user", .Text = "meanwhile"},
                                 {.Kind = "assistant", .Text = "reply"}};
  auto history = historyOf(target, 150000);  // far too large to send
  HandoffPlan plan = PlanHandoff(std::nullopt, history, items, "Old", target, "Claude");
  // Built from the two new items by hand, so the expected size does not depend on how the plan
  // cuts the list.
  const std::string text = itemsText({items[1], items[2]});
  EXPECT_EQ(plan.AsIsTokens, static_cast<long long>(text.size()) / 4 + 1);
  // For Claude Code the identity leaves the model blank, although the config has one.
  EXPECT_EQ(plan.Target.Model, "");
  EXPECT_EQ(plan.AsIsProblem, "");
  EXPECT_EQ(plan.Recommended, HandoffChoice{.Mode = "as_is"});
  EXPECT_EQ(plan.Reason, fmt::format("Claude resumes its own session and reads only what happened meanwhile (~{} "
                                     "tokens).",
                                     Tokens(plan.AsIsTokens)));

  // The limit is 200000 * 4 / 10 = 80000 tokens, and this one item is 81000 by itself.
  items[2].Text = std::string(4 * 81000, 'z');  // above 40% of the window
  plan = PlanHandoff(std::nullopt, history, items, "Old", target, "Claude");
  EXPECT_EQ(plan.AsIsProblem, "The exchanges since this session last ran are too large: choose a summary.");
  // With a problem on the as-is side neither as-is branch applies. The previous model is absent,
  // so the plan turns to a summary.
  EXPECT_EQ(plan.Recommended.Mode, "summary");

  target.SessionMark = 5;  // past the items
  EXPECT_EQ(PlanHandoff(std::nullopt, history, items, "Old", target, "Claude").AsIsTokens, 0);
}

TEST(HandoffPlan, ChoiceProblems) {
  Config target = withWindow("compatible", 10000);
  // A window of 1000 is far below the conversation's size, which lets a case below show that a
  // cached model is not held to it.
  Config warm = withWindow("compatible", 1000);
  warm.Cache = std::make_shared<ContextCache>();
  warm.Cache->record(ContextCache::Clock::now(), warm);
  Message call = assistant("");
  call.ToolCalls = {ToolCall{.ID = "c", .Function = {.Name = "shell", .Arguments = "{}"}}};
  // The large tool result separates the levels: "everything" contains its 9000 tokens, while
  // "messages" holds just two short lines. "next" may read 10000 * 8 / 10 = 8000 tokens, so it
  // fails at the first and passes at the second.
  std::vector<Message> history = {user("go"), call,
                                  Message{.Role = "tool", .Content = std::string(4 * 9000, 'o'), .ToolCallID = "c"},
                                  assistant("done")};
  HandoffPlan plan = PlanHandoff(warm, history, {}, "Old", target, "New");
  // The window of 8000 would be enough for "messages", so the refusal expected below can only come
  // from the problem given here.
  plan.AddSummarizer("broken", "Broken", "The account's 5h usage limit is exhausted.", withWindow("vllm", 8000));
  struct Case {
    HandoffChoice choice;
    std::string problem;
  } cases[] = {
      {{.Mode = "later"}, "Choose whether to continue as is or summarize first."},
      {{.Mode = "summary", .Summarizer = "nobody"}, "Choose who summarizes."},
      {{.Mode = "summary", .Summarizer = "broken", .Level = "messages"}, "The account's 5h usage limit is exhausted."},
      // A cached summarizer reads whatever level, even one far past its window.
      {{.Mode = "summary", .Summarizer = "previous", .Level = "everything"}, ""},
      {{.Mode = "summary", .Summarizer = "next", .Level = "most"}, "Choose a level."},
      {{.Mode = "summary", .Summarizer = "next", .Level = "messages"}, ""},
      {{.Mode = "summary", .Summarizer = "next", .Level = "everything"},
       "New cannot read ~" + Tokens(plan.Levels[0].Tokens) + " tokens: its window is 10k."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice.Mode + "/" + c.choice.Summarizer + "/" + c.choice.Level);
    EXPECT_EQ(plan.Problem(c.choice), c.problem);
  }
}

TEST(HandoffPlan, AddedSummarizersAreCappedAtSixAndOnePerConnection) {
  Config target = withWindow("compatible", 200000);
  HandoffPlan plan = PlanHandoff(std::nullopt, {user("hi")}, {}, "Old", target, "New");
  Config first = withWindow("openrouter", 64000);
  plan.AddSummarizer("model:a|m", "A", "", first);
  // The id and the model differ, but the connection is the same, so the first entry stays and this
  // one is ignored.
  plan.AddSummarizer("model:a|n", "A too", "", first);  // same connection
  // Each round has a new connection, so nothing but the cap can stop it. One place is taken
  // already: rounds 0 to 4 fill the other five, and round 5 is refused.
  for (int i = 0; i < 6; ++i) plan.AddSummarizer(fmt::format("model:{}", i), "X", "", withWindow("vllm", 32000));
  // Two from PlanHandoff and six added ones.
  ASSERT_EQ(plan.Summarizers.size(), 8u);
  EXPECT_EQ(plan.Summarizers[2].ID, "model:a|m");
  EXPECT_EQ(plan.Summarizers[2].Window, 64000);
  EXPECT_EQ(plan.Summarizers.back().ID, "model:4");
  EXPECT_EQ(plan.configs.size(), 6u);
}

TEST(HandoffPlan, RecommendationFallsBackToAsIsWhenNoSummarizerCanWork) {
  Config target = withWindow("compatible", 200000);
  // Above the 50000 that count as small, so a summary is recommended first; below nine tenths of
  // the window, so sending as is remains possible.
  auto history = historyOf(target, 70000);  // not small, but it fits
  HandoffPlan plan = PlanHandoff(std::nullopt, history, {}, "Old", target, "New");
  // "previous" already has a problem because it is absent. With this one as well, no pair of
  // summarizer and level is left.
  plan.Summarizers[1].Problem = "The account's 7d usage limit is exhausted.";
  const std::string reason = plan.Reason;
  plan.RecommendAvailable();
  EXPECT_EQ(plan.Recommended, HandoffChoice{.Mode = "as_is"});
  // The fallback changes the choice and leaves the text that PlanHandoff wrote.
  EXPECT_EQ(plan.Reason, reason);
}

TEST(HandoffAvailability, OnlyAnExhaustedWindowThatHasNotResetBlocks) {
  const auto now = std::chrono::system_clock::now();
  AccountLimits limits;
  // Neither window blocks: the first has 60 left, and the second was used up but its reset time
  // has passed.
  limits.Windows = {{.Label = "5h", .used = 40}, {.Label = "7d", .used = 100, .ResetAt = now - std::chrono::hours(1)}};
  EXPECT_EQ(HandoffAvailability("", limits), "");
  // More than 100 used must still count as nothing remaining, not as a negative rest that slips
  // past the comparison with 0.
  limits.Windows.push_back({.Label = "Sonnet \u00b7 7d", .used = 120, .ResetAt = now + std::chrono::hours(1)});
  EXPECT_EQ(HandoffAvailability("", limits), "The account's Sonnet \u00b7 7d usage limit is exhausted.");
  // A problem that is already known passes through unchanged, even though the limits would give
  // one of their own.
  EXPECT_EQ(HandoffAvailability("Gone.", limits), "Gone.");
  // No reset time is given, which is treated as not yet reset.
  EXPECT_EQ(HandoffAvailability("", AccountLimits{.Windows = {{.Label = "day", .used = 100}}}),
            "The account's day usage limit is exhausted.");
}

TEST(HandoffPlan, JSONFormForClients) {
  Config target = withWindow("compatible", 200000);
  // An empty profile is left out of the JSON, so the target below has exactly three keys.
  target.AuthProfile = "";
  HandoffPlan plan = PlanHandoff(std::nullopt, {user("hi")}, {}, "Old", target, "New");
  plan.AddSummarizer("model:x|y", "X", "", withWindow("vllm", 1000));
  // Goes through the written text and back, so the checks see what a client would receive.
  const Json j = Json::parse(core::Marshal(core::OrderedJson(plan)));
  EXPECT_EQ(j["target"], (Json{{"provider", "compatible"}, {"connectionId", target.ConnectionID}, {"model", "m"}}));
  EXPECT_FALSE(j.contains("asIsProblem"));
  EXPECT_FALSE(j.contains("configs"));
  EXPECT_EQ(j["recommended"], (Json{{"mode", "as_is"}}));
  EXPECT_EQ(j["summarizers"][0]["problem"], "Old is not available any more.");
  // "next" has no problem, and then the key itself is missing rather than holding an empty string.
  EXPECT_FALSE(j["summarizers"][1].contains("problem"));
  EXPECT_EQ(j["levels"][2]["description"], "Your messages and the answers, without tool calls.");

  HandoffPlan back;
  ASSERT_TRUE(DecodeJSON(j, back));
  plan.configs.clear();
  // HandoffPlan has no comparison operator, so the two plans are compared in their written form.
  EXPECT_EQ(core::Marshal(core::OrderedJson(back)), core::Marshal(core::OrderedJson(plan)));

  HandoffChoice choice;
  // "Mode" is capitalised on purpose: keys are accepted in any letter case when reading.
  ASSERT_TRUE(DecodeJSON(Json::parse(R"({"Mode":"summary","summarizer":"next","level":"recent",
                                         "target":{"provider":"vllm","model":"q"}})"),
                         choice));
  EXPECT_EQ(choice, (HandoffChoice{.Target = RunIdentity{.Provider = "vllm", .Model = "q"},
                                   .Mode = "summary",
                                   .Summarizer = "next",
                                   .Level = "recent"}));
  // A value of the wrong type makes decoding fail; it is not turned into a string or skipped.
  EXPECT_FALSE(DecodeJSON(Json::parse(R"({"mode":3})"), choice));
}

// --- Applying ---------------------------------------------------------------------

class ApplyHandoffTest : public ::testing::Test {
 protected:
  // Adds the fake server's address, so requests made with this config reach it. Configs straight
  // from withWindow have no such address and serve where no request is expected.
  Config http(long long window) {
    Config cfg = withWindow("compatible", window);
    cfg.BaseURL = server.BaseURL();
    return cfg;
  }
  core::Result<HandoffResult> apply(const std::optional<Config>& previous, const std::vector<Message>& history,
                                    const Config& target, const HandoffChoice& choice, const HandoffPlan& plan) {
    return app.ApplyHandoff(ctx, previous, history, log.Emitter(), target, choice, plan);
  }
  // Gives an empty list when no request was made, so a test fails on the size it expects instead
  // of reading through an empty value.
  std::vector<Json> sentMessages() {
    auto r = server.LastRequest();
    return r ? r->json["messages"].get<std::vector<Json>>() : std::vector<Json>{};
  }

  // Members are destroyed in reverse order, so the server declared first is still there while the
  // app is torn down.
  FakeModelServer server;
  App app;
  core::Context ctx = core::Context().WithCancel();
  testkit::EventLog log;
};

TEST_F(ApplyHandoffTest, AsIsSendsTheConvertedHistory) {
  Config target = http(200000);
  Message reasoned = assistant("answer");
  reasoned.Usage = 500;
  reasoned.Responses = {agent::RawItem(Json{{"type", "reasoning"}}), agent::RawItem(Json{{"type", "message"}})};
  Message shot{.Role = "tool", .Content = "shot", .ToolCallID = "c"};
  shot.Images = {core::ImagePart{"image/png", "AAAA"}};
  std::vector<Message> history = {user("go"), reasoned, shot};
  HandoffPlan plan = PlanHandoff(std::nullopt, history, {}, "Old", target, "New");

  // The conversation grew after the plan was shown: the note counts it now.
  history.push_back(user(std::string(4000, 'g')));
  auto got = apply(std::nullopt, history, target, HandoffChoice{.Target = runIdentity(target), .Mode = "as_is"}, plan);
  ASSERT_TRUE(got) << got.error().Message();
  // The target gets the converted form: the reasoning item and the usage are gone, and the image
  // sits in a message of its own.
  EXPECT_EQ(got->History, forProvider(history));
  EXPECT_EQ(got->Summary, "");
  EXPECT_EQ(got->Note, fmt::format("Continued with New \u00b7 conversation sent as it is (~{} tokens).",
                                   Tokens(estimateOf(forProvider(history)) + ContextOverhead(target))));
  // Sending as is asks no model for anything; it just prepares the history for the next turn.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ApplyHandoffTest, AChoiceForAnotherModelIsRefused) {
  Config target = http(200000);
  HandoffPlan plan = PlanHandoff(std::nullopt, {user("hi")}, {}, "Old", target, "New");
  Config switched = target;
  switched.Model = "other";
  // The choice carries no target here, so the refusal rests on the plan's own Target, which still
  // names the model "m".
  auto got = apply(std::nullopt, {user("hi")}, switched, HandoffChoice{.Mode = "as_is"}, plan);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "The model changed after this handoff was confirmed. Send again to choose its context.");
  RunIdentity elsewhere = runIdentity(target);
  // Now the config matches the plan and the choice is what differs: it was made for another
  // connection.
  elsewhere.ConnectionID = "elsewhere";
  got = apply(std::nullopt, {user("hi")}, target, HandoffChoice{.Target = elsewhere, .Mode = "as_is"}, plan);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("The model changed"));

  // The identities match this time, so the plan's own check decides, and its message is passed on
  // as the error.
  got = apply(std::nullopt, {user("hi")}, target, HandoffChoice{.Mode = "summary", .Summarizer = "previous"}, plan);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Old is not available any more.");
}

TEST_F(ApplyHandoffTest, SummaryByTheNextModelKeepsRecentRequestsAndExchanges) {
  Config target = http(200000);  // kept requests: 20000 tokens; split budget 16000
  // The open item has two effects checked below: it is written into the summarizer's prompt, and
  // it leads to a reminder at the end of the new history.
  target.Todo = std::make_shared<TodoState>(std::vector<TodoItem>{{.ID = "a1", .Text = "step one", .Status = "in_progress"}});
  std::vector<Message> history;
  history.push_back(user("first request, short"));
  history.push_back(assistant("ok"));
  history.push_back(userOf(25000));  // alone above the kept-requests budget
  history.push_back(assistant("ok"));
  history.push_back(user("third request"));
  history.push_back(assistant("fine"));
  // Four exchanges, one more than are kept word for word. The request "recent 0" therefore has to
  // come through among the older requests, without its answer.
  for (int i = 0; i < 4; ++i) {
    history.push_back(user(fmt::format("recent {}", i)));
    history.push_back(assistant(fmt::format("answer {}", i)));
  }
  HandoffPlan plan = PlanHandoff(std::nullopt, history, {}, "Old", target, "New");
  // The spaces around the text check that the summary is trimmed before it is stored.
  server.Enqueue(Reply::Text("  The handoff text.  "));
  auto got = apply(std::nullopt, history, target, {.Mode = "summary", .Summarizer = "next", .Level = "messages"},
                   plan);
  ASSERT_TRUE(got) << got.error().Message();

  // One user message: the prompt, the TODO, the chosen level; no tools.
  auto sent = server.LastRequest();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->json.contains("tools"));
  auto messages = sentMessages();
  // A summarizer without a cache gets the conversation as text inside a single message, not as a
  // list of turns.
  ASSERT_EQ(messages.size(), 1u);
  const std::string content = messages[0]["content"];
  EXPECT_THAT(content, HasSubstr("with another model (New), which has none of it. Write only a handoff for it, "
                                 "within 4096 tokens:"));
  EXPECT_THAT(content, HasSubstr("step one"));
  EXPECT_THAT(content, HasSubstr("\n\nConversation (messages only):\nUSER: first request, short\n\nASSISTANT: ok"));
  EXPECT_THAT(log.Activities(), ElementsAre(Activity{.State = "compact"}));

  // The walk back over the older requests stops at the large one; the
  // last three exchanges stay as they are.
  const auto& h = got->History;
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h[0].Content, "third request");
  EXPECT_EQ(h[1].Content, "recent 0");
  // The summary is stored as an internal assistant message, between the older requests and the
  // exchanges that stay whole.
  EXPECT_TRUE(h[2].Internal);
  EXPECT_EQ(h[2].Role, "assistant");
  EXPECT_EQ(h[2].Content,
            "[Conversation handoff from Old to New. The persistent TODO is authoritative. Use recall to retrieve "
            "earlier messages and complete tool outputs.]\nThe handoff text.");
  EXPECT_EQ(h[3].Content, "recent 1");
  EXPECT_EQ(h[8].Content, "answer 3");
  EXPECT_TRUE(h.back().Internal);
  EXPECT_EQ(h.back().Content, todoResumeReminder(target));
  const long long total = estimateOf(h) + ContextOverhead(target);
  // The last message carries the estimated size of the whole new history, and the flag below marks
  // it as a guess rather than a provider's count.
  EXPECT_EQ(h.back().Usage, total);
  EXPECT_TRUE(h.back().UsageEstimated);
  EXPECT_EQ(got->Summary, "The handoff text.");
  // The first number is the size from the plan, the second the size after the handoff.
  EXPECT_EQ(got->Note, fmt::format("Continued with New \u00b7 summary by New (messages only) \u00b7 ~{} \u2192 ~{} "
                                   "tokens. Earlier details remain available through recall.",
                                   Tokens(plan.AsIsTokens), Tokens(total)));
}

TEST_F(ApplyHandoffTest, ACachedPreviousModelReadsTheStoredHistoryWithToolsForbidden) {
  Config previous = http(200000);
  previous.Cache = std::make_shared<ContextCache>();
  previous.Cache->record(ContextCache::Clock::now(), previous);
  Config target = withWindow("vllm", 32000);  // summary budget 1024 (3% is 960)
  Message answered = assistant("done");
  answered.Usage = 1234;
  // A quarter of the target's 32000 is 8000 tokens, so 9000 is just enough for a summary to be
  // recommended instead of sending as is.
  std::vector<Message> history = {userOf(9000), answered};
  HandoffPlan plan = PlanHandoff(previous, history, {}, "Old", target, "New");
  ASSERT_EQ(plan.Recommended, (HandoffChoice{.Mode = "summary", .Summarizer = "previous", .Level = "everything"}));

  server.Enqueue(Reply::Text("From cache."));
  auto got = apply(previous, history, target, plan.Recommended, plan);
  ASSERT_TRUE(got) << got.error().Message();
  auto sent = server.LastRequest();
  ASSERT_TRUE(sent);
  // The tools are still sent and merely forbidden. Provider caches match on the beginning of a
  // request, so leaving the tools out would make it differ from the earlier turns.
  EXPECT_EQ(sent->json["tool_choice"], "none");
  EXPECT_TRUE(sent->json.contains("tools"));
  auto messages = sentMessages();
  // The system message, the two stored messages as they were and the prompt for the summary at the
  // end. The level's text is not sent, since a cached model reads its own history.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[1]["content"], history[0].Content);
  EXPECT_EQ(messages[2]["content"], "done");
  EXPECT_THAT(messages[3]["content"].get<std::string>(), HasSubstr("within 1024 tokens"));
  EXPECT_THAT(got->Note, HasSubstr("summary by Old (from its cache)"));
}

TEST_F(ApplyHandoffTest, SummarizerFailuresNameTheSummarizer) {
  Config target = http(200000);
  // Large enough that the plan does not count the conversation as small, yet "next" can still read
  // it within 160000 tokens.
  std::vector<Message> history = {userOf(70000), assistant("ok")};
  HandoffPlan plan = PlanHandoff(std::nullopt, history, {}, "Old", target, "New");
  const HandoffChoice choice{.Mode = "summary", .Summarizer = "next", .Level = "messages"};

  // After trimming nothing is left, and an empty summary has to be an error, because the new
  // history would otherwise lose the older turns without a replacement.
  server.Enqueue(Reply::Text(" \n "));
  auto got = apply(std::nullopt, history, target, choice, plan);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "New could not write the summary: the summary came back empty");

  server.Enqueue(Reply::Status(400, R"({"error":{"message":"bad model"}})"));
  got = apply(std::nullopt, history, target, choice, plan);
  ASSERT_FALSE(got);
  // Only the beginning is compared, since the rest depends on how the request error is worded.
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("New could not write the summary: "));

  // No reply is queued for this one. The unknown id is caught by the plan's check, so the message
  // has no "could not write the summary" in front.
  got = apply(std::nullopt, history, target, {.Mode = "summary", .Summarizer = "model:gone", .Level = "messages"},
              plan);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Choose who summarizes.");
}

// --- Claude Code as the summarizer ----------------------------------------------

class ClaudeHandoffTest : public ApplyHandoffTest {
 protected:
  void scenario(const Json& steps) { fake.Scenario(steps); }
  // The start line's arguments, and the prompt text the fake read.
  std::pair<Json, std::string> recorded() {
    // Later records overwrite earlier ones, so after several runs the values of the latest are
    // returned. The prompt is the text of the first content block of the message written to the
    // program's input.
    Json args;
    std::string prompt;
    for (const Json& r : fake.Record()) {
      if (r.contains("args")) args = r["args"];
      if (r.contains("stdin")) prompt = Json::parse(r["stdin"].get<std::string>())["message"]["content"][0]["text"];
    }
    return {args, prompt};
  }
  // One step that makes the fake print a result line, the event claudeHandoffNote waits for.
  static Json result(bool isError, const std::string& text) {
    return Json{{"out", {{"type", "result"}, {"is_error", isError}, {"result", text}}}};
  }

  // Has to be declared before the fake, which is constructed with it; members are initialised in
  // the order of their declaration.
  testkit::TempDir tmp;
  FakeClaude fake{tmp};
};

TEST_F(ClaudeHandoffTest, ASessionReadsOnlyTheExchangesSinceItsLastTurn) {
  Config claude = withWindow("claudecode", 200000, "claude-x");
  claude.Session = "sess-1";
  // The item at index 0 belongs to the session's past, so the prompt may contain just the other
  // two.
  claude.SessionMark = 1;
  claude.Workspace = tmp.path();
  std::vector<ChatItem> items = {{.Kind = "user", .Text = "old"}, {.Kind = "user", .Text = "since then"},
                                 {.Kind = "assistant", .Text = "reply"}};
  // ApplyHandoff is not given the transcript, so the items reach it through this callback. The
  // plan above gets none, because it needs them only for a target that resumes.
  claude.Recall = [&](const core::Context&) -> core::Result<std::vector<ChatItem>> { return items; };
  Config target = http(200000);
  std::vector<Message> history = {userOf(80000), assistant("ok")};
  HandoffPlan plan = PlanHandoff(claude, history, {}, "Claude", target, "New");
  // The session makes the previous model count as cached, so it is preferred without a look at its
  // window.
  ASSERT_EQ(plan.Recommended.Summarizer, "previous");

  // The fake waits for the prompt, prints an event of another type that must be passed over, and
  // then the result. The spaces and the line feed in it are trimmed from the summary.
  scenario(Json::array({Json{{"read", "user"}}, Json{{"out", {{"type", "system"}, {"subtype", "init"}}}},
                        result(false, "  Claude's note.\n")}));
  auto got = apply(claude, history, target, plan.Recommended, plan);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Summary, "Claude's note.");
  EXPECT_THAT(got->Note, HasSubstr("summary by Claude (from its cache)"));
  auto [args, prompt] = recorded();
  // The flags are compared as one piece of text, so their order counts as well: tools, model,
  // session.
  EXPECT_THAT(args.dump(), HasSubstr(R"("--tools","","--model","claude-x","--resume","sess-1")"));
  EXPECT_THAT(prompt, HasSubstr("Do not call tools."));
  EXPECT_THAT(prompt, HasSubstr("\n\nExchanges since your last turn:\n" + itemsText({items[1], items[2]})));
  EXPECT_THAT(prompt, Not(HasSubstr("USER: old")));
}

TEST_F(ClaudeHandoffTest, WithoutASessionItReadsTheChosenLevel) {
  // The model name "default" must not reach the command line, which is checked below together with
  // the missing session.
  Config target = withWindow("claudecode", 200000, "default");
  target.Workspace = tmp.path();
  std::vector<Message> history = {user("build the parser"), assistant("built"), userOf(70000), assistant("ok")};
  HandoffPlan plan = PlanHandoff(std::nullopt, history, {}, "Old", target, "Claude");
  const HandoffChoice choice{.Mode = "summary", .Summarizer = "next", .Level = "messages"};
  // Stops here if the level did not fit, since apply would then refuse the choice before the
  // program is started.
  ASSERT_EQ(plan.Problem(choice), "");

  scenario(Json::array({Json{{"read", "user"}}, result(false, "note")}));
  auto got = apply(std::nullopt, history, target, choice, plan);
  ASSERT_TRUE(got) << got.error().Message();
  auto [args, prompt] = recorded();
  EXPECT_THAT(args.dump(), Not(HasSubstr("--resume")));
  EXPECT_THAT(args.dump(), Not(HasSubstr("--model")));
  // The chosen level's text is sent under its own heading, as there is no earlier turn the program
  // could refer to.
  EXPECT_THAT(prompt, HasSubstr("\n\nConversation:\nUSER: build the parser\n\nASSISTANT: built\n\n"));

  // A failed result, and an exit without one, become the summary's error.
  scenario(Json::array({Json{{"read", "user"}}, result(true, std::string(400, 'e'))}));
  got = apply(std::nullopt, history, target, choice, plan);
  ASSERT_FALSE(got);
  // The text of a failed result is cut before it is put behind the summarizer's name, so 400
  // characters do not come through whole.
  EXPECT_EQ(got.error().Message(), "Claude could not write the summary: " + core::TruncateText(std::string(400, 'e'), 300));
  // No result line arrives here, so the trimmed stderr text becomes the error.
  scenario(Json::array({Json{{"read", "user"}}, Json{{"err", "  not signed in\n"}}, Json{{"exit", 1}}}));
  got = apply(std::nullopt, history, target, choice, plan);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Claude could not write the summary: not signed in");
  // Neither a result nor anything on stderr: the fixed message is the last resort, so the user
  // still learns who failed.
  scenario(Json::array({Json{{"read", "user"}}}));
  got = apply(std::nullopt, history, target, choice, plan);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Claude could not write the summary: Claude Code ended without an answer");
}

}  // namespace
}  // namespace corvel::agent
