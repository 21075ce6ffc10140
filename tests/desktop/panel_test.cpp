// The side panel as a user reaches it: the header's toggle, the "+" menu's
// terminal, Git changes and files, a tool row's details, a chat's first
// tasks, and each chat's tabs, width and open state across switches and
// restarts.
#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "desktop/program.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/kinetic.h"
#include "kit/fake_model_server.h"
#include "platform/process.h"
#include "terminal/screen.h"
#include "ui/chat/composer.h"
#include "ui/chat/tool_row.h"
#include "ui/chat/transcript.h"
#include "ui/kit/picker.h"
#include "ui/panel/diff_view.h"
#include "ui/panel/file_browser.h"
#include "ui/panel/panel_widgets.h"
#include "ui/panel/tap_list.h"
#include "ui/shell/tasks.h"
#include "ui/panel/tool_details.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {
namespace {

using desktoptest::Git;
using desktoptest::Panel;
using desktoptest::Program;
using desktoptest::Settle;
using desktoptest::WaitFor;
using testkit::Reply;
namespace chunk = testkit::chunk;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Open(Program& p) {
  return WaitFor([&] { return Panel(p).shown == 1 && Panel(p).target == 1; });
}

// Chooses an entry of the panel's "+" menu.
void Plus(Program& p, const QString& entry) {
  Program::tap(Panel(p).plusButton());
  Program::tap(p.row(entry));
  // The menu runs the entry once it has closed.
  EXPECT_TRUE(WaitFor([&] { return p.sheets().empty(); }));
  Settle();
}

// The texts of the one-line labels inside a widget.
QStringList Lines(QWidget* w) {
  QStringList out;
  if (!w) return out;
  for (auto* l : w->findChildren<Line*>()) out << l->text();
  return out;
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

PanelTab* ActiveTab(Program& p) {
  ToolPanel& panel = Panel(p);
  if (panel.active < 0 || panel.active >= int(panel.tabs.size())) return nullptr;
  return panel.tabs[std::size_t(panel.active)].get();
}

TEST(DesktopPanel, ThePlusMenuOpensTerminalsChangesAndFiles) {
  Program p;
  ToolPanel& panel = Panel(p);
  Program::tap(p.ui->panelToggle);
  ASSERT_TRUE(Open(p));
  EXPECT_EQ(panel.active, -1);
  EXPECT_TRUE(panel.page() && panel.page()->isVisible());

  Program::tap(panel.plusButton());
  EXPECT_TRUE(p.row("Terminal"));
  EXPECT_TRUE(p.row("Git changes"));
  EXPECT_TRUE(p.row("Files"));
  Program::tap(p.row("Terminal"));
  ASSERT_TRUE(WaitFor([&] { return panel.tabs.size() == 1u; }));
  std::shared_ptr<PanelTerminal> term = panel.tabs[0]->terminal;
  ASSERT_TRUE(term);
  // The terminal has the keyboard: what is typed runs in the shell.
  ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == term->widget.data(); }));
  ASSERT_TRUE(WaitFor([&] { return !term->output().empty(); }));
  p.type("echo panel-$((40+2))");
  p.key(Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return term->output().find("panel-42") != std::string::npos; }));

  // The workspace is no Git repository.
  Plus(p, "Git changes");
  ASSERT_EQ(panel.tabs.size(), 2u);
  EXPECT_EQ(ActiveTab(p)->kind, "changes");
  EXPECT_TRUE(WaitFor([&] { return Lines(ActiveTab(p)->content).contains(QString::fromUtf8("+0  −0")); }));
  EXPECT_TRUE(WaitFor([&] {
    for (auto* f : ActiveTab(p)->content->findChildren<kit::FlowText*>()) {
      for (const auto& s : f->spans) {
        if (s.text == "This folder is not a Git repository") return true;
      }
    }
    return false;
  }));
  // A second "Git changes" chooses the same tab; a second "Terminal" makes
  // another.
  Plus(p, "Files");
  Plus(p, "Git changes");
  EXPECT_EQ(panel.tabs.size(), 3u);
  EXPECT_EQ(panel.active, 1);
  Plus(p, "Terminal");
  EXPECT_EQ(panel.tabs.size(), 4u);

  // The strip: one tab row each; closing the active middle tab shows its
  // right-hand neighbour, closing the last tab shuts the panel.
  auto strip = panel.stripRows();
  ASSERT_EQ(strip.size(), 4u);
  EXPECT_EQ(strip[1].first->text, "Changes");
  EXPECT_TRUE(strip[3].first->selected);
  Program::tap(strip[1].first);
  Program::tap(panel.stripRows()[1].second);
  ASSERT_TRUE(WaitFor([&] { return panel.tabs.size() == 3u; }));
  EXPECT_EQ(ActiveTab(p)->kind, "files");
  while (!panel.tabs.empty()) {
    Program::tap(panel.stripRows()[0].second);
    Settle();
  }
  EXPECT_EQ(panel.target, 0);
  EXPECT_TRUE(WaitFor([&] { return panel.shown == 0; }));
  // Closing the terminal ended its shell.
  EXPECT_TRUE(term->waitDone(std::chrono::seconds(5)));
}

