/*
 * Answers colours, sizes and fonts by name and carries them over to Qt's own widgets.
 * `Theme::Get()` reads the font files once; after that a lookup goes through the theme's own
 * tables and falls back on the base theme, while fonts are registered with Qt on first use and
 * cached. `InstallTheme` copies the colours into a palette and sets the application font, whereas
 * `KitStyle` asks the theme again each time it draws a scroll bar. The two small wrapper themes
 * override a few names and pass the others on.
 */
#include "ui/kit/theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QPalette>
#include <QWidget>
#include <QPainter>
#include <QPen>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionComplex>
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace corvel::ui::kit {

namespace {

// `name` is a view that owns nothing; the entries point at string literals, which live as long as
// the program. Tables are scanned from the top, so with a repeated name the first entry would win.
struct NamedColor {
  std::string_view name;
  Rgba color;
};

// Theme colour names answered by the palette, and the fixed theme-only colours.
constexpr std::array kThemeColors = {
    NamedColor{"background", colorBackground},
    NamedColor{"headerBackground", colorSidebar},
    NamedColor{"disabledButton", colorSurface},
    NamedColor{"overlayBackground", colorSurface},
    NamedColor{"menuBackground", colorMenu},
    NamedColor{"button", colorButton},
    NamedColor{"inputBackground", colorInput},
    NamedColor{"inputBorder", colorBorder},
    NamedColor{"separator", colorDivider},
    NamedColor{"foreground", colorText},
    NamedColor{"disabled", colorFaint},
    NamedColor{"primary", colorAccent},
    NamedColor{"hyperlink", colorAccent},
    NamedColor{"warning", colorAccent},
    NamedColor{"foregroundOnPrimary", colorOnAccent},
    NamedColor{"foregroundOnSuccess", colorOnAccent},
    NamedColor{"foregroundOnWarning", colorOnAccent},
    NamedColor{"foregroundOnError", colorOnAccent},
    NamedColor{"hover", colorHover},
    NamedColor{"error", colorDanger},
    NamedColor{"success", colorSuccess},
    NamedColor{"focus", WithAlpha(0xFFB000, 42)},
    NamedColor{"selection", WithAlpha(0xFFB000, 64)},
    NamedColor{"pressed", WithAlpha(0xFFFFFF, 26)},
    NamedColor{"scrollBar", WithAlpha(0xFFFFFF, 48)},
    NamedColor{"shadow", WithAlpha(0x000000, 48)},
    NamedColor{"placeholder", Opaque(0x6C6C6C)},
    NamedColor{"scrollBarBackground", kTransparent},
};

// Sizes have their own set of names: "scrollBar", "separator" and "inputBorder" each name both a
// colour and a size.
struct NamedSize {
  std::string_view name;
  float size;
};

constexpr std::array kThemeSizes = {
    NamedSize{"text", 14},        NamedSize{"headingText", 18},   NamedSize{"subHeadingText", 15},
    NamedSize{"helperText", 12},  NamedSize{"iconInline", 18},    NamedSize{"padding", 4},
    NamedSize{"innerPadding", 8}, NamedSize{"lineSpacing", 4},    NamedSize{"scrollBar", 6},
    NamedSize{"scrollBarSmall", 3}, NamedSize{"separator", 1},    NamedSize{"inputBorder", 1},
    NamedSize{"inputRadius", 8},  NamedSize{"selectionRadius", 3},
};

// The keys must match what `Theme::StyleKey` returns, or a loaded font is never found. Bold styles
// use the SemiBold files, which is why `Theme::Font` asks for the DemiBold weight.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFontFiles = {{
    {"regular", "Inter-Regular.otf"},
    {"bold", "Inter-SemiBold.otf"},
    {"italic", "Inter-Italic.otf"},
    {"boldItalic", "Inter-SemiBoldItalic.otf"},
}};

