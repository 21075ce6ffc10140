#include "ui/shell/desktop.h"

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QIcon>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QWindow>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "agent/app.h"
#include "computeruse/tool.h"
#include "agent/attachments.h"
#include "agent/background_tasks.h"
#include "agent/terminal_tools.h"
#include "platform/devlog.h"
#include "platform/guardian.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "ui/kit/brand.h"
#include "ui/kit/launch.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/bench.h"
#include "ui/shell/display.h"
#include "ui/shell/flags.h"
#include "ui/shell/frames.h"
#include "ui/shell/layout.h"
#include "ui/shell/screen_fit.h"
#include "ui/shell/terminal_tab.h"
#include "ui/shell/panel_tools.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/runs.h"
#include "ui/shell/session_bus.h"
#include "ui/shell/input_route.h"
#include "ui/shell/signal_watch.h"
#include "ui/shell/update_watcher.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {

// The main window: the canvas of the content and the overlays. Its close
// button quits, it takes drops of files (the chat view attaches them), and
// the shell's shortcuts are taken before the focused widget sees them.
class DesktopWindow : public QWidget {
 public:
  explicit DesktopWindow(DesktopUI& ui) : ui_(ui) {
    setAcceptDrops(true);
    qApp->installEventFilter(this);
  }
  ~DesktopWindow() override { qApp->removeEventFilter(this); }
  void setContent(QWidget* content) {
    content_ = content;
    content_->setParent(this);
    content_->setGeometry(rect());
  }
  QWidget* content() const { return content_; }
  bool closing = false;

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (content_) content_->setGeometry(rect());
  }
  void closeEvent(QCloseEvent* e) override {
    if (closing) {
      e->accept();
      return;
    }
    e->ignore();
    ui_.quit();
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
  }
  // The files' addresses are read by the chat view, from another program's
  // drag off the UI thread: asking for them here would wait on its source.
  void dropEvent(QDropEvent* e) override { e->acceptProposedAction(); }
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::ActivationChange) ui_.inForeground = isActiveWindow();
    QWidget::changeEvent(e);
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::ShortcutOverride && e->type() != QEvent::KeyPress) return false;
    auto* w = qobject_cast<QWidget*>(watched);
    if (!w || w->window() != this) return false;
    // A terminal with the keyboard gets every key it is typed, Ctrl+B and
    // Ctrl+K included: the shell and its programs use them.
    if (qobject_cast<TerminalView*>(w)) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    if (e->type() == QEvent::ShortcutOverride) {
      if (isShellShortcut(key)) {
        e->accept();
        return true;
      }
      return false;
    }
    return isShellShortcut(key) && ui_.shortcut(key->key(), key->modifiers() & ~Qt::KeypadModifier);
  }

 private:
  static bool isShellShortcut(QKeyEvent* key) {
    Qt::KeyboardModifiers m = key->modifiers() & ~Qt::KeypadModifier;
    return (m == Qt::ControlModifier && (key->key() == Qt::Key_K || key->key() == Qt::Key_B)) ||
           (m == (Qt::ControlModifier | Qt::ShiftModifier) && key->key() == Qt::Key_R);
  }

  DesktopUI& ui_;
  QWidget* content_ = nullptr;
};

namespace {

std::string ConfigDirOrEmpty() {
  auto dir = platform::UserConfigDir();
  return dir ? *dir : std::string();
}

QIcon WindowIcon() {
  const QImage ring = kit::brandPicture("corvel-ring-on-black.png");
  QIcon icon;
  for (int px : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(kit::scaleTo(ring, px, px)));
  return icon;
}

}  // namespace

DesktopUI::DesktopUI(agent::App& app, std::string workspace, StateLocation location)
    : DesktopRecord(app, std::move(workspace), std::move(location)) {
  runs = new RunController(*this);
  models = new ModelLists(*this, EngineModelLister(backend));
  // What a run tells the sidebar and the side panel, and each chat's
  // terminal and computer-use tools.
  runs->parts.chatsChanged = [this] {
    if (side) side->renderChats();
  };
  runs->parts.chatAdopted = [this](const std::string& chatID) {
    if (toolPanel) toolPanel->adopt(chatID);
  };
  runs->parts.tasksGrew = [this](const std::string& chatID) {
    if (toolPanel) toolPanel->showTodo(chatID);
  };
  runs->parts.tasksChanged = [this](const std::string& chatID) {
    if (toolPanel && toolPanel->todoChanged) toolPanel->todoChanged(chatID);
  };
  runs->parts.terminalTools = [this](const std::string& chatID) { return TerminalTools(*this, chatID); };
  runs->parts.computerTools = [this](const std::string& chatID) { return computerUse().tools(chatID); };
}

