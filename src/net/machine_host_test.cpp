#include "net/machine_host.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::net {
namespace {

// An IPv4 address of a non-loopback interface of this machine, or "".
std::string InterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST(MachineHost, AcceptsAddressesAndOnlyTheMachinesWholeNames) {
  MachineHost machine;
  const std::string name = HostName();
  const std::string label = name.substr(0, name.find('.'));
  struct Case {
    std::string host;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"", false},
      {" ", false},
      {"127.0.0.1", true},
      {"127.0.0.1:47101", true},
      {"127.8.9.10:1", true},
      {"[::1]:47101", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"localhost:47101", true},
      {"LOCALHOST.", true},
      {label, true},
      {label + ":47101", true},
      {label + ".local", true},
      {label + ".local.:47101", true},
      {name, true},
      // A name that only begins with the machine's is anyone's domain.
      {label + ".lan:8443", false},
      {label + ".evil.example", false},
      {label + ".local.evil.example", false},
      {"rebound.example", false},
      {"rebound.example:47101", false},
      {"localhost.rebound.example", false},
      {"x" + label, false},
      {"[::1", false},
      {"[rebound.example]", false},
      // Addresses the machine does not hold, as a forwarded port or a VPN
      // gives them: no page can be rebound under an address.
      {"192.0.2.1", true},
      {"203.0.113.7:47101", true},
      {"[2001:db8::1]:443", true},
      {"[fe80::1%25eth0]", true},
  };
  if (const std::string own = InterfaceAddress(); !own.empty()) {
    cases.push_back({own, true});
    cases.push_back({own + ":47101", true});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(machine.Accepts(c.host), c.accepted) << c.host;
  }
}

}  // namespace
}  // namespace corvel::net
