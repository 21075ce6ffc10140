// The ring in the composer's controls that shows how much of the model's
// context window the chat on screen has used; its tooltip gives the numbers
// and, for Claude Code, the used shares of the subscription's windows.
#pragma once

#include <QPointer>
#include <QRectF>
#include <QString>

#include "agent/records.h"
#include "ui/kit/widget.h"

namespace corvel::ui::kit {
class TipLayer;
}

namespace corvel::ui {

class ContextRing : public kit::Widget {
  Q_OBJECT
 public:
  explicit ContextRing(QWidget* parent = nullptr);

  // The used shares of Claude's five-hour and weekly windows; both 0 when
  // not shown. Setting it does not repaint the ring.
  agent::PlanUsage plan;
  // The window's tooltip layer (may be null).
  QPointer<kit::TipLayer> tips;

  void set(long long used, long long window);
  QString describe() const;
  long long used() const { return used_; }
  long long window() const { return window_; }
  // The fill arc's end angle in degrees (0 to 360).
  float fillAngle() const { return fillAngle_; }
  // The arcs' box: 16 x 16 centred in the widget.
  QRectF arcBox() const { return box_; }

  QSizeF minSize() const override { return {28, 28}; }

 protected:
  void mouseIn(QPointF) override;
  void mouseOut() override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  long long used_ = 0;
  long long window_ = 0;
  float fillAngle_ = 0;
  QRectF box_;
};

}  // namespace corvel::ui
