/*
 * Runs the desktop shell on real widgets, with its workspace and state file in temporary folders.
 * StateDesktop brings a desktop up to a visible window, while recorded sheets and a list of
 * notifications stand in for what the user would see. The tests then act through the public record
 * and check geometry, shortcuts, sheets, the state file and notifications. Those that depend on
 * the event loop wait for a condition or let pending events settle before they check.
 */
#include "ui/shell/desktop.h"

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QPlainTextEdit>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "agent/app.h"
#include "kit/temp_dir.h"
#include "ui/manual_clock.h"
#include "ui/kit/brand.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/layout.h"
#include "ui/shell/main_window.h"

namespace corvel::ui {
namespace {

using testkit::TempDir;


// Records the sheets the desktop opens, in order, and lets a test dismiss them.
struct FakeSheets : shelltest::RecordedSheets {
  // The texts of sheet i's rows.
  std::vector<QString> texts(std::size_t i) const {
    std::vector<QString> out;
    for (auto* row : sheets[i]->body->findChildren<kit::TapRow*>()) {
      // Rows without text, such as the title row's close icon, are left out, so the result holds
      // just the labelled buttons.
      if (!row->text.isEmpty()) out.push_back(row->text);
    }
    return out;
  }
};

// A desktop on a temporary workspace with its state in a temporary folder.
struct StateDesktop {
  explicit StateDesktop(std::string state = "") {
    // An empty string writes no file, so the desktop starts without saved state.
    if (!state.empty()) {
      std::filesystem::create_directories(config.path() + "/corvel");
      std::ofstream(statePath()) << state;
    }
    ui = std::make_unique<DesktopUI>(app, ws.path(), StateLocation{statePath(), false, {}});
    // Both replacements are in place before load(), which can already raise notices. These wait in
    // the record until the window is visible, hence showPendingNotices() comes after show().
    ui->modalFactory = sheets.factory();
    ui->notifier = [this](const QString& t, const QString& b) { notes.emplace_back(t, b); };
    ui->load();
    ui->createWindow();
    ui->window->show();
    ui->showPendingNotices();
  }
  // The desktop goes first, while the app it refers to and the lists its callbacks fill are still
  // alive.
  ~StateDesktop() { ui.reset(); }
  std::string statePath() const { return config.path() + "/corvel/state.json"; }
  // The widget's rectangle in window coordinates, so widgets at different depths can be compared
  // directly.
  QRect at(const QWidget* w) const { return QRect(w->mapTo(ui->window, QPoint(0, 0)), w->size()); }

