/*
 * Draws a shell's screen in a widget, turns keys and pastes into bytes, and runs the threads that
 * join the widget to the process. Output goes from the reader thread into a kept buffer and then
 * the screen, which asks for repaints through ViewLink. Typed bytes and the screen's own replies
 * go through ViewLink into a queue that the input thread empties; sizes have a queue and a thread
 * too. ViewLink's mutex guards the pointer and callbacks that the view clears when it goes.
 * OpenTerminal puts the parts together, and deleting the tab's content closes the terminal.
 */
#include "ui/shell/terminal_tab.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <utility>

#include "core/core.h"
#include "core/json.h"
#include "core/text.h"
#include "terminal/process.h"
#include "terminal/screen.h"
#include "ui/kit/icons.h"
#include "ui/kit/theme.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/input_route.h"
#include "ui/shell/layout.h"

namespace corvel::ui {
namespace {

// Splits a packed 0xRRGGBB value into its bytes: 0xE86A5F gives red 232, green 106 and blue 95.
QColor Colour(std::uint32_t rgb) { return QColor(int(rgb >> 16) & 0xFF, int(rgb >> 8) & 0xFF, int(rgb) & 0xFF); }

// Sizes that may wait for the size task; a fifth one pushes out the oldest.
constexpr std::size_t kSizeQueue = 4;

}  // namespace

// Gives the status line's text and its colour: code 0 is grey, and any other code, negative ones
// included, is red.
std::pair<QString, uint32_t> ExitStatus(int code) {
  return {QString::fromUtf8("Terminal exited · code %1").arg(code), code != 0 ? 0xE86A5Fu : 0x8C8C8Cu};
}

// --- TerminalView ------------------------------------------------------------------------

void ViewLink::poke() {
  // Held while posting, so the view's destructor cannot clear and delete the target between the
  // null check and the post.
  std::lock_guard lock(mu);
  // The exchange merges bursts: while one repaint is queued, further calls return here, so a flood
  // of output posts one event and not one per chunk.
  if (!view || pending.exchange(true)) return;
  QObject* target = view;
  // The lambda may use the bare `this` because Qt drops the queued call if the target is destroyed
  // first, and a living view holds a reference to its link.
  QMetaObject::invokeMethod(
      target,
      [target, this] {
        // Cleared before the update, so output that arrives from here on posts a repaint of its
        // own.
        pending = false;
        static_cast<QWidget*>(target)->update();
      },
      Qt::QueuedConnection);
}

void ViewLink::send(std::string bytes) {
  // The callback runs under the lock. Once another thread has cleared `input` under the same lock,
  // no call to it is still running and none can start. The callback must not call back into this
  // link, as the mutex would be taken twice.
  std::lock_guard lock(mu);
  if (input && !bytes.empty()) input(std::move(bytes));
}

void ViewLink::reply(std::string bytes) {
  std::lock_guard lock(mu);
  if (answer && !bytes.empty()) answer(std::move(bytes));
}

TerminalView::TerminalView(std::string dir, QWidget* parent)
    : kit::Widget(parent), dir_(std::move(dir)), link_(std::make_shared<ViewLink>()) {
  link_->view = this;
  kit::TextStyle mono;
  mono.monospace = true;
  font_ = kit::Theme::Get().Font(mono, 13);
  QFontMetricsF fm(font_);
  // At least one pixel each way, since cells() divides by these. The height is rounded up so that
  // rows do not overlap by a fraction.
  cell_ = QSizeF(std::max<qreal>(1, fm.horizontalAdvance(QChar('M'))), std::max<qreal>(1, std::ceil(fm.height())));
  // The screen's callbacks hold the link weakly because the reader thread shares the screen and
  // can outlast the view; once the link is gone they do nothing.
  std::weak_ptr<ViewLink> link = link_;
  screen_ = std::make_shared<terminal::Screen>(terminal::kStartColumns, terminal::kStartRows,
                                               [link](std::string_view reply) {
                                                 if (auto l = link.lock()) l->reply(std::string(reply));
                                               },
                                               [link] {
                                                 if (auto l = link.lock()) l->poke();
                                               });
  setFocusPolicy(Qt::StrongFocus);
  // Qt does not clear the background for this widget, so paintEvent has to cover the whole area
  // itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::IBeamCursor);
  resize(600, 400);
}

TerminalView::~TerminalView() {
  // Waits for a poke, send or reply in progress on another thread; later ones find null and
  // return.
  std::lock_guard lock(link_->mu);
  link_->view = nullptr;
  link_->input = nullptr;
  link_->answer = nullptr;
}

void TerminalView::setInput(std::function<void(std::string)> input, std::function<void(std::string)> answer) {
  std::lock_guard lock(link_->mu);
  link_->input = std::move(input);
  link_->answer = std::move(answer);
}

// Whole cells that fit, cut down and at least 1 by 1: with cells of 8 by 17 pixels, a view of 600
// by 400 holds 75 columns and 23 rows.
std::pair<int, int> TerminalView::cells() const {
  return {std::max(1, int(width() / cell_.width())), std::max(1, int(height() / cell_.height()))};
}

void TerminalView::resizeEvent(QResizeEvent*) {
  // A view collapsed below one cell (a panel sliding in) keeps its size.
  if (width() < cell_.width() || height() < cell_.height()) return;
  // Many pixel sizes give the same grid, so a drag resizes the screen and reports to the shell
  // only when the count of columns or rows changes.
  auto next = cells();
  if (next == size_) return;
  size_ = next;
  screen_->Resize(next.first, next.second);
  if (onSize) onSize(next.first, next.second);
}

void TerminalView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor background = Colour(terminal::terminalColor({terminal::TermColor::Kind::DefaultBackground, 0}, true));
  p.fillRect(rect(), background);
  p.setFont(font_);
  // One snapshot serves the whole paint, so the cells, the cursor and the grid's size agree even
  // while the reader thread feeds the screen.
  const terminal::ScreenCells cells = screen_->Cells();
  const qreal cw = cell_.width(), ch = cell_.height();
  const qreal ascent = QFontMetricsF(font_).ascent();
  auto glyph = [&](const terminal::ScreenCell& cell, const QRectF& box, const QColor& ink) {
    if (cell.ch == 0 || cell.ch == U' ') return;
    p.setPen(ink);
    const char32_t c = cell.ch;
    p.drawText(QPointF(box.left(), box.top() + ascent), QString::fromUcs4(&c, 1));
  };
  for (int row = 0; row < cells.rows; ++row) {
    for (int col = 0; col < cells.columns; ++col) {
      const terminal::ScreenCell& cell = cells.At(col, row);
      const QRectF box(col * cw, row * ch, cw, ch);
      // Reverse video swaps the cell's colours, its default ones included.
      const QColor back = Colour(cell.reverse ? terminal::terminalColor(cell.fg, false)
                                              : terminal::terminalColor(cell.bg, true));
      const QColor ink = Colour(cell.reverse ? terminal::terminalColor(cell.bg, true)
                                             : terminal::terminalColor(cell.fg, false));
      // The whole area already has the default background, so only cells that differ from it are
      // filled.
      if (back != background) p.fillRect(box, back);
      glyph(cell, box, ink);
    }
  }
  // The cursor: a block over its cell, the character drawn in the cell's
  // background colour, while the view has the keyboard; an outline when it
  // has not.
  if (cells.cursorColumn < 0) return;
  const terminal::ScreenCell& under = cells.At(cells.cursorColumn, cells.cursorRow);
  const QRectF box(cells.cursorColumn * cw, cells.cursorRow * ch, cw, ch);
  const QColor cursor = Colour(terminal::terminalColor({terminal::TermColor::Kind::DefaultCursor, 0}, false));
  if (hasFocus()) {
    p.fillRect(box, cursor);
    glyph(under, box, Colour(under.reverse ? terminal::terminalColor(under.fg, false)
                                           : terminal::terminalColor(under.bg, true)));
  } else {
    p.setPen(cursor);
    p.setBrush(Qt::NoBrush);
    // Moved in by half a pixel on each side, so the one-pixel outline stays within the cell.
    p.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
  }
}

