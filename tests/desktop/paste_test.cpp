// Pastes into the composer from other programs on a real X server: every
// gesture (Ctrl+V, Shift+Insert, the middle button, the context menu's
// Paste, a drop) reads through one path that never waits on the UI thread,
// whatever the program holding the text does; the keys typed meanwhile are
// kept, also across a chat switch. Run under Xvfb (ctest's
// desktop_paste_xvfb); skipped on the offscreen platform.
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/program.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/composer.h"
#include "ui/chat/drafts.h"
#include "ui/kit/theme.h"
#include "ui/shell/clipboard_read.h"
// Last: Xlib's macros follow it.
#include "kit/x_clipboard_owner.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::WaitFor;
using testkit::ClipboardAnswer;
using testkit::ClipboardOwner;

// How long a read may take at most, and then some: the test waits for its
// end, never for a fixed time.
constexpr auto kReadEnds = std::chrono::milliseconds(ClipboardReader::kDeadlineMs + 30000);

class DesktopPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server (ctest desktop_paste_xvfb)";
    display = qEnvironmentVariable("DISPLAY").toStdString();
  }
  std::string display;
};

// The composer once the window has settled: the model list loaded, as a
// user waits for the model button.
ChatEntry* Entry(Program& p) {
  EXPECT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  desktoptest::Settle();
  return static_cast<ChatEntry*>(p.ui->prompt);
}

enum class Gesture { CtrlV, ShiftInsert, Middle, Menu };

// Pastes into the entry as the user does; true once the gesture returned.
void Paste(Program& p, Gesture g) {
  ChatEntry* entry = static_cast<ChatEntry*>(p.ui->prompt);
  const QPoint at(entry->viewport()->width() / 2, entry->viewport()->height() / 2);
  switch (g) {
    case Gesture::CtrlV:
      QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
      break;
    case Gesture::ShiftInsert:
      QTest::keyClick(entry, Qt::Key_Insert, Qt::ShiftModifier);
      break;
    case Gesture::Middle:
      QTest::mouseClick(entry->viewport(), Qt::MiddleButton, Qt::NoModifier, at);
      break;
    case Gesture::Menu: {
      QContextMenuEvent open(QContextMenuEvent::Mouse, at, entry->viewport()->mapToGlobal(at));
      QApplication::sendEvent(entry->viewport(), &open);
      QMenu* menu = nullptr;
      ASSERT_TRUE(WaitFor([&] {
        for (auto* m : entry->findChildren<QMenu*>()) {
          if (m->isVisible()) menu = m;
        }
        return menu != nullptr;
      }));
      QAction* paste = nullptr;
      for (QAction* a : menu->actions()) {
        if (a->text() == "&Paste") paste = a;
      }
      ASSERT_NE(paste, nullptr);
      ASSERT_TRUE(paste->isEnabled());
      paste->trigger();
      menu->close();
      break;
    }
  }
}

// Each gesture with an owner that hands its text over, one that never
// answers, one that refuses, one that dies in the middle of the text and
// one whose text is over the limit: nothing waits on the UI thread (the
// gesture returns with the read under way), the keys typed meanwhile
// follow in order, and the text over the limit is refused with a notice.
TEST_F(DesktopPaste, EveryGestureWithAnyOwnerKeepsTheKeysTypedMeanwhile) {
  Program p;
  ChatEntry* entry = Entry(p);
  std::string huge(ClipboardReader::kMaxBytes + 1, 'h');
  std::string want;
  int n = 0;
  for (Gesture g : {Gesture::CtrlV, Gesture::ShiftInsert, Gesture::Middle, Gesture::Menu}) {
    const char* selection = g == Gesture::Middle ? "PRIMARY" : "CLIPBOARD";
    struct Owner {
      ClipboardAnswer how;
      std::string text;
      std::size_t piece;
      std::string pasted;
    };
    const Owner owners[] = {
        {ClipboardAnswer::Text, "copied", 1u << 20, "copied"},
        {ClipboardAnswer::Silent, "never", 1u << 20, ""},
        {ClipboardAnswer::Refuse, "refused", 1u << 20, ""},
        {ClipboardAnswer::Die, "a text whose owner dies", 4, ""},
        {ClipboardAnswer::Text, huge, 1u << 20, ""},
    };
    for (const Owner& o : owners) {
      SCOPED_TRACE("gesture " + std::to_string(int(g)) + ", owner " + std::to_string(int(o.how)) + ", " +
                   std::to_string(o.text.size()) + " bytes");
      ClipboardOwner owner(display, o.text, o.piece, o.how, selection);
      ASSERT_TRUE(owner.owned());
      entry->setFocus();
      QTextCursor end = entry->textCursor();
      end.movePosition(QTextCursor::End);
      entry->setTextCursor(end);
      Paste(p, g);
      EXPECT_TRUE(entry->pasting());
      const std::string key(1, char('a' + n++ % 26));
      QTest::keyClicks(entry, QString::fromStdString(key));
      want += o.pasted + key;
      ASSERT_TRUE(WaitFor([&] { return !entry->pasting() && !entry->loading(); }, kReadEnds));
      desktoptest::Settle();
      EXPECT_EQ(entry->text(), want);
      if (o.text.size() > ClipboardReader::kMaxBytes) {
        EXPECT_NE(p.sheetTitled("Paste"), nullptr);
        EXPECT_TRUE(p.shows(ChatEntry::TooLargeText()));
        QTest::keyClick(p.sheetTitled("Paste"), Qt::Key_Escape);
        ASSERT_TRUE(WaitFor([&] { return p.sheetTitled("Paste") == nullptr; }));
      } else {
        EXPECT_EQ(p.sheetTitled("Paste"), nullptr);
      }
    }
  }
  // Every change reached the draft.
  auto* composer = ComposerOf(*p.ui);
  EXPECT_EQ(composer->drafts->get(composer->entry->draftKey()), want);
}