  TempDir ws, config;
  agent::App app;
  FakeSheets sheets;
  std::vector<std::pair<QString, QString>> notes;
  std::unique_ptr<DesktopUI> ui;
};

using shelltest::Settle;

TEST(MainWindow, StartsOnTheNewChatScreenWithItsGeometry) {
  StateDesktop d;
  Settle();
  DesktopUI& ui = *d.ui;
  EXPECT_EQ(ui.window->windowTitle(), "corvel");
  EXPECT_EQ(ui.window->size(), QSize(1180, 760));
  EXPECT_EQ(ui.header->text(), "New chat");
  EXPECT_FALSE(ui.welcome->isHidden());
  for (QWidget* hidden : {ui.scroll, ui.inlineRow, ui.dockRow, ui.editBar, ui.attachTray, ui.queueTray,
                          static_cast<QWidget*>(ui.stop), static_cast<QWidget*>(ui.expand), ui.prefs}) {
    EXPECT_TRUE(hidden->isHidden());
  }
  // Sidebar 280 wide at the left; the header block 14 from the top and 24 in.
  EXPECT_EQ(d.at(ui.sidebar), QRect(0, 0, 280, 760));
  QRect header = d.at(ui.headerBar);
  EXPECT_EQ(header.top(), 14);
  EXPECT_EQ(header.left(), 280 + 24);
  // QRect::right() is left + width - 1, so 1 is added to get the true edge; bottom() below needs
  // the same.
  EXPECT_EQ(header.right() + 1, 1180 - 24);
  // The composer column: at most 760 wide, centred in the conversation area,
  // 18 above the window's bottom edge.
  QRect card = d.at(ui.composer);
  EXPECT_EQ(card.width(), 760);
  // The conversation area is 1180 - 280 = 900 wide, which leaves (900 - 760) / 2 = 70 on each side
  // of the card.
  EXPECT_EQ(card.left() - 280, (1180 - 280 - 760) / 2);
  EXPECT_EQ(760 - (card.bottom() + 1), 18);
  // A narrow window: the footer keeps 24 from each edge.
  ui.window->resize(700, 600);
  Settle();
  card = d.at(ui.composer);
  EXPECT_EQ(card.left(), 280 + 24);
  // Only 700 - 280 - 48 = 372 remain, less than the 760 limit, so the card fills the space between
  // its margins.
  EXPECT_EQ(card.width(), 700 - 280 - 48);
  EXPECT_EQ(ui.folder->text, QString::fromStdString(std::filesystem::path(d.ws.path()).filename().string()));
}

TEST(MainWindow, StartUpWorkWaitsForTheFirstFrame) {
  StateDesktop d;
  DesktopUI& ui = *d.ui;
  std::vector<std::string> ran;
  ui.whenShown([&] { ran.push_back("early"); });
  // Handling events and showing the window do not release the work by themselves; that takes the
  // first frame after started().
  Settle();
  EXPECT_TRUE(ran.empty()) << "the event loop has not started";
  EXPECT_TRUE(ui.window->windowIcon().isNull());
  ui.started();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ran.empty(); }, 5000));
  // The ring's icon comes with the first frame, in the sizes a window
  // manager shows.
  const QList<QSize> sizes = ui.window->windowIcon().availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(32, 32)));
  EXPECT_TRUE(sizes.contains(QSize(256, 256)));
  // The first frame has been shown, so this runs inside the call and the order can be checked
  // without another wait.
  ui.whenShown([&] { ran.push_back("late"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
}

TEST(MainWindow, FitLabelCutsLongTitlesToItsWidth) {
  QWidget host;
  auto* label = new FitLabel("New chat", kit::colorMuted, 14, &host);
  EXPECT_EQ(label->minSize().width(), 24);
  label->setGeometry(0, 0, 120, 20);
  // Two hundred wide letters cannot fit in 120 pixels, so the label must cut the text and end it
  // with an ellipsis.
  label->SetText(QString(200, 'w'));
  EXPECT_TRUE(label->label().text.endsWith(QString::fromUtf8("…")));
  EXPECT_LE(label->label().size.width(), 120);
  // A shorter text replaces the cut one whole, with no ellipsis left over.
  label->SetText("short");
  EXPECT_EQ(label->label().text, "short");
}

TEST(MainWindow, OnlyTheExactShortcutsAreHandled) {
  StateDesktop d;
  DesktopUI& ui = *d.ui;
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    bool handled;
  };
  const Case cases[] = {
      {Qt::Key_K, Qt::ControlModifier, true},
      {Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier, false},
      {Qt::Key_R, Qt::ControlModifier, false},
      {Qt::Key_B, Qt::ControlModifier | Qt::AltModifier, false},
      {Qt::Key_X, Qt::ControlModifier, false},
  };
  // The modifiers must match exactly: Ctrl+K is handled, but Ctrl+Shift+K is not.
  for (const auto& c : cases) EXPECT_EQ(ui.shortcut(c.key, c.mods), c.handled) << c.key;
  // Ctrl+B typed into the composer slides the sidebar out and shows the expand button.
  uitest::ManualClock clock;
  QTest::keyClick(ui.prompt, Qt::Key_B, Qt::ControlModifier);
  // The slide follows the manual clock, so 300 ms of animation pass without real waiting.
  clock.Run(std::chrono::milliseconds(300));
  Settle();
  EXPECT_TRUE(ui.sidebar->isHidden());
  EXPECT_FALSE(ui.expand->isHidden());
  // With the sidebar gone, the header keeps its margin of 24 from the window's own left edge.
  EXPECT_EQ(d.at(ui.headerBar).left(), 24);
  // The shortcut was consumed before the editor could treat the key as input.
  EXPECT_TRUE(ui.prompt->toPlainText().isEmpty());
}

TEST(Modals, ButtonsCloseIconAndStacking) {
  StateDesktop d;
  DesktopUI& ui = *d.ui;
  int dismissed = 0;
  ui.modal("First", new QWidget, [&] { ++dismissed; }, {}, 300);
  ASSERT_EQ(d.sheets.sheets.size(), 1u);
  // An empty button list gives the sheet a default "Close" button.
  EXPECT_EQ(d.sheets.texts(0), std::vector<QString>{"Close"});
  EXPECT_EQ(d.sheets.sheets[0]->width, 300);

  auto* ok = new kit::TapRow;
  ok->text = "OK";
  auto* cancel = new kit::TapRow;
  cancel->text = "Cancel";
  // Buttons passed in replace the default "Close" and keep their order.
  ui.modal("Second", new QWidget, nullptr, {cancel, ok}, 0);
  ASSERT_EQ(d.sheets.sheets.size(), 2u);
  EXPECT_EQ(d.sheets.texts(1), (std::vector<QString>{"Cancel", "OK"}));
  EXPECT_EQ(d.sheets.openCount(), 2u);
  // The close icon of the title row remains and dismisses its own sheet.
  auto rows = d.sheets.sheets[1]->body->findChildren<kit::TapRow*>();
  // The icon has no text to search for, so it is found by its row style.
  auto close = std::find_if(rows.begin(), rows.end(), [](kit::TapRow* r) { return r->style == kit::rowIcon; });
  ASSERT_NE(close, rows.end());
  (*close)->onTap();
  EXPECT_FALSE(d.sheets.sheets[1]->open);
  EXPECT_TRUE(d.sheets.sheets[0]->open);
  // The default "Close" dismisses the first one and runs its callback.
  for (auto* r : d.sheets.sheets[0]->body->findChildren<kit::TapRow*>()) {
    if (r->text == "Close") r->onTap();
  }
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(d.sheets.openCount(), 0u);

  // notice() uses the same path as modal(), with a fixed width of 420; the window is visible, so
  // the sheet opens at once.
  ui.notice("Paste", "No image in the clipboard.");
  ASSERT_EQ(d.sheets.sheets.size(), 3u);
  EXPECT_EQ(d.sheets.sheets[2]->width, 420);
}

TEST(Modals, KitSheetsStackAndEscapeDismissesTheTopOne) {
  QWidget canvas;
  canvas.resize(600, 400);
  canvas.show();
  // This test uses the real factory, because stacking and keyboard focus exist only with real
  // sheets.
  ModalFactory real = SheetModalFactory();
  int dismissed = 0;
  ModalSheet* first = showModal(real, &canvas, "One", noticeContent("first"), [&] { ++dismissed; }, 420, {});
  ModalSheet* second = showModal(real, &canvas, "Two", noticeContent("second"), nullptr, 420, {});
  EXPECT_TRUE(first->isOpen());
  EXPECT_TRUE(second->isOpen());
  // Direct children come in the order they were added, so last() is the second sheet.
  auto sheets = canvas.findChildren<kit::Sheet*>(Qt::FindDirectChildrenOnly);
  ASSERT_EQ(sheets.size(), 2);
  // The later sheet lies above the earlier one and has the keyboard.
  QWidget* focus = canvas.focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(focus == sheets.last() || sheets.last()->isAncestorOf(focus));
  // childAt() gives null where a point lies on the sheet but on none of its children; the sheet
  // itself is then the expected hit.
  EXPECT_EQ(canvas.childAt(300, 200), sheets.last()->childAt(300, 200) ? sheets.last()->childAt(300, 200) : sheets.last());
  QTest::keyClick(focus, Qt::Key_Escape);
  EXPECT_FALSE(second->isOpen());
  EXPECT_TRUE(first->isOpen());
  // Escape closed the second sheet, which has no callback; the first one's counter must not move.
  EXPECT_EQ(dismissed, 0);
  first->dismiss();
  EXPECT_FALSE(first->isOpen());
  EXPECT_EQ(dismissed, 1);
  // A handle outlives its sheet: dismissing again still reports the dismissal.
  QApplication::processEvents();
  first->dismiss();
  EXPECT_EQ(dismissed, 2);
}

TEST(StateOnDesktop, TenSavesGiveOneWriteAndPersistCancelsThePendingOne) {
  StateDesktop d;
  DesktopUI& ui = *d.ui;
  // The loop never returns to the event loop, so the timer cannot fire between the requests and no
  // file exists yet.
  for (int i = 0; i < 10; ++i) ui.save();
  EXPECT_FALSE(std::filesystem::exists(d.statePath()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui.saveCount > 0; }, 5000));
  // saveCount rises when the snapshot is taken, before the background write has ended, so the test
  // drains the writer before it looks for the file.
  ui.drainSaves();
  EXPECT_EQ(ui.saveCount, 1u);
  EXPECT_TRUE(std::filesystem::exists(d.statePath()));

  ui.save();
  ui.projects.push_back("/now");
  // A synchronous save has written the file when it returns, so it can be read without draining.
  ui.persist(true);
  EXPECT_EQ(ui.saveCount, 2u);
  EXPECT_NE(testkit::ReadFile(d.statePath()).find("/now"), std::string::npos);
  // 600 ms is longer than the 400 ms interval, so a timer still running would have raised the
  // count to 3.
  QTest::qWait(600);
  EXPECT_EQ(ui.saveCount, 2u);  // the timer was cancelled
}