// A command that floods its terminal: once the flood is fed, the view
// repaints by itself and shows its last lines, with nothing else typed.
TEST(DesktopPanel, ATerminalRepaintsItsLastLinesAfterAFlood) {
  Program p;
  Program::tap(p.ui->panelToggle);
  ASSERT_TRUE(Open(p));
  Plus(p, "Terminal");
  ASSERT_EQ(Panel(p).tabs.size(), 1u);
  std::shared_ptr<PanelTerminal> term = Panel(p).tabs[0]->terminal;
  ASSERT_TRUE(term);
  TerminalView* view = term->widget.data();
  ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == view && !term->output().empty(); }));

  // Reads the screen each time the view paints, and notes whether one of
  // its last rows was "END" then.
  struct PaintWatch : QObject {
    TerminalView* view = nullptr;
    bool sawEnd = false;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() != QEvent::Paint) return false;
      const terminal::ScreenCells cells = view->screen()->Cells();
      for (int r = std::max(0, cells.rows - 3); r < cells.rows; ++r) {
        std::string line;
        for (int c = 0; c < cells.columns; ++c) {
          const char32_t ch = cells.At(c, r).ch;
          line += ch > 0 && ch < 0x80 ? char(ch) : ' ';
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line == "END") sawEnd = true;
      }
      return false;
    }
  } watch;
  watch.view = view;
  view->installEventFilter(&watch);
  p.type("seq 1 200000; echo END");
  p.key(Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return watch.sawEnd; }, std::chrono::seconds(120)));
  view->removeEventFilter(&watch);
  EXPECT_NE(term->output().find("200000\r\nEND"), std::string::npos);
}

// More tabs than the strip holds: the strip shows no scroll bar over the
// titles, keeps the chosen tab in view and moves with the wheel.
TEST(DesktopPanel, TheStripKeepsTheChosenTabInView) {
  Program p;
  ToolPanel& panel = Panel(p);
  Program::tap(p.ui->panelToggle);
  ASSERT_TRUE(Open(p));
  for (const char* entry : {"Files", "Git changes", "Terminal", "Terminal", "Terminal"}) Plus(p, entry);
  ASSERT_EQ(panel.tabs.size(), 5u);
  kit::KineticScroll* scroll = nullptr;
  for (QWidget* w = panel.stripRows()[0].first; w && !scroll; w = w->parentWidget()) {
    scroll = qobject_cast<kit::KineticScroll*>(w);
  }
  ASSERT_TRUE(scroll);
  ASSERT_GT(scroll->maxOffset().x(), 0) << "the strip must overflow for this test";
  EXPECT_GE(scroll->viewport()->height(), MinSizeOf(scroll->content()).height());
  EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
  auto inView = [&](int tab) {
    QWidget* title = panel.stripRows()[std::size_t(tab)].first;
    const QRect r(title->mapTo(scroll->viewport(), QPoint(0, 0)), title->size());
    return scroll->viewport()->rect().contains(r);
  };
  EXPECT_TRUE(inView(panel.active));
  EXPECT_EQ(panel.active, 4);
  panel.choose(0);
  Settle();
  EXPECT_TRUE(inView(0));
  // A wheel turned down over the strip moves it towards the last tabs.
  const QPointF before = scroll->offset();
  QWheelEvent wheel(QPointF(10, 10), scroll->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(scroll->viewport(), &wheel);
  Settle();
  EXPECT_GT(scroll->offset().x(), before.x());
}

TEST(DesktopPanel, TheChangesTabShowsARepositorysUnstagedAndStagedChanges) {
  Program p;
  const std::string ws = p.ws.path();
  Write(ws + "/tracked.cpp", "int a = 1;\n");
  Write(ws + "/move-me.txt", "same\n");
  Write(ws + "/image.bin", std::string("\x89PNG\0\0\x01", 7));
  Git(ws, {"init", "-q"});
  Git(ws, {"add", "."});
  Git(ws, {"commit", "-q", "-m", "start"});
  Write(ws + "/tracked.cpp", "int a = 2;\n");
  Write(ws + "/image.bin", std::string("\x89PNG\0\0\x02", 7));
  Write(ws + "/untracked.txt", "new\n");
  Write(ws + "/staged.txt", "staged\n");
  Git(ws, {"add", "staged.txt"});
  Git(ws, {"mv", "move-me.txt", "moved.txt"});

  Plus(p, "Git changes");
  ASSERT_TRUE(Open(p));
  PanelTab* tab = ActiveTab(p);
  ASSERT_EQ(tab->kind, "changes");
  RowsView* view = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (view = tab->content->findChild<RowsView*>()) != nullptr; }));
  auto files = [&] {
    QStringList out;
    for (const DiffLine& r : view->list()->rows()) {
      if (r.kind == 'f') out << QString::fromStdString(r.text);
    }
    return out;
  };
  EXPECT_EQ(files(), QStringList({"image.bin", "tracked.cpp", "untracked.txt"}));
  EXPECT_TRUE(Lines(tab->content).contains(QString::fromUtf8("+2  −1")));
  // The C++ file's rows are coloured once the highlighter has answered.
  ASSERT_TRUE(WaitFor([&] { return view->highlighted(); }));
  bool coloured = false;
  for (const DiffLine& r : view->list()->rows()) coloured = coloured || (r.kind == '+' && !r.tokens.empty() && r.tokens[0].color);
  EXPECT_TRUE(coloured);

  // "Staged" shows the index against the last commit.
  auto* picker = tab->content->findChild<kit::Picker*>();
  ASSERT_TRUE(picker);
  Program::tap(picker->row());
  Program::tap(p.row("Staged"));
  ASSERT_TRUE(WaitFor([&] {
    auto* v = tab->content->findChild<RowsView*>();
    if (!v || v == view) return false;
    view = v;
    return true;
  }));
  EXPECT_EQ(files(), QStringList({"moved.txt", "staged.txt"}));
  bool rename = false;
  for (const DiffLine& r : view->list()->rows()) rename = rename || r.text == "rename from move-me.txt";
  EXPECT_TRUE(rename);

  // Loads keep no thread once they are shown: after many refreshes every
  // thread has been joined.
  kit::TapRow* refresh = nullptr;
  for (auto* r : tab->content->findChildren<kit::TapRow*>()) {
    if (r->text == "Refresh") refresh = r;
  }
  ASSERT_TRUE(refresh);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(WaitFor([&] { return !refresh->disabled; }));
    Program::tap(refresh);
  }
  ASSERT_TRUE(WaitFor([&] {
    if (refresh->disabled) return false;
    for (auto* v : tab->content->findChildren<RowsView*>()) {
      if (v->isVisible() && v->highlighted()) return true;
    }
    return false;
  }));
  EXPECT_TRUE(WaitFor([&] { return Tasks::reaping() == 0; }));
}

