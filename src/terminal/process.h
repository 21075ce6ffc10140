// An interactive shell in a pseudo terminal: bash started with forkpty,
// fed keystrokes and read for its output by its owner.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace corvel::terminal {

// A host that runs terminal sessions itself (a phone app behind a bridge).
// The pseudo-terminal process takes one and does not use it.
class NativeHost {
 public:
  virtual ~NativeHost() = default;
  virtual core::Status Close(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<std::string> Start(const core::Context& ctx, const std::string& a, const std::string& b,
                                          bool flag) = 0;
  virtual core::Result<int> Wait(const core::Context& ctx, const std::string& id) = 0;
};

// The programs of a terminal's foreground process group (the shell's own
// name while it holds the terminal) and the folder the first of them runs
// in, as the kernel names them at the moment asked.
struct Holder {
  std::string programs;  // names joined with ", ", the group's leader first
  std::string folder;
};

class Process {
 public:
  virtual ~Process() = default;
  // Ends every process of the shell's session (and the detached children
  // still holding its terminal), then closes the terminal. Only the first
  // call acts; later calls return its result.
  virtual core::Status Close() = 0;
  // Blocks until output is available; an error once the terminal is closed
  // or its output has ended.
  virtual core::Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual core::Status Resize(int columns, int rows) = 0;
  // Blocks until the shell has ended: its exit code, 128 plus the signal
  // number when a signal ended it, -1 when unknown.
  virtual int Wait() = 0;
  // Writes to the terminal's input; waits while the shell does not read,
  // for at most a few seconds without progress, and fails once the
  // terminal is closed.
  virtual core::Result<std::size_t> Write(std::string_view bytes) = 0;
  // Requested once the shell has ended.
  virtual std::stop_token Done() const = 0;
  // Writes `line` and Enter only while the shell waits at an empty primary
  // prompt of its own, and `admit` passes the folder the shell then runs in
  // (resolved; a shell whose folder is gone admits nothing). The prompt is
  // the shell's own while nothing but such lines was ever written to the
  // terminal: any other input (the user's keys, an approved line, the
  // model's keys) may have changed its prompts, traps, options or line, and
  // ends this for good. It is empty when the shell marked a prompt after
  // the last line, and the kernel says the shell alone makes up the
  // terminal's foreground process group and sleeps reading the terminal in
  // its line editor (waited for a short while after the mark). True when
  // written; false, with nothing of the line written, otherwise.
  virtual core::Result<bool> WriteCommand(std::string_view line,
                                          const std::function<bool(const std::string& cwd)>& admit) = 0;
  // What holds the terminal now: whatever input is written goes to it.
  // Empty when the terminal is closed.
  virtual Holder Foreground() = 0;
  // The emulator's answer to a query printed in the terminal. Only a
  // program the shell runs asks, so while the shell itself holds the
  // terminal the answer is dropped; so it is while nothing but judged lines
  // was written (their programs only read files, and their answers would
  // wait in the shell's line).
  virtual core::Status Answer(std::string_view bytes) = 0;
};

// The environment variable that marks every process a terminal starts, so
// that closing the terminal ends its daemons too.
inline constexpr const char* kTerminalMark = "CORVEL_TERMINAL";

// How the marks of this process's terminals begin: "CORVEL_TERMINAL=<pid>-".
std::string TerminalMarkPrefix();

inline constexpr int kStartColumns = 100;
inline constexpr int kStartRows = 30;

// Starts `bash --noprofile --norc -i` with TERM=xterm-256color in `dir`, in
// a terminal of 100 x 30, its PROMPT_COMMAND sending the terminal's prompt
// marks over a socket the shell holds as descriptor 254. Ending `ctx` closes
// the process.
core::Result<std::unique_ptr<Process>> NewTerminalProcess(const core::Context& ctx, const std::string& dir,
                                                          NativeHost* host = nullptr);

}  // namespace corvel::terminal
