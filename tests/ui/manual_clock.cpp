#include "ui/manual_clock.h"

#include <QCoreApplication>

namespace corvel::uitest {

ManualClock::ManualClock() { install(); }

ManualClock::~ManualClock() { uninstall(); }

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
