/*
 * Tests the glide first as pure logic, with explicit times and closed formulas, then the container
 * and hub in a real window. Scroller puts two containers side by side under one hub and replaces
 * that hub's clock, so wheel events and frames share a time the test controls. Flick exists twice:
 * the free function feeds a Kinetic and runs the quiet check itself, while Scroller's sends wheel
 * events and leaves the release to the hub's frames. The last test waits in real time instead,
 * because it needs the window to be exposed and painted.
 */
#include "ui/kit/kinetic.h"

#include <QApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <gtest/gtest.h>

#include "ui/kit/widget.h"
#include "ui/manual_clock.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const KineticTime t0 = KineticTime() + std::chrono::hours(1);

TEST(Kinetic, WheelUnits) {
  struct Case {
    QPoint angle, pixel;
    QPointF want;
  };
  const Case cases[] = {
      {{0, 120}, {}, {0, 10}},      // one notch up
      {{0, -240}, {}, {0, -20}},    // two notches down
      {{120, 0}, {}, {10, 0}},      // a sideways notch
      {{0, 60}, {}, {0, 5}},        // a half notch (high-resolution wheels)
      {{0, 120}, {0, 7}, {0, 7}},   // a touchpad's pixels win
      {{0, -15}, {3, -4}, {3, -4}},
  };
  for (const auto& c : cases) EXPECT_EQ(wheelDelta(c.angle, c.pixel), c.want) << c.angle.y() << " " << c.pixel.y();
}

// Steps at the given times (ms after t0) with dy each, then the quiet check
// 50 ms after the last one.
std::optional<Kinetic::Released> Flick(Kinetic& k, std::vector<int> at, double dy) {
  for (int t : at) k.step(t0 + ms(t), 0, dy);
  // 50 ms is past the 45 ms quiet time, so this one call gives the final verdict on the stream.
  return k.releaseIfQuiet(t0 + ms(at.back() + 50));
}

TEST(Kinetic, ReleaseTable) {
  struct Case {
    const char* name;
    std::vector<int> at;
    double dy;
    bool glides;
    double speed;  // when it glides
  };
  std::vector<int> ten;
  // Integer division gives 0, 8, 17 and so on up to exactly 80, so the span is 80 ms although the
  // steps are uneven.
  for (int i = 0; i < 10; ++i) ten.push_back(i * 80 / 9);  // 10 steps over 80 ms
  // Expected speeds leave out the first step. Four steps of 1 over 60 ms make 3 / 0.06 = 50, below
  // the minimum of 80; steps of 2 make 100 and glide. The very fast flick would reach 480 / 0.02 =
  // 24000 and is held at 7000; its 20 ms span is just long enough.
  const std::vector<Case> cases = {
      {"three quick steps", {0, 10, 20}, 10, false, 0},
      {"ten steps over 80 ms", ten, 10, true, 90 / 0.080},
      {"ten steps downwards", ten, -10, true, 90 / 0.080},
      {"four steps, too brief", {0, 3, 6, 9}, 10, false, 0},
      {"four steps, too slow", {0, 20, 40, 60}, 1, false, 0},
      {"four steps just fast enough", {0, 20, 40, 60}, 2, true, 6 / 0.060},
      {"a very fast flick", {0, 5, 10, 15, 20}, 120, true, 7000},
      // A gap over 200 ms starts a new stream: only the last three count.
      {"gap splits the stream", {0, 10, 20, 30, 300, 310, 320}, 10, false, 0},
      // Only the last 100 ms are kept: 6 samples from 100 to 200 ms.
      {"window keeps 100 ms", {0, 20, 40, 60, 80, 100, 120, 140, 160, 180, 200}, 10, true, 50 / 0.100},
  };
  for (const auto& c : cases) {
    Kinetic k;
    auto r = Flick(k, c.at, c.dy);
    EXPECT_EQ(r.has_value(), c.glides) << c.name;
    EXPECT_EQ(k.gliding(), c.glides) << c.name;
    // Holds for the refused streams too: a release drops the samples whether or not it starts a
    // glide.
    EXPECT_TRUE(k.samples().empty()) << c.name;
    if (c.glides) {
      EXPECT_NEAR(std::abs(k.vy()), c.speed, 1e-6) << c.name;
      EXPECT_NEAR(r->speed, c.speed, 1e-6) << c.name;
      EXPECT_EQ(k.vy() > 0, c.dy > 0) << c.name;
    }
  }
}

