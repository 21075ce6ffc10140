#include "remoteapi/chat_routes.h"

#include <gtest/gtest.h>

namespace corvel::remoteapi {
namespace {

TEST(PlanEdit, ForksAtTheUserMessageAnEditOrRetryNames) {
  const core::ImagePart photo{"image/png", "iVBORw0KGgo="};
  const std::vector<agent::ChatItem> items = {
      {.Kind = "user", .Text = "first"},
      {.Kind = "assistant", .Text = "answer"},
      {.Kind = "user", .Text = "", .Images = {photo}},
      {.Kind = "tool", .Text = "ran"},
  };
  struct Case {
    const char* name;
    MessageEdit edit;
    std::size_t at;
    std::string content;
    int refusal;  // 0: planned
    const char* text;
  };
  const Case cases[] = {
      {"edit trims", {0, false, "  again \n"}, 0, "again", 0, ""},
      {"retry walks back to the user message", {1, true, "ignored"}, 0, "first", 0, ""},
      {"retry keeps the item's images", {3, true, ""}, 2, "", 0, ""},
      {"edit of an answer", {1, false, "x"}, 0, "", 400, "Choose a user message"},
      {"blank edit without images", {0, false, "   "}, 0, "", 400, "Nothing to send"},
      {"index past the end", {4, false, "x"}, 0, "", 404, "Message not found"},
      {"negative index", {-1, true, ""}, 0, "", 404, "Message not found"},
  };
  for (const Case& c : cases) {
    auto plan = PlanEdit(items, c.edit);
    if (c.refusal != 0) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().status, c.refusal) << c.name;
      EXPECT_EQ(plan.error().text, c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().text;
    EXPECT_EQ(plan->at, c.at) << c.name;
    EXPECT_EQ(plan->message.Role, "user") << c.name;
    EXPECT_EQ(plan->message.Content, c.content) << c.name;
    EXPECT_EQ(plan->message.Images, items[c.at].Images) << c.name;
  }
}

}  // namespace
}  // namespace corvel::remoteapi
