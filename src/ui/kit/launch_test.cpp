/*
 * Checks the launch overlay in two ways: some tests set t by hand and call refresh() to get exact
 * geometry, others play the animation under a ManualClock stepped with Run(). LaunchWindow
 * supplies a window that is already shown and counts the callback's runs. The test of the first
 * frame builds its own window instead, because it must see the overlay before the window is shown.
 */
#include "ui/kit/launch.h"

#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/golden.h"
#include "ui/manual_clock.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;

// The window is shown before the overlay goes on, so showOver() can make the strips at once. root
// is the overlay's parent and deletes it.
struct LaunchWindow {
  LaunchWindow() {
    root.resize(1180, 760);
    root.show();
    screen = new LaunchScreen(&root, [this] { ++done; });
    screen->showOver();
  }
  QWidget root;
  LaunchScreen* screen;
  int done = 0;
};

TEST(LaunchScreen, StripBoundsFollowTheWordmarkCuts) {
  LaunchWindow w;
  const auto& b = w.screen->bounds();
  EXPECT_FLOAT_EQ(b[0].left, 0);
  // The cut at 246 in a picture 512 high, scaled to 132: 246 * 132 / 512.
  EXPECT_FLOAT_EQ(b[0].width, 63.421875f);
  EXPECT_FLOAT_EQ(b[1].left, 63.421875f);
  EXPECT_FLOAT_EQ(b[1].width, 22.6875f);
  EXPECT_FLOAT_EQ(b[2].left, 86.109375f);
  EXPECT_FLOAT_EQ(b[2].width, 127.875f);
  EXPECT_FLOAT_EQ(b[3].left, 213.984375f);
  EXPECT_FLOAT_EQ(b[3].width, 77.6015625f);
  EXPECT_FLOAT_EQ(w.screen->totalWidth(), 291.5859375f);
  EXPECT_EQ(w.screen->px(), 132);  // resampled for scale 1
  EXPECT_EQ(w.screen->strips()[0].image.height(), 132);
}

TEST(LaunchScreen, StartsOnAnOpaqueBackgroundWithNothingVisible) {
  LaunchWindow w;
  EXPECT_EQ(w.screen->geometry(), w.root.rect());
  EXPECT_EQ(w.screen->background(), colorBackground);
  for (const auto& s : w.screen->strips()) EXPECT_EQ(s.translucency, 1);
  // At t = 0 the wipe has no width, so layout() hides this strip; the others are hidden by
  // translucency alone.
  EXPECT_FALSE(w.screen->strips()[2].visible);
}

TEST(LaunchScreen, SettledMarkGeometryAndWipe) {
  LaunchWindow w;
  w.screen->t = 630;  // half way through strip 2's wipe
  w.screen->refresh();
  const auto& strip2 = w.screen->strips()[2];
  EXPECT_TRUE(strip2.visible);
  // 127.875 rounds to 128, so the half-way wipe is 64 columns wide.
  const int full = int(std::lround(496.0 * 132 / 512));
  EXPECT_EQ(strip2.image.width(), std::max(1, int(std::lround(full * 0.5))));
  EXPECT_EQ(strip2.translucency, 0);
  // By now the moves and the growth to full scale have ended, and the fade at 1800 has not begun.
  w.screen->t = 1500;
  w.screen->refresh();
  const auto& s = w.screen->strips();
  // Centred: (1180 - 291.5859375) / 2.
  EXPECT_FLOAT_EQ(float(s[0].rect.left()), 444.20703125f);
  EXPECT_FLOAT_EQ(float(s[0].rect.top()), 294);
  EXPECT_FLOAT_EQ(float(s[3].rect.right() - s[0].rect.left()), 291.5859375f);
  EXPECT_FLOAT_EQ(float(s[2].rect.height()), 132);
  for (const auto& strip : s) EXPECT_EQ(strip.translucency, 0);
  EXPECT_EQ(uitest::CompareGolden(uitest::Render(w.root).copy(400, 250, 380, 220), "launch-1500ms.png"), "");
}

TEST(LaunchScreen, PlaysToTheEndAndRunsTheCallbackOnce) {
  uitest::ManualClock clock;
  LaunchWindow w;
  w.screen->play();
  clock.Run(1000ms);
  EXPECT_FALSE(w.screen->finished());
  EXPECT_NEAR(w.screen->t, 1000, 20);
  // 1850 ms in total, just past the start of the fade.
  clock.Run(850ms);
  EXPECT_LT(w.screen->background().a, 255);
  clock.Run(400ms);
  EXPECT_TRUE(w.screen->finished());
  EXPECT_FALSE(w.screen->isVisible());
  EXPECT_EQ(w.done, 1);
  for (const auto& s : w.screen->strips()) EXPECT_TRUE(s.image.isNull());
  w.screen->finish();
  EXPECT_EQ(w.done, 1);
}

