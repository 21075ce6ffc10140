// A manual animation clock for widget tests: while one exists, every Qt
// animation advances only when the test calls Advance.
#pragma once

#include <QAnimationDriver>
#include <chrono>
#include <memory>

class QAbstractAnimation;

namespace corvel::uitest {

class ManualClock : public QAnimationDriver {
  Q_OBJECT
 public:
  ManualClock();
  ~ManualClock() override;

  // Moves the clock forward and runs one animation frame.
  void Advance(std::chrono::milliseconds step);
  // Moves the clock forward in frames of at most `frame`, one tick each.
  void Run(std::chrono::milliseconds total, std::chrono::milliseconds frame = std::chrono::milliseconds(16));

  // Time since the driver last started, as Qt's animation timer expects: it
  // adds this to the moment the driver started.
  qint64 elapsed() const override { return elapsed_ - started_; }
  // The clock as a steady-clock time, for code that takes an explicit now.
  std::chrono::steady_clock::time_point Now() const { return origin_ + std::chrono::milliseconds(elapsed_); }

 protected:
  void start() override;

 private:
  qint64 elapsed_ = 0;
  qint64 started_ = 0;
  std::unique_ptr<QAbstractAnimation> keepAlive_;
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

}  // namespace corvel::uitest
