// The remote window's server tools against a real corvel-server: its
// terminals (bash in a pty), the chat's tasks with their stop control, the
// Git changes, browser tabs in real Chromium, the server's files, hooks and
// update row. The window is opened as the connect dialog opens it once a
// device is paired; pairing itself is covered in remote_test.cpp.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <set>

#include "desktop/program.h"
#include "kit/loopback_port.h"
#include "kit/release_server.h"
#include "kit/resident.h"
#include "kit/server_process.h"
#include "net/http_server.h"
#include "update/update.h"
#include "terminal/screen.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/composer.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/panel/diff_view.h"
#include "ui/panel/file_browser.h"
#include "ui/remote/remote_browser.h"
#include "ui/remote/remote_connect.h"
#include "ui/remote/remote_desktop.h"
#include "ui/shell/main_window.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::WaitFor;
using testkit::Reply;
using testkit::ServerProcess;
namespace chunk = testkit::chunk;
using namespace std::chrono_literals;

// The visible tap row with that text in the window (its sheets first).
kit::TapRow* RowIn(QWidget* canvas, const QString& text) {
  std::vector<kit::Sheet*> open;
  for (auto* s : canvas->findChildren<kit::Sheet*>()) {
    if (s->isVisible()) open.push_back(s);
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    for (auto* r : (*it)->findChildren<kit::TapRow*>()) {
      if (r->text == text && r->isVisible()) return r;
    }
  }
  for (auto* r : canvas->findChildren<kit::TapRow*>()) {
    if (r->text == text && r->isVisible()) return r;
  }
  return nullptr;
}

// Visible labels of that object name, their texts.
std::vector<std::string> Labels(QWidget* in, const char* name) {
  std::vector<std::string> out;
  for (auto* l : in->findChildren<QLabel*>(name)) {
    if (l->isVisible()) out.push_back(l->text().toStdString());
  }
  return out;
}

bool Contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& t : texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

Reply ToolCalls(std::vector<std::pair<std::string, std::string>> calls) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    chunks.push_back(chunk::ToolCall(int(i), "call_" + std::to_string(i), calls[i].first, calls[i].second));
  }
  chunks.push_back(chunk::Finish("tool_calls"));
  return Reply::Stream(chunks);
}

// A desktop, a real corvel-server on the desktop's fake model server, a
// device paired through the console, and the remote window on it.
struct Tools {
  // `start` starts the server with the model flags (the usual binary and
  // folders when empty).
  explicit Tools(std::function<void(ServerProcess&, const std::vector<std::string>&)> start = {}) {
    const std::vector<std::string> flags = {"-provider", "compatible", "-base-url", p.fake.BaseURL(), "-model",
                                            Program::kModel};
    if (start) {
      start(server, flags);
    } else {
      server.Start(flags);
    }
    server.WaitReady();
    token = testkit::PairDevice(server, "corvel desktop");
    auto client = RemoteClient::New("https://" + server.address, server.fingerprint, token);
    EXPECT_TRUE(client);
    w = RemoteConnectionsOf(*p.ui)->openRemoteDesktop(*client);
    w->downloadsFolder = (std::filesystem::path(downloads.path()) / "Downloads").string();
    EXPECT_TRUE(WaitFor([&] { return w->statusText().startsWith("Connected to "); }, 120s))
        << w->statusText().toStdString();
  }
  ~Tools() {
    if (w) w->close();
    desktoptest::Settle();
    server.Stop(SIGTERM);
  }

  testkit::Answer api(const std::string& method, const std::string& path, const std::string& body = "") {
    return server.Curl(method, path, body, {"Authorization: Bearer " + token});
  }

  // Sends a first message, which makes a chat that the window selects.
  void startChat(Reply reply) {
    p.fake.Enqueue(std::move(reply));
    w->prompt->setFocus();
    QTest::keyClicks(w->prompt, "work on the server");
    QTest::keyClick(w->prompt, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return !w->current.empty(); }, 120s));
    ASSERT_TRUE(WaitFor([&] { return w->tabViews.contains("todo") && w->tabViews.contains("changes"); }, 120s));
  }

  // Chooses an entry of the tools header's "+" menu.
  void add(const QString& entry) {
    Program::tap(w->addRow);
    ASSERT_TRUE(WaitFor([&] { return RowIn(w, entry) != nullptr; }));
    Program::tap(RowIn(w, entry));
  }

  // The key of the first tab whose key begins with `prefix`, once listed.
  std::string waitTab(const std::string& prefix) {
    std::string key;
    WaitFor([&] {
      for (const auto& [k, view] : w->tabViews) {
        if (k.starts_with(prefix) && view) key = k;
      }
      return !key.empty();
    }, 120s);
    return key;
  }

  // Clicks the tab of that key in the tab bar.
  void select(const std::string& key) {
    QWidget* view = w->tabViews[key];
    ASSERT_NE(view, nullptr);
    const int index = w->tabs->indexOf(view);
    ASSERT_GE(index, 0);
    QTabBar* bar = w->tabs->tabBar();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(index).center());
    ASSERT_EQ(w->tabs->currentWidget(), view);
  }

  std::string panelPath() { return "/api/chats/" + w->current + "/panel"; }

  Program p;
  ServerProcess server;
  testkit::TempDir downloads;
  std::string token;
  QPointer<RemoteDesktop> w;
};

