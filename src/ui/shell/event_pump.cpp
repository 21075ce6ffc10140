/*
 * Carries work from worker threads to the UI thread in two ways. EventPump does not wait: Emit
 * merges events into pending_ under mu_ and queues one Flush, which takes the whole batch and
 * hands it to apply_. onUI does wait: it queues a function and blocks until that has run or the
 * context has ended, with a shared Handover settling which came first.
 */
#include "ui/shell/event_pump.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <condition_variable>

#include "ui/kit/animation.h"

namespace corvel::ui {

std::shared_ptr<EventPump> EventPump::Make(QObject* target, Apply apply) {
  return std::shared_ptr<EventPump>(new EventPump(target, std::move(apply)));
}

void EventPump::Emit(std::string_view kind, const agent::EventValue& value) {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    const auto* text = std::get_if<std::string>(&value);
    // Only the last queued event is a merge candidate, so order across kinds survives: deltas "a"
    // and "b", an activity, then delta "c" leave three events, "ab", the activity and "c".
    if (kind == "delta" && text && !pending_.empty() && pending_.back().kind == "delta") {
      std::get<std::string>(pending_.back().value) += *text;
    } else if (kind == "activity" && !pending_.empty() && pending_.back().kind == "activity") {
      pending_.back().value = value;
    } else {
      pending_.push_back(agent::Event{std::string(kind), value});
    }
    if (!posted_) {
      posted_ = true;
      ++posts_;
      post = true;
    }
  }
  if (post) {
    // The queued call holds the pump weakly, so a delivery that arrives after the last owner has
    // gone does nothing; an Emitter, by contrast, keeps the pump alive.
    std::weak_ptr<EventPump> weak = weak_from_this();
    QMetaObject::invokeMethod(
        target_,
        [weak] {
          if (auto self = weak.lock()) self->Flush();
        },
        Qt::QueuedConnection);
  }
}

agent::Emitter EventPump::Emitter() {
  std::shared_ptr<EventPump> self = shared_from_this();
  return [self](std::string_view kind, const agent::EventValue& value) { self->Emit(kind, value); };
}

void EventPump::Flush() {
  std::vector<agent::Event> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
    // Cleared together with the swap, so an event emitted from now on posts a delivery of its own.
    // After a direct Flush, the call still queued may find nothing and return.
    posted_ = false;
  }
  if (batch.empty()) return;
  // What a run streams changes the window: the frame hook follows it.
  kit::Motion::Get().pulse();
  // Runs outside mu_, so apply_ may itself emit without deadlocking.
  if (apply_) apply_(batch);
}

std::size_t EventPump::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

namespace {

// The hand-over between a waiting worker and the UI thread.
struct Handover {
  std::mutex mu;
  std::condition_variable_any cv;
  bool running = false;
  bool done = false;
  bool abandoned = false;
};

}  // namespace

bool onUI(const core::Context& ctx, QObject* target, std::function<void()> fn) {
  if (ctx.Done()) return false;
  // Queueing and then waiting on the target's own thread would block the very loop that has to run
  // fn.
  if (QThread::currentThread() == target->thread()) {
    fn();
    return true;
  }
  // Shared with the queued call, which may still be delivered after an abandoned wait has
  // returned.
  auto h = std::make_shared<Handover>();
  QMetaObject::invokeMethod(
      target,
      [h, fn = std::move(fn)] {
        {
          std::lock_guard lock(h->mu);
          if (h->abandoned) return;
          h->running = true;
        }
        fn();
        {
          std::lock_guard lock(h->mu);
          h->done = true;
        }
        h->cv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock lock(h->mu);
  std::stop_token stop = ctx.StopToken();
  h->cv.wait(lock, stop, [&] { return h->done; });
  if (h->done) return true;
  if (h->running) {
    // The call began before the context ended: it finishes on the UI thread
    // without waiting for anything, so the worker waits for it.
    h->cv.wait(lock, [&] { return h->done; });
    return true;
  }
  // Set under the same lock that the queued call takes to set running, so either fn has begun and
  // is waited for, or it never runs.
  h->abandoned = true;
  return false;
}

}  // namespace corvel::ui
