#include "browser/devtools.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::browser {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The browser's side of a pipe transport: what the test writes arrives as
// the browser's output, what the transport sends is read here.
struct PipePeer {
  int commands[2] = {-1, -1};  // the transport writes [1], the browser reads [0]
  int answers[2] = {-1, -1};   // the browser writes [1], the transport reads [0]
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> received;
  std::vector<std::string> closes;
  std::unique_ptr<DevToolsTransport> transport;

  PipePeer() {
    EXPECT_EQ(::pipe2(commands, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(answers, O_CLOEXEC), 0);
    transport = NewPipeTransport(
        commands[1], answers[0],
        [this](std::string m) {
          std::lock_guard lock(mu);
          received.push_back(std::move(m));
          cv.notify_all();
        },
        [this](const std::string& why) {
          std::lock_guard lock(mu);
          closes.push_back(why);
          cv.notify_all();
        });
  }
  ~PipePeer() {
    transport.reset();
    for (int fd : {commands[0], answers[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Write(std::string_view bytes) { ASSERT_EQ(::write(answers[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  bool Await(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, ready);
  }
  // Reads what the transport sent until `n` bytes arrived.
  std::string Read(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[256];
      const ssize_t got = ::read(commands[0], buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, std::size_t(got));
    }
    return out;
  }
};

TEST(DevToolsPipe, MessagesAreSplitAtNulBytesWhateverTheReadsBring) {
  PipePeer peer;
  peer.Write("{\"id\":1}\0{\"method\":\"a\"}\0{\"par"s);
  peer.Write("ams\":{}}\0"s);
  peer.Write("\0"s);  // an empty message is still one
  ASSERT_TRUE(peer.Await([&] { return peer.received.size() == 4; }));
  EXPECT_EQ(peer.received, (std::vector<std::string>{"{\"id\":1}", "{\"method\":\"a\"}", "{\"params\":{}}", ""}));

  // What the program sends ends with a NUL, in the order it was queued.
  ASSERT_TRUE(peer.transport->Send("{\"id\":2}"));
  ASSERT_TRUE(peer.transport->Send(std::string(100'000, 'x')));
  EXPECT_EQ(peer.Read(9), "{\"id\":2}\0"s);
  const std::string big = peer.Read(100'001);
  EXPECT_EQ(big.size(), 100'001u);
  EXPECT_EQ(big.back(), '\0');
  EXPECT_TRUE(peer.closes.empty());
}

TEST(DevToolsPipe, TheBrowserClosingItsEndEndsTheTransportOnce) {
  PipePeer peer;
  peer.Write("{\"id\":1}\0{\"unfinished"s);
  ::close(peer.answers[1]);
  peer.answers[1] = -1;
  ASSERT_TRUE(peer.Await([&] { return !peer.closes.empty(); }));
  EXPECT_EQ(peer.received, std::vector<std::string>{"{\"id\":1}"}) << "a message without its NUL is not one";
  EXPECT_EQ(peer.closes, std::vector<std::string>{"the browser closed its DevTools pipe"});
  EXPECT_FALSE(peer.transport->Send("{}"));
  peer.transport->Close();
  EXPECT_EQ(peer.closes.size(), 1u);
}

// A browser that quit while a command was on its way: the command's caller
// learns that the connection closed, and the program gets no SIGPIPE.
TEST(DevToolsPipe, ACallToABrowserThatQuitFailsAsClosed) {
  int commands[2], answers[2];
  ASSERT_EQ(::pipe2(commands, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  ::close(commands[0]);  // the browser's read end: writes now fail with EPIPE
  auto conn = DevToolsConn::Pipe(commands[1], answers[0]);
  auto res = conn->Call(core::Context().WithTimeout(30s), "Browser.getVersion");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "DevTools connection closed");
  EXPECT_FALSE(conn->Alive());
  ::close(answers[1]);
}

}  // namespace
}  // namespace corvel::browser