// A workspace laid out as a Git directory of its own (the project's ".git"
// moved away, HEAD, objects and refs at the top) is what Git would read:
// the changes tab says so instead of showing it as the project's changes.
TEST(DesktopPanel, TheChangesTabRefusesAPlantedRepository) {
  Program p;
  const std::string ws = p.ws.path();
  Write(ws + "/main.c", "int main;\n");
  Git(ws, {"init", "-q"});
  std::filesystem::rename(ws + "/.git", ws + "/git-moved");
  Write(ws + "/HEAD", "ref: refs/heads/main\n");
  Write(ws + "/objects/info/keep", "");
  Write(ws + "/refs/heads/keep", "");

  Plus(p, "Git changes");
  ASSERT_TRUE(Open(p));
  const std::string wanted = "Git takes " + ws + " for a repository of its own, not this project's; its changes are not shown";
  EXPECT_TRUE(WaitFor([&] {
    for (auto* f : ActiveTab(p)->content->findChildren<kit::FlowText*>()) {
      for (const auto& span : f->spans) {
        if (span.text == wanted) return true;
      }
    }
    return false;
  }));
}

TEST(DesktopPanel, TheFilesTabBrowsesPreviewsAndAddsFiles) {
  Program p;
  const std::string ws = p.ws.path();
  Write(ws + "/a/b/c.txt", "deep\n");
  Write(ws + "/code.py", "import os\nprint(os.name)\n");
  Write(ws + "/notes.md", "old notes\n");
  fs::create_directories(ws + "/empty");
  fs::create_symlink("/etc/hostname", ws + "/outside");
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0600), 0);
  testkit::TempDir elsewhere;
  Write(elsewhere.path() + "/notes.md", "new notes\n");
  p.ui->findChild<Composer*>("composer")->nativeChooser = [&](const std::string&, const PickRequest& r)
      -> core::Result<std::vector<std::string>> {
    EXPECT_EQ(r.title, "Add files to the project");
    return std::vector<std::string>{elsewhere.path() + "/notes.md"};
  };

  Plus(p, "Files");
  ASSERT_TRUE(Open(p));
  auto* browser = ActiveTab(p)->content->findChild<FileBrowser*>();
  if (!browser) browser = qobject_cast<FileBrowser*>(ActiveTab(p)->content.data());
  ASSERT_TRUE(browser);
  const QString name = QString::fromStdString(fs::path(ws).filename().string());
  auto names = [&] {
    QStringList out;
    for (const auto& e : browser->entries()) out << QString::fromStdString(e.Name);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return !browser->entries().empty(); }));
  // A link out of the project is not listed.
  EXPECT_FALSE(names().contains("outside"));
  EXPECT_EQ(browser->location(), name);
  EXPECT_TRUE(browser->upButton()->disabled);

  auto tapEntry = [&](const QString& entry) {
    for (auto* row : browser->entryRows()) {
      if (row->text == entry) {
        Program::tap(row);
        return;
      }
    }
    ADD_FAILURE() << entry.toStdString();
  };
  tapEntry("a");
  ASSERT_TRUE(WaitFor([&] { return names() == QStringList({"b"}); }));
  tapEntry("b");
  ASSERT_TRUE(WaitFor([&] { return names() == QStringList({"c.txt"}); }));
  EXPECT_EQ(browser->location(), name + " / a / b");
  Program::tap(browser->upButton());
  ASSERT_TRUE(WaitFor([&] { return browser->folder() == "a" && names() == QStringList({"b"}); }));
  Program::tap(browser->upButton());
  ASSERT_TRUE(WaitFor([&] { return browser->folder().empty() && names().contains("code.py"); }));
  tapEntry("empty");
  ASSERT_TRUE(WaitFor([&] { return browser->status() == "This folder is empty."; }));
  Program::tap(browser->upButton());
  ASSERT_TRUE(WaitFor([&] { return names().contains("code.py"); }));

  // A text file opens in the highlighted code view.
  tapEntry("code.py");
  RowsView* code = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (code = qobject_cast<RowsView*>(browser->previewContent())) != nullptr; }));
  EXPECT_EQ(code->countText(), "2 line(s)");
  ASSERT_TRUE(WaitFor([&] { return code->highlighted(); }));
  EXPECT_FALSE(code->list()->rows()[0].tokens.empty());
  // "Copy path" copies the path inside the project.
  for (auto* action : browser->entryRows()) {
    if (action->text == "Copy path") Program::tap(action);
  }
  EXPECT_EQ(QApplication::clipboard()->text(), "code.py");

  // A FIFO is no file to preview, and reading it does not hang; a link out
  // of the project is refused.
  browser->show(remoteapi::FileEntry{.Name = "pipe", .Path = "pipe"});
  ASSERT_TRUE(WaitFor([&] {
    auto* f = browser->previewContent() ? browser->previewContent()->findChild<kit::FlowText*>() : nullptr;
    return f && !f->spans.empty() && f->spans[0].text == "This file cannot be read";
  }));
  browser->show(remoteapi::FileEntry{.Name = "outside", .Path = "outside"});
  ASSERT_TRUE(WaitFor([&] {
    auto* f = browser->previewContent() ? browser->previewContent()->findChild<kit::FlowText*>() : nullptr;
    return f && !f->spans.empty() && f->spans[0].text.find("outside") != std::string::npos;
  }));

  // "Add files" never overwrites: the copy gets a free name.
  browser->open("");
  ASSERT_TRUE(WaitFor([&] { return names().contains("notes.md"); }));
  Program::tap(browser->addButton());
  ASSERT_TRUE(WaitFor([&] { return names().contains("notes (2).md"); }));
  std::ifstream old(ws + "/notes.md");
  std::string kept((std::istreambuf_iterator<char>(old)), {});
  EXPECT_EQ(kept, "old notes\n");
}