// While a paste waits, the composer says so; Escape drops it, the keys
// typed before follow at once and the next keys go straight in.
TEST_F(DesktopPaste, EscapeDropsAPendingPasteWhichTheComposerShows) {
  Program p;
  ChatEntry* entry = Entry(p);
  entry->setFocus();
  QTest::keyClicks(entry, "x");
  ASSERT_EQ(entry->text(), "x");
  desktoptest::Settle();
  const int quiet = desktoptest::PixelsOf(entry, kit::colorMuted, 2);
  ClipboardOwner owner(display, "never", 1u << 20, ClipboardAnswer::Silent);
  ASSERT_TRUE(owner.owned());
  QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(entry->pasting());
  QTest::keyClicks(entry, "y");
  desktoptest::Settle();
  EXPECT_GT(desktoptest::PixelsOf(entry, kit::colorMuted, 2), quiet + 20);
  EXPECT_EQ(entry->text(), "x");
  QTest::keyClick(entry, Qt::Key_Escape);
  EXPECT_FALSE(entry->pasting());
  EXPECT_EQ(entry->text(), "xy");
  QTest::keyClicks(entry, "z");
  EXPECT_EQ(entry->text(), "xyz");
  desktoptest::Settle();
  EXPECT_LT(desktoptest::PixelsOf(entry, kit::colorMuted, 2), quiet + 10);
}

