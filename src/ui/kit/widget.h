// The base of the kit's widgets: Qt's mouse, enter, leave and wheel events
// become named handlers once, and every widget reports its minimum and
// preferred sizes.
#pragma once

#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <functional>

namespace corvel::ui::kit {

// An event filter made of a function: true means the event was taken.
class EventHook : public QObject {
 public:
  explicit EventHook(std::function<bool(QObject*, QEvent*)> filter) : filter_(std::move(filter)) {}
  bool eventFilter(QObject* watched, QEvent* event) override { return filter_(watched, event); }

 private:
  std::function<bool(QObject*, QEvent*)> filter_;
};

class Widget : public QWidget {
  Q_OBJECT
 public:
  explicit Widget(QWidget* parent = nullptr);

  // The smallest size the widget's content needs, in units.
  virtual QSizeF minSize() const { return {0, 0}; }
  // The size the content asks for when there is room (a text that is cut
  // at its minimum shown whole); the minimum unless a widget says more.
  virtual QSizeF prefSize() const { return minSize(); }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  // A primary press and release inside the widget.
  virtual void tapped(QPointF) {}
  // A secondary (right) press and release inside the widget.
  virtual void tappedSecondary(QPointF) {}
  virtual void mouseIn(QPointF) {}
  virtual void mouseOut() {}
  virtual void mouseMoved(QPointF) {}
  // Wheel deltas in Qt's units (120 per notch). Returns whether the widget
  // used them; unused wheel events go on to the parent (an enclosing
  // scroll container).
  virtual bool scrolled(QPointF /*delta*/) { return false; }

  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  Qt::MouseButton pressed_ = Qt::NoButton;
};

}  // namespace corvel::ui::kit
