// A guardian process: it outlives this program by a moment and ends the
// processes this program started (terminal jobs, daemons, the browser),
// however this program ends, a SIGKILL included. It finds them by a mark in
// their environment and by a record of this program's descendants, which
// the next start also reads when the guardian was killed too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <optional>
#include <string_view>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "core/error.h"

namespace corvel::platform {

// Every live process other than this one whose environment holds an entry
// that begins with one of `prefixes` ("NAME=value-"), with the descendants
// and the process-group members of those.
std::vector<pid_t> MarkedProcesses(std::span<const std::string> prefixes);

// Sends SIGKILL to MarkedProcesses(prefixes), again until none is left (a
// process may fork while it is being killed) or about two seconds passed;
// returns how many were signalled.
int KillMarkedProcesses(std::span<const std::string> prefixes);

// Ends the processes whose environment holds a mark "NAME=<pid>-..." for
// one of `names` while the process <pid> that marked them is gone (a
// program killed together with its guardian leaves them behind). Returns
// how many it ended.
std::size_t EndOrphanedMarks(std::span<const std::string> names);

// A process named by its id and its start time (ProcessEntry::start).
struct ProcessStamp {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProcessStamp&) const = default;
};

// The record file: the system's boot it was written in and the process
// that wrote it, then its descendants.
struct ProcessRecord {
  std::string boot;
  ProcessStamp owner;
  std::vector<ProcessStamp> descendants;
};
std::string FormatProcessRecord(const ProcessRecord& record);
// Lines after the first that are not two numbers are skipped; none when
// the first line does not name a boot and an owner.
std::optional<ProcessRecord> ParseProcessRecord(std::string_view text);

// The system's boot (a random identifier the kernel picks at each boot).
std::string BootId();

// Ends the processes the record at `path` names (those still running with
// the recorded start time, and their descendants) when the process that
// wrote it is gone, and removes the file. A record whose writer still runs
// stays as it is; one of an earlier boot, whose ids and start times name
// other processes now, is only removed. Returns how many processes it
// ended.
std::size_t EndRecordedProcesses(const std::string& path);

// Keeps the record of this process's descendants at `path`: makes this
// process adopt its orphaned descendants, so that a daemon stays in its
// tree, then once a second reaps the adopted ones that ended and rewrites
// the record when the set of live descendants changed. `skip` (the
// guardian) is left out of the record. The record serves while the system
// stays up and is not flushed to disk.
class DescendantRecord {
 public:
  DescendantRecord(std::string path, pid_t skip);
  ~DescendantRecord();
  DescendantRecord(const DescendantRecord&) = delete;
  DescendantRecord& operator=(const DescendantRecord&) = delete;

 private:
  void update();

  const std::string path_;
  const pid_t skip_;
  std::vector<ProcessStamp> written_;
  bool wroteOnce_ = false;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

// Forks the guardian: it holds the read end of a pipe whose only write end
// this process keeps open (close-on-exec) for its whole life. When the pipe
// ends, this process has ended, and the guardian kills the processes that
// carry one of `prefixes` or that the record at `record` (when given) names,
// with their descendants, removes that record and the folders of this user
// whose paths begin with one of `folders` (a folder and the start of a name
// in it: what those processes leave when killed), and exits. It ignores the
// interrupt, termination and hang-up signals, which end this process, so
// that it stays to clean up after it. Call it before the program starts any
// thread: the child of a fork runs on only the forking thread. Returns the
// guardian's id.
core::Result<pid_t> StartGuardian(std::vector<std::string> prefixes, std::string record = {},
                                  std::vector<std::string> folders = {});

}  // namespace corvel::platform
