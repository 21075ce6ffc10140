// Long chats and big pastes as a user meets them in the composed window: a
// chat of thousands of messages opens at its end and scrolls back to its
// beginning; a pasted text of megabytes stays whole through switching
// chats, a restart, sending and copying.
#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <string>

#include "desktop/program.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/transcript.h"
#include "ui/chat/transcript_layout.h"
#include "ui/kit/kinetic.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::WaitFor;
using testkit::Reply;

// A saved chat of `n` items: a user message and its answer in turn, each
// naming its place.
core::OrderedJson SavedChat(const core::OrderedJson& cfg, const std::string& id, const std::string& title, int n) {
  core::OrderedJson items = core::OrderedJson::array();
  for (int i = 0; i < n; ++i) {
    const bool user = i % 2 == 0;
    std::string text = (user ? "Question number " : "Answer number ") + std::to_string(i) + ".";
    if (!user && i % 3 == 0) text += "\n\nA second paragraph, long enough to wrap on a narrow column of the window.";
    items.push_back({{"id", id.substr(0, 8) + std::to_string(100000 + i)}, {"kind", user ? "user" : "assistant"}, {"text", text}});
  }
  return {{"id", id}, {"title", title}, {"config", cfg}, {"items", items}};
}

core::OrderedJson WithChats(Program& p, int n) {
  core::OrderedJson state = p.DefaultState();
  state["chats"] = core::OrderedJson::array(
      {SavedChat(state["config"], "longchat00000001", "The long chat", n),
       SavedChat(state["config"], "shortchat0000001", "The short chat", 2)});
  return state;
}

struct LongChat : Program {
  static constexpr int kItems = 3000;
  LongChat() : Program(core::OrderedJson(), [this](core::OrderedJson& s) { s = WithChats(*this, kItems); }) {}
  ChatView& view() { return *ChatView::of(*ui); }
  kit::KineticScroll& scroll() { return *view().scroll(); }
  bool atEnd() { return scroll().offset().y() >= scroll().maxOffset().y() - 2; }
};

TEST(DesktopLongChat, OpensAtItsEndAndScrollsBackToItsBeginning) {
  LongChat p;
  Program::tap(p.row("The long chat"));
  ASSERT_TRUE(WaitFor([&] { return p.shows("Answer number 2999."); }));
  EXPECT_TRUE(p.shows("Question number 2998."));
  EXPECT_FALSE(p.shows("Question number 0."));
  EXPECT_TRUE(p.atEnd());
  // Only the part near the view was built; the rest counts with estimates.
  TranscriptView& t = *p.view().transcript();
  EXPECT_EQ(t.count(), std::size_t(LongChat::kItems));
  EXPECT_LT(t.builds(), std::size_t(200));
  EXPECT_TRUE(t.estimated(0));

  // Steps up show earlier messages, and the view stays where the steps
  // left it while the items above it are measured.
  for (int i = 0; i < 30; ++i) {
    p.scroll().setOffset(p.scroll().offset() - QPointF(0, 120));
    desktoptest::Settle();
  }
  ASSERT_TRUE(WaitFor([&] {
    const QString shown = p.visibleText();
    for (int n = 2900; n < 2990; n += 2) {
      if (shown.contains(QString("Question number %1.").arg(n))) return true;
    }
    return false;
  }));
  EXPECT_FALSE(p.atEnd());
  const double offset = p.scroll().offset().y();
  desktoptest::Settle();
  EXPECT_EQ(p.scroll().offset().y(), offset);

  // Dragged to the top: the first messages.
  p.scroll().setOffset({0, 0});
  ASSERT_TRUE(WaitFor([&] { return p.shows("Question number 0."); }));
  EXPECT_TRUE(p.shows("Answer number 1."));
  EXPECT_FALSE(p.shows("Answer number 2999."));

  // Back to the end, where a new answer keeps the view at the end.
  p.scroll().setOffset({0, p.scroll().maxOffset().y()});
  ASSERT_TRUE(WaitFor([&] { return p.shows("Answer number 2999.") && p.atEnd(); }));
  p.fake.Enqueue(Reply::Text("The newest answer."));
  p.send("One more question.");
  ASSERT_TRUE(p.idle());
  ASSERT_TRUE(WaitFor([&] { return p.shows("The newest answer.") && p.atEnd(); }));
}

