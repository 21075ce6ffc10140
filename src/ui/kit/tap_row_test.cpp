/*
 * Checks tap rows from two sides: sizes and colours are read straight from a bare `TapRow`, while
 * pointer, cut text, placement and animation tests show one in a window through `ShownRow` and
 * read back `rendered()`. Field writes take effect at the next `refresh()`, so tests that assign
 * fields directly call it before looking at the result. Timed tests make a `ManualClock` before
 * the row and move time on by hand, so levels halfway through an animation can be checked exactly.
 */
#include "ui/kit/tap_row.h"

#include <QTest>
#include <gtest/gtest.h>

#include "ui/kit/measure.h"
#include "ui/golden.h"
#include "ui/manual_clock.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;

// A row shown in its own window, so that pointer events reach it.
struct ShownRow {
  // Leaves a 20 pixel margin around the row, so the pointer has somewhere to rest outside it. The
  // callbacks capture `this`, which ties them to this one object; the `QWidget` member already
  // keeps it from being copied.
  explicit ShownRow(RowStyle style, QSize size = {240, 36}) {
    window.resize(size.width() + 40, size.height() + 40);
    // The window is the row's parent and deletes it, so `row` is a plain pointer that nothing here
    // frees.
    row = new TapRow(&window);
    row->style = style;
    row->text = "Row";
    row->onTap = [this] { ++taps; };
    row->onMenu = [this] { ++menus; };
    row->onHover = [this](bool in) { hovers.push_back(in); };
    row->setGeometry(20, 20, size.width(), size.height());
    window.show();
    // Parks the pointer at (2, 2), outside the row that starts at (20, 20), so the first `Enter()`
    // is a real crossing.
    QTest::mouseMove(&window, QPoint(2, 2));
    row->refresh();
  }
  void Enter() { QTest::mouseMove(&window, row->geometry().center()); }
  void Leave() { QTest::mouseMove(&window, QPoint(2, 2)); }

  QWidget window;
  TapRow* row;
  int taps = 0, menus = 0;
  std::vector<bool> hovers;
};

// Measures the text with the same `textSize` the expectations use, so the figures hold whatever
// font is installed. One row is reused, and fields set for one style stay set for the next.
TEST(TapRow, MinimumSizesFollowTheStyleMetrics) {
  const float line = float(textSize("Ag", TextStyle{}, 14).height());
  const float textW = float(textSize("Open", TextStyle{}, 14).width());
  TapRow row;
  row.text = "Open";
  // Style 0: the text never widens the row.
  row.style = rowList;
  row.icon = icon("folder");
  row.text = QString(200, QChar('x'));
  // Two paddings of 10, an icon of 18, a gap of 10 and the 40 unit cut come to 88, although the
  // text has 200 letters.
  EXPECT_FLOAT_EQ(float(row.minSize().width()), 2 * 10 + 18 + 10 + 40);
  EXPECT_FLOAT_EQ(float(row.minSize().height()), std::max(line, 18.f) + 14);
  // Style 2 button: paddings, text and 2.
  row.text = "Open";
  row.icon = nullptr;
  row.style = rowSecondary;
  EXPECT_FLOAT_EQ(float(row.minSize().width()), 32 + textW + 2);
  row.truncate = true;
  EXPECT_FLOAT_EQ(float(row.minSize().width()), 32 + 40);
  row.truncate = false;
  // A detail line adds its height and 1; trailing text and badge add their room.
  row.style = rowMenu;
  row.detail = "More";
  row.trailing = "Ctrl K";
  row.badge = icon("check");
  const float detailH = float(textSize("Ag", TextStyle{}, 12).height());
  EXPECT_FLOAT_EQ(float(row.minSize().height()), std::max(line, 18.f) + 16 + detailH + 1);
  const float detailW = float(textSize("More", TextStyle{}, 12).width());
  // Text and detail are stacked, so the wider of the two counts, not their sum.
  EXPECT_FLOAT_EQ(float(row.minSize().width()), 20 + std::max(textW, detailW) + 2 +
                                                    float(textSize("Ctrl K", TextStyle{}, 13).width()) + 11 + 11 + 18);
  // Icon buttons: icon and paddings only.
  row.style = rowRoundIcon;
  // Text, detail, trailing text and badge are all still set here, and none of them adds to the 32
  // by 32 result.
  EXPECT_EQ(row.minSize(), QSizeF(2 * 7 + 18, 18 + 2 * 7));
  row.iconPx = 20;
  row.padPx = 5;
  EXPECT_EQ(row.minSize(), QSizeF(30, 30));
  row.style = rowIcon;
  // `iconPx` 20 and `padPx` 5 are still set, yet the size stays 34 by 30: this style does not take
  // the overrides that gave the round icon 30 by 30.
  EXPECT_EQ(row.minSize(), QSizeF(16 + 18, 18 + 12));
}

