/*
 * Checks the tooltip's timing, placement, colours and stacking in an 800 by 600 window. Each test
 * creates a ManualClock before the window and then moves time itself, so the 220 ms delay and the
 * 120 ms fades can be examined midway. Tests about timing go through `show`, while those about
 * layout call `place` directly to skip the delay.
 */
#include "ui/kit/tooltip.h"

#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "ui/kit/measure.h"
#include "ui/kit/sheet.h"
#include "ui/manual_clock.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;

// The three controls cover the placement cases: one with room on every side, one at the top edge
// and one touching the right edge (770 + 30 = 800). The layer and the controls are children of
// root, which deletes them.
struct TipWindow {
  TipWindow() {
    root.resize(800, 600);
    tips = new TipLayer(&root);
    middle = Control(QRect(380, 300, 40, 30));
    top = Control(QRect(380, 0, 40, 30));
    right = Control(QRect(770, 300, 30, 30));
    root.show();
  }
  QWidget* Control(QRect at) {
    auto* w = new QWidget(&root);
    w->setGeometry(at);
    return w;
  }
  bool Shown() const { return tips->layer()->isVisible(); }

  QWidget root;
  TipLayer* tips;
  QWidget *middle, *top, *right;
};

TEST(TipLayer, AppearsAfter220MsAndNotOnABriefHover) {
  uitest::ManualClock clock;
  TipWindow w;
  w.tips->show(w.middle, "Toggle side panel");
  clock.Run(100ms);
  w.tips->hide();
  clock.Run(300ms);
  EXPECT_FALSE(w.Shown()) << "hovering 100 ms and leaving shows nothing";

  w.tips->show(w.middle, "Toggle side panel");
  // 208 ms falls just short of the 220 ms delay, and the next 16 ms make it 224.
  clock.Run(208ms);
  EXPECT_FALSE(w.Shown());
  EXPECT_TRUE(w.tips->waiting());
  clock.Run(16ms);
  EXPECT_TRUE(w.Shown());
  EXPECT_EQ(w.tips->anchor(), w.middle);
  // Longer than the 120 ms fade, so the opacity has reached exactly 1.
  clock.Run(130ms);
  EXPECT_EQ(w.tips->alpha(), 1);
  EXPECT_EQ(w.tips->boxFill(), colorButton);
  EXPECT_EQ(w.tips->boxBorder(), colorMenuBorder);
  // Centred above the control, 8 units away.
  const QRectF box = w.tips->box();
  // The control's centre is 380 + 40 / 2 = 400.
  EXPECT_NEAR(box.center().x(), 400, 1e-9);
  EXPECT_NEAR(box.bottom(), 300 - 8, 1e-9);
  EXPECT_EQ(w.tips->layer()->geometry(), box.toAlignedRect());
}

TEST(TipLayer, LinesSizesAndColours) {
  uitest::ManualClock clock;
  TipWindow w;
  w.tips->place(w.middle, "Context\n12,000 of 200,000 tokens");
  clock.Run(150ms);
  const auto& lines = w.tips->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].color, Opaque(0xF4F4F4));
  EXPECT_EQ(lines[1].color, Opaque(0x8C8C8C));
  const QSizeF a = textSize("Context", TextStyle{}, 12.5), b = textSize("12,000 of 200,000 tokens", TextStyle{}, 12.5);
  EXPECT_EQ(lines[0].pos, QPointF(10, 6));
  EXPECT_EQ(lines[1].pos, QPointF(10, 6 + a.height()));
  EXPECT_NEAR(w.tips->box().width(), 20 + std::max(a.width(), b.width()), 1e-9);
  EXPECT_NEAR(w.tips->box().height(), 12 + a.height() + b.height(), 1e-9);
  // While fading, text colours move in quarter steps of the opacity.
  w.tips->hide();
  clock.Advance(16ms);
  // Repeats the layer's own rounding: an opacity of 0.7 gives text 0.75, thus alpha 191, while the
  // box fill follows the unrounded value.
  const float q = std::floor(4 * w.tips->alpha() + 0.5f) / 4;
  EXPECT_EQ(w.tips->lines()[0].color.a, uint8_t(255 * q));
  EXPECT_EQ(w.tips->boxFill().a, uint8_t(255 * w.tips->alpha()));
}

