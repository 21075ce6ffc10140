#include "platform/guardian.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/process.h"

namespace corvel::platform {
namespace {

// Reads a file whole, up to `limit` bytes; false when it cannot be opened
// (for a /proc file: the process is gone).
bool readWhole(const std::string& path, std::size_t limit, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool carriesMark(pid_t pid, std::span<const std::string> prefixes) {
  std::string env;
  // An environment is read no further than 1 MiB.
  if (!readWhole("/proc/" + std::to_string(pid) + "/environ", 1u << 20, env)) return false;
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

namespace {

// The live processes other than this one that carry one of `prefixes` or
// that `stamps` names, with the process-group members of those that lead a
// group and every descendant.
std::vector<pid_t> chosenProcesses(std::span<const std::string> prefixes, std::span<const ProcessStamp> stamps) {
  const auto all = ProcessTable();
  const pid_t self = ::getpid();
  std::set<pid_t> chosen, groups;
  const std::set<std::pair<pid_t, unsigned long long>> named = [&] {
    std::set<std::pair<pid_t, unsigned long long>> out;
    for (const auto& s : stamps) out.emplace(s.pid, s.start);
    return out;
  }();
  for (const auto& p : all) {
    if (p.pid == self || !p.Live()) continue;
    if (!named.contains({p.pid, p.start}) && !carriesMark(p.pid, prefixes)) continue;
    chosen.insert(p.pid);
    // A chosen group leader takes its whole group along (the browser's
    // helpers share its group).
    if (p.pgrp == p.pid) groups.insert(p.pgrp);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (p.pid == self || !p.Live() || chosen.contains(p.pid)) continue;
      if (chosen.contains(p.ppid) || groups.contains(p.pgrp)) grew = chosen.insert(p.pid).second || grew;
    }
  }
  return {chosen.begin(), chosen.end()};
}

// Sends SIGKILL to chosenProcesses, again until none is left (a process may
// fork while it is being killed) or about two seconds passed; returns how
// many were signalled.
std::size_t killChosen(std::span<const std::string> prefixes, std::span<const ProcessStamp> stamps) {
  std::set<pid_t> signalled;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto pids = chosenProcesses(prefixes, stamps);
    if (pids.empty()) break;
    for (pid_t p : pids) {
      if (::kill(p, SIGKILL) == 0) signalled.insert(p);
    }
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return signalled.size();
}

// The record at `path`; none when it is missing or holds no owner.
std::optional<ProcessRecord> readRecord(const std::string& path) {
  std::string text;
  // A record is read no further than 4 MiB.
  if (!readWhole(path, 4u << 20, text)) return std::nullopt;
  return ParseProcessRecord(text);
}

// Removes every folder of this user whose path begins with `prefix` (a
// folder and the start of a name in it), with what it holds.
void removeFolders(const std::string& prefix) {
  const auto slash = prefix.rfind('/');
  if (slash == std::string::npos) return;
  const std::string parent = slash == 0 ? "/" : prefix.substr(0, slash);
  const std::string start = prefix.substr(slash + 1);
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).starts_with(start)) found.emplace_back(e->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : found) {
    const std::string path = parent + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

bool running(const ProcessStamp& s) {
  const auto e = ReadProcess(s.pid);
  return e && e->Live() && e->start == s.start;
}

}  // namespace

std::vector<pid_t> MarkedProcesses(std::span<const std::string> prefixes) { return chosenProcesses(prefixes, {}); }

int KillMarkedProcesses(std::span<const std::string> prefixes) {
  return static_cast<int>(killChosen(prefixes, {}));
}

std::string FormatProcessRecord(const ProcessRecord& record) {
  std::string out = record.boot + " " + std::to_string(record.owner.pid) + " " + std::to_string(record.owner.start) + "\n";
  for (const auto& d : record.descendants) out += std::to_string(d.pid) + " " + std::to_string(d.start) + "\n";
  return out;
}

std::optional<ProcessRecord> ParseProcessRecord(std::string_view text) {
  // One "<pid> <start>" pair; none when the text is anything else.
  auto stamp = [](const std::string& line) -> std::optional<ProcessStamp> {
    long pid = 0;
    unsigned long long start = 0;
    char extra = 0;
    if (std::sscanf(line.c_str(), "%ld %llu %c", &pid, &start, &extra) != 2 || pid <= 1 || pid > INT32_MAX) {
      return std::nullopt;
    }
    return ProcessStamp{static_cast<pid_t>(pid), start};
  };
  const auto firstEnd = text.find('\n');
  const std::string first(text.substr(0, firstEnd));
  const auto blank = first.find(' ');
  if (blank == 0 || blank == std::string::npos) return std::nullopt;
  const auto owner = stamp(first.substr(blank + 1));
  if (!owner) return std::nullopt;
  ProcessRecord record{first.substr(0, blank), *owner, {}};
  text.remove_prefix(firstEnd == std::string_view::npos ? text.size() : firstEnd + 1);
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (auto s = stamp(std::string(text.substr(0, end)))) record.descendants.push_back(*s);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return record;
}

std::string BootId() {
  std::string id;
  if (readWhole("/proc/sys/kernel/random/boot_id", 64, id)) {
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  }
  return id.empty() || id.find(' ') != std::string::npos ? "unknown" : id;
}

std::size_t EndRecordedProcesses(const std::string& path) {
  const auto record = readRecord(path);
  if (!record) return 0;
  if (record->boot == BootId()) {
    if (running(record->owner)) return 0;
    const std::size_t ended = killChosen({}, record->descendants);
    ::unlink(path.c_str());
    return ended;
  }
  ::unlink(path.c_str());
  return 0;
}

DescendantRecord::DescendantRecord(std::string path, pid_t skip) : path_(std::move(path)), skip_(skip) {
  // Without adoption a daemon leaves the tree; the record still names what
  // stays in it.
  (void)AdoptOrphans();
  update();
  thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Returns at once when a stop is requested.
      wake_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      if (stop.stop_requested()) break;
      lock.unlock();
      update();
      lock.lock();
    }
  });
}

