#include "terminal/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/core.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "terminal/prompt.h"

extern "C" char** environ;

namespace corvel::terminal {
namespace {

core::Error Errno(std::string_view what, int err) {
  return core::Error(std::string(what) + ": " + std::strerror(err));
}

std::string FindBash() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':')) {
      if (d.empty()) continue;
      std::string candidate = d + "/bash";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  if (::access("/bin/bash", X_OK) == 0) return "/bin/bash";
  return {};
}

bool HoldsDevice(pid_t pid, const std::string& device) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  char target[256];
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    const std::string link = dir + "/" + ent->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    if (std::string_view(target, static_cast<std::size_t>(n)) == device) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Whether the process's environment holds `entry` ("NAME=value") exactly.
// Every process a terminal starts inherits the terminal's mark, also
// daemons that left its session and closed its streams.
bool CarriesMark(pid_t pid, std::string_view entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!in) return false;
  std::string item;
  // A huge environment is read no further than a bounded number of entries.
  for (int i = 0; i < 65536 && std::getline(in, item, '\0'); ++i) {
    if (item == entry) return true;
  }
  return false;
}

// The environment entry that marks the processes of one terminal: this
// process's id and a number that no other terminal of it shares.
std::string NewMark() {
  static std::atomic<std::uint64_t> next{0};
  return TerminalMarkPrefix() + std::to_string(++next);
}

// Every live process of the shell's session, every process that holds the
// terminal's slave device open (setsid children keep it as their standard
// streams), every process that carries the terminal's mark (daemons that
// left the session), and all their descendants; never this process.
std::vector<pid_t> SessionProcesses(pid_t session, const std::string& device, const std::string& mark) {
  const auto all = platform::ProcessTable();
  const pid_t self = ::getpid();
  std::set<pid_t> chosen;
  for (const auto& e : all) {
    if (e.pid == self || e.state == 'Z') continue;
    if (e.session == session || (!device.empty() && HoldsDevice(e.pid, device)) ||
        (!mark.empty() && CarriesMark(e.pid, mark))) {
      chosen.insert(e.pid);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : all) {
      if (e.pid == self || e.state == 'Z' || chosen.contains(e.pid)) continue;
      if (chosen.contains(e.ppid)) grew = chosen.insert(e.pid).second || grew;
    }
  }
  return {chosen.begin(), chosen.end()};
}

// Whether the shell `pid` waits in its line editor for its terminal
// `device`, as the kernel tells: asleep in a select on exactly its standard
// input (readline's wait for a key) and that input is the terminal. The
// `read` builtin, a command substitution or a program of the shell's own
// group reads otherwise, or in another process.
bool WaitsInLineEditor(pid_t pid, const std::string& device) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (std::filesystem::read_symlink(dir + "/fd/0", ec).string() != device || ec) return false;
  const auto self = platform::ReadProcess(pid);
  if (!self || self->state != 'S') return false;
  std::ifstream in(dir + "/syscall");
  long long nr = -1;
  std::string nfds, readfds, writefds, exceptfds;
  if (!(in >> nr >> nfds >> readfds >> writefds >> exceptfds)) return false;
  bool select = nr == SYS_pselect6;
#ifdef SYS_select
  select = select || nr == SYS_select;
#endif
  return select && nfds == "0x1" && readfds != "0x0" && writefds == "0x0" && exceptfds == "0x0";
}

// The name the kernel gives the program of process `pid` (at most 15
// bytes); empty when it is gone.
std::string ProgramName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Whether the shell `pid` is the only live process of its process group.
bool AloneInGroup(pid_t pid) {
  for (const auto& e : platform::ProcessTable()) {
    if (e.pgrp == pid && e.pid != pid && e.Live()) return false;
  }
  return true;
}

// How long a judged line waits for the shell to settle into its line
// editor after its prompt mark (it still draws the prompt).
constexpr std::chrono::milliseconds kEditorWait{2000};

// How long a write waits for the terminal to take input (or for an earlier
// writer to finish) before it gives up.
constexpr std::chrono::milliseconds kInputWait{5000};
constexpr const char* kNotReading = "The terminal is not reading its input; try again later";

}  // namespace

std::string TerminalMarkPrefix() {
  std::string prefix(kTerminalMark);
  prefix += '=';
  prefix += std::to_string(::getpid());
  prefix += '-';
  return prefix;
}

namespace {

class ptyProcess final : public Process {
 public:
  ptyProcess(pid_t pid, int master, int wake, int marks, std::string device, std::string mark,
             std::string ownDir)
      : pid_(pid),
        master_(master),
        wake_(wake),
        marks_(marks),
        device_(std::move(device)),
        mark_(std::move(mark)),
        ownDir_(std::move(ownDir)) {}

