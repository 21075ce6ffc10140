/*
 * Shows a server's browser page as a live picture and turns the user's taps, wheel and keys into
 * commands for it. A sender thread posts queued commands one after another; while the tab is
 * selected, a second thread cuts the server's byte stream into picture and state records and hands
 * them to the UI thread. The command queue is shared under a mutex. Requests that need an answer,
 * such as the console and copying, go past the queue in their own task. Cancelling the tab's
 * context ends both threads, so it must come before joining them.
 */
#include "ui/remote/remote_browser.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "core/core.h"
#include "core/text.h"
#include "ui/kit/icons.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/remote/remote_desktop.h"
#include "ui/remote/remote_tools.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/input_route.h"
#include "ui/shell/layout.h"
#include "ui/shell/main_window.h"

namespace corvel::ui {

namespace {

using namespace std::chrono_literals;

// Returns null for a value that is not an object, so callers can look up a key without checking
// the JSON's type first.
const core::Json* Member(const core::Json& j, std::string_view key) {
  return j.is_object() ? core::Field(j, key) : nullptr;
}

// The key names a page is sent; every other key is dropped.
std::optional<std::string> KeyName(int key) {
  // These are X keysym names, so page up is "Prior" and page down is "Next". The keypad's Enter
  // keeps its own name, and Backtab becomes plain "Tab"; keyPressEvent adds the Shift that Qt
  // folded into it.
  switch (key) {
    case Qt::Key_Up: return "Up";
    case Qt::Key_Down: return "Down";
    case Qt::Key_Left: return "Left";
    case Qt::Key_Right: return "Right";
    case Qt::Key_Home: return "Home";
    case Qt::Key_End: return "End";
    case Qt::Key_PageUp: return "Prior";
    case Qt::Key_PageDown: return "Next";
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return "Tab";
    case Qt::Key_Return: return "Return";
    case Qt::Key_Enter: return "KP_Enter";
    case Qt::Key_Delete: return "Delete";
    case Qt::Key_Escape: return "Escape";
    case Qt::Key_Backspace: return "BackSpace";
    default: return std::nullopt;
  }
}

// Zero means the key is not a modifier; keyPressEvent relies on that to go on treating it as an
// ordinary key.
unsigned ModifierOf(int key) {
  switch (key) {
    case Qt::Key_Shift: return kShift;
    case Qt::Key_Control: return kControl;
    case Qt::Key_Alt: return kAlt;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R: return kSuper;
    default: return 0;
  }
}

}  // namespace

// A focused text field gives the selected part of its value; otherwise the page's own selection is
// used. The value of the expression comes back as "result" in the server's answer, where
// keyPressEvent reads it.
const char* const kBrowserCopyScript =
    "(()=>{const e=document.activeElement;if(e&&typeof e.selectionStart==='number')return "
    "e.value.slice(e.selectionStart,e.selectionEnd);return window.getSelection()?.toString()||''})()";
// Replaces the field's selection with nothing and leaves the caret there. setRangeText fires no
// input event by itself, so one is dispatched for page scripts that follow the field's content.
// Text selected outside a field is left alone.
const char* const kBrowserCutScript =
    "(()=>{const e=document.activeElement;if(e&&typeof e.setRangeText==='function'){e.setRangeText('',"
    "e.selectionStart,e.selectionEnd,'end');e.dispatchEvent(new Event('input',{bubbles:true}))}})()";

// Joins the held modifiers and the key with plus signs in a fixed order, whatever order they were
// pressed in: "Left" with kShift and kControl gives "Control+Shift+Left". Without modifiers the
// key's name comes back unchanged.
std::string BrowserChord(std::string_view key, unsigned modifiers) {
  std::string out;
  for (auto [bit, name] : {std::pair{kControl, "Control"}, std::pair{kAlt, "Alt"}, std::pair{kShift, "Shift"},
                           std::pair{kSuper, "Meta"}}) {
    if (modifiers & bit) out += std::string(name) + "+";
  }
  return out + std::string(key);
}

// Finds the largest centred rectangle with the viewport's aspect. A widget of 1000 by 500 and a
// viewport of 1280 by 800 compare 2.0 with 1.6, so the height limits: the picture is 800 by 500 at
// x 100, y 0. Before a viewport size is known the frame takes the whole widget, which also avoids
// dividing by zero.
PictureFrame FitPicture(QSizeF widget, int viewportWidth, int viewportHeight) {
  PictureFrame f;
  if (viewportWidth < 1 || viewportHeight < 1) {
    f.width = widget.width();
    f.height = widget.height();
    return f;
  }
  const double aspect = double(viewportWidth) / double(viewportHeight);
  if (widget.height() > 0 && widget.width() / widget.height() > aspect) {
    f.height = widget.height();
    f.width = aspect * f.height;
  } else {
    f.width = widget.width();
    f.height = f.width / aspect;
  }
  f.x = (widget.width() - f.width) / 2;
  f.y = (widget.height() - f.height) / 2;
  return f;
}

// Turns a widget position into fractions of the picture from 0 to 1, so a command does not depend
// on the scale on screen. With an 800 by 500 picture at x 100, the point (500, 250) gives (0.5,
// 0.5), while (50, 250) lies in the left margin and gives none.
std::optional<QPointF> PictureCoords(QSizeF widget, int viewportWidth, int viewportHeight, QPointF position) {
  const PictureFrame f = FitPicture(widget, viewportWidth, viewportHeight);
  if (f.width <= 0 || f.height <= 0) return std::nullopt;
  const double fx = (position.x() - f.x) / f.width;
  const double fy = (position.y() - f.y) / f.height;
  if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return std::nullopt;
  return QPointF(fx, fy);
}

// A widget below 160 by 120 asks for nothing, so a tab squeezed during layout does not shrink the
// page. Above that the size is clamped: 200 by 150 asks for 240 by 200, and 4000 by 1000 asks for
// 3840 by 1000.
std::optional<std::pair<int, int>> AdaptiveViewport(QSizeF widget) {
  if (widget.width() < 160 || widget.height() < 120) return std::nullopt;
  return std::pair{std::clamp(int(widget.width()), 240, 3840), std::clamp(int(widget.height()), 200, 2160)};
}

std::optional<RemotePageState> DecodePageState(std::string_view text) {
  auto j = core::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  RemotePageState s;
  // The three readers below take a missing key or a value of the wrong type as false, 0 or empty
  // text, so one odd field does not lose the whole record.
  auto flag = [&](std::string_view key) {
    const core::Json* v = Member(*j, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  auto number = [&](const core::Json& o, std::string_view key) {
    const core::Json* v = Member(o, key);
    return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
  };
  auto text_ = [&](std::string_view key) {
    const core::Json* v = Member(*j, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  };
  s.adaptive = flag("adaptive");
  s.loading = flag("loading");
  s.pixelRatio = number(*j, "pixelRatio");
  s.url = text_("url");
  s.title = text_("title");
  s.width = int(number(*j, "width"));
  s.height = int(number(*j, "height"));
  // The cursor stays unset when the record has none. As applyState replaces the whole state, the
  // dot of an earlier record then disappears.
  if (const core::Json* c = Member(*j, "cursor"); c != nullptr && c->is_object()) {
    s.cursor = QPointF(number(*c, "x"), number(*c, "y"));
  }
  return s;
}

// --- The screen ---------------------------------------------------------------------------

RemoteBrowserScreen::RemoteBrowserScreen(RemoteDesktop& remote, core::Context tab, std::string path)
    : remote_(remote), tab_(std::move(tab)), path_(std::move(path)) {
  setObjectName("remoteBrowserScreen");
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::ArrowCursor);
  // The sender: one command at a time, in order, until the tab ends.
  sender_ = std::jthread([this, tab = tab_, path = path_, remote = &remote_] {
    for (;;) {
      core::OrderedJson command;
      {
        // With the tab's stop token the wait returns false once the tab has ended and the queue is
        // empty. Commands still queued at that moment are taken out first and posted under the
        // ended context.
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, tab.StopToken(), [&] { return !commands_.empty(); })) return;
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      // The lock is released by now, so input() on the UI thread does not wait for the network.
      // Posting one command at a time keeps keys and taps in the order they were made; each may
      // take up to 15 seconds.
      auto sent = remote->client->json(tab.WithTimeout(15s), "POST", path + "/input", command, nullptr);
      if (!sent && !tab.Done()) {
        const QString text = Q(Said(sent.error(), 15s));
        // Captures the window and the text but not the screen, which may be gone when the UI
        // thread runs this.
        remote->later([remote, text] { remote->setStatus(text); });
      }
    }
  });
}

RemoteBrowserScreen::~RemoteBrowserScreen() {
  // The sender and the stream reach this object: they end with the tab.
  tab_.Cancel();
  if (streamer_.joinable()) streamer_.join();
  if (sender_.joinable()) sender_.join();
}

void RemoteBrowserScreen::input(core::OrderedJson command) {
  if (tab_.Done()) return;
  {
    // The lock covers just the queue and is released before the status line is set. With 128
    // commands waiting, the next one is dropped instead of blocking the UI.
    std::lock_guard lock(mu_);
    if (commands_.size() < kQueue) {
      commands_.push_back(std::move(command));
      cv_.notify_all();
      return;
    }
  }
  remote_.setStatus("Browser input queue is full; wait for the server.");
}

// Calling this twice with the same value does nothing the second time. Stopping cancels the stream
// but does not join its thread; the next start or the destructor does that.
void RemoteBrowserScreen::setActive(bool active) {
  if (!active && active_) {
    active_->Cancel();
    active_.reset();
    return;
  }
  if (active && !active_) {
    // The stream before this one was cancelled; it ends at once.
    if (streamer_.joinable()) streamer_.join();
    // The context has to be set before adaptViewport, which sends nothing while no stream is
    // active. The thread gets its own copy, because setActive(false) resets the member while the
    // thread may still be running.
    active_ = tab_.WithCancel();
    adaptViewport();
    streamer_ = std::jthread([this, ctx = *active_] { stream(ctx); });
  }
}

// Keeps the stream open until the context ends, connecting again after each break. The buffer is
// new for every connection, so half a record from a broken one cannot shift the framing of the
// next. The stream's error is dropped here and simply leads to another try.
void RemoteBrowserScreen::stream(core::Context ctx) {
  while (!ctx.Done()) {
    std::string pending;
    (void)remote_.client->stream(ctx, "GET", path_ + "/stream?format=png", "", "application/json",
                                 [&](std::string_view piece) {
                                   pending.append(piece);
                                   // A piece from the network may hold part of a record or
                                   // several, so the loop takes out whole records until too little
                                   // is left. A record is one kind byte, a four-byte big-endian
                                   // length and the payload: 'F' with the length bytes 0, 0, 1, 0
                                   // announces 256 bytes and takes up 261 in the buffer.
                                   for (;;) {
                                     if (pending.size() < 5) return true;
                                     const auto* b = reinterpret_cast<const unsigned char*>(pending.data());
                                     const std::uint32_t len = (std::uint32_t(b[1]) << 24) |
                                                               (std::uint32_t(b[2]) << 16) |
                                                               (std::uint32_t(b[3]) << 8) | std::uint32_t(b[4]);
                                     // A longer length than kMaxRecord stops the stream before
                                     // that much is buffered; the outer loop then connects again
                                     // with an empty buffer.
                                     if (len > kMaxRecord) return false;
                                     if (pending.size() < 5 + std::size_t(len)) return true;
                                     const char kind = pending[0];
                                     std::string payload = pending.substr(5, len);
                                     // The record is removed before it is decoded, so skipping an
                                     // unreadable picture or state with `continue` moves on to the
                                     // next record. Records of other kinds are passed over the
                                     // same way.
                                     pending.erase(0, 5 + std::size_t(len));
                                     if (kind == 'F') {
                                       QImage picture;
                                       if (!picture.loadFromData(reinterpret_cast<const uchar*>(payload.data()),
                                                                 int(payload.size()))) {
                                         continue;
                                       }
                                       // The picture is loaded on this thread and just handed over
                                       // on the UI thread. The lambda borrows a local variable, so
                                       // this relies on onUI not returning while the lambda may
                                       // still run. False means there is nobody left to show it
                                       // to, and the stream stops.
                                       if (!onUI(ctx, this, [this, &picture] {
                                             image = std::move(picture);
                                             update();
                                           })) {
                                         return false;
                                       }
                                     } else if (kind == 'S') {
                                       auto state = DecodePageState(payload);
                                       if (!state) continue;
                                       if (!onUI(ctx, this, [this, &state] { applyState(*state); })) return false;
                                     }
                                   }
                                 });
    // Waits a second between connections so that a server that refuses or closes at once is not
    // called in a tight loop. The context can end the wait.
    if (!ctx.Sleep(1s)) return;
  }
}

// Runs on the UI thread. The new state must be stored before adaptViewport reads its adaptive
// flag. Neither entry is overwritten while it has the focus, so a record arriving during typing
// does not replace what the user has entered.
void RemoteBrowserScreen::applyState(const RemotePageState& state) {
  viewport = state;
  if (viewportEntry && !viewportEntry->hasFocus()) {
    viewportEntry->setText(QString::fromUtf8("%1 \u00d7 %2").arg(state.width).arg(state.height));
  }
  adaptViewport();
  if (addressEntry && !addressEntry->hasFocus()) addressEntry->setText(Q(state.url));
  update();
}

// Called on start, on every widget resize and on every state record, so it must be cheap to
// repeat. It remembers the widget's size, not the clamped one; without that check a state record
// sent after a resize would trigger the same resize again.
void RemoteBrowserScreen::adaptViewport() {
  if (!viewport.adaptive || !active_) return;
  const QSizeF size = QSizeF(width(), height());
  auto wanted = AdaptiveViewport(size);
  if (!wanted) return;
  if (size == requestedSize) return;
  requestedSize = size;
  input(core::OrderedJson{{"action", "resize"},
                          {"width", wanted->first},
                          {"height", wanted->second},
                          {"adaptive", true},
                          {"pixelRatio", devicePixelRatioF()}});
}

// Skips the queue because the sender throws answers away. The request is therefore not ordered
// against commands already queued. The task does not hold the screen, so `done` has to check for
// itself that the widgets it uses still exist.
void RemoteBrowserScreen::direct(core::OrderedJson command, std::function<void(std::string)> done) {
  remote_.startTask([tab = tab_, path = path_, remote = &remote_, command = std::move(command),
                     done = std::move(done)] {
    core::Json answer;
    auto sent = remote->client->json(tab, "POST", path + "/input", command, &answer);
    // The tab is checked here and again on the UI thread, since it can end between the two; `done`
    // is then never called. A successful answer that is not an object is passed on as "{}".
    if (tab.Done()) return;
    std::string text = sent ? (answer.is_object() ? answer.dump(2) : std::string("{}")) : sent.error().text();
    remote->later([tab, done, text] {
      if (!tab.Done()) done(text);
    });
  });
}

void RemoteBrowserScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!image.isNull()) {
    // The picture scaled to fit, aspect kept, centred.
    QSizeF fit = QSizeF(image.size()).scaled(size(), Qt::KeepAspectRatio);
    QRectF target(QPointF((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit);
    p.drawImage(target, image);
  }
  // The cursor comes in viewport pixels and is scaled into the fitted frame. With a 1280 by 800
  // viewport shown 800 by 500 at x 100, the cursor (640, 400) lands on (500, 250); taking off 4
  // centres the 9-wide dot there.
  if (viewport.cursor && viewport.width > 0 && viewport.height > 0) {
    const PictureFrame f = FitPicture(size(), viewport.width, viewport.height);
    const double x = viewport.cursor->x() * f.width / viewport.width + f.x - 4;
    const double y = viewport.cursor->y() * f.height / viewport.height + f.y - 4;
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xFF, 0xB0, 0x00));
    p.drawEllipse(QRectF(x, y, 9, 9));
  }
}