TEST(TapRow, TapsHoverAndCursor) {
  uitest::ManualClock clock;
  ShownRow s(rowList);
  s.Enter();
  EXPECT_EQ(s.row->cursor().shape(), Qt::PointingHandCursor);
  // 200 ms is past the 130 ms of the hover animation, so the level has settled at exactly 1.
  clock.Run(200ms);
  EXPECT_FLOAT_EQ(s.row->hover, 1);
  EXPECT_EQ(s.row->rendered().fill, colorHover);
  QTest::mouseClick(s.row, Qt::LeftButton);
  QTest::mouseClick(s.row, Qt::RightButton);
  EXPECT_EQ(s.taps, 1);
  EXPECT_EQ(s.menus, 1);
  s.Leave();
  clock.Run(200ms);
  EXPECT_FLOAT_EQ(s.row->hover, 0);
  // One report per crossing; the two clicks in between add none.
  EXPECT_EQ(s.hovers, (std::vector<bool>{true, false}));
}

TEST(TapRow, WithoutOnTapNoHighlightNoHandButHoverIsReported) {
  uitest::ManualClock clock;
  ShownRow s(rowList);
  s.row->onTap = nullptr;
  s.row->refresh();
  s.Enter();
  clock.Run(200ms);
  EXPECT_EQ(s.row->hover, 0);
  EXPECT_EQ(s.row->cursor().shape(), Qt::ArrowCursor);
  s.Leave();
  EXPECT_EQ(s.hovers, (std::vector<bool>{true, false}));
}

TEST(TapRow, DisabledRowIgnoresTapsAndShowsFaintText) {
  uitest::ManualClock clock;
  ShownRow s(rowCompact);
  s.Enter();
  clock.Run(200ms);
  // Called at full hover, and the clock does not move before the next check, so the level has to
  // fall without an animation.
  s.row->Disable();
  EXPECT_EQ(s.row->hover, 0);  // dropped at once
  EXPECT_FALSE(s.row->animating());
  EXPECT_EQ(s.row->rendered().main.color, colorFaint);
  QTest::mouseClick(s.row, Qt::LeftButton);
  QTest::mouseClick(s.row, Qt::RightButton);
  EXPECT_EQ(s.taps, 0);
  EXPECT_EQ(s.menus, 0);
  s.Leave();
  s.Enter();
  clock.Run(200ms);
  EXPECT_EQ(s.row->hover, 0);  // the pointer does not raise it again
  s.Leave();
  EXPECT_EQ(s.hovers.back(), false);
  s.row->Enable();
  EXPECT_EQ(s.row->rendered().main.color, colorMuted);
  EXPECT_EQ(s.row->rendered().fill, kTransparent);
}

TEST(TapRow, SecondaryButtonBorderBrightensOver130ms) {
  uitest::ManualClock clock;
  ShownRow s(rowSecondary);
  EXPECT_EQ(s.row->rendered().border, colorBorder);
  EXPECT_EQ(s.row->rendered().borderWidth, 1);
  EXPECT_EQ(s.row->rendered().fill, kTransparent);
  EXPECT_EQ(s.row->rendered().radius, 18);  // half the height
  s.Enter();
  // Half of the 130 ms. The red channel must lie strictly between 42 and 85, the resting and
  // hovered border; the next 65 ms must land exactly on the end colour.
  clock.Advance(65ms);
  Rgba mid = s.row->rendered().border;
  EXPECT_GT(mid.r, colorBorder.r);
  EXPECT_LT(mid.r, colorBorderHover.r);
  clock.Advance(65ms);
  EXPECT_EQ(s.row->rendered().border, colorBorderHover);
  EXPECT_FALSE(s.row->animating());
}

TEST(TapRow, PrimaryDangerColours) {
  TapRow row;
  row.style = rowPrimary;
  row.danger = true;
  EXPECT_EQ(row.colorsAt(0).fill, Opaque(0xC42B1C));
  EXPECT_EQ(row.colorsAt(0).text, colorText);
  EXPECT_EQ(row.colorsAt(1).fill, Opaque(0xD93B2B));
  // `danger` is still true, so this shows that the disabled look outranks it.
  row.disabled = true;
  EXPECT_EQ(row.colorsAt(0).fill, Opaque(0x242424));
  EXPECT_EQ(row.colorsAt(0).text, Opaque(0x5C5C5C));
  row.disabled = false;
  row.danger = false;
  EXPECT_EQ(row.colorsAt(0).fill, colorAccent);
  EXPECT_EQ(row.colorsAt(0).text, colorOnAccent);
}

