/*
 * Starts an Xvfb process and learns its display over a pipe: the child writes the number, and the
 * constructor reads one line of it within the limit. Standard error gathers in log_ under mu_,
 * where a failed start leaves its message too. The destructor sends SIGTERM and then waits, but
 * only for a server that did start.
 */
#include "kit/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "platform/process.h"

namespace corvel::testkit {

Xvfb::Xvfb(const std::string& geometry, std::chrono::milliseconds limit) {
  int number[2];
  if (::pipe2(number, O_CLOEXEC) != 0) return;
  // The server writes the display number on descriptor 3 once it takes
  // connections.
  server_ = std::make_unique<platform::Command>(
      "Xvfb", std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten", "tcp",
                                       "-noreset"});
  server_->inherit = {number[1]};
  server_->on_stderr = [this](std::string_view chunk) {
    std::lock_guard lock(mu_);
    log_.append(chunk);
  };
  const auto started = server_->Start();
  ::close(number[1]);
  if (!started) {
    ::close(number[0]);
    std::lock_guard lock(mu_);
    log_ += started.error().Message();
    return;
  }
  const std::string n = platform::ReadLine(number[0], limit);
  ::close(number[0]);
  // Only a line of digits counts: "99" gives ":99", and an empty line leaves ok() false.
  if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) display_ = ":" + n;
}

Xvfb::~Xvfb() {
  if (!server_ || !server_->Started()) return;
  (void)server_->Signal(SIGTERM);
  (void)server_->Wait();
}

pid_t Xvfb::pid() const { return server_ ? server_->Pid() : 0; }

std::string Xvfb::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace corvel::testkit
