// Child processes: start, feed, read, wait, signal; process trees and groups;
// restarting the program; its processor time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/error.h"

namespace corvel::platform {

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended the process
  int signal = 0;  // the signal, or 0

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 2", "signal: killed".
  std::string String() const;
  // Success, or an error whose message is String().
  core::Status Err() const;
};

// One child process, prepared by filling in the fields and then started.
//
// Output sinks: a stream goes to its callback when one is set, into the
// captured text when capture is on (both may be used), and to /dev/null
// otherwise. Callbacks and capture run on the command's one I/O thread, so
// the stdout and stderr callbacks are never called at the same time and
// may share a buffer without a lock.
//
// Wait, Kill and Signal may be called from different threads.
class Command {
 public:
  using Sink = std::function<void(std::string_view chunk)>;

  Command() = default;
  // path names the program (searched in PATH when it holds no '/');
  // args are its whole argument list, args[0] included.
  Command(std::string path, std::vector<std::string> args);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // A started process that was never waited for has its group (or itself)
  // killed and is then waited for (its output for at most 1 s).
  ~Command();

  std::string path;
  std::vector<std::string> args;
  // "NAME=value" entries; empty means the current environment.
  std::vector<std::string> env;
  // Working folder; empty means the current one.
  std::string dir;
  // Descriptors the child receives as 3, 4, … in this order; no other
  // descriptor beyond the standard three reaches it. They stay the
  // caller's to close.
  std::vector<int> inherit;
  // Descriptors the child gets as its standard input and output, in place
  // of what `input`, `input_pipe` and the output sinks would make; they stay
  // the caller's to close. -1 when unused.
  int stdin_fd = -1;
  int stdout_fd = -1;
  // Written to standard input, which is then closed; none means /dev/null.
  std::optional<std::string> input;
  // Standard input is a pipe that the caller feeds with WriteInput and ends
  // with CloseInput (`input` is then unused).
  bool input_pipe = false;
  Sink on_stdout;
  Sink on_stderr;
  bool capture_stdout = false;
  bool capture_stderr = false;
  // Standard error shares standard output's pipe (and so its sinks), which
  // keeps the two in the order the child wrote them; on_stderr and
  // capture_stderr are then unused.
  bool stderr_to_stdout = false;
  // Puts the child in a process group of its own (group id = its pid), so
  // that the tree can be signalled as a whole.
  bool new_process_group = true;
  // Makes the child the leader of a session of its own (and so of a group
  // of its own). Killing the tree (cancel, KillProcessTree, the destructor)
  // then reaches every process of that session, also the jobs that a shell
  // moved into groups of their own.
  bool new_session = false;
  // When requested after Start, the process group (or the process) is
  // killed. Hand it a context's StopToken().
  std::stop_token cancel;
  // How long Wait lets the output run on after the process itself ended
  // (children that inherited the pipes may keep them open); none waits for
  // the pipes to close.
  std::optional<std::chrono::milliseconds> wait_delay;

  // Starts the process. Fails with "exec: already started" the second time,
  // "chdir <dir>: <reason>" for a bad folder, "exec: "<name>": executable
  // file not found in $PATH", or "fork/exec <path>: <reason>".
  core::Status Start();
  // Waits for the process to end, then for its output as wait_delay allows.
  // The same status is returned to every caller.
  core::Result<ExitStatus> Wait();
  // Start then Wait.
  core::Result<ExitStatus> Run();

  bool Started() const;
  // The process id, or 0 before Start.
  pid_t Pid() const;
  // Sends a signal to the process itself; fails with "os: process already
  // finished" once it has been waited for.
  core::Status Signal(int signal);
  // SIGKILL to the process itself.
  core::Status Kill();
  // Sends a signal to the process's group; fails when the process was not
  // started in a group of its own or the group is gone.
  core::Status SignalGroup(int signal);
  // SIGKILL to every process of the session the child leads (KillSession);
  // fails when it was not started with new_session. Works after the leader
  // has been reaped too: the session's id stays reserved while any of its
  // processes lives.
  core::Status KillSession();

