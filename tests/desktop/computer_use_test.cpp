// Computer use as a desktop chat runs it: the real helper program on a real
// X server (Xvfb), its consent dialog answered by the pointer, the
// remembered screen, and the General page's screen grant operations.
#include <QApplication>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "computeruse/session.h"
#include "computeruse/x11_desktop.h"
#include "desktop/program.h"
#include "kit/fake_model_server.h"
#include "kit/scoped_env.h"
#include "kit/session_bus.h"
#include "kit/xvfb.h"
#include "platform/process.h"
#include "ui/shell/panel_tools.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;
using desktoptest::Program;
using desktoptest::ToolResults;
using desktoptest::WaitFor;
using testkit::Reply;
namespace chunk = testkit::chunk;

// An X server and a session bus of its own for the suite, and the helper
// program built beside the tests.
class DesktopComputerUse : public ::testing::Test {
 public:
  // Runs once before the suite's first test. If Xvfb fails to start, display_ stays empty, and
  // SetUp turns that into a failure of each test instead of letting it run against some other
  // display.
  static void SetUpTestSuite() {
    xvfb_ = new testkit::Xvfb();
    if (xvfb_->ok()) display_ = xvfb_->display();
    bus_ = new testkit::SessionBus();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start";
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("CORVEL_COMPUTER_HELPER", (std::string(std::getenv("CORVEL_BINARY_DIR")) + "/corvel-computer-helper").c_str(),
             1);
    // This is the test's own connection to the display, separate from the helper's. Through it the
    // test plays the user, listing windows and moving the pointer.
    auto desktop = computeruse::OpenX11Desktop(display_);
    ASSERT_TRUE(desktop) << desktop.error().Message();
    x11_ = std::move(*desktop);
  }
  void TearDown() override { ::unsetenv("CORVEL_COMPUTER_HELPER"); }

  // Waits (the desktop's loop running) for the consent dialog and clicks at
  // points of it, relative to its corner.
  void answer(std::initializer_list<std::pair<int, int>> clicks) {
    // A failed ASSERT in here returns from answer() only; the calling test carries on and has to
    // notice through its own checks.
    std::optional<computeruse::WindowInfo> dialog;
    ASSERT_TRUE(WaitFor(
        [&] {
          // Windows() can fail. A failed listing counts as an empty one, so the wait just polls
          // again until its 30 seconds are up.
          auto ws = x11_->Windows();
          for (const auto& w : ws ? *ws : std::vector<computeruse::WindowInfo>{}) {
            if (w.title == "corvel - Allow Computer Use") dialog = w;
          }
          return dialog.has_value();
        },
        30s))
        << "the consent dialog did not appear";
    // A condition that is never true makes WaitFor a plain pause that keeps the desktop's loop
    // running, which a sleep would not do.
    WaitFor([] { return false; }, 500ms);  // let it paint and take input
    for (auto [x, y] : clicks) {
      // Offsets are added to the dialog's corner, so its place on the screen does not matter: with
      // the corner at 100, 50 the offset 330, 181 clicks at 430, 231. The offsets do depend on the
      // dialog's layout and must follow it when a button moves.
      ASSERT_TRUE(x11_->MovePointer(dialog->bounds.x + x, dialog->bounds.y + y));
      ASSERT_TRUE(x11_->Button(computeruse::MouseButton::Left, true));
      ASSERT_TRUE(x11_->Button(computeruse::MouseButton::Left, false));
      WaitFor([] { return false; }, 200ms);
    }
  }

  static inline std::string display_;
  static inline testkit::Xvfb* xvfb_ = nullptr;
  static inline testkit::SessionBus* bus_ = nullptr;
  std::unique_ptr<computeruse::Desktop> x11_;
};

// Builds a model reply holding one tool call. The arguments are JSON encoded inside a JSON string,
// the form the tool demands: Computer(5, "fly") gives the id call_5 and the payload
// {"action":"fly","arguments":"{}"}.
Reply Computer(int i, std::string_view action, const core::Json& args = core::Json::object()) {
  return Reply::Stream({chunk::ToolCall(0, "call_" + std::to_string(i), "computer_use",
                                        core::Json{{"action", action}, {"arguments", args.dump()}}.dump()),
                        chunk::Finish("tool_calls")});
}

