// Keeps a top-level window, its window manager's frame included, inside
// the available area of its screen.
#pragma once

#include <QMargins>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QScreen>

class QWidget;

namespace corvel::ui {

// Where a new top-level window of `size` first shows on a screen whose
// available area is `area`: as much of the size as the area holds, centred
// in it, and never above or left of it, so that the title bar the window
// manager adds on top starts inside the area.
QRect FirstPlace(QSize size, QRect area);

// Watches `window` and fits its frame into its screen's available area
// when it is first shown, again whenever the frame's margins change (a
// window manager decorates a window after it is mapped, so the whole frame
// is known only then; a change found at an exposure or a repaint counts
// too, as the frame's size may come with no event of its own), and
// whenever that area changes (a screen made
// smaller, a panel added) or the window moves to another screen. Where the
// user moves or sizes the window inside the area is left alone. Lives as
// long as the window.
class ScreenFit : public QObject {
  Q_OBJECT
 public:
  static ScreenFit* Install(QWidget* window);

  // Shrinks the window so that its frame fits the area, then moves the
  // frame inside it.
  void fit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  explicit ScreenFit(QWidget* window);
  QMargins margins() const;
  // Follows the available area of the screen the window is on now.
  void watchScreen();

  QWidget* window_;
  QMargins fitted_;  // the frame margins at the last fit
  bool shown_ = false;
  QPointer<QScreen> screen_;  // the screen whose area is watched
  QMetaObject::Connection area_;
};

}  // namespace corvel::ui