// An image another program copied is read through the same path and
// attached; an image over the limit is refused with the notice.
TEST_F(DesktopPaste, AnImageFromAnotherProgramIsAttached) {
  Program p;
  ChatEntry* entry = Entry(p);
  auto* composer = ComposerOf(*p.ui);
  QImage picture(40, 30, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(picture.save(&buffer, "PNG"));
  {
    ClipboardOwner owner(display, png.toStdString(), 64, ClipboardAnswer::Text, "CLIPBOARD", "image/png");
    ASSERT_TRUE(owner.owned());
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(entry->pasting());
    QTest::keyClicks(entry, "i");
    ASSERT_TRUE(WaitFor([&] { return !entry->pasting(); }, kReadEnds));
    EXPECT_EQ(composer->attachments.size(), 1u);
    EXPECT_EQ(entry->text(), "i");
  }
  {
    ClipboardOwner owner(display, std::string(ClipboardReader::kMaxBytes + 1, 'x'), 1u << 20, ClipboardAnswer::Text,
                         "CLIPBOARD", "image/png");
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(WaitFor([&] { return !entry->pasting(); }, kReadEnds));
    EXPECT_EQ(composer->attachments.size(), 1u);
    EXPECT_TRUE(p.shows(ChatEntry::TooLargeText()));
  }
}

// A saved chat of one exchange.
core::OrderedJson Chat(const core::OrderedJson& cfg, const std::string& id, const std::string& title) {
  core::OrderedJson items = core::OrderedJson::array(
      {{{"id", id.substr(0, 8) + "1"}, {"kind", "user"}, {"text", "Question of " + title + "."}},
       {{"id", id.substr(0, 8) + "2"}, {"kind", "assistant"}, {"text", "Answer of " + title + "."}}});
  return {{"id", id}, {"title", title}, {"config", cfg}, {"items", items}};
}

// Keys typed while a paste is read, or while a large one is laid in, stay
// in the chat they were typed in when the user opens another chat.
TEST_F(DesktopPaste, KeysTypedWhileAPasteIsReadStayInTheirChatAcrossASwitch) {
  Program p(core::OrderedJson(), [](core::OrderedJson& s) {
    s["chats"] = core::OrderedJson::array({Chat(s["config"], "firstchat0000001", "The first chat"),
                                           Chat(s["config"], "otherchat0000001", "The other chat")});
  });
  ChatEntry* entry = Entry(p);
  auto* composer = ComposerOf(*p.ui);
  auto open = [&](const QString& title, const QString& shown) {
    Program::tap(p.row(title));
    ASSERT_TRUE(WaitFor([&] { return p.shows(shown); }));
    entry->setFocus();
  };
  open("The first chat", "Answer of The first chat.");
  QTest::keyClicks(entry, "ab");
  {
    ClipboardOwner owner(display, "slow", 1u << 20, ClipboardAnswer::Silent);
    ASSERT_TRUE(owner.owned());
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(entry->pasting());
    QTest::keyClicks(entry, "sw1");
    QTest::keyClick(entry, Qt::Key_Backspace);
    QTest::keyClick(entry, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(entry, "2");
    open("The other chat", "Answer of The other chat.");
    EXPECT_FALSE(entry->pasting());
    EXPECT_EQ(entry->text(), "");
    EXPECT_EQ(composer->drafts->get("firstchat0000001"), "absw\n2");
    EXPECT_EQ(composer->drafts->get("otherchat0000001"), "");
    QTest::keyClicks(entry, "o");
    open("The first chat", "Answer of The first chat.");
    EXPECT_EQ(entry->text(), "absw\n2");
  }

  // A large text being laid in, from this program's own clipboard.
  const std::string big(3 * ChatEntry::kPiece + 5, 'b');
  QGuiApplication::clipboard()->setText(QString::fromStdString(big));
  QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(entry->loading());
  QTest::keyClicks(entry, "k");
  open("The other chat", "Answer of The other chat.");
  EXPECT_EQ(entry->text(), "o");
  EXPECT_EQ(composer->drafts->get("firstchat0000001"), "absw\n2" + big + "k");
}

// Text dragged from another program and dropped on the composer is read
// from the drag's source as a paste, at the place it was dropped; a source
// that never answers holds no key.
TEST_F(DesktopPaste, ATextDroppedFromAnotherProgramIsReadAsAPaste) {
  Program p;
  ChatEntry* entry = Entry(p);
  entry->setFocus();
  QTest::keyClicks(entry, "ac");
  auto drop = [&](int at) {
    QMimeData offered;  // what the drag names; its text comes from the source
    offered.setText("b");
    const QRect r = entry->cursorRect(QTextCursor(entry->document()));
    QPointF where(r.left() + entry->fontMetrics().horizontalAdvance("a") * at + 1, r.center().y());
    QDragEnterEvent enter(where.toPoint(), Qt::CopyAction, &offered, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(entry->viewport(), &enter);
    QDragMoveEvent move(where.toPoint(), Qt::CopyAction, &offered, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(entry->viewport(), &move);
    QDropEvent e(where, Qt::CopyAction, &offered, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(entry->viewport(), &e);
    return e.isAccepted();
  };
  {
    ClipboardOwner source(display, "dropped ", 1u << 20, ClipboardAnswer::Text, "XdndSelection");
    ASSERT_TRUE(source.owned());
    ASSERT_TRUE(drop(1));
    ASSERT_TRUE(WaitFor([&] { return !entry->pasting(); }, kReadEnds));
    EXPECT_EQ(entry->text(), "adropped c");
  }
  {
    ClipboardOwner source(display, "never", 1u << 20, ClipboardAnswer::Silent, "XdndSelection");
    ASSERT_TRUE(drop(0));
    EXPECT_TRUE(entry->pasting());
    QTest::keyClick(entry, Qt::Key_End);
    QTest::keyClicks(entry, "!");
    ASSERT_TRUE(WaitFor([&] { return !entry->pasting(); }, kReadEnds));
    EXPECT_EQ(entry->text(), "adropped c!");
  }
}

}  // namespace
}  // namespace corvel::ui
