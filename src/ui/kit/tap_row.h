// The one clickable widget of the desktop: list rows, menu rows, picker
// fields, buttons and icon buttons are tap rows that differ by style and a
// few flags. Fill the fields, then call refresh().
#pragma once

#include <QImage>
#include <QRectF>
#include <functional>
#include <memory>

#include "ui/kit/animation.h"
#include "ui/kit/icons.h"
#include "ui/kit/primitives.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

namespace corvel::ui::kit {

using RowStyle = int;
inline constexpr RowStyle rowList = 0;
inline constexpr RowStyle rowCompact = 1;
inline constexpr RowStyle rowSecondary = 2;
inline constexpr RowStyle rowPrimary = 3;
inline constexpr RowStyle rowRoundIcon = 4;
inline constexpr RowStyle rowMenu = 5;
inline constexpr RowStyle rowField = 6;
inline constexpr RowStyle rowIcon = 7;
inline constexpr RowStyle rowOption = 8;

class TapRow : public Widget {
  Q_OBJECT
 public:
  explicit TapRow(QWidget* parent = nullptr);
  ~TapRow() override;

  QString text;
  QString detail;
  float endInset = 0;
  QString trailing;
  IconPtr icon;
  RowStyle style = rowList;
  std::function<void()> onTap;
  bool selected = false;
  bool disabled = false;
  bool accent = false;
  bool center = false;
  bool iconAfter = false;
  float size = 14;
  Rgba fill;
  Rgba ink;
  Rgba hoverFill;
  bool danger = false;
  std::function<void(bool)> onHover;
  std::function<void()> onMenu;
  float iconPx = 0;
  float padPx = 0;
  IconPtr badge;
  bool truncate = false;
  float hover = 0;
  float alpha = 1;

  void SetText(const QString& value);
  void SetTrailing(const QString& value);
  void SetSelected(bool value);
  void Disable();
  void Enable();
  // Stops the running hover animation, then sets the level at once or
  // animates it over 130 ms on the ease-out curve.
  void setHover(bool animate, float target);
  // Recomputes colours and geometry from the fields and repaints.
  void refresh();

  // List, field and truncating rows may be cut to 40 units of text; their
  // preferred width holds the whole text.
  QSizeF minSize() const override;
  QSizeF prefSize() const override;

  struct Metrics {
    float padX, padY, icon, gap;
    float radius;  // negative: half the row's height
  };
  Metrics metrics() const;

  struct Colors {
    Rgba fill, border, text;
  };
  // The style's colours at a hover level, disabled look included.
  Colors colorsAt(float h) const;

  // What the last refresh placed, in drawing order.
  struct Rendered {
    QRectF background;
    Rgba fill, border;
    float borderWidth = 0;
    float radius = 0;
    TextObject main, trailing, detail;
    bool iconShown = false, badgeShown = false;
    QRectF iconRect, badgeRect;
    Rgba iconTint;
    IconPtr iconTinted, badgeTinted;
    float iconOpacity = 1;
  };
  const Rendered& rendered() const { return r_; }
  bool animating() const { return anim_ && anim_->state() == QAbstractAnimation::Running; }

 protected:
  void tapped(QPointF) override;
  void tappedSecondary(QPointF) override;
  void mouseIn(QPointF) override;
  void mouseOut() override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  void layout(float w, float h);
  // The row's size with its text cut to 40 units, or whole.
  QSizeF measure(bool whole) const;

  std::unique_ptr<Animation> anim_;
  Rendered r_;
  QImage iconPicture(const IconPtr& icon, QImage& cached, qreal side);

  IconPtr lastIcon_, lastBadge_;
  QImage iconImage_, badgeImage_;  // the tinted icons at the current pixel size
  Rgba lastTint_;
};

// Animates the row's opacity to `target` over 140 ms on the ease-out curve,
// stopping the animation held in `slot` first and keeping the new one there.
void fadeRow(TapRow& row, std::unique_ptr<Animation>& slot, float target);

// A button of `style` with a centred text at size 14 that runs `onTap`.
TapRow* TextButton(RowStyle style, const QString& text, std::function<void()> onTap = nullptr);

// A row of `style` at text size `size` with `text` and `icon` (either may be
// empty) that runs `onTap`.
TapRow* IconRow(RowStyle style, float size, const QString& text, IconPtr icon, std::function<void()> onTap);

}  // namespace corvel::ui::kit
