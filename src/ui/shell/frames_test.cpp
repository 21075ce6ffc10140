/*
 * Feeds the frame hook hand-made times on a fake window, so stalls and ten-second periods are
 * checked without waiting for them. The timed tests pass each turn as an offset from the hook's
 * construction time, then compare the collected log lines and the window's call counters. The last
 * two tests need Qt's event loop, because there the turns follow real animations and the repaints
 * come from a real widget.
 */
#include "ui/shell/frames.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "platform/devlog.h"
#include "ui/kit/animation.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;
using Clock = FrameHook::Clock;

struct FakeWindow : FrameWindow {
  std::optional<uint64_t> stampValue = 0;
  bool knows = true;
  int dirty = 0, refreshed = 0, renewed = 0;
  std::optional<uint64_t> stamp() const override { return stampValue; }
  bool knowsContent() const override { return knows; }
  void markDirty() override { ++dirty; }
  void refreshAll() override { ++refreshed; }
  void keepKnown() override { ++renewed; }
};

// A hook on a fake window whose log lines are collected.
struct Hooked {
  explicit Hooked(bool logOn = true) {
    auto w = std::make_unique<FakeWindow>();
    // Taken before the move below gives the window to the hook; the pointer stays good only as
    // long as the hook lives.
    window = w.get();
    hook = std::make_unique<FrameHook>(std::move(w), t0);
    // Captures this object's address, so a Hooked must stay where it was built. Category and text
    // are joined with a space, which is why the expected lines begin with "perf" or "frame".
    hook->log = [this](std::string_view cat, const std::string& text) { lines.push_back(std::string(cat) + " " + text); };
    hook->logOn = [logOn] { return logOn; };
  }
  Clock::time_point t0 = Clock::now();
  FakeWindow* window;
  std::unique_ptr<FrameHook> hook;
  std::vector<std::string> lines;
};

TEST(FrameHook, ABusyTurnOver120msIsLogged) {
  Hooked h;
  // A gap of exactly 120 ms is not yet busy. The next turn comes 250 - 120 = 130 ms later, and
  // that gap is the one logged.
  h.hook->turn(h.t0 + 120ms);
  EXPECT_TRUE(h.lines.empty());
  h.hook->turn(h.t0 + 250ms);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"perf the interface thread was busy for 130ms"}));
  EXPECT_GT(platform::InterfaceTurn.load(), 0);
}

TEST(FrameHook, AStallIsHealedWithARefreshOnTheNextTurn) {
  Hooked h;
  h.hook->turn(h.t0 + 3s);
  EXPECT_EQ(h.lines.back(), "frame after a 3s stall: redrawing and refreshing everything");
  // The repaint is requested in the stalled turn itself, while the full refresh waits for the next
  // turn and happens once.
  EXPECT_EQ(h.window->dirty, 1);
  EXPECT_EQ(h.window->refreshed, 0);
  h.hook->turn(h.t0 + 3s + 16ms);
  EXPECT_EQ(h.window->refreshed, 1);
  h.hook->turn(h.t0 + 3s + 32ms);
  EXPECT_EQ(h.window->refreshed, 1);

  // Two heals in consecutive turns: one refresh for the running count.
  h.window->knows = false;
  h.hook->turn(h.t0 + 3s + 48ms);
  h.hook->turn(h.t0 + 3s + 64ms);
  EXPECT_EQ(h.window->refreshed, 2);
  EXPECT_EQ(h.lines.back(), "frame the window no longer knew its content: redrawing and refreshing everything");
}

TEST(FrameHook, RedrawsEveryTwoSecondsAndRenewsEveryFive) {
  Hooked h(false);
  // The steps end at exactly 6000 ms, so the counts also fix the limits: redraws fall past 2 s, at
  // 2016 and 4032 ms, with the next only at 6048 ms; the one renewal falls at 5008 ms.
  for (auto t = 16ms; t <= 6000ms; t += 16ms) h.hook->turn(h.t0 + t);
  EXPECT_EQ(h.window->dirty, 2);
  EXPECT_EQ(h.window->renewed, 1);
  // Without the developer log: no counters, no lines.
  EXPECT_EQ(h.hook->turns(), 0);
  EXPECT_TRUE(h.lines.empty());
  // Repairs still run.
  h.hook->turn(h.t0 + 9s);
  // The 3 s gap is both a stall and an overdue redraw, yet it adds a single repaint request.
  EXPECT_EQ(h.window->dirty, 3);
  EXPECT_TRUE(h.lines.empty());
}

