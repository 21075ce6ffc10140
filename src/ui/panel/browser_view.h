// The side panel's browser tabs: the view of one agent browser page (an
// address row with back, forward and reload, a viewport row, the live
// screen, a status line and a console), the screen that shows the page's
// screencast and forwards the user's mouse, wheel and keys to it, and the
// agent's cursor drawn over the picture.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "browser/page.h"
#include "ui/kit/animation.h"
#include "ui/shell/layout.h"

class QLineEdit;
class QPlainTextEdit;
class QTimer;

namespace corvel::browser {
class DevToolsPage;
struct Image;
}  // namespace corvel::browser

namespace corvel::ui::kit {
class KineticScroll;
class Picker;
class StatusText;
class TapRow;
}  // namespace corvel::ui::kit

namespace corvel::ui {

class BrowserView;
class DesktopUI;
class Line;
class ToolPanel;

// The device pixel ratio of the desktop's window, 1 without one.
double CanvasScale(const DesktopUI& ui);

// What a page's tasks may reach of its view: the newest frame not yet
// shown, the pending marks, and the view itself (null once it is gone).
// Everything is guarded by `mu`; a dispatch to the view is posted under it.
struct BrowserLink {
  std::mutex mu;
  BrowserView* view = nullptr;
  std::optional<QImage> latest;
  // The picture the view showed before its current one, handed back so
  // that the next frame is drawn into its memory rather than a fresh one.
  QImage spare;
  bool framePending = false;
  bool logPending = false;

  // A screencast frame (page task): kept as the newest; one dispatch to
  // the view at a time shows the newest frame there.
  void frame(const browser::Image& image);
  // The page's log grew (page task): one refresh 100 ms later.
  void logsChanged();
  // Runs `fn` with the view on the UI thread, unless the view is gone by
  // then (any thread).
  void post(std::function<void(BrowserView&)> fn);
};

// The live picture of a page, letterboxed at the page's aspect ratio, with
// the agent's cursor; forwards input in the page's CSS pixels.
class BrowserScreen : public kit::Widget {
  Q_OBJECT
 public:
  explicit BrowserScreen(BrowserView& view, QWidget* parent = nullptr);
  ~BrowserScreen() override;
  QSizeF minSize() const override { return {240, 200}; }

  // Shows a new frame; lays out again when its size differs.
  void setImage(QImage image);
  const QImage& image() const { return image_; }
  // Lays out at the widget's size (which may start an adaptive resize) and
  // repaints.
  void refreshLayout();

  // The agent moved its pointer to (x, y) page pixels.
  void glide(double x, double y);
  QPointF cursorTarget(double scale) const;
  bool cursorShown() const { return cursorShown_; }
  QPointF cursorAt() const { return cursorAt_; }

  struct PagePoint {
    bool inside = false;
    double x = 0, y = 0;
  };
  // A widget point in page CSS pixels.
  PagePoint coords(QPointF at) const;
  QPointF position() const { return position_; }
  QSizeF rendered() const { return rendered_; }
  // The button mask sent with moves: 1 while a button is held.
  std::int64_t buttons() const { return buttons_; }

  // The DevTools modifier bits of Qt's modifiers: Alt 1, Control 2,
  // Meta 4, Shift 8.
  static int modifierBits(Qt::KeyboardModifiers mods);
  // Whether a key's text is typed into the page: not while Alt, Control or
  // Meta is held, except for AltGr (reported as the group switch, or as
  // Control with Alt).
  static bool typesText(const QString& text, Qt::KeyboardModifiers mods);
  // The DevTools key of the table's Qt keys, 0 for others.
  static char32_t namedKey(int qtKey);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void hideEvent(QHideEvent*) override;
  void showEvent(QShowEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void inputMethodEvent(QInputMethodEvent*) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  bool focusNextPrevChild(bool) override { return false; }

 private:
  void layoutAt(QSizeF size);
  void mouse(const char* type, QPointF at, Qt::MouseButton button, bool clamp);
  // Releases a held button to the page at its last point.
  void releaseHeld();
  void insertText(const QString& text);
  void copySelection(bool cut);

  BrowserView& view_;
  // The view's page, kept here too: the screen goes after the view's own
  // members.
  std::shared_ptr<browser::DevToolsPage> page_;
  QImage image_;
  double cursorX_ = 0, cursorY_ = 0;
  // The canvas scale of the last layout: a window moved to a screen of
  // another pixel ratio is laid out again at its next paint.
  double laidScale_ = 0;
  bool cursorShown_ = false;
  QPointF cursorAt_;
  std::unique_ptr<kit::Animation> glide_;
  QPointF position_;
  QSizeF rendered_;
  QTimer* resizeTimer_ = nullptr;
  std::int64_t buttons_ = 0;
  Qt::MouseButton held_ = Qt::NoButton;
  QPointF heldAt_;  // page pixels of the held button's last point
};

// The content of a browser tab.
class BrowserView : public Container {
  Q_OBJECT
 public:
  BrowserView(DesktopUI& ui, std::optional<std::string> chat, std::shared_ptr<browser::DevToolsPage> page,
              QWidget* parent = nullptr);
  ~BrowserView() override;
  QSizeF minSize() const override { return {240, 200}; }

