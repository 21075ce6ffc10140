/*
 * Tests the client side of the helper protocol and the session built on it, mostly against a
 * Python script that plays the helper. The script gets the path of a request log as its argument,
 * and the tests read that log to see what was really sent. Variables in the environment steer its
 * replies to "start", so they must be set before the helper is launched. Each test has its own
 * configuration folder, which keeps the user's real grant out of reach, and its own developer log.
 */
#include "computeruse/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "computeruse/helper_client.h"
#include "kit/descriptors.h"
#include "kit/temp_dir.h"
#include "platform/devlog.h"
#include "platform/process.h"

namespace corvel::computeruse {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;


// CORVEL_SOURCE_DIR must be set in the environment of the test run, as a std::string can't be made
// from a null pointer.
std::string fakeHelper() { return std::string(std::getenv("CORVEL_SOURCE_DIR")) + "/src/computeruse/testdata/fake_helper.py"; }

// A temporary configuration folder, the fake helper's request log and a
// captured developer log for one test.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied now because the next line replaces the variable; TearDown puts the copy back.
    oldConfig_ = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::unsetenv("REMEMBER");
    ::unsetenv("START_REPLY");
    ::unsetenv("START_FAILS");
    logPath_ = dir_ / "devlog";
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    devlog_ = std::make_unique<platform::DevLog>(logFd_, -1, "");
    // The log is global to the process, so the former one is kept and put back after the test.
    previous_ = platform::detail::SetDevLogForTest(devlog_.get());
  }
  void TearDown() override {
    // The former log goes back before the descriptor is closed, so nothing logs to a closed
    // descriptor.
    platform::detail::SetDevLogForTest(previous_);
    ::close(logFd_);
    ::setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    ::unsetenv("REMEMBER");
    ::unsetenv("START_REPLY");
    ::unsetenv("START_FAILS");
  }

  core::Result<std::unique_ptr<HelperProcess>> start(const core::Context& ctx) {
    return HelperProcess::Start(ctx, "/usr/bin/python3", {"python3", fakeHelper(), requests()});
  }
  // Lets a ComputerSession launch the scripted helper in place of the native one.
  ComputerSession::Starter starter() {
    return [this](const core::Context& ctx) { return start(ctx); };
  }
  std::string requests() const { return dir_ / "requests"; }
  std::string devlog() const { return testkit::ReadFile(logPath_); }

  testkit::TempDir dir_;
  std::string oldConfig_;
  std::string logPath_;
  int logFd_ = -1;
  std::unique_ptr<platform::DevLog> devlog_;
  platform::DevLog* previous_ = nullptr;
};

