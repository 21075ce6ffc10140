#include "ui/shell/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/devlog.h"
#include "platform/process.h"

namespace corvel::ui {

namespace {

std::mutex busMu;
std::unique_ptr<platform::Command> busDaemon;  // guarded by busMu

bool Set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// What the daemon prints on `fd` before it serves: its address and a line
// feed, within `limit`; "" when it does not.
std::string ReadAddress(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) continue;
    if (n == 0) return "";
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return "";
    text.append(buf, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::string SessionBusMarkPrefix() { return "CORVEL_SESSION_BUS=" + std::to_string(::getpid()) + "-"; }

void StartOwnSessionBus() {
  if (Set("DBUS_SESSION_BUS_ADDRESS") || !Set("DISPLAY")) return;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st{};
    // The user's own bus, which the library finds by itself.
    if (::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
  }
  int address[2];
  if (::pipe2(address, O_CLOEXEC) != 0) return;
  auto daemon = std::make_unique<platform::Command>(
      "dbus-daemon", std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"});
  // A session of its own: the services it starts on demand end with it.
  daemon->new_session = true;
  constexpr std::string_view markName = "CORVEL_SESSION_BUS=";
  for (auto& e : platform::Environ()) {
    if (!e.starts_with(markName)) daemon->env.push_back(std::move(e));
  }
  daemon->env.push_back(SessionBusMarkPrefix() + "1");
  daemon->inherit = {address[1]};
  const auto started = daemon->Start();
  ::close(address[1]);
  if (!started) {
    ::close(address[0]);
    platform::Devf("app", "no session bus: {}", started.error().Message());
    return;
  }
  const std::string text = ReadAddress(address[0], std::chrono::seconds(10));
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
}

void EndOwnSessionBus() {
  std::unique_ptr<platform::Command> daemon;
  {
    std::lock_guard lock(busMu);
    daemon = std::move(busDaemon);
  }
  if (!daemon) return;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  (void)platform::KillProcessTree(*daemon);
  (void)daemon->Wait();
}

}  // namespace corvel::ui
