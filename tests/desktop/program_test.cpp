// The composed desktop: a first send and its answer, through the keyboard.
#include <gtest/gtest.h>

#include "desktop/program.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using testkit::Reply;

TEST(DesktopProgram, EnterSendsAndTheAnswerIsKeptInTheChat) {
  Program p;
  p.fake.Enqueue(Reply::Text("Hello from the model"));
  p.send("hi");
  ASSERT_TRUE(desktoptest::WaitFor([&] { return p.ui->current.has_value(); }));
  ASSERT_TRUE(p.idle());
  auto chat = p.ui->runs->conversation(p.ui->chats.at(*p.ui->current));
  ASSERT_GE(chat->Items.size(), 2u);
  EXPECT_EQ(chat->Items.front().Kind, "user");
  EXPECT_EQ(chat->Items.front().Text, "hi");
  EXPECT_EQ(chat->Items.back().Kind, "assistant");
  EXPECT_EQ(chat->Items.back().Text, "Hello from the model");
}

}  // namespace
}  // namespace corvel::ui
