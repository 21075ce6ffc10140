// Small pieces the side panel's pages are built from: a one-line label, a
// wrapping text, an icon at a fixed size and a slot whose one child can be
// replaced.
#pragma once

#include <QImage>
#include <QString>

#include "ui/kit/flow_text.h"
#include "ui/kit/icons.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/label.h"
#include "ui/kit/primitives.h"
#include "ui/shell/layout.h"

namespace corvel::ui {

// The kit's one-line label, letting the mouse through to what is under it.
class Line : public kit::Label {
  Q_OBJECT
 public:
  Line(const QString& text, kit::Rgba color, float size, bool bold = false, QWidget* parent = nullptr)
      : kit::Label(text, color, size, bold, false, parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
};

// A kinetic scroller over the panel's card: its viewport is not filled
// (Qt fills a scroll area's viewport with the input colour), so the card's
// colour shows behind the content.
kit::KineticScroll* PanelScroll(QWidget* content, kit::ScrollDirection direction);

// A selectable text that wraps at word boundaries.
kit::FlowText* Wrapped(const QString& text, float size, kit::Rgba ink, bool bold = false);

// An icon drawn `side` units square.
class IconView : public kit::Widget {
  Q_OBJECT
 public:
  IconView(kit::IconPtr icon, float side, QWidget* parent = nullptr);
  QSizeF minSize() const override { return {side_, side_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  kit::IconPtr icon_;
  float side_;
};

// A picture scaled to fit its area, proportions kept, centred; never
// smaller than `least`.
class FittedImage : public kit::Widget {
  Q_OBJECT
 public:
  FittedImage(QImage image, QSizeF least, QWidget* parent = nullptr);
  QSizeF minSize() const override { return least_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage image_;
  QSizeF least_;
};

// One replaceable child that fills it.
class Slot : public Container {
  Q_OBJECT
 public:
  explicit Slot(QWidget* child = nullptr, QWidget* parent = nullptr);
  // Deletes the old child (once control is back in the event loop) and
  // takes the new one.
  void set(QWidget* child);
  QWidget* child() const { return child_; }
  QSizeF minSize() const override;

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  QWidget* child_ = nullptr;
};

}  // namespace corvel::ui
