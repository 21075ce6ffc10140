// One UDP datagram to a loopback port and the answer, as a phone's
// discovery probe sends and reads it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::testkit {

// A UDP socket bound to a loopback address of 127.0.0.0/8 (any port):
// probes from it come from that address. -1 when it cannot be made.
inline int UdpSocketFrom(const char* source) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `datagram` from `source` (a loopback address) to 127.0.0.1:`port`
// and waits up to `waitMs` for an answer; none arrived: nullopt.
inline std::optional<std::string> UdpProbe(int port, std::string_view datagram, int waitMs,
                                           const char* source = "127.0.0.1") {
  int fd = UdpSocketFrom(source);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::optional<std::string> out;
  if (::poll(&p, 1, waitMs) == 1) {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out = std::string(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace corvel::testkit