// The browser of the Files tab, once open.
FileBrowser* OpenFiles(Program& p) {
  Plus(p, "Files");
  if (!Open(p) || !ActiveTab(p)) return nullptr;
  auto* browser = qobject_cast<FileBrowser*>(ActiveTab(p)->content.data());
  if (!browser) browser = ActiveTab(p)->content->findChild<FileBrowser*>();
  return browser;
}

// Taps a listed entry, scrolled into sight first.
void TapEntry(FileBrowser* browser, const std::string& name) {
  const auto& entries = browser->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Name != name) continue;
    browser->list()->reveal(i);
    Program::tap(browser->list()->rowOf(i));
    return;
  }
  ADD_FAILURE() << name;
}

// The writing end of a named pipe, held open: a reader waits for bytes.
struct PipeWriter {
  explicit PipeWriter(const std::string& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd, 0);
  }
  ~PipeWriter() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
};

// A folder's entries in a listing that holds rows only for those in sight.
TEST(DesktopPanel, AFolderOf20000EntriesListsOnlyTheRowsInSight) {
  Program p;
  const std::string big = p.ws.path() + "/big";
  fs::create_directories(big);
  for (int i = 0; i < 20000; ++i) std::ofstream(big + "/f" + std::to_string(100000 + i) + ".txt") << i;
  FileBrowser* browser = OpenFiles(p);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return !browser->entries().empty(); }));
  TapEntry(browser, "big");
  ASSERT_TRUE(WaitFor([&] { return browser->entries().size() == 20000u; }));
  EXPECT_EQ(browser->status(), "20000 item(s)");
  TapList* list = browser->list();
  ASSERT_TRUE(list);
  const auto inSight = list->shownRows().size();
  EXPECT_GT(inSight, 3u);
  EXPECT_LT(inSight, 60u);
  EXPECT_LT(list->findChildren<kit::TapRow*>().size(), 80u);
  // The last entry scrolls into sight on a recycled row and opens.
  const std::string last = browser->entries().back().Name;
  TapEntry(browser, last);
  ASSERT_TRUE(WaitFor([&] { return browser->previewing() && qobject_cast<RowsView*>(browser->previewContent()); }));
}

// One notch of a mouse wheel (120 angle units) over the Files tab's list
// and over a file's code view moves three rows, as a text view moves three
// lines; a touchpad's pixel deltas move by those pixels.
TEST(DesktopPanel, AWheelNotchMovesTheFileListAndTheCodeViewByThreeRows) {
  Program p;
  for (int i = 0; i < 200; ++i) Write(p.ws.path() + "/f" + std::to_string(1000 + i) + ".txt", "x\n");
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + "\n";
  Write(p.ws.path() + "/a-long.txt", lines);
  FileBrowser* browser = OpenFiles(p);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return browser->entries().size() == 201u; }));
  auto wheel = [](RowScroll* list, QPoint angle, QPoint pixels = {}) {
    const QPointF before = list->offset();
    QWheelEvent e(QPointF(20, 20), list->viewport()->mapToGlobal(QPointF(20, 20)), pixels, angle, Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(list->viewport(), &e);
    return list->offset() - before;
  };
  TapList* list = browser->list();
  ASSERT_GT(list->maxOffset().y(), 6 * list->rowHeight());
  EXPECT_EQ(wheel(list, {0, -120}), QPointF(0, 3 * list->rowHeight()));
  EXPECT_EQ(wheel(list, {0, 120}), QPointF(0, -3 * list->rowHeight()));
  EXPECT_EQ(wheel(list, {0, -120}, {0, -7}), QPointF(0, 7));

  TapEntry(browser, "a-long.txt");
  RowsView* code = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (code = qobject_cast<RowsView*>(browser->previewContent())) != nullptr; }));
  Settle();
  DiffRows* rows = code->list();
  ASSERT_GT(rows->maxOffset().y(), 6 * 24.0);
  EXPECT_EQ(wheel(rows, {0, -120}), QPointF(0, 3 * 24.0));
  EXPECT_EQ(wheel(rows, {0, -240}), QPointF(0, 6 * 24.0));
}