  void Start(const core::Context& ctx) {
    waiter_ = std::jthread([this] { waitForExit(); });
    watcher_ = std::jthread([this, ctx](std::stop_token stop) { watch(ctx, stop); });
  }

  ~ptyProcess() override {
    (void)Close();
    watcher_.request_stop();
    if (watcher_.joinable()) watcher_.join();
    if (waiter_.joinable()) waiter_.join();
    ::close(wake_);
    ::close(marks_);
    std::error_code ec;
    std::filesystem::remove_all(ownDir_, ec);
  }

  core::Status Close() override {
    std::call_once(closeOnce_, [this] { closeResult_ = closeNow(); });
    return closeResult_;
  }

  core::Result<std::size_t> Read(std::span<char> buf) override {
    std::lock_guard reading(readMu_);
    auto got = readRaw(buf);
    // The shell marks a prompt before it draws it: the marks are taken in
    // as the output comes, so that the socket never fills.
    std::lock_guard state(promptMu_);
    takeMarksLocked();
    return got;
  }

  core::Result<std::size_t> Write(std::string_view bytes) override {
    std::unique_lock serial(writeMu_, std::defer_lock);
    if (!serial.try_lock_for(kInputWait)) return core::Failure(kNotReading);
    std::shared_lock lock(fdMu_);
    {
      std::lock_guard state(promptMu_);
      prompt_.Input(bytes, InputSource::Other);
    }
    return writeLocked(bytes);
  }

  core::Status Answer(std::string_view bytes) override {
    std::unique_lock serial(writeMu_, std::defer_lock);
    if (!serial.try_lock_for(kInputWait)) return core::Failure(kNotReading);
    std::shared_lock lock(fdMu_);
    if (closed_.load()) return core::Failure("The terminal is closed");
    if (shellHoldsLocked() || bytes.empty()) return {};
    {
      // While nothing but judged lines ran, no program that reads answers
      // holds the terminal: an answer would only wait for the shell's line.
      std::lock_guard state(promptMu_);
      if (prompt_.Own()) return {};
    }
    auto n = writeLocked(bytes);
    if (!n) return core::Unexpected(n.error());
    return {};
  }

