// A stand-in for the phone app's side of the native bridge: it listens on
// an abstract Unix socket of a random name, reads one length-framed JSON
// request per connection and answers with the reply its handler gives. It
// records every request. Also a small HTTP endpoint on an abstract socket,
// for the WebView's DevTools side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace corvel::testkit {

// Listens on "@<prefix>-<random>" and runs `serve` for each connection on a
// thread of its own; every thread is joined by the destructor, which first
// requests their stop.
class AbstractListener {
 public:
  using Serve = std::function<void(int fd, std::stop_token stop)>;

  AbstractListener(const std::string& prefix, Serve serve) : serve_(std::move(serve)) {
    std::random_device rd;
    name = prefix + "-" + std::to_string(rd()) + std::to_string(rd());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        accepted.fetch_add(1);
        std::lock_guard lock(mu_);
        conns_.emplace_back([this, c](std::stop_token s) {
          serve_(c, s);
          ::close(c);
        });
      }
    });
  }
  ~AbstractListener() {
    acceptor_.request_stop();
    if (acceptor_.joinable()) acceptor_.join();
    std::list<std::jthread> left;
    {
      std::lock_guard lock(mu_);
      left.swap(conns_);
    }
    left.clear();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  std::string name;
  std::atomic<int> accepted{0};

  // Reads exactly `n` bytes; false when the peer ended first or `stop`.
  static bool ReadFull(int fd, char* out, std::size_t n, const std::stop_token& stop) {
    std::size_t got = 0;
    while (got < n) {
      if (stop.stop_requested()) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t r = ::recv(fd, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
  }

 private:
  Serve serve_;
  int fd_ = -1;
  std::mutex mu_;
  std::list<std::jthread> conns_;
  std::jthread acceptor_;
};

// A process of another user (uid 65534, forked from a test that runs as
// root) that takes the abstract name "@<name>" first, accepts one
// connection and counts the bytes it receives until that connection ends.
class OtherUserSquatter {
 public:
  explicit OtherUserSquatter(std::string name_) : name(std::move(name_)) {
    int ready[2], report[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process has other threads.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      const int c = ::accept(fd, nullptr, nullptr);
      long got = 0;
      char buf[512];
      for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;) got += n;
      (void)!::write(report[1], &got, sizeof got);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    report_ = report[0];
    char r = 0;
    listening_ = pid_ > 0 && ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
  }
  ~OtherUserSquatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  OtherUserSquatter(const OtherUserSquatter&) = delete;
  OtherUserSquatter& operator=(const OtherUserSquatter&) = delete;

  bool listening() const { return listening_; }
  // The bytes its one connection brought, once that connection ended; -1
  // when it reported nothing.
  long Received() {
    long got = -1;
    if (::read(report_, &got, sizeof got) != static_cast<ssize_t>(sizeof got)) return -1;
    return got;
  }

  const std::string name;

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  bool listening_ = false;
};

class FakeBridge {
 public:
  struct Reply {
    Reply(std::string body = "{}", std::optional<std::uint32_t> length = std::nullopt, bool hang = false)
        : body(std::move(body)), length(length), hang(hang) {}
    std::string body;
    std::optional<std::uint32_t> length;  // the length word sent, when not the body's
    bool hang;                            // sends nothing until the connection ends
  };
  // Gets the method and the whole request record.
  using Handler = std::function<Reply(const std::string& method, const core::Json& request)>;

  explicit FakeBridge(Handler handler)
      : handler_(std::move(handler)), listener_("corvel-bridge", [this](int fd, std::stop_token stop) {
          Serve(fd, stop);
        }) {}

  const std::string& name() const { return listener_.name; }
  static std::string Token() { return std::string(64, 't'); }

  std::vector<core::Json> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  void Serve(int fd, const std::stop_token& stop) {
    unsigned char head[4];
    if (!AbstractListener::ReadFull(fd, reinterpret_cast<char*>(head), 4, stop)) return;
    const std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    std::string body(n, '\0');
    if (!AbstractListener::ReadFull(fd, body.data(), n, stop)) return;
    auto parsed = core::Parse(body);
    core::Json request = parsed ? *parsed : core::Json();
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      raw_.push_back(body);
    }
    Reply reply = handler_(request.value("method", ""), request);
    if (reply.hang) {
      char c;
      AbstractListener::ReadFull(fd, &c, 1, stop);
      return;
    }
    const std::uint32_t len = reply.length.value_or(static_cast<std::uint32_t>(reply.body.size()));
    const char word[4] = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                          static_cast<char>(len)};
    AbstractListener::WriteAll(fd, std::string_view(word, 4));
    AbstractListener::WriteAll(fd, reply.body);
  }

  Handler handler_;
  std::mutex mu_;
  std::vector<core::Json> requests_;
  std::vector<std::string> raw_;
  AbstractListener listener_;  // last: its threads stop before the rest goes
};

}  // namespace corvel::testkit
