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
                        std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  onSignal_ = std::move(onSignal);
  lastTurn_ = std::move(lastTurn);
  grace_ = grace;
  limit_ = limit;
  clockid_t clock{};
  if (pthread_getcpuclockid(pthread_self(), &clock) == 0) uiClock_ = clock;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // Ends the watcher's wait; a signal meant for the program that comes
    // now finds it ending anyway.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
}

void SignalWatch::Beat() { beats_.fetch_add(1, std::memory_order_relaxed); }

std::tuple<int64_t, uint64_t, int64_t> SignalWatch::progress() const {
  int64_t used = 0;
  timespec ts{};
  if (uiClock_ && clock_gettime(*uiClock_, &ts) == 0) used = int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return {lastTurn_ ? lastTurn_() : 0, beats_.load(std::memory_order_relaxed), used};
}

void SignalWatch::run(std::stop_token stop) {
  // Sleeps until a signal comes: the destructor sends one to end it.
  const sigset_t set = Watched();
  int got = -1;
  while (!stop.stop_requested() && got <= 0) got = sigwaitinfo(&set, nullptr);
  if (stop.stop_requested()) return;
  platform::Devf("app", "signal {}: saving and quitting", got);
  if (onSignal_) onSignal_();
  // Progress is any change of the UI thread's turn, beats or processor
  // time, timed on the watcher's own steady clock; the grace and the limit
  // count from the signal.
  // Once the quit has begun (its first beat) only the grace holds.
  auto seen = progress();
  const uint64_t beatsAtSignal = std::get<1>(seen);
  const auto signalled = std::chrono::steady_clock::now();
  auto progressed = signalled;
  bool limited = false;
  while (!stop.stop_requested() && std::chrono::steady_clock::now() - progressed < grace_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (auto now = progress(); now != seen) {
      seen = now;
      progressed = std::chrono::steady_clock::now();
    }
    if (std::get<1>(seen) == beatsAtSignal && std::chrono::steady_clock::now() - signalled >= limit_) {
      limited = true;
      break;
    }
  }
  if (stop.stop_requested()) return;
  if (limited) {
    platform::Devf("app", "signal: the interface thread did not reach the quit in {} ms, ending without a save",
                   limit_.count());
  } else {
    platform::Devf("app", "signal: the interface thread made no progress for {} ms, ending without a save",
                   grace_.count());
  }
  agent::StopEveryTask();
  EndOwnSessionBus();
  std::_Exit(130);
}

}  // namespace corvel::ui