TEST(RemoteTools, TerminalIsTypedIntoShowsItsLastOutputAndClosesOnTheServer) {
  Tools t;
  t.startChat(Reply::Text("ready"));
  t.add("Terminal");
  const std::string key = t.waitTab("terminal-");
  ASSERT_FALSE(key.empty());
  t.select(key);
  auto* view = qobject_cast<TerminalView*>(t.w->tabViews[key].data());
  ASSERT_NE(view, nullptr);

  // Keys reach the server's shell; its output comes back on screen.
  view->setFocus();
  QTest::keyClicks(view, "echo $((6*7))-done");
  QTest::keyClick(view, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return view->screen()->Text().find("42-done") != std::string::npos; }, 120s))
      << view->screen()->Text();

  // Closing the tab closes the terminal on the server, and it stays away.
  const int index = t.w->tabs->indexOf(view);
  QWidget* close = t.w->tabs->tabBar()->tabButton(index, QTabBar::RightSide);
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_TRUE(t.w->hiddenTabs.contains(key));
  ASSERT_TRUE(WaitFor([&] { return t.api("GET", t.panelPath()).body.find(key) == std::string::npos; }, 120s));
  t.w->notify();
  EXPECT_TRUE(WaitFor([&] { return t.w->statusText().startsWith("Connected"); }));
  EXPECT_FALSE(t.w->tabViews.contains(key));

  // A shell that prints more than one answer holds (8 KiB) and ends at
  // once: its output is fetched to the end, so its last line is shown.
  t.add("Terminal");
  const std::string second = t.waitTab("terminal-");
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, key);
  t.select(second);
  auto* next = qobject_cast<TerminalView*>(t.w->tabViews[second].data());
  ASSERT_NE(next, nullptr);
  std::shared_ptr<terminal::Screen> screen = next->screen();
  next->setFocus();
  QTest::keyClicks(next, "seq -f line-%g 1 3000; exit");
  QTest::keyClick(next, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return screen->Text().find("line-3000") != std::string::npos; }, 120s)) << screen->Text();
}

TEST(RemoteTools, TasksShowTheTodoAndABackgroundTaskThatStopStops) {
  Tools t;
  t.startChat(Reply::Text("ready"));
  ASSERT_EQ(t.api("POST", "/api/approval-mode", R"({"mode":"yolo"})").status, 200);
  // Without TODO items or tasks the tab says so.
  ASSERT_TRUE(WaitFor([&] { return Contains(Labels(t.w, nullptr), "No tasks yet."); }));

  t.p.fake.Enqueue(ToolCalls({{"update_todo", R"({"add":["Write the parser"]})"},
                          {"shell", R"({"command":"sleep 60","run_in_background":true})"}}));
  t.p.fake.Enqueue(Reply::Text("started it"));
  QTest::keyClicks(t.w->prompt, "plan and start");
  QTest::keyClick(t.w->prompt, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return Contains(Labels(t.w, "remoteBackgroundTask"), "$ sleep 60 \u00b7 running since "); },
                      20s))
      << t.w->statusText().toStdString();
  ASSERT_TRUE(WaitFor([&] { return Contains(Labels(t.w, "remoteTodoItem"), "pending \u00b7 Write the parser"); }));
  EXPECT_FALSE(Contains(Labels(t.w, nullptr), "No tasks yet."));

  kit::TapRow* stop = RowIn(t.w, "Stop");
  // The composer's "Stop" is a centred button; the task's is the compact row.
  for (auto* r : t.w->findChildren<kit::TapRow*>()) {
    if (r->text == "Stop" && r->isVisible() && r != t.w->stop) stop = r;
  }
  ASSERT_NE(stop, nullptr);
  Program::tap(stop);
  ASSERT_TRUE(WaitFor([&] { return Contains(Labels(t.w, "remoteBackgroundTask"), "$ sleep 60 \u00b7 stopped"); }, 120s))
      << t.w->statusText().toStdString();
  for (auto* r : t.w->findChildren<kit::TapRow*>()) {
    if (r->text == "Stop" && r->isVisible()) {
      EXPECT_EQ(r, t.w->stop);
    }
  }
}

