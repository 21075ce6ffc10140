// Interrupt and termination for the desktop: the signals are blocked in
// every thread and taken by one owned thread, which asks the UI thread to
// save and quit.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>

namespace corvel::ui {

// The watcher ends the process without the save (background tasks stopped,
// exit code 130) only when the UI thread has made no progress for the
// grace period: no turn of its event loop, no step of the quit, and no
// processor time used (a thread that waits on a lock or a read uses none;
// one that works through a long step, however slowly the busy machine
// runs it, does). A UI thread that is slow because the machine is busy
// still gets to save; one that works on without ever reaching the quit
// is ended once `limit` has passed since the signal.
class SignalWatch {
 public:
  static constexpr std::chrono::seconds kGrace{8};
  static constexpr std::chrono::seconds kLimit{120};

  // Blocks SIGINT and SIGTERM in the calling thread; threads it starts
  // later inherit the mask. Called before any other thread exists.
  static void Block();

  // Called on the UI thread. `onSignal` runs on the watcher's thread once a
  // signal has come; it may only post to the UI thread. `lastTurn` reads
  // the stamp of the UI thread's latest turn, which changes with every
  // turn.
  void Start(std::function<void()> onSignal, std::function<int64_t()> lastTurn,
             std::chrono::milliseconds grace = kGrace, std::chrono::milliseconds limit = kLimit);
  ~SignalWatch();

  // Marks progress of the UI thread outside its turns (a step of the quit).
  void Beat();

 private:
  void run(std::stop_token stop);
  // The UI thread's latest turn, the count of its beats and the processor
  // time it used (nanoseconds; 0 when unknown).
  std::tuple<int64_t, uint64_t, int64_t> progress() const;

  std::function<void()> onSignal_;
  std::function<int64_t()> lastTurn_;
  std::chrono::milliseconds grace_{kGrace};
  std::chrono::milliseconds limit_{kLimit};
  std::optional<clockid_t> uiClock_;  // the UI thread's processor-time clock
  std::atomic<uint64_t> beats_{0};
  std::jthread thread_;
};

}  // namespace corvel::ui