TEST(StateOnDesktop, AFailingSaveIsShownOncePerDistinctError) {
  StateDesktop d;
  DesktopUI& ui = *d.ui;
  // The state's folder is a file: every write fails the same way.
  std::filesystem::remove_all(d.config.path() + "/corvel");
  std::ofstream(d.config.path() + "/corvel") << "x";
  ui.persist(true);
  ASSERT_EQ(d.sheets.sheets.size(), 1u);
  EXPECT_FALSE(ui.saveError.empty());
  // The error text equals the remembered one, so no second sheet opens.
  ui.persist(true);
  EXPECT_EQ(d.sheets.sheets.size(), 1u);
  // A success clears the error; the same failure afterwards shows again.
  std::filesystem::remove(d.config.path() + "/corvel");
  // With the blocking file gone, the write creates the folder again and succeeds, which clears
  // saveError.
  ui.persist(true);
  EXPECT_TRUE(ui.saveError.empty());
  std::filesystem::remove_all(d.config.path() + "/corvel");
  std::ofstream(d.config.path() + "/corvel") << "x";
  ui.persist(true);
  EXPECT_EQ(d.sheets.sheets.size(), 2u);
  std::filesystem::remove(d.config.path() + "/corvel");
}

TEST(StateOnDesktop, ACorruptFileIsMovedAsideWithANoticeAndNotOverwritten) {
  // The object ends after a comma without its closing brace, so it is not valid JSON.
  const std::string corrupt = R"({"chats":[{"id":"1","title":"precious"}],)";
  StateDesktop d(corrupt);
  DesktopUI& ui = *d.ui;
  // The notice was raised during load(), before there was a window, and opened when the fixture
  // showed the pending ones.
  ASSERT_EQ(d.sheets.sheets.size(), 1u);
  EXPECT_TRUE(ui.chats.empty());
  EXPECT_FALSE(std::filesystem::exists(d.statePath()));
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(d.config.path() + "/corvel")) {
    aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testkit::ReadFile(aside[0]), corrupt);
  // The move succeeded, so saving is not blocked: this writes a new file at the old path and
  // leaves the moved one unchanged.
  ui.persist(true);
  EXPECT_EQ(testkit::ReadFile(aside[0]), corrupt);
  EXPECT_TRUE(std::filesystem::exists(d.statePath()));
}