DesktopUI::~DesktopUI() {
  ctx.Cancel();
  if (remote) {
    remote->close();
    remote.reset();
  }
  // The workers end before the window and the record they post to.
  delete runs;
  runs = nullptr;
  // A screen choice still running ends with the root context.
  computer.reset();
  delete models;
  models = nullptr;
  // The window goes while the desktop is whole: its widgets may still
  // reach the desktop's own operations as they close.
  delete window;
  window = nullptr;
}

void DesktopUI::stashPanel() {
  if (toolPanel) toolPanel->stash();
}

void DesktopUI::writeBackRuns(std::vector<SavedChat>& list) const {
  if (runs) runs->writeBack(list);
}

ComputerUse& DesktopUI::computerUse() {
  if (!computer) computer = std::make_unique<ComputerUse>(*this);
  return *computer;
}

void DesktopUI::chooseComputerScreen(std::function<void(std::optional<core::Error>)> done) {
  computerUse().chooseScreen(std::move(done));
}

core::Status DesktopUI::forgetComputerScreen() { return computerUse().forgetScreen(); }

void DesktopUI::createWindow() {
  auto* w = new DesktopWindow(*this);
  window = w;
  w->setWindowTitle("corvel");
  // The ring's icon is decoded after the first frame, in the sizes a
  // window manager shows.
  whenShown([w] { w->setWindowIcon(WindowIcon()); });
  w->resize(1180, 760);
  ScreenFit::Install(w);
  w->setContent(build());
  // Every text field of the program pastes one way.
  auto* route = new InputRoute(w);
  route->shortcut = [this](int key, Qt::KeyboardModifiers mods) { return shortcut(key, mods); };
  toolPanel = new ToolPanel(*this);
  side = new Sidebar(*this);
}

// --- Shortcuts, quit, restart ------------------------------------------------------

bool DesktopUI::shortcut(int key, Qt::KeyboardModifiers modifiers) {
  if (modifiers == Qt::ControlModifier && key == Qt::Key_K) {
    startNew();
    return true;
  }
  if (modifiers == (Qt::ControlModifier | Qt::ShiftModifier) && key == Qt::Key_R) {
    restart();
    return true;
  }
  if (modifiers == Qt::ControlModifier && key == Qt::Key_B) {
    if (side) side->toggle();
    return true;
  }
  return false;
}

void DesktopUI::release() {
  if (released_) return;
  released_ = true;
  if (frames) frames->stop();
  ctx.Cancel();
  // Phones are cut off before the chats stop: their requests meet an
  // ended context and wait for nothing.
  if (remote) {
    remote->close();
    remote.reset();
  }
  delete bench;
  bench = nullptr;
  // Running chats stop; what they streamed so far is saved below.
  if (runs) runs->shutdown(shutdownWait);
  agent::StopEveryTask();
  if (mark) mark->stop();
  if (workMark) workMark->stop();
  // The keys held for a paste into a field go into it before the save.
  if (auto* route = window ? window->findChild<InputRoute*>(QString(), Qt::FindDirectChildrenOnly) : nullptr) {
    route->settle();
  }
  persist(true);
  for (const auto& release : releasing) release();
  // After the save, which stashed the panel: its terminals and tabs end.
  if (toolPanel) toolPanel->dispose();
}

void DesktopUI::quit() {
  release();
  if (auto* w = static_cast<DesktopWindow*>(window)) {
    w->closing = true;
    w->close();
  }
  qApp->quit();
}

void DesktopUI::restart() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    notice("Restart", QString::fromStdString("could not find the running program: " + core::ErrnoText(errno)));
    return;
  }
  restartInto(std::string(buf, std::size_t(n)));
}