void RemoteBrowserScreen::resizeEvent(QResizeEvent* e) {
  kit::Widget::resizeEvent(e);
  adaptViewport();
}

// Takes the focus first so that the keys typed next go to the page. A tap in the margin beside the
// picture does just that and sends no command.
void RemoteBrowserScreen::tapped(QPointF position) {
  setFocus(Qt::MouseFocusReason);
  if (auto at = PictureCoords(size(), viewport.width, viewport.height, position)) {
    input(core::OrderedJson{{"action", "tap"}, {"x", at->x()}, {"y", at->y()}});
  }
}

void RemoteBrowserScreen::wheelEvent(QWheelEvent* e) {
  e->accept();
  auto at = PictureCoords(size(), viewport.width, viewport.height, e->position());
  if (!at) return;
  // 25 units a notch (120 of Qt's), a tenth of it the other way round.
  const double dy = -0.1 * e->angleDelta().y() * 25.0 / 120.0;
  // One notch towards the user is -120 in Qt, which gives -0.1 * -120 * 25 / 120 = 2.5.
  const double dx = -0.1 * e->angleDelta().x() * 25.0 / 120.0;
  input(core::OrderedJson{{"action", "scroll"}, {"x", at->x()}, {"y", at->y()}, {"dy", dy}, {"dx", dx}});
}

