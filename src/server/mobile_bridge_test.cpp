/*
 * Tests the bridge client against a fake app on a real socket, plus the loading of its
 * configuration. The fake picks a scripted reply by method name and records the requests it gets,
 * so tests can check both what the client returns and what was sent. Size limits are tried at the
 * last accepted value and one past it. Other tests cover timeouts, cancellation and a listener
 * that runs as another user.
 */
#include "server/mobile_bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <chrono>

#include <gtest/gtest.h>

#include "kit/fake_bridge.h"
#include "kit/temp_dir.h"

namespace corvel::server {
namespace {

using testkit::FakeBridge;
using namespace std::chrono_literals;

// Builds the bridge straight from the fake's name and token, without a configuration file, in the
// shared const form that the handlers take.
std::shared_ptr<const mobileBridge> Connect(const FakeBridge& fake) {
  return std::make_shared<const mobileBridge>(fake.name(), FakeBridge::Token());
}

// The extra "other" member shows that unknown members do not stop the file from loading.
std::string ConfigText(std::string_view socket, std::string_view token) {
  return core::Marshal(core::Json{{"socket", socket}, {"token", token}, {"other", 1}});
}

TEST(MobileBridge, LoadsOnlyAnOwnerOnlyFileWithSaneValues) {
  testkit::TempDir dir;
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;  // empty: loads
  };
  // Each refused row differs from a good one in a single respect: one group bit, a name of 101 or
  // 0 bytes, or a token of 63 or 65.
  const std::vector<Case> cases = {
      {ConfigText("app", std::string(64, 'x')), 0600, ""},
      {ConfigText("app", std::string(64, 'x')), 0640, "The mobile bridge configuration must be an owner-only regular file"},
      {ConfigText(std::string(100, 's'), std::string(64, 'x')), 0600, ""},
      {ConfigText(std::string(101, 's'), std::string(64, 'x')), 0600, "Invalid mobile bridge configuration"},
      {ConfigText("", std::string(64, 'x')), 0600, "Invalid mobile bridge configuration"},
      {ConfigText("app", std::string(63, 'x')), 0600, "Invalid mobile bridge configuration"},
      {ConfigText("app", std::string(65, 'x')), 0600, "Invalid mobile bridge configuration"},
  };
  for (const auto& c : cases) {
    // The mode is set after writing, so the row decides it and not the umask.
    const std::string file = dir.Write("bridge.json", c.text);
    ::chmod(file.c_str(), c.mode);
    auto got = loadMobileBridge(file);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->Token, std::string(64, 'x'));
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_FALSE(loadMobileBridge(dir / "missing.json"));
  ::mkdir((dir / "folder").c_str(), 0700);
  // Mode 0700 has no group or other bits, so it is the file type that gets the folder refused.
  EXPECT_EQ(loadMobileBridge(dir / "folder").error().Message(),
            "The mobile bridge configuration must be an owner-only regular file");
}

TEST(MobileBridge, SendsOneCompactRecordAndReadsTheToolAnswer) {
  FakeBridge fake([](const std::string& method, const core::Json&) {
    if (method == "phone_use") {
      return FakeBridge::Reply{R"({"text":"tapped","images":[{"mime":"image/png","data":"AAA"}],"error":""})"};
    }
    // This answer carries an image as well, so the empty list expected below shows that
    // packageTools drops images, not that none came.
    return FakeBridge::Reply{R"({"text":"installed","images":[{"mime":"image/png","data":"BBB"}]})"};
  });
  auto bridge = Connect(fake);
  core::Context ctx;

  // Spaces and a newline stand outside the strings and one space inside "a b"; only the last may
  // survive.
  auto phone = mobilePhoneHandler(bridge)(ctx, "phone_use", "{ \"action\" : \"tap\",\n \"text\": \"a b\" }");
  ASSERT_TRUE(phone) << phone.error().Message();
  EXPECT_EQ(phone->Text, "tapped");
  ASSERT_EQ(phone->Images.size(), 1u);
  EXPECT_EQ(phone->Images[0].mime, "image/png");
  EXPECT_EQ(phone->Images[0].data, "AAA");

  auto packages = mobilePackageHandler(bridge)(ctx, "install_packages", R"({"packages":["git"]})");
  ASSERT_TRUE(packages);
  EXPECT_EQ(packages->Text, "installed");
  EXPECT_TRUE(packages->Images.empty());

  ASSERT_TRUE(bridge->call(ctx, "browser_clear", std::nullopt, nullptr));
  auto raw = fake.Raw();
  // One record each for the phone tool, the package tool and browser_clear.
  ASSERT_EQ(raw.size(), 3u);
  // Members in order, the arguments compacted with their strings intact.
  EXPECT_EQ(raw[0], R"({"token":")" + FakeBridge::Token() +
                        R"(","method":"phone_use","arguments":{"action":"tap","text":"a b"}})");
  EXPECT_EQ(raw[2], R"({"token":")" + FakeBridge::Token() + R"(","method":"browser_clear","arguments":null})");

  // Arguments that are not JSON never reach the app.
  EXPECT_FALSE(bridge->call(ctx, "phone_use", "{nope", nullptr));
  // Still three: compactJSON refuses the text before call dials.
  EXPECT_EQ(fake.Raw().size(), 3u);
}

