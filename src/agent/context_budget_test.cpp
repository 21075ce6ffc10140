/*
 * Pins the arithmetic behind context size: how many tokens a message costs, when a history must
 * shrink and what text survives a cut. The plain tests call these functions directly with
 * hand-worked numbers. The LightenTest fixture runs whole histories through lightenHistory, with a
 * recall callback that serves the fixture's own transcript, so its tests fill items before they
 * call lighten.
 */
#include "agent/context_budget.h"

#include <gtest/gtest.h>

namespace corvel::agent {
namespace {

Config withModel(std::string model) {
  Config cfg;
  cfg.Provider = "compatible";
  cfg.Model = std::move(model);
  return cfg;
}

TEST(ContextBudget, TokenEstimates) {
  EXPECT_EQ(tokenEstimate(Message{}), 4);
  EXPECT_EQ(tokenEstimate(Message{.Images = {core::ImagePart{"image/png", "AAAA"}}}), 1028);
  // content 5 + reasoning 3 + name 4 + args 2 = 14 bytes → (14+3)/4 + 4 = 8.
  Message m{.ReasoningContent = "abc", .Content = "hello"};
  m.ToolCalls.push_back(ToolCall{.ID = "1", .Function = {"read", "{}"}});
  EXPECT_EQ(tokenEstimate(m), 8);
  // Raw items alone count: {"a":1} is 7 bytes → 2 + 4.
  m.Responses.push_back(RawItem(core::Json{{"a", 1}}));
  m.Images.push_back(core::ImagePart{"image/png", "AAAA"});
  EXPECT_EQ(tokenEstimate(m), 6);
}

TEST(ContextBudget, ThresholdsKeepTheReserve) {
  struct Case {
    long long window;
    double x;
    long long want;
  };
  // Each point is the smaller of the window's share and the window less its reserve. For 16000 at
  // 0.9 the share is 14400, but a 2000-token reserve caps it at 14000. For 4000 both 0.8 and 0.9
  // ask for more than 4000 - 1024 = 2976, so the two levels meet there.
  for (const Case& c : {Case{200000, 0.4, 80000}, Case{200000, 0.9, 180000}, Case{16000, 0.9, 14000},
                        Case{4000, 0.8, 2976}, Case{4000, 0.9, 2976}, Case{1000000, 0.9, 900000}}) {
    EXPECT_EQ(thresholdFor(c.x, c.window), c.want) << c.window << " " << c.x;
  }
  EXPECT_EQ(contextReserve(200000), 8192);
  EXPECT_EQ(contextReserve(4000), 1024);
}

TEST(ContextBudget, ShortenedOutputCutsAroundTheMarker) {
  const std::string out(5000, 'x');
  EXPECT_EQ(shortenedOutput(out, "", 100), out);
  EXPECT_EQ(shortenedOutput("short", "id", 100), "short");
  const std::string marker = "\n[Output shortened from 5000 bytes. Full output: recall read id=abc, offset=0.]\n";
  EXPECT_EQ(shortenedOutput(out, "abc", 10), marker);  // a limit under the marker's length
  const std::string cut = shortenedOutput(out, "abc", 1024);
  // The marker takes 80 bytes and leaves 944 for the output: 629 at the head and 314 at the tail.
  // Rounding down drops one byte, so the result is 1023 long.
  const long long keep = 1024 - static_cast<long long>(marker.size());
  EXPECT_EQ(cut, std::string(keep * 2 / 3, 'x') + marker + std::string(keep / 3, 'x'));

  // Cut points inside a multi-byte character move to its first byte.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";  // two bytes each
  // The marker is again 80 bytes and leaves 920. Two thirds of that end at byte 613, inside a
  // character, so the head stops at 612. An odd length on either side of the marker would mean
  // half a character was kept.
  const std::string shortened = shortenedOutput(wide, "abc", 1000);
  const std::size_t at = shortened.find('\n');
  EXPECT_EQ(at % 2, 0u);
  EXPECT_EQ((shortened.size() - shortened.rfind('\n') - 1) % 2, 0u);
}

TEST(ContextBudget, FreshToolOutputIsShortenedOnlyWithRecall) {
  Config cfg = withModel("test-model");  // 200000 tokens: an 8192-byte limit
  ToolOutcome o{.RecallID = "r1", .Name = "shell", .Output = std::string(9000, 'a')};
  EXPECT_EQ(inputToolOutput(cfg, o).size(), 9000u);  // no recall function
  cfg.Recall = [](const core::Context&) -> core::Result<std::vector<ChatItem>> { return std::vector<ChatItem>{}; };
  const std::string cut = inputToolOutput(cfg, o);
  EXPECT_LE(cut.size(), 8192u);
  EXPECT_GE(cut.size(), 8190u);  // thirds of what the marker leaves, rounded down
  EXPECT_NE(cut.find("[Output shortened from 9000 bytes. Full output: recall read id=r1, offset=0.]"), std::string::npos);
  // The error text follows the tail and is still there after the cut. It stays set below, which is
  // why the uncut results there exceed 9000 bytes.
  o.Err = core::Error("exit 1");
  EXPECT_TRUE(inputToolOutput(cfg, o).ends_with("a\nError: exit 1"));
  // Output of the recall tool stays whole; a marker in it would only send the reader back to
  // recall.
  o.Name = "recall";
  EXPECT_GT(inputToolOutput(cfg, o).size(), 9000u);
  o.Name = "shell";
  cfg.ClassicCompaction = true;
  EXPECT_GT(inputToolOutput(cfg, o).size(), 9000u);
}

class LightenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = withModel("test-model");
    cfg.Recall = [this](const core::Context&) -> core::Result<std::vector<ChatItem>> { return items; };
  }
  Message tool(std::string content, std::string recall = {}) {
    return Message{.RecallID = std::move(recall), .Role = "tool", .Content = std::move(content)};
  }
  Lightened lighten(const std::vector<Message>& history) { return lightenHistory(core::Context(), history, cfg); }

