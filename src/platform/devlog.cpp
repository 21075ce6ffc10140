/*
 * Writes timestamped development lines to stderr and a log file, and reports when the interface
 * thread stalls. StartDevLog opens the log, publishes it through an atomic pointer and starts the
 * watchdog thread. The watchdog compares InterfaceTurn with the clock once per period and, on a
 * stall, logs the stacks that ThreadStacks collects. Collecting works by signal: the asking thread
 * names a target, signals it and reads the answer from a shared pipe, one thread at a time under a
 * lock.
 */
#include "platform/devlog.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/folders.h"

// The revision the build was made from: the programs link in a definition
// their build writes; tests and benchmarks keep this empty one.
extern "C" {
__attribute__((weak)) extern const char corvel_revision[] = "";
}

namespace corvel::platform {

// Nanoseconds of the system clock, which the watchdog subtracts from its own reading; 0 means
// there is nothing to watch yet.
std::atomic<int64_t> InterfaceTurn{0};

namespace {

// Null until StartDevLog has run. The log stored there is released from its unique_ptr and not
// deleted, so a thread may keep the pointer.
std::atomic<DevLog*> g_devLog{nullptr};

// write may take only part of a line, so the rest is offered again until all of it is out.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors of single lines are ignored
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Creates missing parents first: for "/a/b/c" with only "/a" present it makes "/a/b", then
// "/a/b/c". A path that exists counts only if it is a directory.
bool makeDirs(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash), mode)) return false;
  // Another process may create the directory between stat and mkdir; EEXIST is then as good as
  // success.
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// ---- stacks of other threads ----
//
// Each thread is asked in turn with a real-time signal; its handler writes
// backtrace_symbols_fd output into a non-blocking pipe. A thread that does
// not answer within a short wait (signal blocked, stopped) is listed without
// a backtrace, and a late answer is dropped because the target has moved on.
// The pipe stays open for the life of the process, so that even a very late
// handler never writes into a closed or reused descriptor.

constexpr std::size_t kMaxStackDump = 4u << 20;
constexpr int kFrames = 64;
// The one thread that may answer now; 0 matches no thread, so a handler that runs late writes
// nothing.
std::atomic<pid_t> g_stackTarget{0};
std::atomic<int> g_stackPipe{-1};
int g_stackPipeRead = -1;
std::atomic<bool> g_stackAnswered{false};
std::mutex g_stackMu;

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Runs in the asked thread, wherever it was interrupted. It therefore takes no lock, uses the
// backtrace call that writes to a descriptor without malloc, and puts errno back for the code it
// interrupted.
void stackSignalHandler(int) {
  int savedErrno = errno;
  pid_t self = currentTid();
  if (g_stackTarget.load() == self) {
    void* frames[kFrames];
    int n = ::backtrace(frames, kFrames);
    int fd = g_stackPipe.load();
    // The target is tested again because walking the stack takes time, and the asker may have
    // given up meanwhile.
    if (fd >= 0 && g_stackTarget.load() == self) ::backtrace_symbols_fd(frames, n, fd);
    g_stackAnswered.store(true);
  }
  errno = savedErrno;
}

// A function, since the C library determines SIGRTMIN at run time and it is no constant.
int stackSignal() { return SIGRTMIN + 7; }

bool installStackHandler() {
  // Set up once; a failure is remembered as well, and the other threads are then listed without
  // backtraces.
  static const bool installed = [] {
    int fds[2];
    // Non-blocking at both ends: the reader stops when the pipe is empty, and a handler facing a
    // full pipe loses output instead of hanging its thread.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_stackPipeRead = fds[0];
    g_stackPipe.store(fds[1]);
    void* warm[2];
    ::backtrace(warm, 2);  // loads the unwinder outside any signal handler
    struct sigaction sa{};
    sa.sa_handler = stackSignalHandler;
    // System calls the signal interrupts are restarted where the kernel can, so that fewer of the
    // asked threads see EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(stackSignal(), &sa, nullptr) == 0;
  }();
  return installed;
}

std::string threadHeader(const std::string& tid) {
  std::string base = "/proc/self/task/" + tid;
  std::string name = readFile(base + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  std::string stat = readFile(base + "/stat");
  std::string state = "?";
  // The name in parentheses can itself contain ")" and spaces, so the last one is searched for. In
  // "42 (a) b) S 1" the state is the "S" two places after it.
  if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
    state = stat.substr(close + 2, 1);
  }
  return fmt::format("thread {} {} state {}:\n", tid, core::Quote(name), state);
}

std::string ownBacktrace() {
  void* frames[kFrames];
  int n = ::backtrace(frames, kFrames);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  if (symbols == nullptr) return out;
  for (int i = 0; i < n; ++i) out += fmt::format("  {}\n", symbols[i]);
  // backtrace_symbols returns the array and its strings in one block, so a single free covers
  // both.
  std::free(symbols);
  return out;
}

