// A guardian process: it outlives this program by a moment and ends the
// processes this program marked as its own (terminal jobs, daemons, the
// browser), however this program ends, a SIGKILL included.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <sys/types.h>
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

// Forks the guardian: it holds the read end of a pipe whose only write end
// this process keeps open (close-on-exec) for its whole life. When the pipe
// ends, this process has ended, and the guardian calls
// KillMarkedProcesses(prefixes) and exits. It ignores the interrupt,
// termination and hang-up signals, which end this process, so that it stays
// to clean up after it. Call it before the program starts any thread: the
// child of a fork runs on only the forking thread.
core::Status StartGuardian(std::vector<std::string> prefixes);

}  // namespace corvel::platform