TEST_F(SessionTest, RequestsCarryRisingIdsAndSkipStrayLines) {
  core::Context ctx;
  auto helper = start(ctx);
  ASSERT_TRUE(helper) << helper.error().Message();
  ASSERT_TRUE((*helper)->Initialize(ctx));
  auto res = (*helper)->Call(ctx, "noise", {{"a", 1}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Text, "one \ntwo");
  ASSERT_EQ(res->Images.size(), 1u);
  EXPECT_EQ(res->Images[0].mime, "image/png");
  EXPECT_EQ(res->Images[0].data, "AAAA");
  // Initialize took id 1 and the call id 2. The notification between them has no id and uses none
  // up.
  EXPECT_EQ((*helper)->LastID(), 2);

  auto describe = (*helper)->Request(ctx, "tools/list", core::Json::object());
  ASSERT_TRUE(describe);
  EXPECT_EQ((*describe)["tools"][0]["name"], "doctor");

  std::vector<core::Json> lines;
  std::istringstream in(testkit::ReadFile(requests()));
  for (std::string l; std::getline(in, l);) lines.push_back(*core::Parse(l));
  // Four lines for three requests: the notification that follows initialize is a line of its own.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[0]["params"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(lines[0]["params"]["clientInfo"], (core::Json{{"name", "corvel"}, {"version", "1.0"}}));
  EXPECT_EQ(lines[1], (core::Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_EQ(lines[2]["id"], 2);
  EXPECT_EQ(lines[2]["params"], (core::Json{{"name", "noise"}, {"arguments", {{"a", 1}}}}));
  EXPECT_EQ(lines[3]["id"], 3);
}

// A protocol error and a result marked as an error both reach the caller of Call as a failure with
// the helper's message. Neither ends the process.
TEST_F(SessionTest, ErrorAnswersAndIsErrorResultsAreErrors) {
  core::Context ctx;
  auto helper = start(ctx);
  ASSERT_TRUE(helper);
  auto failed = (*helper)->Call(ctx, "fail", core::Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Coordinates are outside the shared screen.");
  auto bad = (*helper)->Call(ctx, "bad", core::Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "it broke");
  // The helper keeps serving after its failures.
  EXPECT_TRUE((*helper)->Call(ctx, "move", core::Json::object()));
}

TEST_F(SessionTest, HelperThatDiesMidCallIsReportedAndEnded) {
  core::Context ctx;
  auto helper = start(ctx);
  ASSERT_TRUE(helper);
  auto res = (*helper)->Call(ctx, "crash", core::Json::object());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "Computer Use helper exited");
  // The call that met the exit also marks the helper as ended, so later calls fail and a session
  // can see that it needs a new one.
  EXPECT_TRUE((*helper)->Done());
  EXPECT_FALSE((*helper)->Call(ctx, "move", core::Json::object()));
}

TEST_F(SessionTest, ExpiredRequestClosesTheHelper) {
  core::Context root;
  auto helper = start(root);
  ASSERT_TRUE(helper);
  // Only the request has a deadline; the helper itself runs under `root`. It is closed all the
  // same when the request expires.
  auto ctx = root.WithTimeout(300ms);
  auto res = (*helper)->Call(ctx, "hang", core::Json::object());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(core::ErrorKind::DeadlineExceeded));
  EXPECT_TRUE((*helper)->Done());
}

TEST_F(SessionTest, EndingTheLifetimeEndsTheHelper) {
  core::Context lifetime = core::Context().WithCancel();
  auto helper = start(lifetime);
  ASSERT_TRUE(helper);
  ASSERT_TRUE((*helper)->Initialize(core::Context()));
  lifetime.Cancel();
  // Checked straight after Cancel with no waiting, so the helper has to count as ended by the time
  // Cancel returns.
  EXPECT_TRUE((*helper)->Done());
  auto res = (*helper)->Call(core::Context(), "move", core::Json::object());
  EXPECT_FALSE(res);
}

TEST_F(SessionTest, StartingAMissingProgramFails) {
  auto helper = HelperProcess::Start(core::Context(), "/nonexistent/helper", {"helper"});
  ASSERT_FALSE(helper);
  EXPECT_THAT(helper.error().Message(), HasSubstr("/nonexistent/helper"));
}

// The helper starts with its two pipes and standard error, none of the
// program's sockets.
TEST_F(SessionTest, TheHelperHoldsOnlyItsOwnStreams) {
  // Made before the helper starts, since a child can inherit only descriptors that are already
  // open.
  testkit::LeakySockets leaky;
  ASSERT_TRUE(leaky.ok());
  // Passed as the shell's $0, where it changes nothing but shows in the command line. The process
  // id keeps runs at the same time apart.
  const std::string marker = "corvel-helper-" + std::to_string(::getpid());
  // Answers the first request with id 1, then blocks on a second read so that the process is still
  // there when its descriptors are examined.
  const std::string script = "read request; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":null}'; read rest";
  auto helper = HelperProcess::Start(core::Context(), "/bin/sh", {"sh", "-c", script, marker});
  ASSERT_TRUE(helper) << helper.error().Message();
  // The answer proves that the shell is running, so /proc shows the shell and not the child before
  // its exec. The timeout keeps a broken helper from hanging the test.
  auto answer = (*helper)->Request(core::Context().WithTimeout(30s), "list", core::Json::object());
  ASSERT_TRUE(answer) << answer.error().Message();
  pid_t pid = 0;
  for (const auto& p : platform::ProcessTable()) {
    // Looks only at direct children of the test whose command line holds the marker, as other
    // children may exist.
    if (p.ppid == ::getpid() && testkit::ReadFile("/proc/" + std::to_string(p.pid) + "/cmdline").find(marker) !=
                                    std::string::npos) {
      pid = p.pid;
    }
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testkit::DescriptorNumbersOf(pid), "0 1 2");
  EXPECT_EQ(leaky.HeldBy(pid), "");
  helper->reset();
}

TEST_F(SessionTest, StartRemembersTheScreenAndRestoresItNextTime) {
  ::setenv("REMEMBER", "1", 1);
  ComputerSession session(core::Context(), starter());
  std::lock_guard lock(session.Mu);
  // The session is asked before any start, when there is no helper yet.
  EXPECT_EQ(session.BackendLocked().error().Message(), "Approve Computer Use sharing first");

  auto first = session.StartLocked(core::Context(), false);
  ASSERT_TRUE(first) << first.error().Message();
  // The session's own form of the answer, which doesn't contain the restore token.
  EXPECT_EQ(first->Text, R"({"screen":{"width":1280,"height":800,"x":-1280,"y":0},"sharing":true})");
  ASSERT_EQ(first->Images.size(), 1u);
  EXPECT_EQ(first->Images[0].data, "QQ==");
  EXPECT_TRUE(session.BackendLocked());

  std::string path = computerGrantPath();
  // The y of 0 is left out of the file, and loading gives it back as the default.
  EXPECT_EQ(testkit::ReadFile(path), R"({"token":"x11:DP-1","width":1280,"height":800,"x":-1280})");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder is made by the save itself, so its mode is checked as well as that of the file.
  ASSERT_EQ(::stat((dir_ / "config/corvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ComputerGrant g = LoadComputerGrant();
  EXPECT_EQ(g.Token, "x11:DP-1");
  EXPECT_EQ(g.X, -1280);
  EXPECT_THAT(devlog(), HasSubstr("sharing started, remembered true"));

  // The same helper is reused and handed the remembered token; a re-pick
  // starts a new helper and passes none.
  ASSERT_TRUE(session.StartLocked(core::Context(), false));
  ASSERT_TRUE(session.StartLocked(core::Context(), true));
  // Gathers the arguments of the start calls in order: none at first, then the saved token, then
  // none again after the re-pick. All helpers of this test write to the same log.
  std::vector<core::Json> starts;
  int initializes = 0;
  std::istringstream in(testkit::ReadFile(requests()));
  for (std::string l; std::getline(in, l);) {
    core::Json j = *core::Parse(l);
    if (j.value("method", "") == "initialize") ++initializes;
    if (j.value("method", "") == "tools/call") starts.push_back(j["params"]["arguments"]);
  }
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], core::Json::object());
  EXPECT_EQ(starts[1], (core::Json{{"restore_token", "x11:DP-1"}}));
  EXPECT_EQ(starts[2], core::Json::object());
  // Three starts but two initializations: the second start used the running helper, and the
  // re-pick launched another.
  EXPECT_EQ(initializes, 2);
}

TEST_F(SessionTest, SharingWithoutRememberingRemovesTheGrant) {
  // A grant must exist beforehand, or the missing file at the end would prove nothing.
  ASSERT_TRUE(SaveComputerGrant({"x11:desktop", 10, 10, 0, 0}));
  ComputerSession session(core::Context(), starter());
  std::lock_guard lock(session.Mu);
  ASSERT_TRUE(session.StartLocked(core::Context(), false));
  EXPECT_FALSE(std::ifstream(computerGrantPath()).good());
  EXPECT_THAT(devlog(), HasSubstr("sharing started, remembered false"));
  EXPECT_EQ(LoadComputerGrant().Token, "");
}

TEST_F(SessionTest, StartThatIsNotANewShareSavesNothing) {
  ::setenv("START_REPLY", R"({"sharing":true})", 1);
  // This grant has to survive, because the reply says that sharing is on and not that a new share
  // began.
  ASSERT_TRUE(SaveComputerGrant({"x11:desktop", 10, 10, 0, 0}));
  ComputerSession session(core::Context(), starter());
  std::lock_guard lock(session.Mu);
  auto res = session.StartLocked(core::Context(), false);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Text, R"({"sharing":true})");
  EXPECT_EQ(LoadComputerGrant().Token, "x11:desktop");
  EXPECT_THAT(devlog(), Not(HasSubstr("sharing started")));
}

TEST_F(SessionTest, FailedStartClosesTheHelperAndAStartAfterAnExitBeginsAgain) {
  ::setenv("START_REPLY", "not json", 1);
  // Counts launches, which tells a helper that was used again from one that was replaced.
  int starts = 0;
  ComputerSession session(core::Context(), [&](const core::Context& ctx) {
    ++starts;
    return start(ctx);
  });
  std::lock_guard lock(session.Mu);
  ASSERT_TRUE(session.StartLocked(core::Context(), false));  // undecodable text comes back as it is
  auto helper = session.BackendLocked();
  ASSERT_TRUE(helper);
  // The crash goes through the helper directly, so the session finds out only when BackendLocked
  // asks whether it has ended.
  EXPECT_FALSE((*helper)->Call(core::Context(), "crash", core::Json::object()));
  EXPECT_FALSE(session.BackendLocked());
  // The ended helper is dropped and a second one launched; without that the start would be sent to
  // a dead process.
  ASSERT_TRUE(session.StartLocked(core::Context(), false));
  EXPECT_EQ(starts, 2);

  // ComputerSession can't be copied or moved; this works because the object is built directly in
  // the variable.
  auto failing = ComputerSession(core::Context(), [](const core::Context&) -> core::Result<std::unique_ptr<HelperProcess>> {
    return core::Failure("no helper");
  });
  std::lock_guard lock2(failing.Mu);
  auto res = failing.StartLocked(core::Context(), false);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "no helper");
}

