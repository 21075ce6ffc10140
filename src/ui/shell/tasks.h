// Background work of the desktop's views. A view owns one `Tasks`; each
// `run` does its work on a thread of its own under the group's context and
// hands the result to the UI thread, where it is dropped when the group is
// gone, the view that asked is gone or the context has ended. Nothing here
// waits on the UI thread: a finished task's thread and every thread of a
// destroyed group go to the reaper, one process-wide thread that joins them
// (and frees what the views hand it).
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <list>
#include <memory>

#include "core/context.h"

namespace corvel::ui {

namespace detail {
struct Task;
}

class Tasks {
 public:
  // Results are delivered through `owner`'s thread (the UI thread) and
  // only while it lives. The group's context is a child of `parent`.
  explicit Tasks(QObject* owner, const core::Context& parent = core::Context());
  // Cancels the context and hands every thread to the reaper.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `work` on a thread of its own, then `done` with its result on the
  // UI thread unless dropped (see above).
  template <class T>
  void run(std::function<T(const core::Context&)> work, std::function<void(T)> done) {
    start([work = std::move(work), done = std::move(done)](const core::Context& ctx) -> std::function<void()> {
      auto result = std::make_shared<T>(work(ctx));
      return [done, result] {
        if (done) done(std::move(*result));
      };
    });
  }

  // Ends the running tasks (their results are dropped); later runs get a
  // fresh context.
  void cancel();
  const core::Context& context() const { return ctx_; }
  // Threads the group still holds: those whose result has not reached the
  // UI thread yet.
  std::size_t held() const { return tasks_.size(); }
  // Threads handed to the reaper and not joined yet (all groups).
  static std::size_t reaping();
  // Lets go of `value` on the reaper's thread, so that large data is freed
  // off the UI thread.
  static void dropLater(std::shared_ptr<const void> value);

 private:
  // The work gives the UI-thread part of its result.
  void start(std::function<std::function<void()>(const core::Context&)> work);
  // Hands a task's thread to the reaper.
  void release(detail::Task* task);

  QPointer<QObject> owner_;
  core::Context parent_;
  core::Context ctx_;
  std::list<std::shared_ptr<detail::Task>> tasks_;
  // Lives while the group does; read and written on the UI thread only.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvel::ui
