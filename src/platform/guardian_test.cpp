#include "platform/guardian.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace corvel::platform {
namespace {

using namespace std::chrono_literals;

bool Live(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Reads the pid in `file`, polling for up to 5 s while the file is missing
// or empty; 0 when no pid appeared.
pid_t ReadPid(const std::string& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(Guardian, MarkedProcessesAndTheirDescendantsAreKilledOthersAreLeft) {
  const std::string prefix = "CORVEL_GUARDIAN_TEST=" + std::to_string(::getpid()) + "-";
  char tmpl[] = "/tmp/corvel-guardian-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  // A marked shell in a session of its own, whose child dropped the whole
  // environment (so carries no mark).
  Command marked("/bin/bash", {"bash", "-c", "env -i /bin/sleep 601 & echo $! > " + dir + "/child; wait"});
  marked.env = Environ();
  marked.env.push_back(prefix + "1");
  marked.new_session = true;
  // Marks of another owner, and no mark at all.
  Command other("/bin/sleep", {"sleep", "602"});
  other.env = Environ();
  other.env.push_back("CORVEL_GUARDIAN_TEST=" + std::to_string(::getpid()) + "9-1");
  Command plain("/bin/sleep", {"sleep", "603"});
  for (Command* c : {&marked, &other, &plain}) ASSERT_TRUE(c->Start().has_value());
  const pid_t child = ReadPid(dir + "/child");
  ASSERT_GT(child, 0);

  const std::vector<std::string> prefixes{prefix};
  auto chosen = MarkedProcesses(prefixes);
  std::sort(chosen.begin(), chosen.end());
  std::vector<pid_t> want{marked.Pid(), child};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(chosen, want);

  EXPECT_EQ(KillMarkedProcesses(prefixes), 2);
  EXPECT_TRUE(marked.Wait().has_value());
  for (int i = 0; i < 200 && Live(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Live(child));
  EXPECT_TRUE(Live(other.Pid()));
  EXPECT_TRUE(Live(plain.Pid()));
  EXPECT_TRUE(MarkedProcesses(prefixes).empty());
  (void)KillProcessTree(other);
  (void)KillProcessTree(plain);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Guardian, OrphanedMarksEndWhileMarksOfALiveOwnerStay) {
  // A mark name of this process's own: tests running beside this one carry
  // marks whose owners are gone on purpose, and those must stay theirs.
  const std::string name = "CORVEL_GUARDIAN_ORPHAN_TEST_" + std::to_string(::getpid());
  // The id of a process that ran and was reaped.
  Command gone("/bin/true", {"true"});
  ASSERT_TRUE(gone.Run().has_value());
  Command orphan("/bin/sleep", {"sleep", "604"});
  orphan.env = Environ();
  orphan.env.push_back(name + "=" + std::to_string(gone.Pid()) + "-1");
  Command owned("/bin/sleep", {"sleep", "605"});
  owned.env = Environ();
  owned.env.push_back(name + "=" + std::to_string(::getpid()) + "-1");
  ASSERT_TRUE(orphan.Start().has_value());
  ASSERT_TRUE(owned.Start().has_value());
  for (int i = 0; i < 200 && !Live(orphan.Pid()); ++i) std::this_thread::sleep_for(10ms);

  const std::vector<std::string> names{name};
  EXPECT_EQ(EndOrphanedMarks(names), 1u);
  auto ended = orphan.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_TRUE(Live(owned.Pid()));
  (void)KillProcessTree(owned);
}

}  // namespace
}  // namespace corvel::platform
