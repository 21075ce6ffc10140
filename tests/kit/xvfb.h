// An X server (Xvfb) of a test's or benchmark's own. The server picks a free
// display number itself and names it (-displayfd), so that servers started
// at once, here or by other programs, never race for one number.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace corvel::platform {
class Command;
}

namespace corvel::testkit {

class Xvfb {
 public:
  // Starts the server with one screen of `geometry` (as "1280x800x24") and
  // waits up to `limit` for it to take connections. -noreset: by default the
  // server resets each time its last client leaves, and a program that
  // connects during the reset fails to start.
  explicit Xvfb(const std::string& geometry = "1280x800x24",
                std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Stops the server and waits for it.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // The server takes connections on display().
  bool ok() const { return !display_.empty(); }
  // ":<number>"; empty when the server did not start.
  const std::string& display() const { return display_; }
  pid_t pid() const;
  // What the server wrote to its standard error.
  std::string log() const;

 private:
  std::unique_ptr<platform::Command> server_;
  std::string display_;
  mutable std::mutex mu_;
  std::string log_;  // under mu_
};

}  // namespace corvel::testkit
