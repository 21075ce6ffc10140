#include "agent/background_tasks.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "agent/builtin_tools.h"
#include "agent/connections.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "kit/temp_dir.h"
#include "platform/process.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;

// True once the process is gone or only a zombie.
bool processGone(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    const auto p = platform::ReadProcess(pid);
    if (!p || !p->Live()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A chat's task set whose callbacks record what they were told.
class BackgroundTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tasks = std::make_shared<BackgroundTasks>();
    tasks->OnChange = [this] {
      std::lock_guard lock(mu);
      ++changes;
    };
    tasks->OnFinish = [this](const BackgroundTaskInfo& info, const Message& wake) {
      std::lock_guard lock(mu);
      finished.push_back({info, wake});
      cv.notify_all();
    };
  }
  // The set goes before the members its callbacks write: its destructor
  // joins the waiting threads, which may still be reporting a task's end.
  void TearDown() override { tasks.reset(); }

  core::Result<std::string> Start(std::string_view command) {
    return startBackground(core::Context(), tasks, ws.path(), command);
  }
  std::string Tool(const core::Json& args) {
    auto r = backgroundTool(tasks, core::Marshal(args));
    return r ? *r : "error: " + r.error().Message();
  }
  // Waits until `n` tasks have finished; the last one's info and message.
  std::pair<BackgroundTaskInfo, Message> WaitFinished(std::size_t n) {
    std::unique_lock lock(mu);
    bool done = cv.wait_for(lock, 120s, [&] { return finished.size() >= n; });
    EXPECT_TRUE(done) << "only " << finished.size() << " tasks finished";
    if (!done) return {};
    return finished[n - 1];
  }
  // How long a finished task took, as its texts say it: a busy machine may
  // take seconds over a command that is quick elsewhere.
  static std::string Took(const BackgroundTaskInfo& info) {
    return core::Seconds(std::chrono::round<std::chrono::seconds>(info.Ended - info.Started));
  }
  // Waits for text in a task's output.
  std::string WaitOutput(std::string_view id, std::string_view piece) {
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      auto out = tasks->output(id, 10'000);
      if (out && out->text.find(piece) != std::string::npos) return out->text;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  testkit::TempDir ws;
  std::shared_ptr<BackgroundTasks> tasks;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<BackgroundTaskInfo, Message>> finished;
  int changes = 0;
};

TEST_F(BackgroundTasksTest, EndedTaskWakesTheChatWithItsOutput) {
  auto started = Start("echo begun; echo oops >&2; echo $PWD; exit 3");
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  EXPECT_EQ(*started,
            "Started background task 1: $ echo begun; echo oops >&2; echo $PWD; exit 3\nIt has no time limit. You will "
            "be told when it ends, with the end of its output; read it meanwhile with background_task (action "
            "output) and stop it with action stop.");
  auto [info, wake] = WaitFinished(1);
  EXPECT_EQ(info.ID, "1");
  EXPECT_FALSE(info.Running);
  EXPECT_FALSE(info.Stopped);
  EXPECT_EQ(info.ExitCode, 3);
  EXPECT_GE(info.Ended, info.Started);
  EXPECT_TRUE(wake.Internal);
  EXPECT_EQ(wake.Role, "user");
  EXPECT_EQ(wake.Content, "[Background task 1 exited with code 3 after " + Took(info) +
                              "]\n$ echo begun; echo oops >&2; echo $PWD; "
                              "exit 3\nbegun\noops\n" +
                              ws.path());
  EXPECT_EQ(WakeSummary(wake), "Background task 1 exited with code 3 after " + Took(info));
  EXPECT_EQ(tasks->Snapshot(), std::vector<BackgroundTaskInfo>{info});
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(changes, 2);  // started, ended
  }
  EXPECT_EQ(
      Tool({{"action", "list"}, {"id", nullptr}, {"max_output_tokens", nullptr}}),
      "1 \u00b7 ended with code 3 after " + Took(info) + " \u00b7 $ echo begun; echo oops >&2; echo $PWD; exit 3");
}

TEST_F(BackgroundTasksTest, WakeMessageNamesTheRoundedDuration) {
  BackgroundTaskInfo info{.ID = "4", .Command = "make", .ExitCode = 0};
  info.Started = std::chrono::system_clock::now();
  info.Ended = info.Started + 65s + 600ms;
  EXPECT_EQ(WakeMessage("  \n done \n", info).Content,
            "[Background task 4 exited with code 0 after 1m6s]\n$ make\ndone");
  info.Stopped = true;
  info.Ended = info.Started + 400ms;
  EXPECT_EQ(WakeMessage("", info).Content, "[Background task 4 was stopped by the user after 0s]\n$ make\n");
  EXPECT_EQ(WakeSummary(Message{.Content = "[[x]]\nrest"}), "x");
}

// Stopping reaches every process of the task's session: a job that job
// control moved to a group of its own as well.
TEST_F(BackgroundTasksTest, StopKillsTheWholeSessionAndTheWakeSaysSo) {
  ASSERT_TRUE(Start("set -m; sleep 300 & echo job $!; wait").has_value());
  std::string text = WaitOutput("1", "job ");
  ASSERT_FALSE(text.empty());
  pid_t job = static_cast<pid_t>(std::stoi(text.substr(text.find("job ") + 4)));
  ASSERT_NE(::getpgid(job), ::getpgid(0));

  EXPECT_EQ(Tool({{"action", "stop"}, {"id", "1"}, {"max_output_tokens", nullptr}}), "Stopping task 1.");
  auto [info, wake] = WaitFinished(1);
  EXPECT_TRUE(info.Stopped);
  EXPECT_TRUE(
      wake.Content.starts_with("[Background task 1 was stopped by the user after " + Took(info) + "]\n$ set -m;"))
      << wake.Content;
  EXPECT_TRUE(processGone(job));
  EXPECT_EQ(Tool({{"action", "stop"}, {"id", "1"}, {"max_output_tokens", nullptr}}), "Task 1 was not running.");
  EXPECT_FALSE(tasks->Stop("1"));
  EXPECT_EQ(Tool({{"action", "list"}, {"id", nullptr}, {"max_output_tokens", nullptr}}),
            "1 \u00b7 stopped \u00b7 $ set -m; sleep 300 & echo job $!; wait");
}

TEST_F(BackgroundTasksTest, AtMostSixteenRunAndNumbersAreNeverReused) {
  for (int i = 1; i <= 16; ++i) {
    auto started = Start("sleep 300");
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    EXPECT_TRUE(started->starts_with("Started background task " + std::to_string(i) + ": ")) << *started;
  }
  auto refused = Start("echo seventeen");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "16 background tasks are already running; stop one (background_task) or wait for one to end");
  EXPECT_EQ(tasks->Snapshot().size(), 16u);

  ASSERT_TRUE(tasks->Stop("5"));
  WaitFinished(1);
  // A process that cannot start uses up its number and is not listed.
  auto broken = std::make_unique<platform::Command>("/nonexistent/program", std::vector<std::string>{"program"});
  auto failed = tasks->start(std::move(broken), "broken", core::Context().WithCancel());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "fork/exec /nonexistent/program: no such file or directory");
  auto next = Start("echo next");
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_TRUE(next->starts_with("Started background task 18: ")) << *next;
  EXPECT_EQ(tasks->Snapshot().size(), 17u);
}

