#include "ui/chat/chat_entry.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <gtest/gtest.h>

#include "kit/temp_dir.h"
#include "ui/chat/drafts.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;
using Clock = PromptHistory::Clock;

TEST(ChatEntry, RowsRoundHalfAwayFromZeroWithinOneToTen) {
  struct Case {
    double lines;
    int rows;
  } cases[] = {{0, 1}, {1, 1}, {1.49, 1}, {1.5, 2}, {2.5, 3}, {9.6, 10}, {14, 10}};
  for (auto c : cases) EXPECT_EQ(EntryRows(c.lines * 17, 17), c.rows) << c.lines;
}

TEST(ChatEntry, HeightFollowsTheWrappedText) {
  ChatEntry entry;
  int resized = 0;
  entry.resized = [&] { ++resized; };
  // No width yet: nothing is measured.
  entry.resize(0, 40);
  entry.setPlainText("a\nb\nc");
  EXPECT_EQ(entry.rows(), 1);
  entry.resize(300, 40);
  entry.show();
  QApplication::processEvents();
  EXPECT_EQ(entry.rows(), 3);
  EXPECT_EQ(resized, 1);
  entry.setPlainText("");
  EXPECT_EQ(entry.rows(), 1);
  // One long paragraph wraps; twenty lines stop at ten rows.
  entry.setPlainText(QString("word ").repeated(60));
  EXPECT_GT(entry.rows(), 2);
  entry.setPlainText(QString("line\n").repeated(20));
  EXPECT_EQ(entry.rows(), ChatEntry::kMaxRows);
  EXPECT_EQ(entry.minimumSizeHint().height(), int(std::ceil(entry.heightFor(10))));
}

