#include "platform/guardian.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace corvel::platform {
namespace {

using namespace std::chrono_literals;

bool Live(pid_t pid) {
  const auto p = ReadProcess(pid);
  return p && p->Live();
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

ProcessStamp StampOf(pid_t pid) {
  const auto e = ReadProcess(pid);
  return {pid, e ? e->start : 0};
}

// The record at `path` as written, or none.
std::optional<ProcessRecord> RecordAt(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return ParseProcessRecord(text.str());
}

bool Lists(const std::optional<ProcessRecord>& r, pid_t pid) {
  return r && std::ranges::any_of(r->descendants, [&](const ProcessStamp& s) { return s.pid == pid; });
}

TEST(Guardian, RecordTextNeedsABootAndAnOwnerAndSkipsOtherLines) {
  struct Case {
    std::string text;
    std::optional<ProcessRecord> want;
  } cases[] = {
      {"", std::nullopt},
      {"12 34\n", std::nullopt},
      {"b 12\n56 78\n", std::nullopt},
      {" 12 34\n", std::nullopt},
      {"b 12 34", ProcessRecord{"b", {12, 34}, {}}},
      {"b 12 34\n56 78\njunk\n90 12 13\n1 5\n-4 2\n91 7", ProcessRecord{"b", {12, 34}, {{56, 78}, {91, 7}}}},
  };
  for (const auto& c : cases) {
    const auto got = ParseProcessRecord(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->boot, c.want->boot) << c.text;
    EXPECT_EQ(got->owner, c.want->owner) << c.text;
    EXPECT_EQ(got->descendants, c.want->descendants) << c.text;
    EXPECT_EQ(ParseProcessRecord(FormatProcessRecord(*got))->descendants, got->descendants);
  }
}

TEST(Guardian, RecordedProcessesEndOnlyOnceTheirWriterIsGoneAndOnlyWithTheirStartTime) {
  char tmpl[] = "/tmp/corvel-record-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/processes";

  // A recorded shell whose child came after the record; a process recorded
  // with another start time (its id was given again); one not recorded.
  Command recorded("/bin/bash", {"bash", "-c", "/bin/sleep 621 & echo $! > " + dir + "/child; wait"});
  recorded.new_session = true;
  Command reused("/bin/sleep", {"sleep", "622"});
  Command plain("/bin/sleep", {"sleep", "623"});
  for (Command* c : {&recorded, &reused, &plain}) ASSERT_TRUE(c->Start().has_value());
  const pid_t child = ReadPid(dir + "/child");
  ASSERT_GT(child, 0);
  ProcessStamp other = StampOf(reused.Pid());
  other.start += 1;
  const std::vector<ProcessStamp> descendants{StampOf(recorded.Pid()), other};

  // The writer still runs: the record stays its own.
  std::ofstream(path) << FormatProcessRecord({BootId(), StampOf(::getpid()), descendants});
  EXPECT_EQ(EndRecordedProcesses(path), 0u);
  EXPECT_TRUE(Live(recorded.Pid()));
  EXPECT_TRUE(RecordAt(path).has_value());

  // Its writer gone, what it names ends, and the record with it.
  Command gone("/bin/true", {"true"});
  ASSERT_TRUE(gone.Run().has_value());
  // A record of an earlier boot names other processes: it only goes.
  std::ofstream(path) << FormatProcessRecord({"an-earlier-boot", StampOf(gone.Pid()), descendants});
  EXPECT_EQ(EndRecordedProcesses(path), 0u);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(Live(recorded.Pid()));
  std::ofstream(path) << FormatProcessRecord({BootId(), StampOf(gone.Pid()), descendants});
  EXPECT_EQ(EndRecordedProcesses(path), 2u);
  auto ended = recorded.Wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
  for (int i = 0; i < 200 && Live(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Live(child));
  EXPECT_TRUE(Live(reused.Pid()));
  EXPECT_TRUE(Live(plain.Pid()));
  EXPECT_FALSE(std::filesystem::exists(path));
  // A missing record ends nothing.
  EXPECT_EQ(EndRecordedProcesses(path), 0u);
  (void)KillProcessTree(reused);
  (void)KillProcessTree(plain);
  std::filesystem::remove_all(dir);
}

TEST(Guardian, TheRecordHoldsAdoptedDaemonsAndReapsThemButNotTheChildrenItsStartersWaitFor) {
  char tmpl[] = "/tmp/corvel-record-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/processes";
  DescendantRecord record(path, 0);

  // A daemon that left by a double fork, with an empty environment.
  Command starter("/bin/bash", {"bash", "-c", "(env -i /bin/sh -c 'echo $$ > " + dir + "/daemon; exec /bin/sleep 631' &)"});
  ASSERT_TRUE(starter.Run().has_value());
  const pid_t daemon = ReadPid(dir + "/daemon");
  ASSERT_GT(daemon, 0);
  // Its parent ended, and this process took it in.
  for (int i = 0; i < 500 && !Lists(RecordAt(path), daemon); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Lists(RecordAt(path), daemon));
  EXPECT_EQ(ReadProcess(daemon)->ppid, ::getpid());
  EXPECT_EQ(RecordAt(path)->owner, StampOf(::getpid()));

  // A child of its own that ended stays for its starter to wait for, while
  // the daemon, killed, is reaped and leaves the record.
  Command owned("/bin/sh", {"sh", "-c", "exit 3"});
  ASSERT_TRUE(owned.Start().has_value());
  for (int i = 0; i < 500 && ReadProcess(owned.Pid())->Live(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(ReadProcess(owned.Pid())->Live());
  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  for (int i = 0; i < 1000 && (ReadProcess(daemon) || Lists(RecordAt(path), daemon)); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(ReadProcess(daemon).has_value());
  EXPECT_FALSE(Lists(RecordAt(path), daemon));
  auto ended = owned.Wait();
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  EXPECT_EQ(ended->code, 3);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvel::platform
