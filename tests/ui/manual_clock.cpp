#include "ui/manual_clock.h"

#include <QAbstractAnimation>
#include <QCoreApplication>

namespace corvel::uitest {

namespace {

// An endless animation that does nothing: while it runs, Qt's animation
// timer never stops the driver, so it never mixes the real clock into the
// manual one when animations start again after an idle spell.
class KeepAlive : public QAbstractAnimation {
 public:
  int duration() const override { return -1; }

 protected:
  void updateCurrentTime(int) override {}
};

}  // namespace

ManualClock::ManualClock() : keepAlive_(std::make_unique<KeepAlive>()) {
  install();
  keepAlive_->start();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  // Qt's animation timer starts this driver at the real clock's time but
  // keeps the time of its last tick from before, so the first frame would
  // hand animations started now the real time that passed since (as much as
  // the machine was slow between two tests). One tick now takes that gap
  // into the keep-alive animation alone.
  advance();
}

ManualClock::~ManualClock() {
  keepAlive_->stop();
  uninstall();
}

void ManualClock::Advance(std::chrono::milliseconds step) {
  // Animations started since the last frame begin at the current time (their
  // start passes through two queued calls).
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  elapsed_ += step.count();
  advance();
  QCoreApplication::processEvents();
}

void ManualClock::start() {
  started_ = elapsed_;
  QAnimationDriver::start();
}

void ManualClock::Run(std::chrono::milliseconds total, std::chrono::milliseconds frame) {
  while (total.count() > 0) {
    auto step = std::min(total, frame);
    Advance(step);
    total -= step;
  }
}

}  // namespace corvel::uitest