// The order of the checks matters. Modifier keys are just remembered; the desktop's shortcuts come
// next, then named keys, and printable text last. Every key is accepted, so none travels on to the
// window around the screen.
void RemoteBrowserScreen::keyPressEvent(QKeyEvent* e) {
  e->accept();
  if (unsigned m = ModifierOf(e->key()); m != 0) {
    modifiers |= m;
    return;
  }
  if (e->matches(QKeySequence::SelectAll)) {
    // The desktop's own select-all shortcut is recognised, but the page is sent one fixed chord.
    input(core::OrderedJson{{"action", "key"}, {"text", "Control+A"}});
    return;
  }
  if (e->matches(QKeySequence::Paste)) {
    // Pasting sends the text itself, as the page's side does not share this computer's clipboard.
    PasteTextInto(this, [this](const QString& text) {
      input(core::OrderedJson{{"action", "text"}, {"text", text.toStdString()}});
    });
    return;
  }
  const bool copy = e->matches(QKeySequence::Copy), cut = e->matches(QKeySequence::Cut);
  if (copy || cut) {
    // The answer may come after the screen is gone, hence the guarded pointer. The clipboard is
    // still set in that case.
    QPointer<RemoteBrowserScreen> self(this);
    direct(core::OrderedJson{{"action", "evaluate"}, {"text", kBrowserCopyScript}}, [self, cut](std::string answer) {
      // When the request failed, the answer is an error text instead of JSON with a "result", so
      // the clipboard stays as it was. The cut is queued after the text has reached the clipboard;
      // a failed read therefore deletes nothing in the page.
      auto j = core::Parse(answer);
      const core::Json* result = j ? Member(*j, "result") : nullptr;
      if (result == nullptr || !result->is_string()) return;
      QApplication::clipboard()->setText(Q(result->get<std::string>()));
      if (cut && self) self->input(core::OrderedJson{{"action", "evaluate"}, {"text", kBrowserCutScript}});
    });
    return;
  }
  if (auto name = KeyName(e->key())) {
    // Qt reports Shift+Tab as Backtab. Adding kShift makes it "Shift+Tab" even if the press of
    // Shift itself was not seen here.
    unsigned held = modifiers;
    if (e->key() == Qt::Key_Backtab) held |= kShift;
    input(core::OrderedJson{{"action", "key"}, {"text", BrowserChord(*name, held)}});
    return;
  }
  const QString text = e->text();
  // Control characters are not printable and end here. Shift needs no check below, since it is
  // already part of the text, as in "A"; with Control, Alt or Super held the key is a shortcut and
  // must not be typed into the page.
  if (text.isEmpty() || !text.at(0).isPrint()) return;
  if (modifiers & (kControl | kAlt | kSuper)) return;
  input(core::OrderedJson{{"action", "text"}, {"text", text.toStdString()}});
}

