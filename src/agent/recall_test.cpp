/*
 * Runs the recall tool through recallConversation, with the fixture's items as the saved
 * transcript. Each helper call builds a fresh context whose recall function returns a copy of the
 * current items, so a test fills them first and then calls. `call` expects a page and checks its
 * size, while `failure` gives back the error message. The long read tests follow next_offset until
 * it is -1 and compare the joined text with the original, which shows that no byte is lost or
 * repeated.
 */
#include "agent/recall.h"

#include <gtest/gtest.h>

#include "agent/connections.h"
#include "core/json.h"

namespace corvel::agent {
namespace {

class RecallTest : public ::testing::Test {
 protected:
  core::Context context() {
    return core::Context().WithValue(recallContextKey, RecallFunction([this](const core::Context&) {
                                       return core::Result<std::vector<ChatItem>>(items);
                                     }));
  }
  core::Json call(const core::Json& args) {
    auto page = recallConversation(context(), core::Marshal(args));
    // EXPECT and a plain return, since the fatal ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(page) << (page ? "" : page.error().Message());
    if (!page) return {};
    EXPECT_LE(page->size(), kRecallPageBytes);
    return core::Json::parse(*page);
  }
  std::string failure(const core::Json& args) {
    auto page = recallConversation(context(), core::Marshal(args));
    // A call that wrongly succeeds shows up as a mismatch with this word.
    return page ? "succeeded" : page.error().Message();
  }
  static core::Json search(std::string query, long long offset = 0, long long limit = 0) {
    return {{"action", "search"}, {"query", std::move(query)}, {"id", ""}, {"offset", offset}, {"limit", limit}};
  }
  static core::Json read(std::string id, long long offset = 0) {
    return {{"action", "read"}, {"query", ""}, {"id", std::move(id)}, {"offset", offset}, {"limit", 0}};
  }

  std::vector<ChatItem> items;
};

TEST_F(RecallTest, TextOfAnItem) {
  ChatItem item{.ID = "t", .Kind = "tool", .Text = "out", .Images = {{"image/png", "AA=="}, {"image/png", "AA=="}},
                .Tool = "shell", .Args = R"({"command":"ls"})", .Diff = "+x", .Failed = "exit 1"};
  EXPECT_EQ(recallText(item),
            "Tool: shell\nArguments: {\"command\":\"ls\"}\nOutput:\nout\nError: exit 1\nDiff:\n+x\n[2 image(s) attached]");
  EXPECT_EQ(recallText(ChatItem{.Text = "plain"}), "plain");
}

TEST_F(RecallTest, SearchPagesThroughItemsWithIdentifiers) {
  for (int i = 0; i < 25; ++i) items.push_back(ChatItem{.ID = "id" + std::to_string(i), .Kind = "user", .Text = "msg"});
  items[3].ID.clear();  // never found
  core::Json page = call(search(""));
  // Items 0 to 10 without item 3 make up the ten matches, so the fourth is id4 and the next page
  // starts at 11.
  ASSERT_EQ(page["matches"].size(), 10u);
  EXPECT_EQ(page["matches"][3]["id"], "id4");
  EXPECT_EQ(page["next_offset"], 11);
  EXPECT_EQ(page["total_entries"], 25);

  // Items 11 to 24 are 14 matches, fewer than the limit of 20.
  page = call(search("", 11, 20));
  EXPECT_EQ(page["matches"].size(), 14u);
  EXPECT_EQ(page["next_offset"], -1);  // ended exactly at the last item

  // 25 is the number of items and the 99 below lies past it; both end the search with -1.
  page = call(search("", 25));
  EXPECT_TRUE(page["matches"].is_array());
  EXPECT_TRUE(page["matches"].empty());
  EXPECT_EQ(page["next_offset"], -1);
  EXPECT_EQ(call(search("", 99))["next_offset"], -1);
}

TEST_F(RecallTest, SearchIsLiteralAndIgnoresLetterCase) {
  const std::string before(100, '.');
  items = {ChatItem{.ID = "a", .Kind = "assistant", .Text = "Grüße from ÄRGER (a+b)*"},
           ChatItem{.ID = "b", .Kind = "tool", .Text = before + "Needle" + std::string(400, '-'), .Tool = "shell"}};
  // The parentheses, plus and star are matched as plain characters, and Ä has to equal ä, so
  // lowering ASCII alone would not do.
  core::Json page = call(search("ärger (A+B)*"));
  ASSERT_EQ(page["matches"].size(), 1u);
  EXPECT_EQ(page["matches"][0]["excerpt"], "Grüße from ÄRGER (a+b)*");  // the match is near the start
  EXPECT_EQ(page["matches"][0]["tool"], "");

  page = call(search("NEEDLE"));
  ASSERT_EQ(page["matches"].size(), 1u);
  const std::string excerpt = page["matches"][0]["excerpt"];
  EXPECT_EQ(excerpt.size(), 240u);
  const std::string text = recallText(items[1]);
  // The header that recallText puts before this tool's text is 32 bytes, so Needle sits at 132 and
  // the excerpt runs from 52 up to 292.
  EXPECT_EQ(excerpt, text.substr(text.find("Needle") - 80, 240));
  EXPECT_EQ(page["matches"][0]["kind"], "tool");
  EXPECT_EQ(page["matches"][0]["index"], 1);
}

TEST_F(RecallTest, SearchPageStopsBeforeAMatchThatWouldNotFit) {
  // Excerpts full of characters that need escapes grow to six bytes each.
  for (int i = 0; i < 20; ++i) items.push_back(ChatItem{.ID = std::to_string(i), .Kind = "tool", .Text = std::string(300, '<')});
  // An excerpt of 240 such characters takes 1440 bytes, so at most five fit in 8192 although the
  // limit allows 20.
  core::Json page = call(search("<", 0, 20));
  const std::size_t kept = page["matches"].size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 20u);
  // No item was skipped, so the index of the first match left out equals the number kept.
  EXPECT_EQ(page["next_offset"], static_cast<long long>(kept));
}

TEST_F(RecallTest, ReadPagesByUTF8ByteOffsets) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "é";  // 20,000 bytes
  items = {ChatItem{.ID = "long", .Kind = "tool", .Text = text}, ChatItem{.ID = "short", .Kind = "user", .Text = std::string(100, 'a')}};

