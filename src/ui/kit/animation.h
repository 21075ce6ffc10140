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

class Animation : public QAbstractAnimation {
  Q_OBJECT
 public:
  Animation(std::chrono::milliseconds duration, Curve curve, std::function<void(double)> tick, bool repeat,
            QObject* parent);

  int duration() const override { return duration_; }

 protected:
  void updateCurrentTime(int ms) override;

 private:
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