  core::Result<bool> WriteCommand(std::string_view line,
                                  const std::function<bool(const std::string& cwd)>& admit) override {
    std::unique_lock serial(writeMu_, std::defer_lock);
    if (!serial.try_lock_for(kInputWait)) return core::Failure(kNotReading);
    std::shared_lock lock(fdMu_);
    if (closed_.load()) return core::Failure("The terminal is closed");
    if (!shellHoldsLocked() || !promptEmpty()) return false;
    // The shell marks its prompt before it draws it and then waits for a
    // key: until the kernel says it does (it alone holds the terminal, and
    // sleeps reading it in its line editor), nothing is typed.
    for (auto waited = std::chrono::milliseconds(0);; waited += std::chrono::milliseconds(5)) {
      if (closed_.load()) return core::Failure("The terminal is closed");
      if (shellHoldsLocked() && WaitsInLineEditor(pid_, device_) && AloneInGroup(pid_)) break;
      if (waited >= kEditorWait) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::unique_lock state(promptMu_);
    takeMarksLocked();
    if (!prompt_.Empty()) return false;
    // The shell waits reading its prompt, so the folder it runs the line in
    // is the one it is in now.
    if (admit) {
      std::error_code ec;
      const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/cwd", ec);
      if (ec || !admit(cwd.string())) return false;
    }
    std::string bytes(line);
    bytes += '\r';
    prompt_.Input(bytes, InputSource::Judged);
    state.unlock();
    if (auto n = writeLocked(bytes); !n) return core::Unexpected(n.error());
    return true;
  }

  Holder Foreground() override {
    std::shared_lock lock(fdMu_);
    if (closed_.load()) return {};
    const pid_t group = ::tcgetpgrp(master_);
    if (group <= 0) return {};
    std::vector<pid_t> members;
    for (const auto& e : platform::ProcessTable()) {
      if (e.pgrp == group && e.Live()) members.push_back(e.pid);
    }
    std::sort(members.begin(), members.end());
    if (auto leader = std::find(members.begin(), members.end(), group); leader != members.end()) {
      std::rotate(members.begin(), leader, leader + 1);
    }
    Holder h;
    for (pid_t m : members) {
      std::string name = ProgramName(m);
      if (name.empty()) continue;
      if (h.folder.empty()) {
        std::error_code ec;
        h.folder = std::filesystem::read_symlink("/proc/" + std::to_string(m) + "/cwd", ec).string();
      }
      if (!h.programs.empty()) h.programs += ", ";
      h.programs += name;
    }
    return h;
  }

  core::Status Resize(int columns, int rows) override {
    std::shared_lock lock(fdMu_);
    if (closed_.load()) return core::Failure("The terminal is closed");
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return core::Unexpected(Errno("resize terminal", errno));
    return {};
  }

  int Wait() override {
    std::unique_lock lock(mu_);
    exitCv_.wait(lock, [this] { return reaped_; });
    return exit_;
  }

  std::stop_token Done() const override { return done_.get_token(); }

 private:
  // One read of the master as it comes, marks and all.
  core::Result<std::size_t> readRaw(std::span<char> buf) {
    std::shared_lock lock(fdMu_);
    for (;;) {
      if (closed_.load()) return core::Failure("The terminal is closed");
      pollfd fds[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Unexpected(Errno("read terminal", errno));
      }
      if (fds[1].revents != 0) return core::Failure("The terminal is closed");
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(master_, buf.data(), buf.size());
      if (got > 0) return static_cast<std::size_t>(got);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // EIO: every holder of the slave side has closed it.
      return core::Failure("The terminal's output has ended");
    }
  }

  // Notes the prompt marks that wait on the socket, in the order sent. Only
  // a datagram the kernel says the shell itself sent is a mark. Needs
  // promptMu_ held.
  void takeMarksLocked() {
    for (;;) {
      char data[64];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(marks_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const cmsghdr* c = CMSG_FIRSTHDR(&msg);
      ucred sender{};
      if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
        std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
      }
      if (sender.pid != pid_ || (msg.msg_flags & MSG_TRUNC) != 0) continue;
      if (std::string_view(data, static_cast<std::size_t>(n)) == kPromptMark) prompt_.Mark();
    }
  }

  bool promptEmpty() {
    std::lock_guard state(promptMu_);
    takeMarksLocked();
    return prompt_.Empty();
  }

  // Whether the shell's own process group holds the terminal (an
  // interactive shell leads its group). Needs fdMu_ held.
  bool shellHoldsLocked() const { return ::tcgetpgrp(master_) == pid_; }

  // Writes all the bytes; needs writeMu_ and fdMu_ held.
  core::Result<std::size_t> writeLocked(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (closed_.load()) return core::Failure("The terminal is closed");
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return core::Unexpected(Errno("write terminal", errno));
      pollfd fds[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(kInputWait.count()));
      if (ready < 0 && errno != EINTR) return core::Unexpected(Errno("write terminal", errno));
      // The program in the terminal took no input for the whole wait: what
      // was written stays written, the rest is refused.
      if (ready == 0) return core::Failure(kNotReading);
      if (fds[1].revents != 0) return core::Failure("The terminal is closed");
      if (fds[0].revents & (POLLERR | POLLHUP)) return core::Failure("The terminal's shell has ended");
    }
    return done;
  }

  void waitForExit() {
    siginfo_t info{};
    int rc;
    // Wait without reaping, so that Close never signals a reused pid.
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    {
      std::lock_guard lock(mu_);
      if (rc == 0) {
        if (info.si_code == CLD_EXITED) exit_ = info.si_status;
        else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) exit_ = 128 + info.si_status;
      }
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    done_.request_stop();
    exitCv_.notify_all();
  }

  void watch(const core::Context& ctx, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    bool wake = false;
    auto signal = [&] {
      {
        std::lock_guard l(m);
        wake = true;
      }
      cv.notify_all();
    };
    std::stop_callback onCtx(ctx.StopToken(), signal);
    std::stop_callback onDone(done_.get_token(), signal);
    std::unique_lock l(m);
    cv.wait(l, stop, [&] { return wake; });
    l.unlock();
    if (ctx.Done() && !done_.stop_requested()) (void)Close();
  }

  core::Status closeNow() {
    closed_.store(true);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The shell is held still first: while it runs it may start new jobs,
    // and it adopts what its jobs left behind (daemons that left its
    // session and cleared their environment), which it would hand on to
    // this program when it ends. Then it ends last.
    signalShell(SIGSTOP);
    killRounds();
    signalShell(SIGKILL);
    killRounds();
    std::unique_lock lock(fdMu_);
    if (::close(master_) != 0) return core::Unexpected(Errno("close terminal", errno));
    return {};
  }

  // The shell, unless it was reaped (its id may be another process's now).
  void signalShell(int sig) {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(pid_, sig);
  }

