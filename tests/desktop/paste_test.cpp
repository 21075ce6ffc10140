// Pastes into the composer and every other text field from other programs
// on a real X server: every gesture (Ctrl+V, Shift+Insert, the middle
// button, the context menu's Paste, a drop) reads through one path that
// never waits on the UI thread, whatever the program holding the text
// does; the keys typed meanwhile are kept, also across a chat switch and
// every way the program ends. Run under Xvfb (ctest's desktop_paste_xvfb);
// skipped on the offscreen platform.
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QInputMethodEvent>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTextEdit>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "desktop/program.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/composer.h"
#include "ui/chat/drafts.h"
#include "ui/kit/theme.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/clipboard_read.h"
#include "ui/shell/input_route.h"
#include "ui/shell/runs.h"
#include "ui/shell/main_window.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/terminal_tab.h"
#include "terminal/screen.h"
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
  // Keys and the input method reach the focus of the active window: the
  // window is active before a test types.
  p.ui->window->activateWindow();
  EXPECT_TRUE(WaitFor([&] { return p.ui->window->isActiveWindow(); }));
  desktoptest::Settle();
  return static_cast<ChatEntry*>(p.ui->prompt);
}

enum class FieldGesture { CtrlV, ShiftInsert, Middle, Menu, Drop };

