#include "net/machine_host.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace corvel::net {

namespace {

namespace ip = boost::asio::ip;

// The address a Host's host part spells ("127.0.0.1", "[::1]", a zone
// "%eth0" or "%25eth0" dropped), with v4-mapped IPv6 read as IPv4.
std::optional<ip::address> ParseAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    addr = v6;
  }
  return addr;
}

// The host part of a Host value: "[v6]" stays bracketed; ":port" goes.
std::string_view HostPart(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  auto colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;  // a bare IPv6 address, or no port
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view FirstLabel(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace

void MachineHost::refreshLocked() {
  addresses_.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      if (i->ifa_addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        addresses_.insert(ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string());
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
        addresses_.insert(ip::address_v6(bytes).to_string());
      }
    }
    ::freeifaddrs(list);
  }
  char name[256] = {};
  shortName_.clear();
  if (::gethostname(name, sizeof name - 1) == 0) shortName_ = Lower(FirstLabel(name));
  refreshed_ = std::chrono::steady_clock::now();
  read_ = true;
}

bool MachineHost::Accepts(std::string_view host) {
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  if (host.empty()) return true;
  const std::string_view part = HostPart(host);
  const auto addr = ParseAddress(part);
  if (addr && addr->is_loopback()) return true;
  std::string name;
  if (!addr) {
    if (part.empty() || part.front() == '[') return false;
    name = Lower(part);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (name == "localhost") return true;
  }
  const std::string text = addr ? addr->to_string() : "";
  auto matches = [&] {
    return addr ? addresses_.contains(text) : !shortName_.empty() && FirstLabel(name) == shortName_;
  };
  std::lock_guard lock(mu_);
  if (read_ && matches()) return true;
  // An interface that came up or a name set since the last look: the
  // machine is read again, at most once a second.
  if (read_ && std::chrono::steady_clock::now() - refreshed_ < std::chrono::seconds(1)) return false;
  refreshLocked();
  return matches();
}

}  // namespace corvel::net