// Runs an expression through the tab's console and returns what the
// console's output shows for it.
std::string Evaluate(RemoteDesktop* w, const std::string& expression) {
  auto* entry = w->findChild<QLineEdit*>("remoteBrowserExpression");
  auto* out = w->findChild<QPlainTextEdit*>("remoteBrowserConsole");
  if (entry == nullptr || out == nullptr) return "";
  out->clear();
  entry->setText(QString::fromStdString(expression));
  QTest::keyClick(entry, Qt::Key_Return);
  WaitFor([&] { return !out->toPlainText().isEmpty(); }, 120s);
  return out->toPlainText().toStdString();
}

// Evaluates until the answer holds `part`.
bool EvaluatesTo(RemoteDesktop* w, const std::string& expression, const std::string& part) {
  auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until) {
    if (Evaluate(w, expression).find(part) != std::string::npos) return true;
    WaitFor([] { return false; }, 200ms);
  }
  return false;
}

TEST(RemoteTools, BrowserTabStreamsThePageAndForwardsTapsKeysWheelAndSize) {
  Tools t;
  t.startChat(Reply::Text("ready"));
  const std::string page = (t.server.workspace / "page.html").string();
  std::ofstream(page) << "<title>Form</title><body style='margin:0'><input id=t style='position:fixed;left:0;top:0;"
                         "width:100%;height:40%;font-size:40px'><div style='height:6000px'></div></body>";
  // Launching the browser may take long on a busy machine: the tab is
  // opened with a patient request, as the "+" menu's would be.
  auto opened = t.server.Curl("POST", t.panelPath(), R"({"action":"open","kind":"browser"})",
                              {"Authorization: Bearer " + t.token}, 90s);
  ASSERT_EQ(opened.status, 200) << opened.body;
  t.w->notify();
  const std::string key = t.waitTab("browser-");
  ASSERT_FALSE(key.empty());
  t.select(key);
  auto* screen = t.w->findChild<RemoteBrowserScreen*>("remoteBrowserScreen");
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(screen->streaming());
  ASSERT_TRUE(WaitFor([&] { return !screen->image.isNull(); }, 120s));

  // "Adaptive" sizes the page to the screen widget.
  Program::tap(RowIn(t.w, "Adaptive"));
  ASSERT_TRUE(WaitFor([&] {
    return screen->viewport.width == std::clamp(int(screen->width()), 240, 3840) &&
           screen->viewport.height == std::clamp(int(screen->height()), 200, 2160);
  }, 120s)) << screen->viewport.width << "x" << screen->viewport.height << " for " << screen->width() << "x"
           << screen->height();

  auto* address = t.w->findChild<QLineEdit*>("remoteBrowserAddress");
  ASSERT_NE(address, nullptr);
  address->setFocus();
  address->setText(QString::fromStdString(page));
  QTest::keyClick(address, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return screen->viewport.url.find("page.html") != std::string::npos; }, 120s));

  // A tap on the field focuses it in the page; typed keys fill it. The
  // console reads the page back.
  Program::tap(RowIn(t.w, "Console"));
  ASSERT_NE(t.w->findChild<QLineEdit*>("remoteBrowserExpression"), nullptr);
  EXPECT_TRUE(t.w->findChild<QLineEdit*>("remoteBrowserExpression")->isVisible());
  ASSERT_TRUE(EvaluatesTo(t.w, "document.readyState", "\"result\": \"complete\""));
  screen->setFocus();
  QTest::mouseClick(screen, Qt::LeftButton, Qt::NoModifier, QPoint(screen->width() / 2, screen->height() / 10));
  ASSERT_TRUE(EvaluatesTo(t.w, "document.activeElement.id", "\"result\": \"t\""));
  QTest::keyClicks(screen, "hi");
  QTest::keyClick(screen, Qt::Key_Left);
  QTest::keyClicks(screen, "X");
  EXPECT_TRUE(EvaluatesTo(t.w, "document.getElementById('t').value", "\"result\": \"hXi\""))
      << Evaluate(t.w, "document.getElementById('t').value");

  // The wheel over the page scrolls it.
  const QPointF at(screen->width() / 2.0, screen->height() * 0.8);
  QWheelEvent wheel(at, screen->mapToGlobal(at), QPoint(), QPoint(0, -120 * 3), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(screen, &wheel);
  EXPECT_TRUE(EvaluatesTo(t.w, "window.scrollY > 0", "\"result\": true"));
}

// The rows of the diff view shown in the changes tab.
std::vector<std::string> DiffFiles(RemoteDesktop* w) {
  std::vector<std::string> out;
  for (auto* v : w->findChildren<RowsView*>()) {
    if (!v->isVisible()) continue;
    for (const auto& row : v->list()->rows()) {
      if (row.kind == 'f') out.push_back(row.text);
    }
  }
  return out;
}

