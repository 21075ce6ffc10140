/*
 * Decides whether a Host value is an address, localhost or a name of this machine. The text is
 * trimmed, cut to its host part and tried as an address, then lower-cased and compared with
 * localhost. Only a name still undecided takes the lock and is compared with the cached host name,
 * which a miss may reread.
 */
#include "net/machine_host.h"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace corvel::net {

namespace {

namespace ip = boost::asio::ip;

// Whether a Host's host part spells an address ("127.0.0.1", "[::1]",
// "[fe80::1%25eth0]").
bool IsAddress(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The zone goes before parsing, so "fe80::1%25eth0" is judged as "fe80::1" whatever interface it
  // names.
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  boost::system::error_code ec;
  (void)ip::make_address(std::string(host), ec);
  return !ec;
}

// The host part of a Host value: "[v6]" stays bracketed; ":port" goes.
std::string_view HostPart(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  auto colon = host.find(':');
  // Exactly one colon marks a port: "build1:80" gives "build1", while "::1" has a second colon and
  // stays whole.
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

// The caller holds mu_.
void MachineHost::refreshLocked() {
  char name[256] = {};
  name_.clear();
  if (::gethostname(name, sizeof name - 1) == 0) name_ = Lower(name);
  if (!name_.empty() && name_.back() == '.') name_.pop_back();
  shortName_ = std::string(FirstLabel(name_));
  // Stamped even when gethostname failed, so a failure too is kept for a second before the next
  // try.
  refreshed_ = std::chrono::steady_clock::now();
  read_ = true;
}

bool MachineHost::Accepts(std::string_view host) {
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  if (host.empty()) return false;
  const std::string_view part = HostPart(host);
  if (IsAddress(part)) return true;
  if (part.empty() || part.front() == '[') return false;
  std::string name = Lower(part);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  auto matches = [&] {
    // Without a host name nothing may match: "." is trimmed to an empty name, and ".local" would
    // equal an empty label plus the suffix.
    return !shortName_.empty() && (name == name_ || name == shortName_ || name == shortName_ + ".local");
  };
  std::lock_guard lock(mu_);
  if (read_ && matches()) return true;
  // A host name set since the last look: it is read again, at most once a
  // second.
  if (read_ && std::chrono::steady_clock::now() - refreshed_ < std::chrono::seconds(1)) return false;
  refreshLocked();
  return matches();
}

}  // namespace corvel::net
