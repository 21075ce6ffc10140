// The one-line label that cuts its text to its width.
#pragma once

#include <QString>

#include "ui/kit/primitives.h"

namespace corvel::ui {

// One line of text cut with "…" to the label's width, centred vertically.
class FitLabel : public kit::Widget {
  Q_OBJECT
 public:
  FitLabel(const QString& text, kit::Rgba color, float size, QWidget* parent = nullptr);
  // Does nothing when the text is unchanged.
  void SetText(const QString& text);
  void setColor(kit::Rgba color);
  const QString& text() const { return text_; }
  // The canvas text as last laid out (the cut text and its position).
  const kit::TextObject& label() const { return label_; }
  // Width 24; the height of "Ag" at the label's size.
  QSizeF minSize() const override;
  // The whole text's width.
  QSizeF prefSize() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  void refresh();
  QString text_;
  float size_;
  kit::Rgba color_;
  kit::TextObject label_;
};

}  // namespace corvel::ui
