/*
 * Checks the exact text of the percentile lines and of the whole report, with hand-made durations
 * and no window, thread or repaint hook.
 */
#include "ui/shell/bench.h"

#include <gtest/gtest.h>

namespace corvel::ui {
namespace {

using namespace std::chrono;

TEST(Bench, PercentilesOfTheRepaintTimes) {
  EXPECT_EQ(Percentiles({}), "-");
  EXPECT_EQ(Percentiles({microseconds(16667)}), "p50 16.67ms p90 16.67ms p99 16.67ms max 16.67ms");
  // Entries n x p / 100 of the sorted list, rounded to 10 µs; the list keeps its order.
  std::vector<nanoseconds> list;
  // Runs from 100.004 ms down to 1.004 ms. Once sorted, index 50 holds 51.004 ms, index 90 holds
  // 91.004 and index 99 holds 100.004, the maximum.
  for (int i = 100; i >= 1; --i) list.push_back(microseconds(i * 1000 + 4));
  EXPECT_EQ(Percentiles(list), "p50 51ms p90 91ms p99 100ms max 100ms");
  EXPECT_EQ(list.front(), microseconds(100004));
  EXPECT_EQ(Percentiles({microseconds(850), seconds(1) + milliseconds(200)}), "p50 1.2s p90 1.2s p99 1.2s max 1.2s");
}

TEST(Bench, AReportWithoutRepaints) {
  BenchFrames frames;
  // 10.0003 s is rounded to whole milliseconds and prints as 10s; half a second of CPU over it is
  // 5.0 %.
  EXPECT_EQ(BenchReport("nothing", frames, milliseconds(10000) + microseconds(300), milliseconds(500)),
            "bench nothing: 0 frames in 10s (0 per second), CPU 5.0 % of a core\n"
            "  sizes   -\n"
            "  paint   -\n"
            "  present -");
  frames.sizes = {microseconds(100)};
  frames.paint = {milliseconds(4)};
  frames.present = {microseconds(850)};
  // One frame in 4 seconds is 0.25 per second, printed without decimals as 0.
  EXPECT_EQ(BenchReport("idle", frames, seconds(4), seconds(1)),
            "bench idle: 1 frames in 4s (0 per second), CPU 25.0 % of a core\n"
            "  sizes   p50 100µs p90 100µs p99 100µs max 100µs\n"
            "  paint   p50 4ms p90 4ms p99 4ms max 4ms\n"
            "  present p50 850µs p90 850µs p99 850µs max 850µs");
}

}  // namespace
}  // namespace corvel::ui
