#include "remoteapi/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace corvel::remoteapi {
namespace {

constexpr std::size_t kMaxAddresses = 4;

// The IPv4 address a text names, a mapped IPv6 address counting as its
// IPv4 address.
std::optional<in_addr> IPv4Of(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return v4;
  }
  return std::nullopt;
}

void AddAddress(std::vector<std::string>& out, const std::string& text) {
  if (out.size() >= kMaxAddresses) return;
  auto v4 = IPv4Of(text);
  if (!v4) return;
  const std::uint32_t host = ntohl(v4->s_addr);
  if ((host >> 24) == 127) return;               // loopback
  if ((host >> 16) == ((169u << 8) | 254)) return;  // link-local
  if (host == 0) return;
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &*v4, buf, sizeof buf);
  std::string dotted = buf;
  for (const auto& a : out) {
    if (a == dotted) return;
  }
  out.push_back(std::move(dotted));
}

bool VirtualInterface(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"docker", "br-", "veth", "virbr", "vmnet",
                                                   "vboxnet", "cni", "podman", "lxc", "lxd"};
  for (auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// The local address the system picks for a datagram to a documentation
// address; no datagram is sent.
std::string PreferredAddress() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      out = AddressText(reinterpret_cast<sockaddr*>(&local));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

bool IsDiscoveryProbe(std::string_view datagram) { return core::TrimSpace(datagram) == kDiscoveryProbe; }

std::string DiscoveryAnswer(std::string_view fingerprint, std::string_view name, int port) {
  const std::size_t limit = kDiscoveryAmplification * kDiscoveryProbe.size();
  for (;;) {
    // core::Json keeps its keys sorted: the answer's members are written in
    // alphabetical order.
    core::Json j = core::Json::object();
    j["fingerprint"] = std::string(fingerprint);
    j["name"] = std::string(name);
    j["port"] = port;
    j["protocol"] = 2;
    j["scheme"] = "https";
    j["service"] = "corvel";
    std::string answer = j.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    if (answer.size() <= limit || name.empty()) return answer;
    // One character less: continuation bytes go with the byte that leads.
    std::size_t cut = name.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
}

core::Result<std::unique_ptr<DiscoveryResponder>> DiscoveryResponder::Start(int port, std::string answer) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Failure(fmt::format("Discovery socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return core::Failure(fmt::format("UDP port {}: {}", port, std::strerror(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return core::Failure(fmt::format("Discovery wake-up: {}", std::strerror(err)));
  }
  return std::unique_ptr<DiscoveryResponder>(new DiscoveryResponder(fd, wake, ntohs(addr.sin_port), std::move(answer)));
}

DiscoveryResponder::DiscoveryResponder(int fd, int wake, int port, std::string answer)
    : fd_(fd), wake_(wake), port_(port), answer_(std::move(answer)) {
  thread_ = std::jthread([this] { serve(); });
}

DiscoveryResponder::~DiscoveryResponder() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_);
}

void DiscoveryResponder::serve() {
  // One byte more than a probe may have: a datagram that fills it is too long.
  std::array<char, kDiscoveryDatagram + 1> buf{};
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                           &len);
    if (n < 0) continue;
    if (static_cast<std::size_t>(n) > kDiscoveryDatagram) continue;
    if (!IsDiscoveryProbe(std::string_view(buf.data(), static_cast<std::size_t>(n)))) continue;
    if (answer_.size() > kDiscoveryAmplification * static_cast<std::size_t>(n)) continue;
    if (from.ss_family != AF_INET) continue;
    const std::uint32_t address = reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr;
    if (!mayAnswer(address, std::chrono::steady_clock::now())) continue;
    // A failed answer is not retried: the phone probes again.
    ::sendto(fd_, answer_.data(), answer_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), len);
  }
}

bool DiscoveryResponder::mayAnswer(std::uint32_t from, std::chrono::steady_clock::time_point now) {
  while (!answered_.empty() && now - answered_.front().second >= std::chrono::seconds(1)) answered_.pop_front();
  if (answered_.size() >= kDiscoveryAnswersPerSecond) return false;
  for (const auto& [address, at] : answered_) {
    if (address == from) return false;
  }
  answered_.emplace_back(from, now);
  return true;
}

std::string PairingLink(std::string_view fingerprint, const std::vector<std::string>& hosts, std::string_view id,
                        std::string_view name, int port, std::string_view secret) {
  std::string joined;
  for (const auto& h : hosts) {
    if (!joined.empty()) joined += ',';
    joined += h;
  }
  using core::FormEscape;
  return fmt::format("corvel://pair?f={}&h={}&i={}&n={}&p={}&s={}&v=1", FormEscape(fingerprint), FormEscape(joined),
                     FormEscape(id), FormEscape(name), port, FormEscape(secret));
}

std::vector<std::string> PickAddresses(const std::string& preferred, const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> out;
  if (!preferred.empty()) AddAddress(out, preferred);
  for (const auto& i : interfaces) {
    if (VirtualInterface(i.interface) || !i.up || i.loopback) continue;
    AddAddress(out, i.address);
  }
  return out;
}

std::vector<std::string> LocalAddresses() {
  std::vector<InterfaceAddress> interfaces;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr) continue;
      if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
      interfaces.push_back(InterfaceAddress{a->ifa_name ? a->ifa_name : "", AddressText(a->ifa_addr),
                                            (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
  }
  return PickAddresses(PreferredAddress(), interfaces);
}

std::string FingerprintCheck(std::string_view fingerprint) {
  std::string head(fingerprint.substr(0, std::min<std::size_t>(16, fingerprint.size())));
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out;
  for (std::size_t i = 0; i < head.size(); i += 4) {
    if (!out.empty()) out += ' ';
    out += head.substr(i, 4);
  }
  return out;
}

}  // namespace corvel::remoteapi