TEST(ChatEntry, EnterSendsShiftEnterBreaksCtrlEnterSteers) {
  ChatEntry entry;
  entry.show();
  int sent = 0, steered = 0, escaped = 0;
  entry.send = [&] { ++sent; };
  entry.steer = [&] { ++steered; };
  entry.escape = [&] { ++escaped; };
  QTest::keyClicks(&entry, "ab");
  QTest::keyClick(&entry, Qt::Key_Return);
  QTest::keyClick(&entry, Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keyClick(&entry, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClick(&entry, Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClick(&entry, Qt::Key_Escape);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(steered, 1);
  EXPECT_EQ(escaped, 1);
  EXPECT_EQ(entry.toPlainText(), "ab\n");
}

TEST(ChatEntry, WithoutActionsOrDraftsItBehavesAsAPlainEditor) {
  // The question sheet's answer field.
  ChatEntry entry;
  entry.show();
  QTest::keyClicks(&entry, "a");
  QTest::keyClick(&entry, Qt::Key_Return);
  QTest::keyClick(&entry, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClick(&entry, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(entry.toPlainText(), "a\n\n");
  QTest::keyClick(&entry, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_NE(entry.toPlainText(), "a\n\n");  // the editor's own undo
}

struct DraftEntry {
  DraftEntry() {
    drafts = PromptDrafts::Load(dir.path() + "/drafts.json");
    entry.setDrafts(drafts);
    entry.now = [this] { return now; };
    entry.show();
    entry.switchDraft("A");
  }
  void type(const QString& text, std::chrono::milliseconds after = 100ms) {
    now += after;
    QTest::keyClicks(&entry, text);
  }
  void undo() { QTest::keyClick(&entry, Qt::Key_Z, Qt::ControlModifier); }
  void redo() { QTest::keyClick(&entry, Qt::Key_Y, Qt::ControlModifier); }
  testkit::TempDir dir;
  std::shared_ptr<PromptDrafts> drafts;
  ChatEntry entry;
  Clock::time_point now = Clock::time_point{} + 1h;
};

TEST(ChatEntry, TypingWithoutPauseFormsOneUndoStep) {
  DraftEntry d;
  d.type("hel");
  d.type("lo");  // within 700 ms: same step
  d.type(" you", 700ms);  // a pause: a new step
  EXPECT_EQ(d.drafts->get("A"), "hello you");
  d.undo();
  EXPECT_EQ(d.entry.text(), "hello");
  EXPECT_EQ(d.drafts->get("A"), "hello");
  d.undo();
  EXPECT_EQ(d.entry.text(), "");
  d.undo();  // nothing left
  EXPECT_EQ(d.entry.text(), "");
  d.redo();
  EXPECT_EQ(d.entry.text(), "hello");
  QTest::keyClick(&d.entry, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(d.entry.text(), "hello you");

  // After an undo the next change opens a new step at once and drops the redo stack.
  d.undo();
  d.type("!", 10ms);
  EXPECT_TRUE(d.entry.history("A")->redo.empty());
  d.undo();
  EXPECT_EQ(d.entry.text(), "hello");
}

TEST(ChatEntry, TheOldestStepGoesAfterTwoHundred) {
  PromptHistory h;
  auto t = Clock::time_point{} + 1h;
  for (int i = 0; i < 201; ++i) h.record(QString::number(i), t += 1s);
  ASSERT_EQ(h.undo.size(), 200u);
  EXPECT_EQ(h.undo.front(), "1");
  EXPECT_EQ(h.undo.back(), "200");
}

TEST(ChatEntry, StepsOfALargeDraftKeepABoundedNumberOfCharacters) {
  PromptHistory h;
  auto t = Clock::time_point{} + 1h;
  const qsizetype big = PromptHistory::kChars / 4 + 1;
  for (int i = 0; i < 10; ++i) h.record(QString(big, QChar('a' + i)), t += 1s);
  // Three steps of a quarter and a bit fit; the newest is kept.
  ASSERT_EQ(h.undo.size(), 3u);
  EXPECT_EQ(h.undo.back().front(), QChar('j'));
  EXPECT_EQ(h.undo.front().front(), QChar('h'));
  // A single step larger than the whole budget still stays.
  h.record(QString(PromptHistory::kChars + 1, 'z'), t += 1s);
  ASSERT_EQ(h.undo.size(), 1u);
  EXPECT_EQ(h.undo.back().front(), QChar('z'));
}

TEST(ChatEntry, EachDraftKeepsItsTextAndUndoSteps) {
  DraftEntry d;
  d.type("for A");
  d.entry.switchDraft("B");
  EXPECT_EQ(d.entry.text(), "");
  d.type("for B", 1s);
  d.entry.switchDraft("A");
  EXPECT_EQ(d.entry.text(), "for A");
  // Binding the bound key again leaves the text alone.
  d.drafts->set("A", "changed elsewhere");
  d.entry.switchDraft("A");
  EXPECT_EQ(d.entry.text(), "for A");
  d.undo();
  EXPECT_EQ(d.entry.text(), "");
  d.entry.switchDraft("B");
  EXPECT_EQ(d.entry.text(), "for B");

  // Renaming carries the draft and its history to the new key.
  d.entry.renameDraft("chat1");
  EXPECT_EQ(d.drafts->get("B"), "");
  EXPECT_EQ(d.drafts->get("chat1"), "for B");
  d.undo();
  EXPECT_EQ(d.entry.text(), "");
}

TEST(ChatEntry, ClearSentLeavesAnUndoStepJoinedWithFreshTyping) {
  // Sent after a pause: undo brings back exactly the sent text.
  {
    DraftEntry d;
    d.type("first");
    d.type(" second", 1s);
    d.now += 1s;
    d.entry.clearSent();
    EXPECT_EQ(d.entry.text(), "");
    EXPECT_EQ(d.drafts->get("A"), "");
    d.undo();
    EXPECT_EQ(d.entry.text(), "first second");
  }
  // Sent within 700 ms of the last keystroke: it joins that typing step.
  {
    DraftEntry d;
    d.type("first");
    d.type(" second", 1s);
    d.now += 100ms;
    d.entry.clearSent();
    d.undo();
    EXPECT_EQ(d.entry.text(), "first");
  }
}

TEST(ChatEntry, RestoreDraftAppendsAfterADifferentText) {
  struct Case {
    const char* holding;
    const char* restored;
    const char* want;
  } cases[] = {{"U", "T", "U\n\nT"}, {"T", "T", "T"}, {"", "T", "T"}};
  for (auto c : cases) {
    DraftEntry d;
    d.entry.replace(c.holding);
    d.entry.restoreDraft(c.restored);
    EXPECT_EQ(d.entry.text(), c.want);
    EXPECT_EQ(d.drafts->get("A"), c.want);
  }
}

// The entry keeps its text change by change; whatever the edit, it is the
// text the editor holds, and each edit of the draft is one undo step.
TEST(ChatEntry, ItsTextFollowsEveryEdit) {
  DraftEntry d;
  d.type("first line");
  auto check = [&](const char* what) {
    EXPECT_EQ(d.entry.text(), d.entry.toPlainText().toStdString()) << what;
    EXPECT_EQ(d.drafts->get("A"), d.entry.text()) << what;
  };
  check("typed");
  QTest::keyClick(&d.entry, Qt::Key_Return, Qt::ShiftModifier);
  d.entry.insertPlainText(QString::fromUtf8("second\u00a0line\u2028third"));
  check("a break, a no-break space and a line separator");
  QTest::keyClick(&d.entry, Qt::Key_Home);
  QTest::keyClick(&d.entry, Qt::Key_Backspace);
  check("two lines joined");
  QTest::keyClick(&d.entry, Qt::Key_Delete);
  check("a character deleted in the middle");
  QTextCursor all = d.entry.textCursor();
  all.setPosition(2);
  all.setPosition(8, QTextCursor::KeepAnchor);
  d.entry.setTextCursor(all);
  QGuiApplication::clipboard()->setText("pasted\r\nover\rit");
  d.now += 1s;
  QTest::keyClick(&d.entry, Qt::Key_V, Qt::ControlModifier);
  check("a paste over a selection");
  d.undo();
  check("undone");
  d.entry.selectAll();
  QTest::keyClick(&d.entry, Qt::Key_Backspace, Qt::NoModifier);
  EXPECT_EQ(d.entry.text(), "");
  check("all deleted");
}

// A draft longer than a piece is stored when typing pauses, and before the
// entry leaves it: for another draft, a queued message's edit, or its end.
TEST(ChatEntry, ALongDraftIsStoredAfterAPauseAndBeforeTheEntryLeavesIt) {
  const QString big = QString("0123456789").repeated(ChatEntry::kPiece / 10 + 1);
  auto shown = [](ChatEntry& e) {
    return QTest::qWaitFor([&] { return !e.loading(); }, 30000);
  };
  {
    DraftEntry d;
    d.drafts->setDraft("A", big);
    d.entry.switchDraft("B");
    d.entry.switchDraft("A");
    ASSERT_TRUE(shown(d.entry));
    d.type("!");
    // Not yet: the change waits for the pause, then it is stored.
    EXPECT_EQ(d.drafts->draft("A"), big);
    EXPECT_TRUE(QTest::qWaitFor([&] { return d.drafts->draft("A") == big + "!"; }, 30000));
    d.type("?");
    d.entry.switchDraft("B");
    EXPECT_EQ(d.drafts->draft("A"), big + "!?");
    d.entry.switchDraft("A");
    ASSERT_TRUE(shown(d.entry));
    d.type("#");
    d.entry.holdDraft(true);
    EXPECT_EQ(d.drafts->draft("A"), big + "!?#");
    d.entry.holdDraft(false);
  }
  // Typed, then the program closed at once: the file has it.
  testkit::TempDir dir;
  const std::string path = dir.path() + "/drafts.json";
  {
    auto drafts = PromptDrafts::Load(path);
    drafts->setDraft("A", big);
    ChatEntry entry;
    entry.setDrafts(drafts);
    entry.show();
    entry.switchDraft("A");
    ASSERT_TRUE(shown(entry));
    QTest::keyClicks(&entry, "typed last");
  }
  EXPECT_EQ(PromptDrafts::Load(path)->draft("A"), big + "typed last");
}

// Keys typed while a long draft is still being laid in are the draft's, and
// on disk, at once: a program killed before the text is all in keeps them.
TEST(ChatEntry, KeysTypedWhileALongDraftIsLaidInAreOnDiskAtOnce) {
  const QString big = QString("one long line ").repeated(4 * ChatEntry::kPiece / 14);
  testkit::TempDir dir;
  const std::string path = dir.path() + "/drafts.json";
  auto drafts = PromptDrafts::Load(path);
  drafts->setDraft("A", big);
  drafts->settle();
  ChatEntry entry;
  entry.setDrafts(drafts);
  entry.show();
  entry.switchDraft("A");
  ASSERT_TRUE(entry.loading());
  QTest::keyClicks(&entry, "ab");
  QTest::keyClick(&entry, Qt::Key_Backspace);
  QTest::keyClicks(&entry, "c");
  ASSERT_TRUE(entry.loading());
  EXPECT_EQ(PromptDrafts::Load(path)->draft("A"), big + "ac");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !entry.loading(); }, 30000));
  EXPECT_EQ(entry.text(), (big + "ac").toStdString());
}

}  // namespace
}  // namespace corvel::ui
