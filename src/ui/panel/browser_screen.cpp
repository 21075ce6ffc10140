// The screen of a browser tab: the page's screencast letterboxed with the
// agent's cursor over it, and the user's mouse, wheel, keys and clipboard
// forwarded to the page; the link through which the page's tasks reach it.
#include "ui/panel/browser_view.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "browser/tab.h"
#include "ui/kit/easing.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/measure.h"
#include "ui/kit/sheet.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop.h"
#include "ui/shell/input_route.h"

namespace corvel::ui {

namespace {

// The text of the focused field's selection, else of the document's.
constexpr const char* kSelectionScript =
    "(() => { const a = document.activeElement;"
    " if (a && typeof a.selectionStart === 'number') return String(a.value || '').substring(a.selectionStart, "
    "a.selectionEnd);"
    " const s = window.getSelection(); return s ? s.toString() : ''; })()";
// Removes the focused field's selection and tells the page.
constexpr const char* kCutScript =
    "(() => { const a = document.activeElement;"
    " if (a && typeof a.setRangeText === 'function' && typeof a.selectionStart === 'number') {"
    " a.setRangeText('', a.selectionStart, a.selectionEnd, 'end');"
    " a.dispatchEvent(new Event('input', {bubbles: true})); } })()";

// The agent's arrow in a 24 x 24 box.
QPainterPath ArrowPath() {
  QPainterPath p;
  p.moveTo(4, 2.5);
  p.lineTo(4, 19.5);
  p.lineTo(8.3, 15.4);
  p.lineTo(11.2, 21.8);
  p.lineTo(14.1, 20.5);
  p.lineTo(11.2, 14.2);
  p.lineTo(17, 14);
  p.closeSubpath();
  return p;
}

}  // namespace

// --- Link -----------------------------------------------------------------------------------

void BrowserLink::frame(const browser::Image& image) {
  // Drops frames with no area or too few bytes for the loop below; 800 x 600 needs 1,920,000.
  // Widening before the multiplication keeps large sizes from overflowing an int.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() < std::size_t(image.width) * std::size_t(image.height) * 4) {
    return;
  }
  QImage picture;
  {
    // Takes the spare buffer and leaves a null image behind, so no other call can pick up the same
    // one. The lock is then released, and the slow pixel conversion runs without blocking other
    // users of the link.
    std::lock_guard lock(mu);
    picture = std::exchange(spare, QImage());
  }
  // A buffer is reused only if it has the right size and format and no other QImage shares its
  // pixels. Writing to a shared one would make Qt copy the old picture first, just to have it
  // overwritten.
  if (picture.size() != QSize(image.width, image.height) || picture.format() != QImage::Format_RGB32 ||
      !picture.isDetached()) {
    picture = QImage(image.width, image.height, QImage::Format_RGB32);
  }
  // QImage signals a failed allocation by being null; the frame is skipped and the previous one
  // stays.
  if (picture.isNull()) return;
  // Frames are opaque: RGBA bytes become 0xffRRGGBB words.
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.rgba.data() + std::size_t(y) * std::size_t(image.width) * 4;
    auto* dst = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < image.width; ++x, src += 4) {
      // The bytes 12 34 56 (hex) become 0xFF123456, whatever the fourth byte holds.
      dst[x] = 0xFF000000u | QRgb(src[0]) << 16 | QRgb(src[1]) << 8 | QRgb(src[2]);
    }
  }
  std::lock_guard lock(mu);
  latest = std::move(picture);
  // The newest picture is stored in any case, but no further call is queued while one is pending.
  // Several frames arriving before the view gets to run thus cost a single showFrame.
  if (framePending || !view) return;
  framePending = true;
  BrowserView* v = view;
  // The view is the call's context object, so the call runs on the view's thread and Qt drops it
  // if the view is destroyed first.
  QMetaObject::invokeMethod(v, [v] { v->showFrame(); }, Qt::QueuedConnection);
}

