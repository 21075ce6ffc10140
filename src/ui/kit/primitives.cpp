/*
 * Provides the kit's basic drawing and layout pieces. Text sizes come from the shared measure
 * cache: textLine stores one in the object, and fitText asks for one at each step of its search.
 * drawText keeps the glyph layout in the TextObject itself, so repeated paints of the same text
 * skip that work. Surface derives its minimum from its content and places the content inside the
 * padding on resize.
 */
#include "ui/kit/primitives.h"
#include "ui/kit/qt_minimum.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/kit/measure.h"

namespace corvel::ui::kit {

namespace {

const QString kEllipsis = QStringLiteral("…");

}  // namespace

TextObject textLine(const QString& text, Rgba color, float size) {
  TextObject t;
  t.text = text;
  t.color = color;
  t.textSize = size;
  t.size = textSize(text, t.style, size);
  return t;
}

void drawText(QPainter& painter, const TextObject& text) {
  if (!text.visible || text.text.isEmpty() || text.color.a == 0) return;
  const QFont font = Theme::Get().Font(text.style, text.textSize);
  // Colour and position are not compared: they apply at drawing time, so recolouring or moving a
  // text keeps its layout.
  if (text.laidOutText != text.text || text.laidOutSize != text.textSize || !(text.laidOutStyle == text.style)) {
    text.laidOut = QStaticText(text.text);
    // Without this Qt guesses the format, and text that looks like markup would be drawn as rich
    // text.
    text.laidOut.setTextFormat(Qt::PlainText);
    text.laidOut.setPerformanceHint(QStaticText::AggressiveCaching);
    text.laidOut.prepare(QTransform(), font);
    text.laidOutText = text.text;
    text.laidOutSize = text.textSize;
    text.laidOutStyle = text.style;
  }
  painter.setFont(font);
  painter.setPen(text.color.q());
  painter.drawStaticText(text.pos, text.laidOut);
}

QString fitText(const QString& text, const TextStyle& style, float size, float width) {
  // A width of zero or less means no limit.
  if (width <= 0) return text;
  const qsizetype bytes = text.toUtf8().size();
  if (bytes <= 600 && textSize(text, style, size).width() <= width) return text;
  // Whole characters (code points), never a split surrogate pair.
  const QList<uint> chars = text.toUcs4();
  auto prefix = [&](qsizetype n) { return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.data()), n); };
  // Binary search for the longest prefix that fits together with the ellipsis. Prefixes up to low
  // fit, or low is 0; those beyond high are too wide or over the cap of 600.
  qsizetype low = 0, high = std::min<qsizetype>(chars.size(), 600);
  while (low < high) {
    // Rounds up so that each step makes progress: with low 3 and high 4, rounding down would give
    // 3 again and never end.
    qsizetype mid = (low + high + 1) / 2;
    if (textSize(prefix(mid) + kEllipsis, style, size).width() <= width) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  // When not even one character fits, low is 0 and the ellipsis stands alone, even if it is wider
  // than the limit.
  return prefix(low) + kEllipsis;
}

Surface::Surface(QWidget* content, Rgba fill, std::optional<Rgba> stroke, float radius, float padding,
                 QWidget* parent)
    : Widget(parent), content_(content), fill_(fill), stroke_(stroke), radius_(radius), padding_(padding) {
  if (content_) content_->setParent(this);
}

QSizeF Surface::minSize() const {
  QSizeF inner;
  if (auto* w = qobject_cast<Widget*>(content_)) {
    inner = w->minSize();
  } else if (content_) {
    inner = QtMinimum(content_);
  }
  return {inner.width() + 2 * padding_, inner.height() + 2 * padding_};
}

void Surface::resizeEvent(QResizeEvent*) {
  if (!content_) return;
  // Whole pixels: padding 12 in a 200 x 100 surface leaves 176 x 76, and a surface smaller than
  // its padding leaves 0.
  int p = int(padding_);
  content_->setGeometry(p, p, std::max(0, width() - 2 * p), std::max(0, height() - 2 * p));
}

bool Surface::event(QEvent* e) {
  if (e->type() == QEvent::LayoutRequest) {
    updateGeometry();
    return true;
  }
  return Widget::event(e);
}

void Surface::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect());
  // A 1-unit pen reaches half a unit to each side of its path, so the inset keeps the stroke
  // inside the widget and on whole pixels.
  if (stroke_) r.adjust(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, radius_, radius_);
  painter.fillPath(path, fill_.q());
  if (stroke_) painter.strokePath(path, QPen(stroke_->q(), 1));
}

TapArea::TapArea(std::function<void()> onTap_, QWidget* parent) : Widget(parent), onTap(std::move(onTap_)) {}

void TapArea::tapped(QPointF) {
  if (onTap) onTap();
}

}  // namespace corvel::ui::kit