// "Add files" fails while the user previews a file: the error waits for the
// listing, and nothing writes into the listing's freed widgets.
TEST(DesktopPanel, AnAddThatFailsDuringAPreviewReportsOnTheListing) {
  Program p;
  const std::string ws = p.ws.path();
  Write(ws + "/code.py", "print(1)\n");
  testkit::TempDir elsewhere;
  PipeWriter pipe(elsewhere.path() + "/piped.txt");
  const std::string missing = elsewhere.path() + "/missing.txt";
  p.ui->findChild<Composer*>("composer")->nativeChooser = [&](const std::string&, const PickRequest&)
      -> core::Result<std::vector<std::string>> { return std::vector<std::string>{elsewhere.path() + "/piped.txt", missing}; };
  FileBrowser* browser = OpenFiles(p);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return !browser->entries().empty(); }));
  Program::tap(browser->addButton());
  EXPECT_EQ(browser->status(), QString::fromUtf8("Adding 2 file(s)…"));
  TapEntry(browser, "code.py");
  ASSERT_TRUE(WaitFor([&] { return qobject_cast<RowsView*>(browser->previewContent()) != nullptr; }));
  // The first file arrives, the second cannot be opened.
  ASSERT_EQ(::write(pipe.fd, "piped\n", 6), 6);
  pipe.close();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(ws + "/piped.txt") && browser->tasks().held() == 0; }));
  Settle();
  EXPECT_TRUE(browser->previewing());
  Program::tap(browser->upButton());
  const QString error = QString::fromStdString("open " + missing + ": No such file or directory");
  EXPECT_TRUE(WaitFor([&] { return browser->status() == error; })) << browser->status().toStdString();
  std::ifstream in(ws + "/piped.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "piped\n");
}

// Closing the Files tab while "Add files" waits on a source that sends
// nothing: the tab goes at once, the copy stops and leaves nothing behind.
TEST(DesktopPanel, ClosingTheFilesTabDuringAStalledAddReturnsAtOnce) {
  Program p;
  const std::string ws = p.ws.path();
  testkit::TempDir elsewhere;
  PipeWriter pipe(elsewhere.path() + "/stalled.bin");
  ASSERT_EQ(::write(pipe.fd, "part", 4), 4);
  p.ui->findChild<Composer*>("composer")->nativeChooser = [&](const std::string&, const PickRequest&)
      -> core::Result<std::vector<std::string>> { return std::vector<std::string>{elsewhere.path() + "/stalled.bin"}; };
  FileBrowser* browser = OpenFiles(p);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return browser->list() && browser->status() != QString::fromUtf8("Loading…"); }));
  Program::tap(browser->addButton());
  ASSERT_EQ(browser->tasks().held(), 1u);
  ToolPanel& panel = Panel(p);
  ASSERT_EQ(panel.stripRows().size(), 1u);
  Program::tap(panel.stripRows()[0].second);
  EXPECT_TRUE(panel.tabs.empty());
  // The copy notices the closed tab while the pipe still holds its writer.
  EXPECT_TRUE(WaitFor([&] { return Tasks::reaping() == 0; }));
  for (const auto& entry : fs::directory_iterator(ws)) {
    EXPECT_EQ(entry.path().filename().string().find("stalled"), std::string::npos);
    EXPECT_FALSE(entry.path().filename().string().starts_with(".corvel-upload-"));
  }
}

