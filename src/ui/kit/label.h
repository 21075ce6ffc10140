// The one-line label: a text at its natural size, cut with "…" to the width.
#pragma once

#include <QString>

#include "ui/kit/primitives.h"

namespace corvel::ui::kit {

// One line of text at its natural size (cut with "…" to the width).
class Label : public Widget {
  Q_OBJECT
 public:
  Label(const QString& text, Rgba color, float size, bool bold = false, bool centred = false,
        QWidget* parent = nullptr);
  void setText(const QString& text);
  void setColor(Rgba color);
  QString text() const { return obj_.text; }
  Rgba color() const { return obj_.color; }
  float textSize() const { return obj_.textSize; }
  bool bold() const { return obj_.style.bold; }
  QSizeF minSize() const override { return obj_.size; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  TextObject obj_;
  bool centred_;
};

}  // namespace corvel::ui::kit
