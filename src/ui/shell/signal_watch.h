// Interrupt and termination for the desktop: the signals are blocked in
// every thread and taken by one owned thread, which asks the UI thread to
// save and quit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

namespace corvel::ui {

// The watcher ends the process without the save (background tasks stopped,
// exit code 130) only when the UI thread has made no progress for the
// grace period: neither a turn of its event loop nor a step of the quit. A
// UI thread that is slow because the machine is busy still gets to save.
class SignalWatch {
 public:
  static constexpr std::chrono::seconds kGrace{8};

  // Blocks SIGINT and SIGTERM in the calling thread; threads it starts
  // later inherit the mask. Called before any other thread exists.
  static void Block();

  // `onSignal` runs on the watcher's thread once a signal has come; it may
  // only post to the UI thread. `lastTurn` reads the stamp of the UI
  // thread's latest turn, which changes with every turn.
  void Start(std::function<void()> onSignal, std::function<int64_t()> lastTurn,
             std::chrono::milliseconds grace = kGrace);
  ~SignalWatch();

  // Marks progress of the UI thread outside its turns (a step of the quit).
  void Beat();

 private:
  void run(std::stop_token stop);
  // The UI thread's latest turn and the count of its beats.
  std::pair<int64_t, uint64_t> progress() const;

  std::function<void()> onSignal_;
  std::function<int64_t()> lastTurn_;
  std::chrono::milliseconds grace_{kGrace};
  std::atomic<uint64_t> beats_{0};
  std::jthread thread_;
};

}  // namespace corvel::ui
