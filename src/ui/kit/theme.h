// The desktop's one look: the named palette, the theme that answers colours,
// sizes and fonts by name, two single-container overrides, and `mix`.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

class QApplication;
class QWidget;

namespace corvel::ui::kit {

// A non-premultiplied colour of four 8-bit channels.
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  constexpr bool operator==(const Rgba&) const = default;
  QColor q() const { return QColor(r, g, b, a); }
  // "#rrggbb" in lower case; alpha is left out.
  std::string Hex() const;
};

constexpr Rgba Opaque(uint32_t rgb) { return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255}; }
constexpr Rgba WithAlpha(uint32_t rgb, uint8_t a) { return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), a}; }
constexpr Rgba kTransparent{0, 0, 0, 0};

// c with its alpha multiplied by k (0..1).
constexpr Rgba Scaled(Rgba c, float k) {
  c.a = uint8_t(float(c.a) * k);
  return c;
}

inline constexpr Rgba colorBackground = Opaque(0x121212);
inline constexpr Rgba colorSidebar = Opaque(0x0C0C0C);
inline constexpr Rgba colorSurface = Opaque(0x1A1A1A);
inline constexpr Rgba colorMenu = Opaque(0x212121);
inline constexpr Rgba colorButton = Opaque(0x242424);
inline constexpr Rgba colorInput = Opaque(0x141414);
inline constexpr Rgba colorCode = Opaque(0x0E0E0E);
inline constexpr Rgba colorBorder = Opaque(0x2A2A2A);
inline constexpr Rgba colorDivider = Opaque(0x1E1E1E);
inline constexpr Rgba colorBorderHover = Opaque(0x555555);
inline constexpr Rgba colorMenuBorder = Opaque(0x343434);
inline constexpr Rgba colorText = Opaque(0xF4F4F4);
inline constexpr Rgba colorMuted = Opaque(0x8C8C8C);
inline constexpr Rgba colorFaint = Opaque(0x5C5C5C);
inline constexpr Rgba colorAccent = Opaque(0xFFB000);
// The empty part of a slider or a usage bar.
inline constexpr Rgba colorTrack = Opaque(0x333333);
inline constexpr Rgba colorAccentHover = Opaque(0xFFC43D);
inline constexpr Rgba colorOnAccent = Opaque(0x111111);
inline constexpr Rgba colorHover = WithAlpha(0xFFFFFF, 12);
inline constexpr Rgba colorSelected = WithAlpha(0xFFFFFF, 18);
inline constexpr Rgba colorMenuHover = WithAlpha(0xFFFFFF, 16);
inline constexpr Rgba colorDanger = Opaque(0xE86A5F);
inline constexpr Rgba colorDangerFill = Opaque(0xC42B1C);
inline constexpr Rgba colorSuccess = Opaque(0x7FC88F);
inline constexpr Rgba colorLink = Opaque(0xFFC23D);
inline constexpr Rgba colorCodeText = Opaque(0xEAEAEA);
inline constexpr Rgba colorCodeChip = WithAlpha(0xFFFFFF, 20);
inline constexpr Rgba colorCodeChipBorder = WithAlpha(0xFFFFFF, 18);

// Each channel a + (b - a) x t + 0.5, truncated.
Rgba mix(Rgba a, Rgba b, float t);

enum class Variant { Dark, Light };

// A text style as the kit measures and draws it.
struct TextStyle {
  bool bold = false;
  bool italic = false;
  bool monospace = false;
  bool symbol = false;
  int tabWidth = 0;
  bool underline = false;
  bool operator==(const TextStyle&) const = default;
};

// A font file's bytes, named by its file name.
struct FontResource {
  QString name;
  QByteArray bytes;
};
// Style key ("regular", "bold", "italic", "boldItalic") to its font.
using ThemeFonts = std::map<std::string, FontResource>;

// The folders searched for the Inter files, in order.
const std::vector<std::string>& FontFolders();
// Looks each style's file up in `folders` (path and name joined as they
// stand); the first file read whole wins; a style found nowhere is left out.
ThemeFonts LoadThemeFonts(const std::vector<std::string>& folders);

// What the kit's theme falls back on: the toolkit's own defaults.
class BaseTheme {
 public:
  virtual ~BaseTheme() = default;
  virtual Rgba Color(std::string_view name, Variant variant) const;
  virtual float Size(std::string_view name) const;
  // The font of a style the kit does not supply (monospace, symbol, or a
  // missing Inter file).
  virtual QFont Font(const TextStyle& style) const;
};

// The application theme. Colour lookup: generated tint names, then the
// palette tables, then the base theme's dark colour.
class Theme {
 public:
  Theme(ThemeFonts fonts, std::shared_ptr<const BaseTheme> base = std::make_shared<BaseTheme>());

  // The process-wide theme, with the fonts found in FontFolders().
  static Theme& Get();

  Rgba Color(std::string_view name, Variant variant = Variant::Dark) const;
  float Size(std::string_view name) const;
  // The style key a style maps to, or "" for monospace and symbol text.
  static std::string StyleKey(const TextStyle& style);
  // The resource for a style, or null when the base theme's font is used.
  const FontResource* FontFor(const TextStyle& style) const;
  // A font for drawing and measuring at `size` units (pixel size rounded).
  QFont Font(const TextStyle& style, float size) const;

  // The generated theme colour name of a tint colour (see `tinted`),
  // made on first use as "corvel-tint-N".
  QString TintName(Rgba color);

 private:
  ThemeFonts fonts_;
  std::shared_ptr<const BaseTheme> base_;
  mutable std::mutex familiesLock_;
  mutable std::map<std::string, QString> families_;  // style key -> registered family
  mutable std::map<std::tuple<std::string, int, bool>, QFont> fontCache_;
  std::map<std::string, Rgba, std::less<>> tintColors_;
  std::vector<std::pair<Rgba, QString>> tintNames_;
};

// The composer's entry: no background and no border of its own.
class BareInputTheme {
 public:
  explicit BareInputTheme(const Theme& inner) : inner_(inner) {}
  Rgba Color(std::string_view name, Variant variant = Variant::Dark) const;

 private:
  const Theme& inner_;
};

// Scroll containers without edge shadows.
class FlatScrollTheme {
 public:
  explicit FlatScrollTheme(const Theme& inner) : inner_(inner) {}
  Rgba Color(std::string_view name, Variant variant = Variant::Dark) const;

 private:
  const Theme& inner_;
};

// Makes Qt's own widgets follow the theme: Fusion under a proxy style, a
// palette of the theme's colours, the regular font at size "text". Call
// QGuiApplication::setDesktopSettingsAware(false) before making the
// application, so that the system's appearance changes nothing.
void InstallTheme(QApplication& app);

// Draws a label's or button's own text in `color`. The widget's foreground
// role is fixed to WindowText as well: Qt otherwise takes the Text role for
// a widget under a scroll area's viewport (whose background role is Base),
// and the text would come out in the theme's foreground colour.
void SetTextColor(QWidget* w, Rgba color);

}  // namespace corvel::ui::kit
