/*
 * Works out a centred first rectangle for a window, and later pulls the window's frame back inside
 * the screen. Once the window has been shown, events from the widget and its native window lead to
 * fit() only when margins() differs from fitted_, so a user's own move or resize passes untouched.
 * Screen signals call fit() without that comparison, as long as the window is visible.
 */
#include "ui/shell/screen_fit.h"

#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace corvel::ui {

// A 1180 x 760 window in a 1280 x 688 area at (0, 32) is cut to 1180 x 688 and starts at (50, 32).
// An empty area still gives a 1 x 1 rectangle at its corner.
QRect FirstPlace(QSize size, QRect area) {
  const QSize fitted = size.boundedTo(area.size()).expandedTo(QSize(1, 1));
  return QRect(area.left() + std::max(0, (area.width() - fitted.width()) / 2),
               area.top() + std::max(0, (area.height() - fitted.height()) / 2), fitted.width(), fitted.height());
}

ScreenFit* ScreenFit::Install(QWidget* window) { return new ScreenFit(window); }

ScreenFit::ScreenFit(QWidget* window) : QObject(window), window_(window) { window->installEventFilter(this); }

QMargins ScreenFit::margins() const {
  const QRect inner = window_->geometry(), outer = window_->frameGeometry();
  return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
          outer.bottom() - inner.bottom()};
}

void ScreenFit::fit() {
  const QScreen* screen = window_->screen();
  if (!screen || window_->isMaximized() || window_->isFullScreen()) return;
  const QRect area = screen->availableGeometry();
  const QMargins frame = margins();
  // Stored before the resize and move below: these can send events straight back into
  // eventFilter(), which would call fit() again if the old margins were still here.
  fitted_ = frame;
  const QSize room =
      (area.size() - QSize(frame.left() + frame.right(), frame.top() + frame.bottom())).expandedTo(QSize(1, 1));
  if (window_->width() > room.width() || window_->height() > room.height()) {
    window_->resize(window_->size().boundedTo(room));
  }
  // A top-level window's position is its frame's.
  const QSize outer = window_->size().grownBy(frame);
  const QPoint at = window_->pos();
  // QRect's right() is left + width - 1, hence the + 1: a frame 1000 wide in an area 1280 wide
  // from 0 may start at 280 at most. The inner max keeps clamp's bounds in order when the frame is
  // still larger than the area, and the top left corner then wins.
  const QPoint to(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
                  std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  if (to != at) window_->move(to);
}

void ScreenFit::watchScreen() {
  QScreen* screen = window_->screen();
  if (screen == screen_) return;
  disconnect(area_);
  screen_ = screen;
  if (!screen) return;
  area_ = connect(screen, &QScreen::availableGeometryChanged, this, [this] {
    if (window_->isVisible()) fit();
  });
}

// Returns false on each path, so events are observed here and still reach their receiver.
bool ScreenFit::eventFilter(QObject* watched, QEvent* event) {
  if (watched != window_) {
    // The window manager may tell the frame's size (a property of the
    // window) after it mapped and moved the window, with no event of the
    // widget's: the next exposure or repaint of the window refits it.
    if (shown_ && watched == window_->windowHandle() &&
        (event->type() == QEvent::Expose || event->type() == QEvent::UpdateRequest) && window_->isVisible() &&
        margins() != fitted_) {
      fit();
    }
    return false;
  }
  switch (event->type()) {
    case QEvent::Show:
      if (!shown_) {
        shown_ = true;
        if (QWindow* handle = window_->windowHandle()) {
          handle->installEventFilter(this);
          connect(handle, &QWindow::screenChanged, this, [this] {
            watchScreen();
            if (window_->isVisible()) fit();
          });
        }
        watchScreen();
        fit();
      }
      break;
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ActivationChange:
      // The window manager framed the window (or changed its frame).
      if (shown_ && window_->isVisible() && margins() != fitted_) fit();
      break;
    default:
      break;
  }
  return false;
}

}  // namespace corvel::ui