  // Kills the terminal's processes but the shell, again while some are
  // left, a few times (one may fork while it is being killed).
  void killRounds() {
    for (int round = 0; round < 5; ++round) {
      bool any = false;
      for (pid_t p : SessionProcesses(pid_, device_, mark_)) {
        if (p == pid_) continue;
        ::kill(p, SIGKILL);
        any = true;
      }
      if (!any) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const pid_t pid_;
  const int master_;
  const int wake_;
  const int marks_;  // our end of the prompt marks' socket
  const std::string device_;  // the slave side, "/dev/pts/N"
  const std::string mark_;    // the environment entry of its processes
  const std::string ownDir_;  // private folder of the line editor's settings

  std::shared_mutex fdMu_;  // shared while the master is used; unique to close it
  std::timed_mutex writeMu_;

  std::mutex readMu_;  // one reader at a time

  std::mutex promptMu_;  // guards prompt_ and reading marks_
  PromptState prompt_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  core::Status closeResult_;

  std::mutex mu_;  // guards exit_ and reaped_
  std::condition_variable exitCv_;
  int exit_ = -1;
  bool reaped_ = false;
  std::stop_source done_;

  std::jthread waiter_;
  std::jthread watcher_;
};

}  // namespace

core::Result<std::unique_ptr<Process>> NewTerminalProcess(const core::Context& ctx, const std::string& dir,
                                                          NativeHost*) {
  const std::string bash = FindBash();
  if (bash.empty()) return core::Failure("bash was not found on the PATH");
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return core::Failure("The terminal's folder does not exist: " + dir);
  if (auto err = ctx.Err()) return core::Unexpected(*err);

  // Everything the child needs is built before the fork: after it, only
  // async-signal-safe calls.
  // The shell's prompts, traps, options and line editor are the terminal's
  // own: none of the settings bash or readline would take from the
  // environment or the user's files is handed on.
  static constexpr std::string_view kOwnSettings[] = {
      "TERM=", "PROMPT_COMMAND=", "PS0=", "PS1=", "PS2=", "PS4=", "BASH_ENV=", "ENV=",
      "SHELLOPTS=", "BASHOPTS=", "BASH_XTRACEFD=", "INPUTRC=",
  };
  std::vector<std::string> env;
  const std::string markPrefix = std::string(kTerminalMark) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with(markPrefix) ||
        std::any_of(std::begin(kOwnSettings), std::end(kOwnSettings), [&](std::string_view s) { return entry.starts_with(s); })) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  // The line editor's settings (the system's, never a user's file) live in
  // a folder of this terminal.
  std::string ownDir = platform::TempDir() + "/corvel-terminal-XXXXXX";
  if (::mkdtemp(ownDir.data()) == nullptr) return core::Unexpected(Errno("start terminal", errno));
  {
    std::ofstream inputrc(ownDir + "/inputrc", std::ios::binary);
    if (::access("/etc/inputrc", R_OK) == 0) inputrc << "$include /etc/inputrc\n";
  }
  env.push_back("INPUTRC=" + ownDir + "/inputrc");
  env.push_back("PROMPT_COMMAND=" + PromptCommand());
  const std::string mark = NewMark();
  env.push_back(mark);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = bash, a1 = "--noprofile", a2 = "--norc", a3 = "-i";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};

  // The prompt marks' socket: the kernel names the sender of each mark.
  // The shell's end never blocks it (a full socket drops a mark).
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    const int err = errno;
    std::filesystem::remove_all(ownDir, ec);
    return core::Unexpected(Errno("start terminal", err));
  }
  const int on = 1;
  ::setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    std::filesystem::remove_all(ownDir, ec);
    return core::Unexpected(Errno("start terminal", err));
  }
  winsize ws{};
  ws.ws_col = kStartColumns;
  ws.ws_row = kStartRows;
  int master = -1;
  char device[128] = {};
  platform::ChildStart owning;
  const pid_t pid = ::forkpty(&master, device, nullptr, &ws);
  if (pid < 0) {
    const int err = errno;
    ::close(wake);
    ::close(pair[0]);
    ::close(pair[1]);
    std::filesystem::remove_all(ownDir, ec);
    return core::Unexpected(Errno("start terminal", err));
  }
  if (pid == 0) {
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // Nothing the owning program ignores (the server ignores SIGPIPE and
    // SIGXFSZ) reaches the shell's commands.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    if (pair[1] == kMarkDescriptor) ::fcntl(pair[1], F_SETFD, 0);
    else if (::dup2(pair[1], kMarkDescriptor) < 0) ::_exit(127);
    ::close_range(3, kMarkDescriptor - 1, 0);
    ::close_range(kMarkDescriptor + 1, ~0U, 0);
    // The shell adopts the orphans among its descendants (kept across the
    // exec), so that a double-forked daemon stays in its tree and ends with
    // the terminal.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  owning.Own(pid);
  ::close(pair[1]);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  auto p = std::make_unique<ptyProcess>(pid, master, wake, pair[0], device, mark, ownDir);
  p->Start(ctx);
  return std::unique_ptr<Process>(std::move(p));
}

}  // namespace corvel::terminal
