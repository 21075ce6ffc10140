// The window's tooltip layer: a small rounded box with one or more lines of
// text that appears 220 ms after `show` and fades in and out over 120 ms. It
// lies above the window's content and under sheets, and never takes taps.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <memory>
#include <vector>

#include "ui/kit/animation.h"
#include "ui/kit/primitives.h"
#include "ui/kit/theme.h"

class QWidget;

namespace corvel::ui::kit {

class TipLayer : public QObject {
  Q_OBJECT
 public:
  // Makes the layer on `canvas` (the window's root widget), hidden; the
  // canvas owns it.
  explicit TipLayer(QWidget* canvas);
  ~TipLayer() override;

  // Cancels a pending delay and places the tooltip for `anchor` after 220 ms.
  void show(QWidget* anchor, const QString& text);
  // Lays the tooltip out at once ("\n" separates lines) and fades it in;
  // also changes the text of a tooltip that is showing.
  void place(QWidget* anchor, const QString& text);
  // Cancels a pending delay, forgets the anchor and fades a shown tooltip out.
  void hide();
  // Fades to `target` opacity over 120 ms; a fade to 0 hides the layer.
  void fade(float target);

  // The control the shown tooltip belongs to; null once hiding has begun.
  QWidget* anchor() const { return anchor_; }
  float alpha() const { return alpha_; }
  bool waiting() const { return delay_ != nullptr; }
  // The widget that draws the box; its geometry is the box in the canvas.
  QWidget* layer() const;
  // The box (fill and border drawn with the current opacity) and its lines,
  // positioned inside the box.
  QRectF box() const { return box_; }
  Rgba boxFill() const;
  Rgba boxBorder() const;
  const std::vector<TextObject>& lines() const { return lines_; }

 private:
  class Box;
  void applyAlpha();

  QWidget* canvas_;
  QPointer<QWidget> boxWidget_;
  QRectF box_;
  std::vector<TextObject> lines_;
  QPointer<QWidget> anchor_;
  float alpha_ = 0;
  std::unique_ptr<Animation> anim_;
  std::unique_ptr<Animation> delay_;
};

}  // namespace corvel::ui::kit