  // Writes all of `data` to the input pipe (input_pipe). Fails when the
  // input was closed, the child closed its end, or the child has not taken
  // the bytes within `limit`. Writes and CloseInput are serialised.
  core::Status WriteInput(std::string_view data,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Closes the input pipe, so that the child reads its end; later writes
  // fail. Safe to call more than once.
  void CloseInput();

  // Captured output; complete once Wait has returned.
  const std::string& Stdout() const;
  const std::string& Stderr() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Marks every descriptor from 3 up close-on-exec. For the child of a fork
// that another library makes (QProcess) just before it executes the new
// program: the library's own close-on-exec descriptors stay usable until
// then, and the program gets none but its standard streams.
// Async-signal-safe.
void MarkDescriptorsCloseOnExec();

// This program's environment as "NAME=value" entries, to extend for a child.
std::vector<std::string> Environ();

// The first line written on `fd` (a pipe handed to a child in `inherit`,
// on which it names where it serves) within `limit`, without its line
// feed; "" when none comes (the writer closed its end first, or the time
// ran out).
std::string ReadLine(int fd, std::chrono::milliseconds limit);

// Kills the command's process tree with SIGKILL: every process of its
// session when it was started with new_session, then its process group;
// when the group cannot be signalled, kills the process itself and returns
// that result.
core::Status KillProcessTree(Command& cmd);

// Sends SIGKILL to every live process whose session id is `sid`, again
// until none is left (a process may fork while it is being killed); returns
// how many were signalled. The caller makes sure `sid` still names the
// session it means (its leader not yet reaped, or members still alive).
int KillSession(pid_t sid);

// Sends SIGINT to the command's process group (it must have been started in
// a group of its own); when that fails, falls back to KillProcessTree.
core::Status InterruptProcess(Command& cmd);

// Starts the executable with this program's arguments (all but the program
// name) and environment, with the "NAME=value" entries of `extraEnv` added,
// standard streams on /dev/null, and without waiting ends this program with
// status 0. Returns only the start error.
core::Status RestartProcess(const std::string& path, const std::vector<std::string>& extraEnv = {});

// One live or ended process as /proc/<pid>/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = 0;  // 'Z' for an ended process nobody reaped yet
  // When the process started, in clock ticks since boot (field 22): with
  // the id, it names one process, never a later one that got the same id.
  unsigned long long start = 0;

  bool Live() const { return state != 'Z' && state != 'X'; }
};

// The process `pid` (live or ended but not reaped); none when it is gone.
std::optional<ProcessEntry> ReadProcess(pid_t pid);

// Every process of the system that /proc shows, the idle and init
// processes excepted.
std::vector<ProcessEntry> ProcessTable();

// Orphaned descendants. A program that adopts them (AdoptOrphans) becomes
// the parent of every descendant whose own parent ended, so they stay in its
// tree however they left it (a new session, an empty environment, another
// title). It reaps those of them that end (ReapAdoptedChildren); the
// children it started itself are waited for by their starters, so every
// place that starts a child holds a ChildStart across the start and names
// the child with Own before letting it go.
class ChildStart {
 public:
  ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  // The child just started is waited for by its starter: the reaper leaves
  // it alone.
  void Own(pid_t pid);

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Makes this process the reaper of its orphaned descendants; fails when the
// system does not allow it.
core::Status AdoptOrphans();

// Reaps the ended children among `ended` that no ChildStart owns (the
// adopted ones); returns how many it reaped.
int ReapAdoptedChildren(std::span<const pid_t> ended);

// Processor time used by this process so far (user plus system); 0 when
// the system cannot say.
std::chrono::nanoseconds CpuTime();

// Gives the memory that the allocator holds free back to the system (the
// allocations of a finished start-up); what is in use stays.
void ReleaseFreeMemory();

// Sets up the allocator so that freed memory goes back to the system: a
// few shared arenas, and blocks past 256 KiB mapped on their own. Called
// first thing in a program's main, before any thread starts.
void ReturnFreedMemory();

}  // namespace corvel::platform