  Config cfg;
  std::vector<ChatItem> items;
};

TEST_F(LightenTest, OldLongOutputsGetRecallPointers) {
  // The second item has to match as its Text, then "\nError: " and Failed, since that is the form
  // in which the message holds a failed call.
  items = {ChatItem{.ID = "known", .Kind = "tool"},
           ChatItem{.ID = "by-text", .Kind = "tool", .Text = std::string(3000, 'b'), .Failed = "boom"}};
  // Nine messages, so indexes 5 to 8 are the protected last four, and only 1 and 2 may be cut.
  // Entries 0, 3 and 4 each miss one condition: the length, a match in the transcript, or not
  // having been cut before.
  const std::vector<Message> history = {
      tool(std::string(2047, 'a'), "known"),                 // one byte short of the floor
      tool(std::string(2048, 'a'), "known"),                 // lightened
      tool(std::string(3000, 'b') + "\nError: boom"),         // found by its text
      tool(std::string(4000, 'c'), "unknown"),               // not in the transcript
      tool("x\n[Output shortened from 9 bytes" + std::string(3000, 'd'), "known"),  // already cut
      tool(std::string(4000, 'e'), "known"),                 // the last four stay
      Message{.Role = "assistant", .Content = "ok"},
      Message{.Role = "user", .Content = "next"},
      tool(std::string(4000, 'f'), "known"),
  };
  Lightened out = lighten(history);
  ASSERT_EQ(out.history.size(), history.size());
  EXPECT_EQ(out.history[0], history[0]);
  // With the id "known" the marker is 82 bytes, and the other 942 split without remainder into 628
  // and 314, so this size is exact. The longer id "by-text" leaves 940 and loses a byte to
  // rounding.
  EXPECT_EQ(out.history[1].Content.size(), 1024u);
  EXPECT_NE(out.history[1].Content.find("recall read id=known, offset=0."), std::string::npos);
  EXPECT_EQ(out.history[2].RecallID, "by-text");
  EXPECT_LE(out.history[2].Content.size(), 1024u);
  EXPECT_EQ(out.history[3].Content, history[3].Content);
  EXPECT_EQ(out.history[4].Content, history[4].Content);
  // Only contents are compared, because the last message also receives the new usage figure.
  for (std::size_t i = 5; i < history.size(); ++i) EXPECT_EQ(out.history[i].Content, history[i].Content);
  EXPECT_EQ(out.removedBytes, (2048 - static_cast<long long>(out.history[1].Content.size())) +
                                 (3012 - static_cast<long long>(out.history[2].Content.size())));
  EXPECT_TRUE(out.history.back().UsageEstimated);
  long long total = ContextOverhead(cfg);
  for (const Message& m : out.history) total += tokenEstimate(m);
  EXPECT_EQ(out.history.back().Usage, total);
}