  const std::shared_ptr<browser::DevToolsPage>& page() const { return page_; }
  const std::optional<std::string>& chat() const { return chat_; }
  // The tab moved from the new-chat screen to a chat.
  void setChat(std::string chatID) { chat_ = std::move(chatID); }
  const std::shared_ptr<BrowserLink>& link() const { return link_; }
  DesktopUI& ui() const { return ui_; }
  // Whether the page still lives.
  bool alive() const;

  // The page's state changed (UI thread): the entries, the viewport
  // preset, the status line, the screen, the tab titles and a save.
  void changed(const browser::Info& info);
  // Shows the newest frame (UI thread, from the link's dispatch).
  void showFrame();
  // Rebuilds the console's entries (UI thread).
  void refreshLogs();
  // The link's log refresh arrived (UI thread).
  void logsArrived();

  // The parts a user reaches.
  QLineEdit* address() const { return address_; }
  QLineEdit* dimensions() const { return dimensions_; }
  kit::Picker* viewport() const { return picker_; }
  kit::TapRow* back() const { return back_; }
  kit::TapRow* forward() const { return forward_; }
  kit::TapRow* reload() const { return reload_; }
  kit::TapRow* consoleToggle() const { return consoleToggle_; }
  kit::TapRow* apply() const { return apply_; }
  kit::TapRow* runJS() const { return runJS_; }
  QPlainTextEdit* script() const { return script_; }
  kit::StatusText* status() const { return status_; }
  BrowserScreen* screen() const { return screen_; }
  bool consoleVisible() const { return consoleVisible_; }
  // The console's entries as shown, one text each.
  QStringList consoleLines() const;

  // The viewport picker's choice and the Apply button's action.
  void choose(const QString& preset);
  void applyDimensions();
  void toggleConsole();
  void runScript();

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  // The entries, the preset, the status line and the screen.
  void applyInfo(const browser::Info& info);
  void navigate(std::string action, std::string address);
  // Queues a Resize job with the page's current pixel ratio.
  void resize(int width, int height, bool mobile, bool adaptive);

  DesktopUI& ui_;
  std::optional<std::string> chat_;
  std::shared_ptr<browser::DevToolsPage> page_;
  std::shared_ptr<BrowserLink> link_;
  QWidget* content_ = nullptr;
  BrowserScreen* screen_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* dimensions_ = nullptr;
  kit::Picker* picker_ = nullptr;
  kit::TapRow *back_ = nullptr, *forward_ = nullptr, *reload_ = nullptr, *consoleToggle_ = nullptr,
              *apply_ = nullptr, *runJS_ = nullptr;
  kit::StatusText* status_ = nullptr;
  // Why the typed dimensions were refused: shown, with the typed text, over
  // the page's own status until the text is edited or a size is applied.
  QString inputError_;
  QWidget* console_ = nullptr;
  kit::KineticScroll* consoleScroll_ = nullptr;
  RowList* consoleRows_ = nullptr;
  QPlainTextEdit* script_ = nullptr;
  bool consoleVisible_ = false;
};

// The viewport preset of a page's state: "Adaptive", "Mobile", "Tablet",
// "Desktop" or "Custom".
QString ViewportPreset(const browser::Info& info);
// The width and height of the dimensions entry's text: two decimal
// numbers split at runs of blanks, commas, "x" and "×"; else the status
// text ("Use numeric dimensions" or "Use width × height").
struct Dimensions {
  int width = 0, height = 0;
  QString error;
};
Dimensions ParseDimensions(const QString& text);

}  // namespace corvel::ui
