// The desktop's overlay: every modal dialog, popup menu and picker list is a
// sheet laid over the window's root widget (the canvas). A modal sheet is
// centred, dims the window and ignores taps outside its panel; a menu sheet is
// anchored to the widget that opened it, does not dim, closes on a tap
// outside its panel and moves a keyboard highlight over its rows. Either way
// the sheet covers the whole canvas while it is shown, so nothing under it
// receives taps, and Tab moves focus only among the sheet's own widgets. An
// open modal also keeps the keyboard from the window under it.
#pragma once

#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/kit/animation.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"

class QKeyEvent;

namespace corvel::ui::kit {

class TapRow;

// Where the panel goes for one state of a sheet; pure geometry.
struct SheetGeometry {
  QRectF panel;    // the panel before the menu's opening scale
  QRectF drawn;    // the panel as drawn (menus scale with progress)
  QRectF content;  // where the content goes, inside the unscaled panel
};

struct SheetLayoutInput {
  QSizeF canvas;
  QSizeF contentMin;
  float width = 0;  // wanted panel width; 0 or less: the content's
  bool menu = false;
  bool alignLeft = false;
  bool columns = false;
  std::optional<QRectF> anchor;  // the anchor's rectangle in canvas coordinates
  float progress = 1;
};

SheetGeometry sheetLayout(const SheetLayoutInput& in);

class Sheet : public Widget {
  Q_OBJECT
 public:
  // The sheet is made hidden, as a child of `canvas`; `content` becomes its
  // child. `menu` picks the menu kind over the modal kind.
  Sheet(QWidget* canvas, QWidget* content, bool menu = false);
  ~Sheet() override;

  // Wanted panel width; 0 or less means the content's minimum width.
  float width = 0;
  // The widget a menu opens from; its rectangle is taken at Show.
  QPointer<QWidget> anchor;
  // A menu's left edge follows the anchor's left edge (else right follows right).
  bool alignLeft = false;
  // A larger menu that keeps fully inside the window.
  bool columns = false;
  // Called on every user dismissal (Escape, a tap outside a menu).
  std::function<void()> onDismiss;
  // Called each time the sheet is hidden.
  std::function<void()> onClosed;
  // Called once after the next hide, then cleared.
  std::function<void()> afterClose;
  // Sees every key first; true means handled.
  std::function<bool(const QKeyEvent&)> onKey;
  // The rows the keyboard moves over (menus); the sheet fades them in.
  std::vector<TapRow*> items;
  // Index of the keyboard-highlighted row, -1 for none. Space and Enter
  // press only the highlighted row, so a modal that starts with none answers
  // no key until Up or Down has moved onto a row; a modal still opening
  // takes neither.
  int active = -1;
  // Schedule the sheet's deletion once it has been hidden (one-shot menus).
  // Callbacks must not delete the sheet themselves; they set this instead.
  bool deleteWhenHidden = false;

  bool menu() const { return menu_; }
  QWidget* canvas() const { return canvas_; }
  QWidget* content() const { return content_; }
  // Replaces the content; the old content is deleted.
  void setContent(QWidget* content);

  // Opens a closed sheet: covers the canvas above every overlay shown so far,
  // draws it at progress 0, then starts the opening animation (170 ms for a
  // menu, 200 ms for a modal) from the event loop. Nothing when already open.
  void Show();
  // Closes an open sheet at once, then calls onClosed and afterClose.
  void Hide();
  // Closes without a dismissal: a modal hides at once; a menu that is open
  // and not already closing fades out over 120 ms and then hides.
  void startClosing();
  // The user's way out: startClosing(), then onDismiss, which runs every time.
  void dismiss();
  // Raises the hover of row `index` of items and drops every other row's.
  void highlight(int index);

  bool isOpen() const { return open_; }
  bool isClosing() const { return closing_; }
  float progress() const { return progress_; }
  // The panel as drawn now, in the sheet's (the canvas's) coordinates.
  QRectF panelRect() const { return geometry_.drawn; }
  // The anchor rectangle taken at Show.
  std::optional<QRectF> anchorRect() const { return anchorRect_; }

  // Colours of the current state (for tests and painting).
  struct Look {
    Rgba dim, fill, border;
    float radius = 0;
    uint8_t shadow[4] = {0, 0, 0, 0};
  };
  Look look() const;

 protected:
  void tapped(QPointF at) override;
  bool scrolled(QPointF) override { return true; }
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setProgress(float p);
  void relayout();
  void startOpening();
  // Whether a modal has finished opening for the keyboard.
  bool openedForKeys() const;
  // An open modal keeps the keyboard: focus given to a widget of the window
  // outside every sheet, and keys sent to one, go to the topmost open modal,
  // and that widget gets the focus once the modal hides. Both watches run
  // only while a modal is open (Show to Hide).
  void focusMoved(QWidget* now);
  static QWidget* visibleOrNull(QWidget* w);
  bool keyFromUnder(QObject* watched, QEvent* event);
  bool outsideEverySheet(QWidget* w) const;
  bool topmostModal() const;
  QRectF paintedArea() const;

  QWidget* canvas_;
  QWidget* content_;
  bool menu_;
  bool open_ = false;
  bool closing_ = false;
  float progress_ = 0;
  std::optional<QRectF> anchorRect_;
  SheetGeometry geometry_;
  std::unique_ptr<Animation> anim_;
  QPointer<QWidget> focusBefore_;
  QMetaObject::Connection focusWatch_;
  std::unique_ptr<EventHook> keys_;  // the application's keys while a modal is open
  bool redirecting_ = false;
  unsigned shows_ = 0;  // which Show a deferred opening belongs to
  // When the opening animation started; unset until then.
  std::optional<std::chrono::steady_clock::time_point> openingAt_;
};

}  // namespace corvel::ui::kit
