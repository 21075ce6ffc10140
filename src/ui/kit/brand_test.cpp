/*
 * Checks the ring art, the animated ring, the mark widget, the brand pictures and the column
 * layout, largely by reading single pixels of what they draw. Nothing waits for real time: the
 * ring is handed instants counted from a fixed start, and marks read a manual clock that the test
 * moves on. Ring positions come from a design space 120 units wide, with the ring at radius 46
 * about the centre, so a 240-pixel picture puts it 92 pixels out.
 */
#include "ui/kit/brand.h"

#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

#include "ui/golden.h"
#include "ui/manual_clock.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;

// Truncates, so 40.4 reads row 40; choose points well inside or outside a stroke, not on its
// antialiased edge.
QColor At(const QImage& img, double x, double y) { return img.pixelColor(int(x), int(y)); }

// Accepts a range around #FFB000 (255, 176, 0), so slight blending does not fail a pixel.
bool IsAmber(QColor c) { return c.alpha() > 200 && c.red() > 240 && c.green() > 160 && c.green() < 190 && c.blue() < 30; }

TEST(RingArt, LayersFollowTheDesignSpace) {
  const int px = 240;  // two pixels per design unit
  QImage arc = drawLayer(spinnerFragment(), px, 1);
  ASSERT_EQ(arc.size(), QSize(px, px));
  EXPECT_TRUE(IsAmber(At(arc, 120, 120 + 92))) << "bottom of the ring, radius 46";
  EXPECT_TRUE(IsAmber(At(arc, 120 - 92, 120)));
  EXPECT_EQ(At(arc, 120, 120).alpha(), 0) << "centre";
  // Radius 92 at -60 degrees gives x = 120 + 92 x 0.5 = 166 and y = 120 - 92 x 0.866 = 40.3; y
  // grows downwards, so the gap is at the upper right.
  EXPECT_EQ(At(arc, 166, 40.4).alpha(), 0) << "the gap at -60 degrees";
  QImage dot = drawLayer(gapDotFragment(), px, 1);
  EXPECT_EQ(At(dot, 166, 40.4), QColor("#F4F4F4"));
  // Stroke widths scale with the picture: the ring is 12 units wide.
  EXPECT_TRUE(IsAmber(At(arc, 120, 120 + 92 + 10)));
  // The stroke reaches 6 units, or 12 pixels, past radius 92, so 10 pixels out is amber and 14 is
  // empty.
  EXPECT_EQ(At(arc, 120, 120 + 92 + 14).alpha(), 0);
  // A scale shrinks about the centre.
  QImage half = drawLayer(spinnerFragment(), px, 0.5);
  // At scale 0.5 the radius is 46 pixels and the stroke ends near 52, which leaves 92 empty.
  EXPECT_TRUE(IsAmber(At(half, 120, 120 + 46)));
  EXPECT_EQ(At(half, 120, 120 + 92).alpha(), 0);
}

TEST(RingArt, PicturesAreCachedBySlotColourAndRoundedScale) {
  RingArt art(60);
  const QImage& a = art.turned(art.spin, spinnerFragment(), 1);
  const QImage& b = art.turned(art.spin, spinnerFragment(), 359);  // both round to slot 0
  // Equal addresses prove that both calls returned the same cache entry; equal pixels would not.
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&art.turned(art.spin, spinnerFragment(), 5), &a);
  art.icon("write", 0.7049);
  art.icon("write", 0.7);
  art.icon("nothing", 1);
  // 0.7049 and 0.7 both round to 0.70 and share one entry.
  EXPECT_EQ(art.icons.size(), 2u);
  EXPECT_TRUE(art.icons.count("write@0.70"));
  EXPECT_TRUE(art.icons.count("nothing@1.00"));
  art.full("#FFB000");
  art.full("#FFB000");
  EXPECT_EQ(art.closed.size(), 1u);
  EXPECT_EQ(taskMarkArt(40), taskMarkArt(40));
  EXPECT_NE(taskMarkArt(40), taskMarkArt(80));
}