// Merges bursts of log changes: the first queues a call and later ones return early while
// logPending is set. The timer is started from inside the queued call so that it belongs to the
// view's thread, and it gathers another 100 ms of entries before logsArrived.
void BrowserLink::logsChanged() {
  std::lock_guard lock(mu);
  if (logPending || !view) return;
  logPending = true;
  BrowserView* v = view;
  QMetaObject::invokeMethod(
      v, [v] { QTimer::singleShot(100, v, [v] { v->logsArrived(); }); }, Qt::QueuedConnection);
}

// Runs the function later on the view's thread; it is dropped without notice when there is no
// view.
void BrowserLink::post(std::function<void(BrowserView&)> fn) {
  std::lock_guard lock(mu);
  if (!view) return;
  BrowserView* v = view;
  QMetaObject::invokeMethod(v, [v, fn = std::move(fn)] { fn(*v); }, Qt::QueuedConnection);
}

// --- Screen ---------------------------------------------------------------------------------

BrowserScreen::BrowserScreen(BrowserView& view, QWidget* parent)
    : kit::Widget(parent), view_(view), page_(view.page()) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_InputMethodEnabled);
  // Promises Qt that paintEvent covers every pixel, so its full-size fill must stay.
  setAttribute(Qt::WA_OpaquePaintEvent);
  resizeTimer_ = new QTimer(this);
  resizeTimer_->setSingleShot(true);
  // Restarted by each layout that needs a new fit, so dragging a window edge sends the page only
  // the size it settles on.
  resizeTimer_->setInterval(250);
}

BrowserScreen::~BrowserScreen() {
  resizeTimer_->stop();
  // A button still down here would otherwise remain pressed in the page.
  releaseHeld();
}

void BrowserScreen::setImage(QImage image) {
  // With an unchanged size the layout still holds, and repainting the picture's area is enough.
  const bool resized = image_.isNull() || image.size() != image_.size();
  image_ = std::move(image);
  if (resized) {
    refreshLayout();
  } else {
    update(QRectF(position_, rendered_).toAlignedRect());
  }
}

void BrowserScreen::refreshLayout() {
  layoutAt(size());
  update();
}

void BrowserScreen::resizeEvent(QResizeEvent* e) {
  kit::Widget::resizeEvent(e);
  layoutAt(size());
}

// Does two jobs: it centres the page's picture in the given size, and it asks the page to adopt
// this screen's size and scale if they differ.
void BrowserScreen::layoutAt(QSizeF size) {
  const browser::Info info = page_->Snapshot();
  const double W = size.width(), H = size.height();
  if (info.Width > 0 && info.Height > 0 && W > 0 && H > 0) {
    // The smaller ratio shows the whole page. A 1600 x 900 page on an 800 x 600 screen gets s =
    // 0.5, is drawn 800 x 450 and sits at (0, 75), with bars above and below.
    const double s = std::min(W / info.Width, H / info.Height);
    rendered_ = QSizeF(info.Width * s, info.Height * s);
    position_ = QPointF((W - rendered_.width()) / 2, (H - rendered_.height()) / 2);
    // A resting cursor moves along with the picture; a running glide sets the position itself on
    // each step.
    if (!glide_ && cursorShown_) cursorAt_ = cursorTarget(s);
  } else {
    rendered_ = QSizeF();
    position_ = QPointF();
  }
  // A hidden screen has no size of its own to give the page.
  if (!isVisible() || W <= 0 || H <= 0) return;
  const int w = std::clamp(int(W), 240, 3840);
  const int h = std::clamp(int(H), 200, 2160);
  const double c = CanvasScale(view_.ui());
  // Remembered so that paintEvent can tell when the scale has changed since.
  laidScale_ = c;
  // No request is needed when the scale matches and the page either doesn't adapt or already has
  // this size. This also ends the cycle in which a fitted page leads to another layout.
  if (info.PixelRatio == c && (!info.Adaptive || (info.Width == w && info.Height == h))) return;
  resizeTimer_->stop();
  // Every pass connects a new function holding its own size, so the old connection has to go or
  // outdated sizes would be sent as well.
  resizeTimer_->disconnect();
  // The weak pointer keeps a waiting timer from prolonging the page's life.
  std::weak_ptr<browser::DevToolsPage> weak = page_;
  connect(resizeTimer_, &QTimer::timeout, this, [this, weak, w, h, c] {
    auto page = weak.lock();
    if (!page || page->Life().Done()) return;
    page->Async([w, h, c](const core::Context& ctx, browser::DevToolsPage& p) -> core::Status {
      // The page reads its viewport when the fit's turn comes: a resize
      // from elsewhere (a phone, the model) queued before it is kept.
      return p.Fit(ctx, w, h, c);
    });
  });
  resizeTimer_->start();
}

