// Message versions as a user meets them: Edit under a bubble and Retry under
// an answer start new versions, the arrows move between them, and a restart
// keeps them.
#include <QPlainTextEdit>
#include <algorithm>
#include <gtest/gtest.h>

#include "desktop/program.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::WaitFor;
using testkit::Reply;

// The visible rows with that text, top to bottom.
std::vector<kit::TapRow*> Rows(const Program& p, const QString& text) {
  std::vector<kit::TapRow*> out;
  for (auto* r : p.ui->window->findChildren<kit::TapRow*>()) {
    // isVisible is also false when an ancestor is hidden, so rows on a page or sheet that is not
    // shown drop out.
    if (r->text == text && r->isVisible()) out.push_back(r);
  }
  // findChildren follows the object tree, not the screen. Sorting by global y is what lets a test
  // take index 2 as the third message; global coordinates are needed because the rows can have
  // different parents.
  std::ranges::sort(out, [](QWidget* a, QWidget* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
  return out;
}

// The visible version switchers, top to bottom: their "n / m" and arrows.
struct Switcher {
  QString count;
  // The window owns both rows. They describe one moment, so the tests call Switchers again after
  // each switch.
  kit::TapRow* previous = nullptr;
  kit::TapRow* next = nullptr;
};
std::vector<Switcher> Switchers(const Program& p) {
  std::vector<QWidget*> boxes;
  for (auto* w : p.ui->window->findChildren<QWidget*>("versionControls")) {
    if (w->isVisible()) boxes.push_back(w);
  }
  std::ranges::sort(boxes, [](QWidget* a, QWidget* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
  std::vector<Switcher> out;
  for (QWidget* box : boxes) {
    Switcher s;
    // A box without this child leaves the count empty, which then fails the comparison with a text
    // such as "2 / 2".
    if (auto* count = box->findChild<QWidget*>("versionCount")) s.count = count->accessibleName();
    s.previous = box->findChild<kit::TapRow*>("versionPrevious");
    s.next = box->findChild<kit::TapRow*>("versionNext");
    out.push_back(s);
  }
  return out;
}

// The user and assistant texts the model was sent in the last request.
std::vector<std::string> LastConversation(const Program& p) {
  std::vector<std::string> out;
  auto requests = p.chatRequests();
  // Before the first request there is no last one, and back() on an empty list would be undefined.
  if (requests.empty()) return out;
  for (const auto& m : requests.back().json["messages"]) {
    // is_string must come before get, which throws for content of another type. Messages that open
    // with the context marker are dropped, so expected lists hold only what was typed and
    // answered.
    if ((m["role"] == "user" || m["role"] == "assistant") && m["content"].is_string() &&
        !m["content"].get<std::string>().starts_with("[corvel context")) {
      out.push_back(m["content"].get<std::string>());
    }
  }
  return out;
}

// Whether a widget on screen shows exactly that text.
bool ShowsLine(const Program& p, const QString& text) { return p.visibleText().split('\n').contains(text); }

// The visible entry of the edit sheet, or null when none is on screen; a hidden entry of the same
// name is passed over.
QPlainTextEdit* EditEntry(const Program& p) {
  for (auto* e : p.ui->window->findChildren<QPlainTextEdit*>("editMessageEntry")) {
    if (e->isVisible()) return e;
  }
  return nullptr;
}

// A chat of three exchanges.
void ThreeExchanges(Program& p) {
  for (int i = 1; i <= 3; ++i) {
    // The reply is queued before the send so that it is ready when the request arrives. Waiting
    // for idle in each round keeps question i paired with answer i.
    p.fake.Enqueue(Reply::Text("answer " + std::to_string(i)));
    p.send(QString("question %1").arg(i));
    ASSERT_TRUE(p.idle());
  }
  desktoptest::Settle();
}

TEST(DesktopVersions, EditingTheThirdMessageForksThereAndTheArrowsSwitchBackAfterARestart) {
  Program p;
  ThreeExchanges(p);
  EXPECT_TRUE(Switchers(p).empty()) << "one version shows no switcher";
  auto edits = Rows(p, "Edit");
  ASSERT_EQ(edits.size(), 3u);
  Program::tap(edits[2]);
  ASSERT_NE(p.sheetTitled("Edit message"), nullptr);
  QPlainTextEdit* entry = EditEntry(p);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->toPlainText(), "question 3");
  EXPECT_TRUE(p.shows("A new version will start here."));
  p.type(", again");
  EXPECT_EQ(entry->toPlainText(), "question 3, again") << "typing goes on from the message's end";

  // Blank text without images sends nothing and keeps the sheet.
  entry->setPlainText("   ");
  Program::tap(p.row("Save & send"));
  EXPECT_NE(p.sheetTitled("Edit message"), nullptr);
  // Still the three requests of the setup.
  EXPECT_EQ(p.chatRequests().size(), 3u);

  entry->setPlainText("  question 3, reworded ");
  p.fake.Enqueue(Reply::Text("answer 3b"));
  Program::tap(p.row("Save & send"));
  EXPECT_EQ(p.sheetTitled("Edit message"), nullptr);
  ASSERT_TRUE(p.idle());
  desktoptest::Settle();
  // The blanks around the typed text are gone, and the old third question and its answer are not
  // sent along.
  EXPECT_EQ(LastConversation(p),
            (std::vector<std::string>{"question 1", "answer 1", "question 2", "answer 2", "question 3, reworded"}));
  EXPECT_TRUE(ShowsLine(p, "answer 3b"));
  // Whole lines are compared because "answer 3" is also the start of "answer 3b"; a substring
  // search would find it there.
  EXPECT_FALSE(ShowsLine(p, "answer 3"));
  EXPECT_FALSE(ShowsLine(p, "question 3"));
  // The edited item keeps its identifier, so the switcher sits under it.
  auto& chat = p.ui->chats.at(*p.ui->current);
  auto live = p.ui->runs->conversation(chat);
  // Three questions and three answers: the replaced pair is not counted among the live items.
  ASSERT_EQ(live->Items.size(), 6u);
  auto switchers = Switchers(p);
  // Only the third message was forked, so the two above it show no switcher.
  ASSERT_EQ(switchers.size(), 1u);
  EXPECT_EQ(switchers[0].count, "2 / 2");
  EXPECT_FALSE(switchers[0].previous->disabled);
  EXPECT_TRUE(switchers[0].next->disabled);

  // A queued message of this version goes with a switch.
  live->queue.push_back(agent::Message{.Role = "user", .Content = "queued"});
  Program::tap(switchers[0].previous);
  desktoptest::Settle();
  EXPECT_TRUE(live->queue.empty());
  EXPECT_TRUE(ShowsLine(p, "question 3"));
  EXPECT_TRUE(ShowsLine(p, "answer 3"));
  EXPECT_FALSE(ShowsLine(p, "answer 3b"));
  switchers = Switchers(p);
  ASSERT_EQ(switchers.size(), 1u);
  EXPECT_EQ(switchers[0].count, "1 / 2");
  EXPECT_TRUE(switchers[0].previous->disabled);

  // Version 1 is on screen at this point, so the restart must keep the choice of version as well
  // as both texts. Widgets and references taken earlier are not used after it.
  p.restart();
  Program::tap(p.row("question 1"));
  desktoptest::Settle();
  switchers = Switchers(p);
  ASSERT_EQ(switchers.size(), 1u) << p.visibleText().toStdString();
  EXPECT_EQ(switchers[0].count, "1 / 2");
  // Going forward again shows that the version not selected at the restart was stored too.
  Program::tap(switchers[0].next);
  desktoptest::Settle();
  EXPECT_TRUE(p.shows("answer 3b"));
  EXPECT_TRUE(p.shows("question 3, reworded"));
  ASSERT_EQ(Switchers(p).size(), 1u);
  EXPECT_EQ(Switchers(p)[0].count, "2 / 2");
}

TEST(DesktopVersions, RetryUnderAnAnswerOrAnErrorAsksAgainAndCountsReplies) {
  Program p;
  p.fake.Enqueue(Reply::Status(400, R"({"error":{"message":"the service refused"}})"));
  p.send("hello there");
  ASSERT_TRUE(p.idle());
  desktoptest::Settle();
  ASSERT_TRUE(p.shows("the service refused")) << p.visibleText().toStdString();

  // The error's Retry.
  p.fake.Enqueue(Reply::Text("first answer"));
  auto retries = Rows(p, "Retry");
  ASSERT_EQ(retries.size(), 1u);
  Program::tap(retries[0]);
  ASSERT_TRUE(p.idle());
  desktoptest::Settle();
  // The error shown in the chat is not passed to the model as an assistant message.
  EXPECT_EQ(LastConversation(p), (std::vector<std::string>{"hello there"}));
  EXPECT_TRUE(p.shows("first answer"));
  EXPECT_FALSE(p.shows("the service refused"));

  // The answer's Retry: the same question, without the answer.
  p.fake.Enqueue(Reply::Text("second answer"));
  retries = Rows(p, "Retry");
  // Again a single row: the error's Retry went away with the error.
  ASSERT_EQ(retries.size(), 1u);
  Program::tap(retries[0]);
  ASSERT_TRUE(p.idle());
  desktoptest::Settle();
  EXPECT_EQ(LastConversation(p), (std::vector<std::string>{"hello there"}));
  EXPECT_TRUE(p.shows("second answer"));
  // Three replies to one message; the bubble itself has one version.
  auto switchers = Switchers(p);
  ASSERT_EQ(switchers.size(), 1u);
  // The refused request counts as a reply: error 1, "first answer" 2, "second answer" 3. One step
  // back therefore lands on "first answer" at "2 / 3".
  EXPECT_EQ(switchers[0].count, "3 / 3");
  Program::tap(switchers[0].previous);
  desktoptest::Settle();
  EXPECT_TRUE(p.shows("first answer"));
  EXPECT_FALSE(p.shows("second answer"));
  ASSERT_EQ(Switchers(p).size(), 1u);
  EXPECT_EQ(Switchers(p)[0].count, "2 / 3");
}

TEST(DesktopVersions, EditRetryAndTheArrowsWaitForTheRunningResponse) {
  Program p;
  p.fake.Enqueue(Reply::Text("first answer"));
  p.send("question");
  ASSERT_TRUE(p.idle());
  // A second reply gives the chat a switcher at "2 / 2", whose previous arrow would work if
  // nothing were running.
  p.fake.Enqueue(Reply::Text("second answer"));
  Program::tap(Rows(p, "Retry").at(0));
  ASSERT_TRUE(p.idle());
  desktoptest::Settle();

  // A follow-up whose answer stalls keeps the chat running.
  Reply stalled = Reply::Stream({testkit::chunk::Text("thinking about it"), testkit::chunk::Finish()});
  // Only the last event is held back, so the text appears while the response is still open. The
  // checks up to the final idle rely on this delay.
  stalled.events.back().delay = std::chrono::seconds(3);
  p.fake.Enqueue(std::move(stalled));
  p.send("follow-up");
  ASSERT_TRUE(WaitFor([&] { return p.shows("thinking about it"); }));
  // Counted once the stalled text shows, so the follow-up's own request is already included.
  const std::size_t sent = p.chatRequests().size();
  auto& chat = p.ui->chats.at(*p.ui->current);
  const auto items = p.ui->runs->conversation(chat)->Items.size();

  // Taps the row and tells whether the notice appeared with its full text. The result is taken
  // before the notice is closed, and closing it keeps the next call from finding the old one.
  const auto refusedBy = [&](kit::TapRow* row) {
    Program::tap(row);
    kit::Sheet* notice = p.sheetTitled("Response in progress");
    const bool shown = notice != nullptr && p.shows("Stop the current response before editing or switching versions.");
    if (notice) Program::tap(p.row("Close"));
    return shown;
  };
  // The topmost Edit belongs to the finished first question, so the refusal covers the whole chat
  // and not just the message being answered.
  EXPECT_TRUE(refusedBy(Rows(p, "Edit").at(0)));
  EXPECT_EQ(p.sheetTitled("Edit message"), nullptr);
  ASSERT_FALSE(Switchers(p).empty());
  EXPECT_TRUE(refusedBy(Switchers(p)[0].previous));
  // Neither refused tap changed the conversation or sent anything.
  EXPECT_EQ(p.ui->runs->conversation(chat)->Items.size(), items);
  EXPECT_EQ(p.chatRequests().size(), sent);
  // Lets the stalled response end before the program is torn down.
  ASSERT_TRUE(p.idle());
}

}  // namespace
}  // namespace corvel::ui
