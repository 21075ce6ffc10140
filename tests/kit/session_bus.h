// A private session bus (dbus-daemon) for the life of the object, with the
// services it starts on demand (the accessibility bus);
// DBUS_SESSION_BUS_ADDRESS points at it meanwhile. A test that shows
// windows on an X server of its own needs one: without it, the first
// client that asks for the bus on that display launches a daemon that
// outlives the test.
#pragma once

#include <memory>
#include <string>

#include "kit/temp_dir.h"

namespace corvel::platform {
class Command;
}

namespace corvel::testkit {

class SessionBus {
 public:
  // The address is set before the daemon starts, so that the services it
  // starts and every client (Qt included) use this one.
  SessionBus();
  // Ends the daemon with every process it started, and unsets the address.
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The daemon takes connections.
  bool ok() const { return up_; }

 private:
  TempDir dir_;
  std::unique_ptr<platform::Command> daemon_;
  bool up_ = false;
};

}  // namespace corvel::testkit