// The pulse has a period of 1: it starts at 0.25, peaks at 0.4 and is back near 0.25 just before
// 1, so the wrap shows no jump.
TEST(WorkRing, ThinkOpacityPulses) {
  EXPECT_DOUBLE_EQ(thinkOpacity(0), 0.25);
  EXPECT_NEAR(thinkOpacity(0.4), 1, 1e-9);
  EXPECT_NEAR(thinkOpacity(0.999999), 0.25, 1e-4);
  EXPECT_NEAR(thinkOpacity(2.2), thinkOpacity(0.2), 1e-9);
}

// At 120 pixels one design unit is one pixel, so the ring's bottom is at (60, 106) and the gap at
// (83, 20.2).
class Ring : public ::testing::Test {
 protected:
  Ring() { ring.art = std::make_shared<RingArt>(120); }
  // Returns a null image when the ring yields no new picture at that instant; last_finished is
  // updated either way.
  QImage Frame(std::chrono::milliseconds at) {
    auto f = ring.frame(t0 + at);
    last_finished = f.finished;
    return f.picture.value_or(QImage());
  }
  WorkRing ring;
  MarkTime t0 = MarkClock::now();
  bool last_finished = false;
};

TEST_F(Ring, ThinkFromBrandShowsTheArcAtOnceAndFadesTheDotsIn) {
  ring.change("think", /*reset=*/true, t0);
  EXPECT_EQ(ring.open.value(t0), 1);
  EXPECT_EQ(ring.full.value(t0), 0);
  QImage first = Frame(0ms);
  ASSERT_FALSE(first.isNull());
  EXPECT_TRUE(IsAmber(At(first, 60, 106)));
  EXPECT_EQ(At(first, 46, 60).alpha(), 0) << "dots start invisible";
  EXPECT_TRUE(Frame(10ms).isNull()) << "at most one picture per 28 ms";
  QImage later = Frame(400ms);
  EXPECT_GT(At(later, 46, 60).alpha(), 50);
  EXPECT_FALSE(last_finished);
  // One turn every 1.1 s.
  EXPECT_NEAR(ring.angle, 400.0 / 1100 * 360, 1e-6);
}

TEST_F(Ring, DoneFadesToTheFullAmberRingWithACheckAndSettles) {
  ring.change("think", true, t0);
  Frame(0ms);
  // The change comes at 100 ms, so the frames at 230 and 430 ms see it 130 and 330 ms old.
  ring.change("done", false, t0 + 100ms);
  EXPECT_EQ(ring.fullColor, "#FFB000");
  // The old dots stay as a leaving glyph while the check comes in.
  ASSERT_EQ(ring.glyphs.size(), 2u);
  EXPECT_TRUE(ring.glyphs[0].leaving);
  const double angle = ring.angle;
  QImage mid = Frame(230ms);
  EXPECT_FALSE(last_finished);
  EXPECT_EQ(ring.angle, angle) << "the spinner stops";
  QImage end = Frame(430ms);
  EXPECT_TRUE(last_finished) << "fades ran out and the check is 330 ms old";
  EXPECT_EQ(ring.glyphs.size(), 1u) << "the leaving dots were dropped";
  EXPECT_TRUE(IsAmber(At(end, 83, 20.2))) << "the full ring closes the gap";
  EXPECT_TRUE(IsAmber(At(end, 55, 72))) << "the check";
  EXPECT_LT(At(mid, 83, 20.2).alpha(), At(end, 83, 20.2).alpha());
}

TEST_F(Ring, StoppedIsGreyWithACross) {
  ring.change("think", true, t0);
  ring.change("stopped", false, t0);
  EXPECT_EQ(ring.fullColor, "#5C5C5C");
  QImage end = Frame(400ms);
  EXPECT_TRUE(last_finished);
  EXPECT_EQ(At(end, 60, 106), QColor("#5C5C5C"));
  EXPECT_EQ(At(end, 60, 60), QColor("#F4F4F4"));
}