void TerminalView::focusInEvent(QFocusEvent* e) {
  kit::Widget::focusInEvent(e);
  // The cursor is a block or an outline depending on focus, so a change of focus needs a repaint.
  update();
}

void TerminalView::focusOutEvent(QFocusEvent* e) {
  kit::Widget::focusOutEvent(e);
  update();
}

// Gives the bytes a key sends, or an empty string for a key that sends none. Named keys come first
// because Qt's text for them is empty or differs from what is sent here, as with Backspace, which
// sends 0x7F.
std::string TerminalView::keyBytes(int key, Qt::KeyboardModifiers mods, const QString& text) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return "\r";
    case Qt::Key_Backspace: return "\x7f";
    case Qt::Key_Tab: return "\t";
    case Qt::Key_Escape: return "\x1b";
    case Qt::Key_Up: return "\x1b[A";
    case Qt::Key_Down: return "\x1b[B";
    case Qt::Key_Right: return "\x1b[C";
    case Qt::Key_Left: return "\x1b[D";
    case Qt::Key_Home: return "\x1b[H";
    case Qt::Key_End: return "\x1b[F";
    case Qt::Key_Delete: return "\x1b[3~";
    case Qt::Key_PageUp: return "\x1b[5~";
    case Qt::Key_PageDown: return "\x1b[6~";
    default: break;
  }
  if ((mods & Qt::ControlModifier) && key >= Qt::Key_A && key <= Qt::Key_Z) {
    // Control with a letter gives its place in the alphabet: Ctrl+C is 'C' - 'A' + 1, the byte 3.
    return std::string(1, char(key - Qt::Key_A + 1));
  }
  return text.toStdString();
}