// Pastes into any field as the user does.
void PasteInto(QWidget* field, FieldGesture g) {
  auto* area = qobject_cast<QAbstractScrollArea*>(field);
  QWidget* surface = area ? area->viewport() : field;
  const QPoint at(surface->width() / 2, surface->height() / 2);
  switch (g) {
    case FieldGesture::CtrlV:
      QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
      break;
    case FieldGesture::ShiftInsert:
      QTest::keyClick(field, Qt::Key_Insert, Qt::ShiftModifier);
      break;
    case FieldGesture::Middle:
      QTest::mouseClick(surface, Qt::MiddleButton, Qt::NoModifier, at);
      break;
    case FieldGesture::Menu: {
      QContextMenuEvent open(QContextMenuEvent::Mouse, at, surface->mapToGlobal(at));
      QApplication::sendEvent(surface, &open);
      QMenu* menu = nullptr;
      ASSERT_TRUE(WaitFor([&] {
        for (auto* m : field->findChildren<QMenu*>()) {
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
      menu->close();
      paste->trigger();
      break;
    }
    case FieldGesture::Drop: {
      QMimeData offered;  // what the drag names; its text comes from the source
      offered.setText("dragged");
      QDragEnterEvent enter(at, Qt::CopyAction, &offered, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(surface, &enter);
      QDragMoveEvent move(at, Qt::CopyAction, &offered, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(surface, &move);
      QDropEvent drop(QPointF(at), Qt::CopyAction, &offered, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(surface, &drop);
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
  for (FieldGesture g : {FieldGesture::CtrlV, FieldGesture::ShiftInsert, FieldGesture::Middle, FieldGesture::Menu}) {
    const char* selection = g == FieldGesture::Middle ? "PRIMARY" : "CLIPBOARD";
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
      PasteInto(entry, g);
      EXPECT_TRUE(entry->pasting());
      const std::string key(1, char('a' + n++ % 26));
      QTest::keyClicks(entry, QString::fromStdString(key));
      want += o.pasted + key;
      ASSERT_TRUE(WaitFor([&] { return !entry->pasting() && !entry->loading(); }, kReadEnds));
      desktoptest::Settle();
      EXPECT_EQ(entry->text(), want);
      if (o.text.size() > ClipboardReader::kMaxBytes) {
        // Said beside the entry, which keeps the keyboard.
        EXPECT_TRUE(p.shows(ClipboardReader::TooLargeText()));
        EXPECT_EQ(QApplication::focusWidget(), entry);
      }
      EXPECT_TRUE(p.sheets().empty());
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
  if (const char* shot = std::getenv("CORVEL_SCREENSHOT")) {
    EXPECT_TRUE(p.ui->window->screen()->grabWindow(0).save(shot));
  }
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
    EXPECT_TRUE(p.shows(ClipboardReader::TooLargeText()));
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


// Files dragged from another program over XDND and dropped on the composer
// are named by the drag's source, which is asked off the UI thread: the
// drop ends at once whatever the source does, the window takes keys
// meanwhile and a send waits for the files; a source that answers has its
// files attached (its web links are not), one that never answers or names
// too much attaches nothing, and the user hears why.
TEST_F(DesktopPaste, FilesDroppedFromAnotherProgramAreAskedForOffTheUIThread) {
  Program p;
  ChatEntry* entry = Entry(p);
  auto* composer = ComposerOf(*p.ui);
  const std::string file = p.home.path() + "/dragged notes.txt";
  std::ofstream(file) << "notes";
  const std::string named = "# from a file manager\r\n" + QUrl::fromLocalFile(QString::fromStdString(file)).toString().toStdString() +
                            "\r\nhttps://example.com/page\r\n";
  const struct {
    const char* name;
    ClipboardAnswer how;
    std::string list;
    std::size_t attached;  // in all, after this drop
    QString said;
  } rows[] = {
      {"answers", ClipboardAnswer::Text, named, 1, ""},
      {"never answers", ClipboardAnswer::Silent, named, 1, ClipboardReader::UnansweredText()},
      {"names too much", ClipboardAnswer::Text, std::string(ClipboardReader::kMaxBytes + 1, 'h'), 1,
       ClipboardReader::TooLargeText()},
      {"answers again", ClipboardAnswer::Text, named, 2, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ClipboardOwner source(display, r.list, 1u << 20, r.how, "XdndSelection", "text/uri-list");
    ASSERT_TRUE(source.owned());
    testkit::XdndDrag drag(display);
    entry->setFocus();
    const std::string before = entry->text();
    const QPoint at = entry->mapToGlobal(entry->rect().center());
    drag.over(p.ui->window->winId(), at.x(), at.y(), "text/uri-list");
    ASSERT_TRUE(WaitFor([&] { return drag.accepted(); }));
    drag.drop();
    ASSERT_TRUE(WaitFor([&] { return drag.finished(); })) << "the drop ends without waiting for its source";
    if (r.how == ClipboardAnswer::Silent) {
      EXPECT_EQ(composer->attachmentProblem(), "Files are still being copied. Wait before sending.");
      EXPECT_TRUE(p.shows(QString::fromUtf8("Pasting\u2026")));
    }
    QTest::keyClicks(entry, "k");
    EXPECT_EQ(entry->text(), before + "k") << "the window answers while the source is asked";
    ASSERT_TRUE(WaitFor([&] { return composer->filesAttaching == 0; }, kReadEnds));
    ASSERT_TRUE(composer->waitCopies(std::chrono::seconds(10)));
    ASSERT_EQ(composer->fileAttachments.size(), r.attached);
    EXPECT_EQ(composer->fileAttachments.back().Name, "dragged notes.txt");
    if (!r.said.isEmpty()) {
      EXPECT_TRUE(p.shows(r.said));
    }
    EXPECT_TRUE(p.sheets().empty());
  }
}

// --- Every text field of the program -------------------------------------------------

// The editable text fields on screen under `root`, found as they are.
std::vector<QWidget*> EditableFields(QWidget* root) {
  std::vector<QWidget*> out;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisible() || !w->isEnabled()) continue;
    auto* line = qobject_cast<QLineEdit*>(w);
    auto* plain = qobject_cast<QPlainTextEdit*>(w);
    auto* rich = qobject_cast<QTextEdit*>(w);
    if ((line && !line->isReadOnly()) || (plain && !plain->isReadOnly()) || (rich && !rich->isReadOnly())) {
      out.push_back(w);
    }
  }
  return out;
}

QString TextOf(QWidget* field) {
  if (auto* entry = qobject_cast<ChatEntry*>(field)) return entry->wholeText();
  if (auto* line = qobject_cast<QLineEdit*>(field)) return line->text();
  if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) return plain->toPlainText();
  return static_cast<QTextEdit*>(field)->toPlainText();
}

// What names a field in a failure: its kind, object name and placeholder.
std::string NameOf(QWidget* field) {
  QString hint;
  if (auto* line = qobject_cast<QLineEdit*>(field)) hint = line->placeholderText();
  if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) hint = plain->placeholderText();
  return std::string(field->metaObject()->className()) + " " + field->objectName().toStdString() + " \"" +
         hint.left(30).toStdString() + "\"";
}

// Waits until this program has heard that another one took `selection`:
// till then Qt answers a paste from what this program copied last.
bool Taken(const char* selection) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  return WaitFor([&] {
    const std::string name = selection;
    return name == "PRIMARY" ? !clipboard->ownsSelection() : name != "CLIPBOARD" || !clipboard->ownsClipboard();
  });
}

// The caret at the end of the field's text, nothing selected.
void CaretToEnd(QWidget* field) {
  if (auto* line = qobject_cast<QLineEdit*>(field)) {
    line->end(false);
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
    plain->moveCursor(QTextCursor::End);
  } else if (auto* rich = qobject_cast<QTextEdit*>(field)) {
    rich->moveCursor(QTextCursor::End);
  }
}

// Names the widget that has the keyboard, for a failure.
std::string FocusName() {
  QWidget* w = QApplication::focusWidget();
  return w ? std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() : "none";
}

// Every editable text field of the window, its sheets and its settings
// pages, with every paste gesture: from an owner that never answers, the
// gesture returns with the read under way (nothing waits on the UI thread),
// the keys typed meanwhile are held and Escape lets them in; a text over the
// limit is refused with the notice and the key typed meanwhile goes in.
TEST_F(DesktopPaste, EveryTextFieldPastesEveryGestureWithoutWaitingForTheOwner) {
  Program p;
  Entry(p);
  p.fake.Enqueue(testkit::Reply::Text("an answer"));
  p.send("a question");
  ASSERT_TRUE(p.idle());
  auto* route = p.ui->window->findChild<InputRoute*>();
  ASSERT_NE(route, nullptr);
  auto waiting = [&](QWidget* field) {
    if (auto* entry = qobject_cast<ChatEntry*>(field)) return entry->pasting();
    return route->pastingInto() == field;
  };
  const std::string huge(ClipboardReader::kMaxBytes + (1u << 20), 'h');
  std::set<QWidget*> tried;
  auto walk = [&](const std::string& where) {
    desktoptest::Settle();
    for (QWidget* field : EditableFields(p.ui->window)) {
      if (!tried.insert(field).second) continue;
      for (FieldGesture g :
           {FieldGesture::CtrlV, FieldGesture::ShiftInsert, FieldGesture::Middle, FieldGesture::Menu, FieldGesture::Drop}) {
        SCOPED_TRACE(where + ": " + NameOf(field) + ", gesture " + std::to_string(int(g)));
        const char* selection = g == FieldGesture::Middle ? "PRIMARY" : g == FieldGesture::Drop ? "XdndSelection" : "CLIPBOARD";
        field->setFocus();
        {
          ClipboardOwner owner(display, "never", 1u << 20, ClipboardAnswer::Silent, selection);
          ASSERT_TRUE(owner.owned());
          ASSERT_TRUE(Taken(selection));
          CaretToEnd(field);
          const QString before = TextOf(field);
          PasteInto(field, g);
          ASSERT_TRUE(waiting(field)) << "the gesture returned with the read under way";
          QTest::keyClicks(field, "k");
          EXPECT_EQ(TextOf(field), before) << "held while the paste waits";
          QTest::keyClick(field, Qt::Key_Escape);
          EXPECT_FALSE(waiting(field));
          EXPECT_EQ(TextOf(field).size(), before.size() + 1) << "the held key went in";
        }
        {
          ClipboardOwner owner(display, huge, 1u << 20, ClipboardAnswer::Text, selection);
          ASSERT_TRUE(owner.owned());
          ASSERT_TRUE(Taken(selection));
          CaretToEnd(field);
          const QString before = TextOf(field);
          PasteInto(field, g);
          QTest::keyClicks(field, "h");
          ASSERT_TRUE(WaitFor([&] { return !waiting(field); }, kReadEnds));
          desktoptest::Settle();
          EXPECT_EQ(TextOf(field).size(), before.size() + 1) << "nothing pasted, the key went in";
          EXPECT_TRUE(p.shows(ClipboardReader::TooLargeText()));
          EXPECT_EQ(QApplication::focusWidget(), field) << FocusName();
        }
      }
    }
  };
  walk("the chat");
  Program::tap(p.row("Edit"));
  ASSERT_NE(p.sheetTitled("Edit message"), nullptr);
  walk("Edit message");
  QTest::keyClick(p.sheets().back(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return p.sheets().empty(); }));
  p.ui->side->renameChat(p.ui->runs->currentChat()->ID);
  ASSERT_NE(p.sheetTitled("Rename chat"), nullptr);
  walk("Rename chat");
  QTest::keyClick(p.sheets().back(), Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return p.sheets().empty(); }));

  // Each settings section, and what its "Edit" rows open (a sheet, or a
  // page over the section).
  Program::tap(p.row("Settings"));
  for (const SettingsSection& section : settingsSections()) {
    Program::tap(p.row(section.name));
    walk(section.name);
    if (!p.row("Edit")) continue;
    Program::tap(p.row("Edit"));
    walk(std::string(section.name) + " → Edit");
    if (!p.sheets().empty()) {
      QTest::keyClick(p.sheets().back(), Qt::Key_Escape);
      ASSERT_TRUE(WaitFor([&] { return p.sheets().empty(); }));
    }
  }
  EXPECT_GE(tried.size(), 9u) << "the composer, two sheets, three settings pages, the hooks and the connection";
}

// "Paste image" of the attach menu reads through the same path: an owner
// that never answers holds nothing, and the user hears why nothing came.
TEST_F(DesktopPaste, PasteImageFromASilentOwnerHoldsNothing) {
  Program p;
  ChatEntry* entry = Entry(p);
  ClipboardOwner owner(display, "never", 1u << 20, ClipboardAnswer::Silent, "CLIPBOARD", "image/png");
  ASSERT_TRUE(owner.owned());
  ASSERT_TRUE(Taken("CLIPBOARD"));
  Program::tap(p.ui->attach);
  Program::tap(p.row("Paste image"));
  // The menu acts once it has closed.
  ASSERT_TRUE(WaitFor([&] { return p.shows(QString::fromUtf8("Pasting\u2026")); }));
  // The note leaves the composer's controls in sight.
  auto* note = p.ui->window->findChild<QLabel*>("corvelFieldNote");
  ASSERT_NE(note, nullptr);
  for (QWidget* control : {static_cast<QWidget*>(p.ui->send), static_cast<QWidget*>(p.ui->model)}) {
    const QRect shown(control->mapTo(p.ui->window, QPoint(0, 0)), control->size());
    EXPECT_FALSE(note->geometry().intersects(shown)) << control->metaObject()->className();
  }
  entry->setFocus();
  QTest::keyClicks(entry, "typed");
  EXPECT_EQ(entry->text(), "typed") << "the window answers while the image is asked for";
  ASSERT_TRUE(WaitFor([&] { return p.shows(ClipboardReader::UnansweredText()); }, kReadEnds));
  EXPECT_EQ(ComposerOf(*p.ui)->attachments.size(), 0u);
}

// Settings → Instructions opened, its empty field given the keyboard; null
// when the page shows none.
QPlainTextEdit* OpenInstructions(Program& p) {
  Program::tap(p.row("Settings"));
  Program::tap(p.row("Instructions"));
  QPlainTextEdit* field = nullptr;
  for (auto* e : p.ui->window->findChildren<QPlainTextEdit*>()) {
    if (e->isVisible() && !e->isReadOnly() && !qobject_cast<ChatEntry*>(e)) field = e;
  }
  if (field) {
    field->setFocus();
    field->clear();
  }
  return field;
}

// An approval sheet that arrives while the user types in Settings →
// Instructions hands the keyboard back to that field when it closes, also
// when code gave the hidden composer the focus meanwhile or after.
TEST_F(DesktopPaste, TheKeyboardGoesBackToTheSettingsFieldAfterAnApproval) {
  Program p;
  Entry(p);
  std::atomic<bool> go = false;
  const std::string patch = "*** Begin Patch\n*** Add File: notes.txt\n+note\n*** End Patch\n";
  auto ask = testkit::Reply::Stream({testkit::chunk::ToolCall(0, "call_1", "apply_patch", core::Json{{"patch", patch}}.dump()),
                                     testkit::chunk::Finish("tool_calls")});
  ask.hold = [&](const std::stop_token& stop) {
    while (!go && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !stop.stop_requested();
  };
  p.fake.Enqueue(std::move(ask));
  p.fake.Enqueue(testkit::Reply::Text("written"));
  p.send("write the notes");
  QPlainTextEdit* instructions = OpenInstructions(p);
  ASSERT_NE(instructions, nullptr);
  p.type("ab");
  go = true;
  ASSERT_TRUE(WaitFor([&] { return p.row("Allow") != nullptr; }));
  // Code that gives the composer, hidden behind the settings, the focus
  // while the sheet shows (a start-up step ending late, a run's end).
  p.ui->prompt->setFocus();
  Program::tap(p.row("Allow"));
  ASSERT_TRUE(p.idle());
  ASSERT_TRUE(WaitFor([&] { return p.sheets().empty(); }));
  p.ui->prompt->setFocus();
  desktoptest::Settle();
  p.type("cd");
  EXPECT_EQ(instructions->toPlainText(), "abcd");
  EXPECT_EQ(QApplication::focusWidget(), instructions);
  EXPECT_EQ(static_cast<ChatEntry*>(p.ui->prompt)->text(), "");
  auto* composer = ComposerOf(*p.ui);
  EXPECT_EQ(composer->drafts->get(composer->entry->draftKey()), "");
}

// What an input method hands the field with the keyboard for "é" typed
// with the dead key ´ and then e: the accent shown while it is composed,
// then the character, as its text rather than as a key.
void ComposeEAcute() {
  QObject* focus = QGuiApplication::focusObject();
  ASSERT_TRUE(focus != nullptr && focus->isWidgetType()) << "the window is active";
  QInputMethodEvent composing(QString::fromUtf8("\u00b4"), {});
  QCoreApplication::sendEvent(focus, &composing);
  QInputMethodEvent done;
  done.setCommitString(QString::fromUtf8("\u00e9"));
  QCoreApplication::sendEvent(focus, &done);
}

// Characters composed with a dead key while a paste waits land where they
// were typed among the keys, after the pasted text: in the composer and
// in a settings field, when the paste arrives and when the text is sent
// while the paste still waits.
TEST_F(DesktopPaste, ComposedCharactersTypedWhileAPasteWaitsFollowItInTypingOrder) {
  Program p;
  ChatEntry* entry = Entry(p);
  auto typeWhileWaiting = [](QWidget* field) {
    QTest::keyClicks(field, "a");
    ComposeEAcute();
    QTest::keyClicks(field, "b");
  };
  const std::string want = "pasted" "a\u00e9b";
  {
    SCOPED_TRACE("composer");
    ClipboardOwner owner(display, "pasted", 1u << 20, ClipboardAnswer::Text);
    ASSERT_TRUE(owner.owned());
    ASSERT_TRUE(Taken("CLIPBOARD"));
    entry->setFocus();
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(entry->pasting());
    typeWhileWaiting(entry);
    ASSERT_TRUE(WaitFor([&] { return !entry->pasting(); }, kReadEnds));
    desktoptest::Settle();
    EXPECT_EQ(entry->text(), want);
  }
  {
    SCOPED_TRACE("composer, sent while the paste waits");
    entry->replace("");
    ClipboardOwner owner(display, "never", 1u << 20, ClipboardAnswer::Silent);
    ASSERT_TRUE(owner.owned());
    ASSERT_TRUE(Taken("CLIPBOARD"));
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(entry->pasting());
    typeWhileWaiting(entry);
    Program::tap(p.ui->send);
    ASSERT_TRUE(p.idle());
    ASSERT_FALSE(p.chatRequests().empty());
    EXPECT_NE(p.chatRequests().back().body.find("a\u00e9b"), std::string::npos) << p.chatRequests().back().body;
  }
  {
    SCOPED_TRACE("Settings, Instructions");
    QPlainTextEdit* instructions = OpenInstructions(p);
    ASSERT_NE(instructions, nullptr);
    auto* route = p.ui->window->findChild<InputRoute*>();
    ASSERT_NE(route, nullptr);
    ClipboardOwner owner(display, "pasted", 1u << 20, ClipboardAnswer::Text);
    ASSERT_TRUE(owner.owned());
    ASSERT_TRUE(Taken("CLIPBOARD"));
    QTest::keyClick(instructions, Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(route->pastingInto(), instructions);
    typeWhileWaiting(instructions);
    ASSERT_TRUE(WaitFor([&] { return !route->pasting(); }, kReadEnds));
    desktoptest::Settle();
    EXPECT_EQ(instructions->toPlainText().toStdString(), want);
  }
}

// While a paste into a settings field waits: the window's shortcuts act at
// once (Ctrl+B slides the sidebar away) while the keys typed stay held;
// minimising the window keeps the paste, which ends as it would have,
// saying why nothing came, with the held keys in the field.
TEST_F(DesktopPaste, APasteIntoASettingsFieldLetsShortcutsActAndOutlivesAMinimise) {
  Program p;
  Entry(p);
  QPlainTextEdit* instructions = OpenInstructions(p);
  ASSERT_NE(instructions, nullptr);
  auto* route = p.ui->window->findChild<InputRoute*>();
  ASSERT_NE(route, nullptr);
  ClipboardOwner owner(display, "never", 1u << 20, ClipboardAnswer::Silent);
  ASSERT_TRUE(owner.owned());
  ASSERT_TRUE(Taken("CLIPBOARD"));
  QTest::keyClick(instructions, Qt::Key_V, Qt::ControlModifier);
  ASSERT_EQ(route->pastingInto(), instructions);
  QTest::keyClicks(instructions, "a");
  ASSERT_GT(p.ui->pane->shown, 0.5f);
  QTest::keyClick(instructions, Qt::Key_B, Qt::ControlModifier);
  EXPECT_TRUE(WaitFor([&] { return p.ui->pane->shown < 0.01f; })) << "the sidebar went while the paste waits";
  EXPECT_EQ(route->pastingInto(), instructions);
  QTest::keyClicks(instructions, "b");
  p.ui->window->showMinimized();
  ASSERT_TRUE(WaitFor([&] { return p.ui->window->isMinimized(); }));
  desktoptest::Settle();
  EXPECT_EQ(route->pastingInto(), instructions) << "the paste outlives the minimise";
  p.ui->window->showNormal();
  ASSERT_TRUE(WaitFor([&] { return !route->pasting(); }, kReadEnds));
  desktoptest::Settle();
  EXPECT_EQ(instructions->toPlainText(), "ab");
  EXPECT_TRUE(p.shows(ClipboardReader::UnansweredText()));
}

// The question sheet's own answer field, which has no owner's hook for a
// refusal, says beside itself why a paste brought nothing; the key typed
// meanwhile goes in.
TEST_F(DesktopPaste, TheQuestionSheetsAnswerFieldSaysWhyAPasteBroughtNothing) {
  Program p;
  Entry(p);
  const char* question = R"({"questions":[{"id":"name","header":"Name","question":"Which name?",)"
                         R"("options":[{"label":"Ada","description":"first"}]}]})";
  p.fake.Enqueue(testkit::Reply::Stream({testkit::chunk::ToolCall(0, "call_1", "request_user_input", question),
                                         testkit::chunk::Finish("tool_calls")}));
  p.fake.Enqueue(testkit::Reply::Text("ok"));
  p.send("ask me");
  ASSERT_TRUE(WaitFor([&] { return p.sheetTitled("corvel has a question") != nullptr; }));
  ChatEntry* other = p.sheetTitled("corvel has a question")->findChild<ChatEntry*>();
  ASSERT_NE(other, nullptr);
  other->setFocus();
  ClipboardOwner owner(display, "never", 1u << 20, ClipboardAnswer::Silent);
  ASSERT_TRUE(owner.owned());
  ASSERT_TRUE(Taken("CLIPBOARD"));
  QTest::keyClick(other, Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(other->pasting());
  QTest::keyClicks(other, "B");
  ASSERT_TRUE(WaitFor([&] { return !other->pasting(); }, kReadEnds));
  desktoptest::Settle();
  EXPECT_EQ(other->text(), "B");
  EXPECT_TRUE(p.shows(ClipboardReader::UnansweredText()));
  Program::tap(p.row("Send answers"));
  ASSERT_TRUE(p.idle());
}

// A failed write of the drafts file is said beside the composer, which
// keeps the keyboard: every key typed after it is in the entry.
TEST_F(DesktopPaste, AFailedDraftsWriteIsSaidWithoutTakingTheKeys) {
  Program p;
  ChatEntry* entry = Entry(p);
  auto* composer = ComposerOf(*p.ui);
  // A folder where the file goes: every write's rename fails.
  std::filesystem::create_directories(PromptDrafts::PathBeside(p.ui->statePath) + "/blocked");
  entry->setFocus();
  QTest::keyClicks(entry, "typed");
  ASSERT_TRUE(WaitFor([&] { return p.shows("Unable to save drafts"); })) << p.visibleText().toStdString();
  p.type(" on");
  EXPECT_EQ(entry->text(), "typed on");
  EXPECT_TRUE(p.sheets().empty());
  EXPECT_EQ(QApplication::focusWidget(), entry);
  EXPECT_EQ(composer->drafts->get(entry->draftKey()), "typed on") << "kept in memory";
}

// The bytes a command in the terminal reads from it, raw: the command is
// written to the shell, which runs `before`, puts the terminal in raw mode,
// says it is ready and copies the next `count` bytes the terminal gets
// into a file; then the test's `act` types or pastes them.
std::string TerminalReads(Program& p, PanelTerminal& term, const std::string& before, std::size_t count,
                          const std::function<void()>& act) {
  static int round = 0;
  const std::string file = p.ws.path() + "/read" + std::to_string(++round);
  const std::string ready = "READY" + std::to_string(round);
  // The marker's halves are quoted apart, so that only its output holds it whole.
  const std::string line = before + "stty raw -echo; printf '%s%s\\n' RE ADY" + std::to_string(round) + "; head -c " +
                           std::to_string(count) + " > '" + file + "'; stty sane; printf '\\033[?2004l'\r";
  EXPECT_TRUE(term.write(line));
  if (!WaitFor([&] { return term.widget->screen()->Text().find(ready) != std::string::npos; })) {
    ADD_FAILURE() << "the command did not start: " << term.widget->screen()->Text();
    return {};
  }
  act();
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ec;
    return std::filesystem::file_size(file, ec) == count && !ec;
  }, kReadEnds)) << "the terminal got too little";
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The terminal tab pastes what another program copied with each gesture of
// a terminal (Shift+Insert, Ctrl+Shift+V: the clipboard; the middle
// button: the selection), read through the clipboard reader: line ends go
// as Enter sends them, inside brackets when the program on the terminal
// asked for them, where a bracket end in the text itself is taken out so
// that the text cannot end the paste. A key typed while the paste is read
// follows it; from an owner that never answers nothing waits on the UI
// thread, the keys typed are held and Escape lets them go.
TEST_F(DesktopPaste, TheTerminalTabPastesEveryGestureInBracketsWhenAskedFor) {
  Program p;
  Entry(p);
  Program::tap(p.ui->panelToggle);
  ASSERT_TRUE(WaitFor([&] { return Panel(p).shown == 1; }));
  Panel(p).openTerminal();
  ASSERT_EQ(Panel(p).tabs.size(), 1u);
  std::shared_ptr<PanelTerminal> term = Panel(p).tabs[0]->terminal;
  ASSERT_TRUE(term);
  TerminalView* view = term->widget.data();
  ASSERT_TRUE(WaitFor([&] { return !term->output().empty(); }));
  view->setFocus();

  const std::string copied = "one\ntwo\x1b[201~three\r\nfo\x1b[20\x1b[201~1~ur";
  const std::string plain = "one\rtwo\x1b[201~three\rfo\x1b[20\x1b[201~1~ur";
  const std::string bracketed = "\x1b[200~one\rtwothree\rfour\x1b[201~";
  enum class Gesture { ShiftInsert, CtrlShiftV, Middle };
  for (Gesture g : {Gesture::ShiftInsert, Gesture::CtrlShiftV, Gesture::Middle}) {
    for (const bool brackets : {false, true}) {
      SCOPED_TRACE("gesture " + std::to_string(int(g)) + (brackets ? ", in brackets" : ", plain"));
      const char* selection = g == Gesture::Middle ? "PRIMARY" : "CLIPBOARD";
      ClipboardOwner owner(display, copied, 1u << 20, ClipboardAnswer::Text, selection);
      ASSERT_TRUE(owner.owned());
      ASSERT_TRUE(Taken(selection));
      const std::string want = (brackets ? bracketed : plain) + "k";
      const std::string got = TerminalReads(p, *term, brackets ? "printf '\\033[?2004h'; " : "", want.size(), [&] {
        switch (g) {
          case Gesture::ShiftInsert: QTest::keyClick(view, Qt::Key_Insert, Qt::ShiftModifier); break;
          case Gesture::CtrlShiftV: QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier); break;
          case Gesture::Middle: QTest::mouseClick(view, Qt::MiddleButton, Qt::NoModifier, view->rect().center()); break;
        }
        EXPECT_TRUE(view->pasting()) << "the gesture returned with the read under way";
        QTest::keyClicks(view, "k");
      });
      EXPECT_EQ(got, want);
    }
  }

  // An owner that never answers: the keys wait, Escape drops the paste.
  ClipboardOwner silent(display, "never", 1u << 20, ClipboardAnswer::Silent);
  ASSERT_TRUE(silent.owned());
  ASSERT_TRUE(Taken("CLIPBOARD"));
  const std::string got = TerminalReads(p, *term, "", 2, [&] {
    QTest::keyClick(view, Qt::Key_Insert, Qt::ShiftModifier);
    ASSERT_TRUE(view->pasting());
    EXPECT_TRUE(p.shows(QString::fromUtf8(ClipboardReader::kPastingNote)));
    QTest::keyClicks(view, "xy");
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(view->pasting());
  });
  EXPECT_EQ(got, "xy");
}

// The keys typed while a paste waits are in the draft whichever way the
// text leaves the entry: the window closed, SIGTERM (whose watcher asks the
// UI thread to quit), a click on Send, a restart.
TEST_F(DesktopPaste, KeysTypedWhileAPasteWaitsSurviveEveryExit) {
  const struct {
    const char* name;
    std::function<void(Program&)> leave;
    bool sent;
  } cases[] = {
      {"close", [](Program& p) { p.ui->window->close(); }, false},
      {"SIGTERM",
       [](Program& p) {
         QMetaObject::invokeMethod(qApp, [&p] { p.ui->quit(); }, Qt::QueuedConnection);
         desktoptest::Settle();
       },
       false},
      {"Send", [](Program& p) { Program::tap(p.ui->send); }, true},
      {"restart", [](Program& p) { p.restart(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    ChatEntry* entry = Entry(p);
    entry->setFocus();
    QTest::keyClicks(entry, "ab");
    ClipboardOwner owner(display, "never", 1u << 20, ClipboardAnswer::Silent);
    ASSERT_TRUE(owner.owned());
    QTest::keyClick(entry, Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(entry->pasting());
    QTest::keyClicks(entry, "cd");
    QTest::keyClick(entry, Qt::Key_Backspace);
    c.leave(p);
    if (c.sent) {
      ASSERT_TRUE(p.idle());
      ASSERT_FALSE(p.chatRequests().empty());
      EXPECT_NE(p.chatRequests().back().body.find("abc"), std::string::npos);
      continue;
    }
    p.restart();
    EXPECT_EQ(Entry(p)->text(), "abc");
  }
}

}  // namespace
}  // namespace corvel::ui