// Converts page coordinates to screen ones: at scale 0.5 and offset (0, 75), page point (100, 200)
// lands at (50, 175).
QPointF BrowserScreen::cursorTarget(double scale) const {
  return {cursorX_ * scale + position_.x(), cursorY_ * scale + position_.y()};
}

// Moves the agent's cursor to a page position. The target is kept in page coordinates too, so a
// later layout can work out the place anew.
void BrowserScreen::glide(double x, double y) {
  cursorX_ = x;
  cursorY_ = y;
  const browser::Info info = page_->Snapshot();
  double scale = 1;
  if (info.Width > 0 && info.Height > 0) scale = std::min(height() / double(info.Height), width() / double(info.Width));
  const QPointF target = cursorTarget(scale);
  kit::StopAnimation(glide_);
  // A cursor that wasn't visible has no sensible starting point, so it appears at the target
  // directly.
  if (!cursorShown_) {
    cursorAt_ = target;
    cursorShown_ = true;
    update();
    return;
  }
  // Starts from where the cursor is drawn now, so a glide that interrupts another continues
  // smoothly.
  const QPointF from = cursorAt_;
  kit::Animation* current = &kit::StartAnimation(
      glide_, this, std::chrono::milliseconds(260), [](double t) { return kit::curveEaseOut(t); },
      [this, from, target](double p) {
        cursorAt_ = from + (target - from) * p;
        update();
      });
  connect(current, &QAbstractAnimation::finished, this, [this, current] {
    // A newer glide may have taken the slot by the time this signal arrives; the comparison keeps
    // the old one from stopping it.
    if (glide_.get() == current) kit::StopAnimation(glide_);
  });
}

// The inverse of cursorTarget: with an 800 x 450 picture at (0, 75) of a 1600 x 900 page, (50,
// 175) gives page point (100, 200). The division is why an empty picture returns early.
BrowserScreen::PagePoint BrowserScreen::coords(QPointF at) const {
  if (rendered_.width() <= 0 || rendered_.height() <= 0) return {};
  const browser::Info info = page_->Snapshot();
  PagePoint p;
  p.x = (at.x() - position_.x()) / rendered_.width() * info.Width;
  p.y = (at.y() - position_.y()) / rendered_.height() * info.Height;
  // The far edges are excluded: on a page 1600 wide the last valid x lies just below 1600.
  p.inside = p.x >= 0 && p.x < info.Width && p.y >= 0 && p.y < info.Height;
  return p;
}

