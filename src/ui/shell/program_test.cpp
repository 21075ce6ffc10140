// The corvel program as a whole: its command line, and a start under Xvfb
// that waits for the window and ends with SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <QImage>
#include <QPoint>
#include <optional>

#include "core/core.h"
#include "core/json.h"
#include "kit/clipboard_answer.h"
#include "kit/eventually.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "kit/xvfb.h"
#include "net/http_client.h"
#include "platform/guardian.h"
#include "platform/process.h"
#include "remoteapi/certificate.h"
#include "remoteapi/pairing.h"

extern char** environ;

namespace corvel::ui {

// The whole screen of an X display (x11_screen_test.cpp).
QImage ScreenshotX11(const std::string& display);
// Presses the keys in order and releases them in reverse (XTest).
bool PressChordX11(const std::string& display, const std::vector<std::string>& keys);
// A left click at a point of the screen (XTest).
bool ClickX11(const std::string& display, int x, int y);
// Holds the CLIPBOARD selection with `text` while the result lives, answering
// from a thread of its own; a text over `piece` bytes goes in pieces (INCR).
// Null when the selection could not be taken.
std::shared_ptr<void> OwnClipboardX11(const std::string& display, std::string text, std::size_t piece,
                                      testkit::ClipboardAnswer how = testkit::ClipboardAnswer::Text);

namespace {

using testkit::TempDir;
using namespace std::chrono_literals;

// How long a test waits for an event of the program (a window, a frame, a
// request, an exit): far above any machine's slowness, since a wait ends as
// soon as its event comes.
constexpr auto kAwait = 120s;

std::string Program() {
  const char* dir = std::getenv("CORVEL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/corvel";
}

// This process's environment with the given entries replaced or added.
std::vector<std::string> Env(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

struct Outcome {
  int code;
  std::string err;
};

// Runs the program with `env` replacing or adding entries and the names in
// `unset` left out of its environment.
Outcome RunProgram(std::vector<std::string> args, const std::vector<std::string>& env = {},
                   const std::vector<std::string>& unset = {}) {
  args.insert(args.begin(), Program());
  platform::Command cmd(Program(), args);
  cmd.env = Env(env);
  std::erase_if(cmd.env, [&](const std::string& e) {
    return std::find(unset.begin(), unset.end(), e.substr(0, e.find('='))) != unset.end();
  });
  cmd.capture_stderr = true;
  cmd.capture_stdout = true;
  auto status = cmd.Run();
  EXPECT_TRUE(status) << status.error().Message();
  return {status ? status->code : -1, cmd.Stderr()};
}

TEST(Program, CommandLine) {
  TempDir dir;
  std::string file = dir.Write("plain.txt", "x");
  Outcome help = RunProgram({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("-workspace string"), std::string::npos);
  Outcome bad = RunProgram({"-nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage of"), std::string::npos);
  Outcome notDir = RunProgram({"-workspace", file});
  EXPECT_EQ(notDir.code, 1);
  EXPECT_NE(notDir.err.find("The workspace must be a directory"), std::string::npos);
}

// Without a display the program says in one sentence what it needs and
// ends with code 1, whether no display is named or the one named is not
// there (an X display number nothing serves).
TEST(Program, WithoutADisplayItSaysWhatItNeedsInOneSentence) {
  TempDir ws, home;
  const std::vector<std::string> folders = {"XDG_CONFIG_HOME=" + home.path() + "/config",
                                            "XDG_CACHE_HOME=" + home.path() + "/cache"};
  Outcome none = RunProgram({"-workspace", ws.path()}, folders, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  EXPECT_EQ(none.code, 1) << none.err;
  EXPECT_EQ(none.err,
            "corvel needs a desktop session or an X server: DISPLAY and WAYLAND_DISPLAY are not set.\n");

  int number = 90;
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string display = ":" + std::to_string(number);
  std::vector<std::string> env = folders;
  env.push_back("DISPLAY=" + display);
  Outcome gone = RunProgram({"-workspace", ws.path()}, env, {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
  EXPECT_EQ(gone.code, 1) << gone.err;
  EXPECT_EQ(gone.err, "corvel needs a desktop session or an X server: the display \"" + display +
                          "\" could not be opened.\n");
}

bool WindowShown(const std::string& display) {
  platform::Command probe("xwininfo", {"xwininfo", "-display", display, "-root", "-tree"});
  probe.capture_stdout = true;
  auto st = probe.Run();
  return st && st->Success() && probe.Stdout().find("\"corvel\"") != std::string::npos;
}

// The window's absolute position on the screen, from xwininfo.
std::optional<QPoint> WindowOrigin(const std::string& display) {
  platform::Command probe("xwininfo", {"xwininfo", "-display", display, "-name", "corvel"});
  probe.capture_stdout = true;
  auto st = probe.Run();
  if (!st || !st->Success()) return std::nullopt;
  auto value = [&](const std::string& key) {
    auto at = probe.Stdout().find(key);
    return at == std::string::npos ? -1 : std::atoi(probe.Stdout().c_str() + at + key.size());
  };
  int x = value("Absolute upper-left X:"), y = value("Absolute upper-left Y:");
  if (x < 0 || y < 0) return std::nullopt;
  return QPoint(x, y);
}

// The process id the window named corvel carries (_NET_WM_PID), or 0.
pid_t WindowPid(const std::string& display) {
  platform::Command probe("xprop", {"xprop", "-display", display, "-name", "corvel", "_NET_WM_PID"});
  probe.capture_stdout = true;
  auto st = probe.Run();
  if (!st || !st->Success()) return 0;
  auto eq = probe.Stdout().find(" = ");
  return eq == std::string::npos ? 0 : pid_t(std::atoi(probe.Stdout().c_str() + eq + 3));
}

// A process that has ended (gone, or a zombie nobody reaps).
bool Ended(pid_t pid) {
  const auto p = platform::ReadProcess(pid);
  return !p || !p->Live();
}

// The wait status of a child (or adopted) process once it ends, or nullopt
// if it is still running after `limit`.
std::optional<int> AwaitExit(pid_t pid, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Writes state.json under `home` for a desktop whose one connection is the
// fake model server, set up and past the first-start offers; `extra` adds
// or replaces top-level members.
void WriteFakeState(const TempDir& home, const TempDir& ws, const testkit::FakeModelServer& fake,
                    const core::OrderedJson& extra = core::OrderedJson::object()) {
  core::OrderedJson conn = {
      {"id", "fake"},    {"name", "Fake"},   {"provider", "compatible"}, {"baseURL", fake.BaseURL()},
      {"enabled", true}, {"allModels", true}};
  core::OrderedJson state = {{"claudeOffered", true},
                             {"approvalMode", "approval"},
                             {"connections", core::OrderedJson::array({conn})},
                             {"config",
                              {{"connectionId", "fake"},
                               {"provider", "compatible"},
                               {"baseURL", fake.BaseURL()},
                               {"model", "test-model"},
                               {"workspace", ws.path()}}}};
  for (const auto& [key, value] : extra.items()) state[key] = value;
  std::filesystem::create_directories(home.path() + "/config/corvel");
  std::ofstream(home.path() + "/config/corvel/state.json") << state.dump();
}

// An X server of its own for one test.
class Xvfb {
 public:
  Xvfb() : display(server_.display()), ready(server_.ok()) {}
  // Starts corvel on a new workspace with its folders under `home`;
  // `onStderr` sees its standard error as it arrives. Its session bus is
  // one that does not answer, or with `noBus` none at all. `env` replaces
  // or adds environment entries.
  std::unique_ptr<platform::Command> Start(const TempDir& ws, const TempDir& home,
                                           platform::Command::Sink onStderr = nullptr, bool noBus = false,
                                           const std::vector<std::string>& env = {}) {
    auto app = std::make_unique<platform::Command>(
        Program(), std::vector<std::string>{Program(), "-workspace", ws.path(), "-dev"});
    std::vector<std::string> entries = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
                                        "XDG_CONFIG_HOME=" + home.path() + "/config",
                                        "XDG_CACHE_HOME=" + home.path() + "/cache",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
    entries.insert(entries.end(), env.begin(), env.end());
    app->env = Env(entries);
    if (noBus) {
      // Nor a user bus in the runtime folder.
      std::erase_if(app->env, [](const std::string& e) {
        return e.starts_with("DBUS_SESSION_BUS_ADDRESS=") || e.starts_with("XDG_RUNTIME_DIR=");
      });
      app->env.push_back("XDG_RUNTIME_DIR=" + home.path());
    }
    app->capture_stderr = true;
    app->on_stderr = [this, onStderr = std::move(onStderr)](std::string_view chunk) {
      {
        std::lock_guard lock(mu_);
        log_.append(chunk);
      }
      if (onStderr) onStderr(chunk);
    };
    if (!app->Start()) return nullptr;
    return app;
  }
  // What the programs started here wrote to their standard error so far.
  std::string Log() const {
    std::lock_guard lock(mu_);
    return server_.log() + log_;
  }
  // Waits for a window named corvel whose process is not `not_pid`; its pid or
  // 0.
  pid_t AwaitWindow(pid_t not_pid = 0) {
    auto deadline = std::chrono::steady_clock::now() + kAwait;
    while (std::chrono::steady_clock::now() < deadline && !Ended(server_.pid())) {
      if (WindowShown(display)) {
        pid_t pid = WindowPid(display);
        if (pid > 0 && pid != not_pid) return pid;
      }
      std::this_thread::sleep_for(200ms);
    }
    return 0;
  }

  // The window's origin once the launch overlay has gone and the composer
  // card shows at the bottom of the conversation column (1180 x 760 window).
  std::optional<QPoint> AwaitComposer() const {
    for (auto end = std::chrono::steady_clock::now() + kAwait; std::chrono::steady_clock::now() < end;) {
      auto origin = WindowOrigin(display);
      QImage shot = ScreenshotX11(display);
      if (origin && !shot.isNull() && shot.rect().contains(origin->x() + 730, origin->y() + 738) &&
          (shot.pixel(origin->x() + 730, origin->y() + 738) & 0xFFFFFFu) == 0x1A1A1Au)
        return origin;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Waits until the screen differs from `from` somewhere in `area`, then a
  // little longer for the change to finish drawing.
  bool AwaitChange(const QImage& from, QRect area) const {
    for (auto end = std::chrono::steady_clock::now() + kAwait; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(100ms);
      QImage now = ScreenshotX11(display);
      if (now.isNull() || now.size() != from.size()) continue;
      for (int y = area.top(); y <= area.bottom(); y += 2) {
        for (int x = area.left(); x <= area.right(); x += 2) {
          if (now.pixel(x, y) != from.pixel(x, y)) {
            std::this_thread::sleep_for(300ms);
            return true;
          }
        }
      }
    }
    return false;
  }

  // Waits until `area` has looked the same for a second, in screenshots
  // 250 ms apart (an opening panel has finished sliding in). A second is
  // longer than the window's slides, so that a busy machine's pause in the
  // middle of one is not taken for its end.
  bool AwaitStill(QRect area) const {
    QImage last = ScreenshotX11(display);
    int same = 0;
    for (auto end = std::chrono::steady_clock::now() + kAwait; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(250ms);
      QImage now = ScreenshotX11(display);
      const bool comparable = !now.isNull() && !last.isNull() && now.size() == last.size();
      same = comparable && now.copy(area) == last.copy(area) ? same + 1 : 0;
      if (same == 4) return true;
      last = now;
    }
    return false;
  }

 private:
  testkit::Xvfb server_{"1280x800x24", kAwait};

 public:
  const std::string display;
  const bool ready;

 private:
  mutable std::mutex mu_;
  std::string log_;
};

// Waits for `app` to end with code 0 after its restart; the restarted
// program's process, or 0 when no window of it showed.
pid_t AwaitRestart(Xvfb& x, platform::Command& app) {
  auto status = app.Wait();
  EXPECT_TRUE(status && status->code == 0) << (status ? status->String() : status.error().Message()) << "\n"
                                           << app.Stderr();
  return x.AwaitWindow(app.Pid());
}

TEST(Program, StartsUnderXvfbAndSavesOnSigterm) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_TRUE(x.ready);
  TempDir ws, home;
  auto app = x.Start(ws, home);
  ASSERT_TRUE(app);
  ASSERT_EQ(x.AwaitWindow(), app->Pid()) << "no window named corvel appeared\n" << x.Log();
  // Once the launch overlay has gone: the sidebar, the background and the
  // composer card at the bottom of the conversation column. The screen is
  // looked at every 100 ms until they show.
  std::optional<QPoint> origin;
  QImage shot;
  auto at = [&](int px, int py) { return shot.pixel(origin->x() + px, origin->y() + py) & 0xFFFFFFu; };
  auto shown = [&] {
    origin = WindowOrigin(x.display);
    if (!origin) return false;
    shot = ScreenshotX11(x.display);
    return !shot.isNull() && shot.rect().contains(origin->x() + 730, origin->y() + 738) && at(140, 400) == 0x0C0C0Cu &&
           at(280 + 40, 120) == 0x121212u && at(280 + 450, 760 - 18 - 4) == 0x1A1A1Au;
  };
  for (auto end = std::chrono::steady_clock::now() + kAwait; !shown() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(origin);
  ASSERT_FALSE(shot.isNull());
  if (const char* dir = std::getenv("CORVEL_BINARY_DIR")) shot.save(QString(dir) + "/corvel-xvfb.png");
  EXPECT_EQ(at(140, 400), 0x0C0C0Cu);                 // sidebar
  EXPECT_EQ(at(280 + 40, 120), 0x121212u);            // conversation background
  EXPECT_EQ(at(280 + 450, 760 - 18 - 4), 0x1A1A1Au);  // composer card

  ASSERT_TRUE(app->Signal(SIGTERM));
  auto status = app->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->String() << "\n" << app->Stderr();
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/config/corvel/state.json"));
  EXPECT_NE(app->Stderr().find("state saved: 0 chats"), std::string::npos) << app->Stderr();
}

// The paths of the Unix sockets bound to files that the process `pid` holds
// open (/proc/<pid>/fd against /proc/net/unix).
std::vector<std::string> UnixSocketFiles(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> out;
  std::istringstream table(testkit::ReadFile("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (inodes.contains(inode) && path.starts_with('/')) out.push_back(path);
  }
  return out;
}

// Started in an X session without a session bus, the program has one of
// its own while it runs, and nothing of it is left once the program ends,
// by a quit or killed.
TEST(Program, ASessionBusItStartedEndsWithIt) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    Xvfb x;
    ASSERT_TRUE(x.ready);
    TempDir ws, home;
    auto app = x.Start(ws, home, nullptr, true);
    ASSERT_TRUE(app);
    ASSERT_EQ(x.AwaitWindow(), app->Pid()) << x.Log();
    // Its processes and theirs carry its configuration folder.
    const std::vector<std::string> mark{"XDG_CONFIG_HOME=" + home.path() + "/config"};
    auto buses = [&] {
      int n = 0;
      for (pid_t pid : platform::MarkedProcesses(mark)) {
        n += testkit::ReadFile("/proc/" + std::to_string(pid) + "/comm") == "dbus-daemon\n";
      }
      return n;
    };
    EXPECT_TRUE(testkit::Eventually([&] { return buses() > 0; })) << "no session bus while the program runs";
    // The files of the sockets the daemon holds, as the kernel names them.
    std::vector<std::string> sockets;
    for (pid_t pid : platform::MarkedProcesses(mark)) {
      if (testkit::ReadFile("/proc/" + std::to_string(pid) + "/comm") != "dbus-daemon\n") continue;
      for (std::string& path : UnixSocketFiles(pid)) sockets.push_back(std::move(path));
    }
    EXPECT_FALSE(sockets.empty());

    ASSERT_TRUE(app->Signal(signal));
    auto status = app->Wait();
    ASSERT_TRUE(status);
    if (signal == SIGTERM) {
      EXPECT_EQ(status->code, 0) << status->String();
      for (const std::string& path : sockets) EXPECT_FALSE(std::filesystem::exists(path)) << path << " was left";
    }
    EXPECT_TRUE(testkit::Eventually([&] { return platform::MarkedProcesses(mark).empty(); }, 10s))
        << buses() << " session buses outlived the program";
    // The sockets' folders go too, removed by the program or after it.
    for (const std::string& path : sockets) {
      const auto folder = std::filesystem::path(path).parent_path();
      EXPECT_TRUE(testkit::Eventually([&] { return !std::filesystem::exists(folder); }, 10s)) << folder << " was left";
    }
  }
}

// The new-chat screen's draft as the drafts file holds it.
std::string NewChatDraft(const TempDir& home) {
  const core::Json file =
      core::Json::parse(testkit::ReadFile(home.path() + "/config/corvel/drafts.json"), nullptr, false);
  if (file.is_object()) {
    for (const auto& [key, text] : file.items()) {
      if (key.starts_with("new:") && text.is_string()) return text.get<std::string>();
    }
  }
  return std::string();
}

// Waits up to kAwait for the new-chat screen's draft to be `want`.
bool AwaitNewChatDraft(const TempDir& home, const std::string& want) {
  for (auto end = std::chrono::steady_clock::now() + kAwait;
       NewChatDraft(home) != want && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  return NewChatDraft(home) == want;
}

// The program started on a new workspace under Xvfb, its composer shown,
// for tests that restart it: the restarted process outlives its parent,
// adopted here so that its exit status can be read.
class ProgramRestarted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(platform::AdoptOrphans());
    ASSERT_TRUE(x.ready);
    app = x.Start(ws, home);
    ASSERT_TRUE(app);
    ASSERT_EQ(x.AwaitWindow(), app->Pid()) << x.Log();
    ASSERT_TRUE(x.AwaitComposer());
  }
  Xvfb x;
  TempDir ws, home;
  std::unique_ptr<platform::Command> app;
};

TEST_F(ProgramRestarted, CtrlShiftRRestartsIntoANewProcess) {
  ASSERT_TRUE(PressChordX11(x.display, {"Control_L", "Shift_L", "r"}));
  pid_t next = AwaitRestart(x, *app);
  EXPECT_NE(app->Stderr().find("restart (Ctrl+Shift+R)"), std::string::npos) << app->Stderr();
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/config/corvel/state.json"));
  ASSERT_GT(next, 0) << "no restarted window\n" << x.Log();
  // The new process saves and ends on SIGTERM too. Its standard error is
  // /dev/null; its dev log is the record of what it did.
  std::filesystem::remove(home.path() + "/config/corvel/state.json");
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  const std::string devLog = home.path() + "/cache/corvel/dev.log";
  auto ended = AwaitExit(next, kAwait);
  ASSERT_TRUE(ended) << "the restarted process did not end (or is not this test's child)\n" << testkit::ReadFile(devLog);
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended << "\n"
                                                                << testkit::ReadFile(devLog);
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/config/corvel/state.json")) << testkit::ReadFile(devLog);
}

// Megabytes copied in another program and pasted with Ctrl+V: the owner
// hands them over in pieces, a key typed right after the paste follows it,
// and a key typed right before a restart is in the draft file the
// restarted program reads.
TEST_F(ProgramRestarted, APasteOfMegabytesFromAnotherProgramIsKeptWholeInTheDraft) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + " of the copied log\n";
  auto owner = OwnClipboardX11(x.display, big, 256u << 10);
  ASSERT_TRUE(owner);
  auto draft = [&] { return NewChatDraft(home); };
  ASSERT_TRUE(PressChordX11(x.display, {"Control_L", "v"}));
  ASSERT_TRUE(PressChordX11(x.display, {"x"}));
  ASSERT_TRUE(AwaitNewChatDraft(home, big + "x")) << "the draft holds " << draft().size() << " bytes\n" << x.Log();

  ASSERT_TRUE(PressChordX11(x.display, {"y"}));
  ASSERT_TRUE(PressChordX11(x.display, {"Control_L", "Shift_L", "r"}));
  pid_t next = AwaitRestart(x, *app);
  EXPECT_TRUE(draft() == big + "xy") << "the draft holds " << draft().size() << " bytes";
  ASSERT_GT(next, 0) << "no restarted window\n" << x.Log();
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_TRUE(AwaitExit(next, kAwait));
}

// A paste from a program that refuses its text or never answers pastes
// nothing and loses no key: the keys typed after it follow once the owner
// has refused or the wait for it has run out, and the next paste works.
class ProgramPaste : public ProgramRestarted {};
TEST_F(ProgramPaste, AnOwnerThatRefusesOrNeverAnswersLosesNoKeys) {
  std::string typed;
  for (auto [how, key] : {std::pair{testkit::ClipboardAnswer::Refuse, "a"}, {testkit::ClipboardAnswer::Silent, "b"}}) {
    auto owner = OwnClipboardX11(x.display, "copied", 1u << 20, how);
    ASSERT_TRUE(owner);
    ASSERT_TRUE(PressChordX11(x.display, {"Control_L", "v"}));
    ASSERT_TRUE(PressChordX11(x.display, {key}));
    typed += key;
    ASSERT_TRUE(AwaitNewChatDraft(home, typed)) << "the draft holds \"" << NewChatDraft(home) << "\"\n" << x.Log();
  }
  auto owner = OwnClipboardX11(x.display, "copied", 1u << 20);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(PressChordX11(x.display, {"Control_L", "v"}));
  EXPECT_TRUE(AwaitNewChatDraft(home, typed + "copied")) << "the draft holds \"" << NewChatDraft(home) << "\"";
}

// The drafts as the disk holds them for a program killed now: drafts.json,
// then the lines of its journals, each a JSON object of texts (a null text,
// or a long draft's edit, keeps what the file holds).
std::map<std::string, std::string> DraftsOnDisk(const TempDir& home) {
  const std::string path = home.path() + "/config/corvel/drafts.json";
  std::map<std::string, std::string> texts;
  const core::Json file = core::Json::parse(testkit::ReadFile(path), nullptr, false);
  if (file.is_object()) {
    for (const auto& [key, text] : file.items()) {
      if (text.is_string()) texts[key] = text.get<std::string>();
    }
  }
  for (const std::string& journal : {path + ".journal.old", path + ".journal"}) {
    std::istringstream lines(testkit::ReadFile(journal));
    for (std::string line; std::getline(lines, line);) {
      const core::Json change = core::Json::parse(line, nullptr, false);
      if (!change.is_object()) continue;
      for (const auto& [key, text] : change.items()) {
        if (!text.is_string()) continue;
        if (text.get<std::string>().empty()) {
          texts.erase(key);
        } else {
          texts[key] = text.get<std::string>();
        }
      }
    }
  }
  return texts;
}

// Keys typed into a short draft while another chat holds a draft of
// megabytes are on disk by the time the window shows them: the program
// killed right then keeps them. Shift+Enter after the key grows the
// composer by a row, which the screen shows once both keys were handled.
TEST(Program, AKeyInAShortDraftIsOnDiskAsSoonAsShownBesideALargeDraft) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_TRUE(x.ready);
  TempDir ws, home;
  std::string large;
  while (large.size() < (5u << 20)) large += "a line of the long draft in another chat\n";
  std::filesystem::create_directories(home.path() + "/config/corvel");
  std::ofstream(home.path() + "/config/corvel/drafts.json")
      << core::Marshal(core::Json{{"otherchat0000001", large}});
  auto app = x.Start(ws, home);
  ASSERT_TRUE(app);
  ASSERT_EQ(x.AwaitWindow(), app->Pid()) << x.Log();
  auto origin = x.AwaitComposer();
  ASSERT_TRUE(origin);
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g"}) ASSERT_TRUE(PressChordX11(x.display, {key}));
  ASSERT_TRUE(AwaitNewChatDraft(home, "abcdefg")) << x.Log();
  // The composer card's top edge above the point AwaitComposer looks at.
  const QImage before = ScreenshotX11(x.display);
  const int cx = origin->x() + 730;
  int top = origin->y() + 738;
  while (top > 0 && (before.pixel(cx, top - 1) & 0xFFFFFFu) == 0x1A1A1Au) --top;
  const QPoint above(cx, top - 8);
  ASSERT_NE(before.pixel(above) & 0xFFFFFFu, 0x1A1A1Au);

  ASSERT_TRUE(PressChordX11(x.display, {"h"}));
  ASSERT_TRUE(PressChordX11(x.display, {"Shift_L", "Return"}));
  bool grown = false;
  for (auto end = std::chrono::steady_clock::now() + kAwait; !grown && std::chrono::steady_clock::now() < end;) {
    const QImage now = ScreenshotX11(x.display);
    grown = !now.isNull() && (now.pixel(above) & 0xFFFFFFu) == 0x1A1A1Au;
  }
  ASSERT_TRUE(grown) << x.Log();
  ASSERT_TRUE(app->Signal(SIGKILL));
  (void)app->Wait();
  const auto drafts = DraftsOnDisk(home);
  std::string shortDraft;
  for (const auto& [key, text] : drafts) {
    if (key.starts_with("new:")) shortDraft = text;
  }
  EXPECT_EQ(shortDraft, "abcdefgh\n");
  EXPECT_EQ(drafts.count("otherchat0000001") ? drafts.at("otherchat0000001").size() : 0, large.size());
}

// The side panel of the running program shows a workspace's Git changes as
// a highlighted diff: the header's panel toggle, the panel's "+" button
// (both at the places the window's layout gives them) and the menu's "Git
// changes" through the keyboard.
TEST(Program, TheSidePanelShowsAHighlightedDiff) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  TempDir ws, home;
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-c", "user.name=t", "-c", "user.email=t@example.com"});
    platform::Command cmd("git", args);
    cmd.dir = ws.path();
    auto st = cmd.Run();
    ASSERT_TRUE(st && st->Success());
  };
  std::string before, after;
  for (int i = 0; i < 30; ++i) {
    before += "int value" + std::to_string(i) + " = " + std::to_string(i) + ";  // keep\n";
    after += "int value" + std::to_string(i) + " = " + std::to_string(i * 2) + ";  // doubled\n";
  }
  std::ofstream(ws.path() + "/values.cpp") << before;
  git({"init", "-q"});
  git({"add", "."});
  git({"commit", "-q", "-m", "start"});
  std::ofstream(ws.path() + "/values.cpp") << after;

  Xvfb x;
  ASSERT_TRUE(x.ready);
  auto app = x.Start(ws, home);
  ASSERT_TRUE(app);
  ASSERT_EQ(x.AwaitWindow(), app->Pid()) << "no window named corvel appeared\n" << x.Log();
  auto origin = x.AwaitComposer();
  ASSERT_TRUE(origin);
  // The window is 1180 x 760 with the sidebar (280) shown: the toggle
  // (34 x 30) ends 24 units from the right edge, 14 below the top; the
  // panel (0.58 of the 900-unit split, 522) ends 6 from the right, its
  // "+" (34 x 30) left of the fold button, 4 apart, in a 32-unit strip
  // row padded 8 under the 52-unit header.
  const QRect panel(origin->x() + 1180 - 522, origin->y() + 52, 516, 700);
  QImage screen = ScreenshotX11(x.display);
  ASSERT_TRUE(ClickX11(x.display, origin->x() + 1180 - 24 - 17, origin->y() + 14 + 15));
  ASSERT_TRUE(x.AwaitChange(screen, panel)) << "the panel did not open";
  ASSERT_TRUE(x.AwaitStill(panel)) << "the panel did not come to rest";
  screen = ScreenshotX11(x.display);
  ASSERT_TRUE(ClickX11(x.display, origin->x() + 1180 - 6 - 6 - 34 - 4 - 17, origin->y() + 52 + 8 + 16));
  ASSERT_TRUE(x.AwaitChange(screen, panel)) << "the panel's menu did not open";
  // The menu lists Browser, Terminal, Git changes and Files.
  for (const char* key : {"Down", "Down", "Down", "Return"}) {
    ASSERT_TRUE(PressChordX11(x.display, {key}));
    std::this_thread::sleep_for(200ms);
  }
  // Git's answer and the highlighter's colours.
  QImage shot;
  int added = 0, keywords = 0;
  for (auto end = std::chrono::steady_clock::now() + kAwait;
       (added == 0 || keywords == 0) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(500ms);
    shot = ScreenshotX11(x.display);
    ASSERT_FALSE(shot.isNull());
    added = keywords = 0;
    for (int py = 100; py < 740; ++py) {
      for (int px = 1180 - 522; px < 1174; ++px) {
        const QRgb c = shot.pixel(origin->x() + px, origin->y() + py) & 0xFFFFFFu;
        // Rows of added and removed lines.
        if (c == 0x1C3323u || c == 0x40211Du) ++added;
        // The type "int" in Monokai's blue, over any row.
        if (qAbs(qRed(c) - 0x66) < 24 && qAbs(qGreen(c) - 0xD9) < 24 && qAbs(qBlue(c) - 0xEF) < 24) ++keywords;
      }
    }
  }
  if (const char* dir = std::getenv("CORVEL_BINARY_DIR")) shot.save(QString(dir) + "/corvel-xvfb-diff.png");
  EXPECT_GT(added, 1000) << "no changed rows in the panel";
  EXPECT_GT(keywords, 20) << "no highlighted keywords in the panel";
  ASSERT_TRUE(app->Signal(SIGTERM));
  (void)app->Wait();
}

// A phone sends a message into the running program over the phone server
// and reads the streamed answer from the event stream while the window
// shows the chat.
TEST(Program, APhoneSendsIntoTheRunningDesktopAndReadsTheAnswer) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_TRUE(x.ready);
  TempDir ws, home;
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  fake.Enqueue(testkit::Reply::Stream(
      {testkit::chunk::Text("Answer "), testkit::chunk::Text("for the phone"), testkit::chunk::Finish()}));
  const std::string token = core::Identifier();
  WriteFakeState(
      home, ws, fake,
      {{"devices",
        {{{"name", "Phone"}, {"tokenHash", remoteapi::TokenHash(token)}, {"added", "2026-01-02T03:04:05Z"}}}}});

  std::mutex mu;
  std::string err;
  auto app = x.Start(ws, home, [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    err.append(chunk);
  });
  ASSERT_TRUE(app);
  ASSERT_EQ(x.AwaitWindow(), app->Pid()) << [&] {
    std::lock_guard lock(mu);
    return err;
  }();
  // The port comes from the developer log: tests never rely on discovery.
  int port = 0;
  for (auto until = std::chrono::steady_clock::now() + kAwait; port == 0 && std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(mu);
      if (auto at = err.find("listening on port "); at != std::string::npos) port = std::atoi(err.c_str() + at + 18);
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(port, 0) << err;
  auto cert = remoteapi::Certificate(home.path() + "/config/corvel/remote", "", "");
  ASSERT_TRUE(cert);
  auto request = [&](const std::string& method, const std::string& path, const std::string& body = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = "https://127.0.0.1:" + std::to_string(port) + path;
    req.pinned_sha256 = remoteapi::Fingerprint(*cert);
    req.use_environment_proxy = false;
    req.headers.Set("Authorization", "Bearer " + token);
    req.body = body;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    return req;
  };
  // The models have loaded once the settings say so.
  bool loaded = false;
  for (auto until = std::chrono::steady_clock::now() + kAwait; !loaded && std::chrono::steady_clock::now() < until;) {
    auto st = net::Do(request("GET", "/api/state"));
    ASSERT_TRUE(st);
    ASSERT_EQ(st->status, 200) << st->body;
    loaded = core::Parse(st->body)->at("settings").at("loading") == false;
    if (!loaded) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(loaded) << "the models did not load";
  auto origin = WindowOrigin(x.display);
  ASSERT_TRUE(origin);
  const QImage before = ScreenshotX11(x.display);

  // The event stream, read as it arrives.
  std::mutex streamMu;
  std::string stream;
  std::jthread reader([&](std::stop_token stop) {
    auto req = request("GET", "/api/events");
    req.stop = stop;
    (void)net::Stream(req, nullptr, [&](std::string_view chunk) {
      std::lock_guard lock(streamMu);
      stream.append(chunk);
      return true;
    });
  });
  bool opened = false;
  for (auto until = std::chrono::steady_clock::now() + kAwait; !opened && std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(streamMu);
      opened = stream.find(": corvel") != std::string::npos;
    }
    if (!opened) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(opened) << "the event stream did not open";
  auto sent = net::Do(request("POST", "/api/send", R"({"text": "hello from the phone"})"));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;
  bool streamed = false;
  for (auto until = std::chrono::steady_clock::now() + kAwait; !streamed && std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lock(streamMu);
      streamed = stream.find("Answer for the phone") != std::string::npos;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(streamed) << stream;
  // The window shows the chat the phone started: the conversation column
  // changed from the new-chat screen.
  QImage after;
  int changed = 0;
  for (auto until = std::chrono::steady_clock::now() + kAwait; changed <= 50 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    after = ScreenshotX11(x.display);
    ASSERT_FALSE(after.isNull());
    changed = 0;
    for (int py = 60; py < 600; py += 4) {
      for (int px = 300; px < 1100; px += 4) {
        changed += before.pixel(origin->x() + px, origin->y() + py) != after.pixel(origin->x() + px, origin->y() + py);
      }
    }
  }
  if (const char* dir = std::getenv("CORVEL_BINARY_DIR")) after.save(QString(dir) + "/corvel-xvfb-phone.png");
  EXPECT_GT(changed, 50);
  reader.request_stop();
  reader.join();

  ASSERT_TRUE(app->Signal(SIGTERM));
  auto status = app->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->String() << "\n" << app->Stderr();
}

// corvel under an X server of its own, on a state whose one connection is
// the fake model server, which offers one model: start() starts it, shows
// its window and finds its composer.
class ProgramOnFake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    fake.SetModels({{"data", {{{"id", "test-model"}}}}});
  }

  void start(const std::vector<std::string>& env = {}) {
    ASSERT_TRUE(x.ready);
    WriteFakeState(home, ws, fake);
    app = x.Start(ws, home, nullptr, false, env);
    ASSERT_TRUE(app);
    ASSERT_EQ(x.AwaitWindow(), app->Pid()) << x.Log();
    origin = x.AwaitComposer();
    ASSERT_TRUE(origin);
  }

  testkit::FakeModelServer fake;
  Xvfb x;
  TempDir ws, home;
  std::unique_ptr<platform::Command> app;
  std::optional<QPoint> origin;  // the window's origin on the screen
};

// Pixels of the conversation column (right of the sidebar, above the
// composer) that stand out of its background: text, code cards, rules.
int MarkedPixels(const QImage& shot, QPoint origin) {
  int n = 0;
  for (int y = 70; y < 560; ++y) {
    for (int x = 300; x < 1160; ++x) n += qGray(shot.pixel(origin.x() + x, origin.y() + y)) > 110;
  }
  return n;
}

// The pixels of one exact colour in an area of the window (window
// coordinates): how many, and the box around them.
struct Painted {
  int count = 0;
  QRect box;
};
Painted PixelsOf(const QImage& shot, QPoint origin, QRect area, QRgb colour) {
  Painted out;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QPoint at = origin + QPoint(x, y);
      if (!shot.rect().contains(at) || (shot.pixel(at) & 0xFFFFFFu) != colour) continue;
      ++out.count;
      out.box |= QRect(at, QSize(1, 1));
    }
  }
  return out;
}

// Pixels of a code card's fill in the conversation column.
int CodePixels(const QImage& shot, QPoint origin) {
  return PixelsOf(shot, origin, QRect(300, 70, 860, 490), 0x0E0E0Eu).count;
}

// A Markdown answer streams into the window: what came so far is on the
// screen while the rest is still coming, and all of it after the end.
TEST_F(ProgramOnFake, AStreamedMarkdownAnswerIsOnScreenWhileItStreamsAndAfter) {
  namespace chunk = testkit::chunk;
  testkit::Reply reply = testkit::Reply::Stream({
      chunk::Text("# A heading\n\nSome words to start the answer with.\n\n- "
                  "the first item\n- the second item\n\n"),
      chunk::Text("```\nint main() { return 0; }\nsecond line of "
                  "code\n```\n\n| name | value |\n|---|---|\n"
                  "| alpha | 1 |\n| beta | 2 |\n\nA formula $x^2 + y^2$ "
                  "inline, and the end."),
      chunk::Finish(),
  });
  // The second half waits until the first was seen on the screen.
  std::atomic<bool> secondHalf = false;
  reply.events[1].hold = [&secondHalf](const std::stop_token& st) {
    while (!secondHalf.load() && !st.stop_requested()) std::this_thread::sleep_for(20ms);
    return !st.stop_requested();
  };
  fake.Enqueue(std::move(reply));

  ASSERT_NO_FATAL_FAILURE(start());
  const QImage shot = ScreenshotX11(x.display);
  const QImage before = shot;
  const int empty = MarkedPixels(before, *origin);
  const int noCode = CodePixels(before, *origin);

  for (const char* key : {"h", "i", "Return"}) ASSERT_TRUE(PressChordX11(x.display, {key}));
  ASSERT_TRUE(fake.WaitForRequests(1, kAwait));
  // The first half shows while the second waits at the server.
  const auto requested = std::chrono::steady_clock::now();
  QImage during;
  int half = empty;
  while (std::chrono::steady_clock::now() < requested + 120s && half <= empty + 400) {
    std::this_thread::sleep_for(200ms);
    during = ScreenshotX11(x.display);
    half = MarkedPixels(during, *origin);
  }
  EXPECT_GT(half, empty + 400) << "the streamed heading, words and list are not on the screen: " << empty << " → "
                               << half;
  EXPECT_EQ(CodePixels(during, *origin), noCode);
  secondHalf = true;
  // After the end: the code card, the table and the last line too.
  QImage after;
  for (auto end = std::chrono::steady_clock::now() + kAwait; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
    after = ScreenshotX11(x.display);
    if (CodePixels(after, *origin) > 8000 && MarkedPixels(after, *origin) > half + 400) break;
  }
  if (const char* dir = std::getenv("CORVEL_BINARY_DIR")) {
    before.save(QString(dir) + "/corvel-xvfb-new-chat.png");
    during.save(QString(dir) + "/corvel-xvfb-streaming.png");
    after.save(QString(dir) + "/corvel-xvfb-streamed.png");
  }
  EXPECT_GT(CodePixels(after, *origin), 8000) << "no code card after the answer ended";
  EXPECT_GT(MarkedPixels(after, *origin), half + 400)
      << "the second half is not on the screen: " << half << " → " << MarkedPixels(after, *origin);

  ASSERT_TRUE(app->Signal(SIGTERM));
  auto status = app->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->String() << "\n" << app->Stderr();
}

// Quitting while a formula of the answer is being typeset ends the program
// cleanly, the TeX program it was running with it.
TEST_F(ProgramOnFake, QuittingWhileAFormulaIsTypesetEndsTheProgramAndItsTeXProgram) {
  // A latex that says it runs, then never ends by itself.
  TempDir tex;
  const std::string started = tex / "latex.pid";
  tex.Write("latex", "#!/bin/sh\necho $$ > '" + started + "'\nexec sleep 600\n");
  tex.Write("dvipng", "#!/bin/sh\nexit 1\n");
  for (const char* name : {"latex", "dvipng"}) std::filesystem::permissions(tex / name, std::filesystem::perms::owner_all);
  fake.Enqueue(testkit::Reply::Text("A formula:\n\n$$\\frac{a}{b} + 1$$\n"));
  const char* path = std::getenv("PATH");
  ASSERT_NO_FATAL_FAILURE(start({"PATH=" + tex.path() + ":" + (path ? path : "/usr/bin:/bin")}));

  for (const char* key : {"h", "i", "Return"}) ASSERT_TRUE(PressChordX11(x.display, {key}));
  pid_t latex = 0;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        std::ifstream(started) >> latex;
        return latex > 0;
      },
      kAwait))
      << "the formula was never handed to latex\n" << x.Log();

