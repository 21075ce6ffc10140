#include "server/timer.h"

namespace corvel::server {

DebounceTimer::DebounceTimer() : thread_([this](std::stop_token st) { loop(st); }) {}

DebounceTimer::~DebounceTimer() {
  thread_.request_stop();
  cv_.notify_all();
}

void DebounceTimer::Arm(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    due_ = Clock::now() + delay;
    fn_ = std::move(fn);
  }
  cv_.notify_all();
}

void DebounceTimer::Stop() {
  {
    std::lock_guard lock(mu_);
    due_.reset();
    fn_ = nullptr;
  }
  cv_.notify_all();
}

bool DebounceTimer::Pending() const {
  std::lock_guard lock(mu_);
  return due_.has_value();
}

void DebounceTimer::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_) {
      cv_.wait(lock, stop, [&] { return due_.has_value(); });
      continue;
    }
    auto due = *due_;
    if (cv_.wait_until(lock, stop, due, [&] { return !due_ || *due_ != due; })) continue;
    if (stop.stop_requested()) break;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    due_.reset();
    lock.unlock();
    // The callback takes the server's mutex; Arm and Stop may be called
    // under that mutex, so ours must not be held here.
    if (fn) fn();
    lock.lock();
  }
}

}  // namespace corvel::server
