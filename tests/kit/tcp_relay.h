// A TCP relay on loopback in front of another address, standing in for a
// network that changes under open connections: once frozen, the
// connections it carries stop passing bytes in both directions but stay
// open (nothing is closed or reset, as when a laptop changes networks),
// while connections made afterwards are carried as usual. Given a rate, it
// stands in for a slow link instead: it reads the server's side through a
// small receive buffer at that many bytes a second.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvel::testkit {

class TcpRelay {
 public:
  // Relays to 127.0.0.1:`port`; with `downRate`, passes at most that many
  // bytes a second from the server to the client.
  explicit TcpRelay(int port, std::size_t downRate = 0) : target_(port), downRate_(downRate) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      return;
    }
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    accepter_ = std::thread([this] { Accept(); });
  }

  ~TcpRelay() {
    if (accepter_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      accepter_.join();
    }
    {
      std::lock_guard lock(mu_);
      for (auto& link : links_) link->thread.join();
    }
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Every connection open now goes silent for good; later ones are not.
  void Freeze() {
    std::lock_guard lock(mu_);
    for (auto& link : links_) link->frozen = true;
  }

  // How many connections the relay has accepted.
  int Accepted() const { return accepted_.load(); }

  std::string address;  // host:port of the relay

 private:
  struct Link {
    std::atomic<bool> frozen{false};
    std::thread thread;
  };

  void Accept() {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) >= 0 && (p[1].revents & POLLIN) == 0) {
      if ((p[0].revents & POLLIN) == 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (downRate_ > 0) {
        // The slow link holds little in flight: the server's socket waits
        // on it.
        int small = 4096;
        ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mu_);
      auto link = std::make_unique<Link>();
      Link* l = link.get();
      link->thread = std::thread([this, l, client, server] { Pump(*l, client, server); });
      links_.push_back(std::move(link));
    }
  }

  // Copies bytes both ways until either side closes or the relay stops; a
  // frozen link reads nothing more but keeps both sockets open.
  void Pump(Link& link, int client, int server) {
    char buf[16384];
    const auto start = std::chrono::steady_clock::now();
    std::size_t down = 0;  // bytes passed to the client
    for (;;) {
      const bool frozen = link.frozen.load();
      // What the rate allows from the server now (all without a rate).
      std::size_t allowed = sizeof buf;
      if (downRate_ > 0) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto due = static_cast<std::size_t>(seconds * double(downRate_));
        allowed = std::min(sizeof buf, due > down ? due - down : 0);
      }
      pollfd p[3] = {{client, short(frozen ? 0 : POLLIN), 0},
                     {server, short(frozen || allowed == 0 ? 0 : POLLIN), 0},
                     {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, frozen ? -1 : allowed == 0 ? 10 : 50) < 0 && errno != EINTR) break;
      if (p[2].revents & POLLIN) break;
      if (frozen) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || (i == 1 && allowed == 0)) continue;
        const ssize_t n = ::read(p[i].fd, buf, i == 1 ? allowed : sizeof buf);
        if (n <= 0) {
          closed = true;
          break;
        }
        if (i == 1) down += std::size_t(n);
        const int to = i == 0 ? server : client;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(to, buf + sent, std::size_t(n - sent));
          if (w <= 0) {
            closed = true;
            break;
          }
          sent += w;
        }
      }
      if (closed) break;
    }
    ::close(client);
    ::close(server);
  }

  const int target_;
  const std::size_t downRate_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Link>> links_;
  std::thread accepter_;
};

}  // namespace corvel::testkit