TEST(Kinetic, QuietCheckWaitsFor45Ms) {
  Kinetic k;
  for (int t : {0, 10, 20, 30}) k.step(t0 + ms(t), 0, 10);
  // 75 is exactly 45 ms after the last step, and the quiet time must be exceeded, so the release
  // comes at 76.
  EXPECT_FALSE(k.releaseIfQuiet(t0 + ms(75)));
  EXPECT_EQ(k.samples().size(), 4u);
  EXPECT_TRUE(k.releaseIfQuiet(t0 + ms(76)));
  // Two steps 300 ms apart never make one stream.
  Kinetic apart;
  apart.step(t0, 0, 10);
  apart.step(t0 + ms(300), 0, 10);
  EXPECT_EQ(apart.samples().size(), 1u);
}

TEST(Kinetic, GlideTable) {
  // Start gliding at 1000 units/s downwards (negative wheel deltas).
  auto start = [] {
    Kinetic k;
    std::vector<int> at = {0, 10, 20, 30, 40};
    // The first of the five steps is not counted, which leaves four of 10 units.
    EXPECT_TRUE(Flick(k, at, -10));  // 40 units over 0.04 s
    EXPECT_NEAR(k.vy(), -1000, 1e-9);
    return k;
  };
  for (double elapsed : {0.1, 0.225, 0.5, 1.0}) {
    Kinetic k = start();
    const int frames = int(std::lround(elapsed * 60));
    double y = 0;
    for (int i = 0; i < frames; ++i) y += k.glide(1.0 / 60).y();
    // Time is taken from the whole frames, not from elapsed: 0.225 s is 13.5 frames, rounded to
    // 14, or about 0.233 s.
    const double t = frames / 60.0;
    EXPECT_NEAR(k.vy(), -1000 * std::exp(-t / 0.325), 1e-6) << elapsed;
    // The sum of many short steps must equal the formula for a single long one.
    EXPECT_NEAR(y, -1000 * 0.325 * (1 - std::exp(-t / 0.325)), 1e-6) << elapsed;
  }
  // The speed halves in 0.325 ln 2 s.
  Kinetic k = start();
  k.glide(0.325 * std::log(2.0));
  EXPECT_NEAR(k.vy(), -500, 1e-6);
  // An interval of zero or less covers no distance and, as the last check shows, leaves the speed
  // alone.
  EXPECT_EQ(k.glide(0), QPointF(0, 0));
  EXPECT_EQ(k.glide(-1), QPointF(0, 0));
  EXPECT_NEAR(k.vy(), -500, 1e-6);
}

// Content of 5,000 rows of 20 units that records what it was asked to paint.
class Rows : public Widget {
 public:
  QSizeF minSize() const override { return {200, 100000}; }
  QRegion painted;

 protected:
  void paintEvent(QPaintEvent* event) override {
    // Adds up over paint events, so a test must empty it before the change it wants to measure.
    painted += event->region();
    QPainter p(this);
    for (const QRect& r : event->region()) p.fillRect(r, QColor(int(r.y()) % 255, 40, 40));
  }
};

// The window owns both containers, and their viewports own the rows, so the raw pointers are valid
// as long as the window lives. The hub's clock refers to the test's ManualClock, which therefore
// has to be declared before the Scroller and outlive it.
struct Scroller {
  explicit Scroller(uitest::ManualClock& clock) {
    window.resize(400, 400);
    rows = new Rows;
    scroll = new KineticScroll(rows, ScrollDirection::Vertical, &window);
    scroll->setGeometry(0, 0, 300, 400);
    other = new KineticScroll(new Rows, ScrollDirection::Vertical, &window);
    other->setGeometry(300, 0, 100, 400);
    window.show();
    // One hub serves the whole window, so this sets the clock for the other container as well.
    KineticHub::of(scroll).clock = [&clock] { return clock.Now(); };
  }
  // A wheel event delivered as the window system delivers it: to the content
  // under the pointer, which passes it on.
  void Wheel(KineticScroll* s, QPoint angle, QPoint pixel = {}) {
    QWidget* target = s->content();
    QWheelEvent e(QPointF(10, 10), target->mapToGlobal(QPointF(10, 10)), pixel, angle, Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&e);
    qApp->notify(target, &e);  // sendEvent would make it non-spontaneous, which Qt does not propagate
  }
  // Ten notches down over about 80 ms: a flick.
  void Flick(uitest::ManualClock& clock, KineticScroll* s, int notch = -120) {
    // Steps fall at 0, 9 and so on up to 81 ms, giving 90 / 0.081, about 1111 units per second. On
    // return the clock is already 9 ms past the last step.
    for (int i = 0; i < 10; ++i) {
      Wheel(s, {0, notch});
      clock.Advance(9ms);
    }
  }

