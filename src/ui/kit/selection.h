// Text selection across widgets: a transparent layer over an answer's
// widgets gathers their selectable runs, lets the user select across all of
// them by dragging or double-clicking, paints the highlight, gives the text
// to the clipboard, and passes hovers and taps on to the widgets beneath.
#pragma once

#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <chrono>
#include <functional>
#include <vector>

#include "ui/kit/selection_piece.h"
#include "ui/kit/widget.h"

class QClipboard;

namespace corvel::ui::kit {

// The one active selection of a window.
class TextSelection {
 public:
  virtual ~TextSelection() = default;
  virtual void clearSelection() = 0;
  virtual QString selectedText() const = 0;
};

// Holds the window's one selection (the desktop root owns one).
class SelectionHolder {
 public:
  TextSelection* selected() const { return selected_; }
  void hold(TextSelection* s) { selected_ = s; }
  void release(TextSelection* s) {
    if (selected_ == s) selected_ = nullptr;
  }
  // Ends the held selection, if any, and holds none.
  void clearSelection();
  // Puts a non-empty selected text on the clipboard; true when it did.
  bool copySelection(QClipboard* clipboard);

 private:
  TextSelection* selected_ = nullptr;
};

struct SelPoint {
  int index = 0;
  int offset = 0;
  bool operator==(const SelPoint&) const = default;
};

class SelectLayer : public Widget, public TextSelection {
  Q_OBJECT
 public:
  SelectLayer(SelectionHolder* holder, QWidget* under, QWidget* parent = nullptr);
  ~SelectLayer() override;

  // The content under the layer changed: its pieces are out of date.
  void changed();
  void clearSelection() override;
  QString selectedText() const override;

  bool active() const { return active_; }
  SelPoint from() const { return from_; }
  SelPoint point() const { return point_; }
  const std::vector<SelPiece>& pieces() const { return pieces_; }
  // The highlight rectangles of the last refresh.
  const std::vector<QRectF>& marks() const { return marks_; }
  bool hand() const { return hand_; }
  // Replaces the clock used to tell double clicks (tests).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

  SelPoint locate(QPointF at);

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  // Wheel turns go to the widget under the pointer (a code block's
  // sideways scroller) and on up from there.
  void wheelEvent(QWheelEvent* event) override;

 private:
  struct Tap {
    QPointer<QWidget> widget;
    QPointF at;
  };
  void gather();
  void collect(QWidget* w, QPointF at);
  QWidget* below(QPointF at, QPointF* local);
  void hover(QPointF at);
  void leave();
  void refresh();
  std::pair<SelPoint, SelPoint> ordered() const;

  SelectionHolder* holder_;
  QPointer<QWidget> under_;
  std::vector<SelPiece> pieces_;
  std::vector<Tap> taps_;
  bool stale_ = true;
  SelPoint from_, point_;
  bool active_ = false;
  std::chrono::steady_clock::time_point pressed_{};
  QPointF pressAt_;
  bool pressing_ = false;
  bool dragged_ = false;
  bool byWord_ = false;
  QPointer<QWidget> over_;
  QPointF overAt_;
  bool hand_ = false;
  std::vector<QRectF> marks_;
  float lastWidth_ = -1;
};

}  // namespace corvel::ui::kit
