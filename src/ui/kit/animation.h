// A timed change of a widget: a duration, a curve and a tick called on the
// UI thread every frame with the curve's value, and with exactly 1 at the end.
// A repeating animation runs until stopped. Owners keep the running one and
// stop it before starting the next.
#pragma once

#include <QAbstractAnimation>
#include <chrono>
#include <functional>
#include <memory>

#include "ui/kit/easing.h"

namespace corvel::ui::kit {

// What moves on the screen now: the animations that run (every Animation,
// a kinetic scroll's frames) and the changes a stream brings, which count
// for a short while after each. The frame hook turns with every frame only
// while something moves. UI thread only.
class Motion : public QObject {
  Q_OBJECT
 public:
  using Clock = std::chrono::steady_clock;
  // How long a stream's change counts as motion.
  static constexpr std::chrono::milliseconds kLinger{1000};

  // The process's one record.
  static Motion& Get();

  bool moving(Clock::time_point now) const { return running_ > 0 || now - pulsed_ < kLinger; }
  int running() const { return running_; }
  // A change of what is shown that no animation drives (a stream's text).
  void pulse();

  // Kept by an animation while it runs (see Counted).
  void add();
  void remove();

 signals:
  // Something started to move after a while of stillness.
  void started();

 private:
  int running_ = 0;
  Clock::time_point pulsed_{};
};

// An animation's share of Motion: it counts while its animation runs.
class MotionShare {
 public:
  MotionShare() = default;
  MotionShare(const MotionShare&) = delete;
  MotionShare& operator=(const MotionShare&) = delete;
  ~MotionShare() { follow(QAbstractAnimation::Stopped); }
  // Called from the animation's updateState.
  void follow(QAbstractAnimation::State state);

 private:
  bool counted_ = false;
};

class Animation : public QAbstractAnimation {
  Q_OBJECT
 public:
  Animation(std::chrono::milliseconds duration, Curve curve, std::function<void(double)> tick, bool repeat,
            QObject* parent);

  int duration() const override { return duration_; }

 protected:
  void updateCurrentTime(int ms) override;
  void updateState(State newState, State oldState) override;

 private:
  MotionShare motion_;
  int duration_;
  Curve curve_;
  std::function<void(double)> tick_;
  bool repeat_;
};

// Stops the animation in `slot` and lets it go (deleted once control is back
// in the event loop, so a tick may detach its own animation).
void StopAnimation(std::unique_ptr<Animation>& slot);

// Stops the animation in `slot`, then makes and starts a new one there.
Animation& StartAnimation(std::unique_ptr<Animation>& slot, QObject* owner, std::chrono::milliseconds duration,
                          Curve curve, std::function<void(double)> tick, bool repeat = false);

}  // namespace corvel::ui::kit