std::optional<QByteArray> ReadWhole(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.readAll();
  // `readAll` returns what it got even when reading fails partway, so the error state is checked
  // to keep a cut-off font from being used.
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

// Qt's own widgets in the kit's sizes: thin scroll bars, the theme's radius.
class KitStyle : public QProxyStyle {
 public:
  // The proxy style takes ownership of the Fusion style, which handles whatever is not overridden
  // below.
  KitStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_ScrollBarExtent) return int(Theme::Get().Size("scrollBar"));
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
  // Scroll bars are a rounded handle in "scrollBar" on a "scrollBarBackground"
  // groove, without arrows or gradients.
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    if (control != CC_ScrollBar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    const Theme& theme = Theme::Get();
    const Rgba groove = theme.Color("scrollBarBackground");
    // The table gives the groove alpha 0, so nothing is filled and the background shows through; a
    // visible colour there would be painted.
    if (groove.a != 0) painter->fillRect(option->rect, groove.q());
    const QRectF handle = subControlRect(CC_ScrollBar, option, SC_ScrollBarSlider, widget);
    if (handle.isEmpty()) return;
    // Half the shorter side rounds the ends fully in either direction: a handle 6 wide and 40 tall
    // gets radius 3.
    const double radius = std::min(handle.width(), handle.height()) / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(theme.Color("scrollBar").q());
    painter->drawRoundedRect(handle, radius, radius);
    painter->restore();
  }
  // A tab's close button is a thin cross in the muted ink, brighter on a
  // hover circle, as the kit's own close glyphs are drawn.
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (element != PE_IndicatorTabClose) return QProxyStyle::drawPrimitive(element, option, painter, widget);
    const bool hover = (option->state & State_MouseOver) != 0;
    // One pixel is taken off each side, which keeps the smoothed edge of the hover circle inside
    // the button.
    const QRectF box = QRectF(option->rect).adjusted(1, 1, -1, -1);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (hover) {
      painter->setPen(Qt::NoPen);
      painter->setBrush(colorHover.q());
      painter->drawEllipse(box);
    }
    // Measured from the centre along each axis: a 16 pixel button leaves a box of 14 and an arm of
    // about 3.1.
    const double arm = std::min(box.width(), box.height()) * 0.22;
    const QPointF c = box.center();
    // Must come after the hover circle, which has switched the pen off.
    painter->setPen(QPen((hover ? colorText : colorMuted).q(), 1.4, Qt::SolidLine, Qt::RoundCap));
    painter->drawLine(c + QPointF(-arm, -arm), c + QPointF(arm, arm));
    painter->drawLine(c + QPointF(-arm, arm), c + QPointF(arm, -arm));
    painter->restore();
  }
};

}  // namespace

std::string Rgba::Hex() const {
  // Exactly `#`, six digits and the closing null. `colorAccent` gives "#ffb000".
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

Rgba mix(Rgba a, Rgba b, float t) {
  auto ch = [t](uint8_t x, uint8_t y) {
    // Works in float so that a falling channel can go negative in the difference; adding 0.5
    // before the cut rounds to nearest. 42 to 85 at 0.5 gives 64. Keep `t` within 0..1, so that
    // the result fits the byte.
    return uint8_t(float(x) + (float(y) - float(x)) * t + 0.5f);
  };
  return {ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b), ch(a.a, b.a)};
}

// Each folder ends in a slash because the file name is appended directly.
const std::vector<std::string>& FontFolders() {
  static const std::vector<std::string> folders = {
      "/usr/share/fonts/opentype/inter/", "/usr/share/fonts/inter/", "/usr/local/share/fonts/"};
  return folders;
}

// The folder search starts over for each style, so the four styles may come from different
// folders, and one missing file does not hold back the others.
ThemeFonts LoadThemeFonts(const std::vector<std::string>& folders) {
  ThemeFonts fonts;
  for (auto [key, file] : kFontFiles) {
    for (const auto& folder : folders) {
      if (auto bytes = ReadWhole(folder + std::string(file))) {
        fonts[std::string(key)] = FontResource{QString::fromUtf8(file.data(), qsizetype(file.size())), *bytes};
        break;
      }
    }
  }
  return fonts;
}

// Last stop of a colour lookup: a name nobody knows comes out transparent, so it draws nothing
// rather than failing.
Rgba BaseTheme::Color(std::string_view, Variant) const { return kTransparent; }

float BaseTheme::Size(std::string_view) const { return 0; }

// Sets family, weight and slant only; `Theme::Font` adds pixel size and underline afterwards.
// Symbol text gets the default font here.
QFont BaseTheme::Font(const TextStyle& style) const {
  QFont font = style.monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  if (style.bold) font.setWeight(QFont::Bold);
  font.setItalic(style.italic);
  return font;
}

// `base` must not be null, since the lookups call it without a check.
Theme::Theme(ThemeFonts fonts, std::shared_ptr<const BaseTheme> base)
    : fonts_(std::move(fonts)), base_(std::move(base)) {}

Theme& Theme::Get() {
  static Theme theme(LoadThemeFonts(FontFolders()));
  return theme;
}

// The requested variant is ignored and the base is asked for its dark colour, so the look stays
// dark throughout.
Rgba Theme::Color(std::string_view name, Variant) const {
  if (auto it = tintColors_.find(name); it != tintColors_.end()) return it->second;
  for (const auto& c : kThemeColors) {
    if (c.name == name) return c.color;
  }
  return base_->Color(name, Variant::Dark);
}

float Theme::Size(std::string_view name) const {
  for (const auto& s : kThemeSizes) {
    if (s.name == name) return s.size;
  }
  return base_->Size(name);
}

// Both flags together must be tested before either alone, or bold italic text would end up as
// "bold".
std::string Theme::StyleKey(const TextStyle& style) {
  if (style.monospace || style.symbol) return {};
  if (style.bold && style.italic) return "boldItalic";
  if (style.bold) return "bold";
  if (style.italic) return "italic";
  return "regular";
}

// The pointer leads into `fonts_`, which is filled by the constructor and not changed afterwards,
// so it stays valid as long as the theme.
const FontResource* Theme::FontFor(const TextStyle& style) const {
  std::string key = StyleKey(style);
  if (key.empty()) return nullptr;
  auto it = fonts_.find(key);
  return it == fonts_.end() ? nullptr : &it->second;
}

