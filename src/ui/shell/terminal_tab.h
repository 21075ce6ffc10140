// A terminal tab of the side panel: bash in a pseudo terminal, shown by a
// terminal view of our own (the screen model of src/terminal painted cell by
// cell), with a status line that reports the shell's exit.
#pragma once

#include <QFont>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <string>
#include <thread>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "terminal/process.h"
#include "ui/kit/widget.h"
#include "ui/shell/clipboard_read.h"

namespace corvel::terminal {
class Process;
class Screen;
}  // namespace corvel::terminal

namespace corvel::ui {

class FitLabel;

// What the tasks of a terminal may reach of its view from their threads:
// the repaint request and the input, both dropped once the view is gone.
struct ViewLink {
  std::mutex mu;
  QObject* view = nullptr;  // the TerminalView; null once deleted
  std::function<void(std::string)> input;
  std::function<void(std::string)> answer;
  std::atomic<bool> pending{false};
  // Schedules one repaint of the view (coalesced), from any thread.
  void poke();
  // Hands bytes to the input, from any thread.
  void send(std::string bytes);
  // Hands the emulator's answer to a query to the input, from any thread.
  void reply(std::string bytes);
};

// The emulator view: paints the screen, turns keys into the bytes a
// terminal sends, and reports its size in columns and rows.
class TerminalView : public kit::Widget {
  Q_OBJECT
 public:
  explicit TerminalView(std::string dir, QWidget* parent = nullptr);
  ~TerminalView() override;

  // The screen the shell's output is written into; shared with the reader.
  const std::shared_ptr<terminal::Screen>& screen() const { return screen_; }
  // Where typed bytes and the emulator's answers go; dropped while unset.
  void setInput(std::function<void(std::string)> input, std::function<void(std::string)> answer = {});
  const std::shared_ptr<ViewLink>& link() const { return link_; }
  // Called on the UI thread with (columns, rows) whenever they change.
  std::function<void(int, int)> onSize;

  std::pair<int, int> cells() const;
  QSizeF cellSize() const { return cell_; }
  // The bytes a key sends ("" for keys a terminal does not send).
  static std::string keyBytes(int key, Qt::KeyboardModifiers mods, const QString& text);
  // The bytes a paste of `text` sends: line ends as Enter sends them, and,
  // when the program on the terminal asked for brackets, the text between
  // them with every bracket end of its own taken out, so that it cannot
  // end the bracket and be run as typed.
  static std::string pasteBytes(const QString& text, bool bracketed);
  // Pastes the text of `from` (Shift+Insert, Ctrl+Shift+V: the clipboard;
  // the middle button: the selection), read through the clipboard reader.
  // Keys typed while it waits follow it; Escape drops it.
  void paste(ClipboardSource from);
  bool pasting() const { return pasting_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
  bool focusNextPrevChild(bool) override { return false; }
  void tapped(QPointF) override { setFocus(Qt::MouseFocusReason); }

 private:
  std::string dir_;
  QFont font_;
  QSizeF cell_;
  std::shared_ptr<terminal::Screen> screen_;
  std::shared_ptr<ViewLink> link_;
  std::pair<int, int> size_{0, 0};
  bool pasting_ = false;
  std::string held_;  // the bytes of the keys typed while a paste waits
  // Sends what was held for a paste that ended or was dropped.
  void release();
};

// One terminal of the side panel: the shell, its output kept for the
// agent's tools and the phone, its exit, and the tasks that join them.
class PanelTerminal {
 public:
  static constexpr std::size_t kKeep = 262144;  // output bytes kept

  PanelTerminal(std::unique_ptr<terminal::Process> process, core::Context ctx, std::string dir);
  // Closes and joins the tasks.
  ~PanelTerminal();
  PanelTerminal(const PanelTerminal&) = delete;
  PanelTerminal& operator=(const PanelTerminal&) = delete;

  // Wires the view and starts the size, input, reader and exit tasks.
  // `exited` runs on the UI thread with the code unless the tab was closed.
  void start(TerminalView* view, std::function<void(int)> exited);

  // Ends the shell and cancels the tab's context; acts once.
  void close();

  QPointer<TerminalView> widget;
  const std::string id;
  const std::string dir;

  // The output kept, the count of all output bytes and the exit code.
  std::string output() const;
  int64_t total() const;
  std::optional<int> exit() const;
  // Waits up to `limit` for the shell's end; true when it has ended.
  bool waitDone(std::chrono::milliseconds limit) const;
  // Requested once the exit code is stored.
  std::stop_token done() const { return doneSource_.get_token(); }
  // The terminal read answer for the bytes from `offset` (clamped into what
  // is kept), at most `limit` of them: compact JSON, keys in order.
  std::string read(int64_t offset, int64_t limit) const;
  // Writes to the shell's input beside what the user types.
  core::Status write(std::string_view bytes);
  // Writes the line and Enter only while the shell waits at an empty
  // prompt and `admit` passes its folder; false (nothing written) otherwise.
  core::Result<bool> writeCommand(std::string_view line, const std::function<bool(const std::string& cwd)>& admit);
  // What holds the terminal now.
  terminal::Holder foreground();
  // Appends read bytes to the kept output (the reader's step).
  void record(std::string_view bytes);
  // Hand a new size, or bytes for the shell's input, to the terminal's
  // tasks; any thread.
  void queueSize(int columns, int rows);
  void queueInput(std::string bytes, bool answer = false);

 private:

  std::unique_ptr<terminal::Process> file_;
  core::Context ctx_;
  std::shared_ptr<ViewLink> link_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;
  int64_t total_ = 0;
  std::optional<int> exit_;
  bool done_ = false;
  std::stop_source doneSource_;
  std::once_flag once_;

  // The size and input queues, under their own lock.
  std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<std::pair<int, int>> sizes_;
  std::deque<std::pair<std::string, bool>> input_;  // bytes, whether an answer

  std::jthread sizeTask_, inputTask_, readTask_, exitTask_;
};

// The status line's text and colour for an exit code.
std::pair<QString, uint32_t> ExitStatus(int code);

// A terminal running bash in `folder` under `ctx`, and the widget that
// shows it: the view over its exit status line.
struct TerminalPane {
  std::shared_ptr<PanelTerminal> terminal;
  QWidget* content = nullptr;
};
core::Result<TerminalPane> OpenTerminal(core::Context ctx, const std::string& folder);

}  // namespace corvel::ui
