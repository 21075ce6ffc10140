/*
 * Runs a private dbus-daemon for this process. The start makes a folder for the socket, launches
 * the daemon, reads its address from a pipe and exports it; only then do daemon and folder move
 * into the globals. The end takes both out again, so the two functions share nothing but these
 * globals and the environment variable.
 */
#include "ui/shell/session_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/devlog.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace corvel::ui {

namespace {

std::mutex busMu;
std::unique_ptr<platform::Command> busDaemon;  // guarded by busMu
// The folder of the daemon's socket, removed with the daemon: a daemon that
// is killed leaves its socket file behind.
std::optional<platform::PrivateFolder> busFolder;  // guarded by busMu

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

// The closing hyphen keeps process ids apart: the prefix for 42 ends in "42-" and so does not
// match a mark of process 421.
std::string SessionBusMarkPrefix() { return "CORVEL_SESSION_BUS=" + std::to_string(::getpid()) + "-"; }

std::string SessionBusFolderPrefix() { return platform::TempDir() + "/corvel-bus-" + std::to_string(::getpid()) + "-"; }

void StartOwnSessionBus() {
  if (Set("DBUS_SESSION_BUS_ADDRESS") || !Set("DISPLAY")) return;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st{};
    // The user's own bus, which the library finds by itself.
    if (::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
  }
  auto folder = platform::PrivateFolder::Make("corvel-bus-" + std::to_string(::getpid()) + "-");
  if (!folder) {
    platform::Devf("app", "no session bus: {}", folder.error().Message());
    return;
  }
  int address[2];
  if (::pipe2(address, O_CLOEXEC) != 0) return;
  auto daemon = std::make_unique<platform::Command>(
      "dbus-daemon", std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                              "--address=unix:dir=" + folder->path(), "--print-address=3"});
  // A session of its own: the services it starts on demand end with it.
  daemon->new_session = true;
  constexpr std::string_view markName = "CORVEL_SESSION_BUS=";
  // A mark inherited from the parent environment is dropped, so the daemon carries just this
  // process's own, such as CORVEL_SESSION_BUS=4242-1.
  for (auto& e : platform::Environ()) {
    if (!e.starts_with(markName)) daemon->env.push_back(std::move(e));
  }
  daemon->env.push_back(SessionBusMarkPrefix() + "1");
  // The daemon is told to print its address to descriptor 3, so the pipe's write end must arrive
  // in the child under that number.
  daemon->inherit = {address[1]};
  // The parent closes its write end right after the start: while it stayed open, a daemon that
  // died early would not bring end of file to the read below.
  const auto started = daemon->Start();
  ::close(address[1]);
  if (!started) {
    ::close(address[0]);
    platform::Devf("app", "no session bus: {}", started.error().Message());
    return;
  }
  const std::string text = platform::ReadLine(address[0], std::chrono::seconds(10));
  ::close(address[0]);
  if (text.empty()) {
    platform::Devf("app", "no session bus: the daemon gave no address");
    (void)platform::KillProcessTree(*daemon);
    (void)daemon->Wait();
    return;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", text.c_str(), 1);
  std::lock_guard lock(busMu);
  busDaemon = std::move(daemon);
  busFolder = std::move(*folder);
}

void EndOwnSessionBus() {
  std::unique_ptr<platform::Command> daemon;
  std::optional<platform::PrivateFolder> folder;
  {
    // Both are moved out under the lock and ended outside it, so a second caller finds no daemon
    // and returns at once.
    std::lock_guard lock(busMu);
    daemon = std::move(busDaemon);
    folder = std::move(busFolder);
    // A moved-from optional still counts as holding a value; the reset makes it empty.
    busFolder.reset();
  }
  // Without a daemon of our own the address variable is left alone, as it may name the user's bus.
  if (!daemon) return;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  (void)platform::KillProcessTree(*daemon);
  (void)daemon->Wait();
  // The socket goes with its folder.
  folder.reset();
}

}  // namespace corvel::ui