TEST(FrameHook, CountsTurnsAndPaintsPerPeriod) {
  Hooked h;
  // Turns 100 ms apart stay below the busy limit, so no busy line mixes in. The stamp rises on
  // even turns only, which makes 50 repaints in 100 turns.
  for (int i = 1; i <= 100; ++i) {
    if (i % 2 == 0) ++*h.window->stampValue;
    h.hook->turn(h.t0 + i * 100ms);
  }
  EXPECT_EQ(h.hook->turns(), 100);
  EXPECT_EQ(h.hook->painted(), 50);
  EXPECT_TRUE(h.lines.empty());
  // At exactly 10 s nothing was logged; this turn passes the period, is itself counted as the
  // 101st, and the counters then start again from zero.
  h.hook->turn(h.t0 + 10100ms);
  EXPECT_EQ(h.lines, (std::vector<std::string>{"perf 10 s: 101 turns, 50 frames drawn, longest turn 100ms"}));
  EXPECT_EQ(h.hook->turns(), 0);
}

// Without the developer log the hook turns on every frame only while
// something moves: an animation, or for a moment after a stream's change.
// A still window leaves the UI thread asleep. With the log on it turns on
// every frame, still or not.
TEST(FrameHook, TurnsOnEveryFrameOnlyWhileSomethingMovesOrTheLogIsOn) {
  Hooked h(false);
  h.hook->start();
  EXPECT_TRUE(h.hook->running());
  EXPECT_FALSE(h.hook->turning()) << "nothing moves";

  QObject owner;
  std::unique_ptr<kit::Animation> anim;
  kit::StartAnimation(anim, &owner, 100ms, nullptr, [](double) {});
  EXPECT_TRUE(h.hook->turning()) << "an animation runs";
  EXPECT_TRUE(QTest::qWaitFor([&] { return anim->state() == QAbstractAnimation::Stopped; }, 60000));
  // Waited for separately, since the hook may go on turning for a moment after the animation has
  // stopped.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !h.hook->turning(); }, 60000)) << "the animation ended";
  // Read once the hook sleeps; the pulse and the animation started after the stop must leave it
  // unchanged.
  const int dirty = h.window->dirty;

  kit::Motion::Get().pulse();
  EXPECT_TRUE(h.hook->turning()) << "a stream's change";
  EXPECT_TRUE(QTest::qWaitFor([&] { return !h.hook->turning(); }, 60000));

  // A stop ends the turns for good.
  h.hook->stop();
  kit::StartAnimation(anim, &owner, 100ms, nullptr, [](double) {});
  EXPECT_FALSE(h.hook->turning());
  kit::StopAnimation(anim);
  EXPECT_EQ(h.window->dirty, dirty) << "a still window is not redrawn";

  Hooked logged(true);
  logged.hook->start();
  EXPECT_TRUE(logged.hook->turning());
  logged.hook->stop();
  EXPECT_FALSE(logged.hook->turning());
}

TEST(FrameHook, TheWindowsRepaintsAreCountedAndTimedOnlyForAHook) {
  QWidget window;
  window.resize(200, 100);
  window.show();
  auto frames = QtFrameWindow(&window);
  // Lets the first show and paint happen now, so that they are not taken for the repaint requested
  // below.
  QApplication::processEvents();
  const uint64_t before = *frames->stamp();
  int calls = 0;
  window.update();
  QApplication::processEvents();
  EXPECT_GT(*frames->stamp(), before);
  EXPECT_EQ(calls, 0);
  // The slot is process-wide and the lambda refers to the local counter, so the slot has to be
  // emptied before this test returns.
  SetRepaintHook(std::make_shared<const RepaintHook>([&](auto, auto paint, auto) {
    ++calls;
    EXPECT_GE(paint.count(), 0);
  }));
  window.update();
  QApplication::processEvents();
  SetRepaintHook(nullptr);
  // At least one, not exactly one: the window system may cause further repaints.
  EXPECT_GE(calls, 1);
  const int seen = calls;
  window.update();
  QApplication::processEvents();
  EXPECT_EQ(calls, seen);
}

}  // namespace
}  // namespace corvel::ui
