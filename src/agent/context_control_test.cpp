// The turn loop's context control against the fake model server:
// lightening, compaction, overflow retries, the checkpoint request and
// learned windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/app.h"
#include "agent/compaction.h"
#include "agent/connections.h"
#include "agent/context_budget.h"
#include "agent/context_windows.h"
#include "agent/provider.h"
#include "agent/recall.h"
#include "core/core.h"
#include "kit/event_log.h"
#include "kit/fake_model_server.h"

namespace corvel::agent {
namespace {

using ::testing::HasSubstr;
using testkit::FakeModelServer;
using testkit::Reply;
namespace chunk = testkit::chunk;

// Appears in the prompt that asks for a summary, and so tells such a request from an ordinary
// turn.
constexpr std::string_view kSummaryHeading = "Session history:";

// One exchange: a request, a tool call, its output and a short answer.
void addExchange(std::vector<Message>& history, std::vector<ChatItem>& items, int i, std::size_t outputBytes) {
  // The same id goes on the tool message and on its transcript item, which lets lightening and
  // recall find the full text. It is padded to 16 hex digits: exchange 1 gets 000000000000a001.
  const std::string id = fmt::format("{:016x}", 0xA000 + i);
  history.push_back(Message{.Role = "user", .Content = fmt::format("request #{}: change file{}.txt", i, i)});
  Message call{.Role = "assistant"};
  call.ToolCalls.push_back(ToolCall{.ID = "c" + std::to_string(i), .Function = {"shell", R"({"command":"cat f"})"}});
  history.push_back(call);
  std::string output(outputBytes, static_cast<char>('a' + i % 26));
  history.push_back(Message{.RecallID = id, .Role = "tool", .Content = output, .ToolCallID = "c" + std::to_string(i)});
  history.push_back(Message{.Role = "assistant", .Content = fmt::format("done {}", i)});
  items.push_back(ChatItem{.ID = id, .Kind = "tool", .Text = output, .Tool = "shell"});
}

std::vector<std::string> requestsOf(const std::vector<Message>& history) {
  std::vector<std::string> out;
  for (const Message& m : retainedRequests(history)) out.push_back(m.Content);
  return out;
}

// Drives the engine against a scripted server: a test queues replies in the order the engine will
// ask for them, runs a turn or a compaction, then reads the notes in log and the requests the
// server received. history and items grow together through fill, and the Recall callback reads
// items at the time it is called.
class ContextControlTest : public ::testing::Test {
 protected:
  Config config() {
    Config cfg;
    cfg.Provider = "compatible";
    cfg.BaseURL = server.BaseURL();
    cfg.ConnectionID = "conn-" + core::Identifier().substr(0, 12);  // windows learned here stay here
    cfg.Model = "test-model";
    cfg.Workspace = "/tmp";
    cfg.ContextKey = "chat";
    cfg.Recall = [this](const core::Context&) -> core::Result<std::vector<ChatItem>> { return items; };
    return cfg;
  }
  core::Status run(const Config& cfg, std::vector<Message> history) {
    return runCompatible(app, ctx, cfg, std::move(history), {}, log.Emitter());
  }
  // Counts the fixed overhead as well as the messages, so that tests can place a history between
  // two thresholds.
  long long tokensOf(const Config& cfg, const std::vector<Message>& history) {
    long long t = ContextOverhead(cfg);
    for (const Message& m : history) t += tokenEstimate(m);
    return t;
  }
  // Adds exchanges until the count reaches `tokens`.
  void fill(const Config& cfg, long long tokens, std::size_t outputBytes) {
    // Stops at the first total at or over the goal, so it overshoots by less than one exchange,
    // about 2031 tokens with 8000-byte outputs. Exchange numbers start at 0 on each call, so a
    // second call on the same fixture would repeat ids.
    long long t = tokensOf(cfg, history);
    for (int i = 0; t < tokens; ++i) {
      const std::size_t from = history.size();
      addExchange(history, items, i, outputBytes);
      for (std::size_t k = from; k < history.size(); ++k) t += tokenEstimate(history[k]);
    }
  }
  std::vector<std::string> notes() const { return log.Texts("context_note"); }

