#include "ui/shell/signal_watch.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <utility>

#include "agent/background_tasks.h"
#include "platform/devlog.h"
#include "ui/shell/session_bus.h"

namespace corvel::ui {

namespace {

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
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

void SignalWatch::Beat() { beats_.fetch_add(1, std::memory_order_relaxed); }

std::pair<int64_t, uint64_t> SignalWatch::progress() const {
  return {lastTurn_ ? lastTurn_() : 0, beats_.load(std::memory_order_relaxed)};
}

void SignalWatch::run(std::stop_token stop) {
  const sigset_t set = Watched();
  const timespec tick{0, 100'000'000};
  int got = -1;
  while (!stop.stop_requested() && got <= 0) got = sigtimedwait(&set, nullptr, &tick);
  if (stop.stop_requested()) return;
  platform::Devf("app", "signal {}: saving and quitting", got);
  if (onSignal_) onSignal_();
  // Progress is any change of the UI thread's turn or beats, timed on the
  // watcher's own steady clock; the grace counts from the signal.
  auto seen = progress();
  auto progressed = std::chrono::steady_clock::now();
  while (!stop.stop_requested() && std::chrono::steady_clock::now() - progressed < grace_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto now = progress(); now != seen) {
      seen = now;
      progressed = std::chrono::steady_clock::now();
    }
  }
  if (stop.stop_requested()) return;
  platform::Devf("app", "signal: the interface thread made no progress for {} ms, ending without a save",
                 grace_.count());
  agent::StopEveryTask();
  EndOwnSessionBus();
  std::_Exit(130);
}

}  // namespace corvel::ui
