// The signal watcher ends a hung interface thread's process and waits for
// one that is slow but alive. Each case runs in a child process (a death
// test forks one thread: the signal mask holds for every thread there).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include "ui/shell/signal_watch.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The child: an interface thread that turns until the watcher asks it to
// quit, then turns on for `busy` (a slow quit) and saves, or stops turning
// for good when `hangs`.
[[noreturn]] void SignalledChild(int signal, std::chrono::milliseconds busy, bool hangs) {
  SignalWatch::Block();
  std::atomic<int64_t> turn{0};
  std::atomic<bool> asked{false};
  SignalWatch watch;
  watch.Start([&] { asked = true; }, [&] { return turn.load(); }, 1s);
  ::kill(::getpid(), signal);
  while (!asked) {
    turn = NowNanos();
    std::this_thread::sleep_for(10ms);
  }
  if (hangs) {
    for (;;) std::this_thread::sleep_for(1h);
  }
  for (auto end = std::chrono::steady_clock::now() + busy; std::chrono::steady_clock::now() < end;) {
    turn = NowNanos();
    std::this_thread::sleep_for(20ms);
  }
  std::fputs("saved\n", stderr);
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(SignalWatch, EndsWithoutTheSaveOnlyWhenTheInterfaceThreadIsHung) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Hung right after the signal: 130 once the grace has passed, no save.
  EXPECT_EXIT(SignalledChild(SIGINT, 0ms, true), testing::ExitedWithCode(130), testing::Not(testing::HasSubstr("saved")));
  // Busy for three times the grace but turning all along: the save
  // happens and the process ends as the quit ends it.
  EXPECT_EXIT(SignalledChild(SIGTERM, 3s, false), testing::ExitedWithCode(0), "saved");
}

}  // namespace
}  // namespace corvel::ui
