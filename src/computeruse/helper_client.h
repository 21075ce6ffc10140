// The program's side of the computer-use helper: a child process spoken to
// in newline-delimited JSON-RPC 2.0 over its standard input and output.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::computeruse {

// One running helper. Its lifetime is a child of the context it was started
// with: ending that context, Close, or the process's own exit ends it.
// One request is in flight at a time; callers serialise (the session lock).
class HelperProcess {
 public:
  // Starts `program` with `args` (args[0] included) in a process group of its
  // own, standard input and output on pipes, standard error discarded, plus
  // the reader (lines of at most 16 MiB, 8 queued) and the waiter tasks.
  static core::Result<std::unique_ptr<HelperProcess>> Start(const core::Context& ctx, const std::string& program,
                                                            const std::vector<std::string>& args);

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  // Closes the helper and joins its tasks.
  ~HelperProcess();

  // Sends one request and waits for the answer with its id: the raw result,
  // or the answer's error message. The context's end closes the helper and
  // returns the context's error; the helper's exit gives "Computer Use helper
  // exited".
  core::Result<core::Json> Request(const core::Context& ctx, std::string_view method, core::Json params);
  // "initialize", then the "notifications/initialized" notification.
  core::Status Initialize(const core::Context& ctx);
  // "tools/call": text items joined (each with a line feed, then trimmed),
  // image items in order; a result marked isError is also the error.
  core::Result<agent::PanelToolResult> Call(const core::Context& ctx, std::string_view name, core::Json arguments);
  // Call, except that a result marked isError comes back as a value with
  // its text and images and Err set to its text.
  core::Result<agent::PanelToolResult> CallKeepingFailure(const core::Context& ctx, std::string_view name,
                                                          core::Json arguments);
  // Closes the helper's standard input, then ends its lifetime (and with it
  // the process). Safe to call more than once and from any task.
  void Close();

  // Requested once the helper has ended or was closed.
  bool Done() const;
  // The id of the last request sent (0 before the first).
  long long LastID() const;

 private:
  struct State;
  explicit HelperProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A tools/call result as the helper sent it: one marked isError has Err set
// to its text (see HelperProcess::CallKeepingFailure).
core::Result<agent::PanelToolResult> decodeCallResult(const core::Json& result);

}  // namespace corvel::computeruse