TEST_F(DesktopComputerUse, TheModelReadsTheGuideStartsSharingAfterConsentAndActs) {
  Program p(nullptr, [](core::OrderedJson& s) { s["approvalMode"] = "yolo"; });
  const std::string grant = p.home.path() + "/config/corvel/computer-use.json";
  // Replies are served in the order queued, one for each request of the model. The first start
  // comes before the instructions on purpose, to be refused; the second one opens the consent
  // dialog.
  p.fake.Enqueue(Computer(1, "start"));
  p.fake.Enqueue(Computer(2, "instructions"));
  p.fake.Enqueue(Computer(3, "start"));
  p.fake.Enqueue(Computer(4, "screenshot"));
  p.fake.Enqueue(Computer(5, "fly"));
  p.fake.Enqueue(Reply::Text("Shared and seen."));
  p.send("look at my screen");
  // The order matters: the box has to be ticked before "Allow" ends the dialog, or no grant file
  // would be there to check below.
  answer({{30, 132}, {330, 181}});  // "Remember this permission", then "Allow"
  ASSERT_TRUE(p.idle(60s));
  EXPECT_TRUE(p.shows("Shared and seen."));

  std::vector<std::string> results = ToolResults(p);
  // Five tool calls give five results in call order, so results[i] belongs to Computer(i + 1,
  // ...).
  ASSERT_EQ(results.size(), 5u);
  EXPECT_NE(results[0].find("Read action=instructions before starting Computer Use"), std::string::npos) << results[0];
  EXPECT_TRUE(results[1].starts_with("Computer Use instructions")) << results[1];
  EXPECT_EQ(results[2], R"({"screen":{"width":1280,"height":800,"x":0,"y":0},"sharing":true})");
  // A screenshot's text is not pinned; it is enough that the call was not turned away for lack of
  // sharing.
  EXPECT_EQ(results[3].find("Call start"), std::string::npos) << results[3];
  EXPECT_NE(results[4].find("Unknown Computer Use action: fly"), std::string::npos) << results[4];
  // The screenshot reached the model as a picture.
  EXPECT_NE(p.chatRequests().back().body.find("data:image/png;base64,"), std::string::npos);
  // The screen choice is remembered.
  std::ifstream in(grant);
  ASSERT_TRUE(in.good());
  auto saved = core::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(saved);
  EXPECT_TRUE((*saved)["token"].get<std::string>().starts_with("x11:")) << saved->dump();

  // "Forget" stops sharing and deletes the grant; the next action needs a start.
  ASSERT_TRUE(p.ui->forgetComputerScreen());
  EXPECT_FALSE(std::filesystem::exists(grant));
  const std::string chat = p.ui->chats.at(*p.ui->current).ID;
  // The handler is taken for the same chat that read the instructions, so the refusal below can
  // come only from the missing sharing.
  agent::PanelToolHandler handler = p.ui->runs->runConfig(chat).Computer;
  std::optional<core::Result<agent::PanelToolResult>> clicked;
  std::atomic<bool> done = false;
  // The handler blocks its caller, so it runs on a second thread while WaitFor keeps the desktop's
  // loop going here. Setting done after clicked makes the result safe to read once done is seen.
  std::jthread task([&] {
    clicked = handler(core::Context(), "computer_use", R"({"action":"click","arguments":"{\"x\":5,\"y\":5}"})");
    done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return done.load(); }, 120s));
  task.join();
  ASSERT_FALSE(*clicked);
  EXPECT_EQ(clicked->error().Message(), "Call start and approve desktop sharing before using Computer Use");

  // "Change screen…" asks again; a refusal comes back as the error.
  std::optional<std::optional<core::Error>> chosen;
  p.ui->chooseComputerScreen([&](std::optional<core::Error> err) { chosen = std::move(err); });
  answer({{435, 181}});  // "Deny"
  ASSERT_TRUE(WaitFor([&] { return chosen.has_value(); }, 120s));
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ((*chosen)->Message(), "Computer Use permission denied.");
  EXPECT_FALSE(std::filesystem::exists(grant));
}