// Settings pile up from case to case, so the order of the blocks matters: `ink`, `selected`,
// `accent` and `danger` stay on once set.
TEST(TapRow, StyleColourRules) {
  TapRow row;
  row.style = rowRoundIcon;
  row.fill = Opaque(0x336699);
  // An opaque fill moves 22% towards the text colour: red goes from 51 to 93, as 51 + 193 x 0.22 +
  // 0.5 is cut to a whole number. A translucent fill keeps its colour and gets alpha 210 instead.
  EXPECT_EQ(row.colorsAt(1).fill, mix(Opaque(0x336699), colorText, 0.22f));
  row.fill = WithAlpha(0x336699, 100);
  EXPECT_EQ(row.colorsAt(1).fill, WithAlpha(0x336699, 210));
  row.ink = Opaque(0x010101);
  EXPECT_EQ(row.colorsAt(0).text, Opaque(0x010101));
  row.style = rowIcon;
  row.hoverFill = WithAlpha(0xFF0000, 40);
  EXPECT_EQ(row.colorsAt(1).fill, WithAlpha(0xFF0000, 40));
  row.style = rowField;
  row.selected = true;
  EXPECT_EQ(row.colorsAt(0).border, WithAlpha(0xFFB000, 153));
  row.style = rowCompact;
  row.accent = true;
  row.danger = true;
  EXPECT_EQ(row.colorsAt(0).text, colorDanger);  // later rules win
  row.style = 42;  // unknown styles draw nothing
  EXPECT_EQ(row.colorsAt(1).fill, kTransparent);
  EXPECT_EQ(row.colorsAt(1).text, kTransparent);
  row.style = rowOption;
  row.disabled = true;
  EXPECT_EQ(row.colorsAt(1).fill, kTransparent);
}

TEST(TapRow, LongTextIsCutWithAnEllipsis) {
  ShownRow s(rowList, {120, 32});
  s.row->SetText("A very long chat title that cannot fit in the row");
  const QString shown = s.row->rendered().main.text;
  EXPECT_TRUE(shown.endsWith("…"));
  EXPECT_LE(s.row->rendered().main.size.width(), 120 - 20);
}

TEST(TapRow, HalfAlphaHalvesTheBackgroundAndRoundsTextOpacityToFifths) {
  ShownRow s(rowPrimary);
  s.row->alpha = 0.5f;
  s.row->refresh();
  // 255 x 0.5 is 127.5, cut to 127. Text opacity goes to the nearest fifth instead, so 0.5 becomes
  // 0.6 and gives 153.
  EXPECT_EQ(s.row->rendered().fill.a, 127);
  EXPECT_EQ(s.row->rendered().main.color.a, 153);  // 0.6 of 255
  s.row->alpha = 0;
  s.row->refresh();
  QImage img = uitest::Render(*s.row);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ASSERT_EQ(qAlpha(img.pixel(x, y)), 0);
}

TEST(TapRow, IconAfterPlacement) {
  ShownRow menu(rowMenu);
  menu.row->icon = icon("chevron");
  menu.row->iconAfter = true;
  menu.row->refresh();
  // In a menu row the icon sits against the right padding, at 212; in a compact row it directly
  // follows the text.
  EXPECT_EQ(menu.row->rendered().iconRect.x(), 240 - 10 - 18);
  ShownRow compact(rowCompact);
  compact.row->icon = icon("chevron");
  compact.row->iconAfter = true;
  compact.row->refresh();
  const auto& r = compact.row->rendered();
  EXPECT_FLOAT_EQ(float(r.iconRect.x()), 7 + float(r.main.size.width()) + 7);
  EXPECT_EQ(r.iconTint, colorMuted);
  EXPECT_EQ(r.main.pos.x(), 7);
  // Without iconAfter the icon leads and the text follows it.
  compact.row->iconAfter = false;
  compact.row->refresh();
  EXPECT_EQ(compact.row->rendered().iconRect.x(), 7);
  EXPECT_EQ(compact.row->rendered().main.pos.x(), 7 + 7 + 16);
}

TEST(TapRow, QuickHoverReversesFromTheCurrentLevel) {
  uitest::ManualClock clock;
  ShownRow s(rowList);
  s.Enter();
  clock.Advance(40ms);
  const float up = s.row->hover;
  EXPECT_GT(up, 0);
  EXPECT_LT(up, 1);
  s.Leave();
  clock.Advance(1ms);
  // One millisecond after leaving, the level must be just below where it stood. A fall that began
  // at 1 would fail the upper bound, and a jump to 0 the lower one.
  EXPECT_GT(s.row->hover, 0.9f * up);
  EXPECT_LE(s.row->hover, up);
  clock.Run(200ms);
  EXPECT_EQ(s.row->hover, 0);
}

TEST(TapRow, FadeRowAnimatesOpacity) {
  uitest::ManualClock clock;
  ShownRow s(rowCompact);
  // Declared after the row, so it is destroyed first and the animation is gone before the row it
  // changes.
  std::unique_ptr<Animation> slot;
  s.row->alpha = 0;
  fadeRow(*s.row, slot, 1);
  clock.Advance(70ms);
  // Halfway through the 140 ms a linear fade would stand at exactly 0.5; ease-out must already be
  // beyond it.
  EXPECT_GT(s.row->alpha, 0.5f);
  EXPECT_LT(s.row->alpha, 1);
  fadeRow(*s.row, slot, 0);  // reverses from where it is
  clock.Run(140ms);
  EXPECT_EQ(s.row->alpha, 0);
}

}  // namespace
}  // namespace corvel::ui::kit
