#include "kit/session_bus.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "kit/eventually.h"
#include "platform/process.h"

namespace corvel::testkit {

SessionBus::SessionBus() {
  const std::string socket = dir_ / "bus";
  const std::string address = "unix:path=" + socket;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // A session of its own: ending it ends the services the daemon started,
  // also those that put themselves in groups of their own.
  daemon_ = std::make_unique<platform::Command>(
      "dbus-daemon", std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address});
  daemon_->new_session = true;
  if (!daemon_->Start()) return;
  up_ = Eventually([&] {
    struct stat st{};
    return ::stat(socket.c_str(), &st) == 0;
  }, std::chrono::seconds(10));
}

SessionBus::~SessionBus() {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (!daemon_->Started()) return;
  (void)platform::KillProcessTree(*daemon_);
  (void)daemon_->Wait();
}

}  // namespace corvel::testkit
