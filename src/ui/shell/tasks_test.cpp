// The panel's background tasks: results reach the UI thread only while the
// group and its view live, no thread is kept once its result is in, and
// dropping a group never waits for its work.
#include "ui/shell/tasks.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A gate the test opens; work waits at it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Tasks, ResultsArriveOnTheUIThreadAndNoThreadIsKept) {
  QObject owner;
  Tasks tasks(&owner);
  std::vector<int> got;
  for (int i = 0; i < 50; ++i) {
    tasks.run<int>([i](const core::Context&) { return i * 2; }, [&got](int v) { got.push_back(v); });
  }
  ASSERT_TRUE(WaitFor([&] { return got.size() == 50; }));
  EXPECT_EQ(tasks.held(), 0u);
  // The reaper joins every finished thread.
  EXPECT_TRUE(WaitFor([] { return Tasks::reaping() == 0; }));
}

TEST(Tasks, AResultForAGoneViewOrAfterCancelIsDropped) {
  auto gate = std::make_shared<Gate>();
  bool delivered = false;
  {
    auto owner = std::make_unique<QObject>();
    Tasks tasks(owner.get());
    tasks.run<int>(
        [gate](const core::Context&) {
          gate->wait();
          return 1;
        },
        [&delivered](int) { delivered = true; });
    owner.reset();  // the view goes first; its group is still there
    gate->release();
    ASSERT_TRUE(WaitFor([&] { return tasks.held() == 0; }));
  }
  EXPECT_FALSE(delivered);

  QObject owner;
  Tasks tasks(&owner);
  std::atomic<bool> sawCancel = false;
  tasks.run<int>(
      [&sawCancel](const core::Context& ctx) {
        ctx.Wait();
        sawCancel = true;
        return 1;
      },
      [&delivered](int) { delivered = true; });
  tasks.cancel();
  EXPECT_EQ(tasks.held(), 0u);
  EXPECT_TRUE(WaitFor([&] { return sawCancel.load() && Tasks::reaping() == 0; }));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_FALSE(delivered);
  // A run after the cancel works under a fresh context.
  tasks.run<bool>([](const core::Context& ctx) { return ctx.Done(); }, [&delivered](bool done) { delivered = !done; });
  EXPECT_TRUE(WaitFor([&] { return delivered; }));
}

TEST(Tasks, DroppingAGroupDoesNotWaitForItsWork) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> ended = false;
  {
    QObject owner;
    Tasks tasks(&owner);
    // Work that ignores its context, as a blocked read does.
    tasks.run<int>(
        [gate, &ended](const core::Context&) {
          gate->wait();
          ended = true;
          return 0;
        },
        nullptr);
  }
  // Still blocked: the group is gone all the same, and the reaper holds the
  // thread until it ends.
  EXPECT_FALSE(ended.load());
  EXPECT_GE(Tasks::reaping(), 1u);
  gate->release();
  EXPECT_TRUE(WaitFor([&] { return ended.load() && Tasks::reaping() == 0; }));
}

}  // namespace
}  // namespace corvel::ui
