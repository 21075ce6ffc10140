/*
 * Checks the slider by calling its pointer and key methods directly at a fixed size of 38 by 202.
 * The fixture records the reported steps in order, and a manual clock runs the glides, so a test
 * can look at pos before and after one.
 */
#include "ui/settings/effort_slider.h"

#include <gtest/gtest.h>

#include "ui/manual_clock.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;

// Members are built in declaration order: clock and changes exist before the slider and outlive
// it. The callback captures this, so the fixture must stay where it was made.
struct Slider {
  explicit Slider(int steps, int index = 0, bool disabled = false)
      : s(steps, index, disabled, [this](int step) { changes.push_back(step); }) {
    s.resize(38, 202);
  }
  uitest::ManualClock clock;
  std::vector<int> changes;
  StepSlider s;
};

TEST(StepSlider, TapsPickTheNearestStep) {
  Slider f(4);  // run 164, steps 54.67 apart; step p at 183 - 54.67 p
  // Step 1.5 lies at 183 - 82 = 101, and std::round takes the half away from zero, to 2.
  const float half = f.s.centreOf(1.5f);
  f.s.tapAt(QPointF(19, half));
  EXPECT_EQ(f.s.index, 2);  // a half goes up
  f.s.tapAt(QPointF(19, -50));
  EXPECT_EQ(f.s.index, 3);
  f.s.tapAt(QPointF(19, 500));
  EXPECT_EQ(f.s.index, 0);
  EXPECT_EQ(f.changes, (std::vector<int>{2, 3, 0}));
  // The thumb glides there over 240 ms.
  f.s.set(3);
  EXPECT_LT(f.s.pos, 1);
  // Longer than the 240 ms glide, so the thumb has arrived.
  f.clock.Run(260ms);
  EXPECT_FLOAT_EQ(f.s.pos, 3);
}

TEST(StepSlider, DragsSettleOnTheNearestStepAtTheEnd) {
  Slider f(3, 1);
  f.s.dragTo(QPointF(19, -100));
  EXPECT_TRUE(f.s.dragging);
  EXPECT_FLOAT_EQ(f.s.pos, 2);
  EXPECT_DOUBLE_EQ(f.s.drawn().thumb.width(), 31.5);
  EXPECT_TRUE(f.changes.empty());  // decided at the end only
  // 1.2 rounds to 1, the step the slider began on, so dragEnd() glides back without a report.
  f.s.dragTo(QPointF(19, f.s.centreOf(1.2f)));
  f.s.dragEnd();
  EXPECT_FALSE(f.s.dragging);
  EXPECT_TRUE(f.changes.empty());  // back on the current step
  f.clock.Run(260ms);
  EXPECT_FLOAT_EQ(f.s.pos, 1);
}

TEST(StepSlider, KeysAreTakenAndClampAtTheEnds) {
  Slider f(3, 2);
  EXPECT_TRUE(f.s.key(Qt::Key_Up));
  EXPECT_TRUE(f.s.key(Qt::Key_Home));
  EXPECT_TRUE(f.s.key(Qt::Key_Down));
  EXPECT_TRUE(f.s.key(Qt::Key_End));
  EXPECT_FALSE(f.s.key(Qt::Key_Left));
  // Up at 2 and Down at 0 clamp to the current step and report nothing; Home and End give the two
  // entries.
  EXPECT_EQ(f.changes, (std::vector<int>{0, 2}));
}

TEST(StepSlider, ADisabledSliderIgnoresInputAndIsGrey) {
  Slider f(4, 1, true);
  f.s.tapAt(QPointF(19, 0));
  f.s.dragTo(QPointF(19, 0));
  EXPECT_TRUE(f.s.key(Qt::Key_Up));
  EXPECT_TRUE(f.changes.empty());
  EXPECT_EQ(f.s.index, 1);
  const auto d = f.s.drawn();
  EXPECT_FALSE(d.fillShown);
  EXPECT_FALSE(d.shadowShown);
  EXPECT_EQ(d.thumbColor, kit::Opaque(0x777777));
  for (const auto& c : d.dotColors) EXPECT_EQ(c, kit::WithAlpha(0xFFFFFF, 0x55));
  EXPECT_EQ(f.s.cursor().shape(), Qt::ArrowCursor);
}

TEST(StepSlider, Geometry) {
  Slider one(1);
  EXPECT_FLOAT_EQ(one.s.centreOf(0), 202 - 19);
  EXPECT_DOUBLE_EQ(one.s.drawn().dots[0].center().y(), 202 - 19);
  Slider f(3, 1);
  const auto d = f.s.drawn();
  EXPECT_EQ(d.track, QRectF(0, 0, 38, 202));
  EXPECT_DOUBLE_EQ(d.fill.top(), 101 - 19);  // from the thumb's top edge down
  EXPECT_DOUBLE_EQ(d.fill.bottom(), 202);
  EXPECT_EQ(d.thumb, QRectF(4, 101 - 15, 30, 30));
  EXPECT_EQ(d.shadow, d.thumb.translated(0, 2));
  EXPECT_EQ(d.dotColors[1], kit::WithAlpha(0x111111, 89));  // reached
  EXPECT_EQ(d.dotColors[2], kit::WithAlpha(0xFFFFFF, 0x55));
}

}  // namespace
}  // namespace corvel::ui