// A previewed file's actions in their order: "Download" saves copies under
// free names, "Attach" adds it to the message, "Open" hands it to the
// system, "Copy path" copies its path in the project.
TEST(DesktopPanel, TheFilesActionsDownloadAttachOpenAndCopyAFile) {
  Program p;
  const std::string ws = p.ws.path();
  Write(ws + "/docs/readme.md", "hello\n");
  testkit::TempDir downloads;
  p.ui->findChild<Composer*>("composer")->nativeChooser = [&](const std::string&, const PickRequest& r)
      -> core::Result<std::vector<std::string>> {
    EXPECT_EQ(r.title, "Save a copy in this folder");
    EXPECT_TRUE(r.folder);
    return std::vector<std::string>{downloads.path()};
  };
  FileBrowser* browser = OpenFiles(p);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return !browser->entries().empty(); }));
  TapEntry(browser, "docs");
  ASSERT_TRUE(WaitFor([&] { return browser->folder() == "docs" && !browser->entries().empty(); }));
  TapEntry(browser, "readme.md");
  ASSERT_TRUE(WaitFor([&] { return qobject_cast<RowsView*>(browser->previewContent()) != nullptr; }));
  std::map<QString, kit::TapRow*> action;
  QStringList order;
  for (auto* row : browser->entryRows()) {
    action[row->text] = row;
    order << row->text;
  }
  QStringList want = {"Download", "Attach", "Open", "Copy path"};
  if (p.ui->sendProjectFile) want.insert(1, QString::fromUtf8("Send to…"));
  EXPECT_EQ(order, want);
  if (action.count(QString::fromUtf8("Send to…"))) {
    EXPECT_FALSE(action[QString::fromUtf8("Send to…")]->icon);
  }

  // Two downloads into one folder keep both copies.
  Program::tap(action["Download"]);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(downloads.path() + "/readme.md"); }));
  Program::tap(action["Download"]);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(downloads.path() + "/readme (2).md"); }));
  EXPECT_TRUE(WaitFor([&] { return p.shows(QString::fromStdString("Saved a copy in " + downloads.path())); }));
  std::ifstream copy(downloads.path() + "/readme (2).md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "hello\n");

  Program::tap(action["Attach"]);
  Composer* composer = p.ui->findChild<Composer*>("composer");
  ASSERT_EQ(composer->fileAttachments.size(), 1u);
  EXPECT_EQ(composer->fileAttachments[0], (agent::FileAttachment{"readme.md", ws + "/docs/readme.md", ws}));

  {
    desktoptest::FakeOpener opener;
    Program::tap(action["Open"]);
    ASSERT_TRUE(WaitFor([&] { return !opener.opened().empty(); }));
    EXPECT_EQ(opener.opened(), ws + "/docs/readme.md\n");
  }
  {
    // An opener that fails says so.
    desktoptest::FakeOpener opener(4, "no application for text/markdown");
    Program::tap(action["Open"]);
    EXPECT_TRUE(WaitFor([&] { return p.shows("Unable to open readme.md: no application for text/markdown"); }))
        << p.visibleText().toStdString();
    Program::tap(p.row("Close"));
  }

  Program::tap(action["Copy path"]);
  EXPECT_EQ(QApplication::clipboard()->text(), "docs/readme.md");
}

// The window's frame lies within the screen when it opens, and a long
// error in the Files tab (a picked file's whole path, one word) wraps in
// the tab instead of widening the window.
TEST(DesktopPanel, TheWindowFitsTheScreenFrameIncludedAndAfterALongError) {
  Program p;
  Write(p.ws.path() + "/notes.txt", "notes\n");
  ASSERT_TRUE(desktoptest::FitsScreen(p.ui->window));
  const std::string missing = p.ws.path() + "/" + std::string(150, 'x') + ".txt";
  p.ui->findChild<Composer*>("composer")->nativeChooser = [&](const std::string&, const PickRequest&)
      -> core::Result<std::vector<std::string>> { return std::vector<std::string>{missing}; };
  FileBrowser* browser = OpenFiles(p);
  ASSERT_TRUE(browser);
  ASSERT_TRUE(WaitFor([&] { return !browser->entries().empty(); }));
  const int width = p.ui->window->width();
  Program::tap(browser->addButton());
  ASSERT_TRUE(WaitFor([&] { return browser->status().contains("No such file"); })) << browser->status().toStdString();
  Settle();
  EXPECT_TRUE(desktoptest::FitsScreen(p.ui->window));
  EXPECT_EQ(p.ui->window->width(), width);
  if (const char* shot = std::getenv("CORVEL_SCREENSHOT")) {
    p.ui->window->repaint();
    Settle();
    EXPECT_TRUE(p.ui->window->screen()->grabWindow(0).save(shot));
  }
}

// A chat's background commands under its tasks: a running one with "Stop",
// which stops it, one that failed and one that ended well.
TEST(DesktopPanel, TheTaskListShowsTheChatsBackgroundCommands) {
  // "yolo": the commands start without approval.
  Program p(nullptr, [](core::OrderedJson& s) { s["approvalMode"] = "yolo"; });
  p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "c1", "shell", R"({"command":"sleep 60","run_in_background":true})"),
                                chunk::ToolCall(1, "c2", "shell", R"({"command":"exit 3","run_in_background":true})"),
                                chunk::ToolCall(2, "c3", "shell", R"({"command":"true","run_in_background":true})"),
                                chunk::Finish("tool_calls")}));
  for (int i = 0; i < 8; ++i) p.fake.Enqueue(Reply::Text("noted"));
  p.send("start them");
  ASSERT_TRUE(WaitFor([&] { return ActiveTab(p) && ActiveTab(p)->kind == "todo"; }, 120s));
  ASSERT_TRUE(Open(p));
  auto lines = [&] { return ActiveTab(p) ? Lines(ActiveTab(p)->content) : QStringList(); };
  auto has = [&](const QString& prefix) {
    for (const QString& l : lines()) {
      if (l.startsWith(prefix)) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return has("Background") && has("Running since ") && has("Failed with code 3") && has("Done in "); },
                      20s))
      << lines().join(" | ").toStdString();
  EXPECT_TRUE(p.shows("$ sleep 60"));
  // The list's scroller lets the panel's card show through its margin.
  auto* scroll = ActiveTab(p)->content->findChild<kit::KineticScroll*>();
  ASSERT_TRUE(scroll);
  const QImage window = p.ui->window->grab().toImage();
  const QPoint margin = scroll->viewport()->mapTo(p.ui->window, QPoint(4, 4)) * window.devicePixelRatio();
  EXPECT_EQ(window.pixelColor(margin), kit::Opaque(0x1A1A1A).q());
  kit::TapRow* stop = nullptr;
  for (auto* r : ActiveTab(p)->content->findChildren<kit::TapRow*>()) {
    if (r->text == "Stop" && r->isVisible()) stop = r;
  }
  ASSERT_TRUE(stop);
  ASSERT_TRUE(stop->icon);
  EXPECT_EQ(stop->icon->name.toStdString(), "corvel-stop.svg");
  Program::tap(stop);
  ASSERT_TRUE(WaitFor([&] { return has("Stopped") && !has("Running since "); }, 120s)) << lines().join(" | ").toStdString();
  for (auto* r : ActiveTab(p)->content->findChildren<kit::TapRow*>()) EXPECT_FALSE(r->text == "Stop" && r->isVisible());
}