// The request's shape is checked before anything else, also without a
// helper.
TEST_F(DesktopComputerUse, MalformedRequestsAreRefused) {
  Program p;
  const core::Context ctx;
  agent::PanelToolHandler handler = p.ui->computerUse().tools("chat-a");
  struct Case {
    std::string raw, error;
  };
  // No instructions were read yet, so the first three cases show that the shape is checked ahead
  // of that rule. The last has odd capitals in its keys and still gets as far as the rule, so keys
  // match regardless of case.
  for (const Case& c : std::vector<Case>{
           {R"({"action":"click","arguments":""})", "arguments must encode a JSON object"},
           {R"({"action":"click","arguments":"null"})", "arguments must encode a JSON object"},
           {R"({"action":"click","arguments":"{}","extra":1})", "json: unknown field \"extra\""},
           {R"({"ACTION":"start","Arguments":"{}"})", "Read action=instructions before starting Computer Use"},
       }) {
    auto r = handler(ctx, "computer_use", c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().Message(), c.error) << c.raw;
  }
  // The instructions count for the chat that read them only.
  ASSERT_TRUE(handler(ctx, "computer_use", R"({"action":"instructions","arguments":"{}"})"));
  auto other = p.ui->computerUse().tools("chat-b")(ctx, "computer_use", R"({"action":"click","arguments":"{}"})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "Read action=instructions before starting Computer Use");
  auto click = handler(ctx, "computer_use", R"({"action":"click","arguments":"{}"})");
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error().Message(), "Call start and approve desktop sharing before using Computer Use");
  // Stopping succeeds even though nothing was shared.
  EXPECT_TRUE(handler(ctx, "computer_use", R"({"action":"stop","arguments":"{}"})"));
}

// A helper that answers every call at once except type_text, which it
// never finishes: the stop must interrupt it.
constexpr const char* kSlowHelper = R"(#!/bin/bash
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  [ -z "$id" ] && continue
  case "$line" in *'"type_text"'*) sleep 60 ;; esac
  case "$line" in
    *'"name":"start"'*) text='{\"started\":true,\"restore_token\":\"\",\"screen\":{\"width\":10,\"height\":10,\"x\":0,\"y\":0}}' ;;
    *) text='{\"ok\":true}' ;;
  esac
  printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"%s"}]}}\n' "$id" "$text"
done
)";

// Needs no X server and so not the fixture: the script below stands in for the helper and answers
// start with a made-up 10 by 10 screen.
TEST(DesktopComputerStop, AStopInterruptsTheRunningAction) {
  Program p;
  const std::string script = p.home.path() + "/slow-helper";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is run.
  std::ofstream(script) << kSlowHelper;
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  testkit::ScopedEnv helper("CORVEL_COMPUTER_HELPER", script.c_str());
  const core::Context ctx;
  agent::PanelToolHandler handler = p.ui->computerUse().tools("chat-a");
  ASSERT_TRUE(handler(ctx, "computer_use", R"({"action":"instructions","arguments":"{}"})"));
  auto started = handler(ctx, "computer_use", R"({"action":"start","arguments":"{}"})");
  ASSERT_TRUE(started) << started.error().Message();

  std::optional<core::Result<agent::PanelToolResult>> typed, stopped;
  const auto begun = std::chrono::steady_clock::now();
  std::jthread typing([&] {
    typed = handler(ctx, "computer_use", R"({"action":"type_text","arguments":"{\"text\":\"hello\"}"})");
  });
  auto& session = *p.ui->computerUse().session();
  // CancelAction is set while an action runs and is guarded by OperationMu. Waiting for it makes
  // sure the stop meets a running type_text; without the wait the stop could get in first and
  // interrupt nothing.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(session.OperationMu);
    return static_cast<bool>(session.CancelAction);
  }));
  std::jthread stopping([&] { stopped = handler(ctx, "computer_use", R"({"action":"stop","arguments":"{}"})"); });
  typing.join();
  stopping.join();
  // The script sleeps 60 seconds on type_text, so ending within 20 means the action was cut short
  // and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s) << "the action was not interrupted";
  ASSERT_TRUE(typed.has_value());
  EXPECT_FALSE(*typed);
  ASSERT_TRUE(stopped.has_value() && *stopped) << (stopped && !*stopped ? stopped->error().Message() : "");
  EXPECT_EQ((*stopped)->Text, "Computer Use sharing stopped.");
  // The stop must leave no trace in the session: no stop still counted and no cancel function of
  // the ended action.
  std::lock_guard lock(session.OperationMu);
  EXPECT_EQ(session.Stopping, 0);
  EXPECT_FALSE(session.CancelAction);
}

}  // namespace
}  // namespace corvel::ui