  QWidget window;
  Rows* rows;
  KineticScroll* scroll;
  KineticScroll* other;
};

TEST(KineticScroll, WheelNotchesAndTouchpadPixelsScrollTheirDistances) {
  uitest::ManualClock clock;
  Scroller s(clock);
  EXPECT_EQ(s.rows->size(), QSize(s.scroll->viewport()->width(), 100000));
  // The visible scroll bar takes its width from the viewport, and the rows, with a minimum of only
  // 200, are stretched to what is left.
  EXPECT_EQ(s.scroll->viewport()->width(), 300 - s.scroll->verticalScrollBar()->width());
  s.Wheel(s.scroll, {0, -120});
  // A notch down is a delta of -10, which scrollBy subtracts: the offset grows to 10 and the
  // content moves up.
  EXPECT_EQ(s.scroll->offset(), QPointF(0, 10));
  EXPECT_EQ(s.rows->pos(), QPoint(0, -10));
  s.Wheel(s.scroll, {0, -360});
  EXPECT_EQ(s.scroll->offset(), QPointF(0, 40));
  // The pixel delta of 7 wins over the notch, so the offset goes from 40 to 33.
  s.Wheel(s.scroll, {0, 120}, {0, 7});
  EXPECT_EQ(s.scroll->offset(), QPointF(0, 33));
  s.Wheel(s.scroll, {0, 12000});
  EXPECT_EQ(s.scroll->offset(), QPointF(0, 0)) << "clamped at the start";
  EXPECT_EQ(s.scroll->verticalScrollBar()->value(), 0);
  s.scroll->setOffset({0, 1e9});
  EXPECT_EQ(s.scroll->offset(), QPointF(0, 100000 - 400));
  EXPECT_EQ(s.scroll->verticalScrollBar()->value(), 100000 - 400);
  // Switched off: samples are taken, nothing scrolls.
  s.scroll->setDirection(ScrollDirection::None);
  s.Wheel(s.scroll, {0, 120});
  EXPECT_EQ(s.scroll->offset().y(), 0) << "a container that does not scroll has its content fitted";
}

TEST(KineticScroll, AFlickGlidesAndAWheelStepStopsItAtOnce) {
  uitest::ManualClock clock;
  Scroller s(clock);
  s.Flick(clock, s.scroll);
  const double afterSteps = s.scroll->offset().y();
  // The notches alone move 10 units each; at 9 ms apart they never leave the 45 ms of quiet that a
  // release needs.
  EXPECT_EQ(afterSteps, 100);
  clock.Run(64ms);
  EXPECT_TRUE(s.scroll->kinetic().gliding());
  EXPECT_GT(s.scroll->offset().y(), afterSteps);
  const double before = s.scroll->offset().y();
  s.Wheel(s.scroll, {0, 120});
  EXPECT_FALSE(s.scroll->kinetic().gliding());
  // Exactly one notch back: the glide ends before the step is applied.
  EXPECT_EQ(s.scroll->offset().y(), before - 10);
  clock.Run(30ms);
  EXPECT_EQ(s.scroll->offset().y(), before - 10) << "no further glide";

  // A glide runs down to 12 units per second and ends.
  s.Flick(clock, s.scroll);
  // From about 1111 units per second the speed falls to 12 in about 0.325 ln(1111 / 12), or 1.5 s,
  // so 3 s leave ample room.
  clock.Run(3000ms);
  EXPECT_FALSE(s.scroll->kinetic().gliding());
  EXPECT_FALSE(KineticHub::of(s.scroll).running()) << "frames stop once idle";
}