// A mark in its own shown window (scale 1) driven by the manual clock.
struct ShownMark {
  // The mark's clock function holds a reference, so the manual clock must be declared before this
  // object and outlive it. The window is the mark's Qt parent and deletes it.
  explicit ShownMark(uitest::ManualClock& clock, float size = 60) {
    window.resize(int(size) + 20, int(size) + 20);
    mark = new CorvelMark(size, &window);
    mark->setGeometry(10, 10, int(size), int(size));
    mark->clock = [&clock] { return clock.Now(); };
    window.show();
  }
  QWidget window;
  CorvelMark* mark;
};

TEST(CorvelMark, WorkStatesDriveTheRingAndDetachWhenSettled) {
  uitest::ManualClock clock;
  ShownMark s(clock);
  EXPECT_EQ(s.mark->pixels(), 60);
  s.mark->setState("error");  // not a work state: the thinking dots
  EXPECT_EQ(s.mark->state(), "think");
  EXPECT_EQ(s.mark->work().glyphs.size(), 1u);
  EXPECT_TRUE(s.mark->animating());
  s.mark->setState("think");  // the current state: nothing changes
  EXPECT_EQ(s.mark->work().glyphs.size(), 1u);
  // The name differs from the stored "think", so it is not taken for the current state and a
  // second glyph joins the first.
  s.mark->setState("error");  // an unknown name restarts the thinking glyph
  EXPECT_EQ(s.mark->work().glyphs.size(), 2u);
  clock.Run(500ms);
  s.mark->setState("done");
  clock.Run(200ms);
  EXPECT_TRUE(s.mark->animating());
  clock.Run(200ms);
  EXPECT_FALSE(s.mark->animating());
  EXPECT_EQ(s.mark->shown().size(), QSize(60, 60));
  EXPECT_EQ(uitest::CompareGolden(uitest::Render(s.window), "mark-done-scale1.png"), "");
  s.mark->setState("brand");
  EXPECT_EQ(s.mark->work().glyphs.size(), 0u);
  EXPECT_EQ(s.mark->shown(), scaleTo(brandRing(), 60, 60));
  s.mark->resize(64.0f);
  EXPECT_EQ(s.mark->px(), 64);
  EXPECT_EQ(s.mark->shown(), scaleTo(brandRing(), 64, 64));
}

TEST(CorvelMark, OffCanvasMarkDrawsAtTwiceItsSize) {
  uitest::ManualClock clock;
  CorvelMark mark(40);
  mark.clock = [&clock] { return clock.Now(); };
  // Without a window the mark works at a scale of 2: 40 x 2 = 80 pixels.
  EXPECT_EQ(mark.pixels(), 80);
  mark.setState("edit");
  clock.Run(400ms);
  ASSERT_EQ(mark.shown().size(), QSize(80, 80));
  EXPECT_EQ(uitest::CompareGolden(mark.shown(), "ring-edit-scale2.png"), "");
  mark.stop();
  EXPECT_FALSE(mark.animating());
}

TEST(CorvelMark, IntroStepsThroughTheSpriteSheetAndEndsOnTheBrandRing) {
  uitest::ManualClock clock;
  ShownMark s(clock, 48);
  s.mark->intro();
  clock.Advance(0ms);
  clock.Advance(620ms);  // progress 0.5
  EXPECT_EQ(s.mark->state(), "intro");
  EXPECT_EQ(s.mark->shown(), scaleTo(introFrame(31), 48, 48));
  // Progress 0.5 at 620 ms puts the end at 1240 ms, and 620 + 700 = 1320 ms is past it.
  clock.Run(700ms);
  EXPECT_EQ(s.mark->state(), "brand");
  EXPECT_EQ(s.mark->shown(), scaleTo(brandRing(), 48, 48));
}