TEST(MobileBridge, FramesAreBoundedBothWays) {
  // {"v":"…"} of exactly 64 MiB.
  std::string big(64u * 1024 * 1024 - 8, 'x');
  FakeBridge fake([&](const std::string& method, const core::Json&) {
    if (method == "empty") return FakeBridge::Reply{"", 0u};
    // One byte past the limit, refused from the header alone with no body needed.
    if (method == "huge") return FakeBridge::Reply{"", 64u * 1024 * 1024 + 1};
    // The text around `big` takes 6 bytes before and 2 after, which fills the 8 left free, so the
    // body is exactly kMaxAnswer and must be accepted.
    if (method == "biggest") return FakeBridge::Reply{R"({"v":")" + big + R"("})"};
    if (method == "failed") return FakeBridge::Reply{R"({"error":"The phone said no"})"};
    // Close always sends the method "terminal_native", so it needs its own match here; the
    // "boolean" passed to Close below is only a terminal id.
    if (method == "boolean" || method == "terminal_native") return FakeBridge::Reply{"true"};
    // Announces 10 bytes but supplies 2, so the client meets the end of the stream inside the
    // body.
    if (method == "short") return FakeBridge::Reply{"{}", 10u};
    return FakeBridge::Reply{R"({"error":"","value":7})"};
  });
  auto bridge = Connect(fake);
  core::Context ctx;

  // The record around the arguments: {"token":"<64>","method":"m","arguments":…}
  const std::size_t overhead = std::string(R"({"token":"","method":"m","arguments":})").size() + 64;
  // The fixed text is 38 bytes and the token 64, so overhead is 102. For a total of 262144 this
  // makes 262040 letters plus two quotes.
  auto sized = [&](std::size_t total) { return "\"" + std::string(total - overhead - 2, 'a') + "\""; };
  EXPECT_TRUE(bridge->call(ctx, "m", sized(mobileBridge::kMaxRequest), nullptr));
  // Confirms the arithmetic: the accepted request sits exactly on the limit.
  EXPECT_EQ(fake.Raw().back().size(), mobileBridge::kMaxRequest);
  const auto before = fake.Raw().size();
  auto tooLarge = bridge->call(ctx, "m", sized(mobileBridge::kMaxRequest + 1), nullptr);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Message(), "Local request is too large");
  // Gives a wrongly sent request time to be recorded; without the pause the count could be read
  // too early and pass.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake.Raw().size(), before);

  core::Json answer;
  ASSERT_TRUE(bridge->call(ctx, "ok", std::nullopt, &answer));
  // The reply also has an empty "error", which must count as success.
  EXPECT_EQ(answer["value"], 7);

  struct Case {
    std::string method, error;
  };
  for (const auto& c : std::vector<Case>{{"empty", "Invalid local response size"},
                                         {"huge", "Invalid local response size"},
                                         {"failed", "The phone said no"},
                                         {"short", "unexpected EOF"}}) {
    auto st = bridge->call(ctx, c.method, std::nullopt, nullptr);
    ASSERT_FALSE(st) << c.method;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // An ignored answer still has to be an object or null.
  EXPECT_FALSE(mobileTerminal(bridge, ctx).Close(ctx, "boolean"));
  EXPECT_FALSE(bridge->call(ctx, "boolean", std::nullopt, nullptr));

  core::Json biggest;
  auto read = bridge->call(ctx, "biggest", std::nullopt, &biggest);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(biggest["v"].get<std::string>().size(), big.size());
}

