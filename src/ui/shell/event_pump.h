// Engine events into the Qt event loop: the pump queues what a run emits
// on any thread, merges adjacent text deltas and adjacent activities, and
// posts one delivery per batch to the UI thread. onUI is the blocking
// dispatch that a worker abandons when its context ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/records.h"
#include "core/context.h"

class QObject;

namespace corvel::ui {

class EventPump : public std::enable_shared_from_this<EventPump> {
 public:
  using Apply = std::function<void(std::vector<agent::Event>&)>;
  // `target` lives on the UI thread and outlives every emit (the run
  // controller joins its workers before it goes); `apply` runs there.
  static std::shared_ptr<EventPump> Make(QObject* target, Apply apply);

  // Any thread. A "delta" right after a queued "delta" is appended to it,
  // an "activity" right after a queued "activity" replaces its value; the
  // first event of a batch posts its delivery.
  void Emit(std::string_view kind, const agent::EventValue& value);
  agent::Emitter Emitter();
  // UI thread: applies what is queued now (the end of a run flushes before
  // it records the end).
  void Flush();
  // Deliveries posted so far (one per batch).
  std::size_t Posts() const;

 private:
  EventPump(QObject* target, Apply apply) : target_(target), apply_(std::move(apply)) {}
  QObject* target_;
  Apply apply_;
  mutable std::mutex mu_;
  std::vector<agent::Event> pending_;
  bool posted_ = false;
  std::size_t posts_ = 0;
};

// Runs fn on the UI thread (the thread of `target`) and waits for it;
// does nothing and returns false once ctx has ended, also while waiting
// (fn then never runs). Called on the UI thread itself it runs fn at once.
bool onUI(const core::Context& ctx, QObject* target, std::function<void()> fn);

}  // namespace corvel::ui
