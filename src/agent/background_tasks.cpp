/*
 * Runs shell commands as background tasks that go on after the call that started them, and reports
 * each end through callbacks. startBackground builds the process and hands it to start, which
 * gives it an identifier, launches it and adds a thread that blocks in wait until the process is
 * gone. Stopping only marks the task and kills its processes; that thread then records the end and
 * calls OnChange and OnFinish. The set's mutex guards the task list and infos but is free during
 * kills, joins and callbacks. A separate registry of weak references lets StopEveryTask reach the
 * live sets.
 */
#include "agent/background_tasks.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "agent/output_buffer.h"
#include "agent/tool_host.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "platform/process.h"

namespace corvel::agent {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

constexpr long long wakeOutputTokens = 2'000;
constexpr auto outputGrace = 2s;  // output still collected after the process ended
const char* const notAttached = "Background tasks are not attached to this conversation";

// An outputBuffer that both streams of a process and the tool's readers
// share.
class lockedOutput {
 public:
  void Write(std::string_view chunk) {
    std::lock_guard lock(mu_);
    buffer_.Write(chunk);
  }
  // Returns a copy made under the lock, so a reader can work on it while the process goes on
  // writing.
  std::string String() const {
    std::lock_guard lock(mu_);
    return buffer_.String();
  }

 private:
  mutable std::mutex mu_;
  outputBuffer buffer_;
};

// Whole seconds, rounded: 0s below half a second.
std::string roundedSeconds(SystemClock::duration d) {
  // The system clock can be set back between two readings, so a negative span counts as zero.
  // Exact halves go to the even second: 2.5s gives 2s, 3.5s gives 4s.
  return core::Seconds(std::chrono::round<std::chrono::seconds>(std::max(d, SystemClock::duration::zero())));
}

// "running for 5s", "stopped", "ended with code 1 after 2s".
std::string stateText(const BackgroundTaskInfo& info) {
  // Running is tested first because Stop sets Stopped while the process may still be dying; until
  // the waiting thread records the end, such a task still reads as running.
  if (info.Running) return "running for " + roundedSeconds(SystemClock::now() - info.Started);
  if (info.Stopped) return "stopped";
  return fmt::format("ended with code {} after {}", info.ExitCode, roundedSeconds(info.Ended - info.Started));
}

std::string taskLine(const BackgroundTaskInfo& info) {
  return fmt::format("{} \u00b7 {} \u00b7 $ {}", info.ID, stateText(info), info.Command);
}

// Waiting threads whose set was destroyed on that very thread (by a callback
// that let the last reference go): they cannot join themselves, so they wait
// here until the next task starts or the program ends.
class waiterGraveyard {
 public:
  void Bury(std::jthread t) {
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(t));
  }
  void Reap() {
    // Declared outside the locked block so that the joins happen after the mutex is released: a
    // thread being joined may itself need this mutex, to bury or reap, before it can finish.
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu_);
      // A callback running on a buried thread may start a task in another set and so get here.
      // That thread can't join itself, so its own entry is kept back for a later call.
      auto self = std::find_if(threads_.begin(), threads_.end(),
                               [](const std::jthread& t) { return t.get_id() == std::this_thread::get_id(); });
      std::jthread keep;
      if (self != threads_.end()) keep = std::move(*self), threads_.erase(self);
      done = std::move(threads_);
      threads_.clear();
      if (keep.joinable()) threads_.push_back(std::move(keep));
    }
    // The jthreads join as they go out of scope, outside the lock.
  }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

waiterGraveyard& graveyard() {
  static waiterGraveyard g;
  return g;
}

// Every set that has ever had a task.
struct taskRegistry {
  std::mutex mu;
  std::vector<std::weak_ptr<BackgroundTasks>> sets;
};

taskRegistry& registry() {
  static taskRegistry r;
  return r;
}

