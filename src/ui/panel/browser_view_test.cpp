// The browser view's own rules: the dimensions entry, the viewport preset
// of a page's state, which keys reach the page as text or as key presses,
// and the pictures the page's frames become.
#include "ui/panel/browser_view.h"

#include <gtest/gtest.h>

#include <utility>

#include "browser/tab.h"

namespace corvel::ui {
namespace {

TEST(BrowserView, DimensionsSplitAtBlanksCommasAndTimesSigns) {
  struct Case {
    QString text;
    int width, height;
    QString error;
  };
  const std::vector<Case> cases = {
      {"1024x768", 1024, 768, ""},
      {"1024 \u00D7 768", 1024, 768, ""},
      {"1024,768", 1024, 768, ""},
      {"1024   768", 1024, 768, ""},
      {" 1024 ,x\u00D7 768 ", 1024, 768, ""},
      {"1024X768", 0, 0, "Use width \u00D7 height"},
      {"1024", 0, 0, "Use width \u00D7 height"},
      {"1 2 3", 0, 0, "Use width \u00D7 height"},
      {"wide 768", 0, 768, "Use numeric dimensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const Dimensions d = ParseDimensions(c.text);
    EXPECT_EQ(d.error, c.error);
    if (c.error.isEmpty()) {
      EXPECT_EQ(d.width, c.width);
      EXPECT_EQ(d.height, c.height);
    }
  }
}

TEST(BrowserView, ThePresetFollowsTheFlagsAndTheSize) {
  EXPECT_EQ(ViewportPreset({.Width = 390, .Height = 844, .Adaptive = true}), "Adaptive");
  EXPECT_EQ(ViewportPreset({.Width = 390, .Height = 844, .Mobile = true}), "Mobile");
  EXPECT_EQ(ViewportPreset({.Width = 390, .Height = 844}), "Custom");
  EXPECT_EQ(ViewportPreset({.Width = 768, .Height = 1024}), "Tablet");
  EXPECT_EQ(ViewportPreset({.Width = 1280, .Height = 800}), "Desktop");
  EXPECT_EQ(ViewportPreset({.Width = 1000, .Height = 800}), "Custom");
}

TEST(BrowserScreen, TextReachesThePageUnlessAShortcutModifierIsHeld) {
  struct Case {
    QString text;
    Qt::KeyboardModifiers mods;
    bool typed;
  };
  const std::vector<Case> cases = {
      {"a", Qt::NoModifier, true},
      {"A", Qt::ShiftModifier, true},
      {"c", Qt::ControlModifier, false},
      {"x", Qt::AltModifier, false},
      {"x", Qt::MetaModifier, false},
      // AltGr: the group switch of X11, or Control with Alt elsewhere.
      {"@", Qt::GroupSwitchModifier, true},
      {"\u20AC", Qt::ControlModifier | Qt::AltModifier, true},
      {"\u00E9", Qt::NoModifier, true},
      {"\r", Qt::NoModifier, false},
      {"", Qt::NoModifier, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    EXPECT_EQ(BrowserScreen::typesText(c.text, c.mods), c.typed);
  }
  EXPECT_EQ(BrowserScreen::modifierBits(Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier | Qt::ShiftModifier),
            15);
}

TEST(BrowserScreen, TheTablesKeysBecomeDevToolsKeys) {
  auto keyOf = [](int qtKey) {
    const char32_t k = BrowserScreen::namedKey(qtKey);
    if (!k) return std::string();
    return browser::keyEvents(k, 0).front().value("key", "");
  };
  EXPECT_EQ(keyOf(Qt::Key_Up), "ArrowUp");
  EXPECT_EQ(keyOf(Qt::Key_PageDown), "PageDown");
  EXPECT_EQ(keyOf(Qt::Key_Return), "Enter");
  EXPECT_EQ(keyOf(Qt::Key_Enter), "Enter");
  EXPECT_EQ(keyOf(Qt::Key_Backspace), "Backspace");
  EXPECT_EQ(keyOf(Qt::Key_Tab), "Tab");
  EXPECT_EQ(keyOf(Qt::Key_Escape), "Escape");
  EXPECT_EQ(keyOf(Qt::Key_F5), "") << "keys outside the table are not sent";
}

TEST(BrowserLink, FramesBecomeOpaquePicturesDrawnIntoThePictureTheViewGaveBack) {
  // 3 x 2 RGBA pixels; the alpha of a frame means nothing.
  browser::Image frame{3, 2, {}};
  for (int i = 0; i < 6; ++i) {
    frame.rgba.insert(frame.rgba.end(), {std::uint8_t(10 * i), std::uint8_t(100 + i), std::uint8_t(250 - i),
                                         std::uint8_t(40 * i)});
  }
  auto check = [&](const QImage& picture) {
    ASSERT_EQ(picture.format(), QImage::Format_RGB32);
    ASSERT_EQ(picture.size(), QSize(3, 2));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(picture.pixel(i % 3, i / 3), qRgb(10 * i, 100 + i, 250 - i)) << i;
  };
  BrowserLink link;
  link.frame(frame);
  ASSERT_TRUE(link.latest.has_value());
  check(*link.latest);

  // The view shows it, then hands it back when the next frame replaces it:
  // that frame is drawn into the same memory.
  QImage shown = std::exchange(*link.latest, QImage());
  const uchar* memory = shown.constBits();
  link.latest.reset();
  link.spare = std::move(shown);
  link.frame(frame);
  ASSERT_TRUE(link.latest.has_value());
  EXPECT_EQ(link.latest->constBits(), memory);
  check(*link.latest);

  // A picture still held elsewhere (a copy someone kept) is left as it is,
  // and one of another size is not used.
  for (QImage spare : {QImage(*link.latest), QImage(5, 5, QImage::Format_RGB32)}) {
    SCOPED_TRACE(spare.width());
    QImage held = spare;
    held.fill(Qt::black);
    link.latest.reset();
    link.spare = held;
    link.frame(frame);
    ASSERT_TRUE(link.latest.has_value());
    EXPECT_NE(link.latest->constBits(), held.constBits());
    check(*link.latest);
    EXPECT_EQ(held.pixel(0, 0), qRgb(0, 0, 0));
  }
}

}  // namespace
}  // namespace corvel::ui
