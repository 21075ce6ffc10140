#include "server/tasks.h"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

namespace corvel::server {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitReportsThreadsStillRunningAndTheOwnerJoinsThem) {
  std::atomic<int> done = 0;
  std::latch release(1);
  {
    taskGroup group;
    ASSERT_TRUE(group.Start([&] { ++done; }));
    ASSERT_TRUE(group.Start([&] {
      release.wait();
      ++done;
    }));
    // One task is held: the wait gives up at its deadline and says so.
    EXPECT_FALSE(group.Wait(std::chrono::steady_clock::now() + 50ms));
    EXPECT_GE(group.Size(), 1u);
    release.count_down();
    EXPECT_TRUE(group.Wait(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(group.Size(), 0u);

    // A task still running when the owner goes is waited for, not left.
    ASSERT_TRUE(group.Start([&] {
      std::this_thread::sleep_for(100ms);
      ++done;
    }));
  }
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace corvel::server