void BrowserScreen::paintEvent(QPaintEvent*) {
  // Catches a canvas scale that changed since the last layout without waiting for a resize.
  if (CanvasScale(view_.ui()) != laidScale_) layoutAt(size());
  QPainter p(this);
  // Paints the bars around the picture, and the whole area while there is no image yet.
  p.fillRect(rect(), kit::Opaque(0x121212).q());
  if (!image_.isNull() && rendered_.width() > 0) {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(position_, rendered_), image_);
  }
  if (!cursorShown_) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.save();
  // From here on, coordinates are relative to the cursor's position, so arrow and label move as
  // one.
  p.translate(cursorAt_);
  // The arrow (with its shadow), 26 units square at (-1, -1).
  p.save();
  p.translate(-1, -1);
  p.scale(26.0 / 24.0, 26.0 / 24.0);
  const QPainterPath arrow = ArrowPath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 89));
  p.drawPath(arrow.translated(1, 2));
  p.setBrush(kit::Opaque(0xFFB000).q());
  p.setPen(QPen(kit::Opaque(0x121212).q(), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(arrow);
  p.restore();
  // The "corvel" pill.
  kit::TextStyle style;
  style.bold = true;
  const QString label = "corvel";
  // Measured with the same style and size as it is drawn with below, or the pill wouldn't fit its
  // text.
  const QSizeF text = kit::textSize(label, style, 9.5f);
  // Leaves 6 units on either side of the text and 1.5 above and below, hence the text's origin at
  // (17 + 6, 21 + 1.5).
  const QRectF pill(17, 21, text.width() + 12, text.height() + 3);
  p.setPen(Qt::NoPen);
  p.setBrush(kit::Opaque(0xFFB000).q());
  p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
  p.setFont(kit::Theme::Get().Font(style, 9.5f));
  p.setPen(kit::Opaque(0x111111).q());
  p.drawText(QRectF(QPointF(23, 22.5), text), Qt::AlignLeft | Qt::AlignTop, label);
  p.restore();
}

void BrowserScreen::showEvent(QShowEvent* e) {
  kit::Widget::showEvent(e);
  // While hidden, layoutAt sends the page no size, so this is the point where the page is fitted
  // to the screen.
  layoutAt(size());
}

void BrowserScreen::hideEvent(QHideEvent* e) {
  // Once hidden, the screen can't count on receiving the release itself.
  releaseHeld();
  kit::Widget::hideEvent(e);
}

// Sends one button event at the page point under the pointer. Without clamp, points off the
// picture send nothing; with it they are pulled to the nearest page pixel, so x = 1700 on a page
// 1600 wide becomes 1599.
void BrowserScreen::mouse(const char* type, QPointF at, Qt::MouseButton button, bool clamp) {
  PagePoint pt = coords(at);
  if (!pt.inside && !clamp) return;
  if (clamp && rendered_.width() > 0) {
    const browser::Info info = page_->Snapshot();
    pt.x = std::clamp(pt.x, 0.0, std::max(0.0, info.Width - 1.0));
    pt.y = std::clamp(pt.y, 0.0, std::max(0.0, info.Height - 1.0));
  }
  const char* name = button == Qt::RightButton ? "right" : button == Qt::MiddleButton ? "middle" : "left";
  page_->Input(core::Json{{"method", "Input.dispatchMouseEvent"},
                                 {"type", type},
                                 {"x", pt.x},
                                 {"y", pt.y},
                                 {"button", name},
                                 {"clickCount", 1}});
  // Keeps the last point sent, because releaseHeld has no event to take a position from.
  if (held_ != Qt::NoButton) heldAt_ = QPointF(pt.x, pt.y);
}

// Lets go of the held button on the page at its last known point. With nothing held it does
// nothing, so callers needn't check first.
void BrowserScreen::releaseHeld() {
  if (held_ == Qt::NoButton) return;
  const char* name = held_ == Qt::RightButton ? "right" : held_ == Qt::MiddleButton ? "middle" : "left";
  held_ = Qt::NoButton;
  buttons_ = 0;
  page_->Input(core::Json{{"method", "Input.dispatchMouseEvent"},
                                 {"type", "mouseReleased"},
                                 {"x", heldAt_.x()},
                                 {"y", heldAt_.y()},
                                 {"button", name},
                                 {"clickCount", 1}});
}

void BrowserScreen::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  // The user's press takes over from the agent: any glide ends and the drawn cursor disappears
  // until the next glide.
  kit::StopAnimation(glide_);
  if (cursorShown_) {
    cursorShown_ = false;
    update();
  }
  // A second button while one is held: the first is let go first.
  releaseHeld();
  buttons_ = 1;
  const PagePoint pt = coords(e->position());
  // A press on the bars around the picture sends nothing, and held_ stays empty so that no release
  // is owed.
  if (!pt.inside) return;
  held_ = e->button();
  heldAt_ = QPointF(pt.x, pt.y);
  mouse("mousePressed", e->position(), e->button(), false);
}