void registerSet(std::weak_ptr<BackgroundTasks> set) {
  // weak_from_this gives an empty pointer when no shared_ptr owns the set. Such a set works, but
  // StopEveryTask doesn't reach it.
  if (set.expired()) return;  // not owned by a shared_ptr
  taskRegistry& r = registry();
  std::lock_guard lock(r.mu);
  // Dropping dead sets at each registration keeps the list from growing with every chat that has
  // come and gone.
  std::erase_if(r.sets, [](const std::weak_ptr<BackgroundTasks>& s) { return s.expired(); });
  r.sets.push_back(std::move(set));
}


}  // namespace

// Members are destroyed in reverse order, and this relies on it: the process, whose callback
// writes to the output through a raw pointer, goes before the output does.
struct BackgroundTasks::task {
  BackgroundTaskInfo info;  // guarded by the set's mutex
  lockedOutput output;
  core::Context cancel;
  std::unique_ptr<platform::Command> process;
  std::jthread waiter;
};

void to_json(core::OrderedJson& j, const BackgroundTaskInfo& info) {
  j = core::OrderedJson::object();
  j["id"] = info.ID;
  j["command"] = info.Command;
  j["running"] = info.Running;
  if (info.Stopped) j["stopped"] = true;
  // Written for running tasks too, as 0, so a reader must look at "running" before taking 0 for
  // success.
  j["exitCode"] = info.ExitCode;
  j["started"] = core::FormatTime(info.Started);
  j["ended"] =
      info.Ended == SystemClock::time_point{} ? std::string("0001-01-01T00:00:00Z") : core::FormatTime(info.Ended);
}

BackgroundTasks::~BackgroundTasks() {
  std::vector<std::shared_ptr<task>> all;
  {
    std::lock_guard lock(mu_);
    // Set before the stops, so that a waiting thread that records its end from now on skips the
    // callbacks. One already past that check may still be inside them, and the join below waits
    // for it.
    closing_ = true;
    // The joins work on a copy because they must run without the mutex, which the waiting threads
    // take to record the end.
    all = tasks_;
  }
  StopAll();
  for (auto& t : all) {
    // True when a callback in wait dropped the last reference, so this destructor runs on the
    // task's own thread. Joining here would fail, so the thread is handed over and joined later.
    if (t->waiter.get_id() == std::this_thread::get_id()) {
      graveyard().Bury(std::move(t->waiter));
    } else if (t->waiter.joinable()) {
      t->waiter.join();
    }
  }
}

std::vector<BackgroundTaskInfo> BackgroundTasks::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<BackgroundTaskInfo> out;
  out.reserve(tasks_.size());
  for (const auto& t : tasks_) out.push_back(t->info);
  return out;
}

// Doesn't wait for the end: Running stays true until the waiting thread sees the process exit, so
// a second call in between also returns true.
bool BackgroundTasks::Stop(std::string_view id) {
  std::shared_ptr<task> found;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t->info.ID == id; });
    if (it == tasks_.end() || !(*it)->info.Running) return false;
    (*it)->info.Stopped = true;
    // Shared ownership keeps the task and its process alive for the kill, which happens after the
    // mutex is released.
    found = *it;
  }
  (void)platform::KillProcessTree(*found->process);  // best effort; the waiter records the end
  found->cancel.Cancel();
  return true;
}

void BackgroundTasks::StopAll() {
  // Works from a snapshot because Stop takes the same non-recursive mutex. A task that ends in
  // between just makes Stop return false.
  for (const BackgroundTaskInfo& info : Snapshot()) {
    if (info.Running) Stop(info.ID);
  }
}