void DesktopUI::restartInto(const std::string& executable) {
  platform::Devf("ui", "restart (Ctrl+Shift+R)");
  release();
  // The new program finds no bus of this one's and starts its own.
  EndOwnSessionBus();
  core::Error last;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto st = platform::RestartProcess(executable);  // ends this process on success
    last = st.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "corvel: could not restart: %s\n", last.Message().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

namespace {

// Tells once that a window is exposed: the expose paints and flushes its
// first frame, and `shown` runs after it, from the event loop.
class FirstExpose : public QObject {
 public:
  FirstExpose(QWindow* window, std::function<void()> shown) : QObject(window), shown_(std::move(shown)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, parent(), std::move(shown_));
      deleteLater();
    }
    return false;
  }

 private:
  std::function<void()> shown_;
};

}  // namespace

void DesktopUI::started() {
  showPendingNotices();
  if (QWindow* handle = window ? window->windowHandle() : nullptr; handle && !firstFrame_) {
    QPointer<DesktopUI> self(this);
    auto shown = [self] {
      if (self) self->firstFrameShown();
    };
    if (handle->isExposed()) {
      QTimer::singleShot(0, this, shown);
    } else {
      new FirstExpose(handle, shown);
      // A window that is not exposed soon (another workspace, minimised)
      // does not hold the start-up back.
      QTimer::singleShot(1000, this, shown);
    }
  }
  if (window && !frames && !released_) {
    frames = StartFrames(window, this);
    bench = StartBenchIfAsked(*this, [this] { quit(); });
  }
  if (window) {
    platform::Devf("app", "window {:.0f} x {:.0f} at scale {:.2f}, own title bar {}", double(window->width()),
                   double(window->height()), window->devicePixelRatioF(), chrome);
  }
  QPointer<kit::LaunchScreen> screen(launch);
  QTimer::singleShot(180, this, [screen] {
    if (screen) screen->play();
  });
}

// --- Start-up -----------------------------------------------------------------------

namespace {

// Pins Qt's own texts to English.
void PinEnglish(QApplication& app, QTranslator& translator) {
  const char* was = std::getenv("LANGUAGE");
  std::string saved = was ? was : "";
  ::setenv("LANGUAGE", "en", 1);
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  app.installTranslator(&translator);  // empty: every text stays as written
  if (was) {
    ::setenv("LANGUAGE", saved.c_str(), 1);
  } else {
    ::unsetenv("LANGUAGE");
  }
}

int WorkspaceFailure(const core::Error& err) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, err.Message().c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace

void ComposeDesktop(DesktopUI& ui, const std::vector<DesktopPart>& parts) {
  ui.chrome = false;
  ui.createWindow();
  for (const DesktopPart& part : parts) part(ui);
  ui.updateHeader();
  ui.models->refresh();
  // "View update" opens the settings screen on the "Updates" section, and
  // the sidebar's update row follows the watcher.
  DesktopUI* desktop = &ui;
  ui.updates = new UpdateWatcher(ui.ctx,
                                 UpdateWatcher::DesktopServices(
                                     ui,
                                     [desktop] {
                                       if (desktop->side && desktop->side->openSettings) {
                                         desktop->side->openSettings("Updates");
                                       }
                                     },
                                     [desktop](const std::string& executable) { desktop->restartInto(executable); }),
                                 &ui);
  if (Sidebar* side = ui.side) {
    ui.updates->setRow(side->updateRow, [side] {
      side->showUpdate(side->updateRow->isHidden() ? QString() : side->updateRow->text);
    });
  }
  ui.updates->watch();
  ui.prompt->setFocus();
}

int runDesktop(agent::App& backend, const std::string& workspace, const std::function<void(DesktopUI*)>& attach,
               const std::vector<DesktopPart>& parts) {
  // The saved state is read and parsed while Qt starts.
  StateLocation location = ResolveStatePath(workspace, ConfigDirOrEmpty());
  StateReadAhead readAhead(location.path);
  QGuiApplication::setDesktopSettingsAware(false);
  int argc = 1;
  char name[] = "corvel";
  char* argv[] = {name, nullptr};
  std::optional<DisplayOpening> opening(std::in_place, [] { EndOwnSessionBus(); });
  QApplication app(argc, argv);
  opening.reset();
  QTranslator translator;
  PinEnglish(app, translator);
  QCoreApplication::setOrganizationDomain("corvel.dev");
  QCoreApplication::setApplicationName("corvel");
  QGuiApplication::setDesktopFileName("dev.corvel.desktop");
  kit::InstallTheme(app);

  DesktopUI ui(backend, workspace, std::move(location));
  ui.load(readAhead.take());
  ComposeDesktop(ui, parts);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The frame the window manager adds is known only once it is shown:
    // ScreenFit fits it then.
    const QRect place = FirstPlace(ui.window->size(), screen->availableGeometry());
    ui.window->resize(place.size());
    ui.window->move(place.topLeft());
  }
  ui.launch = new kit::LaunchScreen(ui.window, [&ui] {
    ui.launch = nullptr;
    if (ui.prompt) ui.prompt->setFocus();
    // What start-up alone needed (the state file's text and parse, the
    // pictures of the launch) goes back to the system.
    platform::ReleaseFreeMemory();
  });
  ui.launch->showOver();
  ui.inForeground = true;
  QTimer::singleShot(0, &ui, [&ui] { ui.started(); });
  if (attach) attach(&ui);
  ui.window->show();
  int code = app.exec();
  if (attach) attach(nullptr);
  ui.release();
  return code;
}

