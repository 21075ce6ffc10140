/*
 * Starts child processes with posix_spawn, carries their input and output over pipes, and signals,
 * waits for and reaps them. Command::Start prepares pipes and file actions and hands the child to
 * a State, whose I/O thread pumps the pipes; Wait collects the exit, joins that thread and stores
 * the outcome, and the destructor kills and waits when no outcome is stored yet. Signal and the
 * reaping in Wait share one lock. The free functions find processes and sessions through /proc,
 * and a process-wide list shared by ChildStart and ReapAdoptedChildren keeps adopted orphans apart
 * from children that have a waiter.
 */
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <map>
#include <mutex>
#include <set>
#include <poll.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace corvel::platform {
namespace {

// Resetting to -1 makes a second close of the same variable do nothing, which the cleanup paths
// rely on; closing a stale number could hit a descriptor opened since.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutableFile(const std::string& path) {
  // stat follows links, so a link to a program counts; the regular-file test keeps out folders,
  // whose execute bit only means they can be entered.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to start: a path with a '/' as it stands, a bare name looked
// up in PATH.
core::Result<std::string> resolveProgram(const std::string& name) {
  if (name.empty()) return core::Failure("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  const char* pathEnv = std::getenv("PATH");
  std::string_view rest = pathEnv ? pathEnv : "";
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH element stands for the current folder, as in a shell. An unset or empty PATH
    // therefore still tries "./name" once.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return core::Failure("exec: \"" + name + "\": executable file not found in $PATH");
}

// Signals that a child should start with at their default dispositions.
sigset_t defaultSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    // The system does not let the disposition of these two be changed.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaddset(&set, sig);  // refuses the C library's internal signals; fine
  }
  return set;
}

// A spawn attribute and file-action set that are released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same attribute and action objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Blocked and ignored signals survive an exec, so without this reset a child would inherit
  // whatever the starting thread had blocked and whatever the program ignores, SIGPIPE for
  // instance.
  void resetSignals(bool newGroup, bool newSession = false) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session makes the child the leader of a new group as well.
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    else if (newGroup) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults = defaultSignals();
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the child's own pid, which is why kill(-pid) reaches
    // it later.
    if (newGroup && !newSession) posix_spawnattr_setpgroup(&attr, 0);
  }
};

// The state letter and session id of a process from /proc/<pid>/stat.
bool readProcessSession(const char* pid, char& state, long& session) {
  char path[300];  // "/proc/" + a directory entry's name (at most 255) + "/stat"
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name in parentheses may hold anything; the fields follow
  // the last ')': state, ppid, pgrp, session.
  char* close = std::strrchr(buf, ')');
  if (close == nullptr) return false;
  long ppid = 0, pgrp = 0;
  // For "42 (a) b) S 1 40 39" the scan starts after the second bracket and yields state S and
  // session 39. A line with fewer than four fields counts as unreadable.
  return std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) == 4;
}

// The result points into `items` and ends with the null that exec expects. The strings must
// outlive the spawn call and stay unchanged until then.
std::vector<char*> cStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ExitStatus::String() const {
  // A signal takes precedence over the code, which stays unset for a killed child. The first
  // letter is lowered, so SIGKILL reads "signal: killed".
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return "exit status " + std::to_string(code);
}

core::Status ExitStatus::Err() const {
  if (Success()) return {};
  return core::Failure(String());
}

// What outlives the Start call: the child's ids, the pipe ends and the outcome. Wait holds wait_mu
// for its whole run and takes mu, io_mu and feed_mu one after another beneath it, so code that
// holds one of those three must not call Wait.
struct Command::State {
  // Guards pid, started and reaped against a concurrent Wait.
  std::mutex mu;
  pid_t pid = 0;
  bool group = false;
  bool session = false;
  bool started = false;
  bool reaped = false;

  // Serialises Wait callers and holds the outcome for repeated calls.
  std::mutex wait_mu;
  // Set once, at the end of Wait; from then on the child is reaped and the I/O thread is joined.
  std::optional<core::Result<ExitStatus>> result;