TEST_F(LightenTest, NothingSavedLeavesUsageAlone) {
  items = {ChatItem{.ID = "known", .Kind = "tool"}};
  // The 77 is a sentinel: if usage were recomputed, the equality below would break.
  std::vector<Message> history = {tool("short", "known"), Message{.Role = "user", .Content = "u", .UsageEstimated = true, .Usage = 77}};
  Lightened out = lighten(history);
  EXPECT_EQ(out.removedBytes, 0);
  EXPECT_EQ(out.history, history);

  cfg.Recall = [](const core::Context&) -> core::Result<std::vector<ChatItem>> { return core::Failure("gone"); };
  // Five long outputs in front make seven messages, so three of them lie outside the last four and
  // would qualify if recall worked. When it fails, nothing is cut.
  history.insert(history.begin(), 5, tool(std::string(5000, 'z'), "known"));
  EXPECT_EQ(lighten(history).removedBytes, 0);
}

TEST(ContextBudget, GaugeText) {
  const Config cfg = withModel("m");
  EXPECT_EQ(TaskContextText(10, 0, false, "", cfg), "Context usage is available once a model is selected.");
  EXPECT_EQ(TaskContextText(50000, 200000, false, "", cfg),
            "Context \u00b7 25% \u00b7 50k / 200k tokens\nNext eligible: level 1 \u00b7 when this prompt finishes (from "
            "40%).\nThe actual level depends on the next work boundary and available reduction.");
  EXPECT_TRUE(TaskContextText(185000, 200000, false, "", cfg)
                  .starts_with("Context \u00b7 92% \u00b7 185k / 200k tokens\nNext eligible: level 4 \u00b7 at the next "
                               "safe step boundary (from 90%)."));
  // Usage above the window shows as 100%, while the token count stays true. The share in use is
  // rounded down, 92.5% to 92% above, but the starting point of a level is not: 87.5% shows as 88%
  // below.
  EXPECT_EQ(TaskContextText(300000, 200000, true, "", cfg),
            "Context \u00b7 100% \u00b7 300k / 200k tokens\nNext: classic compaction from 85%.");
  EXPECT_EQ(TaskContextText(1, 200000, false, "compact", cfg),
            "Context \u00b7 0% \u00b7 1 / 200k tokens\nCompacting context now\u2026");
  Config claude = withModel("m");
  claude.Provider = "claudecode";
  EXPECT_EQ(TaskContextText(1, 200000, false, "compact", claude),
            "Context \u00b7 0% \u00b7 1 / 200k tokens\nCompaction is managed by Claude Code.");
  // The reserve moves the points of small windows: th(0.9) of 16000 is 14000.
  EXPECT_NE(TaskContextText(14000, 16000, false, "", cfg).find("level 4 \u00b7 at the next safe step boundary (from 88%)"),
            std::string::npos);
}

TEST(ContextBudget, CompactTokenCounts) {
  // Thousands round to whole k, but the unit is chosen from the raw count, so 999500 gives 1000k
  // and not 1M. Millions keep one decimal unless it is zero.
  for (auto [n, want] : std::initializer_list<std::pair<long long, std::string_view>>{
           {999, "999"}, {1000, "1k"}, {1499, "1k"}, {1500, "2k"}, {999500, "1000k"}, {999999, "1000k"},
           {1000000, "1M"}, {2345678, "2.3M"}, {12000000, "12M"}, {0, "0"}}) {
    EXPECT_EQ(Tokens(n), want) << n;
  }
}

}  // namespace
}  // namespace corvel::agent
