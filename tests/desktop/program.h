// The desktop program as a user meets it: the window composed exactly as
// the corvel program composes it (the shell, then every package's part in
// the program's order), on temporary folders, against the fake model
// server, on the offscreen platform. Sheets are the program's own; tests
// find them in the window and press their rows.
#pragma once

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/accounts.h"
#include "agent/app.h"
#include "computeruse/tool.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "platform/process.h"
#include "core/core.h"
#include "remoteapi/pairing.h"
#include "ui/app/app.h"
#include "ui/kit/flow_text.h"
#include "ui/settings/widgets.h"
#include "ui/shell/main_window.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/phone/phone_server.h"
#include "ui/shell/desktop.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/runs.h"
#include "ui/shell/state_file.h"

namespace corvel::ui::desktoptest {

// Runs git with these arguments in `dir` as a user "t" would.
inline void Git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
  platform::Command cmd("git", args);
  cmd.dir = dir;
  auto st = cmd.Run();
  ASSERT_TRUE(st && st->Success()) << args[5];
}

// Runs the event loop a few rounds.
inline void Settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// How many of a widget's drawn pixels have every channel within `slack` of
// `color`'s: text drawn in that colour leaves some, text in another none.
inline int PixelsOf(QWidget* w, kit::Rgba color, int slack = 6) {
  const QImage drawn = w->grab().toImage();
  const QColor want = color.q();
  int n = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      const QColor c = drawn.pixelColor(x, y);
      if (std::abs(c.red() - want.red()) <= slack && std::abs(c.green() - want.green()) <= slack &&
          std::abs(c.blue() - want.blue()) <= slack) {
        ++n;
      }
    }
  }
  return n;
}