core::Result<std::string> BackgroundTasks::start(std::unique_ptr<platform::Command> process, std::string command,
                                                 core::Context cancel) {
  graveyard().Reap();
  auto t = std::make_shared<task>();
  {
    std::lock_guard lock(mu_);
    const auto running = std::count_if(tasks_.begin(), tasks_.end(), [](const auto& x) { return x->info.Running; });
    // With 16 tasks running the next start fails here, before next_ moves, so a refusal uses up no
    // identifier.
    if (running >= kMaxRunning) {
      cancel.Cancel();
      return core::Failure(fmt::format(
          "{} background tasks are already running; stop one (background_task) or wait for one to end", running));
    }
    ++next_;
    t->info = BackgroundTaskInfo{.ID = std::to_string(next_), .Command = std::move(command), .Running = true,
                                 .Started = SystemClock::now()};
  }
  t->cancel = cancel;
  t->process = std::move(process);
  // The process belongs to the task, so its callback holds a plain pointer; a shared_ptr would
  // form a cycle and the task would never be freed.
  task* raw = t.get();
  // Both streams share one pipe, so the output keeps the order they were written in.
  t->process->on_stdout = [raw](std::string_view chunk) { raw->output.Write(chunk); };
  t->process->stderr_to_stdout = true;
  if (auto started = t->process->Start(); !started) {
    cancel.Cancel();
    return core::Unexpected(started.error());
  }

  bool first = false;
  std::string id;
  {
    std::lock_guard lock(mu_);
    first = tasks_.empty();
    tasks_.push_back(t);
    id = t->info.ID;
    // Created under the mutex, which wait needs before it can call back. Even if the command ends
    // at once, the task is listed and its waiter stored before a callback could destroy the set.
    t->waiter = std::jthread([this, raw] { wait(raw); });
  }
  if (first) registerSet(weak_from_this());
  // Called without the mutex, so the callback may use Snapshot or Stop. For a very short command,
  // OnFinish may already have run by now.
  if (OnChange) OnChange();
  return id;
}

// Body of the waiting thread. Exit code 2 is recorded as 2; a failed wait or a death by signal is
// recorded as -1.
void BackgroundTasks::wait(task* t) {
  auto status = t->process->Wait();
  t->cancel.Cancel();
  BackgroundTaskInfo info;
  {
    std::lock_guard lock(mu_);
    t->info.Running = false;
    t->info.Ended = SystemClock::now();
    // An exit code as the system reports it; a death by signal has none.
    t->info.ExitCode = status && status->signal == 0 && status->code >= 0 ? status->code : -1;
    info = t->info;
    if (closing_) return;
  }
  // Copies, because destroying the set during a callback would otherwise destroy the very function
  // being run.
  const std::function<void()> onChange = OnChange;
  const std::function<void(const BackgroundTaskInfo&, const Message&)> onFinish = OnFinish;
  Message wake;
  // Built before either callback, since it reads the task's output and the task may be gone after
  // the first one.
  if (onFinish) wake = WakeMessage(headAndTail(t->output.String(), wakeOutputTokens), info);
  // Only locals from here on: a callback may let the last reference to the
  // set go, and the set with it.
  if (onChange) onChange();
  if (onFinish) onFinish(info, wake);
}

std::optional<BackgroundTasks::Output> BackgroundTasks::output(std::string_view id, long long budget) const {
  std::shared_ptr<task> found;
  Output out;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t->info.ID == id; });
    if (it == tasks_.end()) return std::nullopt;
    found = *it;
    out.info = found->info;
  }
  // Read after the set's mutex is released, as the output has its own lock. The text may therefore
  // be slightly newer than the info beside it.
  if (budget > 0) out.text = headAndTail(found->output.String(), budget);
  return out;
}

void StopEveryTask() {
  std::vector<std::weak_ptr<BackgroundTasks>> sets;
  {
    taskRegistry& r = registry();
    std::lock_guard lock(r.mu);
    // Copied so that the registry isn't locked during the stops: a set released below may be
    // destroyed here, and that waits for callbacks which could register another set.
    sets = r.sets;
  }
  for (const auto& weak : sets) {
    if (auto set = weak.lock()) set->StopAll();
  }
}