TEST_F(SessionTest, AStartTheHelperRefusesKeepsItsTextAndImagesAndEndsTheHelper) {
  ::setenv("START_REPLY", "Screen sharing was declined.", 1);
  ::setenv("START_FAILS", "1", 1);
  // Saved first to show that a refusal leaves the earlier choice in place.
  ASSERT_TRUE(SaveComputerGrant({"x11:desktop", 10, 10, 0, 0}));
  int starts = 0;
  ComputerSession session(core::Context(), [&](const core::Context& ctx) {
    ++starts;
    return start(ctx);
  });
  std::lock_guard lock(session.Mu);
  auto refused = session.StartLocked(core::Context(), false);
  // A refusal is a result that holds a value with Err set, not a failed result. That is how the
  // text and images still reach the caller.
  ASSERT_TRUE(refused) << refused.error().Message();
  ASSERT_TRUE(refused->Err);
  EXPECT_EQ(refused->Err->Message(), "Screen sharing was declined.");
  EXPECT_EQ(refused->Text, "Screen sharing was declined.");
  ASSERT_EQ(refused->Images.size(), 1u);
  EXPECT_EQ(refused->Images[0].data, "QQ==");
  // The refused start closed its helper, so the session no longer has one to offer.
  EXPECT_FALSE(session.BackendLocked());
  EXPECT_EQ(LoadComputerGrant().Token, "x11:desktop");

  // The plain call still reports the refusal as an error; the next start
  // begins a new helper.
  ::unsetenv("START_FAILS");
  ::unsetenv("START_REPLY");
  ASSERT_TRUE(session.StartLocked(core::Context(), false));
  // The second launch shows that the refused helper wasn't used again.
  EXPECT_EQ(starts, 2);
}

TEST_F(SessionTest, UnreadableGrantFilesCountAsNoGrant) {
  std::string path = computerGrantPath();
  // Empty, cut off, not an object, a token of the wrong type, and last a good token beside a bad
  // width. That last one must lose its token too, since a grant is taken whole or not at all.
  for (const char* content : {"", "{", "[1]", R"({"token":5})", R"({"token":"x11:desktop","width":"wide"})"}) {
    dir_.Write("config/corvel/computer-use.json", content);
    EXPECT_EQ(LoadComputerGrant().Token, "") << content;
  }
  // Saving an empty grant removes the last broken file of the loop; the next call finds none and
  // still succeeds.
  EXPECT_TRUE(SaveComputerGrant({}));
  EXPECT_TRUE(SaveComputerGrant({}));  // a missing file is fine
  ::unsetenv("XDG_CONFIG_HOME");
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::unsetenv("HOME");
  // With neither variable set there is no configuration folder. Loading then gives an empty grant,
  // while saving a real one must fail so that the loss is noticed.
  EXPECT_EQ(computerGrantPath(), "");
  EXPECT_EQ(LoadComputerGrant().Token, "");
  EXPECT_FALSE(SaveComputerGrant({"x11:desktop"}));
  ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace corvel::computeruse