  core::Json page = call(read("long"));
  // 7680 is even, so the cut falls between two-byte characters and nothing has to be moved back.
  EXPECT_EQ(page["text"].get<std::string>().size(), 7680u);
  EXPECT_EQ(page["next_offset"], 7680);
  EXPECT_EQ(page["total_bytes"], 20000);
  long long offset = 0;
  std::string joined;
  // Takes three pages, of 7680, 7680 and 4640 bytes.
  while (offset != -1) {
    page = call(read("long", offset));
    joined += page["text"].get<std::string>();
    offset = page["next_offset"];
  }
  EXPECT_EQ(joined, text);

  EXPECT_EQ(call(read("short"))["next_offset"], -1);
  // The offset just past the last byte is still valid; one more is refused below.
  page = call(read("short", 100));
  EXPECT_EQ(page["text"], "");
  EXPECT_EQ(page["next_offset"], -1);
  EXPECT_EQ(failure(read("short", 101)), "Use a valid UTF-8 byte offset between 0 and 100");
  // Offset 1 is the second byte of the first é.
  EXPECT_EQ(failure(read("long", 1)), "Use a valid UTF-8 byte offset between 0 and 20000");
  EXPECT_EQ(failure(read("")), "No message with ID \"\" in this chat's active version");
  EXPECT_EQ(failure(read("no\"pe")), "No message with ID \"no\\\"pe\" in this chat's active version");
}

TEST_F(RecallTest, EscapesShrinkReadPagesToFit) {
  items = {ChatItem{.ID = "esc", .Kind = "tool", .Text = std::string(20000, '&') + "\u2028"}};
  long long offset = 0;
  std::string joined;
  while (offset != -1) {
    core::Json page = call(read("esc", offset));
    const std::string piece = page["text"];
    // With each & escaped, a full 7680-byte piece would not fit in the page, so read has to cut it
    // shorter.
    EXPECT_LT(piece.size(), 7680u);
    joined += piece;
    offset = page["next_offset"];
  }
  EXPECT_EQ(joined, items[0].Text);
}

TEST_F(RecallTest, RefusesBadArguments) {
  items = {ChatItem{.ID = "a", .Kind = "user", .Text = "x"}};
  // One above kMaxPage; the next two try a negative limit and a negative offset.
  EXPECT_EQ(failure(search("", 0, 21)), "Invalid recall offset or limit");
  EXPECT_EQ(failure(search("", 0, -1)), "Invalid recall offset or limit");
  EXPECT_EQ(failure(search("", -1)), "Invalid recall offset or limit");
  // The other keys may be missing, so this gets as far as the check of the action.
  EXPECT_EQ(failure({{"action", "list"}}), "Recall action must be search or read");
  EXPECT_EQ(failure({{"action", "search"}, {"qeury", "x"}}), "json: unknown field \"qeury\"");
  EXPECT_EQ(failure(core::Json{{"ACTION", "search"}}), "succeeded");  // keys in any letter case
  // A context without a recall function gives an error, not an empty page.
  auto detached = recallConversation(core::Context(), core::Marshal(search("x")));
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().Message(), "Recall is not attached to a conversation");
}

TEST_F(RecallTest, ImagesAreCountedNeverReturned) {
  items = {ChatItem{.ID = "img", .Kind = "user", .Text = "see", .Images = {{"image/png", std::string(4000, 'Q')}}}};
  // The 4000 bytes of image data must not appear in the page, only the count.
  core::Json page = call(read("img"));
  EXPECT_EQ(page["text"], "see\n[1 image(s) attached]");
}

}  // namespace
}  // namespace corvel::agent
