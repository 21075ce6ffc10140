/*
 * Draws one clickable row with optional icon, text, second line, trailing text and badge, and
 * turns pointer events into its callbacks. The look is worked out ahead of painting: refresh()
 * turns the public fields into colours, tinted icons and, through layout(), positions, all kept in
 * r_, and paintEvent() mostly just draws r_. Code that sets a field directly therefore has to call
 * refresh() for it to show, and updateGeometry() as well if the size changes. Hover and fade
 * animations change `hover` or `alpha` and refresh on each step.
 */
#include "ui/kit/tap_row.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "ui/kit/measure.h"

namespace corvel::ui::kit {

namespace {

// An all-zero colour counts as "not set". Opaque black still counts as set, through its alpha.
bool AnyChannel(Rgba c) { return c.r || c.g || c.b || c.a; }

// Rounds to the nearest quarter, so 0.6 becomes 0.5. A hover from 0 to 1 passes through only five
// values, which limits how often refresh() has to tint the icon again.
float QuarterStep(float h) { return std::floor(4 * h + 0.5f) / 4; }

}  // namespace

TapRow::TapRow(QWidget* parent) : Widget(parent) {}

TapRow::~TapRow() = default;

// Both measure() and layout() take their spacing from here, so a change moves the requested size
// and the drawn positions together. A negative radius means half the row's height, giving round
// ends.
TapRow::Metrics TapRow::metrics() const {
  switch (style) {
    case rowList: return {10, 7, 18, 10, 6};
    case rowCompact: return {7, 4, 16, 7, 6};
    case rowSecondary: return {16, 7, 16, 8, -1};
    case rowPrimary: return {16, 7, 16, 8, 8};
    case rowRoundIcon: {
      // padPx and iconPx count only for this style, and 0 or less selects the defaults: 18 + 2 * 7
      // makes a 32 x 32 button.
      float pad = padPx > 0 ? padPx : 7;
      return {pad, pad, iconPx > 0 ? iconPx : 18, 0, -1};
    }
    case rowMenu: return {10, 8, 18, 11, 6};
    case rowField: return {10, 7, 16, 8, 8};
    case rowIcon: return {8, 6, 18, 0, 6};
    case rowOption: return {9, 7, 26, 10, 9};
    default: return {16, 7, 16, 8, 6};
  }
}

// `h` is the hover amount from 0 to 1. Each style picks its colours first and the disabled state
// overrides them at the end, so it wins over selected, accent and danger.
TapRow::Colors TapRow::colorsAt(float h) const {
  Colors c{kTransparent, kTransparent, kTransparent};
  switch (style) {
    case rowList:
      c.fill = selected ? mix(colorSelected, WithAlpha(0xFFFFFF, 24), h) : mix(kTransparent, colorHover, h);
      c.text = accent && !selected ? mix(Opaque(0xB4B4B4), colorText, h) : colorText;
      break;
    case rowCompact:
      c.fill = mix(kTransparent, colorHover, h);
      c.text = mix(colorMuted, colorText, h);
      // Later lines win: danger over accent, accent over selected.
      if (selected) c.text = colorText;
      if (accent) c.text = colorAccent;
      if (danger) c.text = colorDanger;
      break;
    case rowSecondary:
      c.border = mix(colorBorder, colorBorderHover, h);
      c.text = mix(colorMuted, colorText, h);
      break;
    case rowPrimary:
      c.fill = danger ? mix(colorDangerFill, Opaque(0xD93B2B), h) : mix(colorAccent, colorAccentHover, h);
      c.text = danger ? colorText : colorOnAccent;
      break;
    case rowRoundIcon:
      // A fill with zero alpha means the button has none of its own and gets the plain hover
      // colour.
      if (fill.a == 0) {
        c.fill = mix(kTransparent, colorHover, h);
      } else {
        Rgba target = fill;
        if (fill.a == 255) {
          target = mix(fill, colorText, 0.22f);
        } else {
          // A translucent fill becomes denser under the pointer: alpha 40 goes to 10 + 2 * 40 =
          // 90, and the cap keeps larger values within a byte.
          target.a = uint8_t(std::min(255, 10 + 2 * int(fill.a)));
        }
        c.fill = mix(fill, target, h);
      }
      c.text = AnyChannel(ink) ? ink : mix(colorMuted, colorText, h);
      break;
    case rowMenu:
      c.fill = mix(selected ? WithAlpha(0xFFFFFF, 9) : kTransparent, colorMenuHover, h);
      c.text = danger ? colorDanger : colorText;
      break;
    case rowField:
      c.fill = colorInput;
      c.border = selected ? WithAlpha(0xFFB000, 153) : mix(colorBorder, Opaque(0x3C3C3C), h);
      c.text = colorText;
      break;
    case rowIcon:
      c.fill = mix(kTransparent, hoverFill.a != 0 ? hoverFill : colorHover, h);
      c.text = mix(colorMuted, colorText, h);
      break;
    case rowOption:
      c.fill = mix(kTransparent, colorButton, h);
      c.text = selected ? colorText : mix(colorMuted, colorText, h);
      break;
    default:
      // An unknown style stays fully transparent and skips the disabled colours.
      return c;
  }
  if (disabled) {
    c.text = colorFaint;
    if (style == rowOption) c.fill = kTransparent;
    if (style == rowPrimary || (style == rowRoundIcon && fill.a != 0)) c.fill = colorButton;
  }
  return c;
}

void TapRow::SetText(const QString& value) {
  text = value;
  refresh();
  // A new text may need more room: the layout above is told.
  updateGeometry();
}

void TapRow::SetTrailing(const QString& value) {
  trailing = value;
  refresh();
  updateGeometry();
}

// No updateGeometry() here: measure() does not depend on the selection.
void TapRow::SetSelected(bool value) {
  selected = value;
  refresh();
}

void TapRow::Disable() {
  disabled = true;
  // Drops the hover without a fade. That path of setHover() does not redraw, so refresh() has to
  // follow.
  setHover(false, 0);
  refresh();
}

void TapRow::Enable() {
  disabled = false;
  refresh();
}

void TapRow::setHover(bool animate, float target) {
  // A running fade is stopped even when the new value is set at once, or its next step would write
  // over that value.
  StopAnimation(anim_);
  if (!animate) {
    hover = target;
    return;
  }
  // Starts from the current value, so a pointer leaving at 0.6 fades from 0.6 to 0 without a jump.
  const float from = hover;
  StartAnimation(anim_, this, std::chrono::milliseconds(130), curveEaseOut, [this, from, target](double v) {
    hover = from + (target - from) * float(v);
    refresh();
  });
}

// The caller owns the slot. Use the same one for every fade of a row, so a new fade replaces the
// old; with two slots both would write `alpha`. The step keeps a bare pointer, so the row must
// live as long as the fade runs.
void fadeRow(TapRow& row, std::unique_ptr<Animation>& slot, float target) {
  StopAnimation(slot);
  const float from = row.alpha;
  TapRow* r = &row;
  StartAnimation(slot, &row, std::chrono::milliseconds(140), curveEaseOut, [r, from, target](double v) {
    r->alpha = from + (target - from) * float(v);
    r->refresh();
  });
}

QSizeF TapRow::minSize() const { return measure(false); }

QSizeF TapRow::prefSize() const { return measure(true); }

// `whole` asks for room for the full text. Otherwise a list, field or truncating row asks for only
// 40 units of text and leaves out the trailing text and badge: a field with an icon and text needs
// 20 + 16 + 8 + 40 = 84.
QSizeF TapRow::measure(bool whole) const {
  const Metrics m = metrics();
  if (style == rowRoundIcon || style == rowIcon) return {2 * m.padX + m.icon, m.icon + 2 * m.padY};
  const TextStyle plain;
  const float line = float(textSize("Ag", plain, size).height());
  float h = std::max(line, m.icon) + 2 * m.padY;
  // The second line's height plus the 1 unit of space that layout() puts above it.
  if (!detail.isEmpty()) h += float(textSize("Ag", plain, 12).height()) + 1;
  float w = 2 * m.padX;
  if (icon) {
    w += m.icon;
    if (!text.isEmpty()) w += m.gap;
  }
  if (!whole && (style == rowList || style == rowField || truncate)) {
    w += 40;
  } else {
    w += float(std::max(textSize(text, plain, size).width(), textSize(detail, plain, 12).width())) + 2;
    if (!trailing.isEmpty()) w += float(textSize(trailing, plain, size - 1).width()) + m.gap;
    if (badge) w += m.gap + m.icon;
    if (whole) w += endInset;
  }
  return {w, h};
}

void TapRow::refresh() {
  const Qt::CursorShape shape = !disabled && onTap ? Qt::PointingHandCursor : Qt::ArrowCursor;
  // Set only on a change, because refresh() runs on every animation step.
  if (cursor().shape() != shape) setCursor(shape);
  const Colors a = colorsAt(hover);
  // Fill and border follow the hover smoothly, while the text and icon colours move in quarter
  // steps.
  const Colors b = colorsAt(QuarterStep(hover));
  r_.fill = Scaled(a.fill, alpha);
  r_.border = Scaled(a.border, alpha);
  r_.borderWidth = a.border.a != 0 ? 1 : 0;

  // Text opacity moves in fifths: an alpha of 0.5 gives 0.6.
  const float o = std::floor(5 * alpha + 0.5f) / 5;
  r_.main.color = Scaled(b.text, o);
  r_.main.textSize = size;
  r_.trailing.color = Scaled(colorFaint, o);
  r_.trailing.textSize = size - 1;
  r_.detail.color = Scaled(style == rowOption ? colorFaint : colorMuted, o);
  r_.detail.textSize = 12;

  Rgba tint = b.text;
  if (style == rowField || (style == rowCompact && !accent && iconAfter)) tint = colorMuted;
  r_.iconTint = tint;
  // Tinting is repeated only when the icon or its tint changed, or no tinted icon exists yet. The
  // cached image must be dropped with it, since iconPicture() checks only the size and would keep
  // the old colour.
  if (icon != lastIcon_ || tint != lastTint_ || (icon && !r_.iconTinted)) {
    r_.iconTinted = icon ? tinted(icon, tint) : nullptr;
    iconImage_ = QImage();
    lastIcon_ = icon;
    lastTint_ = tint;
  }
  // The badge has one fixed tint, so only a different badge calls for a new one.
  if (badge != lastBadge_) {
    r_.badgeTinted = badge ? tinted(badge, colorAccent) : nullptr;
    badgeImage_ = QImage();
    lastBadge_ = badge;
  }
  r_.iconOpacity = disabled && style == rowOption ? 0.4f * alpha : alpha;
  layout(float(width()), float(height()));
  update();
}

void TapRow::layout(float W, float H) {
  const Metrics m = metrics();
  r_.background = QRectF(0, 0, W, H);
  r_.radius = m.radius < 0 ? H / 2 : m.radius;
  const float iconY = (H - m.icon) / 2;
  r_.iconShown = icon != nullptr;
  // Cleared before anything is placed, because icon-only styles return early and would otherwise
  // keep text or a badge from a former style.
  r_.badgeShown = false;
  r_.main.visible = r_.trailing.visible = r_.detail.visible = false;
  if (style == rowRoundIcon || style == rowIcon) {
    r_.iconRect = QRectF((W - m.icon) / 2, iconY, m.icon, m.icon);
    return;
  }
  const TextStyle plain;
  const float rightX = W - m.padX - m.icon;
  // Room taken at the right end so far. The badge claims it first and the trailing text goes to
  // its left; the main text gets what remains.
  float right = 0;
  if (badge) {
    r_.badgeShown = true;
    r_.badgeRect = QRectF(rightX - endInset, iconY, m.icon, m.icon);
    right = m.gap + m.icon;
  }
  if (!trailing.isEmpty()) {
    QSizeF ts = textSize(trailing, plain, size - 1);
    r_.trailing.text = trailing;
    r_.trailing.size = ts;
    r_.trailing.pos = QPointF(W - m.padX - right - ts.width(), (H - ts.height()) / 2);
    r_.trailing.visible = true;
    right += float(ts.width()) + m.gap;
  }
  float iconRoom = 0;
  if (icon) iconRoom = text.isEmpty() ? m.icon : m.gap + m.icon;
  // Width left for the text, which fitText() fits to it. A 200 wide menu row with an icon and
  // nothing at the right has 200 - 20 - 29 = 151.
  const float avail = W - 2 * m.padX - iconRoom - right - endInset;
  r_.main.text = fitText(text, plain, size, avail);
  r_.main.size = textSize(r_.main.text, plain, size);
  r_.main.visible = !text.isEmpty();
  // An empty text is measured as "Ag", so the second line keeps its place below a full line's
  // height.
  const float th = float(textSize(r_.main.text.isEmpty() ? QStringLiteral("Ag") : r_.main.text, plain, size).height());
  float top = (H - th) / 2;
  if (!detail.isEmpty()) {
    r_.detail.text = fitText(detail, plain, 12, avail);
    r_.detail.size = textSize(r_.detail.text, plain, 12);
    r_.detail.visible = true;
    // The two lines are centred as one block, including the 1 unit between them.
    top = (H - th - (float(r_.detail.size.height()) + 1)) / 2;
  }
  const float tw = r_.main.visible ? float(r_.main.size.width()) : 0;
  // Icon, gap and text are centred together: in a width of 200 with 24 for the icon and 56 of
  // text, they start at 60.
  float x = center ? (W - iconRoom - tw) / 2 : m.padX;
  if (icon) {
    if (iconAfter) {
      // Menu and field rows keep a following icon at the right edge, in line from row to row;
      // other styles put it straight after the text.
      float ix = (style == rowMenu || style == rowField) ? rightX : x + tw + m.gap;
      r_.iconRect = QRectF(ix, iconY, m.icon, m.icon);
    } else {
      r_.iconRect = QRectF(x, iconY, m.icon, m.icon);
      x += iconRoom;
    }
  }
  r_.main.pos = QPointF(x, top);
  r_.detail.pos = QPointF(x, top + th + 1);
}

QImage TapRow::iconPicture(const IconPtr& ic, QImage& cached, qreal side) {
  const int px = int(std::lround(side * devicePixelRatioF()));
  // Rendered in device pixels, so 18 units at a ratio of 1.5 make a 27 pixel image. Moving to a
  // screen with another ratio changes px and renders it anew.
  if (cached.isNull() || cached.width() != px) cached = iconImage(ic, px);
  return cached;
}

void TapRow::tapped(QPointF) {
  if (!disabled && onTap) onTap();
}

void TapRow::tappedSecondary(QPointF) {
  if (!disabled && onMenu) onMenu();
}

void TapRow::mouseIn(QPointF) {
  if (!disabled && onTap) setHover(true, 1);
  // Reported for disabled rows and rows without onTap too, although those do not light up.
  if (onHover) onHover(true);
}

void TapRow::mouseOut() {
  setHover(true, 0);
  if (onHover) onHover(false);
}

void TapRow::resizeEvent(QResizeEvent*) { refresh(); }

// Fields set directly before the row is shown take effect here.
void TapRow::showEvent(QShowEvent*) { refresh(); }

void TapRow::paintEvent(QPaintEvent*) {
  if (alpha <= 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (r_.fill.a != 0 || r_.borderWidth > 0) {
    QRectF box = r_.background;
    // The 1 unit border is stroked along the middle of its path, so half a unit of inset keeps it
    // inside the row and sharp.
    if (r_.borderWidth > 0) box.adjust(0.5, 0.5, -0.5, -0.5);
    // A radius above half the shorter side is cut to that half.
    const float radius = std::min<float>(r_.radius, float(std::min(box.width(), box.height())) / 2);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    if (r_.fill.a != 0) painter.fillPath(path, r_.fill.q());
    if (r_.borderWidth > 0) painter.strokePath(path, QPen(r_.border.q(), r_.borderWidth));
  }
  drawText(painter, r_.main);
  drawText(painter, r_.trailing);
  drawText(painter, r_.detail);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  auto drawIcon = [&](const IconPtr& ic, QImage& cached, const QRectF& at, float opacity) {
    if (!ic || opacity <= 0) return;
    // Set back to 1 after the image, or the badge would be drawn with the icon's opacity on top of
    // its own.
    painter.setOpacity(std::min(1.0f, opacity));
    painter.drawImage(at, iconPicture(ic, cached, at.width()));
    painter.setOpacity(1);
  };
  if (r_.iconShown) drawIcon(r_.iconTinted, iconImage_, r_.iconRect, r_.iconOpacity);
  if (r_.badgeShown) drawIcon(r_.badgeTinted, badgeImage_, r_.badgeRect, r_.iconOpacity);
}

// The row is made without a parent, so the caller has to give it one or delete it.
TapRow* TextButton(RowStyle style, const QString& text, std::function<void()> onTap) {
  auto* r = new TapRow;
  r->style = style;
  r->text = text;
  r->size = 14;
  r->center = true;
  r->onTap = std::move(onTap);
  // Comes after the fields are set, so colours and positions are ready before the first show.
  r->refresh();
  return r;
}

TapRow* IconRow(RowStyle style, float size, const QString& text, IconPtr icon, std::function<void()> onTap) {
  auto* r = new TapRow;
  r->style = style;
  r->size = size;
  r->text = text;
  r->icon = std::move(icon);
  r->onTap = std::move(onTap);
  r->refresh();
  return r;
}

}  // namespace corvel::ui::kit