// Turns clipboard text into typed input: line ends become a carriage return, so "a\r\nb" gives
// "a\rb". With bracketed paste the text is wrapped in the opening and closing marks, and closing
// marks inside it are taken out, since one of them would end the paste early and the rest would
// count as typed keys.
std::string TerminalView::pasteBytes(const QString& text, bool bracketed) {
  static constexpr std::string_view kOpen = "\x1b[200~", kClose = "\x1b[201~";
  const std::string utf8 = text.toStdString();
  std::string out;
  out.reserve(utf8.size() + kOpen.size() + kClose.size());
  if (bracketed) out += kOpen;
  // Where the pasted text begins; the check below measures from here so that it never cuts into
  // the opening mark.
  const std::size_t body = out.size();
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;  // CR LF is one line end
    out += c == '\n' ? '\r' : c;
    // A bracket end the text holds, also one that taking out an inner one
    // joins together, goes as it is completed.
    if (bracketed && out.size() - body >= kClose.size() && std::string_view(out).ends_with(kClose)) {
      // Testing the output and not the input catches nested marks: in ESC[20 ESC[201~ 1~ (without
      // the spaces) the inner mark goes first, then the remaining ESC[20 and 1~ join into another,
      // which goes too.
      out.resize(out.size() - kClose.size());
    }
  }
  if (bracketed) out += kClose;
  return out;
}

void TerminalView::paste(ClipboardSource from) {
  if (pasting_) return;
  // Set before the request, so that keys pressed while the text is on its way are held by
  // keyPressEvent until release().
  pasting_ = true;
  // The callbacks may run after the view is deleted, so they check this pointer first.
  const QPointer<TerminalView> self(this);
  const bool waits = PasteTextInto(
      this, from,
      [self](const QString& text) {
        // The mode as the program on the terminal has set it by now.
        if (self) self->link_->send(pasteBytes(text, self->screen_->BracketedPaste()));
      },
      [self] {
        if (self) self->release();
      });
  if (waits) ShowFieldNote(this, QString::fromUtf8(ClipboardReader::kPastingNote), true);
}

