#include "ui/shell/terminal_tab.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "core/json.h"
#include "terminal/screen.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/main_window.h"
#include "ui/shell/panel_state.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;
using shelltest::Desktop;
using shelltest::WaitFor;

// A terminal tab of `d` whose shell has already ended; null, with the
// failure added, when none started.
PanelTabPtr EndedTerminal(Desktop& d) {
  auto made = d.ui->toolPanel->terminalTab(d.ws.path());
  if (!made) {
    ADD_FAILURE() << made.error().Message();
    return nullptr;
  }
  (*made)->terminal->close();
  EXPECT_TRUE((*made)->terminal->waitDone(10s));
  return *made;
}

FitLabel* StatusOf(const PanelTab& tab) {
  auto labels = tab.content->findChildren<FitLabel*>();
  return labels.isEmpty() ? nullptr : labels.front();
}

TEST(TerminalTab, RunsBashAndReportsItsExit) {
  struct Case {
    std::string command;
    int code;
    kit::Rgba colour;
  };
  for (const Case& c : {Case{"exit 0", 0, kit::Opaque(0x8C8C8C)}, Case{"exit 1", 1, kit::Opaque(0xE86A5F)}}) {
    Desktop d;
    ToolPanel& panel = *d.ui->toolPanel;
    panel.openTerminal();
    ASSERT_EQ(panel.tabs.size(), 1u);
    PanelTab& tab = *panel.tabs[0];
    EXPECT_EQ(tab.kind, "terminal");
    EXPECT_EQ(tab.title, "Terminal");
    EXPECT_EQ(tab.workspace, d.ws.path());
    EXPECT_EQ(panel.active, 0);
    EXPECT_EQ(panel.target, 1);
    ASSERT_TRUE(tab.terminal);
    EXPECT_EQ(tab.terminal->id.size(), 16u);
    FitLabel* status = StatusOf(tab);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text(), QString::fromStdString(d.ws.path()));

    // Typed keys reach the shell; its output reaches the screen and the kept output.
    auto* view = tab.terminal->widget.data();
    ASSERT_TRUE(view);
    ASSERT_TRUE(WaitFor([&] { return panel.shown == 1; }));
    EXPECT_GT(view->cells().first, 20);
    QTest::keyClicks(view, "echo marker-$((6*7))");
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return view->screen()->Text().find("marker-42") != std::string::npos; }))
        << view->screen()->Text() << "\n---\n" << tab.terminal->output();
    EXPECT_NE(tab.terminal->output().find("marker-42"), std::string::npos);
    EXPECT_EQ(tab.terminal->total(), int64_t(tab.terminal->output().size()));

    QTest::keyClicks(view, QString::fromStdString(c.command));
    QTest::keyClick(view, Qt::Key_Return);
    ASSERT_TRUE(tab.terminal->waitDone(10s));
    EXPECT_EQ(tab.terminal->exit(), c.code);
    ASSERT_TRUE(WaitFor([&] { return status->text().startsWith("Terminal exited"); }));
    EXPECT_EQ(status->text(), QString::fromUtf8("Terminal exited · code %1").arg(c.code));
    EXPECT_EQ(status->label().color, c.colour);
  }
}

TEST(TerminalTab, ClosingEndsTheShellWithoutAnExitText) {
  Desktop d;
  ToolPanel& panel = *d.ui->toolPanel;
  auto made = panel.terminalTab(d.ws.path());
  ASSERT_TRUE(made);
  PanelTabPtr tab = *made;
  EXPECT_TRUE(panel.tabs.empty());  // made, not added
  FitLabel* status = StatusOf(*tab);
  tab->terminal->close();
  tab->terminal->close();
  ASSERT_TRUE(tab->terminal->waitDone(10s));
  QTest::qWait(100);
  QApplication::processEvents();
  EXPECT_EQ(status->text(), QString::fromStdString(d.ws.path()));
  tab->dispose();
}

TEST(TerminalTab, AFolderWhereTheShellCannotStartGivesANotice) {
  Desktop d;
  d.ui->cfg.Workspace = d.ws.path() + "/missing";
  d.ui->toolPanel->openTerminal();
  EXPECT_TRUE(d.ui->toolPanel->tabs.empty());
  ASSERT_EQ(d.sheets.sheets.size(), 1u);
}

