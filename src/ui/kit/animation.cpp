/*
 * Runs timed changes and keeps count of what moves. Starting or stopping an Animation reaches
 * updateState, which passes the state to its MotionShare, and that adds to or takes from the one
 * Motion record. Motion emits started() only on going from still to moving.
 */
#include "ui/kit/animation.h"

namespace corvel::ui::kit {

Motion& Motion::Get() {
  static Motion motion;
  return motion;
}

void Motion::pulse() {
  const Clock::time_point now = Clock::now();
  // Asked before the time is stored, since the new pulse itself would make moving() true.
  const bool still = !moving(now);
  pulsed_ = now;
  if (still) emit started();
}

void Motion::add() {
  const bool still = !moving(Clock::now());
  ++running_;
  if (still) emit started();
}

void Motion::remove() {
  if (running_ > 0) --running_;
}

void MotionShare::follow(QAbstractAnimation::State state) {
  const bool runs = state == QAbstractAnimation::Running;
  // Repeated states change nothing, so one share counts at most once. Paused counts as not
  // running.
  if (runs == counted_) return;
  counted_ = runs;
  if (runs) {
    Motion::Get().add();
  } else {
    Motion::Get().remove();
  }
}

Animation::Animation(std::chrono::milliseconds duration, Curve curve, std::function<void(double)> tick, bool repeat,
                     QObject* parent)
    : QAbstractAnimation(parent),
      duration_(int(duration.count())),
      curve_(std::move(curve)),
      tick_(std::move(tick)),
      repeat_(repeat) {
  if (repeat_) setLoopCount(-1);
}

void Animation::updateCurrentTime(int ms) {
  // The end skips the curve, so the last tick is exactly 1 whatever the curve returns there.
  if (!repeat_ && ms >= duration_) {
    tick_(1.0);
    return;
  }
  // 50 ms of 200 gives 0.25; a zero duration counts as complete.
  double progress = duration_ > 0 ? double(ms) / duration_ : 1.0;
  tick_(curve_ ? curve_(progress) : progress);
}

void Animation::updateState(State newState, State) { motion_.follow(newState); }

void StopAnimation(std::unique_ptr<Animation>& slot) {
  if (!slot) return;
  slot->stop();
  slot.release()->deleteLater();
}

Animation& StartAnimation(std::unique_ptr<Animation>& slot, QObject* owner, std::chrono::milliseconds duration,
                          Curve curve, std::function<void(double)> tick, bool repeat) {
  StopAnimation(slot);
  slot = std::make_unique<Animation>(duration, std::move(curve), std::move(tick), repeat, owner);
  slot->start();
  return *slot;
}

}  // namespace corvel::ui::kit