void TerminalView::release() {
  pasting_ = false;
  // Empties the held keys as it sends them, so a second call for the same paste sends nothing
  // again.
  if (!held_.empty()) link_->send(std::exchange(held_, {}));
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
  // Keys on the number pad carry an extra modifier; without it, Shift+Insert there matches the
  // paste shortcut as well.
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  const bool pasteKey = (e->key() == Qt::Key_Insert && mods == Qt::ShiftModifier) ||
                        (e->key() == Qt::Key_V && mods == (Qt::ControlModifier | Qt::ShiftModifier));
  if (pasting_) {
    // While a paste waits, the keys typed wait behind it (one paste at a
    // time); Escape drops it.
    if (e->key() == Qt::Key_Escape && mods == Qt::NoModifier) {
      CancelPasteInto(this);
      // The Escape that drops the paste is not sent to the shell, but the keys typed before it
      // are.
      release();
    } else if (!pasteKey) {
      held_ += keyBytes(e->key(), e->modifiers(), e->text());
    }
    return;
  }
  if (pasteKey) {
    paste(ClipboardSource::Clipboard);
    return;
  }
  std::string bytes = keyBytes(e->key(), e->modifiers(), e->text());
  if (bytes.empty()) {
    // Keys that give no bytes, such as Shift alone, go on to the base class.
    kit::Widget::keyPressEvent(e);
    return;
  }
  link_->send(std::move(bytes));
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
  // The middle button pastes the selection of whatever program holds it.
  if (e->button() == Qt::MiddleButton && QGuiApplication::clipboard()->supportsSelection()) {
    e->accept();
    setFocus(Qt::MouseFocusReason);
    paste(ClipboardSource::Selection);
    return;
  }
  kit::Widget::mouseReleaseEvent(e);
}

// --- PanelTerminal ------------------------------------------------------------------------

PanelTerminal::PanelTerminal(std::unique_ptr<terminal::Process> process, core::Context ctx, std::string folder)
    : id(core::Identifier().substr(0, 16)), dir(std::move(folder)), file_(std::move(process)), ctx_(std::move(ctx)) {}

PanelTerminal::~PanelTerminal() {
  close();
  // Runs after close(). The stop request wakes the size and input tasks from their waits; the
  // reader and exit tasks ignore it and end when their read or wait on the process returns. The
  // joins must finish before the members the tasks use are destroyed. A terminal that was not
  // started has no threads to join.
  for (std::jthread* t : {&sizeTask_, &inputTask_, &readTask_, &exitTask_}) {
    if (t->joinable()) {
      t->request_stop();
      t->join();
    }
  }
}

void PanelTerminal::close() {
  // The terminal can be closed by the tab, the destructor or another thread; the steps inside run
  // once, and a caller that comes in meanwhile waits for them.
  std::call_once(once_, [this] {
    if (link_) {
      std::lock_guard lock(link_->mu);
      link_->input = nullptr;
    }
    ctx_.Cancel();
    if (file_) (void)file_->Close();
    qcv_.notify_all();
  });
  // The size listener goes with the terminal (the view is the UI thread's).
  if (QThread::currentThread() == QCoreApplication::instance()->thread() && widget) widget->onSize = nullptr;
}

std::string PanelTerminal::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

int64_t PanelTerminal::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::optional<int> PanelTerminal::exit() const {
  std::lock_guard lock(mu_);
  return exit_;
}

bool PanelTerminal::waitDone(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Gives true once the exit code is stored, and false if the limit passes first.
  return cv_.wait_for(lock, limit, [this] { return done_; });
}