TEST(TerminalTab, KeepsTheLast256KiBAndCountsEverything) {
  Desktop d;
  PanelTabPtr made = EndedTerminal(d);
  ASSERT_TRUE(made);
  PanelTerminal& term = *made->terminal;
  const int64_t before = term.total();
  std::string chunk(4096, 'a');
  for (int i = 0; i < 256; ++i) {
    chunk[0] = char('a' + i % 26);
    term.record(chunk);
  }
  EXPECT_EQ(term.total() - before, 1 << 20);
  const std::string kept = term.output();
  ASSERT_EQ(kept.size(), PanelTerminal::kKeep);
  EXPECT_EQ(kept.back(), 'a');
  EXPECT_EQ(kept[kept.size() - 4096], char('a' + 255 % 26));
  EXPECT_EQ(kept.front(), char('a' + 192 % 26));
  made->dispose();
}

// The read answer cuts its window by absolute offsets out of what is kept.
TEST(TerminalTab, ReadsWindowsByAbsoluteOffsets) {
  Desktop d;
  PanelTabPtr made = EndedTerminal(d);
  ASSERT_TRUE(made);
  PanelTerminal& term = *made->terminal;
  // What the shell printed before it ended counts too: the offsets below
  // are relative to it.
  const int64_t base = term.total();
  term.record(std::string(300 * 1024, 'x'));
  const int64_t total = base + 300 * 1024;
  const int64_t from = total - int64_t(PanelTerminal::kKeep);
  struct Case {
    int64_t offset, limit;
    int64_t start, next;
  };
  for (const Case& c : {Case{0, 8192, from, from + 8192},           // too old: the oldest byte held
                        Case{-5, 1024, from, from + 1024},           // negative: the same
                        Case{total + 10, 8192, total, total},        // beyond the end: empty
                        Case{total - 100, 8192, total - 100, total}}) {  // the last bytes
    auto j = core::Parse(term.read(c.offset, c.limit));
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["available_from"], from);
    EXPECT_EQ((*j)["next_offset"], c.next);
    EXPECT_EQ((*j)["total"], total);
    EXPECT_EQ((*j)["output"].get<std::string>().size(), std::size_t(c.next - c.start));
    EXPECT_EQ((*j)["session_id"], term.id);
    EXPECT_EQ((*j)["cwd"], d.ws.path());
    EXPECT_TRUE((*j)["exit_code"].is_number());
  }
  // Keys in ascending order; <, > and & as escapes; a character cut at the
  // window's edge as U+FFFD.
  term.record("<a&b> \xc3\xa9");
  const std::string text = term.read(total, 7);
  EXPECT_TRUE(text.starts_with(R"({"available_from":)")) << text;
  EXPECT_NE(text.find(R"("output":"\u003ca\u0026b\u003e )" "\xef\xbf\xbd\""), std::string::npos) << text;
  made->dispose();
}

TEST(TerminalTab, ResizingTheViewResizesTheShellsTerminal) {
  Desktop d;
  auto made = d.ui->toolPanel->terminalTab(d.ws.path());
  ASSERT_TRUE(made);
  PanelTab& tab = **made;
  TerminalView* view = tab.terminal->widget;
  // The view on its own, shown, so that its resizes arrive at once.
  view->setParent(nullptr);
  view->show();
  const QSizeF cell = view->cellSize();
  view->resize(int(cell.width() * 50 + 1), int(cell.height() * 12 + 1));
  EXPECT_EQ(view->cells(), std::make_pair(50, 12));
  QTest::keyClicks(view, "stty size");
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return tab.terminal->output().find("12 50") != std::string::npos; })) << tab.terminal->output();
  tab.dispose();
  delete view;
}

// A view that outlives its terminal (closed, then gone) reports its sizes
// to nobody.
TEST(TerminalTab, AViewOutlivingItsTerminalResizesAlone) {
  Desktop d;
  auto made = d.ui->toolPanel->terminalTab(d.ws.path());
  ASSERT_TRUE(made);
  std::unique_ptr<TerminalView> view((*made)->terminal->widget.data());
  view->setParent(nullptr);
  (*made)->dispose();
  made->reset();
  view->show();
  const QSizeF cell = view->cellSize();
  view->resize(int(cell.width() * 30 + 1), int(cell.height() * 8 + 1));
  EXPECT_EQ(view->cells(), std::make_pair(30, 8));
}