TEST(RemoteTools, ChangesShowTheUnstagedOrTheStagedDiff) {
  Tools t;
  const std::string ws = t.server.workspace.string();
  testkit::Shell("cd " + testkit::Quoted(ws) +
                 " && git init -q && git config user.email t@t && git config user.name t && echo one > kept.txt && "
                 "git add kept.txt && git commit -qm init && echo two >> kept.txt && echo new > staged.txt && "
                 "git add staged.txt");
  t.startChat(Reply::Text("ready"));
  t.select("changes");
  ASSERT_TRUE(WaitFor([&] { return DiffFiles(t.w) == std::vector<std::string>{"kept.txt"}; }, 120s));

  Program::tap(RowIn(t.w, "Unstaged and new files"));
  ASSERT_TRUE(WaitFor([&] { return RowIn(t.w, "Staged") != nullptr; }));
  Program::tap(RowIn(t.w, "Staged"));
  ASSERT_TRUE(WaitFor([&] { return DiffFiles(t.w) == std::vector<std::string>{"staged.txt"}; }, 120s));
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(RemoteTools, FilesBrowseDownloadAttachAndUpload) {
  Tools t;
  WriteFile(t.server.workspace / "notes.txt", "server notes\n");
  // With no chat selected the tab browses the server's workspace.
  t.add("Files");
  ASSERT_TRUE(WaitFor([&] { return t.w->tabViews.contains("files"); }));
  auto* browser = qobject_cast<FileBrowser*>(t.w->tabViews["files"].data());
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(t.w->tabs->tabText(t.w->tabs->currentIndex()), "Files");
  ASSERT_TRUE(WaitFor([&] { return browser->entries().size() == 1; }, 120s)) << browser->status().toStdString();
  // Opening it again selects the same tab.
  t.add("Files");
  desktoptest::Settle();
  EXPECT_EQ(t.w->tabs->count(), 1);

  // The preview, then the file's actions.
  Program::tap(browser->entryRows().front());
  ASSERT_TRUE(WaitFor([&] { return browser->previewing() && browser->previewContent() != nullptr; }, 120s));
  const std::string downloads = t.w->downloadsFolder;
  WriteFile(std::filesystem::path(downloads) / "notes.txt", "mine");
  Program::tap(RowIn(t.w, "Download"));
  ASSERT_TRUE(WaitFor([&] { return t.w->statusText().startsWith("Downloaded to "); }, 120s))
      << t.w->statusText().toStdString();
  // An existing file is never replaced: the copy gets a free numbered name.
  EXPECT_EQ(t.w->statusText().toStdString(), "Downloaded to " + downloads + "/notes (2).txt");
  EXPECT_EQ(testkit::ReadFile(std::filesystem::path(downloads) / "notes (2).txt"), "server notes\n");
  EXPECT_EQ(testkit::ReadFile(std::filesystem::path(downloads) / "notes.txt"), "mine");
  // Spooled beside its destination and moved in: nothing else is left.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(downloads)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "notes (2).txt"}));

  Program::tap(RowIn(t.w, "Attach"));
  Program::tap(RowIn(t.w, "Attach"));
  EXPECT_EQ(t.w->statusText().toStdString(), "2 file(s) attached to the next message");
  ASSERT_EQ(t.w->fileAttachments.size(), 2u);
  EXPECT_EQ(t.w->fileAttachments[0].Path, "notes.txt");
  EXPECT_EQ(t.w->fileAttachments[0].Workspace, t.server.workspace.string());

  // Three local files where the server refuses the second's name: the
  // first is uploaded, the third is not.
  // Back from the preview (the row with only the chevron).
  kit::TapRow* back = nullptr;
  for (auto* r : browser->findChildren<kit::TapRow*>()) {
    if (r->text.isEmpty() && r->isVisible() && r->style == kit::rowIcon) back = r;
  }
  ASSERT_NE(back, nullptr);
  Program::tap(back);
  ASSERT_TRUE(WaitFor([&] { return !browser->previewing() && browser->entries().size() == 1; }, 120s));
  testkit::TempDir local;
  for (const char* name : {"first.txt", "   ", "third.txt"}) WriteFile(std::filesystem::path(local.path()) / name, name);
  Composer* composer = t.p.ui->findChild<Composer*>("composer");
  ASSERT_NE(composer, nullptr);
  PickRequest asked;
  composer->nativeChooser = [&](const std::string&, const PickRequest& r) -> core::Result<std::vector<std::string>> {
    asked = r;
    return std::vector<std::string>{(std::filesystem::path(local.path()) / "first.txt").string(), (std::filesystem::path(local.path()) / "   ").string(),
                                    (std::filesystem::path(local.path()) / "third.txt").string()};
  };
  Program::tap(browser->addButton());
  ASSERT_TRUE(WaitFor([&] { return browser->status().contains("Invalid file name"); }, 120s))
      << browser->status().toStdString();
  EXPECT_EQ(asked.title, "Add files to the server project");
  EXPECT_TRUE(asked.multiple);
  EXPECT_EQ(browser->status().toStdString(), "   : Invalid file name");
  EXPECT_EQ(testkit::ReadFile(t.server.workspace / "first.txt"), "first.txt");
  EXPECT_FALSE(std::filesystem::exists(t.server.workspace / "third.txt"));
}

// The window's frame lies within the screen when it opens, and the Files
// tab's long transport error, once the server is gone, wraps in its slot
// instead of widening the window past the screen.
TEST(RemoteTools, TheWindowFitsTheScreenFrameIncludedAndAfterALongError) {
  Tools t;
  ASSERT_TRUE(desktoptest::FitsScreen(t.w));
  const int width = t.w->width();
  t.server.Stop(SIGKILL);
  t.add("Files");
  ASSERT_TRUE(WaitFor([&] { return t.w->tabViews.contains("files"); }));
  auto* browser = qobject_cast<FileBrowser*>(t.w->tabViews["files"].data());
  ASSERT_NE(browser, nullptr);
  ASSERT_TRUE(WaitFor([&] { return browser->status().size() > 60; }, 120s)) << browser->status().toStdString();
  desktoptest::Settle();
  EXPECT_TRUE(desktoptest::FitsScreen(t.w));
  EXPECT_EQ(t.w->width(), width) << browser->status().toStdString();
  EXPECT_LE(browser->width(), t.w->width());
  if (const char* shot = std::getenv("CORVEL_SCREENSHOT")) {
    t.w->repaint();
    desktoptest::Settle();
    EXPECT_TRUE(t.w->screen()->grabWindow(0).save(shot));
  }
}

// Whether a tap row draws its whole text, not cut with "…".
bool DrawsWholeText(const kit::TapRow* row) {
  return row != nullptr && !row->text.isEmpty() && row->rendered().main.text == row->text;
}

// The window opens within the screen's available area; at 1440 x 900 the
// composer's selects, the tools header and the changes selector draw their
// whole texts.
TEST(RemoteTools, TheWindowFitsTheScreenAndItsControlsShowWholeTexts) {
  Tools t;
  EXPECT_TRUE(desktoptest::FitsScreen(t.w));
  const QRect area = t.w->screen()->availableGeometry();
  // A screen smaller than 1440 x 900 (the offscreen platform's) gets the
  // window at that size.
  if (area.width() < 1440 || area.height() < 900) t.w->resize(1440, 900);
  t.startChat(Reply::Text("ready"));
  ASSERT_TRUE(WaitFor([&] { return !t.w->model->Selected.isEmpty(); }, 120s));
  desktoptest::Settle();
  for (kit::Picker* select : {t.w->approval, t.w->effort}) {
    EXPECT_TRUE(DrawsWholeText(select->row()))
        << select->row()->text.toStdString() << " drawn as " << select->row()->rendered().main.text.toStdString();
  }
  // The model's label is drawn whole, here and in a window of 1280 x 720,
  // where "Stop" and "Send" go under the selects to leave it room.
  for (const QSize size : {t.w->size(), QSize(1280, 720)}) {
    SCOPED_TRACE(size.width());
    t.w->resize(size);
    desktoptest::Settle();
    EXPECT_TRUE(DrawsWholeText(t.w->model->row())) << t.w->model->row()->rendered().main.text.toStdString();
    for (QWidget* button : {static_cast<QWidget*>(t.w->stop), static_cast<QWidget*>(t.w->sendButton)}) {
      EXPECT_TRUE(t.w->rect().contains(QRect(button->mapTo(t.w, QPoint(0, 0)), button->size())));
      EXPECT_TRUE(DrawsWholeText(static_cast<kit::TapRow*>(button)));
    }
  }
  bool header = false;
  for (auto* label : t.w->findChildren<FitLabel*>()) header |= label->label().text == "Server tools";
  EXPECT_TRUE(header);
  t.select("changes");
  ASSERT_TRUE(WaitFor([&] { return RowIn(t.w, "Unstaged and new files") != nullptr; }));
  desktoptest::Settle();
  EXPECT_TRUE(DrawsWholeText(RowIn(t.w, "Unstaged and new files")))
      << RowIn(t.w, "Unstaged and new files")->rendered().main.text.toStdString();
  // CORVEL_SCREENSHOT names a PNG file for the screen as the test left it,
  // to look at.
  if (const char* shot = std::getenv("CORVEL_SCREENSHOT")) {
    t.w->repaint();
    desktoptest::Settle();
    EXPECT_TRUE(t.w->screen()->grabWindow(0).save(shot));
  }
}

// A tool item with a diff opens the diff view; a tab closed in one chat is
// listed again in another; "New chat" leaves no scroll bar over the
// emptied transcript.
TEST(RemoteTools, ToolDiffsClosedTabsAndANewChat) {
  Tools t;
  ASSERT_EQ(t.api("POST", "/api/approval-mode", R"({"mode":"yolo"})").status, 200);
  t.p.fake.Enqueue(ToolCalls({{"edit_file", R"({"path":"made.txt","old_text":"","new_text":"made here\n"})"}}));
  std::string lines;
  for (int i = 0; i < 80; ++i) lines += "line " + std::to_string(i) + "\n\n";
  t.startChat(Reply::Text(lines));
  const std::string first = t.w->current;
  ASSERT_TRUE(WaitFor([&] { return !t.w->renderedItems.empty() && t.w->renderedItems.back().Kind == "assistant"; },
                      120s))
      << t.w->statusText().toStdString();
  // The transcript follows the answer's end; the tool row above the long
  // answer is built once the user scrolls up to it.
  kit::TapRow* tool = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    t.w->scroll->setOffset({0, 0});
    for (auto* r : t.w->messageBox->findChildren<kit::TapRow*>()) {
      if (r->isVisible() && r->text.contains("made.txt")) tool = r;
    }
    return tool != nullptr;
  }, 120s)) << t.w->statusText().toStdString();
  Program::tap(tool);
  ASSERT_TRUE(WaitFor([&] { return t.w->findChild<RowsView*>("remoteToolDiff") != nullptr; }));
  auto* diff = t.w->findChild<RowsView*>("remoteToolDiff");
  EXPECT_TRUE(diff->isVisible());
  bool added = false;
  for (const auto& row : diff->list()->rows()) added |= row.text.find("made here") != std::string::npos;
  EXPECT_TRUE(added);

  // "Tasks" closed in the first chat: it stays closed there...
  const int todo = t.w->tabs->indexOf(t.w->tabViews["todo"]);
  ASSERT_GE(todo, 0);
  emit t.w->tabs->tabCloseRequested(todo);
  t.w->notify();
  desktoptest::Settle();
  ASSERT_TRUE(WaitFor([&] { return t.w->statusText().startsWith("Connected to "); }));
  EXPECT_FALSE(t.w->tabViews.contains("todo"));

  // ...and the long answer scrolls; "New chat" empties the transcript and
  // leaves no scroll bar.
  ASSERT_TRUE(WaitFor([&] { return t.w->scroll->maxOffset().y() > 0; }));
  Program::tap(RowIn(t.w, "New chat"));
  ASSERT_TRUE(WaitFor([&] { return t.w->current.empty() && t.w->renderedItems.empty(); }));
  desktoptest::Settle();
  EXPECT_EQ(t.w->scroll->maxOffset().y(), 0);
  EXPECT_FALSE(t.w->scroll->verticalScrollBar()->isVisible());

  // A second chat lists its own "Tasks" tab.
  t.startChat(Reply::Text("second"));
  EXPECT_NE(t.w->current, first);
}

