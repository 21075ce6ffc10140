#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "kit/descriptors.h"

namespace corvel::platform {
namespace {

using namespace std::chrono_literals;

std::string bashPath() { return "/bin/bash"; }

// True once the process no longer exists or is only a zombie waiting for a
// parent that is not this test.
bool processGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    const auto p = platform::ReadProcess(pid);
    if (!p || !p->Live()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Collects a stream's output and lets a test wait for a piece of it.
class Output {
 public:
  Command::Sink Sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mu_);
      text_.append(chunk);
    };
  }
  std::string WaitFor(std::string_view piece) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (text_.find(piece) != std::string::npos) return text_;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Command, RunsWithInputEnvironmentFolderAndSeparateStreams) {
  char tmpl[] = "/tmp/corvel-proc-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  Command cmd(bashPath(), {"bash", "-c", "read x; echo \"out:$x:$PWD:$FOO\"; echo err >&2; exit 3"});
  cmd.input = "hello\n";
  cmd.env = {"FOO=bar", "PATH=/usr/bin:/bin"};
  cmd.dir = dir;
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  auto st = cmd.Run();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(cmd.Stdout(), "out:hello:" + dir + ":bar\n");
  EXPECT_EQ(cmd.Stderr(), "err\n");
  EXPECT_EQ(st->code, 3);
  ASSERT_FALSE(st->Err().has_value());
  EXPECT_EQ(st->Err().error().Message(), "exit status 3");
  ::rmdir(dir.c_str());
}

// The chosen descriptors reach the child as 3 and 4, in their order, and
// no other descriptor of this process does.
TEST(Command, InheritedDescriptorsArriveAsThreeAndFour) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int stray = ::fcntl(null, F_DUPFD, 10);  // without FD_CLOEXEC
  ::close(null);
  const std::string leaked = "/proc/$$/fd/" + std::to_string(stray);
  Command cmd(bashPath(), {"bash", "-c", "echo three >&3; echo four >&4; if test -e " + leaked + "; then echo leaked; fi"});
  cmd.inherit = {first[1], second[1]};
  cmd.capture_stdout = true;
  ASSERT_TRUE(cmd.Start());
  ::close(first[1]);
  ::close(second[1]);
  auto st = cmd.Wait();
  ASSERT_TRUE(st && st->Success()) << cmd.Stdout();
  auto readAll = [](int fd) {
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    ::close(fd);
    return out;
  };
  EXPECT_EQ(readAll(first[0]), "three\n");
  EXPECT_EQ(readAll(second[0]), "four\n");
  EXPECT_EQ(cmd.Stdout(), "");
  ::close(stray);
}

