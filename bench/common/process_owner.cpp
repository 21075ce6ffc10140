// Every benchmark program runs under an owner. Before main and before any
// other static set-up (so before any thread), the program forks: the child
// goes on to run the benchmarks, the parent stays behind as the owner of
// every process the benchmarks start. The owner adopts the processes whose
// parents end before them (Chromium's helpers, a server's children, Xvfb
// in a group of its own), passes SIGINT, SIGTERM and SIGHUP on to the
// benchmark, and once the benchmark has ended, however it ended (its own
// end, an exit from deep inside, an abort, a crash or a signal), stops
// every process still below it: SIGTERM first, so that Xvfb and Chromium
// remove their files, then SIGKILL. The owner then ends as the benchmark
// did. The benchmark dies with its owner (a parent-death signal).
//
// An owner killed outright (SIGKILL) stops nothing itself: its guardian
// does. The guardian kills the processes marked with the owner's
// CORVEL_BENCH_OWNER (everything started with the benchmark's environment,
// with their descendants) and those the owner's record of its descendants
// names (programs started with an environment of their own).
//
// Programs the benchmark starts from its own executable (a fake model's
// process, a load client) find the owner in their ancestry through
// CORVEL_BENCH_OWNER and run without one of their own.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/guardian.h"
#include "platform/process.h"

namespace corvel::bench {
namespace {

constexpr char kOwnerVariable[] = "CORVEL_BENCH_OWNER";

volatile sig_atomic_t benchmarkPid = 0;
// The owner's guardian: it stays until the owner has ended.
pid_t guardianPid = 0;

void PassOn(int signal) {
  if (benchmarkPid > 0) ::kill(benchmarkPid, signal);
}

// Whether `pid` is this process's parent, or its parent's parent, and on.
bool IsAncestor(pid_t pid) {
  for (pid_t p = ::getppid(); p > 1;) {
    if (p == pid) return true;
    const auto e = platform::ReadProcess(p);
    if (!e) return false;
    p = e->ppid;
  }
  return false;
}

// The live processes below `root`, the guardian excepted.
std::vector<pid_t> LiveDescendants(pid_t root) {
  const std::vector<platform::ProcessEntry> table = platform::ProcessTable();
  std::unordered_set<pid_t> tree{root};
  std::vector<pid_t> live;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : table) {
      if (e.pid != guardianPid && tree.contains(e.ppid) && tree.insert(e.pid).second) {
        grew = true;
        if (e.Live()) live.push_back(e.pid);
      }
    }
  }
  return live;
}

void ReapAll() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Stops every process left below the owner: SIGTERM, and SIGKILL to those
// still there after 3 s; waits until none is left (or 10 s).
void StopLeftovers(const char* program) {
  using namespace std::chrono;
  std::vector<pid_t> left = LiveDescendants(::getpid());
  if (left.empty()) return;
  std::string names;
  for (pid_t pid : left) {
    std::string comm;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) comm = buf;
      std::fclose(f);
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    }
    names += " " + (comm.empty() ? std::string("?") : comm) + " (" + std::to_string(pid) + ")";
  }
  std::fprintf(stderr, "%s: stopping %zu processes the benchmark left running:%s\n", program, left.size(),
               names.c_str());
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  const auto start = steady_clock::now();
  while (!left.empty() && steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
    ReapAll();
    left = LiveDescendants(::getpid());
    if (steady_clock::now() - start > 3s) {
      for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
  }
  ReapAll();
}

[[noreturn]] void Own(pid_t benchmark, const char* program, const std::string& mark) {
  benchmarkPid = benchmark;
  struct sigaction pass {};
  pass.sa_handler = PassOn;
  sigemptyset(&pass.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &pass, nullptr);
  // The record's reaper leaves the benchmark to the wait below.
  (void)platform::AdoptOrphans();
  platform::ChildStart().Own(benchmark);
  // Forked after the benchmark, which so holds no end of the guardian's pipe.
  const std::string record =
      (std::filesystem::temp_directory_path() / ("corvel-bench-owner-" + std::to_string(::getpid()))).string();
  std::optional<platform::DescendantRecord> descendants;
  if (auto guardian = platform::StartGuardian({mark}, record)) {
    guardianPid = *guardian;
    // A group of its own: a kill of the owner's whole group (as `timeout`
    // sends) leaves the guardian to clean up.
    ::setpgid(guardianPid, guardianPid);
    descendants.emplace(record, guardianPid);
  } else {
    std::fprintf(stderr, "%s: %s\n", program, guardian.error().Message().c_str());
  }
  int status = 0;
  for (;;) {
    // The adopted orphans are reaped here too.
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got == benchmark) break;
    if (got < 0 && errno != EINTR) {
      status = 0;
      break;
    }
  }
  descendants.reset();
  benchmarkPid = 0;  // reaped: its id may name another process now
  StopLeftovers(program);
  if (WIFSIGNALED(status)) {
    const int s = WTERMSIG(status);
    if (s == SIGINT || s == SIGTERM || s == SIGHUP) {
      // Ends by the same signal, so that a shell sees the interrupt.
      ::signal(s, SIG_DFL);
      ::raise(s);
    }
    std::_Exit(128 + s);
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

__attribute__((constructor(101))) void StartOwner() {
  if (const char* owner = std::getenv(kOwnerVariable); owner && IsAncestor(static_cast<pid_t>(std::atol(owner)))) {
    return;
  }
  // The owner adopts the orphans below it; the child does not inherit that.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return;  // no owner: the benchmark runs as it is
  const pid_t self = ::getpid();
  // "<pid>-": no other owner's mark begins with this one.
  const std::string id = std::to_string(self) + "-";
  ::setenv(kOwnerVariable, id.c_str(), 1);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    return;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) std::_Exit(1);
    return;
  }
  Own(child, program_invocation_short_name, std::string(kOwnerVariable) + "=" + id);
}

}  // namespace
}  // namespace corvel::bench