// A large file added in the Files tab goes to the server as it is read
// from disk: the desktop's resident set grows by buffers, not by the file.
TEST(RemoteTools, AnUploadIsReadFromDiskAsItIsSent) {
  Tools t;
  t.add("Files");
  ASSERT_TRUE(WaitFor([&] { return t.w->tabViews.contains("files"); }));
  auto* browser = qobject_cast<FileBrowser*>(t.w->tabViews["files"].data());
  ASSERT_NE(browser, nullptr);
  testkit::TempDir local;
  const std::filesystem::path big = std::filesystem::path(local.path()) / "big.bin";
  constexpr std::uintmax_t kSize = 512ull << 20;  // the most the server takes
  { std::ofstream(big, std::ios::binary); }
  std::filesystem::resize_file(big, kSize);  // sparse: reads as zeros
  Composer* composer = t.p.ui->findChild<Composer*>("composer");
  ASSERT_NE(composer, nullptr);
  composer->nativeChooser = [&](const std::string&, const PickRequest&) -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{big.string()};
  };
  testkit::MemoryGrowth growth;
  Program::tap(browser->addButton());
  const std::filesystem::path arrived = t.server.workspace / "big.bin";
  ASSERT_TRUE(WaitFor([&] {
    growth.sample();
    std::error_code ec;
    return std::filesystem::file_size(arrived, ec) == kSize;
  }, 120s)) << browser->status().toStdString();
  std::printf("512 MiB upload to corvel-server: heap grew by %ld KiB, resident set by %ld KiB\n", growth.heapKiB(),
              growth.residentKiB());
  RecordProperty("heap_growth_kib", std::to_string(growth.heapKiB()));
  RecordProperty("rss_growth_kib", std::to_string(growth.residentKiB()));
  // Holding the file would take 512 MiB; a fault check, not a measurement.
  EXPECT_LT(growth.heapKiB(), 64L * 1024);
}