TEST(StateOnDesktop, ReleaseSavesWhatTheDesktopHolds) {
  // "extra" is a key the desktop does not know; it must survive the load and be written back at
  // release.
  StateDesktop d(R"({"config":{"provider":"vllm","model":"m","workspace":"/w"},"remoteEnabled":false,"extra":1})");
  DesktopUI& ui = *d.ui;
  EXPECT_EQ(ui.cfg.Model, "m");
  EXPECT_FALSE(ui.remoteEnabled);
  ui.userInstructions = "short answers";
  ui.release();
  EXPECT_TRUE(ui.ctx.Done());
  // Read straight after release() without draining, so the write must be complete when release()
  // returns.
  std::string saved = testkit::ReadFile(d.statePath());
  EXPECT_NE(saved.find(R"("extra":1)"), std::string::npos);
  EXPECT_NE(saved.find(R"("userInstructions":"short answers")"), std::string::npos);
  EXPECT_NE(saved.find(R"("remoteEnabled":false)"), std::string::npos);
}

TEST(Services, NotificationsSkipOnlyTheChatOnScreenInTheForeground) {
  StateDesktop d;
  DesktopUI& ui = *d.ui;
  // Sized before any address is taken, since notifyUser() recognises the chat on screen by its
  // address in this vector.
  ui.chats.resize(2);
  ui.chats[0].Title = "Shown";
  ui.chats[1].Title = "";
  ui.current = 0;
  ui.inForeground = true;
  ui.notifyUser(&ui.chats[0], "done");
  EXPECT_TRUE(d.notes.empty());
  // The second chat is not on screen, so it notifies even in the foreground; its empty title falls
  // back to "corvel".
  ui.notifyUser(&ui.chats[1], "asks");
  ui.inForeground = false;
  // The same chat that was silent above now notifies, because the window is no longer in the
  // foreground.
  ui.notifyUser(&ui.chats[0], "done");
  ASSERT_EQ(d.notes.size(), 2u);
  EXPECT_EQ(d.notes[0].first, "corvel");
  EXPECT_EQ(d.notes[1].first, "Shown");
  // Without a notification service nothing fails.
  sendDesktopNotification("corvel", "no bus here");
}

TEST(Services, CodeText) {
  struct Line {
    const char* text;
    const char* color;
  };
  for (const Line& l : {Line{"--- a/x\n", "error"}, Line{"+++ b/x\n", "success"}, Line{"@@ -1 +1 @@\n", "placeholder"},
                        Line{" same\n", "foreground"}}) {
    EXPECT_STREQ(diffLineColor(l.text), l.color) << l.text;
  }
  EXPECT_EQ(codeBlockHeight("one line", 400, 4, 17), 48);
  // Two hundred lines would be far taller, so the height stops at the limit of 400.
  EXPECT_EQ(codeBlockHeight(QString("x\n").repeated(200), 400, 4, 17), 400);
  // The block is made without a parent, so the test has to own and delete it.
  std::unique_ptr<QWidget> block(codeBlock("diff --git a/x b/x\n+new\n", 400));
  EXPECT_NE(block, nullptr);
}

}  // namespace
}  // namespace corvel::ui