int runDesktop(agent::App& backend, const std::string& workspace) { return runDesktop(backend, workspace, {}); }

int RunDesktopProgram(int argc, char** argv, const std::vector<DesktopPart>& parts) {
  platform::ReturnFreedMemory();
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  DesktopFlagsOutcome parsed = ParseDesktopFlags(args);
  if (std::holds_alternative<DesktopFlagsHelp>(parsed)) {
    std::fputs(DesktopUsage(argc > 0 ? argv[0] : "corvel").c_str(), stderr);
    return 0;
  }
  if (auto* problem = std::get_if<DesktopFlagsProblem>(&parsed)) {
    std::fprintf(stderr, "%s\n%s", problem->message.c_str(), DesktopUsage(argc > 0 ? argv[0] : "corvel").c_str());
    return 2;
  }
  const DesktopFlags& flags = std::get<DesktopFlags>(parsed);
  const char* devEnv = std::getenv("CORVEL_DEV");
  const bool dev = DevLogWanted(flags.dev, devEnv ? std::optional<std::string_view>(devEnv) : std::nullopt);

  auto workspace = agent::ResolveWorkspace(flags.workspace);
  if (!workspace) return WorkspaceFailure(workspace.error());
  if (auto missing = MissingDisplay()) {
    std::fprintf(stderr, "%s\n", missing->c_str());
    return 1;
  }
  agent::terminalScreenNote = std::string(agent::kDesktopScreenNote);
  computeruse::Install();

  // Before any thread: what the program starts for its session ends with
  // it, a SIGKILL included.
  auto guardian = platform::StartGuardian({SessionBusMarkPrefix()}, {}, {SessionBusFolderPrefix()});
  ::signal(SIGPIPE, SIG_IGN);
  SignalWatch::Block();
  if (dev) platform::StartDevLog();
  if (!guardian) platform::Devf("app", "no guardian: {}", guardian.error().Message());
  StartOwnSessionBus();

  // The UI thread's quit, reachable from the signal watcher once the window
  // exists. Its steps count as progress: the save, and the teardown after it.
  std::mutex mu;
  DesktopUI* live = nullptr;
  SignalWatch watch;
  watch.Start(
      [&] {
        std::lock_guard lock(mu);
        if (!live) {
          agent::StopEveryTask();
          EndOwnSessionBus();
          std::_Exit(130);
        }
        QMetaObject::invokeMethod(
            qApp,
            [&] {
              watch.Beat();
              std::lock_guard inner(mu);
              if (live) live->quit();
              watch.Beat();
            },
            Qt::QueuedConnection);
      },
      [] { return platform::InterfaceTurn.load(std::memory_order_relaxed); });

  agent::App backend;
  int code = runDesktop(backend, *workspace, [&](DesktopUI* ui) {
    std::lock_guard lock(mu);
    live = ui;
  }, parts);
  {
    std::lock_guard lock(mu);
    live = nullptr;
  }
  EndOwnSessionBus();
  return code;
}

}  // namespace corvel::ui
