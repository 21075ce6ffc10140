#include "remoteapi/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "core/json.h"
#include "kit/udp_probe.h"

namespace corvel::remoteapi {
namespace {

using testkit::UdpProbe;

TEST(Discovery, AProbeIsAnsweredAndAnythingElseIsNot) {
  const std::string fp(64, 'a');
  auto responder = DiscoveryResponder::Start(0, DiscoveryAnswer(fp, "desk one", 47101));
  ASSERT_TRUE(responder) << responder.error().Message();
  const int port = (*responder)->port();
  ASSERT_GT(port, 0);

  auto answer = UdpProbe(port, "corvel?", 5000);
  ASSERT_TRUE(answer);
  // Six members in alphabetical order.
  EXPECT_EQ(*answer, "{\"fingerprint\":\"" + fp +
                         "\",\"name\":\"desk one\",\"port\":47101,\"protocol\":2,\"scheme\":\"https\",\"service\":\"corvel\"}");

  struct Case {
    std::string datagram;
    bool answered;
  };
  const Case cases[] = {
      {"corvel?\n", true},
      {"  corvel?  ", true},
      {"CORVEL?", false},
      {"corvel", false},
      {"", false},
      {std::string(600, ' ') + "corvel?", false},  // longer than a probe may be
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UdpProbe(port, c.datagram, c.answered ? 5000 : 300).has_value(), c.answered) << "[" << c.datagram << "]";
  }
  // It still answers after the refusals, and stops with its owner.
  EXPECT_TRUE(UdpProbe(port, "corvel?", 5000));
  responder->reset();
  EXPECT_FALSE(UdpProbe(port, "corvel?", 300));
}

TEST(Discovery, APortInUseIsAnError) {
  auto first = DiscoveryResponder::Start(0, "{}");
  ASSERT_TRUE(first);
  auto second = DiscoveryResponder::Start((*first)->port(), "{}");
  EXPECT_FALSE(second);
}

TEST(Discovery, PairingLinkEscapesEachMemberAsAFormValue) {
  const std::string link = PairingLink(std::string(64, 'f'), {"192.168.1.5", "10.0.0.2"}, "0123456789abcdef",
                                       "Ann's PC+1", 47102, std::string(32, '9'));
  EXPECT_EQ(link, "corvel://pair?f=" + std::string(64, 'f') + "&h=192.168.1.5%2C10.0.0.2&i=0123456789abcdef" +
                      "&n=Ann%27s+PC%2B1&p=47102&s=" + std::string(32, '9') + "&v=1");
  // Without addresses the member is there, empty.
  EXPECT_NE(PairingLink("f", {}, "i", "n", 1, "s").find("&h=&i="), std::string::npos);
}

TEST(Discovery, AddressesForTheLink) {
  struct Case {
    const char* what;
    std::string preferred;
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"only loopback and link-local", "",
       {{"lo", "127.0.0.1", true, true}, {"eth0", "169.254.3.4"}, {"eth0", "fe80::1"}},
       {}},
      {"six addresses: four, the preferred first", "192.168.1.9",
       {{"eth0", "192.168.1.2"}, {"eth0", "192.168.1.3"}, {"eth1", "192.168.1.9"}, {"eth1", "10.0.0.4"},
        {"wlan0", "10.0.0.5"}, {"wlan0", "10.0.0.6"}},
       {"192.168.1.9", "192.168.1.2", "192.168.1.3", "10.0.0.4"}},
      {"bridges, down and loopback interfaces skipped", "",
       {{"docker0", "172.17.0.1"}, {"br-1a2b", "172.18.0.1"}, {"veth9", "10.1.1.1"}, {"virbr0", "192.168.122.1"},
        {"eth2", "10.2.2.2", false}, {"lo", "127.0.0.1", true, true}, {"lo:1", "10.3.3.3", true, true},
        {"eth0", "::ffff:192.168.5.5"}, {"eth0", "2001:db8::1"}},
       {"192.168.5.5"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PickAddresses(c.preferred, c.interfaces), c.want) << c.what;
  // The real computer's list keeps the rules.
  auto mine = LocalAddresses();
  EXPECT_LE(mine.size(), 4u);
  for (const auto& a : mine) EXPECT_FALSE(a.starts_with("127.")) << a;
}

TEST(Discovery, FingerprintCheckShowsFourGroupsOfFour) {
  EXPECT_EQ(FingerprintCheck("0a1b2c3d4e5f6a7b8c9d" + std::string(44, '0')), "0A1B 2C3D 4E5F 6A7B");
  EXPECT_EQ(FingerprintCheck("abcdef"), "ABCD EF");
  EXPECT_EQ(FingerprintCheck(""), "");
}

}  // namespace
}  // namespace corvel::remoteapi