DescendantRecord::~DescendantRecord() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void DescendantRecord::update() {
  const auto all = ProcessTable();
  const pid_t self = ::getpid();
  std::vector<pid_t> ended;
  for (const auto& p : all) {
    if (p.ppid == self && !p.Live()) ended.push_back(p.pid);
  }
  if (!ended.empty()) ReapAdoptedChildren(ended);

  // The live descendants, found by parentage from this process down.
  std::set<pid_t> tree{self};
  std::vector<ProcessStamp> found;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all) {
      if (!p.Live() || p.pid == skip_ || tree.contains(p.pid) || !tree.contains(p.ppid)) continue;
      tree.insert(p.pid);
      found.push_back({p.pid, p.start});
      grew = true;
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  struct stat st {};
  if (wroteOnce_ && found == written_ && ::stat(path_.c_str(), &st) == 0) return;
  const auto me = ReadProcess(self);
  ProcessRecord record{BootId(), {self, me ? me->start : 0}, found};
  const std::string text = FormatProcessRecord(record);
  // A fixed temporary name: this is the record's only writer.
  const std::string temp = path_ + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != text.size() || ::rename(temp.c_str(), path_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  written_ = std::move(found);
  wroteOnce_ = true;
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
    if (!readWhole("/proc/" + std::to_string(pid) + "/environ", 1u << 20, env)) continue;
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

core::Result<pid_t> StartGuardian(std::vector<std::string> prefixes, std::string record,
                                  std::vector<std::string> folders) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return core::Failure(std::string("start the guardian: ") + std::strerror(errno));
  }
  // The guardian works from the root folder.
  if (!record.empty()) {
    std::error_code ec;
    const auto whole = std::filesystem::absolute(record, ec);
    if (!ec) record = whole.string();
  }
  const pid_t program = ::getpid();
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
    // The record of a program that shares the data folder stays its own.
    auto recorded = record.empty() ? std::nullopt : readRecord(record);
    if (recorded && recorded->owner.pid != program) recorded.reset();
    killChosen(prefixes, recorded ? std::span<const ProcessStamp>(recorded->descendants) : std::span<const ProcessStamp>());
    // A program started meanwhile on the same folder may have written its
    // own record.
    if (const auto now = recorded ? readRecord(record) : std::nullopt; now && now->owner.pid == program) {
      ::unlink(record.c_str());
    }
    for (const std::string& prefix : folders) removeFolders(prefix);
    ::_exit(0);
  }
  ::close(ends[0]);
  // The write end stays open until this process ends; it is never written.
  return pid;
}

}  // namespace corvel::platform
