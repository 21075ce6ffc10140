// A scroll area over content that may be taller or wider than a widget can
// be: the subclass says how large its content is and draws or places only
// what the viewport shows, in viewport coordinates, from the offset rounded
// to whole pixels. A move blits the viewport (its children too), so only
// the strip it exposes is painted again. The offset is kept in floating
// point; the scroll bars map it onto their integer range, in steps coarser
// than a pixel once the content passes it.
#pragma once

#include <QAbstractScrollArea>
#include <QPointF>
#include <QSizeF>

namespace corvel::ui {

class RowScroll : public QAbstractScrollArea {
  Q_OBJECT
 public:
  explicit RowScroll(QWidget* parent = nullptr);

  // The content's point at the viewport's top left.
  QPointF offset() const { return offset_; }
  // The offset in whole pixels, as the content is drawn.
  QPointF pixelOffset() const;
  // Moves to `offset` clamped to the ends; true when it changed.
  bool setOffset(QPointF offset);
  // Scrolls as a wheel step does (scroll units, positive towards the start);
  // content that only overflows sideways takes a vertical step sideways.
  bool scrollBy(QPointF delta);
  // One line or row of the content: a wheel notch moves by the desktop's
  // wheel lines (QApplication::wheelScrollLines, 3 unless set) of these,
  // at most a viewport; the scroll bars' arrows by one.
  virtual double lineStep() const { return 24; }
  // What a wheel event moves the content by, as for scrollBy: a touchpad's
  // pixels as they stand, notches by lines.
  QPointF wheelStep(QPoint angleDelta, QPoint pixelDelta) const;
  QPointF maxOffset() const;
  // The content's full size.
  virtual QSizeF extent() const = 0;

  QSize sizeHint() const override { return {0, 0}; }
  QSize minimumSizeHint() const override { return {0, 0}; }

 protected:
  // The extent changed: clamps the offset, updates the bars, places the
  // rows again and repaints.
  void extentChanged();
  // Called after every move, resize or change of extent.
  virtual void place() {}

  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void syncBars();
  // Blits the viewport from the pixel offset `before` to the current one.
  void moved(QPointF before);

  QPointF offset_;
  bool syncing_ = false;
};

}  // namespace corvel::ui
