// "The tool capabilities changed": a signal with room for one, offered by
// whoever learns of the change (the server's capabilities route) and taken
// by the run that must refresh its tools. A second offer while one waits
// adds nothing.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "agent/records.h"

namespace corvel::agent {

class CapabilitySignal {
 public:
  // Never blocks; false when a signal was waiting already.
  bool Offer() {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    pending_ = true;
    if (wake_) wake_();
    return true;
  }

  // Takes the waiting signal, if any.
  bool Take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }

  // `wake` is called (under the signal's lock, so it must not block) at
  // every accepted offer until Unwatch, and at once when a signal waits
  // already; a run uses it to wake its loop.
  void Watch(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    if (pending_ && wake_) wake_();
  }
  void Unwatch() {
    std::lock_guard lock(mu_);
    wake_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::function<void()> wake_;
};

}  // namespace corvel::agent