// About 5 MB of numbered lines.
std::string BigText() {
  std::string text;
  for (int i = 0; text.size() < 5 * 1024 * 1024; ++i) {
    text += "line " + std::to_string(i) + " of the pasted log: something happened here and was written down\n";
  }
  text += "the last line";
  return text;
}

TEST(DesktopLongChat, AFiveMegabytePasteIsKeptWholeThroughDraftsAndSending) {
  LongChat p;
  const std::string big = BigText();
  Program::tap(p.row("The short chat"));
  ASSERT_TRUE(WaitFor([&] { return p.shows("Answer number 1."); }));
  auto* entry = static_cast<ChatEntry*>(p.ui->prompt);
  entry->setFocus();
  QGuiApplication::clipboard()->setText(QString::fromStdString(big));
  p.key(Qt::Key_V, Qt::ControlModifier);
  // The text is laid in a piece per turn of the event loop; a key typed
  // meanwhile comes after it.
  EXPECT_TRUE(entry->loading());
  ASSERT_EQ(entry->text(), big);
  p.type("!");
  ASSERT_TRUE(WaitFor([&] { return !entry->loading(); }));
  ASSERT_EQ(entry->toPlainText().toStdString(), big + "!");
  ASSERT_EQ(entry->text(), big + "!");
  // The entry grows to its most rows, not to the text's.
  EXPECT_EQ(entry->rows(), ChatEntry::kMaxRows);

  // To another chat and back: the draft comes back whole, laid in piece by
  // piece again.
  Program::tap(p.row("The long chat"));
  ASSERT_TRUE(WaitFor([&] { return p.shows("Answer number 2999."); }));
  EXPECT_EQ(entry->text(), "");
  Program::tap(p.row("The short chat"));
  ASSERT_TRUE(WaitFor([&] { return p.shows("Answer number 1."); }));
  ASSERT_EQ(entry->text(), big + "!");
  ASSERT_TRUE(WaitFor([&] { return !entry->loading(); }));
  ASSERT_EQ(entry->toPlainText().toStdString(), big + "!");

  // And after a restart, from drafts.json.
  p.restart();
  Program::tap(p.row("The short chat"));
  ASSERT_TRUE(WaitFor([&] { return p.shows("Answer number 1."); }));
  entry = static_cast<ChatEntry*>(p.ui->prompt);
  ASSERT_EQ(entry->text(), big + "!");

  // Sent: the model gets all of it, the chat keeps all of it, the bubble
  // shows its beginning and how much more there is, and Copy takes it all.
  // Every request (the title's as well) gets the same answer.
  p.fake.SetDefaultReply(Reply::Text("Read it."));
  ASSERT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  entry->setFocus();
  QTest::keyClick(entry, Qt::Key_Return);
  ASSERT_TRUE(p.idle(std::chrono::seconds(120)));
  ASSERT_TRUE(WaitFor([&] { return p.shows("Read it."); }));
  EXPECT_EQ(entry->text(), "");
  const auto requests = p.chatRequests();
  ASSERT_FALSE(requests.empty());
  const auto& messages = requests.back().json["messages"];
  bool whole = false;
  for (const auto& m : messages) whole |= m["role"] == "user" && m["content"].is_string() && m["content"] == big + "!";
  EXPECT_TRUE(whole);
  auto chat = p.ui->runs->currentChat();
  int sent = -1;
  for (int i = 0; i < int(chat->Items.size()); ++i) {
    if (chat->Items[std::size_t(i)].Kind == "user" && chat->Items[std::size_t(i)].Text.size() > 1000) sent = i;
  }
  ASSERT_GE(sent, 0);
  EXPECT_EQ(chat->Items[std::size_t(sent)].Text, big + "!");
  EXPECT_TRUE(p.shows("line 0 of the pasted log"));
  EXPECT_FALSE(p.shows("the last line"));
  EXPECT_TRUE(p.shows("more characters"));
  QString copied;
  p.view().copyText = [&](const QString& text) { copied = text; };
  QWidget* bubble = p.view().transcript()->widgetAt(std::size_t(sent));
  ASSERT_NE(bubble, nullptr);
  kit::TapRow* copy = nullptr;
  for (auto* r : bubble->findChildren<kit::TapRow*>()) {
    if (r->text == "Copy") copy = r;
  }
  ASSERT_NE(copy, nullptr);
  Program::tap(copy);
  EXPECT_EQ(copied.toStdString(), big + "!");
}

}  // namespace
}  // namespace corvel::ui