  // I/O thread state: the parent's pipe ends and a wake-up pipe.
  int out_fd = -1, err_fd = -1, in_fd = -1;
  // A byte in this pipe ends the I/O thread's poll while other processes still hold the output
  // pipes open.
  int wake_r = -1, wake_w = -1;
  std::string input;
  std::size_t input_off = 0;
  // The parent's end of an input pipe fed by WriteInput (input_pipe).
  std::mutex feed_mu;
  int feed_fd = -1;
  Sink on_out, on_err;
  bool cap_out = false, cap_err = false;
  // The I/O thread appends here without a lock, so the texts are settled only once Wait has
  // returned.
  std::string out, err;
  std::thread io;
  std::mutex io_mu;
  std::condition_variable io_cv;
  bool io_done = false;

  // Holds the cancel registration; Wait drops it once the child is reaped.
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;

  // The caller holds mu. After the reaping the pid may belong to another process, hence the early
  // return.
  void killLocked() {
    if (!started || reaped) return;
    // The session sweep reaches members that moved to groups of their own, which the group signal
    // below would miss. The single process is signalled when there is no group or the group signal
    // fails.
    if (session) platform::KillSession(pid);
    if (!group || ::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }

  // Runs on the I/O thread. A slow sink lets the child's pipes fill up and stall it, and a sink
  // must not call Wait, which joins this very thread. Capture and sink can both be on for one
  // stream.
  void deliver(bool isOut, std::string_view chunk) {
    if (isOut) {
      if (cap_out) out.append(chunk);
      if (on_out) on_out(chunk);
    } else {
      if (cap_err) err.append(chunk);
      if (on_err) on_err(chunk);
    }
  }

  void runIO();
};

void Command::State::runIO() {
  // A child that closes its input early must not end this program with
  // SIGPIPE: block it here and drop a pending one after EPIPE.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  // Writability only promises some room. A blocking write of a long input could hang here while
  // the child hangs on its own full output pipe, each waiting for the other.
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  // With nothing to send, closing at once gives the child its end of input.
  if (in_fd >= 0 && input.empty()) closeFd(in_fd);

  std::vector<char> buf(64 * 1024);
  bool stop = false;
  while (!stop && (out_fd >= 0 || err_fd >= 0 || in_fd >= 0)) {
    pollfd fds[4];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (out_fd >= 0) { outIdx = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { errIdx = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (in_fd >= 0) { inIdx = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    int wakeIdx = n;
    fds[n++] = {wake_r, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The round still finishes, so output that is already waiting gets one last read of up to 64
    // KiB per stream.
    if (fds[wakeIdx].revents != 0) stop = true;
    auto readFrom = [&](int idx, int& fd, bool isOut) {
      // Any event counts, not only POLLIN: a hang-up must also lead to the read that returns 0 and
      // closes the descriptor, or poll would report it again without pause.
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got > 0) {
        deliver(isOut, std::string_view(buf.data(), static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    };
    readFrom(outIdx, out_fd, true);
    readFrom(errIdx, err_fd, false);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      // A pipe may take only part: if 65536 of 100000 bytes go through, the next write starts at
      // 65536 with 34464 left.
      ssize_t put = ::write(in_fd, input.data() + input_off, input.size() - input_off);
      if (put > 0) {
        input_off += static_cast<std::size_t>(put);
        // The child sees the end of its input only when this end closes.
        if (input_off == input.size()) closeFd(in_fd);
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) {
          // A zero timeout takes the SIGPIPE that the failed write left pending, and returns at
          // once if there is none.
          timespec zero{};
          ::sigtimedwait(&pipeSet, nullptr, &zero);
        }
        closeFd(in_fd);
      }
    }
  }
  closeFd(out_fd);
  closeFd(err_fd);
  closeFd(in_fd);
  // io_done is set under the lock so that a Wait between its check and its sleep cannot miss the
  // notification.
  std::lock_guard lock(io_mu);
  io_done = true;
  io_cv.notify_all();
}

Command::Command(std::string p, std::vector<std::string> a) : path(std::move(p)), args(std::move(a)) {}

// A command with a child not yet waited for is killed and reaped here, so the destructor can block
// for a short while. Letting State go with a joinable thread inside would end the program.
Command::~Command() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->wait_mu);
    if (state_->result) return;
  }
  {
    std::lock_guard lock(state_->mu);
    state_->killLocked();
  }
  // Children outside the group may hold the pipes; do not wait on them long.
  if (!wait_delay || *wait_delay > std::chrono::seconds(1)) wait_delay = std::chrono::seconds(1);
  (void)Wait();
}

bool Command::Started() const { return state_ != nullptr; }

// The number stays after the child was reaped, when the system may already have given it to
// another process.
pid_t Command::Pid() const { return state_ ? state_->pid : 0; }

// Resolves the program, makes the pipes, queues the child's file actions, spawns, and only then
// fills the State and starts its thread. state_ is assigned after the spawn worked, so a Start
// that returned an error can be tried again.
core::Status Command::Start() {
  if (state_) return core::Failure("exec: already started");
  auto program = resolveProgram(path);
  if (!program) return core::Unexpected(program.error());
  // Checked up front so that the error names the folder; a failed change of folder inside
  // posix_spawn would be reported against the program.
  if (!dir.empty()) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return core::Failure("chdir " + dir + ": " + core::ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return core::Failure("chdir " + dir + ": " + core::ErrnoText(ENOTDIR));
  }

  auto state = std::make_shared<State>();
  // Starting at -1 lets closeAll run at any point, whichever pipes exist by then.
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, wake[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, inPipe, wake}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  // A descriptor given by the caller wins over captures, sinks and input for the same stream.
  const bool givenIn = stdin_fd >= 0, givenOut = stdout_fd >= 0;
  const bool wantIn = !givenIn && (input || input_pipe);
  bool wantOut = !givenOut && (capture_stdout || on_stdout);
  bool wantErr = !stderr_to_stdout && (capture_stderr || on_stderr);
  // O_CLOEXEC keeps these ends out of other children started at the same time. A stray copy of a
  // write end would hold back the end of the stream until that other child exits.
  if ((wantOut && ::pipe2(outPipe, O_CLOEXEC) != 0) || (wantErr && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
      (wantIn && ::pipe2(inPipe, O_CLOEXEC) != 0) || ::pipe2(wake, O_CLOEXEC) != 0) {
    int err = errno;
    closeAll();
    return core::Failure("pipe: " + core::ErrnoText(err));
  }

  SpawnSetup setup;
  setup.resetSignals(new_process_group, new_session);
  auto* fa = &setup.actions;
  if (givenIn) posix_spawn_file_actions_adddup2(fa, stdin_fd, 0);
  else if (wantIn) posix_spawn_file_actions_adddup2(fa, inPipe[0], 0);
  else posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (givenOut) posix_spawn_file_actions_adddup2(fa, stdout_fd, 1);
  else if (wantOut) posix_spawn_file_actions_adddup2(fa, outPipe[1], 1);
  else posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  // Merging copies descriptor 1, so it must be queued after stdout is in place. When stdout is
  // discarded, a merged stderr goes to /dev/null too.
  if (wantErr) posix_spawn_file_actions_adddup2(fa, errPipe[1], 2);
  else if (stderr_to_stdout && (wantOut || givenOut)) posix_spawn_file_actions_adddup2(fa, 1, 2);
  else posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(fa, dir.c_str());
  // The inherited descriptors are first copied above the numbers they go
  // to, so that placing one never overwrites another still to be placed.
  const int firstFree = 3 + static_cast<int>(inherit.size());
  // With inherit {4, 3} firstFree is 5: the copies land at 5 or above, then go to 3 and 4. Placing
  // 4 on 3 directly would destroy the descriptor still meant for 4.
  std::vector<int> lifted;
  auto closeLifted = [&] {
    for (int& fd : lifted) closeFd(fd);
  };
  for (int fd : inherit) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
    if (high < 0) {
      int err = errno;
      closeLifted();
      closeAll();
      return core::Failure("dup: " + core::ErrnoText(err));
    }
    lifted.push_back(high);
  }
  for (std::size_t i = 0; i < lifted.size(); ++i) {
    posix_spawn_file_actions_adddup2(fa, lifted[i], 3 + static_cast<int>(i));
  }
  // Must be queued last: the lifted copies lie in the range it closes. The child keeps 0 to 2 and
  // the inherited descriptors from 3 on.
  posix_spawn_file_actions_addclosefrom_np(fa, firstFree);

  // args includes argv[0]; when it is empty the path as given takes that place.
  std::vector<std::string> argStore = args.empty() ? std::vector<std::string>{path} : args;
  std::vector<std::string> envStore = env;
  auto argv = cStrings(argStore);
  auto envp = cStrings(envStore);
  pid_t pid = 0;
  // Has to exist before the spawn: it holds off ReapAdoptedChildren until Own has noted the child.
  // Otherwise a child that ends at once could be reaped as an orphan and its exit status lost.
  ChildStart owning;
  int rc = ::posix_spawn(&pid, program->c_str(), fa, &setup.attr, argv.data(), env.empty() ? environ : envp.data());
  closeLifted();
  if (rc != 0) {
    closeAll();
    return core::Failure("fork/exec " + *program + ": " + core::ErrnoText(rc));
  }
  owning.Own(pid);
  // The parent must give up the child's ends. Its own copy of a write end would keep the output
  // from ever ending, and a copy of the read end would hide that the child closed its input.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(inPipe[0]);

  state->pid = pid;
  state->group = new_process_group || new_session;
  state->session = new_session;
  state->started = true;
  state->out_fd = outPipe[0];
  state->err_fd = errPipe[0];
  // The input pipe has one writer: WriteInput through feed_fd when input_pipe is set, otherwise
  // the I/O thread through in_fd.
  if (input_pipe && wantIn) {
    state->feed_fd = inPipe[1];
    ::fcntl(state->feed_fd, F_SETFL, ::fcntl(state->feed_fd, F_GETFL) | O_NONBLOCK);
  } else {
    state->in_fd = inPipe[1];
  }
  state->wake_r = wake[0];
  state->wake_w = wake[1];
  state->input = input.value_or("");
  state->on_out = on_stdout;
  state->on_err = on_stderr;
  state->cap_out = capture_stdout;
  state->cap_err = capture_stderr;
  // The thread reads State without a lock, so the fields it uses are filled before this line. A
  // bare pointer is enough because Wait joins the thread before State can go.
  state->io = std::thread([s = state.get()] { s->runIO(); });
  state_ = state;
  if (cancel.stop_possible()) {
    // The callback lives inside State, so a shared pointer in it would keep State alive for good.
    std::weak_ptr<State> weak = state;
    // If the stop was already requested, the callback runs right here and kills the new child; mu
    // must therefore not be held at this point.
    state->on_cancel.emplace(cancel, std::function<void()>([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->killLocked();
      }
    }));
  }
  return {};
}

// Callers queue on wait_mu: the first does the work, later ones get the stored outcome.
core::Result<ExitStatus> Command::Wait() {
  if (!state_) return core::Failure("exec: not started");
  State& s = *state_;
  std::lock_guard waitLock(s.wait_mu);
  if (s.result) return *s.result;

  // Wait without reaping, then reap under the lock, so that a concurrent
  // Signal never hits a recycled process id.
  siginfo_t info{};
  int rc;
  do {
    // Blocks without mu, so that signals and a cancel still reach the running child. WNOWAIT
    // leaves it a zombie, which keeps its pid taken.
    rc = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  int status = 0;
  int waitErr = 0;
  {
    std::lock_guard lock(s.mu);
    pid_t got;
    do {
      // The child has already ended, so this returns promptly although mu is held.
      got = ::waitpid(s.pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) waitErr = errno;
    s.reaped = true;
  }
  // Dropping the callback waits for one that is running on another thread, and that one takes mu;
  // doing this inside the block above could deadlock.
  s.on_cancel.reset();

  {
    std::unique_lock lock(s.io_mu);
    // Without wait_delay the join below lasts until the pipes close, which a background process
    // that inherited them can put off long after the child's exit. With it, the thread is told to
    // stop once the delay is over.
    if (wait_delay) {
      if (!s.io_cv.wait_for(lock, *wait_delay, [&] { return s.io_done; })) {
        char one = 1;
        (void)!::write(s.wake_w, &one, 1);
      }
    }
  }
  if (s.io.joinable()) s.io.join();
  // The thread polls wake_r, so these ends may close only after the join.
  closeFd(s.wake_r);
  closeFd(s.wake_w);
  {
    std::lock_guard lock(s.feed_mu);
    closeFd(s.feed_fd);
  }

  if (waitErr != 0) {
    s.result = core::Failure("wait: " + core::ErrnoText(waitErr));
  } else {
    ExitStatus es;
    if (WIFEXITED(status)) es.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) es.signal = WTERMSIG(status);
    s.result = es;
  }
  return *s.result;
}

core::Result<ExitStatus> Command::Run() {
  if (auto st = Start(); !st) return core::Unexpected(st.error());
  return Wait();
}

core::Status Command::Signal(int signal) {
  if (!state_) return core::Failure("os: process not initialized");
  std::lock_guard lock(state_->mu);
  // Checked under the same lock as the reaping, so the pid still belongs to this child when kill
  // runs. One that ended but was not reaped accepts the signal without effect.
  if (state_->reaped) return core::Failure("os: process already finished");
  if (::kill(state_->pid, signal) != 0) return core::Failure("os: " + core::ErrnoText(errno));
  return {};
}

core::Status Command::Kill() { return Signal(SIGKILL); }

// Does not ask whether the child was reaped, as members of a group can outlive its leader.
core::Status Command::SignalGroup(int signal) {
  if (!state_) return core::Failure("os: process not initialized");
  std::lock_guard lock(state_->mu);
  if (!state_->group) return core::Failure("the process was not started in a process group of its own");
  if (::kill(-state_->pid, signal) != 0) {
    return core::Failure("kill process group " + std::to_string(state_->pid) + ": " + core::ErrnoText(errno));
  }
  return {};
}

core::Status Command::KillSession() {
  if (!state_) return core::Failure("os: process not initialized");
  std::lock_guard lock(state_->mu);
  if (!state_->session) return core::Failure("the process was not started in a session of its own");
  // The qualifier is needed: inside the class the plain name means this method. The number of
  // processes killed is dropped, so a session that is already empty is a success as well.
  platform::KillSession(state_->pid);
  return {};
}

// The limit covers the whole text, not each write, and after a failure part of the data may have
// reached the child. feed_mu is held throughout, so a CloseInput or the end of a Wait on another
// thread has to wait for this call.
core::Status Command::WriteInput(std::string_view data, std::chrono::milliseconds limit) {
  if (!state_) return core::Failure("exec: not started");
  State& s = *state_;
  std::lock_guard lock(s.feed_mu);
  if (s.feed_fd < 0) return core::Failure("write |1: file already closed");
  // A child that closed its input must not end this program with SIGPIPE.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // This is the caller's thread, unlike in runIO, so the old mask is kept and put back on the way
  // out.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  auto deadline = std::chrono::steady_clock::now() + limit;
  core::Status result;
  while (!data.empty()) {
    ssize_t put = ::write(s.feed_fd, data.data(), data.size());
    if (put > 0) {
      data.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      // The cast cuts off fractions, so less than one millisecond left counts as timed out. An
      // interrupted poll returns to the write and comes back here with the remaining time.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{s.feed_fd, POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0) {
        result = core::Failure("write |1: the child did not read its input in time");
        break;
      }
      continue;
    }
    int err = errno;
    if (err == EPIPE) {
      timespec zero{};
      ::sigtimedwait(&pipeSet, nullptr, &zero);
    }
    result = core::Failure("write |1: " + core::ErrnoText(err));
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

// Gives the child its end of input; calling it again does nothing, and WriteInput fails from then
// on.
void Command::CloseInput() {
  if (!state_) return;
  std::lock_guard lock(state_->feed_mu);
  closeFd(state_->feed_fd);
}

const std::string& Command::Stdout() const {
  static const std::string empty;
  return state_ ? state_->out : empty;
}

const std::string& Command::Stderr() const {
  static const std::string empty;
  return state_ ? state_->err : empty;
}

// Gives the first line without its newline. A timeout, a read error or an end before any newline
// gives "", the same as an empty line. Bytes read past the newline are dropped: "a\nb" arriving at
// once returns "a", and "b" is gone for later readers.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    // Worked out anew in each round, so input that trickles in cannot stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) continue;
    if (n == 0) return "";
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) return "";
    text.append(buf, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Returns how many different processes were signalled. Ids 0 and 1 are refused, and this process
// is spared even when it belongs to the session.
int KillSession(pid_t sid) {
  if (sid <= 1) return 0;
  const pid_t self = ::getpid();
  std::set<long> signalled;
  // Each round kills the members not yet signalled; one that forked meanwhile
  // shows a new member in the next round.
  for (int round = 0; round < 16; ++round) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) break;
    bool fresh = false;
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char state = 0;
      long session = 0;
      if (!readProcessSession(e->d_name, state, session) || session != sid) continue;
      // Zombies have already ended; signalling them would only inflate the count.
      if (state == 'Z' || state == 'X') continue;
      long pid = std::strtol(e->d_name, nullptr, 10);
      // A killed process can linger in /proc for a while. The set keeps it from being counted
      // again and from passing for a new member, which would use up the rounds.
      if (pid == self || !signalled.insert(pid).second) continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      fresh = true;
    }
    ::closedir(proc);
    if (!fresh) break;
  }
  return static_cast<int>(signalled.size());
}