  ASSERT_TRUE(app->Signal(SIGTERM));
  auto status = app->Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->String() << "\n" << app->Stderr();
  EXPECT_TRUE(testkit::Eventually([&] { return Ended(latex); }, kAwait)) << "latex " << latex << " outlived the program";
}

// The answers the fake model server was asked for so far.
std::size_t ChatRequests(const testkit::FakeModelServer& fake) {
  std::size_t n = 0;
  for (const auto& r : fake.Requests()) n += r.path.ends_with("/chat/completions");
  return n;
}

bool AwaitChatRequests(const testkit::FakeModelServer& fake, std::size_t n) {
  for (auto end = std::chrono::steady_clock::now() + kAwait; std::chrono::steady_clock::now() < end;) {
    if (ChatRequests(fake) >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The box of the window's primary buttons (the accent colour, undimmed, in
// rows at least 40 pixels long): the approval sheet's "Allow"; empty when
// none shows. The logo, the work ring and a chat's unread dot share the
// colour in shorter runs.
QRect AccentBox(const QImage& shot, QPoint origin) {
  QRect box;
  const QRect area = QRect(origin, QSize(1180, 760)) & shot.rect();
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right();) {
      int end = x;
      while (end <= area.right() && (shot.pixel(end, y) & 0xFFFFFFu) == 0xFFB000u) ++end;
      if (end - x >= 40) box |= QRect(x, y, end - x, 1);
      x = std::max(end, x + 1);
    }
  }
  return box;
}

// An approval sheet over the real window, driven by the X server's own keys
// and pointer: keys typed on it answer nothing, Down then Enter answers
// (with "Deny", the first button), a click on "Allow" writes the file.
TEST_F(ProgramOnFake, TheApprovalSheetAnswersOnlyAChosenButton) {
  namespace chunk = testkit::chunk;
  const std::string args =
      core::Json{{"patch", "*** Begin Patch\n*** Add File: notes.txt\n+one\n+two\n*** End Patch\n"}}.dump();
  for (const char* id : {"call_1", "call_2"}) {
    fake.Enqueue(testkit::Reply::Stream({chunk::ToolCall(0, id, "apply_patch", args), chunk::Finish("tool_calls")}));
  }
  fake.Enqueue(testkit::Reply::Text("written"));

  ASSERT_NO_FATAL_FAILURE(start());
  const std::string notes = ws.path() + "/notes.txt";
  // The sheet, once it has risen into place: its "Allow" button.
  auto awaitSheet = [&]() -> QRect {
    for (auto end = std::chrono::steady_clock::now() + kAwait; std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(200ms);
      const QRect seen = AccentBox(ScreenshotX11(x.display), *origin);
      // The panel rises 12 units as it opens: around the button, the
      // screen stops changing once it has.
      if (!seen.isEmpty() && x.AwaitStill(seen.adjusted(-8, -24, 8, 24))) {
        return AccentBox(ScreenshotX11(x.display), *origin);
      }
    }
    return {};
  };

  for (const char* key : {"w", "Return"}) ASSERT_TRUE(PressChordX11(x.display, {key}));
  ASSERT_TRUE(AwaitChatRequests(fake, 1));
  ASSERT_FALSE(awaitSheet().isEmpty()) << "no approval sheet";
  const QImage asked = ScreenshotX11(x.display);
  for (const char* key : {"space", "Return", "KP_Enter", "y", "e", "s"}) ASSERT_TRUE(PressChordX11(x.display, {key}));
  // Down reaches "Deny"; Enter answers. Keys reach the window in order, so
  // a stray key that had allowed would have written the file by then.
  for (const char* key : {"Down", "Return"}) ASSERT_TRUE(PressChordX11(x.display, {key}));
  ASSERT_TRUE(AwaitChatRequests(fake, 2)) << "Down then Enter did not answer";
  EXPECT_FALSE(std::filesystem::exists(notes)) << "a stray key allowed the change";

  const QRect allow = awaitSheet();
  ASSERT_FALSE(allow.isEmpty()) << "no second approval sheet";
  ASSERT_TRUE(ClickX11(x.display, allow.center().x(), allow.center().y()));
  ASSERT_TRUE(AwaitChatRequests(fake, 3)) << "the click on Allow did not answer";
  for (auto end = std::chrono::steady_clock::now() + kAwait;
       !std::filesystem::exists(notes) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::filesystem::exists(notes));
  if (const char* dir = std::getenv("CORVEL_BINARY_DIR")) asked.save(QString(dir) + "/corvel-xvfb-approval.png");
  ASSERT_TRUE(app->Signal(SIGTERM));
  (void)app->Wait();
}

}  // namespace
}  // namespace corvel::ui