void BrowserScreen::mouseReleaseEvent(QMouseEvent* e) {
  if (held_ != Qt::NoButton && e->button() == held_) {
    // The press reached the page, so its release does too, wherever the
    // pointer is now (at the nearest point of the picture).
    mouse("mouseReleased", e->position(), e->button(), true);
    held_ = Qt::NoButton;
  } else {
    mouse("mouseReleased", e->position(), e->button(), false);
  }
  buttons_ = 0;
}

void BrowserScreen::mouseMoveEvent(QMouseEvent* e) {
  const PagePoint pt = coords(e->position());
  if (!pt.inside) return;
  // Follows the drag, so a forced release happens where the pointer last was on the page rather
  // than where the press began.
  if (held_ != Qt::NoButton) heldAt_ = QPointF(pt.x, pt.y);
  page_->Pointer(pt.x, pt.y, buttons_);
}

void BrowserScreen::enterEvent(QEnterEvent* e) {
  const PagePoint pt = coords(e->position());
  // Tells the page where the pointer came in without waiting for the first move.
  if (pt.inside) page_->Pointer(pt.x, pt.y, buttons_);
}

void BrowserScreen::wheelEvent(QWheelEvent* e) {
  const PagePoint pt = coords(e->position());
  // Accepted even over the bars, so that an enclosing scroll container doesn't move instead.
  e->accept();
  if (!pt.inside) return;
  const QPointF d = kit::wheelDelta(e->angleDelta(), e->pixelDelta());
  // Qt counts scrolling up as positive and the page counts scrolling down as positive, hence the
  // minus signs: a delta of 3 upwards is sent as deltaY -60.
  page_->Input(core::Json{{"method", "Input.dispatchMouseEvent"},
                                 {"type", "mouseWheel"},
                                 {"x", pt.x},
                                 {"y", pt.y},
                                 {"deltaX", -d.x() * 20},
                                 {"deltaY", -d.y() * 20}});
}

// Builds the modifier mask that DevTools input events use; Control with Shift gives 2 + 8 = 10.
int BrowserScreen::modifierBits(Qt::KeyboardModifiers mods) {
  int bits = 0;
  if (mods & Qt::AltModifier) bits |= 1;
  if (mods & Qt::ControlModifier) bits |= 2;
  if (mods & Qt::MetaModifier) bits |= 4;
  if (mods & Qt::ShiftModifier) bits |= 8;
  return bits;
}

// Decides whether a key press enters characters or is a shortcut. Control characters rule text
// out, so Ctrl+B, which Qt may deliver as 0x02, is not typed.
bool BrowserScreen::typesText(const QString& text, Qt::KeyboardModifiers mods) {
  if (text.isEmpty()) return false;
  for (QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  }
  if (mods & Qt::GroupSwitchModifier) return true;
  // AltGr can be reported as Control and Alt together, and the characters it produces must still
  // be typed.
  if ((mods & Qt::ControlModifier) && (mods & Qt::AltModifier)) return true;
  // The mask 7 covers Alt, Control and Meta; Shift is left out because capitals are ordinary text.
  return (modifierBits(mods) & 7) == 0;
}

char32_t BrowserScreen::namedKey(int qtKey) {
  const char* name = nullptr;
  switch (qtKey) {
    case Qt::Key_Up: name = "Up"; break;
    case Qt::Key_Down: name = "Down"; break;
    case Qt::Key_Left: name = "Left"; break;
    case Qt::Key_Right: name = "Right"; break;
    case Qt::Key_Home: name = "Home"; break;
    case Qt::Key_End: name = "End"; break;
    case Qt::Key_PageUp: name = "Prior"; break;
    case Qt::Key_PageDown: name = "Next"; break;
    case Qt::Key_Tab:
    // Qt turns Shift+Tab into a key of its own. It is mapped back to Tab, and Shift still reaches
    // the page through the modifiers.
    case Qt::Key_Backtab: name = "Tab"; break;
    case Qt::Key_Return: name = "Return"; break;
    case Qt::Key_Enter: name = "KP_Enter"; break;
    case Qt::Key_Backspace: name = "BackSpace"; break;
    case Qt::Key_Delete: name = "Delete"; break;
    case Qt::Key_Escape: name = "Escape"; break;
    default: return 0;
  }
  std::u32string key = browser::NamedKey(name);
  return key.empty() ? 0 : key.front();
}

