// A one-shot timer that can be re-armed and stopped: the debounced saves of
// the server. The callback runs on the timer's own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace corvel::server {

class DebounceTimer {
 public:
  using Clock = std::chrono::steady_clock;

  DebounceTimer();
  ~DebounceTimer();  // stops the timer and waits for a running callback
  DebounceTimer(const DebounceTimer&) = delete;
  DebounceTimer& operator=(const DebounceTimer&) = delete;

  // Replaces any pending firing with one `delay` from now.
  void Arm(std::chrono::milliseconds delay, std::function<void()> fn);
  // Drops the pending firing, if any. A callback already running goes on.
  void Stop();
  bool Pending() const;

 private:
  void loop(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> due_;
  std::function<void()> fn_;
  std::jthread thread_;
};

}  // namespace corvel::server