// Bytes written to a shown view's screen are painted once they are fed,
// with nothing else asking for a repaint (the reader only queues them).
TEST(TerminalTab, AViewRepaintsWhatItsScreenFed) {
  TerminalView view("");
  view.resize(600, 300);
  view.show();
  struct PaintWatch : QObject {
    const TerminalView* view = nullptr;
    bool sawMarker = false;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() != QEvent::Paint) return false;
      const terminal::ScreenCells cells = view->screen()->Cells();
      std::string text;
      for (int r = 0; r < cells.rows; ++r) {
        for (int c = 0; c < cells.columns; ++c) {
          const char32_t ch = cells.At(c, r).ch;
          text += ch > 0 && ch < 0x80 ? char(ch) : ' ';
        }
        text += '\n';
      }
      if (text.find("painted-marker") != std::string::npos) sawMarker = true;
      return false;
    }
  } watch;
  watch.view = &view;
  ASSERT_TRUE(WaitFor([&] { return view.isVisible(); }));
  QCoreApplication::processEvents();
  view.installEventFilter(&watch);
  // Enough lines to take the feeder more than one piece, the marker last.
  std::string burst;
  while (burst.size() < 300 * 1024) burst += "filler line of the burst\r\n";
  view.screen()->Write(burst + "painted-marker\r\n");
  EXPECT_TRUE(WaitFor([&] { return watch.sawMarker; }));
  view.removeEventFilter(&watch);
}

// The view draws reverse video with the cell's colours swapped, and the
// cursor: an outline while another widget has the keyboard, a block while
// the view has it.
TEST(TerminalTab, AViewDrawsReverseVideoAndTheCursor) {
  TerminalView view("");
  view.resize(400, 200);
  view.show();
  ASSERT_TRUE(WaitFor([&] { return view.isVisible(); }));
  view.screen()->Write("\x1b[7mR\x1b[m");  // the cursor stays on column 1 of row 0
  view.screen()->Settle();
  const QSizeF cell = view.cellSize();
  const QColor back(0x1E, 0x1E, 0x1E), fore(0xD2, 0xD2, 0xD2);
  auto at = [&](qreal x, qreal y) { return view.grab().toImage().pixelColor(QPoint(int(x), int(y))); };
  // The reversed cell's corner has the default foreground's colour.
  EXPECT_EQ(at(1, 1), fore);
  // The cursor's cell: its edge drawn, its middle empty while unfocused.
  EXPECT_EQ(at(cell.width() + 0.5, cell.height() / 2), fore);
  EXPECT_EQ(at(cell.width() * 1.5, cell.height() / 2), back);
  // A cell away from both stays the background.
  EXPECT_EQ(at(cell.width() * 4.5, cell.height() / 2), back);
  view.activateWindow();
  view.setFocus();
  ASSERT_TRUE(WaitFor([&] { return view.hasFocus(); }));
  EXPECT_TRUE(WaitFor([&] { return at(cell.width() * 1.5, cell.height() / 2) == fore; }));
  // A hidden cursor is not drawn.
  view.screen()->Write("\x1b[?25l");
  view.screen()->Settle();
  EXPECT_TRUE(WaitFor([&] { return at(cell.width() * 1.5, cell.height() / 2) == back; }));
}

TEST(TerminalTab, KeysBecomeTerminalBytes) {
  EXPECT_EQ(TerminalView::keyBytes(Qt::Key_Return, Qt::NoModifier, "\r"), "\r");
  EXPECT_EQ(TerminalView::keyBytes(Qt::Key_Backspace, Qt::NoModifier, "\b"), "\x7f");
  EXPECT_EQ(TerminalView::keyBytes(Qt::Key_Up, Qt::NoModifier, ""), "\x1b[A");
  EXPECT_EQ(TerminalView::keyBytes(Qt::Key_C, Qt::ControlModifier, "\x03"), "\x03");
  EXPECT_EQ(TerminalView::keyBytes(Qt::Key_A, Qt::NoModifier, QString::fromUtf8("é")), "é");
  EXPECT_EQ(TerminalView::keyBytes(Qt::Key_Shift, Qt::ShiftModifier, ""), "");
}

}  // namespace
}  // namespace corvel::ui