std::optional<ProcessEntry> ReadProcess(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  // Only an interrupted read is repeated; the loop needs no body.
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold blanks and brackets: the fields follow the
  // last ')'.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  long ppid = 0, pgrp = 0, session = 0;
  // Fields 3 (state), 4 (ppid), 5 (pgrp), 6 (session) and 22 (start time).
  if (std::sscanf(close + 1, " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &e.state, &ppid, &pgrp, &session, &e.start) != 5) {
    return std::nullopt;
  }
  e.ppid = static_cast<pid_t>(ppid);
  e.pgrp = static_cast<pid_t>(pgrp);
  e.session = static_cast<pid_t>(session);
  return e;
}

// Not a snapshot of one moment: processes that end during the scan drop out and new ones may be
// missed. Pid 1 is left out on purpose of the `<= 1` test.
std::vector<ProcessEntry> ProcessTable() {
  std::vector<ProcessEntry> all;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return all;
  while (dirent* ent = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(ent->d_name, &end, 10);
    // The whole name must be a number, which skips entries such as "self" and "meminfo".
    if (end == ent->d_name || *end != '\0' || pid <= 1) continue;
    if (auto e = ReadProcess(static_cast<pid_t>(pid))) all.push_back(*e);
  }
  ::closedir(proc);
  return all;
}

namespace {

// The children this process started and waits for itself, each with its
// start time (an id the system gave again names another process). Starts
// hold the lock shared, the reaper exclusively: it never reaps a child
// started but not yet owned.
struct ownedChildren {
  // Taken before mu in both ChildStart and the reaper; the reverse order could deadlock.
  std::shared_mutex starts;
  std::mutex mu;  // guards pids
  // The value is the start time, 0 when it could not be read.
  std::map<pid_t, unsigned long long> pids;
  std::atomic<bool> adopting{false};
};

ownedChildren& owned() {
  static ownedChildren* o = new ownedChildren;  // outlives every thread that starts a child
  return *o;
}

}  // namespace

ChildStart::ChildStart() : lock_(owned().starts) {}

void ChildStart::Own(pid_t pid) {
  // Only a program that adopts orphans reaps children it did not start.
  auto& o = owned();
  // Children started before AdoptOrphans are not noted, so a later ReapAdoptedChildren would take
  // them for orphans. Programs that adopt should call AdoptOrphans before they start children.
  if (pid <= 0 || !o.adopting.load(std::memory_order_relaxed)) return;
  const auto e = ReadProcess(pid);
  std::lock_guard lock(o.mu);
  o.pids[pid] = e ? e->start : 0;
}

core::Status AdoptOrphans() {
  // Makes this process the new parent of descendants whose own parent ends, instead of init.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return core::Failure("adopt orphaned processes: " + core::ErrnoText(errno));
  }
  owned().adopting = true;
  return {};
}

