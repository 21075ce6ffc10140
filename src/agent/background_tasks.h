// Background tasks: long commands that the shell tool starts without
// waiting for them, which outlive the turn, can be listed, read and stopped
// (the `background_task` tool, side panels, phones) and wake their chat with
// a message when they end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::platform {
class Command;
}

namespace corvel::agent {

// The public state of one task; also a record of the phone and remote API.
struct BackgroundTaskInfo {
  std::string ID;       // "1", "2", … in order of start within the chat
  std::string Command;  // the command as the model gave it
  bool Running = false;
  bool Stopped = false;   // set when Stop ended it
  long long ExitCode = 0;  // 0 while running; -1 when no exit status is known
  std::chrono::system_clock::time_point Started{};
  std::chrono::system_clock::time_point Ended{};  // the zero value while running

  bool operator==(const BackgroundTaskInfo&) const = default;
};

// {"id", "command", "running", "stopped" (left out when false), "exitCode",
// "started", "ended"}; the zero `Ended` is written as 0001-01-01T00:00:00Z.
void to_json(core::OrderedJson& j, const BackgroundTaskInfo& info);

// The tasks of one chat. The chat's owner makes one (with std::make_shared),
// sets both callbacks before the first task starts and hands it to every run
// in Config::Tasks. Tasks stay listed after they end; identifiers are never
// reused.
//
// Every task has a waiting thread owned by the set. The set's destructor
// stops the running tasks and joins those threads, which may be inside
// OnFinish or OnChange: never let the last reference go while holding a lock
// that the callbacks take.
class BackgroundTasks : public std::enable_shared_from_this<BackgroundTasks> {
 public:
  static constexpr int kMaxRunning = 16;

  // Called once when a task ends, with its final info and its wake message.
  std::function<void(const BackgroundTaskInfo&, const Message&)> OnFinish;
  // Called when the list or a task's state changes.
  std::function<void()> OnChange;

  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  // Copies of every task's info, in start order.
  std::vector<BackgroundTaskInfo> Snapshot() const;
  // Stops a running task: marks it stopped and kills its process tree.
  // False for an unknown identifier or a task that is not running.
  bool Stop(std::string_view id);
  // Stops every running task.
  void StopAll();

  // Registers and starts a prepared process for `command`; `cancel` is the
  // task's own context, bound to the process (cancelling it kills the tree)
  // and cancelled when the task ends or cannot start. Returns the new
  // identifier. Fails when kMaxRunning tasks run already, or with the start
  // error (the identifier is then used up).
  core::Result<std::string> start(std::unique_ptr<platform::Command> process, std::string command,
                                  core::Context cancel);

  // The task's info and the text of its output cut to `budget` tokens (no
  // text for a budget of 0 or less), or nullopt for an unknown identifier.
  struct Output {
    BackgroundTaskInfo info;
    std::string text;
  };
  std::optional<Output> output(std::string_view id, long long budget) const;

 private:
  struct task;
  void wait(task* t);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<task>> tasks_;
  int next_ = 0;
  bool closing_ = false;
};

// Stops every running task of every set that has ever had a task. The
// desktop calls it when it is interrupted or terminated, before it exits.
void StopEveryTask();

// The shell tool's background path: starts `command` in the workspace as a
// task of `tasks`, in a context that does not descend from the run's, and
// returns the text the model reads.
core::Result<std::string> startBackground(const core::Context& ctx, const std::shared_ptr<BackgroundTasks>& tasks,
                                          std::string_view workspace, std::string_view command);

// The `background_task` tool (actions "list", "output", "stop").
core::Result<std::string> backgroundTool(const std::shared_ptr<BackgroundTasks>& tasks, std::string_view args);

// The internal user message that reports how a task ended, with `output`
// (the end of its output).
Message WakeMessage(std::string_view output, const BackgroundTaskInfo& info);

// The first line of a message's content without the brackets at its ends:
// the note a user interface shows for an internal message.
std::string WakeSummary(const Message& m);

// The transcript item of a message sent to a chat: the user's words and
// images, or for an internal message the note of its WakeSummary.
ChatItem SentItem(const Message& m);

}  // namespace corvel::agent