core::Result<std::string> startBackground(const core::Context& ctx, const std::shared_ptr<BackgroundTasks>& tasks,
                                          std::string_view workspace, std::string_view command) {
  if (!tasks) return core::Failure(notAttached);
  // The task's own context: it outlives the turn and the run's cancellation.
  core::Context own = core::Context().WithCancel();
  auto process = std::make_unique<platform::Command>();
  prepareShellCommand(*process, ctx, workspace, command);
  // A session of its own, so that stopping the task reaches the jobs a shell
  // moved to other groups too.
  process->new_session = true;
  // Ties the process to the task's own context, the same one start keeps and Stop cancels.
  process->cancel = own.StopToken();
  process->wait_delay = outputGrace;
  auto id = tasks->start(std::move(process), std::string(command), own);
  if (!id) return core::Unexpected(id.error());
  return "Started background task " + *id + ": $ " + std::string(command) +
         "\nIt has no time limit. You will be told when it ends, with the end of its output; read it meanwhile "
         "with background_task (action output) and stop it with action stop.";
}

core::Result<std::string> backgroundTool(const std::shared_ptr<BackgroundTasks>& tasks, std::string_view args) {
  if (!tasks) return core::Failure(notAttached);
  auto j = decodeObject(args);
  if (!j) return core::Unexpected(j.error());
  std::string action;
  std::string id;
  long long budget = defaultOutputTokens;
  // All three fields are read before the loop looks at the results; the first failure in this
  // order is the one reported.
  for (auto st : {core::ReadField(*j, "action", action), core::ReadField(*j, "id", id),
                  core::ReadField(*j, "max_output_tokens", budget)}) {
    if (!st) return core::Unexpected(st.error());
  }

  if (action == "list") {
    std::vector<BackgroundTaskInfo> all = tasks->Snapshot();
    if (all.empty()) return std::string("No background task.");
    std::string out;
    for (const BackgroundTaskInfo& info : all) {
      if (!out.empty()) out += '\n';
      out += taskLine(info);
    }
    return out;
  }
  if (core::TrimSpace(id).empty()) return core::Failure("Give the task's id");
  budget = std::clamp(budget, minOutputTokens, maxOutputTokens);
  // Only "output" needs text; a budget of 0 makes this a plain check that the task exists. It
  // comes before the action is judged, so an unknown identifier is reported ahead of an unknown
  // action.
  auto found = tasks->output(id, action == "output" ? budget : 0);
  if (!found) return core::Failure("No background task " + id);
  if (action == "stop") {
    if (tasks->Stop(id)) return "Stopping task " + id + ".";
    return "Task " + id + " was not running.";
  }
  if (action == "output") return taskLine(found->info) + "\n" + found->text;
  return core::Failure("Unknown action " + core::Quote(action));
}

// Expects a task that has ended, as the duration needs Ended. Task 3 failing after two seconds
// starts with "[Background task 3 exited with code 1 after 2s]", then "$ " and the command, then
// the trimmed output. WakeSummary relies on that bracketed first line.
Message WakeMessage(std::string_view output, const BackgroundTaskInfo& info) {
  std::string how =
      info.Stopped ? std::string("was stopped by the user") : fmt::format("exited with code {}", info.ExitCode);
  return Message{.Internal = true,
                 .Role = "user",
                 .Content = fmt::format("[Background task {} {} after {}]\n$ {}\n{}", info.ID, how,
                                        roundedSeconds(info.Ended - info.Started), info.Command,
                                        core::TrimSpace(output))};
}

std::string WakeSummary(const Message& m) {
  std::string_view line = m.Content;
  // Without a newline, find gives npos and substr keeps the whole content.
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.front() == '[' || line.front() == ']')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == '[' || line.back() == ']')) line.remove_suffix(1);
  return std::string(line);
}

ChatItem SentItem(const Message& m) {
  // The Internal flag decides, not the role: wake messages carry the role "user" as well.
  if (m.Internal) return ChatItem{.Kind = "note", .Text = WakeSummary(m)};
  return ChatItem{.Kind = "user", .Text = m.Content, .Images = m.Images};
}

}  // namespace corvel::agent
