/*
 * Checks the building blocks by their geometry and by single pixels of rendered images, and the
 * theme by its colours and by what it installs into the application. Expected sizes follow from
 * the numbers passed in, while text sizes only get lower bounds. The last test changes
 * application-wide palette, style and font, which stay changed for whatever runs after it in the
 * same process.
 */
#include "ui/kit/primitives.h"

#include <QApplication>
#include <QLabel>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/golden.h"

namespace corvel::ui::kit {
namespace {

TEST(Surface, PadsItsContentOnEverySideAndDrawsFillAndStroke) {
  auto* content = new TapArea([] {});
  Surface surface(content, colorCode, colorBorder, 8, 12);
  // The tap area asks for no room, so only the padding is left: 2 * 12 = 24 each way.
  EXPECT_EQ(surface.minSize(), QSizeF(24, 24));
  surface.resize(200, 100);
  QImage img = uitest::Render(surface);  // delivers the pending resize
  // 200 - 24 = 176 and 100 - 24 = 76.
  EXPECT_EQ(content->geometry(), QRect(12, 12, 176, 76));
  // The content draws nothing, so the fill shows through in the middle.
  EXPECT_EQ(QColor(img.pixel(100, 50)), colorCode.q());
  EXPECT_EQ(QColor(img.pixel(100, 0)), colorBorder.q()) << "1-unit stroke on the edge";
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << "rounded corner";
  Surface bare(new QWidget, colorSurface, std::nullopt, 0, 0);
  bare.resize(20, 20);
  // Without a stroke there is no half-unit inset, so the fill reaches the outermost pixel column.
  EXPECT_EQ(QColor(uitest::Render(bare).pixel(0, 10)), colorSurface.q()) << "no stroke";
}

TEST(TapArea, TapsCallOnTapAndItDrawsNothing) {
  int taps = 0;
  QWidget window;
  window.resize(100, 100);
  auto* area = new TapArea([&] { ++taps; }, &window);
  area->setGeometry(10, 10, 50, 50);
  window.show();
  QTest::mouseClick(area, Qt::LeftButton);
  // A right click must not count as a tap.
  QTest::mouseClick(area, Qt::RightButton);
  EXPECT_EQ(taps, 1);
  QImage img = uitest::Render(*area);
  EXPECT_EQ(qAlpha(img.pixel(25, 25)), 0);
}

TEST(TextLine, SizedToItsText) {
  TextObject t = textLine("Hello", colorMuted, 12);
  EXPECT_EQ(t.color, colorMuted);
  EXPECT_EQ(t.textSize, 12);
  EXPECT_FALSE(t.style.bold);
  EXPECT_GT(t.size.width(), 10);
  EXPECT_GT(t.size.height(), 12);
}

TEST(Theme, OverridesForSingleContainers) {
  const Theme& theme = Theme::Get();
  BareInputTheme bare(theme);
  EXPECT_EQ(bare.Color("inputBackground"), kTransparent);
  EXPECT_EQ(bare.Color("inputBorder"), kTransparent);
  // Colours that the override does not name come from the theme it wraps.
  EXPECT_EQ(bare.Color("foreground"), colorText);
  FlatScrollTheme flat(theme);
  EXPECT_EQ(flat.Color("shadow"), kTransparent);
  EXPECT_EQ(flat.Color("scrollBar"), WithAlpha(0xFFFFFF, 48));
}

TEST(Theme, QtsOwnWidgetsFollowTheTheme) {
  InstallTheme(*qApp);
  const QPalette p = QApplication::palette();
  EXPECT_EQ(p.color(QPalette::Window), colorBackground.q());
  EXPECT_EQ(p.color(QPalette::Text), colorText.q());
  EXPECT_EQ(p.color(QPalette::Highlight), WithAlpha(0xFFB000, 64).q());
  EXPECT_EQ(QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent), 6);
  EXPECT_EQ(QApplication::font().pixelSize(), 14);
  EXPECT_EQ(QFontInfo(QApplication::font()).family(), "Inter");
}

}  // namespace
}  // namespace corvel::ui::kit
