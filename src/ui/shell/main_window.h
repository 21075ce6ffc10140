// Widgets of the main window that the shell makes itself: the one-line
// label that cuts its text to its width, and the root's sliding pane.
#pragma once

#include <QString>

#include "ui/kit/primitives.h"
#include "ui/shell/layout.h"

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

// The root: sidebar (280 wide) slid in by `shown`, content beside it and
// the shade over the content's left edge.
class PaneLayout : public Container {
  Q_OBJECT
 public:
  static constexpr float kSidebarWidth = 280;
  PaneLayout(QWidget* sidebar, QWidget* content, QWidget* shade, float shown, float shade_width,
             QWidget* parent = nullptr);
  float shown;
  float shade;
  QSizeF minSize() const override;
  QWidget* shadeWidget() const { return shade_; }

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget *sidebar_, *content_, *shade_;
};

}  // namespace corvel::ui
