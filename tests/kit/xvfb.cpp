#include "kit/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "platform/process.h"

namespace corvel::testkit {

namespace {

// The first line written on `fd` within `limit`; "" when none comes (the
// writer ended or the time ran out).
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) continue;
    if (n == 0) return "";
    char buf[64];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return "";
    text.append(buf, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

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
  const std::string n = ReadLine(number[0], limit);
  ::close(number[0]);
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