TEST(TipLayer, StaysInsideTheWindow) {
  uitest::ManualClock clock;
  TipWindow w;
  w.tips->place(w.top, "Top");
  EXPECT_NEAR(w.tips->box().top(), 30 + 8, 1e-9) << "below a control at the top edge";
  w.tips->place(w.right, "A control at the right edge");
  EXPECT_NEAR(w.tips->box().right(), 800 - 8, 1e-9);
  // Below the control the box would start at 38 and run past a window 60 high, so it is pulled up
  // to leave 8 units at the bottom.
  w.root.resize(300, 60);
  w.tips->place(w.top, "Top");
  EXPECT_LE(w.tips->box().bottom(), 60 - 8 + 1e-9) << "no room above or below: kept inside";
}

TEST(TipLayer, FadesOutThenComesBackForAnotherControl) {
  uitest::ManualClock clock;
  TipWindow w;
  w.tips->place(w.middle, "One");
  clock.Run(150ms);
  w.tips->hide();
  EXPECT_EQ(w.tips->anchor(), nullptr);
  clock.Run(64ms);
  EXPECT_TRUE(w.Shown()) << "still fading";
  // Starting a new delay doesn't stop the fade under way: it ends after 120 ms, the second tooltip
  // comes at 220 ms, and the layer is hidden in between.
  w.tips->show(w.top, "Two");
  clock.Run(64ms);
  EXPECT_FALSE(w.Shown()) << "hidden at the end of the fade";
  clock.Run(160ms);
  EXPECT_TRUE(w.Shown());
  EXPECT_EQ(w.tips->anchor(), w.top);
  clock.Run(150ms);
  EXPECT_EQ(w.tips->alpha(), 1);
}

TEST(TipLayer, AnotherControlReplacesAShownTipWithoutHidingIt) {
  uitest::ManualClock clock;
  TipWindow w;
  w.tips->place(w.middle, "One");
  clock.Run(150ms);
  w.tips->show(w.right, "Two");
  clock.Run(112ms);
  EXPECT_TRUE(w.Shown());
  EXPECT_EQ(w.tips->anchor(), w.middle) << "the old tip stays until the new one is placed";
  clock.Run(112ms);
  EXPECT_EQ(w.tips->anchor(), w.right);
  EXPECT_EQ(w.tips->lines()[0].text, "Two");
  // The fade started by `place` runs from 1 to 1, so replacing the tooltip causes no flicker.
  EXPECT_EQ(w.tips->alpha(), 1);

  // Updating the text in place resizes at once, with no delay.
  w.tips->place(w.right, "Two, and a longer line");
  EXPECT_EQ(w.tips->lines()[0].text, "Two, and a longer line");
  EXPECT_NEAR(w.tips->box().width(), 20 + textSize("Two, and a longer line", TextStyle{}, 12.5).width(), 1e-9);
  EXPECT_TRUE(w.Shown());
}

TEST(TipLayer, LiesUnderSheetsAndTakesNoTaps) {
  uitest::ManualClock clock;
  TipWindow w;
  Sheet sheet(&w.root, new QWidget, false);
  sheet.Show();
  w.tips->place(w.middle, "Under");
  const auto order = w.root.children();
  // The order of the children is the stacking order, with later ones on top.
  EXPECT_LT(order.indexOf(w.tips->layer()), order.indexOf(&sheet));
  EXPECT_GT(order.indexOf(w.tips->layer()), order.indexOf(w.right));
  EXPECT_TRUE(w.tips->layer()->testAttribute(Qt::WA_TransparentForMouseEvents));
}

}  // namespace
}  // namespace corvel::ui::kit