  FakeModelServer server;
  App app;
  core::Context ctx = core::Context().WithCancel();
  testkit::EventLog log;
  std::vector<Message> history;
  std::vector<ChatItem> items;
};

TEST_F(ContextControlTest, ColdCacheLightensOldOutputsWithRecallPointers) {
  Config cfg = config();
  learnWindow(cfg.ConnectionID, cfg.Model, 100000);  // th(0.3) = 30000, th(0.4) = 40000
  // 33000 lies between the two points: enough for level 0 lightening, but below where level 1
  // begins. Even with the overshoot the total ends near 35000. No cache is configured, which gives
  // the "no saved cache record" reason in the note.
  fill(cfg, 33000, 8000);
  ASSERT_LT(tokensOf(cfg, history), 40000);
  server.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(run(cfg, history));

  EXPECT_THAT(notes(), ::testing::ElementsAre("Context lightened \u00b7 level 0 \u00b7 no saved cache record. Full tool "
                                              "outputs remain available through recall."));
  auto sent = server.LastRequest();
  ASSERT_TRUE(sent);
  const core::Json& messages = sent->json["messages"];
  int shortened = 0;
  for (const core::Json& m : messages) {
    if (m["role"] != "tool") continue;
    const std::string content = m["content"];
    if (content.find("[Output shortened from 8000 bytes. Full output: recall read id=") != std::string::npos) {
      EXPECT_LE(content.size(), 1024u);
      ++shortened;
    }
  }
  EXPECT_EQ(shortened, static_cast<int>(items.size()) - 1);  // all but the one among the last four messages

  // The recall tool finds the cut output by the marker's id and pages it back whole.
  const std::string first = messages[3]["content"];
  // The first output is message 3 of the request but 2 of the history, as the request has one
  // message in front. 15 is the length of "recall read id=", and the id runs up to the comma.
  const std::size_t at = first.find("recall read id=") + 15;
  const std::string id = first.substr(at, first.find(',', at) - at);
  const core::Context tools = core::Context().WithValue(recallContextKey, RecallFunction(cfg.Recall));
  std::string whole;
  for (long long offset = 0; offset != -1;) {
    auto page = recallConversation(
        tools, core::Marshal(core::Json{{"action", "read"}, {"query", ""}, {"id", id}, {"offset", offset}, {"limit", 0}}));
    ASSERT_TRUE(page);
    ASSERT_LE(page->size(), kRecallPageBytes);
    const core::Json j = core::Json::parse(*page);
    whole += j["text"].get<std::string>();
    offset = j["next_offset"];
  }
  // Offsets run over the item's rendered form, so the joined pages begin with its header lines.
  // Arguments is empty because the item was given none.
  EXPECT_EQ(whole, "Tool: shell\nArguments: \nOutput:\n" + history[2].Content);
}

TEST_F(ContextControlTest, CompactionMeetsItsTargetAndKeepsEveryRequestVerbatim) {
  Config cfg = config();  // 200000 tokens: the strict target is 15% of it
  fill(cfg, 82000, 8000);
  const long long before = tokensOf(cfg, history);
  // Half of some 82000 tokens is about 41000, so the 15% share, 30000, is the limit that binds.
  const long long target = std::min(before / 2, 200000LL * 15 / 100);
  server.Enqueue(Reply::Text("Handoff: files 0 to 40 changed; next: run the tests."));

  Compacted out = compactHistory(ctx, history, before, "focus on tests", true, cfg, log.Emitter());
  ASSERT_TRUE(out.compacted) << ::testing::PrintToString(notes());
  EXPECT_LE(out.tokens, target);
  // The reported count must equal a fresh count of the new messages, and the last message has to
  // carry the same figure as its usage.
  EXPECT_EQ(out.tokens, tokensOf(cfg, out.history));
  EXPECT_EQ(requestsOf(out.history), requestsOf(history));
  EXPECT_TRUE(sameRequests(history, out.history));
  EXPECT_EQ(out.history.back().Usage, out.tokens);
  EXPECT_TRUE(out.history.back().UsageEstimated);

  // Requests, the handoff summary, the abbreviated lines, the recent part.
  auto summary = std::find_if(out.history.begin(), out.history.end(), [](const Message& m) {
    // The Internal flag is tested too, so that a user request with the same opening words is not
    // taken for the summary.
    return m.Internal && m.Content.starts_with("[Conversation handoff.");
  });
  ASSERT_NE(summary, out.history.end());
  EXPECT_THAT(summary->Content, HasSubstr("Handoff: files 0 to 40 changed"));
  auto abbreviated = std::next(summary);
  EXPECT_TRUE(abbreviated->Content.starts_with("[Recent activity, abbreviated; historical data]\n"));
  EXPECT_THAT(abbreviated->Content, HasSubstr("Full output: recall id="));
  EXPECT_EQ(out.history.back().Content, history.back().Content);

  // One summary request: the prompt, the focus and a transcript.
  auto sent = server.LastRequest();
  ASSERT_TRUE(sent);
  // The old conversation travels as text inside a single message, and with no tools offered the
  // model can only answer in words.
  ASSERT_EQ(sent->json["messages"].size(), 1u);
  const std::string prompt = sent->json["messages"][0]["content"];
  EXPECT_THAT(prompt, HasSubstr("within 1024 tokens"));
  EXPECT_THAT(prompt, HasSubstr("\nContinuation focus: focus on tests"));
  EXPECT_THAT(prompt, HasSubstr(kSummaryHeading));
  EXPECT_FALSE(sent->json.contains("tools"));
}

TEST_F(ContextControlTest, FailedSummaryOrUnfittingRequestsKeepTheHistory) {
  Config cfg = config();
  fill(cfg, 82000, 8000);
  // A reply of blanks counts as a failed summary. The result then has an empty history, so callers
  // must test compacted before using it.
  server.Enqueue(Reply::Text("   "));
  Compacted out = compactHistory(ctx, history, 0, "", true, cfg, log.Emitter());
  EXPECT_FALSE(out.compacted);
  EXPECT_TRUE(out.history.empty());
  EXPECT_THAT(notes(), ::testing::ElementsAre("Compaction failed; the original context was kept."));

  // Requests alone larger than the budget: skipped before any model call.
  std::vector<Message> wordy;
  for (int i = 0; i < 8; ++i) {
    // Each request costs 5004 tokens, so the eight need 40032, over the 30000 that the strict
    // budget allows at most.
    wordy.push_back(Message{.Role = "user", .Content = std::string(20000, 'w')});
    wordy.push_back(Message{.Role = "assistant", .Content = "ok"});
  }
  const std::size_t calls = server.RequestCount();
  EXPECT_FALSE(compactHistory(ctx, wordy, 0, "", true, cfg, log.Emitter()).compacted);
  EXPECT_EQ(notes().back(),
            "Compaction skipped: fixed instructions and verbatim user requests cannot fit the reduction budget.");
  EXPECT_EQ(server.RequestCount(), calls);

  // Unforced under th(0.4), and Claude Code chats: nothing at all.
  EXPECT_FALSE(compactHistory(ctx, history, 100, "", false, cfg, log.Emitter()).compacted);
  cfg.Provider = "claudecode";
  EXPECT_FALSE(compactHistory(ctx, history, 0, "", true, cfg, log.Emitter()).compacted);
  EXPECT_EQ(server.RequestCount(), calls);
}

TEST_F(ContextControlTest, TheRelaxedBudgetTakesAnyRealReductionTheStrictOneRefuses) {
  Config cfg = config();  // 200000 tokens: the strict target is at most 30000
  // Verbatim requests alone are larger than the strict target, while old
  // tool outputs leave plenty to summarise.
  for (int i = 0; i < 4; ++i) {
    // 36000 bytes make 9004 tokens, and four such requests make 36016, already past the strict
    // 30000.
    history.push_back(Message{.Role = "user", .Content = std::string(36000, static_cast<char>('p' + i))});
    history.push_back(Message{.Role = "assistant", .Content = "noted"});
  }
  fill(cfg, 90000, 8000);
  const long long before = tokensOf(cfg, history);
  const std::size_t calls = server.RequestCount();
  EXPECT_FALSE(compactHistory(ctx, history, before, "", true, cfg, log.Emitter()).compacted);
  EXPECT_EQ(notes().back(),
            "Compaction skipped: fixed instructions and verbatim user requests cannot fit the reduction budget.");
  EXPECT_EQ(server.RequestCount(), calls);

  server.Enqueue(Reply::Text("Handoff: the four long requests are being worked through."));
  // The added true selects the relaxed budget. The result has to come in under nine tenths of the
  // old size, where the strict budget refused the same history before any model call.
  Compacted out = compactHistoryTo(ctx, history, before, "", true, cfg, true, log.Emitter());
  ASSERT_TRUE(out.compacted) << ::testing::PrintToString(notes());
  EXPECT_LT(out.tokens, before * 9 / 10);
  EXPECT_GT(out.tokens, std::min(before / 2, 200000LL * 15 / 100));
  EXPECT_EQ(requestsOf(out.history), requestsOf(history));

  // A summary that shrinks too little is still refused.
  std::vector<Message> small(history.begin(), history.begin() + 8);
  small.push_back(Message{.Role = "user", .Content = "and this"});
  // This answer costs 1004 tokens, while the four long requests copied above cost about 36000 and
  // must stay. Even dropping the answer whole could not save a tenth.
  small.push_back(Message{.Role = "assistant", .Content = std::string(4000, 'a')});
  for (int i = 0; i < 3; ++i) {
    small.push_back(Message{.Role = "user", .Content = "more " + std::to_string(i)});
    small.push_back(Message{.Role = "assistant", .Content = "ok"});
  }
  server.Enqueue(Reply::Text(std::string(3000, 's')));
  EXPECT_FALSE(compactHistoryTo(ctx, small, tokensOf(cfg, small), "", true, cfg, true, log.Emitter()).compacted);
  EXPECT_EQ(notes().back(), "Compaction skipped: the result did not meet the reduction budget; the original context "
                            "was kept.");
}

TEST_F(ContextControlTest, FourOverflowsGiveThreeForcedCompactionsThenTheErrorAndTeachTheWindow) {
  Config cfg = config();
  // The model starts with the 200000-token default, so 18000 tokens are far below every threshold
  // until the server objects.
  fill(cfg, 18000, 2400);
  const std::string overflow = "This model's maximum context length is 20000 tokens";
  // Seven replies in strict order: an overflow, the summary for the compaction it forces, then the
  // retry, which overflows again. The fourth overflow finds the three attempts spent and becomes
  // the run's error.
  server.Enqueue(Reply::Stream({chunk::Error(overflow)}));
  server.Enqueue(Reply::Text(std::string(8000, 's')));  // each summary shorter than the last
  server.Enqueue(Reply::Stream({chunk::Error(overflow)}));
  server.Enqueue(Reply::Text(std::string(2000, 't')));
  server.Enqueue(Reply::Stream({chunk::Error(overflow)}));
  server.Enqueue(Reply::Text("short"));
  server.Enqueue(Reply::Stream({chunk::Error(overflow)}));
  auto status = run(cfg, history);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), HasSubstr(overflow));
  int compacted = 0;
  for (const std::string& note : notes()) {
    if (note.starts_with("Context compacted \u00b7 level 4 \u00b7 provider context overflow \u00b7 ~")) ++compacted;
  }
  EXPECT_EQ(compacted, 3) << ::testing::PrintToString(notes());
  EXPECT_EQ(server.Pending(), 0u);
  // The 20000 is taken from the error text, not from a setting.
  EXPECT_EQ(learnedContextWindow(cfg.ConnectionID, cfg.Model), 20000);