TEST(MobileBridge, AvailabilityNeedsATrueCapabilityInTime) {
  // Atomic because the fake reads it on another thread while this one waits inside call.
  std::atomic<int> mode{0};
  FakeBridge fake([&](const std::string&, const core::Json&) {
    switch (mode.load()) {
      case 0: return FakeBridge::Reply{R"({"browser":true,"phone":false})"};
      case 1: return FakeBridge::Reply{R"({"phone":true})"};
      // Sends no answer, so only the time limit of available ends the wait.
      default: return FakeBridge::Reply{"", std::nullopt, true};
    }
  });
  auto bridge = Connect(fake);
  core::Context ctx;
  EXPECT_TRUE(bridge->available(ctx, "browser"));
  // The capability is present but false here; in the next mode "browser" is missing altogether.
  // Both must read as unavailable.
  EXPECT_FALSE(bridge->available(ctx, "phone"));
  mode = 1;
  EXPECT_FALSE(bridge->available(ctx, "browser"));
  mode = 2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(bridge->available(ctx, "browser"));
  // Shows that the call waited for its 2 s limit instead of failing early for another reason, with
  // 100 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(fake.Requests().back()["method"], "state");
  EXPECT_TRUE(fake.Requests().back()["arguments"].is_null());
}

TEST(MobileBridge, CancellingTheContextEndsAWaitingRequest) {
  FakeBridge fake([](const std::string&, const core::Json&) { return FakeBridge::Reply{"", std::nullopt, true}; });
  auto bridge = Connect(fake);
  // Has no deadline, so nothing but the cancellation can end the request.
  core::Context ctx = core::Context().WithCancel();
  // The thread cancels its own copy of the context, so this also relies on copies sharing their
  // state. The jthread joins when the test leaves scope.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  // The client sits in WaitReady when the cancellation comes and notices it at the next slice, at
  // most about 50 ms later.
  auto st = bridge->call(ctx, "terminal_native", R"({"action":"close","id":"t"})", nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("context canceled"), std::string::npos) << st.error().Message();

  // No app listening: the connection error is the request's error.
  mobileBridge gone("corvel-no-such-socket-for-tests", FakeBridge::Token());
  EXPECT_FALSE(gone.call(core::Context(), "state", std::nullopt, nullptr));
}

// Another user's process that took the app's socket name first gets no
// byte of the request, so never the token.
TEST(MobileBridge, ASocketOfAnotherUserIsNotSentTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  // The process id in the name keeps test runs side by side from taking the same socket.
  testkit::OtherUserSquatter squatter("corvel-squatter-" + std::to_string(::getpid()));
  // Without a listener the connection itself would fail and the peer check would never be reached.
  ASSERT_TRUE(squatter.listening());

  mobileBridge bridge(squatter.name, FakeBridge::Token());
  // The 10 s limit keeps the test from hanging if the request were sent and never answered.
  auto st = bridge.call(core::Context().WithTimeout(10s), "state", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  // The last number is 0 because the test goes on only when it runs as root.
  EXPECT_EQ(st.error().Message(), "The phone app's socket @" + squatter.name +
                                      " belongs to user 65534, not to this program's user 0");
  // The error alone would not prove this, since a client could write first and check the peer
  // afterwards.
  EXPECT_EQ(squatter.Received(), 0) << "bytes reached the other user's socket";
}

}  // namespace
}  // namespace corvel::server
