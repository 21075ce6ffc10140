#include "ui/shell/tasks.h"

#include <QCoreApplication>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace corvel::ui {

namespace detail {

struct Task {
  std::jthread thread;
  std::atomic<bool> finished{false};
};

}  // namespace detail

namespace {

using detail::Task;

// Joins the threads handed to it once they have finished, on a thread of
// its own. When the application object goes it joins the tasks handed to it
// (their work may still use Qt), and at exit what is left.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper reaper;
    [[maybe_unused]] static const bool joining = (qAddPostRoutine([] { reaper.joinTaken(); }), true);
    return reaper;
  }

  Reaper() : thread_([this] { loop(); }) {}
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void take(std::shared_ptr<Task> task) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

  void drop(std::shared_ptr<const void> value) {
    {
      std::lock_guard lock(mu_);
      drops_.push_back(std::move(value));
    }
    cv_.notify_all();
  }

  // Called by a task's thread as its last step.
  void finished() {
    // Taking the lock orders this wake-up after the loop's check.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

  // Stops and joins every task handed over so far, on the calling thread.
  void joinTaken() {
    std::list<std::shared_ptr<Task>> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(pending_);
    }
    for (auto& task : taken) {
      task->thread.request_stop();
      if (task->thread.joinable()) task->thread.join();
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !drops_.empty() || anyFinished(); });
      std::vector<std::shared_ptr<const void>> drops;
      drops.swap(drops_);
      std::list<std::shared_ptr<Task>> done;
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (stopping_ || (*it)->finished) {
          done.push_back(std::move(*it));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      const bool last = stopping_;
      lock.unlock();
      for (auto& task : done) {
        task->thread.request_stop();
        if (task->thread.joinable()) task->thread.join();
      }
      done.clear();
      if (!drops.empty()) {
        drops.clear();
        // What was dropped is large (a view's rows, freed here and by the
        // threads that made them): the allocator keeps freed pages in each
        // thread's arena until told to give them back.
        platform::ReleaseFreeMemory();
      }
      lock.lock();
      if (last && pending_.empty() && drops_.empty()) return;
    }
  }

  bool anyFinished() const {
    for (const auto& task : pending_) {
      if (task->finished) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::shared_ptr<Task>> pending_;
  std::vector<std::shared_ptr<const void>> drops_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

Tasks::Tasks(QObject* owner, const core::Context& parent)
    : owner_(owner), parent_(parent), ctx_(parent.WithCancel()) {}

Tasks::~Tasks() {
  *alive_ = false;
  ctx_.Cancel();
  for (auto& task : tasks_) Reaper::get().take(std::move(task));
  tasks_.clear();
}

void Tasks::cancel() {
  ctx_.Cancel();
  ctx_ = parent_.WithCancel();
  for (auto& task : tasks_) Reaper::get().take(std::move(task));
  tasks_.clear();
}

std::size_t Tasks::reaping() { return Reaper::get().size(); }

void Tasks::dropLater(std::shared_ptr<const void> value) {
  if (value) Reaper::get().drop(std::move(value));
}

void Tasks::release(Task* task) {
  for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
    if (it->get() == task) {
      Reaper::get().take(std::move(*it));
      tasks_.erase(it);
      return;
    }
  }
}

void Tasks::start(std::function<std::function<void()>(const core::Context&)> work) {
  Reaper::get();  // made before any task can finish
  auto task = std::make_shared<Task>();
  Task* raw = task.get();
  tasks_.push_back(task);
  task->thread = std::jthread([this, raw, alive = alive_, owner = owner_, ctx = ctx_, work = std::move(work)] {
    std::function<void()> deliver = work(ctx);
    if (!ctx.Done()) {
      // The UI part runs through the application object, which outlives
      // every view; whether the group and its view still live is checked
      // there, on the UI thread.
      if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app,
            [this, raw, alive, owner, ctx, deliver = std::move(deliver)] {
              if (!*alive) return;
              release(raw);
              if (!owner || ctx.Done()) return;
              deliver();
            },
            Qt::QueuedConnection);
      }
    }
    raw->finished = true;
    Reaper::get().finished();
  });
}

}  // namespace corvel::ui