  // The next run uses the learned window: its safety limit (th(0.9) =
  // 17500) compacts before the first request.
  testkit::EventLog next;
  // run worked on a copy, so history still holds at least 18000 tokens and now exceeds the learned
  // limit of 17500. Two replies are needed: the first goes to the compaction, the second to the
  // turn.
  server.Enqueue(Reply::Text("summary"));
  server.Enqueue(Reply::Text("answer"));
  ASSERT_TRUE(runCompatible(app, ctx, cfg, history, {}, next.Emitter()));
  const auto nextNotes = next.Texts("context_note");
  EXPECT_TRUE(std::any_of(nextNotes.begin(), nextNotes.end(), [](const std::string& note) {
    return note.starts_with("Context compacted \u00b7 level 4 \u00b7 context safety limit");
  })) << ::testing::PrintToString(nextNotes);
  const auto requests = server.Requests();
  EXPECT_THAT(requests[requests.size() - 2].body, HasSubstr(kSummaryHeading));
}

TEST_F(ContextControlTest, CheckpointIsRequestedFromEightyPercent) {
  Config cfg = config();
  learnWindow(cfg.ConnectionID, cfg.Model, 20000);  // th(0.8) = 16000, th(0.9) = 17500
  // An exchange with 1500-byte outputs costs about 406 tokens, so the total ends below 15500,
  // short of the checkpoint. The outputs are also under the 2048-byte floor, so lightening leaves
  // them as they are.
  fill(cfg, 15000, 1500);
  ASSERT_LT(tokensOf(cfg, history), 16000);
  server.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(run(cfg, history));
  EXPECT_THAT(notes(), ::testing::Not(::testing::Contains(::testing::StartsWith("Context pressure is high"))));
  EXPECT_THAT(server.LastRequest()->body, ::testing::Not(HasSubstr("[corvel context control]")));

  while (tokensOf(cfg, history) < 16000) history.push_back(Message{.Role = "user", .Content = std::string(400, 'u')});
  // Each padding message adds 104 tokens, so the total stops just past 16000 and stays under the
  // safety limit, where compaction would step in before the request.
  ASSERT_LT(tokensOf(cfg, history), 17500);
  server.Enqueue(Reply::Text("ok"));
  ASSERT_TRUE(run(cfg, history));
  EXPECT_THAT(notes(), ::testing::Contains("Context pressure is high; a checkpoint was requested at the next "
                                           "natural stopping point."));
  auto sent = server.LastRequest();
  ASSERT_TRUE(sent);
  // The instruction is added behind the history, so it is the last thing the model reads.
  const core::Json& messages = sent->json["messages"];
  EXPECT_THAT(messages[messages.size() - 1]["content"].get<std::string>(),
              ::testing::StartsWith("[corvel context control] Context is near its limit."));
}

TEST_F(ContextControlTest, CompactNowReturnsTheCompactedHistoryOrSaysThereIsNothing) {
  Config cfg = config();
  // One short request leaves nothing to summarise, and that is returned as an error value rather
  // than as an unchanged history.
  auto nothing = app.CompactNow(ctx, cfg, {Message{.Role = "user", .Content = "hi"}}, "", log.Emitter());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "Nothing to compact yet");

  fill(cfg, 82000, 8000);
  server.Enqueue(Reply::Text("summary of the work"));
  auto compacted = app.CompactNow(ctx, cfg, history, "", log.Emitter());
  ASSERT_TRUE(compacted);
  EXPECT_EQ(requestsOf(*compacted), requestsOf(history));
  const auto events = log.Events();
  ASSERT_EQ(events.back().kind, "usage");
  // The closing usage event holds the same count as the last message, so a display fed by events
  // agrees with the returned history. The value must be a long long, as std::get throws for
  // another type.
  EXPECT_EQ(std::get<long long>(events.back().value), compacted->back().Usage);
}

}  // namespace
}  // namespace corvel::agent