TEST_F(BackgroundTasksTest, ToolArgumentsAndOutputBudget) {
  EXPECT_EQ(Tool({{"action", "list"}, {"id", nullptr}, {"max_output_tokens", nullptr}}), "No background task.");
  EXPECT_EQ(Tool({{"action", "output"}, {"id", nullptr}, {"max_output_tokens", nullptr}}), "error: Give the task's id");
  EXPECT_EQ(Tool({{"action", "output"}, {"id", "9"}, {"max_output_tokens", nullptr}}), "error: No background task 9");
  EXPECT_TRUE(Tool({{"action", 5}}).starts_with("error: ")) << Tool({{"action", 5}});
  EXPECT_EQ(backgroundTool(nullptr, "{}").error().Message(), "Background tasks are not attached to this conversation");
  EXPECT_EQ(startBackground(core::Context(), nullptr, ws.path(), "true").error().Message(),
            "Background tasks are not attached to this conversation");

  // 300,000 bytes: cut at 1,000 tokens (from 5), 10,000 (null) and 50,000
  // (from 200,000).
  ASSERT_TRUE(Start("head -c 300000 /dev/zero | tr '\\0' x").has_value());
  const std::string took = Took(WaitFinished(1).first);
  EXPECT_EQ(Tool({{"action", "poke"}, {"id", "1"}, {"max_output_tokens", nullptr}}), "error: Unknown action \"poke\"");
  auto sized = [&](core::Json budget) {
    std::string out = Tool({{"action", "output"}, {"id", "1"}, {"max_output_tokens", budget}});
    EXPECT_TRUE(out.starts_with("1 \u00b7 ended with code 0 after " + took + " \u00b7 $ head -c 300000"))
        << out.substr(0, 80);
    out.erase(0, out.find('\n') + 1);
    // The omission marker between head and tail.
    if (auto at = out.find("\n…["); at != std::string::npos) out.erase(at, out.find("]…\n") + 5 - at);
    return std::count(out.begin(), out.end(), 'x');
  };
  EXPECT_EQ(sized(5), 2 * 2 * 1'000);
  EXPECT_EQ(sized(nullptr), 2 * 2 * 10'000);
  EXPECT_EQ(sized(200'000), 2 * 2 * 50'000);
}

// The shell tool hands run_in_background commands to the chat's tasks; they
// keep running when the run that started them is cancelled.
TEST_F(BackgroundTasksTest, ShellToolStartsTasksThatOutliveTheRun) {
  core::Context run = core::Context().WithCancel();
  Config cfg;
  cfg.Tasks = tasks;
  core::Context tools = toolContext(run, cfg);
  ToolCall call{.ID = "c1", .Function = {"shell", R"({"command":"sleep 1; echo late","run_in_background":true})"}};
  BuiltinHost host{.confirm = [](auto&&...) { return true; }};
  BuiltinResult r = runTool(tools, ws.path(), {}, {}, call, host);
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  EXPECT_TRUE(r.output.starts_with("Started background task 1: $ sleep 1; echo late\n")) << r.output;
  run.Cancel();
  auto [info, wake] = WaitFinished(1);
  EXPECT_EQ(info.ExitCode, 0);
  EXPECT_GE(info.Ended - info.Started, 1s);
  EXPECT_EQ(wake.Content,
            "[Background task 1 exited with code 0 after " + Took(info) + "]\n$ sleep 1; echo late\nlate");

  ToolCall list{.ID = "c2", .Function = {"background_task", R"({"action":"list","id":null,"max_output_tokens":null})"}};
  EXPECT_EQ(runTool(tools, ws.path(), {}, {}, list, host).output,
            "1 \u00b7 ended with code 0 after " + Took(info) + " \u00b7 $ sleep 1; echo late");
  Config none;
  ToolCall bg{.ID = "c3", .Function = {"shell", R"({"command":"true","run_in_background":true})"}};
  BuiltinResult refused = runTool(toolContext(core::Context(), none), ws.path(), {}, {}, bg, host);
  ASSERT_TRUE(refused.err.has_value());
  EXPECT_EQ(refused.err->Message(), "Background tasks are not attached to this conversation");
}

TEST_F(BackgroundTasksTest, InfoRecordAndStopEveryTask) {
  ASSERT_TRUE(Start("sleep 300").has_value());
  BackgroundTaskInfo running = tasks->Snapshot().at(0);
  core::OrderedJson j = running;
  EXPECT_EQ(core::Marshal(j), R"({"id":"1","command":"sleep 300","running":true,"exitCode":0,"started":")" +
                                  core::FormatTime(running.Started) + R"(","ended":"0001-01-01T00:00:00Z"})");

  StopEveryTask();
  auto [info, wake] = WaitFinished(1);
  j = info;
  EXPECT_EQ(j["stopped"], true);
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["exitCode"], -1);  // killed: no exit status
}

