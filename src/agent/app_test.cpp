/*
 * Tests how the App decides whether an action may run, and the one-line summary shown for it. The
 * approval policy travels in the context: yolo mode or a reviewer may settle the matter, and
 * otherwise an "approval" event carries an id with which Approve delivers the user's answer. The
 * event log records what was emitted, so a test can check both the decision and whether anybody
 * was asked. Tests that need confirm to block run it on a second thread and wait for the event
 * before they answer or cancel.
 */
#include "agent/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "agent/connections.h"
#include "agent/test_support.h"
#include "kit/event_log.h"

namespace corvel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Waits for the first event of `kind` in the log; its value, or nullopt
// after a few seconds.
std::optional<EventValue> awaitEvent(const testkit::EventLog& log, std::string_view kind) {
  // 500 rounds of 10 ms make about 5 seconds, so a missing event fails the test instead of hanging
  // it.
  for (int i = 0; i < 500; ++i) {
    for (const Event& e : log.Events()) {
      if (e.kind == kind) return e.value;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A reviewer with a fixed verdict. It captures by copy because it is stored in a policy and called
// after this function has returned.
ReviewFunction reviewer(bool allowed, std::string reason) {
  return [=](const core::Context&, const Emitter&, std::string_view, std::string_view) {
    return ReviewVerdict{allowed, reason};
  };
}

TEST(Confirm, FollowsTheApprovalPolicy) {
  struct Case {
    std::string name;
    // nullopt puts no policy in the context at all, unlike a default approvalPolicy{}; both are
    // expected to ask the user.
    std::optional<approvalPolicy> policy;
    bool userSays;  // the answer given when an "approval" event comes
    bool want;
    std::vector<std::string> kinds;
    std::string note;     // text of the note, when one is expected
    std::string preview;  // preview of the approval, when one is expected
  };
  const std::string detail = "/ws\n\n$ make test";
  // Where no event is expected, userSays is the opposite of want or has no part in it, so a
  // wrongly asked user tends to show. A reviewer's refusal is not final: with a reason it goes in
  // front of the preview, and the user's yes still allows the action.
  const std::vector<Case> cases = {
      {"no policy asks the user", std::nullopt, true, true, {"approval"}, "", detail},
      {"user refuses", approvalPolicy{}, false, false, {"approval"}, "", detail},
      {"yolo allows without events, reviewer or not", approvalPolicy{true, reviewer(false, "no")}, false, true, {}, "",
       ""},
      {"review allows with a reason", approvalPolicy{false, reviewer(true, "tests only")}, false, true, {"note"},
       "Auto-approved · $ make test · tests only", ""},
      {"review allows silently", approvalPolicy{false, reviewer(true, "")}, false, true, {}, "", ""},
      {"review refuses with a reason", approvalPolicy{false, reviewer(false, "it deletes files")}, true, true,
       {"approval"}, "", "Auto-review asks you: it deletes files\n\n" + detail},
      {"review refuses without a reason", approvalPolicy{false, reviewer(false, "")}, false, false, {"approval"}, "",
       detail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    core::Context ctx;
    if (c.policy) ctx = ctx.WithValue(approvalContextKey, *c.policy);
    testkit::EventLog log;
    EXPECT_EQ(app.confirm(ctx, answeringUser(app, log, c.userSays), "Run command?", detail), c.want);
    // The exact list of kinds also catches surplus events, such as a note beside an approval.
    EXPECT_EQ(log.Kinds(), c.kinds);
    if (!c.note.empty()) { EXPECT_THAT(log.Texts("note"), ElementsAre(c.note)); }
    if (!c.preview.empty()) {
      const TextMap approval = std::get<TextMap>(log.Events().at(0).value);
      EXPECT_EQ(approval.at("title"), "Run command?");
      EXPECT_EQ(approval.at("preview"), c.preview);
      // 48 hexadecimal digits stand for 24 bytes.
      EXPECT_THAT(approval.at("id"), ::testing::MatchesRegex("[0-9a-f]{48}"));
    }
  }
}

// The answer is given from inside the emitter, before confirm can begin to wait. The request must
// therefore be registered before its event goes out, and the first answer must be kept until
// confirm collects it.
TEST(Confirm, FirstDecisionWinsAndLateOnesAreIgnored) {
  for (bool first : {true, false}) {
    App app;
    std::string id;
    Emitter emit = [&](std::string_view kind, const EventValue& v) {
      if (kind != "approval") return;
      id = std::get<TextMap>(v).at("id");
      app.Approve(id, first);
      // The opposite decision comes while the first is still uncollected and must not replace it.
      app.Approve(id, !first);
    };
    EXPECT_EQ(app.confirm(core::Context(), emit, "Use terminal", "{}"), first);
    app.Approve(id, true);        // no longer pending: ignored
    app.Approve("unknown", true);  // never pending
  }
}

TEST(Confirm, WaitsForTheUserAcrossTasks) {
  App app;
  testkit::EventLog log;
  auto decided = std::async(std::launch::async, [&] { return app.confirm(core::Context(), log.Emitter(), "t", "p"); });
  auto approval = awaitEvent(log, "approval");
  ASSERT_TRUE(approval);
  // Still waiting 50 ms after the event: announcing the request does not decide it.
  EXPECT_EQ(decided.wait_for(50ms), std::future_status::timeout);
  app.Approve(std::get<TextMap>(*approval).at("id"), true);
  EXPECT_TRUE(decided.get());
}

TEST(Confirm, CancelledRunReleasesThePendingApproval) {
  App app;
  testkit::EventLog log;
  core::Context ctx = core::Context().WithCancel();
  auto decided = std::async(std::launch::async, [&] { return app.confirm(ctx, log.Emitter(), "t", "p"); });
  auto approval = awaitEvent(log, "approval");
  ASSERT_TRUE(approval);
  // Nobody has answered, so only the cancellation can wake the waiting call, and it counts as a
  // refusal.
  ctx.Cancel();
  EXPECT_FALSE(decided.get());
  app.Approve(std::get<TextMap>(*approval).at("id"), true);  // finds nothing

  // An ended context refuses before anything is asked, in yolo mode too.
  testkit::EventLog quiet;
  // The new context derives from the cancelled one and inherits its end, which has to be checked
  // before yolo mode is.
  EXPECT_FALSE(app.confirm(ctx.WithValue(approvalContextKey, approvalPolicy{.yolo = true}), quiet.Emitter(), "t", "p"));
  EXPECT_THAT(quiet.Kinds(), IsEmpty());
}

// A refusal with a reason would normally go to the user. Here the run ends during the review, so
// confirm must look at the context again afterwards and refuse without an event.
TEST(Confirm, ReviewThatEndsWithTheRunAsksNobody) {
  App app;
  core::Context run = core::Context().WithCancel();
  ReviewFunction review = [&](const core::Context&, const Emitter&, std::string_view, std::string_view) {
    run.Cancel();
    return ReviewVerdict{false, "timed out"};
  };
  testkit::EventLog log;
  EXPECT_FALSE(app.confirm(run.WithValue(approvalContextKey, approvalPolicy{false, review}), log.Emitter(), "t", "p"));
  EXPECT_THAT(log.Kinds(), IsEmpty());
}

// The command is taken from the line that starts with "$", trimmed and cut at the blank line
// before "Why:". Without such a line the title serves, less its question mark.
TEST(ActionSummary, CommandsShowTheCommandOtherRequestsTheQuestion) {
  EXPECT_EQ(actionSummary("Run command?", "/ws\n\n$  ls -la \n"), "$ ls -la");
  EXPECT_EQ(actionSummary("Run outside the sandbox?", "/ws\n\n$ curl x\n\nWhy: fetch docs"), "$ curl x");
  EXPECT_EQ(actionSummary("Apply changes to a.txt?", "--- a/a.txt\n+++ b/a.txt"), "Apply changes to a.txt");
  EXPECT_EQ(actionSummary("Run command?", "no command here"), "Run command");
  const std::string longCommand(400, 'x');
  // The cut applies to the command alone, so the "$ " comes on top of the 160.
  EXPECT_EQ(actionSummary("Run command?", "/ws\n\n$ " + longCommand), "$ " + core::TruncateText(longCommand, 160));
}

}  // namespace
}  // namespace corvel::agent
