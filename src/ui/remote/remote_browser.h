// A browser tab of a server chat in the remote window: the page as a live
// picture from the server's framed stream, and the user's taps, wheel,
// keys, clipboard shortcuts and widget size turned into input commands for
// the page.
#pragma once

#include <QImage>
#include <QPointer>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/json.h"
#include "ui/kit/widget.h"

class QLineEdit;

namespace corvel::ui {

class RemoteDesktop;

// The stream's state record, as far as the screen reads it.
struct RemotePageState {
  bool adaptive = false;
  double pixelRatio = 0;
  std::string url, title;
  bool loading = false;
  int width = 0, height = 0;
  std::optional<QPointF> cursor;
};
// Decodes a state record's JSON text; none when it is not an object.
std::optional<RemotePageState> DecodePageState(std::string_view text);

class RemoteBrowserScreen : public kit::Widget {
  Q_OBJECT
 public:
  static constexpr std::size_t kQueue = 128;
  static constexpr std::uint32_t kMaxRecord = 32u << 20;

  RemoteBrowserScreen(RemoteDesktop& remote, core::Context tab, std::string path);
  ~RemoteBrowserScreen() override;

  // Queues a command without waiting; a full queue drops it and says so in
  // the window's status line.
  void input(core::OrderedJson command);
  // Starts (true) or stops the stream; the tab's activate hook.
  void setActive(bool active);
  // Sends an automatic resize when the viewport is adaptive, a stream runs
  // and the widget's size changed since the last one.
  void adaptViewport();
  // Applies a state record of the stream.
  void applyState(const RemotePageState& state);
  // Posts {"action": "evaluate" or "logs"} directly and hands the answer's
  // JSON (or the error's text) to `done` on the UI thread.
  void direct(core::OrderedJson command, std::function<void(std::string)> done);

  QSizeF minSize() const override { return {300, 300}; }

  QPointer<QLineEdit> viewportEntry, addressEntry;
  RemotePageState viewport;
  QSizeF requestedSize{0, 0};
  unsigned modifiers = 0;
  QImage image;
  bool streaming() const { return static_cast<bool>(active_); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void tapped(QPointF position) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool) override { return false; }

 private:
  void stream(core::Context ctx);

  RemoteDesktop& remote_;
  const core::Context tab_;
  const std::string path_;
  std::optional<core::Context> active_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<core::OrderedJson> commands_;
  // Both end with the tab (or the stream's context) and are joined here.
  std::jthread sender_, streamer_;
};

// The copy and cut scripts of the clipboard shortcuts.
extern const char* const kBrowserCopyScript;
extern const char* const kBrowserCutScript;

}  // namespace corvel::ui
