/*
 * Pins down the kit's look and helpers by asserting exact values: palette colours and sizes, font
 * lookup, easing curves, text cutting and icons. Most tests build their own Theme from an explicit
 * font set, so they don't depend on the fonts a machine has. The FontFolder tests work on real
 * files, either the installed ones or copies in a temporary folder. The tint tests go from an icon
 * to a generated colour name and back through the shared Theme::Get() instance.
 */
#include "ui/kit/theme.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ui/kit/easing.h"
#include "ui/kit/icons.h"
#include "ui/kit/measure.h"
#include "ui/kit/primitives.h"

namespace corvel::ui::kit {
namespace {

TEST(Theme, ColorNamesResolveToThePalette) {
  Theme theme({});
  struct Case {
    const char* name;
    Rgba want;
  } cases[] = {
      {"background", Opaque(0x121212)},       {"headerBackground", Opaque(0x0C0C0C)},
      {"overlayBackground", Opaque(0x1A1A1A)}, {"disabledButton", Opaque(0x1A1A1A)},
      {"warning", Opaque(0xFFB000)},          {"primary", Opaque(0xFFB000)},
      {"hyperlink", Opaque(0xFFB000)},        {"foregroundOnPrimary", Opaque(0x111111)},
      {"foregroundOnSuccess", Opaque(0x111111)}, {"foregroundOnWarning", Opaque(0x111111)},
      {"foregroundOnError", Opaque(0x111111)}, {"hover", WithAlpha(0xFFFFFF, 12)},
      {"focus", WithAlpha(0xFFB000, 42)},     {"selection", WithAlpha(0xFFB000, 64)},
      {"placeholder", Opaque(0x6C6C6C)},      {"scrollBarBackground", kTransparent},
      {"separator", Opaque(0x1E1E1E)},        {"error", Opaque(0xE86A5F)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(theme.Color(c.name), c.want) << c.name;
    // The one dark look: a light preference changes nothing.
    EXPECT_EQ(theme.Color(c.name, Variant::Light), c.want) << c.name;
  }
}

TEST(Theme, UnknownNamesFallBackToTheBaseThemesDarkColour) {
  // The stub answers differently for Dark and Light, so the result shows which variant the theme
  // asked its base for.
  struct Base : BaseTheme {
    Rgba Color(std::string_view name, Variant v) const override {
      return v == Variant::Dark ? Opaque(0x010203) : Opaque(0xFFFFFF);
    }
    float Size(std::string_view) const override { return 99; }
  };
  Theme theme({}, std::make_shared<Base>());
  // Light is requested but the Dark answer comes back, because the theme passes unknown names on
  // with the dark variant.
  EXPECT_EQ(theme.Color("someLaterName", Variant::Light), Opaque(0x010203));
  EXPECT_EQ(theme.Size("text"), 14);
  EXPECT_EQ(theme.Size("inputRadius"), 8);
  EXPECT_EQ(theme.Size("selectionRadius"), 3);
  // Only names the theme has no size for reach the base; the three above would read 99 too if it
  // were asked first.
  EXPECT_EQ(theme.Size("somethingElse"), 99);
}

TEST(Theme, TintNamesAreNumberedAndAnsweredInEveryVariant) {
  Theme theme({});
  Rgba half = WithAlpha(0x336699, 128);
  // Numbers follow the order of first use, and asking again for a colour returns its existing
  // name. The alpha of 128 belongs to the colour and is still there when the name is resolved
  // below.
  EXPECT_EQ(theme.TintName(half), "corvel-tint-0");
  EXPECT_EQ(theme.TintName(Opaque(0x112233)), "corvel-tint-1");
  EXPECT_EQ(theme.TintName(half), "corvel-tint-0");
  EXPECT_EQ(theme.Color("corvel-tint-0", Variant::Light), half);
}

TEST(Theme, MixRoundsHalvesUp) {
  // Halfway between 0x8C and 0xF4 is (140 + 244) / 2 = 192, which is 0xC0.
  EXPECT_EQ(mix(colorMuted, colorText, 0.5f), Opaque(0xC0C0C0));
  EXPECT_EQ(mix(colorBorder, colorBorderHover, 0), colorBorder);
  EXPECT_EQ(mix(colorBorder, colorBorderHover, 1), colorBorderHover);
  // Colour channels and alpha are mixed separately: half of 255 is 127.5 and rounds up to 128
  // (0x80), while half of the alpha 12 is 6.
  EXPECT_EQ(mix(kTransparent, colorHover, 0.5f), WithAlpha(0x808080, 6));
}

class FontFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("corvel-fonts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Folder strings end in a slash, as in the other paths given to LoadThemeFonts here.
  std::string Folder(const char* name) const { return (dir_ / name).string() + "/"; }
  // Needs the Inter package on the machine. copy_file throws if the source is missing or the
  // target already exists, which fails the test.
  void Copy(const char* file, const char* folder) {
    std::filesystem::copy_file("/usr/share/fonts/opentype/inter/" + std::string(file), dir_ / folder / file);
  }
  std::filesystem::path dir_;
};

TEST_F(FontFolder, DebianInterIsFoundInTheFirstFolder) {
  ThemeFonts fonts = LoadThemeFonts(FontFolders());
  ASSERT_EQ(fonts.size(), 4u) << "fonts-inter is installed by scripts/install-deps";
  // The bold slots are filled by the semi-bold files.
  EXPECT_EQ(fonts["bold"].name, "Inter-SemiBold.otf");
  EXPECT_EQ(fonts["boldItalic"].name, "Inter-SemiBoldItalic.otf");
  Theme theme(fonts);
  // QFontInfo reports the font Qt really matched, not the one requested, so this also proves that
  // the file was registered.
  EXPECT_EQ(QFontInfo(theme.Font(TextStyle{}, 14)).family(), "Inter");
  // Monospace text always uses the base font.
  EXPECT_NE(QFontInfo(theme.Font(TextStyle{.monospace = true}, 14)).family(), "Inter");
  EXPECT_EQ(theme.FontFor(TextStyle{.monospace = true}), nullptr);
}

TEST_F(FontFolder, OnlyTheFilesFoundAreUsedAndTheFirstFolderWins) {
  Copy("Inter-SemiBold.otf", "b");
  Copy("Inter-Regular.otf", "b");
  // These five bytes are no font; they only mark which folder the regular file was read from,
  // since "b" holds a real one under the same name.
  std::ofstream(dir_ / "a" / "Inter-Regular.otf") << "first";
  // The folder "missing" is never created, so a search path that doesn't exist has to be passed
  // over.
  Theme theme(LoadThemeFonts({Folder("a"), Folder("b"), Folder("missing")}));
  ASSERT_NE(theme.FontFor(TextStyle{.bold = true}), nullptr);
  EXPECT_EQ(theme.FontFor(TextStyle{.bold = true})->name, "Inter-SemiBold.otf");
  EXPECT_EQ(theme.FontFor(TextStyle{})->bytes, "first");
  EXPECT_EQ(theme.FontFor(TextStyle{.italic = true}), nullptr);
  // A missing bold italic yields null; the bold face that was found does not stand in for it.
  EXPECT_EQ(theme.FontFor(TextStyle{.bold = true, .italic = true}), nullptr);
}

TEST(Theme, NoInterFilesMeansTheDefaultFont) {
  Theme theme(LoadThemeFonts({"/nonexistent/"}));
  EXPECT_EQ(theme.FontFor(TextStyle{}), nullptr);
  EXPECT_EQ(theme.Font(TextStyle{}, 14).family(), QFont().family());
  EXPECT_EQ(theme.Font(TextStyle{}, 14).pixelSize(), 14);
}

TEST(Easing, CurvesAtSamplePoints) {
  // The curve is 1 - (1 - t)^5, so at one half it gives 1 - 0.03125 = 0.96875.
  EXPECT_FLOAT_EQ(easeOutQuint(0.5f), 0.96875f);
  EXPECT_FLOAT_EQ(easeOutQuint(0), 0);
  EXPECT_FLOAT_EQ(easeOutQuint(1), 1);
  for (const CubicBezier* c : {&easeStandard, &easeInOut, &easeBack}) {
    // Exact comparison is intended: the ends must be hit precisely, and input outside 0 to 1 is
    // held at the nearer end.
    EXPECT_EQ((*c)(0), 0.0);
    EXPECT_EQ((*c)(1), 1.0);
    EXPECT_EQ((*c)(-0.5), 0.0);
    EXPECT_EQ((*c)(1.5), 1.0);
  }
  EXPECT_NEAR(easeInOut(0.5), 0.5, 1e-6);  // symmetric
  double peak = 0;
  // easeBack overshoots its target before settling, so its highest sample in steps of 0.01 must
  // lie about a tenth above 1.
  for (int i = 1; i < 100; ++i) peak = std::max(peak, easeBack(i / 100.0));
  EXPECT_GT(peak, 1.09);
  EXPECT_LT(peak, 1.11);
  EXPECT_NEAR(easeStandard(0.5), 0.8024033877399112, 1e-4);
  // These three are quadratic: 1 - 0.5^2 = 0.75, 0.5^2 = 0.25, and for the two halves 2 * 0.25^2 =
  // 0.125 and 1 - 0.125 = 0.875.
  EXPECT_DOUBLE_EQ(curveEaseOut(0.5), 0.75);
  EXPECT_DOUBLE_EQ(curveEaseIn(0.5), 0.25);
  EXPECT_DOUBLE_EQ(curveEaseInOut(0.25), 0.125);
  EXPECT_DOUBLE_EQ(curveEaseInOut(0.75), 0.875);
}

TEST(FitText, CutsWholeCharactersWithAnEllipsis) {
  TextStyle plain;
  EXPECT_EQ(fitText("short", plain, 14, 1000), "short");
  // A width of 0 means no limit, whereas a width too small for any character leaves just the
  // ellipsis.
  EXPECT_EQ(fitText("anything", plain, 14, 0), "anything");
  EXPECT_EQ(fitText("wide text here", plain, 14, 2), "…");
  // Length is capped apart from width: even with room to spare, 601 characters become the first
  // 600 and an ellipsis.
  QString long601(601, QChar('a'));
  EXPECT_EQ(fitText(long601, plain, 14, 1e9), QString(600, QChar('a')) + "…");
  // Multi-byte characters and a surrogate pair are never split.
  QString multi = QString::fromUtf8("ääääääääääääääääääää😀😀😀😀");
  // The limit is the measured width of the expected answer, so a text that fits exactly must be
  // accepted.
  float width = float(textSize(QString::fromUtf8("äääää…"), plain, 14).width());
  QString cut = fitText(multi, plain, 14, width);
  EXPECT_TRUE(cut.endsWith("…"));
  EXPECT_EQ(cut, QString::fromUtf8("äääää…"));
  QString emoji = QString::fromUtf8("😀😀😀😀😀😀😀😀😀😀😀😀");
  QString cutEmoji = fitText(emoji, plain, 14, float(textSize(emoji, plain, 14).width() / 2));
  EXPECT_TRUE(cutEmoji.endsWith("…"));
  // Each emoji is two UTF-16 units, both surrogates. With the ellipsis chopped off, an even number
  // of them means no pair was cut in half.
  for (QChar c : cutEmoji.chopped(1)) EXPECT_TRUE(c.isSurrogate());
  EXPECT_EQ(cutEmoji.chopped(1).size() % 2, 0);
}

TEST(Icons, SetHasEveryIconInTheKitsStyle) {
  const auto& set = iconSet();
  ASSERT_EQ(set.size(), 34u);
  EXPECT_EQ(set.front()->name, "corvel-browser.svg");
  EXPECT_EQ(set.back()->name, "corvel-stop.svg");
  for (const auto& ic : set) {
    EXPECT_TRUE(ic->svg.contains("viewBox=\"0 0 16 16\"")) << ic->name.toStdString();
    // Tinting replaces this word, so an icon without it would keep its own colour.
    EXPECT_TRUE(ic->svg.contains("currentColor")) << ic->name.toStdString();
    // Every icon draws something (zero-length round-capped strokes would not).
    QImage img = iconImage(ic, 32);
    // Counts pixels that are more than half opaque, which leaves out faint antialiased edges.
    int inked = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) inked += qAlpha(img.pixel(x, y)) > 128;
    EXPECT_GT(inked, 12) << ic->name.toStdString();
  }
  EXPECT_TRUE(icon("more")->svg.contains("stroke-width=\"3.1\""));
  EXPECT_TRUE(icon("plus")->svg.contains("stroke-width=\"1.8\""));
  EXPECT_TRUE(icon("send")->svg.contains("stroke-width=\"2\""));
  for (const char* name : {"folder", "computer", "contentAdd", "settings"}) {
    ASSERT_NE(toolkitIcon(name), nullptr) << name;
  }
  EXPECT_EQ(icon("nope"), nullptr);
}

TEST(Icons, OwnIconsTintByRewritingTheirColourAndAreCached) {
  IconPtr check = icon("check");
  IconPtr a = tinted(check, colorAccent);
  IconPtr b = tinted(check, WithAlpha(0xFFB000, 10));  // alpha makes no difference
  // Compares pointers: the second call must return the same cached object, keyed without the
  // alpha.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->name, "corvel-check.svg#ffb000.svg");
  EXPECT_TRUE(a->svg.contains("#ffb000"));
  EXPECT_FALSE(a->svg.contains("currentColor"));
  // The dot's disc is filled in currentColor, so its fill takes the tint.
  EXPECT_TRUE(tinted(icon("dot"), colorSuccess)->svg.contains("fill=\"#7fc88f\""));
  QImage img = iconImage(tinted(icon("dot"), colorSuccess), 32);
  // The centre must have the tint colour, while the corner below stays transparent because the
  // disc doesn't reach it.
  EXPECT_EQ(QColor(img.pixel(16, 16)), colorSuccess.q());
  EXPECT_EQ(qAlpha(img.pixel(1, 1)), 0);
}

TEST(Icons, ToolkitIconsShareGeneratedColourNames) {
  Rgba half = WithAlpha(0x4080C0, 128);
  IconPtr folder = tinted(toolkitIcon("folder"), half);
  IconPtr computer = tinted(toolkitIcon("computer"), half);
  ASSERT_FALSE(folder->themeColor.isEmpty());
  EXPECT_TRUE(folder->themeColor.startsWith("corvel-tint-"));
  // One generated name serves every icon tinted with the same colour.
  EXPECT_EQ(folder->themeColor, computer->themeColor);
  EXPECT_EQ(Theme::Get().Color(folder->themeColor.toStdString()), half);  // alpha kept
  EXPECT_EQ(tinted(toolkitIcon("folder"), half), folder);
}

TEST(Icons, WorkStates) {
  EXPECT_EQ(workStates().size(), 12u);
  EXPECT_TRUE(isWorkState("compact"));
  EXPECT_TRUE(isWorkState("approval"));
  EXPECT_FALSE(isWorkState("error"));
  EXPECT_FALSE(isWorkState("brand"));
}

}  // namespace
}  // namespace corvel::ui::kit