// Sends a message whose answer runs `command` in the shell and gives the
// call's row once it awaits approval (null when it never does).
ToolRow* PendingCall(Program& p, const std::string& command) {
  p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "shell", core::OrderedJson{{"command", command}}.dump()),
                                chunk::Finish("tool_calls")}));
  p.fake.Enqueue(Reply::Text("done"));
  p.send("run it");
  ChatView* view = ChatView::of(*p.ui);
  ToolRow* row = nullptr;
  WaitFor([&] {
    auto it = view->views.find(1);
    return it != view->views.end() && (row = qobject_cast<ToolRow*>(it->second)) && row->state == "pending";
  });
  return row && row->state == "pending" ? row : nullptr;
}

TEST(DesktopPanel, ATappedToolRowShowsThatCallsDetails) {
  Program p;
  ToolRow* row = PendingCall(p, "echo from-the-tool");
  ASSERT_TRUE(row);
  ToolPanel& panel = Panel(p);
  QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, row->rect().center());
  ASSERT_TRUE(Open(p));
  ASSERT_EQ(panel.tabs.size(), 1u);
  EXPECT_EQ(panel.tabs[0]->kind, "tool");
  EXPECT_TRUE(Lines(panel.page()).contains("Awaiting your approval"));
  EXPECT_TRUE(row->selected);

  // Allowing the call: the open page follows it to its end.
  for (auto* s : p.sheets()) {
    for (auto* r : s->findChildren<kit::TapRow*>()) {
      if (r->text == "Allow") r->onTap();
    }
  }
  ASSERT_TRUE(p.idle());
  ASSERT_TRUE(WaitFor([&] { return Lines(panel.page()).contains("Exit 0"); }));
  bool output = false;
  for (auto* o : panel.page()->findChildren<OutputView*>()) {
    for (const auto& r : o->rows()) output = output || r.text.contains("from-the-tool");
  }
  EXPECT_TRUE(output);

  // The same row again keeps one tab; with the panel shut it opens it again.
  QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, row->rect().center());
  EXPECT_EQ(panel.tabs.size(), 1u);
  Program::tap(panel.foldButton());
  ASSERT_TRUE(WaitFor([&] { return panel.shown == 0; }));
  EXPECT_FALSE(row->selected);
  QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, row->rect().center());
  ASSERT_TRUE(Open(p));
  EXPECT_EQ(panel.tabs.size(), 1u);
  EXPECT_EQ(panel.stripRows()[0].first->text, "echo from-the-tool");
}

// A tool call's page is rebuilt when the call's state changes, at the place
// the user had scrolled to.
TEST(DesktopPanel, AToolCallsPageKeepsItsPlaceWhenTheCallsStateChanges) {
  Program p;
  std::string command = "echo kept";
  for (int i = 0; i < 600; ++i) command += " word" + std::to_string(i);
  ToolRow* row = PendingCall(p, command);
  ASSERT_TRUE(row);
  ToolPanel& panel = Panel(p);
  QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, row->rect().center());
  ASSERT_TRUE(Open(p));
  // Held by a guarding pointer: the rebuilt page may take the freed page's
  // address, so the old one is known gone only by the guard.
  QPointer<kit::KineticScroll> before = qobject_cast<kit::KineticScroll*>(panel.page());
  ASSERT_TRUE(before);
  ASSERT_GT(before->maxOffset().y(), 120);
  before->setOffset({0, 120});
  for (auto* s : p.sheets()) {
    for (auto* r : s->findChildren<kit::TapRow*>()) {
      if (r->text == "Allow") r->onTap();
    }
  }
  ASSERT_TRUE(p.idle());
  ASSERT_TRUE(WaitFor([&] { return Lines(panel.page()).contains("Exit 0"); }));
  EXPECT_TRUE(WaitFor([&] {
    auto* after = qobject_cast<kit::KineticScroll*>(panel.page());
    return !before && after && after->offset().y() == 120;
  }));
}