// Asks one other thread for its backtrace; empty when it does not answer.
std::string askThread(pid_t tid, int readFd) {
  std::string out;
  char buf[4096];
  auto drain = [&] {
    while (true) {
      ssize_t n = ::read(readFd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
  };
  drain();  // a late answer from an earlier thread
  out.clear();
  // The order matters: the flag is cleared before the target is named, and the target named before
  // the signal goes out. Otherwise an answer could be erased or the handler find itself not asked.
  g_stackAnswered.store(false);
  g_stackTarget.store(tid);
  // Fails when the thread has ended since the directory was listed.
  if (::syscall(SYS_tgkill, ::getpid(), tid, stackSignal()) != 0) {
    g_stackTarget.store(0);
    return out;
  }
  // At most 200 ms for each thread, in polls of 5 ms. The pipe is drained while waiting, so a long
  // backtrace does not fill it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!g_stackAnswered.load() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{readFd, POLLIN, 0};
    ::poll(&p, 1, 5);
    drain();
  }
  // Withdrawn before the last drain, which collects what the handler wrote between the previous
  // drain and setting the flag.
  g_stackTarget.store(0);
  drain();
  // Indent the frames under the thread's header.
  std::string indented;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    indented += "  " + out.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return indented;
}

}  // namespace

std::string ThreadStacks() {
  // The target, the flag and the pipe are shared, so two dumps at once would mix their answers.
  std::lock_guard lock(g_stackMu);
  bool canAsk = installStackHandler();

  std::vector<std::string> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  // Compared as numbers, so that 999 comes before 1000; as text it would come after.
  std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
    return std::atoll(a.c_str()) < std::atoll(b.c_str());
  });

  pid_t self = currentTid();
  std::string dump;
  for (const auto& tid : tids) {
    // Tested before each thread, so the last one may pass the limit; the resize below cuts the
    // dump to exactly that size.
    if (dump.size() >= kMaxStackDump) break;
    dump += threadHeader(tid);
    pid_t id = static_cast<pid_t>(std::atoll(tid.c_str()));
    std::string frames;
    // The calling thread walks its own stack directly and needs neither signal nor pipe.
    if (id == self) frames = ownBacktrace();
    else if (canAsk) frames = askThread(id, g_stackPipeRead);
    dump += frames.empty() ? "  (no backtrace)\n" : frames;
    dump += "\n";
  }
  if (dump.size() > kMaxStackDump) dump.resize(kMaxStackDump);
  return dump;
}

// Takes ownership of fileFd, which the destructor closes; errFd stays the caller's. A negative
// descriptor turns that output off.
DevLog::DevLog(int errFd, int fileFd, std::string path) : err_fd_(errFd), file_fd_(fileFd), path_(std::move(path)) {}

DevLog::~DevLog() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

// Always returns a log: without a usable cache directory or file it writes to errFd alone and its
// path is empty. The previous session's file is kept as dev.log.1, replacing the one before it.
// The rename's result is ignored, since a first run has nothing to rename.
std::unique_ptr<DevLog> DevLog::Open(const std::string& cacheDir, int errFd) {
  if (cacheDir.empty()) return std::make_unique<DevLog>(errFd, -1, "");
  std::string dir = cacheDir + "/corvel";
  if (!makeDirs(dir, 0700)) return std::make_unique<DevLog>(errFd, -1, "");
  std::string path = dir + "/dev.log";
  ::rename(path.c_str(), (path + ".1").c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::make_unique<DevLog>(errFd, -1, "");
  return std::make_unique<DevLog>(errFd, fd, path);
}

std::string FormatDevLine(int64_t unixMillis, std::string_view category, std::string_view message) {
  time_t secs = static_cast<time_t>(unixMillis / 1000);
  int millis = static_cast<int>(unixMillis % 1000);
  // Division rounds toward zero, so times before 1970 leave a negative remainder: -1 ms gives 0 s
  // and -1, corrected to -1 s and 999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  struct tm local{};
  ::localtime_r(&secs, &local);
  return fmt::format("{:02}:{:02}:{:02}.{:03} {:<6} {}\n", local.tm_hour, local.tm_min, local.tm_sec, millis, category,
                     message);
}

void DevLog::Write(std::string_view category, std::string_view message) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Formatted before the lock is taken; the lock covers only the writes, so that lines from
  // different threads stay whole and come in the same order in both outputs.
  std::string line = FormatDevLine(now.count(), category, message);
  std::lock_guard lock(mu_);
  if (err_fd_ >= 0) writeAll(err_fd_, line);
  if (file_fd_ >= 0) writeAll(file_fd_, line);
}

// The acquire pairs with the release in StartDevLog, so a thread that sees the pointer also sees
// the finished log.
DevLog* CurrentDevLog() { return g_devLog.load(std::memory_order_acquire); }

// Returns the log it replaces, so that a test can put it back.
DevLog* detail::SetDevLogForTest(DevLog* log) { return g_devLog.exchange(log, std::memory_order_acq_rel); }

// The watchdog's loop; it returns when `stop` is requested.
void watchInterfaceUntil(std::stop_token stop);

void StartDevLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto cache = UserCacheDir();
    auto log = DevLog::Open(cache ? *cache : std::string(), STDERR_FILENO);
    // Copied now, because the next line gives up the unique_ptr and leaves it null.
    std::string path = log->Path();
    g_devLog.store(log.release(), std::memory_order_release);

    std::string revision = corvel_revision[0] ? corvel_revision : "unknown";
    char exe[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string exePath = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
    Devf("app", "corvel {}, {}, pid {}, {}", revision, "gcc " __VERSION__, ::getpid(), exePath);
    Devf("app", "session {}, display {}, log file {}", envText("XDG_SESSION_TYPE"),
         core::Quote(envText("WAYLAND_DISPLAY") + envText("DISPLAY")), path);

    // Owned for the life of the process; its destructor at exit stops and
    // joins it.
    static std::jthread watcher([](std::stop_token stop) { watchInterfaceUntil(stop); });
  });
}

// Rounds to the nearest multiple of unit, halves away from zero. With a unit of 100, 1250 leaves r
// = 50, which is not below half, and becomes 1300; 1249 becomes 1200 and -1250 becomes -1300. A
// unit of zero or less returns d unchanged.
std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  if (unit.count() <= 0) return d;
  auto r = d % unit;
  if (d.count() < 0) {
    r = -r;
    if (r + r < unit) return d + r;
    return d - unit + r;
  }
  if (r + r < unit) return d - r;
  return d + unit - r;
}

void DevSlow(std::string_view name, std::chrono::nanoseconds threshold, std::chrono::steady_clock::time_point start) {
  if (!DevLogOn()) return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  if (elapsed <= threshold) return;
  Devf("perf", "slow: {} took {}", name, core::DurationText(RoundDuration(elapsed, std::chrono::microseconds(100))));
}

namespace {

// Length of the UTF-8 sequence at s[i] and whether it is a white-space code
// point in Unicode's sense; invalid bytes count as one character.
std::size_t runeAt(std::string_view s, std::size_t i, bool& space) {
  // Returns at least 1, so callers that step by the result always advance, whatever the bytes are.
  unsigned char c = static_cast<unsigned char>(s[i]);
  space = false;
  if (c < 0x80) {
    space = c == ' ' || (c >= '\t' && c <= '\r');
    return 1;
  }
  std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as single bytes, and nothing is read past the
  // end.
  if (len == 0 || i + len > s.size()) return 1;
  char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms and surrogates are not valid UTF-8. The bytes E0 80 A0 would decode to 0x20,
  // and without this test they would pass for a space.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 1;
  }
  space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
          cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return len;
}

}  // namespace

// Puts text on one line: each run of white space becomes one space, and the ends are trimmed. Then
// it keeps the first n characters and marks a cut with an ellipsis: "  a \n b " gives "a b", and
// with n = 2 "a " and the ellipsis.
std::string DevText(std::string_view text, std::size_t n) {
  std::string out;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    bool space = false;
    std::size_t len = runeAt(text, i, space);
    if (space) {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing ones never reach the output.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out += ' ';
      pendingSpace = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  std::size_t pos = 0;
  // Counts characters, not bytes, so the cut never falls inside a valid multi-byte sequence.
  for (std::size_t runes = 0; pos < out.size() && runes < n; ++runes) {
    bool space = false;
    pos += runeAt(out, pos, space);
  }
  if (pos < out.size()) {
    out.resize(pos);
    out += "\u2026";
  }
  return out;
}

void devStacks(std::string_view title) {
  // Tested first, because collecting the stacks interrupts the other threads and can wait up to
  // 200 ms for each.
  if (!DevLogOn()) return;
  std::string stacks = ThreadStacks();
  Devf("perf", "{}:\n{}", title, stacks);
}

// reported_ limits a stall to one dump however many checks it lasts, and the recovery line follows
// only a reported stall. An age of exactly kThreshold changes nothing.
void InterfaceWatch::Check(int64_t turnNanos, int64_t nowNanos) {
  if (turnNanos == 0) return;
  std::chrono::nanoseconds age(nowNanos - turnNanos);
  if (age > kThreshold && !reported_) {
    std::string stall = core::DurationText(RoundDuration(age, std::chrono::milliseconds(1)));
    devStacks("the interface thread has not turned for " + stall + "; threads");
    reported_ = true;
  } else if (reported_ && age < kThreshold) {
    Devf("perf", "the interface thread turns again");
    reported_ = false;
  }
}

// A default token can never be asked to stop, so this call does not return.
void watchInterface() { watchInterfaceUntil(std::stop_token()); }

void watchInterfaceUntil(std::stop_token stop) {
  InterfaceWatch watch;
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      // Sleeps one period, or until the stop is requested.
      std::unique_lock lock(mu);
      // The predicate is always false, so a stray wake-up goes back to sleep; only the end of the
      // period or a stop request, which needs no notify, ends the wait.
      wake.wait_for(lock, stop, InterfaceWatch::kPeriod, [] { return false; });
    }
    if (stop.stop_requested()) break;
    int64_t turn = InterfaceTurn.load();
    if (turn == 0) continue;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    watch.Check(turn, now);
  }
}

}  // namespace corvel::platform
