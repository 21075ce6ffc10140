/*
 * Pins down how compactParts divides a history and how retainedRequests recovers what the user
 * typed. The histories mix real requests with internal messages, old-summary markers and raw
 * provider items, since telling these apart is the hard part. The last test feeds the output of
 * retainedRequests back into sameRequests, so the two functions are held to the same idea of a
 * request.
 */
#include "agent/compaction.h"

#include <gtest/gtest.h>

namespace corvel::agent {
namespace {

Message historyMessage(std::string role, std::string content, bool internal = false) {
  return Message{.Internal = internal, .Role = std::move(role), .Content = std::move(content)};
}

// Just three answers exist here, as many as the recent part keeps, so nothing is left over to
// become older.
TEST(CompactParts, ShortHistoryHasNoOlderPart) {
  const std::vector<Message> history = {historyMessage("user", "do it"), historyMessage("assistant", "a"), historyMessage("tool", "t"),
                                        historyMessage("assistant", "b"), historyMessage("assistant", "c")};
  CompactSplit split = compactParts(history, 3000);
  EXPECT_TRUE(split.older.empty());
  EXPECT_EQ(split.recent.size(), history.size());  // the request moved into the recent part
}

TEST(CompactParts, RecentPartHoldsThreeAnswersAndAbbreviatesTheRest) {
  std::vector<Message> history;
  for (int i = 0; i < 6; ++i) {
    history.push_back(historyMessage("user", "request " + std::to_string(i)));
    history.push_back(historyMessage("assistant", "answer " + std::to_string(i)));
  }
  // The three inserts land between "request 1" and "answer 1", in the order reminder, old summary,
  // tool output. Each index counts the insert before it, so their order matters.
  history.insert(history.begin() + 3, historyMessage("user", "[reminder]", true));
  history.insert(history.begin() + 4, historyMessage("user", std::string(kOldSummaryMarker) + " earlier]"));
  Message tool = historyMessage("tool", "output");
  tool.RecallID = "rid";
  history.insert(history.begin() + 5, tool);

  CompactSplit split = compactParts(history, 3000);
  // Six messages are requests 3 to 5 with their answers. The earlier requests, the reminder and
  // the old summary must not show up in the abbreviated text.
  ASSERT_EQ(split.recent.size(), 6u);
  EXPECT_EQ(split.recent.front().Content, "request 3");
  EXPECT_EQ(split.abbreviated,
            "assistant: answer 0\ntool: output\nFull output: recall id=rid\nassistant: answer 1\nassistant: answer 2\n");
}

TEST(Requests, RetainedFromMessagesAndRawItems) {
  // This message is internal and has no content of its own, yet two of its four raw items count as
  // requests.
  Message native = historyMessage("assistant", "", true);
  for (const core::Json& item : {
           core::Json{{"type", "message"}, {"role", "user"}, {"content", "typed text"}},
           core::Json{{"role", "user"},
                      {"content",
                       {{{"type", "input_text"}, {"text", "look "}},
                        {{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}},
                        {{"type", "input_text"}, {"text", "here"}}}}},
           core::Json{{"role", "assistant"}, {"content", "not a request"}},
           core::Json{{"role", "user"}, {"content", 42}},
       }) {
    native.Responses.emplace_back(item);
  }
  Message request = historyMessage("user", "first");
  request.Usage = 50;
  request.CachedTokens = 10;
  const std::vector<Message> list = {request, historyMessage("user", "[hook]", true), native,
                                     historyMessage("user", std::string(kOldSummaryMarker) + "]")};
  std::vector<Message> kept = retainedRequests(list);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].Content, "first");
  EXPECT_EQ(kept[0].Usage, 0);
  EXPECT_FALSE(kept[0].CachedTokens);
  EXPECT_EQ(kept[1].Content, "typed text");
  EXPECT_EQ(kept[2].Content, "look here");
  EXPECT_EQ(kept[2].Images, (std::vector<core::ImagePart>{{"image/png", "AAAA"}}));

  std::vector<Message> reworded = list;
  core::Json first = reworded[2].Responses[0].Value();
  first["content"] = "typed text, reworded";
  reworded[2].Responses[0] = RawItem(first);
  // Rewording one raw item is enough to make the lists differ, while plain messages with the same
  // texts compare equal to the raw form.
  EXPECT_FALSE(sameRequests(list, reworded));
  EXPECT_TRUE(sameRequests(list, kept));
}

}  // namespace
}  // namespace corvel::agent