TEST(RemoteTools, HooksAreEditedAndARefusedSaveKeepsTheSheet) {
  Tools t;
  Program::tap(RowIn(t.w, "Hooks"));
  ASSERT_TRUE(WaitFor([&] { return t.w->findChild<QPlainTextEdit*>("remoteHooksText") != nullptr; }, 120s))
      << t.w->statusText().toStdString();
  QPointer<QPlainTextEdit> text = t.w->findChild<QPlainTextEdit*>("remoteHooksText");
  // A server without a hooks file offers the empty template.
  EXPECT_NE(text->toPlainText().indexOf("PreToolUse"), -1) << text->toPlainText().toStdString();

  text->setPlainText("not hooks");
  Program::tap(RowIn(t.w, "Save"));
  QPointer<QLabel> error = t.w->findChild<QLabel*>("remoteHooksError");
  ASSERT_NE(error, nullptr);
  ASSERT_TRUE(WaitFor([&] { return !error->text().isEmpty(); }, 120s));
  EXPECT_TRUE(text->isVisible());
  EXPECT_EQ(text->toPlainText(), "not hooks");

  const std::string hooks = R"({"hooks":{"PreToolUse":[],"PostToolUse":[],"UserPromptSubmit":[],"Stop":[]}})";
  text->setPlainText(QString::fromStdString(hooks));
  Program::tap(RowIn(t.w, "Save"));
  ASSERT_TRUE(WaitFor([&] { return !text || !text->isVisible(); }, 120s)) << error->text().toStdString();
  EXPECT_NE(t.api("GET", "/api/hooks").body.find("UserPromptSubmit"), std::string::npos);
}