// Returns a slice of the output as JSON, by byte offsets counted from the terminal's start. With a
// total of 1000 and 600 bytes kept, `from` is 400; offset 100 with limit 50 is moved up to 400 and
// returns bytes 400 to 449, with 450 as the next offset. An offset past the total gives empty
// output, and a negative limit counts as 0.
std::string PanelTerminal::read(int64_t offset, int64_t limit) const {
  std::lock_guard lock(mu_);
  const int64_t held = int64_t(output_.size());
  const int64_t from = total_ - held;
  const int64_t start = std::max(std::min(offset, total_), from);
  const int64_t end = std::min(total_, start + std::max<int64_t>(limit, 0));
  core::Json j = core::Json::object();  // keys in ascending order
  j["available_from"] = from;
  j["cwd"] = dir;
  j["exit_code"] = exit_ ? core::Json(*exit_) : core::Json(nullptr);
  j["next_offset"] = end;
  j["output"] = core::ValidUTF8(std::string_view(output_).substr(std::size_t(start - from), std::size_t(end - start)));
  j["session_id"] = id;
  j["total"] = total_;
  return core::Marshal(j);
}

core::Status PanelTerminal::write(std::string_view bytes) {
  auto n = file_->Write(bytes);
  if (!n) return core::Unexpected(n.error());
  return {};
}

terminal::Holder PanelTerminal::foreground() { return file_->Foreground(); }

core::Result<bool> PanelTerminal::writeCommand(std::string_view line,
                                               const std::function<bool(const std::string& cwd)>& admit) {
  return file_->WriteCommand(line, admit);
}

// Keeps the newest kKeep bytes, while the total counts every byte, so read() can work out the
// offset of the oldest byte held. If kKeep were 10, adding 5 bytes to 8 would drop the oldest 3.
void PanelTerminal::record(std::string_view bytes) {
  std::lock_guard lock(mu_);
  total_ += int64_t(bytes.size());
  if (bytes.size() >= kKeep) {
    output_.assign(bytes.substr(bytes.size() - kKeep));
    return;
  }
  output_.append(bytes);
  if (output_.size() > kKeep) output_.erase(0, output_.size() - kKeep);
}

void PanelTerminal::queueSize(int columns, int rows) {
  std::lock_guard lock(qmu_);
  if (sizes_.size() >= kSizeQueue) sizes_.pop_front();  // the newest size counts
  sizes_.emplace_back(columns, rows);
  qcv_.notify_all();
}

void PanelTerminal::queueInput(std::string bytes, bool answer) {
  std::lock_guard lock(qmu_);
  input_.emplace_back(std::move(bytes), answer);
  // The size and input tasks wait on the same condition, so both are woken; waking one could pick
  // the task with nothing to do.
  qcv_.notify_all();
}