// Runs the event loop until `pred` holds; false after `limit` (by default
// far above a loaded machine's slowness).
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether a shown top-level window lies, frame included, within its
// screen's available area. Under a window manager (CORVEL_TEST_WINDOW_MANAGER
// set, as tests/desktop/openbox-run.sh sets it) it first waits until the
// manager has framed the window, so that the frame counts.
inline ::testing::AssertionResult FitsScreen(QWidget* window) {
  auto framed = [window] { return window->frameGeometry() != window->geometry(); };
  if (std::getenv("CORVEL_TEST_WINDOW_MANAGER") && !WaitFor(framed)) {
    return ::testing::AssertionFailure() << "the window manager framed no window";
  }
  const QRect area = window->screen()->availableGeometry();
  // The fit that follows the frame's arrival.
  WaitFor([&] { return area.contains(window->frameGeometry()); }, std::chrono::seconds(20));
  const QRect frame = window->frameGeometry();
  if (area.contains(frame)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                       << frame.height() << " outside the area " << area.x() << "," << area.y() << " "
                                       << area.width() << "x" << area.height();
}

// A stand-in for the system's opener (xdg-open), first on PATH while it
// lives: it adds the path it is given to `opened()`, the number of sockets
// it holds to `sockets()`, and ends with `code`, saying `complaint` on its
// error output.
class FakeOpener {
 public:
  explicit FakeOpener(int code = 0, const std::string& complaint = "")
      : path_(std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    const std::string script = dir_.path() + "/xdg-open";
    std::ofstream(script) << "#!/bin/sh\nls -l /proc/$$/fd | grep -c socket: >> '" << dir_.path() << "/sockets'\n"
                          << "printf '%s\\n' \"$1\" >> '" << dir_.path() << "/opened'\n"
                          << (complaint.empty() ? "" : "echo '" + complaint + "' >&2\n") << "exit " << code << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    setenv("PATH", (dir_.path() + ":" + path_).c_str(), 1);
  }
  ~FakeOpener() { setenv("PATH", path_.c_str(), 1); }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;
  // The paths it was given, one a line.
  std::string opened() const {
    std::ifstream in(dir_.path() + "/opened");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // How many sockets each start held, one a line.
  std::string sockets() const {
    std::ifstream in(dir_.path() + "/sockets");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testkit::TempDir dir_;
  std::string path_;
};

class Program {
 public:
  static constexpr const char* kModel = "test-model";

  // A start with one connection ("Fake", chat completions) to the fake model
  // server, its model chosen, approval mode "approval".
  Program() : Program(nullptr) {}
  // A start with `state` as state.json (null: the default above). `edit`
  // may change the state before it is written.
  explicit Program(core::OrderedJson state, const std::function<void(core::OrderedJson&)>& edit = nullptr) {
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
    std::filesystem::create_directories(home.path() + "/config/corvel");
    fake.SetModels({{"data", {{{"id", kModel}}}}});
    if (state.is_null()) state = DefaultState();
    if (edit) edit(state);
    std::ofstream(home.path() + "/config/corvel/state.json") << state.dump(2);
    start();
  }
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  core::OrderedJson DefaultState() const {
    core::OrderedJson conn = {{"id", "fake"},      {"name", "Fake"},   {"provider", "compatible"},
                              {"baseURL", fake.BaseURL()}, {"enabled", true}, {"allModels", true}};
    core::OrderedJson cfg = {{"connectionId", "fake"},
                             {"provider", "compatible"},
                             {"baseURL", fake.BaseURL()},
                             {"model", kModel},
                             {"workspace", ws.path()}};
    return {{"claudeOffered", true},
            {"approvalMode", "approval"},
            {"connections", core::OrderedJson::array({conn})},
            {"config", cfg}};
  }

  // Builds and shows the window as the program does (no launch animation).
  void start() {
    static bool themed = false;
    if (!themed) {
      // The engine's computer-use hooks, as the program fills them at start.
      computeruse::Install();
      kit::InstallTheme(*qobject_cast<QApplication*>(QCoreApplication::instance()));
      themed = true;
    }
    ui = std::make_unique<DesktopUI>(app, ws.path(), ResolveStatePath(ws.path(), home.path() + "/config"));
    ui->notifier = [this](const QString& title, const QString& body) { notifications.emplace_back(title, body); };
    ui->load();
    ComposeDesktop(*ui, DesktopParts());
    ui->inForeground = true;
    ui->window->show();
    ui->showPendingNotices();
    ui->started();
    Settle();
  }
  // Closes the window as quitting does and releases the desktop.
  void stop() {
    if (!ui) return;
    ui->release();
    ui.reset();
    Settle();
  }
  // A new start of the program on the same folders (the state as saved).
  void restart() {
    stop();
    start();
  }

  // --- What a user does --------------------------------------------------
  // Types into the focused widget.
  void type(const QString& text) { QTest::keyClicks(focused(), text); }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(focused(), k, mods); }
  // Types `text` into the composer and presses Enter.
  // Waits for the model list first, as a user waits for the model button.
  void send(const QString& text) {
    WaitFor([&] { return !ui->modelsLoading; });
    ui->prompt->setFocus();
    QTest::keyClicks(ui->prompt, text);
    QTest::keyClick(ui->prompt, Qt::Key_Return);
    Settle();
  }
  // The fake service lists `models` (its "data") from now on, and the
  // desktop loads the list again as it does at start; false when the load
  // does not end.
  bool loadModels(core::Json models) {
    fake.SetModels({{"data", std::move(models)}});
    ui->models->refresh();
    return WaitFor([&] { return !ui->modelsLoading; });
  }
  // Taps a row as a click does.
  static void tap(kit::TapRow* row) {
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, row->rect().center());
    Settle();
  }
  QWidget* focused() const {
    QWidget* w = QApplication::focusWidget();
    return w ? w : ui->window;
  }

  // --- What a user sees ----------------------------------------------------
  // The open chat's run has ended (or none was running).
  bool idle(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return WaitFor([&] {
      if (!ui->current) return true;
      auto c = ui->runs->conversation(ui->chats.at(*ui->current));
      return !c->run;
    }, limit);
  }
  // The visible sheets over the window, oldest first.
  std::vector<kit::Sheet*> sheets() const {
    std::vector<kit::Sheet*> out;
    for (auto* s : ui->window->findChildren<kit::Sheet*>()) {
      if (s->isVisible()) out.push_back(s);
    }
    return out;
  }
  // The visible row with that text that a tap reaches, anywhere in the
  // window (sheets first). Rows of a sheet still fading out after it closed
  // take no taps, and a quick test may reach the next step before the fade
  // ends: they are passed over.
  kit::TapRow* row(const QString& text) const {
    auto closing = [](QWidget* w) {
      for (; w; w = w->parentWidget()) {
        if (auto* s = qobject_cast<kit::Sheet*>(w); s && s->isClosing()) return true;
      }
      return false;
    };
    auto open = sheets();
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if ((*it)->isClosing()) continue;
      for (auto* r : (*it)->findChildren<kit::TapRow*>()) {
        if (r->text == text && r->isVisible()) return r;
      }
    }
    for (auto* r : ui->window->findChildren<kit::TapRow*>()) {
      if (r->text == text && r->isVisible() && !closing(r)) return r;
    }
    return nullptr;
  }
  // The texts on screen, one widget a line: flowing text (answers, notes),
  // labels of the shell, the settings and Qt, and the composer's own text.
  QString visibleText() const {
    QStringList out;
    for (auto* w : ui->window->findChildren<QWidget*>()) {
      if (!w->isVisible() || w->height() <= 0 || w->width() <= 0) continue;
      if (auto* f = qobject_cast<kit::FlowText*>(w)) {
        QString line;
        for (const auto& s : f->spans) line += QString::fromStdString(s.text);
        out << line;
      } else if (auto* l = qobject_cast<QLabel*>(w)) {
        out << l->text();
      } else if (auto* l = qobject_cast<Label*>(w)) {
        out << l->text();
      } else if (auto* l = qobject_cast<FitLabel*>(w)) {
        out << l->text();
      } else if (auto* r = qobject_cast<kit::TapRow*>(w)) {
        out << r->text;
      }
    }
    return out.join('\n');
  }
  bool shows(const QString& text) const { return visibleText().contains(text); }
  // The visible sheet whose title (or any part named so) begins with `title`.
  kit::Sheet* sheetTitled(const QString& title) const {
    for (auto* s : sheets()) {
      for (auto* w : s->findChildren<QWidget*>()) {
        if (w->accessibleName().startsWith(title)) return s;
      }
    }
    return nullptr;
  }
  // The requests for answers the fake model server received (no model lists).
  std::vector<testkit::RecordedRequest> chatRequests() const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : fake.Requests()) {
      if (r.path.ends_with("/chat/completions")) out.push_back(std::move(r));
    }
    return out;
  }
  std::string statePath() const { return home.path() + "/config/corvel/state.json"; }

  // --- Phones ----------------------------------------------------------------
  // A paired phone as pairing leaves it (the desktop keeps the token's
  // hash); returns the bearer token.
  std::string pairPhone(const std::string& name) {
    const std::string token = core::Identifier();
    ui->devices.push_back({{"name", name}, {"tokenHash", remoteapi::TokenHash(token)}, {"added", "2026-01-02T03:04:05Z"}});
    return token;
  }
  // The running phone server, or null.
  PhoneServer* phone() const { return PhoneServerOf(*ui); }
  // state.json as written now.
  core::OrderedJson saved() {
    ui->persist(true);
    std::ifstream in(statePath());
    return core::OrderedJson::parse(in);
  }

  testkit::FakeModelServer fake;
  testkit::TempDir home, ws;
  // OpenRouter's and ChatGPT's addresses are the fake server's as well.
  agent::App app{[this] {
    agent::AccountServices services = agent::BuildAccountServices();
    services.openRouterBase = fake.BaseURL();
    services.chatGPTRoot = fake.ChatGPTRoot();
    return services;
  }()};
  std::unique_ptr<DesktopUI> ui;
  std::vector<std::pair<QString, QString>> notifications;
};

inline ToolPanel& Panel(Program& p) { return *p.ui->toolPanel; }

// The tool messages the model received in its last request, in order.
inline std::vector<std::string> ToolResults(Program& p) {
  std::vector<std::string> out;
  auto requests = p.chatRequests();
  if (requests.empty()) return out;
  for (const auto& m : requests.back().json["messages"]) {
    if (m["role"] == "tool") out.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
  }
  return out;
}

}  // namespace corvel::ui::desktoptest