TEST(RemoteTools, AServerWithoutANewerReleaseKeepsTheUpdateRowHidden) {
  Tools t;
  // The window asked once; the server of this build knows no release.
  desktoptest::Settle();
  std::this_thread::sleep_for(500ms);
  desktoptest::Settle();
  EXPECT_FALSE(t.w->serverUpdate->isVisible());
}

// The local Files tab's "Send to…": the chosen file goes to a project of
// the saved server through the server's own checks.
TEST(RemoteTools, SendToCopiesALocalFileToTheSavedServer) {
  Tools t;
  WriteFile(std::filesystem::path(t.p.ws.path()) / "local.txt", "from the desktop\n");
  RemoteConnections& connections = *RemoteConnectionsOf(*t.p.ui);
  // The desktop's own Files tab, from the side panel's "+" menu.
  Program::tap(t.p.ui->panelToggle);
  Program::tap(t.p.ui->toolPanel->plusButton());
  Program::tap(t.p.row("Files"));
  ASSERT_TRUE(WaitFor([&] { return t.p.sheets().empty(); }));
  FileBrowser* browser = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (auto* b : t.p.ui->window->findChildren<FileBrowser*>()) {
      if (b->isVisible() && !b->entries().empty()) browser = b;
    }
    return browser != nullptr;
  }, 120s));
  for (auto* row : browser->entryRows()) {
    if (row->text == "local.txt") Program::tap(row);
  }
  ASSERT_TRUE(WaitFor([&] { return t.p.row(QString::fromUtf8("Send to\u2026")) != nullptr; }));

  // No saved server: a notice, nothing sent.
  std::filesystem::remove(connections.addressPath);
  Program::tap(t.p.row(QString::fromUtf8("Send to\u2026")));
  ASSERT_TRUE(WaitFor([&] { return t.p.shows("Connect and pair the destination first using Remote server."); }));
  for (auto* s : t.p.sheets()) s->Hide();
  desktoptest::Settle();

  ASSERT_TRUE(SaveServerAddress(connections.addressPath,
                                ServerAddress{"https://" + t.server.address, t.server.fingerprint, t.token}));
  Program::tap(t.p.row(QString::fromUtf8("Send to\u2026")));
  ASSERT_TRUE(WaitFor([&] { return t.p.row("Send") != nullptr; }));
  auto destination = [&] {
    for (auto* e : t.p.ui->window->findChildren<QLineEdit*>("sendFileDestination")) {
      if (e->isVisible()) return e;
    }
    return static_cast<QLineEdit*>(nullptr);
  };
  ASSERT_NE(destination(), nullptr);
  // A folder the server has not registered is refused by the server; the
  // sheet stays with its sentence.
  destination()->setText("/etc");
  Program::tap(t.p.row("Send"));
  ASSERT_TRUE(WaitFor([&] { return t.p.shows("Choose a registered project"); }, 120s));
  EXPECT_FALSE(std::filesystem::exists("/etc/local.txt") && testkit::ReadFile("/etc/local.txt") == "from the desktop\n");
  // Empty: the server's default project.
  destination()->setText("");
  Program::tap(t.p.row("Send"));
  ASSERT_TRUE(WaitFor([&] { return t.p.row("Send") == nullptr; }, 120s));
  EXPECT_EQ(testkit::ReadFile(t.server.workspace / "local.txt"), "from the desktop\n");
}

