#include "ui/shell/signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "agent/background_tasks.h"
#include "platform/devlog.h"

namespace corvel::ui {

namespace {

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SignalWatch::Block() {
  sigset_t set = Watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalWatch::Start(std::function<void()> onSignal, std::function<int64_t()> lastTurn,
                        std::chrono::milliseconds grace) {
  onSignal_ = std::move(onSignal);
  lastTurn_ = std::move(lastTurn);
  grace_ = grace;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void SignalWatch::Beat() { beat_.store(UnixNanos(), std::memory_order_relaxed); }

int64_t SignalWatch::lastProgress() const {
  int64_t turn = lastTurn_ ? lastTurn_() : 0;
  return std::max(turn, beat_.load(std::memory_order_relaxed));
}

void SignalWatch::run(std::stop_token stop) {
  const sigset_t set = Watched();
  const timespec tick{0, 100'000'000};
  int got = -1;
  while (!stop.stop_requested() && got <= 0) got = sigtimedwait(&set, nullptr, &tick);
  if (stop.stop_requested()) return;
  platform::Devf("app", "signal {}: saving and quitting", got);
  // The grace counts from the signal at the earliest.
  Beat();
  if (onSignal_) onSignal_();
  const int64_t grace = std::chrono::nanoseconds(grace_).count();
  while (!stop.stop_requested() && UnixNanos() - lastProgress() < grace) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (stop.stop_requested()) return;
  platform::Devf("app", "signal: the interface thread made no progress for {} ms, ending without a save",
                 grace_.count());
  agent::StopEveryTask();
  std::_Exit(130);
}

}  // namespace corvel::ui