// The order of the checks matters. Clipboard shortcuts come first because they involve the
// desktop's clipboard, then named keys such as Return, whose text is a control character that
// typesText would refuse, and finally plain text. Other shortcuts match none of these and send
// nothing.
void BrowserScreen::keyPressEvent(QKeyEvent* e) {
  e->accept();
  if (e->matches(QKeySequence::Paste)) {
    PasteTextInto(this, [this](const QString& text) { insertText(text); });
    return;
  }
  if (e->matches(QKeySequence::SelectAll)) {
    // Sent as the letter a with the Control bit (2), whichever key combination the desktop uses
    // for selecting all.
    for (core::Json ev : browser::keyEvents(U'a', 2)) {
      ev["method"] = "Input.dispatchKeyEvent";
      page_->Input(std::move(ev));
    }
    return;
  }
  if (e->matches(QKeySequence::Copy)) {
    copySelection(false);
    return;
  }
  if (e->matches(QKeySequence::Cut)) {
    copySelection(true);
    return;
  }
  if (char32_t key = namedKey(e->key())) {
    for (core::Json ev : browser::keyEvents(key, modifierBits(e->modifiers()))) {
      ev["method"] = "Input.dispatchKeyEvent";
      page_->Input(std::move(ev));
    }
    return;
  }
  if (typesText(e->text(), e->modifiers())) insertText(e->text());
}

void BrowserScreen::inputMethodEvent(QInputMethodEvent* e) {
  // Composed characters (dead keys, input methods) arrive committed here.
  if (!e->commitString().isEmpty()) insertText(e->commitString());
  e->accept();
}

QVariant BrowserScreen::inputMethodQuery(Qt::InputMethodQuery query) const {
  // Input methods stay switched off for a widget that doesn't answer yes here.
  if (query == Qt::ImEnabled) return true;
  if (query == Qt::ImCursorRectangle) return QRect(cursorAt_.toPoint(), QSize(1, 16));
  return kit::Widget::inputMethodQuery(query);
}

void BrowserScreen::insertText(const QString& text) {
  if (text.isEmpty()) return;
  page_->Input(core::Json{{"method", "Input.insertText"}, {"text", text.toStdString()}});
}

// Reads the selection inside a page task and passes it to the desktop's clipboard. The task
// captures only the cut flag and not the screen, so it can finish after the screen is gone.
void BrowserScreen::copySelection(bool cut) {
  page_->Async([cut](const core::Context& ctx, browser::DevToolsPage& page) -> core::Status {
    auto answer = page.Evaluate(ctx, kSelectionScript);
    if (!answer) return core::Unexpected(answer.error());
    // Parsing is told not to throw; an answer that is no valid JSON string ends the task and
    // leaves the clipboard as it was.
    core::Json parsed = core::Json::parse(*answer, nullptr, false);
    if (!parsed.is_string()) return {};
    const QString text = QString::fromStdString(parsed.get<std::string>());
    // The clipboard belongs to the GUI thread, so the text is queued there, with the application
    // as context because it outlives the screen.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [text] { QApplication::clipboard()->setText(text); }, Qt::QueuedConnection);
    if (!cut) return {};
    // Runs only after the text has been read and handed over, so a failed read never removes
    // anything from the page.
    auto removed = page.Evaluate(ctx, kCutScript);
    if (!removed) return core::Unexpected(removed.error());
    return {};
  });
}

}  // namespace corvel::ui