// Whatever the rest of the program left open (sockets a library made
// without close-on-exec included), a child holds its three streams and
// what it was handed, nothing more.
TEST(Command, AChildHoldsOnlyItsStreamsAndWhatIsHandedToIt) {
  testkit::LeakySockets leaky;
  ASSERT_TRUE(leaky.ok());
  int handed[2], in[2], out[2];
  ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const struct {
    const char* name;
    std::function<void(Command&)> setup;
    const char* descriptors;
  } cases[] = {
      {"nothing handed", [](Command&) {}, "0 1 2"},
      {"a pipe handed", [&](Command& c) { c.inherit = {handed[1]}; }, "0 1 2 3"},
      {"its own streams given",
       [&](Command& c) {
         c.stdin_fd = in[0];
         c.stdout_fd = out[1];
       },
       "0 1 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Command cmd("/bin/sleep", {"sleep", "30"});
    c.setup(cmd);
    ASSERT_TRUE(cmd.Start());
    EXPECT_EQ(testkit::DescriptorNumbersOf(cmd.Pid()), c.descriptors);
    EXPECT_EQ(leaky.HeldBy(cmd.Pid()), "");
    if (cmd.stdin_fd >= 0) {
      const auto mine = testkit::DescriptorsOf(::getpid());
      const auto child = testkit::DescriptorsOf(cmd.Pid());
      EXPECT_EQ(child.at(0), mine.at(in[0]));
      EXPECT_EQ(child.at(1), mine.at(out[1]));
    }
    ASSERT_TRUE(KillProcessTree(cmd));
    (void)cmd.Wait();
  }
  for (int fd : {handed[0], handed[1], in[0], in[1], out[0], out[1]}) ::close(fd);
}

// The child of another library's fork marks every descriptor close-on-exec
// before it executes the program, which then holds its streams only.
TEST(MarkDescriptorsCloseOnExec, LeavesTheExecutedProgramItsStreamsOnly) {
  testkit::LeakySockets leaky;
  ASSERT_TRUE(leaky.ok());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    MarkDescriptorsCloseOnExec();
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto comm = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  };
  for (int i = 0; i < 3000 && comm() != "sleep"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(comm(), "sleep");
  EXPECT_EQ(testkit::DescriptorNumbersOf(pid), "0 1 2");
  EXPECT_EQ(leaky.HeldBy(pid), "");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Command, StderrToStdoutKeepsTheOrderOfWriting) {
  Command cmd(bashPath(), {"bash", "-c", "for i in 1 2 3; do echo out$i; echo err$i >&2; done"});
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  cmd.stderr_to_stdout = true;
  ASSERT_TRUE(cmd.Run().has_value());
  EXPECT_EQ(cmd.Stdout(), "out1\nerr1\nout2\nerr2\nout3\nerr3\n");
  EXPECT_EQ(cmd.Stderr(), "");
}

TEST(Command, StartFailures) {
  struct Case {
    std::string path, dir, message;
  };
  const std::vector<Case> cases = {
      {"no-such-program-corvel", "", "exec: \"no-such-program-corvel\": executable file not found in $PATH"},
      {"/nonexistent/prog", "", "fork/exec /nonexistent/prog: no such file or directory"},
      {"/bin/true", "/nonexistent/dir", "chdir /nonexistent/dir: no such file or directory"},
      {"/bin/true", "/bin/true", "chdir /bin/true: not a directory"},
  };
  for (const auto& c : cases) {
    Command cmd(c.path, {c.path});
    cmd.dir = c.dir;
    auto st = cmd.Start();
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_FALSE(cmd.Started());
  }
  Command twice("/bin/true", {"true"});
  ASSERT_TRUE(twice.Start().has_value());
  EXPECT_EQ(twice.Start().error().Message(), "exec: already started");
  ASSERT_TRUE(twice.Wait().has_value());
}

// Input larger than a pipe's buffer while the child echoes it back: the
// writer and the readers must not wait on each other.
TEST(Command, InputPipeIsFedAndClosedByTheCaller) {
  Command cat("cat", {"cat"});
  cat.input_pipe = true;
  cat.capture_stdout = true;
  ASSERT_TRUE(cat.Start());
  ASSERT_TRUE(cat.WriteInput("one\n"));
  // More than a pipe holds: the write waits until cat has read its share.
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(cat.WriteInput(big));
  cat.CloseInput();
  cat.CloseInput();
  EXPECT_FALSE(cat.WriteInput("late"));
  auto st = cat.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(cat.Stdout(), "one\n" + big);

  // A child that never reads and has ended: the write fails, this program lives on.
  Command gone("true", {"true"});
  gone.input_pipe = true;
  ASSERT_TRUE(gone.Start());
  ASSERT_TRUE(processGone(gone.Pid()));
  auto broken = gone.WriteInput("x");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "write |1: broken pipe");
  ASSERT_TRUE(gone.Wait());

  Command stuck("sleep", {"sleep", "30"});
  stuck.input_pipe = true;
  ASSERT_TRUE(stuck.Start());
  auto timedOut = stuck.WriteInput(big, 100ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Message(), "write |1: the child did not read its input in time");
  ASSERT_TRUE(stuck.Kill());
}

TEST(Command, StreamsLargeInputAndOutputTogether) {
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  Command cat("cat", {"cat"});
  cat.input = input;
  std::size_t chunks = 0;
  std::string echoed;
  cat.on_stdout = [&](std::string_view chunk) {
    ++chunks;
    echoed.append(chunk);
  };
  auto st = cat.Run();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(echoed, input);
  EXPECT_GT(chunks, 1u);

  // A child that never reads its input must not take this program down.
  Command ignoring("/bin/true", {"true"});
  ignoring.input = input;
  auto st2 = ignoring.Run();
  ASSERT_TRUE(st2.has_value());
  EXPECT_TRUE(st2->Success());
}

TEST(ProcessTree, KillProcessTreeKillsGrandchildren) {
  Command cmd(bashPath(), {"bash", "-c", "sleep 300 & echo $!; wait"});
  Output out;
  cmd.on_stdout = out.Sink();
  ASSERT_TRUE(cmd.Start().has_value());
  std::string text = out.WaitFor("\n");
  pid_t grandchild = static_cast<pid_t>(std::atoi(text.c_str()));
  ASSERT_GT(grandchild, 0) << text;
  ASSERT_EQ(::kill(grandchild, 0), 0);

  ASSERT_TRUE(KillProcessTree(cmd).has_value());
  auto st = cmd.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_TRUE(processGone(grandchild));
}

