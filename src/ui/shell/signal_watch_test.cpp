// The signal watcher ends a hung interface thread's process and waits for
// one that is slow but alive. Each case runs in a child process (a death
// test forks one thread: the signal mask holds for every thread there).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

// What the child's interface thread does once the watcher has asked it
// to quit.
enum class After {
  Hangs,    // waits for good (on nothing that comes)
  Turns,    // turns its loop for `busy`, then saves
  Works,    // works through one long step for `busy` without a turn, then saves
  Spins,    // works for good without reaching the quit
};

// Work that uses the processor and no turn, for `span`.
void Work(std::chrono::milliseconds span) {
  volatile uint64_t sum = 0;
  for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
    for (int i = 0; i < 100000; ++i) sum = sum + uint64_t(i);
  }
}

// The child: an interface thread that turns until the watcher asks it to
// quit, then does what `after` says (grace 1 s, limit 6 s).
[[noreturn]] void SignalledChild(int signal, After after, std::chrono::milliseconds busy = 0ms) {
  SignalWatch::Block();
  std::atomic<int64_t> turn{0};
  std::atomic<bool> asked{false};
  SignalWatch watch;
  watch.Start([&] { asked = true; }, [&] { return turn.load(); }, 1s, 6s);
  ::kill(::getpid(), signal);
  while (!asked) {
    turn = NowNanos();
    std::this_thread::sleep_for(10ms);
  }
  switch (after) {
    case After::Hangs:
      for (;;) std::this_thread::sleep_for(1h);
    case After::Spins:
      for (;;) Work(1h);
    case After::Turns:
      for (auto end = std::chrono::steady_clock::now() + busy; std::chrono::steady_clock::now() < end;) {
        turn = NowNanos();
        std::this_thread::sleep_for(20ms);
      }
      break;
    case After::Works:
      Work(busy);
      watch.Beat();
      break;
  }
  std::fputs("saved\n", stderr);
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(SignalWatch, EndsWithoutTheSaveOnlyWhenTheInterfaceThreadIsHung) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Hung right after the signal: 130 once the grace has passed, no save.
  EXPECT_EXIT(SignalledChild(SIGINT, After::Hangs), testing::ExitedWithCode(130),
              testing::Not(testing::HasSubstr("saved")));
  // Busy for three times the grace but turning all along: the save
  // happens and the process ends as the quit ends it.
  EXPECT_EXIT(SignalledChild(SIGTERM, After::Turns, 3s), testing::ExitedWithCode(0), "saved");
  // Three times the grace in one long step (a busy machine slows a step
  // of the start that the quit waits behind): it works, so it saves.
  EXPECT_EXIT(SignalledChild(SIGTERM, After::Works, 3s), testing::ExitedWithCode(0), "saved");
  // Working on and never reaching the quit: ended once the limit passed.
  EXPECT_EXIT(SignalledChild(SIGTERM, After::Spins), testing::ExitedWithCode(130),
              testing::Not(testing::HasSubstr("saved")));
}

}  // namespace
}  // namespace corvel::ui