TEST(KineticScroll, WheelingAnotherContainerStopsTheGlide) {
  uitest::ManualClock clock;
  Scroller s(clock);
  s.Flick(clock, s.scroll);
  clock.Run(64ms);
  ASSERT_TRUE(s.scroll->kinetic().gliding());
  s.Wheel(s.other, {0, -120});
  EXPECT_FALSE(s.scroll->kinetic().gliding());
  EXPECT_EQ(KineticHub::of(s.scroll).active(), s.other);
  const double held = s.scroll->offset().y();
  clock.Run(100ms);
  EXPECT_EQ(s.scroll->offset().y(), held);
}

TEST(KineticScroll, AFlickAtTheEndStopsOnTheFirstFrameThatCannotMove) {
  uitest::ManualClock clock;
  Scroller s(clock);
  // Starts 120 units before the end, so that the flick's 100 leave 20 for the glide.
  s.scroll->setOffset({0, 100000 - 400 - 120});
  s.Flick(clock, s.scroll);
  EXPECT_EQ(s.scroll->offset().y(), 100000 - 400 - 20);
  // Stops at the frame that releases the samples, which has not moved the content yet.
  for (int i = 0; i < 10 && !s.scroll->kinetic().gliding(); ++i) clock.Advance(16ms);
  ASSERT_TRUE(s.scroll->kinetic().gliding());
  // About 18 units, then the last 2 (clamped), then a frame that cannot move.
  int frames = 0;
  while (s.scroll->kinetic().gliding() && frames < 20) {
    clock.Advance(16ms);
    ++frames;
  }
  EXPECT_EQ(s.scroll->offset().y(), 100000 - 400);
  // The frame that reaches the end still changes the offset, so the glide is ended only by the
  // next one, whose clamped offset stays the same.
  EXPECT_EQ(frames, 3);
}

TEST(KineticScroll, ALateFrameAdvancesTheGlideByAt50Ms) {
  uitest::ManualClock clock;
  Scroller s(clock);
  KineticHub& hub = KineticHub::of(s.scroll);
  s.Flick(clock, s.scroll);
  clock.Run(64ms);
  ASSERT_TRUE(s.scroll->kinetic().gliding());
  const double v = s.scroll->kinetic().vy();
  const double y = s.scroll->offset().y();
  // Calls the frame directly with a 200 ms interval, of which only 50 ms may count for both speed
  // and distance.
  hub.frame(clock.Now(), 200ms);
  EXPECT_NEAR(s.scroll->kinetic().vy(), v * std::exp(-0.05 / 0.325), 1e-9);
  // The speed is negative for a glide down while the offset grows, hence the minus sign.
  EXPECT_NEAR(s.scroll->offset().y() - y, -v * 0.325 * (1 - std::exp(-0.05 / 0.325)), 1e-9);
  s.scroll->hide();
  // Visibility is checked after the move, so this frame may still scroll before it ends the glide.
  hub.frame(clock.Now(), 16ms);
  EXPECT_FALSE(s.scroll->kinetic().gliding()) << "a hidden container stops gliding";
}

TEST(KineticScroll, AStepRepaintsOnlyTheExposedStrip) {
  uitest::ManualClock clock;
  Scroller s(clock);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&s.window));
  QTest::qWait(20);
  // Forgets the first full paint, which would otherwise hide the size of the strip.
  s.rows->painted = QRegion();
  s.scroll->setOffset({0, 30});
  for (int i = 0; i < 5 && s.rows->painted.isEmpty(); ++i) QTest::qWait(10);
  // The region is in the rows' own coordinates: with the content at -30, the viewport's bottom 30
  // pixels show 400 to 430.
  EXPECT_EQ(s.rows->painted.boundingRect(), QRect(0, 400, s.rows->width(), 30));
  s.rows->painted = QRegion();
  s.scroll->setOffset({0, 10});
  for (int i = 0; i < 5 && s.rows->painted.isEmpty(); ++i) QTest::qWait(10);
  // Going back from 30 to 10 exposes the 20 pixels at the top, which are 10 to 30 of the content.
  EXPECT_EQ(s.rows->painted.boundingRect(), QRect(0, 10, s.rows->width(), 20));
}

}  // namespace
}  // namespace corvel::ui::kit