// With job control on, bash moves each job into a group of its own; a
// command started in a session of its own is still killed whole, by
// KillProcessTree and by its cancellation alike.
TEST(ProcessTree, SessionKillReachesJobsInOtherGroups) {
  for (bool byCancel : {false, true}) {
    SCOPED_TRACE(byCancel ? "cancel" : "KillProcessTree");
    std::stop_source stop;
    Command cmd(bashPath(), {"bash", "-c", "set -m; sleep 300 & echo $!; wait"});
    cmd.new_session = true;
    cmd.cancel = stop.get_token();
    Output out;
    cmd.on_stdout = out.Sink();
    ASSERT_TRUE(cmd.Start().has_value());
    pid_t job = static_cast<pid_t>(std::atoi(out.WaitFor("\n").c_str()));
    ASSERT_GT(job, 0);
    EXPECT_NE(::getpgid(job), cmd.Pid()) << "the job should have a group of its own";
    EXPECT_EQ(::getsid(job), cmd.Pid());
    if (byCancel) stop.request_stop();
    else ASSERT_TRUE(KillProcessTree(cmd).has_value());
    auto st = cmd.Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_TRUE(processGone(job));
  }
}

TEST(ProcessTree, KillProcessTreeFallsBackToTheProcess) {
  Command cmd("sleep", {"sleep", "300"});
  cmd.new_process_group = false;
  ASSERT_TRUE(cmd.Start().has_value());
  ASSERT_TRUE(KillProcessTree(cmd).has_value());
  auto st = cmd.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  // Once waited for, the process itself is gone: the error comes back.
  EXPECT_EQ(cmd.Kill().error().Message(), "os: process already finished");
}

TEST(ProcessTree, InterruptProcessReachesTheWholeGroup) {
  // bash waits for its foreground sleep; both get SIGINT, then the trap runs.
  Command cmd(bashPath(), {"bash", "-c", "trap 'echo got-int; exit 7' INT; echo ready; sleep 300; echo after"});
  Output out;
  cmd.on_stdout = out.Sink();
  ASSERT_TRUE(cmd.Start().has_value());
  out.WaitFor("ready\n");
  std::this_thread::sleep_for(100ms);  // let bash start the sleep
  ASSERT_TRUE(InterruptProcess(cmd).has_value());
  auto st = cmd.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(out.WaitFor("got-int"), "ready\ngot-int\n");

  Command plain("sleep", {"sleep", "300"});
  ASSERT_TRUE(plain.Start().has_value());
  ASSERT_TRUE(InterruptProcess(plain).has_value());
  EXPECT_EQ(plain.Wait()->String(), "signal: interrupt");
}

TEST(Command, CancelKillsTheGroup) {
  std::stop_source stop;
  Command cmd("sleep", {"sleep", "300"});
  cmd.cancel = stop.get_token();
  ASSERT_TRUE(cmd.Start().has_value());
  stop.request_stop();
  auto st = cmd.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
}

// A grandchild that keeps the output pipe open does not hold Wait up past
// the delay; what came before is kept.
TEST(Command, WaitDelayStopsWaitingForInheritedPipes) {
  Command cmd(bashPath(), {"bash", "-c", "sleep 300 & echo started"});
  cmd.capture_stdout = true;
  cmd.wait_delay = 200ms;
  ASSERT_TRUE(cmd.Start().has_value());
  auto st = cmd.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(cmd.Stdout(), "started\n");
  // The group outlives its leader and can still be killed.
  EXPECT_TRUE(KillProcessTree(cmd).has_value());
}

TEST(RestartProcess, BadPathReturnsTheError) {
  auto st = RestartProcess("/nonexistent/corvel");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "fork/exec /nonexistent/corvel: no such file or directory");
}

TEST(RestartProcessDeathTest, StartsWithOurArgumentsAndExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again: it finds the parent's
  // folder through the environment.
  std::string dir;
  if (const char* inherited = std::getenv("CORVEL_RESTART_TEST_DIR")) {
    dir = inherited;
  } else {
    char tmpl[] = "/tmp/corvel-restart-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("CORVEL_RESTART_TEST_DIR", dir.c_str(), 1);
  }
  std::string script = dir + "/restart.sh";
  std::string record = dir + "/args";
  std::ofstream(script) << "#!/bin/sh\necho \"$@\" > \"$RESTART_RECORD.tmp\"\nmv \"$RESTART_RECORD.tmp\" \"$RESTART_RECORD\"\n";
  ::chmod(script.c_str(), 0755);
  ::setenv("RESTART_RECORD", record.c_str(), 1);
  EXPECT_EXIT((void)RestartProcess(script), testing::ExitedWithCode(0), "");
  std::string args;
  for (int i = 0; i < 300 && args.empty(); ++i) {
    std::ifstream in(record);
    std::getline(in, args);
    if (args.empty()) std::this_thread::sleep_for(10ms);
  }
  // The death test's child ran with gtest's own flags; they were handed on.
  EXPECT_NE(args.find("--gtest_filter="), std::string::npos) << args;
  ::unsetenv("RESTART_RECORD");
  ::unsetenv("CORVEL_RESTART_TEST_DIR");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(CpuTime, GrowsWithWork) {
  auto before = CpuTime();
  volatile std::uint64_t sink = 0;
  auto until = std::chrono::steady_clock::now() + 20ms;
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  EXPECT_GT(CpuTime(), before);
}

}  // namespace
}  // namespace corvel::platform