// Reaps those of `ended` that are dead children of this process and not on the list, and returns
// their number. Other ids are passed over, so a stale or foreign pid does no harm.
int ReapAdoptedChildren(std::span<const pid_t> ended) {
  auto& o = owned();
  std::unique_lock starts(o.starts);
  std::lock_guard lock(o.mu);
  int reaped = 0;
  for (pid_t pid : ended) {
    const auto e = ReadProcess(pid);
    if (!e || e->ppid != ::getpid() || e->Live()) continue;
    // Both pid and start time must match. A listed pid with another start time was given again,
    // and its present holder is an adopted process.
    if (auto it = o.pids.find(pid); it != o.pids.end() && it->second == e->start) continue;
    int status = 0;
    // WNOHANG keeps the call from blocking while it holds the lock that new starts need.
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
  // Children their starters reaped leave the list.
  std::erase_if(o.pids, [](const auto& p) {
    const auto e = ReadProcess(p.first);
    return !e || e->start != p.second;
  });
  return reaped;
}

void MarkDescriptorsCloseOnExec() {
  // Starts at 3, so the standard streams stay inheritable. Descriptors are only marked, not
  // closed, and keep working in this process.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each descriptor in turn, up to the process's limit.
  rlimit limit{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                         : 1 << 16;
  // The bound is the soft limit but at most 1048576, or 65536 when the limit is unknown or
  // unlimited. Numbers that are not open fail F_GETFD and are passed over.
  for (int fd = 3; static_cast<rlim_t>(fd) < top; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Tries the widest reach first: session, then group, then the single process. The group signal can
// fail because the session sweep left nobody, so a swept session counts as success by itself.
core::Status KillProcessTree(Command& cmd) {
  const bool session = cmd.KillSession().has_value();
  if (cmd.SignalGroup(SIGKILL)) return {};
  if (session) return {};
  return cmd.Kill();
}

// Only a group gets the gentle SIGINT; a command without a group of its own, or whose group is
// gone, is killed instead.
core::Status InterruptProcess(Command& cmd) {
  if (cmd.SignalGroup(SIGINT)) return {};
  return KillProcessTree(cmd);
}

// Starts the program anew with this one's arguments and ends this process. It returns only on
// failure, and then this program is still running as before.
core::Status RestartProcess(const std::string& path, const std::vector<std::string>& extraEnv) {
  auto program = resolveProgram(path);
  if (!program) return core::Unexpected(program.error());

  std::vector<std::string> args{path};
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  bool first = true;
  // The arguments are separated by NUL bytes and the first is replaced by `path`: "old", "-p",
  // "80" becomes path, "-p", "80". Empty arguments are kept.
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!first) args.push_back(raw.substr(start, end - start));
    first = false;
    start = end + 1;
  }

  SpawnSetup setup;
  // Without a new group the successor stays in this process's group and session.
  setup.resetSignals(false);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Listening sockets and open files must not pass to the successor, or it would hold them beside
  // its own.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  auto argv = cStrings(args);
  std::vector<std::string> env = Environ();
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  auto envp = cStrings(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return core::Failure("fork/exec " + *program + ": " + core::ErrnoText(rc));
  // _Exit runs no destructors or exit handlers and flushes nothing, so the C streams are flushed
  // by hand first.
  std::fflush(nullptr);
  std::_Exit(0);
}

// Processor time used by the threads of this process together, not time on the clock; 0 when it
// cannot be read.
std::chrono::nanoseconds CpuTime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  // Workers that build large texts (chat pages, saves, a diff's rows) would
  // each keep an allocator arena of their own, whose top is never trimmed
  // (malloc_trim leaves other arenas' tops in place) and so holds freed
  // memory long after; a few shared arenas give it back.
  ::mallopt(M_ARENA_MAX, 4);
  // Blocks past 256 KiB (chat texts, pages, request bodies, row tables) are
  // mapped on their own and unmapped when freed. A fixed threshold keeps
  // the allocator from raising it after the first large free, and the trim
  // threshold from rising with it: an arena's free top beyond 128 KiB goes
  // back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace corvel::platform
