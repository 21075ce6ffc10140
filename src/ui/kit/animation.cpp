#include "ui/kit/animation.h"

namespace corvel::ui::kit {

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
  if (!repeat_ && ms >= duration_) {
    tick_(1.0);
    return;
  }
  double progress = duration_ > 0 ? double(ms) / duration_ : 1.0;
  tick_(curve_ ? curve_(progress) : progress);
}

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