TEST(LaunchScreen, EndStateIsFullyTransparent) {
  LaunchWindow w;
  // Setting t by hand does not call finish(), so the last frame can still be inspected.
  w.screen->t = 2200;
  w.screen->refresh();
  EXPECT_EQ(w.screen->background().a, 0);
  for (const auto& s : w.screen->strips()) EXPECT_EQ(s.translucency, 1);
}

TEST(LaunchScreen, ATapEndsItAtOnce) {
  uitest::ManualClock clock;
  LaunchWindow w;
  w.screen->play();
  clock.Run(300ms);
  QTest::mouseClick(w.screen, Qt::LeftButton);
  EXPECT_TRUE(w.screen->finished());
  EXPECT_FALSE(w.screen->isVisible());
  EXPECT_EQ(w.done, 1);
  // Runs past the 2200 ms at which the animation would have ended, to show that the tap stopped
  // it.
  clock.Run(2500ms);
  EXPECT_EQ(w.done, 1);
}

// A click once the window shows through the fading overlay is the window's.
TEST(LaunchScreen, AClickDuringTheFadeReachesTheWindow) {
  uitest::ManualClock clock;
  LaunchWindow w;
  auto* button = new QPushButton("Under", &w.root);
  button->setGeometry(100, 100, 120, 40);
  button->show();
  // The button was added after the overlay and would otherwise lie above it.
  w.screen->raise();
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&clicks] { ++clicks; });
  w.screen->play();
  clock.Run(300ms);
  // Sent to the window, not to a widget, so that Qt picks the receiver by position; the point is
  // the button's centre.
  QTest::mouseClick(w.root.windowHandle(), Qt::LeftButton, {}, QPoint(160, 120));
  EXPECT_EQ(clicks, 0) << "the opaque overlay takes the click";
  EXPECT_TRUE(w.screen->finished());

  // The click ended the first overlay, so the fade needs a fresh one.
  LaunchWindow again;
  button->setParent(&again.root);
  // setParent() hides a widget, so it has to be shown again.
  button->show();
  again.screen->raise();
  again.screen->play();
  clock.Run(1900ms);
  ASSERT_FALSE(again.screen->finished());
  QTest::mouseClick(again.root.windowHandle(), Qt::LeftButton, {}, QPoint(160, 120));
  EXPECT_EQ(clicks, 1);
}

// Counts the paints of the window's content under the overlay.
struct Content : QWidget {
  using QWidget::QWidget;
  void paintEvent(QPaintEvent*) override { ++paints; }
  int paints = 0;
};

TEST(LaunchScreen, TheWordmarkIsMadeAfterTheFirstFrameAndTheContentWaitsForTheFade) {
  QWidget root;
  root.resize(1180, 760);
  auto* content = new Content(&root);
  content->setGeometry(root.rect());
  // The callback does nothing but must be there: an empty function would make the overlay count as
  // finished from the start.
  auto* screen = new LaunchScreen(&root, [] {});
  screen->showOver();
  EXPECT_EQ(screen->px(), 0) << "nothing is decoded for a window not yet shown";
  for (const auto& s : screen->strips()) EXPECT_TRUE(s.image.isNull());
  root.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return screen->px() == 132; }));
  EXPECT_EQ(screen->strips()[0].image.height(), 132);
  // Gives pending paints time to run, so that a stray one would be counted.
  QTest::qWait(20);
  EXPECT_EQ(content->paints, 0) << "the opaque background hides the content";
  // A fade above 0 clears the opaque attribute, so Qt has to paint the content under the overlay
  // again.
  screen->t = 1900;  // the fade has begun
  screen->refresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return content->paints > 0; }));
}

TEST(LaunchScreen, Curves) {
  EXPECT_DOUBLE_EQ(easeOutCubic(0.5), 0.875);
  EXPECT_DOUBLE_EQ(easeInOutCubic(0.25), 0.0625);
  EXPECT_DOUBLE_EQ(easeInOutCubic(0.75), 0.9375);
  // Summing the constants can leave a rounding residue, hence the tolerance.
  EXPECT_NEAR(easeOutBack(0), 0, 1e-12);
  EXPECT_DOUBLE_EQ(easeOutBack(1), 1);
  EXPECT_GT(easeOutBack(0.7), 1);
  EXPECT_DOUBLE_EQ(easeOutCubic(-1), 0);
  EXPECT_DOUBLE_EQ(easeOutCubic(2), 1);
}

}  // namespace
}  // namespace corvel::ui::kit