void PanelTerminal::start(TerminalView* view, std::function<void(int)> exited) {
  widget = view;
  link_ = view->link();
  std::shared_ptr<terminal::Screen> screen = view->screen();
  const std::stop_token ended = ctx_.StopToken();
  // The view's size reports reach the shell until the terminal is closed.
  view->onSize = [this, ended](int columns, int rows) {
    if (!ended.stop_requested()) queueSize(columns, rows);
  };
  auto size = view->cells();
  // onSize reports changes only, so the size the view already has is queued by hand.
  queueSize(size.first, size.second);
  view->setInput([this](std::string bytes) { queueInput(std::move(bytes)); },
                 [this](std::string bytes) { queueInput(std::move(bytes), /*answer=*/true); });

  // Size task: every reported size resizes the shell's terminal.
  sizeTask_ = std::jthread([this, ended](std::stop_token stop) {
    for (;;) {
      std::pair<int, int> next;
      {
        std::unique_lock lock(qmu_);
        qcv_.wait(lock, stop, [&] { return !sizes_.empty() || ended.stop_requested(); });
        // Checked before the queue is read, because a stop also ends the wait and may leave the
        // queue empty. Sizes still queued at that point are dropped.
        if (stop.stop_requested() || ended.stop_requested()) return;
        next = sizes_.front();
        sizes_.pop_front();
      }
      (void)file_->Resize(next.first, next.second);
    }
  });
  // Input task: typed bytes go to the shell (a write may block while the
  // shell does not read, so never on the UI thread).
  inputTask_ = std::jthread([this, ended](std::stop_token stop) {
    for (;;) {
      std::pair<std::string, bool> next;
      {
        std::unique_lock lock(qmu_);
        qcv_.wait(lock, stop, [&] { return !input_.empty() || ended.stop_requested(); });
        if (stop.stop_requested() || ended.stop_requested()) return;
        next = std::move(input_.front());
        input_.pop_front();
      }
      // The flag picks the call: true for the screen's own replies, false for typed or pasted
      // bytes. A failure ends the task.
      if (next.second ? !file_->Answer(next.first) : !file_->Write(next.first)) return;
    }
  });
  // Reader: the shell's output reaches the kept output, then the screen (the
  // screen pokes the view once it has fed them), so what the view shows is
  // always in what a read returns.
  readTask_ = std::jthread([this, screen](std::stop_token) {
    std::string buf(16384, '\0');
    for (;;) {
      auto n = file_->Read(std::span<char>(buf.data(), buf.size()));
      // An error or a read of zero bytes ends the reader.
      if (!n || *n == 0) return;
      std::string_view got(buf.data(), *n);
      record(got);
      screen->Write(got);
    }
  });
  // Exit task: the code is stored, then shown unless the tab was closed.
  exitTask_ = std::jthread([this, exited = std::move(exited)](std::stop_token) {
    // Blocks this thread until the process ends; the code and the done flag are then set under one
    // lock, so a caller woken in waitDone() finds the code in place.
    int code = file_->Wait();
    {
      std::lock_guard lock(mu_);
      exit_ = code;
      done_ = true;
    }
    cv_.notify_all();
    doneSource_.request_stop();
    if (ctx_.Done()) return;
    // The queued call gets copies and not `this`, as the terminal may be destroyed before the UI
    // thread runs it.
    core::Context ctx = ctx_;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [ctx, exited, code] {
          // Checked again on the UI thread, since the tab may have been closed while the call was
          // queued.
          if (!ctx.Done() && exited) exited(code);
        },
        Qt::QueuedConnection);
  });
}

// --- The tab --------------------------------------------------------------------------------

namespace {

// The tab's content: the view and the status line. It ends the terminal
// before the view goes, so the reader never writes to a deleted view.
class TerminalContent : public Border {
 public:
  TerminalContent(QWidget* view, QWidget* status, std::shared_ptr<PanelTerminal> term)
      : Border(nullptr, new Padded(status, Insets{6, 6, 12, 12}), nullptr, nullptr,
               new Padded(view, Insets{10, 4, 12, 12})),
        term_(std::move(term)) {}
  ~TerminalContent() override {
    if (auto t = term_.lock()) t->close();
  }
  // Weak, so the tab's content does not keep the terminal alive; whoever holds the TerminalPane
  // does.
  std::weak_ptr<PanelTerminal> term_;
};

}  // namespace

core::Result<TerminalPane> OpenTerminal(core::Context ctx, const std::string& folder) {
  auto process = terminal::NewTerminalProcess(ctx, folder);
  if (!process) {
    ctx.Cancel();
    return std::unexpected(process.error());
  }
  auto term = std::make_shared<PanelTerminal>(std::move(*process), ctx, folder);
  auto* view = new TerminalView(folder);
  auto* status = new FitLabel(QString::fromStdString(folder), kit::Opaque(0x8C8C8C), 11);
  auto* content = new TerminalContent(view, status, term);
  // The process may end after the label is deleted; the pointer is then null and the status is
  // left alone.
  QPointer<FitLabel> line(status);
  term->start(view, [line](int code) {
    if (!line) return;
    auto [text, colour] = ExitStatus(code);
    line->SetText(text);
    line->setColor(kit::Opaque(colour));
  });
  return TerminalPane{term, content};
}

}  // namespace corvel::ui