void RemoteBrowserScreen::keyReleaseEvent(QKeyEvent* e) {
  e->accept();
  if (unsigned m = ModifierOf(e->key()); m != 0) modifiers &= ~m;
}

void RemoteBrowserScreen::focusOutEvent(QFocusEvent* e) {
  // The release of a key held now goes to another widget. Without this reset the modifier would
  // stay set and change every key after the focus returns.
  modifiers = 0;
  kit::Widget::focusOutEvent(e);
}

// --- The tab ----------------------------------------------------------------------------------

RemoteDesktop::TabParts RemoteDesktop::browserTab(const core::Context& tab, const std::string& path,
                                                  const std::string& url) {
  auto* screen = new RemoteBrowserScreen(*this, tab, path);
  browserScreens_.emplace_back(screen);
  // The handlers below hold this guarded pointer because the buttons and late answers may outlive
  // the screen.
  QPointer<RemoteBrowserScreen> s(screen);

  auto* address = new QLineEdit(Q(url));
  address->setObjectName("remoteBrowserAddress");
  connect(address, &QLineEdit::returnPressed, screen, [s, address] {
    if (s) s->input(core::OrderedJson{{"action", "navigate"}, {"text", address->text().toStdString()}});
  });
  // This size is just a starting text; the first state record replaces it unless the user is
  // typing in the field.
  auto* viewportEntry = new QLineEdit(QString::fromUtf8("1280 \u00d7 800"));
  viewportEntry->setObjectName("remoteBrowserViewport");
  screen->addressEntry = address;
  screen->viewportEntry = viewportEntry;

  // The console: an expression, "Read logs" and the answers.
  auto* expression = new QLineEdit;
  expression->setObjectName("remoteBrowserExpression");
  expression->setPlaceholderText("JavaScript expression");
  auto* output = new QPlainTextEdit;
  output->setObjectName("remoteBrowserConsole");
  output->setReadOnly(true);
  output->setFixedHeight(int(5 * output->fontMetrics().lineSpacing() + 12));
  QPointer<QPlainTextEdit> out(output);
  // The answer arrives later on the UI thread, when the console may already have been deleted.
  auto show = [out](std::string text) {
    if (out) out->setPlainText(Q(text));
  };
  connect(expression, &QLineEdit::returnPressed, screen, [s, expression, show] {
    if (s) s->direct(core::OrderedJson{{"action", "evaluate"}, {"text", expression->text().toStdString()}}, show);
  });
  auto* consoleBox = new Box(true, 6);
  // The expression takes the line's width beside "Read logs".
  auto* readLogs = kit::IconRow(kit::rowCompact, 13, "Read logs", nullptr, [s, show] {
    if (s) s->direct(core::OrderedJson{{"action", "logs"}}, show);
  });
  consoleBox->add(new Border(nullptr, nullptr, nullptr, readLogs, new Padded(expression, Insets{0, 0, 0, 8})));
  consoleBox->add(output);
  consoleBox->hide();
  QPointer<Box> console(consoleBox);

  auto* first = new Box(false, 6);
  first->add(kit::IconRow(kit::rowCompact, 13, QString::fromUtf8("\u2190"), nullptr, [s] {
    if (s) s->input(core::OrderedJson{{"action", "back"}});
  }));
  first->add(kit::IconRow(kit::rowCompact, 13, QString::fromUtf8("\u2192"), nullptr, [s] {
    if (s) s->input(core::OrderedJson{{"action", "forward"}});
  }));
  first->add(kit::IconRow(kit::rowCompact, 13, "Reload", nullptr, [s] {
    if (s) s->input(core::OrderedJson{{"action", "reload"}});
  }));
  auto* firstLine = new Border(nullptr, nullptr, first, kit::IconRow(kit::rowCompact, 13, "Console", nullptr, [console] {
                                 // isHidden tells whether the box itself was hidden. isVisible
                                 // would also be false while a parent is not shown, and the button
                                 // would then not toggle reliably.
                                 if (console) console->setVisible(console->isHidden());
                               }),
                               new Padded(address, Insets{0, 0, 6, 6}));
  auto* viewportLabel = new FitLabel("Viewport", kit::Opaque(0x8C8C8C), 12);
  auto* applyRow = new Box(false, 6);
  applyRow->add(kit::IconRow(kit::rowCompact, 13, "Adaptive", nullptr, [s] {
    if (!s) return;
    // Clearing the remembered size makes adaptViewport send a resize even when the widget has not
    // changed since the last one. The flag is set here at once, without waiting for the server's
    // next state record.
    s->requestedSize = QSizeF(0, 0);
    s->viewport.adaptive = true;
    s->adaptViewport();
  }));
  applyRow->add(kit::IconRow(kit::rowCompact, 13, "Apply", nullptr, [this, s, viewportEntry] {
    if (!s) return;
    int w = 0, h = 0;
    // Reads the form that applyState writes: "1024 × 768" is split at the spaced sign into 1024
    // and 768.
    const QStringList parts = viewportEntry->text().split(QString::fromUtf8(" \u00d7 "));
    if (parts.size() == 2) {
      w = parts[0].trimmed().toInt();
      h = parts[1].trimmed().toInt();
    }
    // Unlike the automatic resize, this command carries no "adaptive" key and leaves the
    // remembered size alone.
    s->input(core::OrderedJson{{"action", "resize"}, {"width", w}, {"height", h}, {"pixelRatio", devicePixelRatioF()}});
  }));
  auto* secondLine = new Border(nullptr, nullptr, new Center(viewportLabel), applyRow,
                                new Padded(viewportEntry, Insets{0, 0, 6, 6}));
  auto* top = new Box(true, 6);
  top->add(firstLine);
  top->add(secondLine);

  TabParts parts;
  parts.view = new Border(new Padded(top, Insets{4, 6, 0, 0}), new Padded(consoleBox, Insets{6, 0, 0, 0}), nullptr,
                          nullptr, screen);
  // Ending the tab's context stops the sender and the stream and silences answers still on their
  // way. Activation just starts or stops the stream, so queued commands are still sent while
  // another tab is selected.
  parts.cancel = [tab] { tab.Cancel(); };
  parts.activate = [s](bool selected) {
    if (s) s->setActive(selected);
  };
  return parts;
}

}  // namespace corvel::ui
