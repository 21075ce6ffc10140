// Small building blocks: a one-line text object, a rounded surface around
// content, cutting a text to a width, and an invisible tap target.
#pragma once

#include <QPointF>
#include <QStaticText>
#include <QSizeF>
#include <QString>
#include <functional>
#include <optional>

#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

class QPainter;

namespace corvel::ui::kit {

// A canvas text object: one line, left-aligned, drawn with its top-left at
// `pos`.
struct TextObject {
  QString text;
  Rgba color;
  float textSize = 14;
  TextStyle style;
  QPointF pos;
  QSizeF size;
  bool visible = true;
  // The laid-out glyphs of the last drawn text, style and size.
  mutable QStaticText laidOut;
  mutable QString laidOutText;
  mutable float laidOutSize = 0;
  mutable TextStyle laidOutStyle;
};

// A regular-style text object of that text, colour and size, sized to its text.
TextObject textLine(const QString& text, Rgba color, float size);
// Draws the text with its glyph layout cached in the object.
void drawText(QPainter& painter, const TextObject& text);

// The text to show in `width` at that style and size: unchanged when it
// fits, else the longest prefix of whole characters followed by "…".
// Texts over 600 bytes are always cut to at most 600 characters.
QString fitText(const QString& text, const TextStyle& style, float size, float width);

// A rounded rectangle (fill, optional 1-unit stroke) behind content that is
// padded by the same amount on every side.
class Surface : public Widget {
  Q_OBJECT
 public:
  Surface(QWidget* content, Rgba fill, std::optional<Rgba> stroke, float radius, float padding,
          QWidget* parent = nullptr);

  QSizeF minSize() const override;
  QWidget* content() const { return content_; }

 protected:
  // The content's minimum size changed: the parent lays this out again.
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QWidget* content_;
  Rgba fill_;
  std::optional<Rgba> stroke_;
  float radius_;
  float padding_;
};

// An invisible target that calls onTap when tapped; no hover, cursor or
// disabled state.
class TapArea : public Widget {
  Q_OBJECT
 public:
  explicit TapArea(std::function<void()> onTap, QWidget* parent = nullptr);
  std::function<void()> onTap;

 protected:
  void tapped(QPointF) override;
};

}  // namespace corvel::ui::kit
