// What a process holds open, read from /proc, and sockets held open the
// way a careless library would (not close-on-exec): a test starts a child
// while they are open and checks that none of them reached it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

namespace corvel::testkit {

// Whether `target` is a file the dynamic loader opens while a program
// starts (its cache or a shared library), and closes before main runs.
inline bool LoaderFile(const std::string& target) {
  return target == "/etc/ld.so.cache" || target.ends_with(".so") || target.find(".so.") != std::string::npos;
}

// Each descriptor of process `pid` with what it refers to ("socket:[123]",
// "/dev/null", "pipe:[45]"), once the dynamic loader of a program just
// started holds none of its files (at most 10 s).
inline std::map<int, std::string> DescriptorsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (int tries = 0;; ++tries) {
    std::map<int, std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[512];
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0) out[std::atoi(e->d_name)] = std::string(target, static_cast<std::size_t>(n));
    }
    ::closedir(d);
    if (tries == 1000 || std::none_of(out.begin(), out.end(), [](const auto& fd) { return LoaderFile(fd.second); })) {
      return out;
    }
    ::usleep(10000);
  }
}

// The descriptor numbers of `pid`, as "0 1 2".
inline std::string DescriptorNumbersOf(pid_t pid) {
  std::string out;
  for (const auto& [fd, target] : DescriptorsOf(pid)) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

// A listening TCP socket on loopback and a connection to it (both ends),
// opened without close-on-exec, as the network library does.
class LeakySockets {
 public:
  LeakySockets() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    accepted_ = ::accept(listener_, nullptr, nullptr);
  }
  ~LeakySockets() {
    for (int fd : {listener_, client_, accepted_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LeakySockets(const LeakySockets&) = delete;
  LeakySockets& operator=(const LeakySockets&) = delete;

  bool ok() const { return listener_ >= 0 && client_ >= 0 && accepted_ >= 0; }
  // Which of the three process `pid` holds, by what it refers to ("" when
  // none).
  std::string HeldBy(pid_t pid) const {
    const auto mine = DescriptorsOf(::getpid());
    const auto theirs = DescriptorsOf(pid);
    std::string held;
    for (int fd : {listener_, client_, accepted_}) {
      const auto it = mine.find(fd);
      if (it == mine.end()) continue;
      const bool found = std::any_of(theirs.begin(), theirs.end(), [&](const auto& t) { return t.second == it->second; });
      if (found) held += it->second + " ";
    }
    return held;
  }

 private:
  int listener_ = -1, client_ = -1, accepted_ = -1;
};

// A connection to a port of 127.0.0.1, held open while it lives.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace corvel::testkit