// The server processes whose executable is `exe`: the guardian each server
// forks from the same file is left out.
std::vector<pid_t> ProcessesOf(const std::filesystem::path& exe) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || target != exe) continue;
    if (testkit::ReadFile(entry.path() / "comm") == "corvel-guardian\n") continue;
    out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

// A release site on plain loopback HTTP: the signed manifest and the file.
struct ReleaseSite {
  ReleaseSite(std::string manifestBody, std::string file) : manifest(std::move(manifestBody)), bytes(std::move(file)) {
    net::Router router;
    router.Handle("GET /manifest.json", [this](net::ResponseWriter& w, net::Request&) { w.Write(manifest); });
    router.Handle("GET /files/corvel-server", [this](net::ResponseWriter& w, net::Request&) { w.Write(bytes); });
    server = std::make_unique<net::Server>(std::move(router), net::ServerOptions{});
    EXPECT_TRUE(server->Start("127.0.0.1:0"));
  }
  ~ReleaseSite() { server->Shutdown(1s); }
  std::string base() const { return "http://" + server->Address(); }
  std::string manifest, bytes;
  std::unique_ptr<net::Server> server;
};

TEST(RemoteTools, UpdatesTheServerFromASignedManifestAndReconnects) {
  testkit::ReleaseKey key(CORVEL_TEST_RELEASE_KEY);
  ASSERT_TRUE(key.Ok());
  // The server runs from a folder of its own, which the update replaces.
  testkit::TempDir folder;
  const std::filesystem::path exe = std::filesystem::path(folder.path()) / "corvel-server";
  std::filesystem::copy_file(std::filesystem::path(std::getenv("CORVEL_BINARY_DIR")) / "corvel-server-release", exe);
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  const std::string release = testkit::ReadFile(exe);
  ReleaseSite site("", release);
  core::Json manifest = {{"version", "0.0.2"},
                         {"code", 2},
                         {"date", "2026-12-15"},
                         {"notes", "Fixes."},
                         {"page", site.base()},
                         {"files",
                          {{update::FileKey("server"),
                            {{"url", site.base() + "/files/corvel-server"},
                             {"sha256", testkit::ReleaseKey::SHA256Hex(release)},
                             {"size", release.size()}}}}}};
  site.manifest = key.Envelope(manifest.dump());
  const std::string listen = "127.0.0.1:" + std::to_string(testkit::UnusedLoopbackPort());
  struct endAll {
    std::filesystem::path exe;
    ~endAll() {
      for (pid_t pid : ProcessesOf(exe)) ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && !ProcessesOf(exe).empty(); ++i) std::this_thread::sleep_for(50ms);
    }
  } cleanup{exe};

  Tools t([&](ServerProcess& server, const std::vector<std::string>& flags) {
    std::vector<std::string> args = {exe.string(), "-data-dir", server.data.string(), "-workspace",
                                     server.workspace.string(), "-listen", listen};
    args.insert(args.end(), flags.begin(), flags.end());
    server.Spawn(args, {"CORVEL_UPDATE_URL=" + site.base() + "/manifest.json"});
  });
  ASSERT_TRUE(WaitFor([&] { return t.w->serverUpdate->isVisible(); }, 120s));
  EXPECT_EQ(t.w->serverUpdate->text.toStdString(), "Update server to 0.0.2");
  const std::vector<pid_t> before = ProcessesOf(exe);
  ASSERT_EQ(before.size(), 1u);

  Program::tap(t.w->serverUpdate);
  // "The server is downloading its update…" shows at the tap; a refresh of
  // the window may replace it at once, so only the restart's text is waited
  // for.
  bool told = false;
  ASSERT_TRUE(WaitFor([&] {
    told |= t.w->statusText() == "The server restarts with 0.0.2; this window reconnects by itself.";
    return told;
  }, 120s)) << t.w->statusText().toStdString();
  EXPECT_FALSE(t.w->serverUpdate->isVisible());
  // A new process of the installed file (its output goes nowhere) serves
  // again on the same address; the window finds it.
  ASSERT_TRUE(WaitFor([&] {
    auto now = ProcessesOf(exe);
    return now.size() == 1 && now != before;
  }, 120s));
  ASSERT_TRUE(WaitFor([&] { return t.w->statusText().startsWith("Connected to "); }, 120s))
      << t.w->statusText().toStdString();
  EXPECT_FALSE(t.w->serverUpdate->isVisible());
}

}  // namespace
}  // namespace corvel::ui