TEST(DesktopPanel, AChatsFirstTasksOpenItsTaskListAndComeBackAfterARestart) {
  Program p;
  p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_t", "update_todo", R"({"add":["Write the parser","Test it"]})"),
                                chunk::Finish("tool_calls")}));
  p.fake.Enqueue(Reply::Text("planned"));
  p.send("plan it");
  ASSERT_TRUE(p.idle());
  ASSERT_TRUE(Open(p));
  ASSERT_TRUE(ActiveTab(p));
  EXPECT_EQ(ActiveTab(p)->kind, "todo");
  EXPECT_TRUE(Lines(ActiveTab(p)->content).contains("0 of 2 done"));

  const QString title = QString::fromStdString(p.ui->chats.at(*p.ui->current).Title);
  p.restart();
  Program::tap(p.row(title));
  ASSERT_TRUE(p.ui->current.has_value());
  ToolPanel& panel = Panel(p);
  EXPECT_EQ(panel.target, 1);
  ASSERT_TRUE(ActiveTab(p));
  EXPECT_EQ(ActiveTab(p)->kind, "todo");
  EXPECT_TRUE(Lines(ActiveTab(p)->content).contains("0 of 2 done"));
}

// The context status under the task list wraps in a narrow panel and
// keeps every line: the status area grows with the wrapped lines.
TEST(DesktopPanel, TheTaskListsContextStatusKeepsItsWrappedLinesInANarrowPanel) {
  Program p;
  p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_t", "update_todo", R"({"add":["Write the parser"]})"),
                                chunk::Finish("tool_calls")}));
  p.fake.Enqueue(Reply::Text("planned"));
  p.send("plan it");
  ASSERT_TRUE(p.idle());
  ASSERT_TRUE(Open(p));
  p.ui->window->resize(900, 700);
  desktoptest::Settle();
  QTest::qWait(100);
  std::vector<kit::FlowText*> status;
  for (auto* f : ActiveTab(p)->content->findChildren<kit::FlowText*>()) {
    if (f->isVisible() && !f->spans.empty() && f->spans[0].text.starts_with("The actual level")) status.push_back(f);
  }
  ASSERT_EQ(status.size(), 1u);
  kit::FlowText* f = status[0];
  const int wrapped = f->heightForWidth(f->width());
  EXPECT_GT(wrapped, f->heightForWidth(4000)) << "the line is meant to wrap at this width";
  f->heightForWidth(f->width());
  EXPECT_GE(f->height() + 1, wrapped);
}

TEST(DesktopPanel, EachChatKeepsItsTabsWidthAndOpenStateAcrossSwitchesAndRestarts) {
  Program p;
  p.fake.Enqueue(Reply::Text("one"));
  p.send("alpha");
  ASSERT_TRUE(p.idle());
  ToolPanel& panel = Panel(p);
  Plus(p, "Files");
  ASSERT_TRUE(Open(p));
  // The grip: a drag to the left widens the panel, and its end saves.
  QWidget* grip = p.ui->split->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (auto* w : p.ui->split->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (w->cursor().shape() == Qt::SizeHorCursor) grip = w;
  }
  ASSERT_TRUE(grip && grip->isVisible());
  const float before = panel.widthIn(float(p.ui->split->width()));
  const QPoint at = grip->rect().center();
  QTest::mousePress(grip, Qt::LeftButton, Qt::NoModifier, at);
  QMouseEvent move(QEvent::MouseMove, QPointF(at.x() - 10, at.y()), grip->mapToGlobal(QPointF(at.x() - 10, at.y())),
                   Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(grip, &move);
  QTest::mouseRelease(grip, Qt::LeftButton, Qt::NoModifier, QPoint(at.x() - 10, at.y()));
  const float widened = panel.width;
  EXPECT_FLOAT_EQ(widened, before + 10);
  EXPECT_FLOAT_EQ(p.ui->panelWidth, widened);

  // A second chat starts closed; the first keeps its own.
  p.ui->startNew();
  Settle();
  EXPECT_EQ(panel.target, 0);
  p.fake.Enqueue(Reply::Text("two"));
  p.send("beta");
  ASSERT_TRUE(p.idle());
  EXPECT_EQ(panel.target, 0);
  EXPECT_TRUE(panel.tabs.empty());
  Program::tap(p.row("alpha"));
  ASSERT_TRUE(WaitFor([&] { return panel.tabs.size() == 1u; }));
  EXPECT_EQ(panel.tabs[0]->kind, "files");
  EXPECT_EQ(panel.target, 1);
  EXPECT_FLOAT_EQ(panel.width, widened);

  p.restart();
  Program::tap(p.row("alpha"));
  ToolPanel& again = Panel(p);
  ASSERT_EQ(again.tabs.size(), 1u);
  EXPECT_EQ(again.tabs[0]->kind, "files");
  EXPECT_EQ(again.target, 1);
  EXPECT_FLOAT_EQ(again.width, widened);
  // Widths: 320 at the least, 0.58 of the window at most 840 without one.
  again.width = 0;
  p.ui->panelWidth = 0;
  EXPECT_FLOAT_EQ(again.widthIn(600), 320);
  EXPECT_FLOAT_EQ(again.widthIn(2000), 840);
  EXPECT_FLOAT_EQ(again.widthIn(1000), 580);
}

}  // namespace
}  // namespace corvel::ui