QFont Theme::Font(const TextStyle& style, float size) const {
  // Rounds to whole pixels, 13.5 to 14, and never below 1, because Qt does not accept a pixel size
  // of zero.
  const int pixels = std::max(1, int(size + 0.5f));
  const FontResource* res = FontFor(style);
  // Held to the end, since this const method fills both `families_` and `fontCache_`.
  std::lock_guard lock(familiesLock_);
  // Monospace and symbol styles have no key; they share the base font's entry.
  auto cacheKey = std::make_tuple(res ? StyleKey(style)
                                      : std::string(style.monospace ? "mono" : "base") + (style.bold ? "b" : "") +
                                            (style.italic ? "i" : ""),
                                  pixels, style.underline);
  if (auto hit = fontCache_.find(cacheKey); hit != fontCache_.end()) return hit->second;
  QFont font;
  if (res) {
    std::string key = StyleKey(style);
    auto it = families_.find(key);
    if (it == families_.end()) {
      // Done once per style key, not per size, so the same bytes are not registered again for each
      // new pixel size.
      int id = QFontDatabase::addApplicationFontFromData(res->bytes);
      QString family = id >= 0 ? QFontDatabase::applicationFontFamilies(id).value(0) : QString();
      // A failed registration is stored as an empty family. Later calls then go straight to the
      // base font instead of trying again.
      it = families_.emplace(key, family).first;
    }
    if (it->second.isEmpty()) {
      font = base_->Font(style);
    } else {
      font = QFont(it->second);
      font.setWeight(style.bold ? QFont::DemiBold : QFont::Normal);
      font.setItalic(style.italic);
    }
  } else {
    font = base_->Font(style);
  }
  // Applied last on every path, so it replaces whatever size the base font came with.
  font.setPixelSize(pixels);
  font.setUnderline(style.underline);
  fontCache_.emplace(cacheKey, font);
  return font;
}

// The comparison includes alpha, so one colour at two opacities gets two names. Entries are never
// removed, which keeps a name valid once handed out.
QString Theme::TintName(Rgba color) {
  for (const auto& [c, name] : tintNames_) {
    if (c == color) return name;
  }
  // The number is the count before the new entry is added: the first colour becomes
  // "corvel-tint-0", the next one "corvel-tint-1".
  QString name = QStringLiteral("corvel-tint-%1").arg(tintNames_.size());
  tintNames_.emplace_back(color, name);
  // The second half of the pair: `Theme::Color` looks here, so without this line the new name
  // would not resolve to its colour.
  tintColors_[name.toStdString()] = color;
  return name;
}

// Clears the two names that would draw a box around the entry. The wrapped theme is held by
// reference and must outlive this object, as with `FlatScrollTheme`.
Rgba BareInputTheme::Color(std::string_view name, Variant variant) const {
  if (name == "inputBackground" || name == "inputBorder") return kTransparent;
  return inner_.Color(name, variant);
}

Rgba FlatScrollTheme::Color(std::string_view name, Variant variant) const {
  if (name == "shadow") return kTransparent;
  return inner_.Color(name, variant);
}

void InstallTheme(QApplication& app) {
  const Theme& theme = Theme::Get();
  // The application takes ownership of the style.
  app.setStyle(new KitStyle);
  QPalette p;
  // Without a group, `setColor` writes the active, inactive and disabled colours alike.
  auto set = [&](QPalette::ColorRole role, std::string_view name) { p.setColor(role, theme.Color(name).q()); };
  set(QPalette::Window, "background");
  set(QPalette::WindowText, "foreground");
  set(QPalette::Base, "inputBackground");
  set(QPalette::AlternateBase, "background");
  set(QPalette::Text, "foreground");
  set(QPalette::Button, "button");
  set(QPalette::ButtonText, "foreground");
  set(QPalette::Highlight, "selection");
  set(QPalette::HighlightedText, "foreground");
  set(QPalette::Link, "hyperlink");
  set(QPalette::ToolTipBase, "button");
  set(QPalette::ToolTipText, "foreground");
  set(QPalette::PlaceholderText, "placeholder");
  set(QPalette::Mid, "inputBorder");
  set(QPalette::Dark, "separator");
  // Has to follow the general settings, which would otherwise overwrite the faint disabled text
  // with the normal foreground.
  p.setColor(QPalette::Disabled, QPalette::Text, theme.Color("disabled").q());
  p.setColor(QPalette::Disabled, QPalette::WindowText, theme.Color("disabled").q());
  p.setColor(QPalette::Disabled, QPalette::ButtonText, theme.Color("disabled").q());
  app.setPalette(p);
  app.setFont(theme.Font(TextStyle{}, theme.Size("text")));
}

void SetTextColor(QWidget* w, Rgba color) {
  // Starts from the widget's current palette so that its other roles keep their colours. The new
  // colour applies to the disabled state too, so such a label does not turn faint when disabled.
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, color.q());
  w->setPalette(pal);
  w->setForegroundRole(QPalette::WindowText);
}

}  // namespace corvel::ui::kit