TEST(Brand, PicturesAndScaling) {
  EXPECT_EQ(brandRing().size(), QSize(512, 512));
  EXPECT_TRUE(brandRing().hasAlphaChannel());
  EXPECT_EQ(brandPicture("corvel-logo.png").size(), QSize(1483, 512));
  EXPECT_EQ(brandPicture("corvel-wordmark.png").size(), QSize(1131, 512));
  EXPECT_FALSE(brandPicture("corvel-ring-on-black.png").hasAlphaChannel());
  EXPECT_EQ(introFrame(63).size(), QSize(144, 144));
  releaseIntroFrames();
  QImage small = scaleTo(brandRing(), 64, 64);
  EXPECT_EQ(small.size(), QSize(64, 64));
  EXPECT_TRUE(IsAmber(small.pixelColor(32, 32 + 24))) << "the ring's bottom";
  EXPECT_EQ(small.pixelColor(32, 32).alpha(), 0);
  // 30 x 1483 / 512 = 86.89453, the width that keeps the picture's aspect at height 30.
  BrandImage logo("corvel-logo.png", QSizeF(86.89453, 30));
  EXPECT_EQ(logo.minSize(), QSizeF(86.89453, 30));
  EXPECT_EQ(brandPictureSize("corvel-logo.png"), QSize(1483, 512));
}

TEST(Brand, ALogoIsDecodedWhenDrawnAndKeptAtItsDrawnSize) {
  QWidget root;
  root.resize(400, 200);
  auto* logo = new BrandImage("corvel-logo.png", QSizeF(86.89453, 30), &root);
  logo->setGeometry(0, 0, 100, 30);
  EXPECT_TRUE(logo->drawn().isNull());
  const QImage shot = uitest::Render(root);
  EXPECT_EQ(logo->drawn().size(), QSize(87, 30));  // the picture's aspect, centred in 100 x 30
  // Counts the pixels that differ from the far corner, which lies outside the logo and shows plain
  // background.
  int opaque = 0;
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 100; ++x) opaque += shot.pixelColor(x, y) != shot.pixelColor(399, 199);
  }
  EXPECT_GT(opaque, 300) << "the logo is drawn";
  logo->setGeometry(0, 0, 200, 60);
  uitest::Render(root);
  // 60 x 1483 / 512 = 173.8, rounded to 174; the kept picture follows the new size once it is
  // painted again.
  EXPECT_EQ(logo->drawn().size(), QSize(174, 60));
}

TEST(ColumnLayout, CentresTheColumn) {
  QWidget parent;
  QWidget child(&parent);
  ColumnLayout column{760, 24};
  column.Layout({&child}, QSizeF(1000, 600));
  // (1000 - 760) / 2 = 120 on each side; the height loses the padding twice, 600 - 48 = 552.
  EXPECT_EQ(child.geometry(), QRect(120, 24, 760, 552));
  column.Layout({&child}, QSizeF(500, 600));
  // Too narrow for 760, so the column shrinks to 500 - 48 = 452.
  EXPECT_EQ(child.geometry(), QRect(24, 24, 452, 552));
  EXPECT_EQ(column.MinSize({}), QSizeF(0, 0));
  CorvelMark mark(900);
  // The width stops at the column's 760 although the mark is made 900 large; the height follows
  // the mark.
  EXPECT_EQ(column.MinSize({&mark}), QSizeF(760 + 48, 900 + 48));
}

}  // namespace
}  // namespace corvel::ui::kit

namespace corvel::ui::kit {
namespace {

TEST(RingArt, EveryWorkStateGlyphDrawsInsideTheRing) {
  RingArt art(120);
  int i = 0;
  for (const char* state : {"write", "wait", "call", "read", "list", "edit", "bash", "approval", "compact", "done",
                            "stopped", "dot60"}) {
    const QImage& g = art.icon(state, 1);
    int inked = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 120; ++x) {
        if (qAlpha(g.pixel(x, y)) > 128) {
          ++inked;
          // The ring's inner edge is 46 - 6 = 40 pixels from the centre.
          EXPECT_LT(std::hypot(x - 60.0, y - 60.0), 40) << state << " stays inside the ring";
        }
      }
    // A blank picture would pass the distance check, so some ink is required as well.
    EXPECT_GT(inked, 40) << state;
    ++i;
  }
  EXPECT_EQ(art.icon("think", 1).pixel(60, 60), 0u) << "the thinking dots are drawn by the ring";
}

}  // namespace
}  // namespace corvel::ui::kit
