#include "platform/guardian.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

namespace corvel::platform {
namespace {

struct procInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Reads a small /proc file whole; false when the process is gone.
bool readProcFile(pid_t pid, const char* name, std::string& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  // An environment is read no further than 1 MiB.
  while (out.size() < (1u << 20)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// The ids of a live process (zombies and dead ones excluded).
bool readInfo(pid_t pid, procInfo& info) {
  std::string stat;
  if (!readProcFile(pid, "stat", stat)) return false;
  // The command name may hold blanks and brackets: the fields follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long ppid = 0, pgrp = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return false;
  if (state == 'Z' || state == 'X') return false;
  info = {pid, static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)};
  return true;
}

bool carriesMark(pid_t pid, std::span<const std::string> prefixes) {
  std::string env;
  if (!readProcFile(pid, "environ", env)) return false;
  std::string_view rest(env);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    for (const auto& p : prefixes) {
      if (!p.empty() && entry.starts_with(p)) return true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::vector<pid_t> MarkedProcesses(std::span<const std::string> prefixes) {
  std::vector<procInfo> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* ent = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(ent->d_name, &end, 10);
      if (end == ent->d_name || *end != '\0' || pid <= 1) continue;
      procInfo info;
      if (readInfo(static_cast<pid_t>(pid), info)) all.push_back(info);
    }
    ::closedir(d);
  }
  const pid_t self = ::getpid();
  std::set<pid_t> chosen, groups;
  for (const auto& p : all) {
    if (p.pid == self || !carriesMark(p.pid, prefixes)) continue;
    chosen.insert(p.pid);
    // A marked group leader takes its whole group along (the browser's
    // helpers share its group).
    if (p.pgrp == p.pid) groups.insert(p.pgrp);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (p.pid == self || chosen.contains(p.pid)) continue;
      if (chosen.contains(p.ppid) || groups.contains(p.pgrp)) grew = chosen.insert(p.pid).second || grew;
    }
  }
  return {chosen.begin(), chosen.end()};
}

int KillMarkedProcesses(std::span<const std::string> prefixes) {
  std::set<pid_t> signalled;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto pids = MarkedProcesses(prefixes);
    if (pids.empty()) break;
    for (pid_t p : pids) {
      if (::kill(p, SIGKILL) == 0) signalled.insert(p);
    }
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<int>(signalled.size());
}

std::size_t EndOrphanedMarks(std::span<const std::string> names) {
  const pid_t self = ::getpid();
  std::size_t ended = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* ent = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(ent->d_name, &end, 10);
    if (end == ent->d_name || *end != '\0' || pid <= 1 || pid == self) continue;
    std::string env;
    if (!readProcFile(static_cast<pid_t>(pid), "environ", env)) continue;
    bool orphaned = false;
    std::string_view rest(env);
    while (!rest.empty() && !orphaned) {
      const auto stop = rest.find('\0');
      const std::string_view entry = rest.substr(0, stop);
      for (const auto& name : names) {
        if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') continue;
        // The mark names the process that marked it; while that one lives
        // (or its id was taken again), the process is not orphaned.
        const long owner = std::strtol(std::string(entry.substr(name.size() + 1)).c_str(), nullptr, 10);
        orphaned = owner > 0 && owner != self && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
      }
      if (stop == std::string_view::npos) break;
      rest.remove_prefix(stop + 1);
    }
    if (orphaned && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++ended;
  }
  ::closedir(d);
  return ended;
}

core::Status StartGuardian(std::vector<std::string> prefixes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return core::Failure(std::string("start the guardian: ") + std::strerror(errno));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return core::Failure(std::string("start the guardian: ") + std::strerror(err));
  }
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "corvel-guardian");
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_IGN);
    // Nothing of the program stays open here: its streams (a reader of its
    // output waits for their end), its sockets, its files.
    ::close(ends[1]);
    if (ends[0] != 3) ::dup2(ends[0], 3);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
      if (null >= 0 && null != fd) ::dup2(null, fd);
    }
    ::close_range(4, ~0U, 0);
    (void)!::chdir("/");
    char byte;
    for (;;) {
      const ssize_t n = ::read(3, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    KillMarkedProcesses(prefixes);
    ::_exit(0);
  }
  ::close(ends[0]);
  // The write end stays open until this process ends; it is never written.
  return {};
}

}  // namespace corvel::platform
