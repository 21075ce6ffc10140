#include "remoteapi/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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
  // Each from an address of its own: a sender gets one answer a second.
  int source = 2;
  auto from = [&source] { return "127.0.0." + std::to_string(source++); };
  for (const auto& c : cases) {
    EXPECT_EQ(UdpProbe(port, c.datagram, c.answered ? 5000 : 300, from().c_str()).has_value(), c.answered)
        << "[" << c.datagram << "]";
  }
  // It still answers after the refusals, and stops with its owner.
  EXPECT_TRUE(UdpProbe(port, "corvel?", 5000, from().c_str()));
  responder->reset();
  EXPECT_FALSE(UdpProbe(port, "corvel?", 300, from().c_str()));
}

// Answers every datagram waiting on `fd` without blocking: their sizes.
std::vector<std::size_t> Drain(int fd) {
  std::vector<std::size_t> sizes;
  char buf[2048];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return sizes;
    sizes.push_back(static_cast<std::size_t>(n));
  }
}

// Probes again every 200 ms until one is answered (a sender whose answer
// the limits held back gets one later): the answer.
std::optional<std::string> ProbeUntilAnswered(int port, const char* source) {
  for (int i = 0; i < 50; ++i) {
    if (auto answer = UdpProbe(port, "corvel?", 200, source)) return answer;
  }
  return std::nullopt;
}

// A flood of probes, from one sender or from many, gets a few answers,
// each at most a fixed multiple of the probe's size; a long host name is
// shortened to keep that bound; a later probe is still answered.
TEST(Discovery, AFloodOfProbesGetsFewSmallAnswers) {
  const std::string fp(64, 'a');
  const std::string longName(200, 'n');
  auto responder = DiscoveryResponder::Start(0, DiscoveryAnswer(fp, longName, 47101));
  ASSERT_TRUE(responder) << responder.error().Message();
  const int port = (*responder)->port();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  auto send = [&](int fd, std::string_view probe) {
    return ::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(probe.size());
  };

  // 2,000 probes from one address (two sockets of it) in well under a
  // second. The datagrams are read in order: once a probe sent after them
  // is answered, every answer to them has arrived.
  const int one = testkit::UdpSocketFrom("127.0.0.3");
  const int same = testkit::UdpSocketFrom("127.0.0.3");
  ASSERT_GE(one, 0);
  ASSERT_GE(same, 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(send(one, "corvel?"));
    ASSERT_TRUE(send(same, "corvel?\n"));
  }
  ASSERT_TRUE(ProbeUntilAnswered(port, "127.0.0.4"));
  std::vector<std::size_t> sizes = Drain(one);
  for (std::size_t n : Drain(same)) sizes.push_back(n);
  EXPECT_GE(sizes.size(), 1u);
  EXPECT_LE(sizes.size(), 3u);
  for (std::size_t n : sizes) EXPECT_LE(n, kDiscoveryAmplification * 7);
  ::close(one);
  ::close(same);

  // One probe each from 100 addresses: at most the limit of a second
  // answered, and not more than one a second had passed per second.
  std::vector<int> many;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    many.push_back(testkit::UdpSocketFrom(("127.0.1." + std::to_string(i + 1)).c_str()));
    ASSERT_GE(many.back(), 0);
    ASSERT_TRUE(send(many.back(), "corvel?"));
  }
  auto answer = ProbeUntilAnswered(port, "127.0.0.5");
  ASSERT_TRUE(answer);
  EXPECT_LE(answer->size(), kDiscoveryAmplification * 7);
  EXPECT_NE(answer->find("\"name\":\"nnnn"), std::string::npos) << *answer;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::size_t answered = 0;
  for (int fd : many) {
    answered += Drain(fd).size();
    ::close(fd);
  }
  EXPECT_GE(answered, 1u);
  EXPECT_LE(answered, kDiscoveryAnswersPerSecond * static_cast<std::size_t>(seconds.count() + 1));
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
