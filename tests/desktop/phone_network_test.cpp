// The phone server as the network meets it: connections from one address
// are capped before TLS, bodies of clients that have not paired are small,
// event streams hold no thread, and the guard names the phone so that one
// phone's requests are capped and ended apart from another's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/phone_client.h"
#include "desktop/program.h"
#include "kit/framing_cases.h"
#include "kit/tls_client.h"

namespace corvel::ui {
namespace {

using desktoptest::PhoneAnswer;
using desktoptest::PhoneClient;
using desktoptest::Program;
using desktoptest::WaitFor;
using core::OrderedJson;

// A TCP connection from `from` (a loopback address) that sends nothing.
int IdleConnection(const char* from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection (end of stream or reset).
bool Closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
};

TEST(DesktopPhoneNetwork, OneAddressFullOfIdleConnectionsLeavesAPairedPhoneServed) {
  Program p;
  const std::string token = p.pairPhone("Pixel");
  PhoneServer* server = p.phone();
  ASSERT_NE(server, nullptr);
  // Another host of the network opens connections and sends nothing.
  constexpr int kHeld = 300;
  Fds held;
  for (int i = 0; i < kHeld; ++i) {
    int fd = IdleConnection("127.0.0.2", server->port());
    ASSERT_GE(fd, 0) << i;
    held.fds.push_back(fd);
  }
  // Past its cap the address's connections are closed at once, before TLS.
  auto closed = [&] {
    int n = 0;
    for (int fd : held.fds) n += Closed(fd);
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return closed() >= kHeld - 256; })) << closed();
  // The paired phone is served meanwhile.
  PhoneClient phone(server->port(), server->fingerprint(), token);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(phone.get("/api/state").status, 200) << i;
}

TEST(DesktopPhoneNetwork, RoutesBeforePairingTakeOnlySmallBodies) {
  Program p;
  PhoneClient anon(p.phone()->port(), p.phone()->fingerprint());
  // A pairing request with 17 KiB of padding is cut short and unreadable;
  // the same request without it is read.
  const std::string pad(17 * 1024, 'a');
  PhoneAnswer big = anon.post("/api/pair", {{"device", "Tablet"}, {"pad", pad}});
  EXPECT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(big.error(), "Invalid request");
  PhoneAnswer small = anon.post("/api/pair", {{"device", "Tablet"}});
  EXPECT_EQ(small.status, 200) << small.body;
}

TEST(DesktopPhoneNetwork, RefusesBodiesWhoseEndTheTransferEncodingLeavesUnknown) {
  Program p;
  const std::string address = "127.0.0.1:" + std::to_string(p.phone()->port());
  int from = 60;  // an address per row: pairings are capped per address
  for (const auto& c : testkit::FramingCases("/api/pair", address, R"({"device":"Tablet"})", "/api/state")) {
    SCOPED_TRACE(c.name);
    // The client waits on a thread of its own: the phone's handlers wait
    // for this thread's event loop.
    auto sent = std::async(std::launch::async, [&, source = "127.0.0." + std::to_string(from++)] {
      testkit::TlsClient client(address, source);
      const bool ok = client.ok() && client.Send(c.request);
      const bool closed = ok && client.Closed(std::chrono::seconds(10));
      // One pairing waits at a time: the later ones are read and refused.
      return ok ? testkit::FramingFault(c, client.Received(), closed, {200, 429}) : std::string("no connection");
    });
    while (sent.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    EXPECT_EQ(sent.get(), "");
  }
}

TEST(DesktopPhoneNetwork, EventStreamsHoldNoThreadAndAreCappedPerPhone) {
  Program p;
  const std::string busy = p.pairPhone("Busy"), other = p.pairPhone("Other");
  PhoneServer* server = p.phone();
  ASSERT_NE(server, nullptr);
  // One phone opens as many streams as one device may hold.
  std::vector<std::unique_ptr<PhoneClient>> streams;
  for (int i = 0; i < 64; ++i) {
    streams.push_back(std::make_unique<PhoneClient>(server->port(), server->fingerprint(), busy));
    ASSERT_TRUE(streams.back()->openEvents()) << i;
  }
  EXPECT_EQ(server->serving().streams, 64u);
  EXPECT_EQ(server->serving().long_handlers, 0u) << "no stream holds a worker thread";
  EXPECT_EQ(server->subscribers(), 64u);
  // A further stream of that phone is refused, while its other requests keep
  // their room; another phone on the same address is served.
  PhoneClient extra(server->port(), server->fingerprint(), busy);
  EXPECT_FALSE(extra.openEvents());
  EXPECT_EQ(extra.status(), 429);
  PhoneClient more(server->port(), server->fingerprint(), busy);
  EXPECT_EQ(more.get("/api/state").status, 200);
  PhoneClient second(server->port(), server->fingerprint(), other);
  EXPECT_EQ(second.get("/api/state").status, 200);
  ASSERT_TRUE(second.openEvents());
  // An event reaches every stream.
  server->chatsChanged();
  for (auto& s : streams) EXPECT_TRUE(s->waitEvent("chats").has_value());
  EXPECT_EQ(server->subscribers(), 65u) << "the refused stream left no subscriber";
  EXPECT_TRUE(second.waitEvent("chats").has_value());
  // Streams a phone closes leave the server.
  streams.clear();
  EXPECT_TRUE(WaitFor([&] { return server->serving().streams == 1; })) << server->serving().streams;
}

}  // namespace
}  // namespace corvel::ui