// A set that goes away stops its tasks and calls nobody afterwards.
TEST(BackgroundTasksLifetime, DroppingTheSetStopsItsTasks) {
  testkit::TempDir ws;
  std::atomic<int> calls = 0;
  auto tasks = std::make_shared<BackgroundTasks>();
  tasks->OnChange = [&] { ++calls; };
  tasks->OnFinish = [&](const BackgroundTaskInfo&, const Message&) { ++calls; };
  ASSERT_TRUE(startBackground(core::Context(), tasks, ws.path(), "echo $$ > pid; exec sleep 300").has_value());
  for (int i = 0; i < 500 && ws.Read("pid").empty(); ++i) std::this_thread::sleep_for(10ms);
  pid_t pid = std::stoi(ws.Read("pid"));
  EXPECT_EQ(calls, 1);  // the start
  tasks.reset();
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvel::agent

namespace corvel::agent {
namespace {

// A callback may let the last reference to its set go: the set then ends on
// its own waiting thread, which must neither join itself nor touch the set
// afterwards.
TEST(BackgroundTasksLifetime, CallbackMayReleaseTheLastReference) {
  testkit::TempDir ws;
  auto owner = std::make_shared<std::shared_ptr<BackgroundTasks>>(std::make_shared<BackgroundTasks>());
  std::atomic<bool> released = false;
  (*owner)->OnFinish = [slot = owner.get(), &released](const BackgroundTaskInfo&, const Message& wake) {
    EXPECT_TRUE(wake.Content.starts_with("[Background task 1 exited with code 0"));
    slot->reset();
    released = true;
  };
  ASSERT_TRUE(startBackground(core::Context(), *owner, ws.path(), "true").has_value());
  for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(released);
  // The next set's start joins the buried thread.
  auto next = std::make_shared<BackgroundTasks>();
  ASSERT_TRUE(startBackground(core::Context(), next, ws.path(), "true").has_value());
}

}  // namespace
}  // namespace corvel::agent
