#include "ui/chat/chat_entry.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTimer>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "ui/chat/drafts.h"
#include "ui/kit/theme.h"
#include "ui/shell/clipboard_read.h"
#include "ui/shell/input_route.h"

namespace corvel::ui {

void PromptHistory::record(const QString& text, Clock::time_point now) {
  redo.clear();
  if (!undo.empty() && last != Clock::time_point{} && now - last < kJoin) {
    last = now;
    return;
  }
  last = now;
  undo.push_back(text);
  if (undo.size() > kLimit) undo.pop_front();
  qsizetype chars = 0;
  for (const QString& step : undo) chars += step.size();
  while (undo.size() > 1 && chars > kChars) {
    chars -= undo.front().size();
    undo.pop_front();
  }
}

int EntryRows(double content, double line) {
  if (line <= 0) return 1;
  const double rows = std::round(content / line);  // halves away from zero
  return int(std::clamp(rows, 1.0, double(ChatEntry::kMaxRows)));
}

ChatEntry::ChatEntry(QWidget* parent) : QPlainTextEdit(parent) {
  setFont(kit::Theme::Get().Font(kit::TextStyle{}, kit::Theme::Get().Size("text")));
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // No border and no background of its own: the composer draws the frame.
  setFrameShape(QFrame::NoFrame);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  pal.setColor(QPalette::Text, kit::colorText.q());
  pal.setColor(QPalette::PlaceholderText, kit::colorMuted.q());
  setPalette(pal);
  setTabChangesFocus(false);
  saveTimer_.setSingleShot(true);
  saveTimer_.setInterval(kDraftPause);
  connect(&saveTimer_, &QTimer::timeout, this, [this] { saveDraft(); });
  connect(document(), &QTextDocument::contentsChange, this,
          [this](int from, int removed, int added) { contentsChanged(from, removed, added); });
  connect(this, &QPlainTextEdit::textChanged, this, [this] { textWasChanged(); });
  // Every paste gesture is the entry's own (see pasteFrom).
  setProperty(InputRoute::kOwnPaste, true);
}

ChatEntry::~ChatEntry() { saveDraft(); }

double ChatEntry::lineHeight() const { return QFontMetricsF(font()).lineSpacing(); }

// Qt's plain text edit counts its last line as shown only with a pixel to
// spare under it; one pixel short, it keeps the first line scrolled away.
double ChatEntry::heightFor(int rows) const {
  return rows * lineHeight() + 2 * document()->documentMargin() + 2 * frameWidth() + 1;
}

QSize ChatEntry::sizeHint() const { return {200, int(std::ceil(heightFor(rows_)))}; }
QSize ChatEntry::minimumSizeHint() const { return {40, int(std::ceil(heightFor(rows_)))}; }

void ChatEntry::fit() {
  if (fitting_ || width() <= 0) return;
  fitting_ = true;
  // The wrapped height of the text at the entry's width, in lines, counted
  // only as far as the most rows the entry shows: a long text's later
  // paragraphs, and a long paragraph's later characters, are never laid out.
  const double wrap = std::max(1.0, width() - 2 * frameWidth() - 2 * document()->documentMargin());
  // More characters than this fill kMaxRows rows at any glyph width of at
  // least a tenth of a line's height.
  const int enough = int(std::ceil(wrap / std::max(1.0, 0.1 * lineHeight()))) * (kMaxRows + 1);
  int lines = 0;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  for (QTextBlock block = document()->begin(); block.isValid() && lines < kMaxRows; block = block.next()) {
    const QString text = block.text();
    QTextLayout layout(text.size() > enough ? text.left(enough) : text, font());
    layout.setTextOption(option);
    layout.beginLayout();
    int n = 0;
    while (lines + n < kMaxRows) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(wrap);
      ++n;
    }
    layout.endLayout();
    lines += std::max(1, n);
  }
  const double line = lineHeight();
  const int rows = EntryRows(lines * line, line);
  if (rows != rows_) {
    rows_ = rows;
    updateGeometry();
    update();
    if (resized) resized();
  }
  fitting_ = false;
}

void ChatEntry::resizeEvent(QResizeEvent* e) {
  QPlainTextEdit::resizeEvent(e);
  fitPlaceholder();
  fit();
}

void ChatEntry::setPlaceholderText(const QString& text) {
  placeholder_ = text;
  fitPlaceholder();
}

void ChatEntry::fitPlaceholder() {
  const int room = int(std::floor(width() - 2 * frameWidth() - 2 * document()->documentMargin())) - 1;
  const QString shown = room > 0 ? QFontMetrics(font()).elidedText(placeholder_, Qt::ElideRight, room) : placeholder_;
  if (shown != placeholderText()) QPlainTextEdit::setPlaceholderText(shown);
}

void ChatEntry::textWasChanged() {
  // A large text being laid in is a change once it is all in.
  if (load_) return;
  fit();
  if (typing) typing();
}

namespace {

// A text as toPlainText() gives it back: paragraph and line separators
// (and frame marks) are line breaks, no-break spaces are spaces.
void MapPlain(QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    switch (text.at(i).unicode()) {
      case 0x2029:
      case 0x2028:
      case 0xfdd0:
      case 0xfdd1:
        text[i] = u'\n';
        break;
      case 0xa0:
        text[i] = u' ';
        break;
      default:
        break;
    }
  }
}

// A text to lay in: its line breaks as the document keeps them, the rest
// as toPlainText() will give it back.
QString AsLaidIn(QString text) {
  if (text.contains(u'\r')) {
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  }
  MapPlain(text);
  return text;
}

}  // namespace

void ChatEntry::contentsChanged(int from, int removed, int added) {
  const bool user = drafts_ && !holding_ && !restoring_ && !load_;
  const qsizetype length = std::max(0, document()->characterCount() - 1);
  // Qt reports a whole document's change one character past its end.
  const qsizetype cut = std::clamp<qsizetype>(removed, 0, std::max<qsizetype>(0, shown_.size() - from));
  const qsizetype put = std::clamp<qsizetype>(added, 0, std::max<qsizetype>(0, length - from));
  QString next;
  bool whole = from < 0 || from > shown_.size() || shown_.size() - cut + put != length;
  if (whole) {
    // A change reported otherwise: the whole text again.
    next = document()->toPlainText();
    if (next == shown_) return;
  } else {
    if (put > 0) {
      QTextCursor range(document());
      range.setPosition(from);
      range.setPosition(int(from + put), QTextCursor::KeepAnchor);
      next = range.selectedText();
      MapPlain(next);
    }
    // Formats alone changed.
    if (cut == put && QStringView(shown_).sliced(from, cut) == next) return;
  }
  if (user) history(draftKey_)->record(shown_, now());
  if (whole) {
    shown_ = std::move(next);
  } else {
    // Room to spare, so that a large text laid in piece by piece is not
    // copied again at every piece.
    const qsizetype size = shown_.size() - cut + next.size();
    if (size > shown_.capacity()) shown_.reserve(2 * size);
    shown_.replace(from, cut, next);
  }
  if (user) draftChanged();
}

QString ChatEntry::wholeText() const {
  if (!load_) return shown_;
  const qsizetype at = load_->at + load_->done;
  QString whole;
  whole.reserve(shown_.size() + load_->text.size() - load_->done);
  whole.append(QStringView(shown_).first(at));
  whole.append(QStringView(load_->text).sliced(load_->done));
  whole.append(QStringView(shown_).sliced(at));
  return whole;
}

std::string ChatEntry::text() const { return wholeText().toStdString(); }

// --- Large texts -------------------------------------------------------------------

void ChatEntry::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText() || isReadOnly()) {
    QPlainTextEdit::insertFromMimeData(source);
    return;
  }
  // A drop while a large text is laid in waits for nothing: it is not taken.
  if (load_) return;
  QString pasted = source->text();
  if (pasted.size() <= kPiece) {
    QPlainTextEdit::insertFromMimeData(source);
    return;
  }
  pasteLarge(std::move(pasted));
}

void ChatEntry::pasteLarge(QString pasted) {
  // The paste is one change of the draft: its undo step holds the text
  // before it, and the draft is stored once it is all in.
  if (drafts_ && !holding_) history(draftKey_)->record(shown_, now());
  QTextCursor cursor = textCursor();
  const qsizetype from = cursor.selectionStart();
  restoring_ = true;
  cursor.removeSelectedText();
  restoring_ = false;
  lay(std::move(pasted), from, drafts_ && !holding_);
}

void ChatEntry::lay(QString text, qsizetype at, bool typed) {
  load_ = std::make_unique<Load>();
  load_->text = AsLaidIn(std::move(text));
  load_->at = at;
  load_->typed = typed;
  const unsigned long long n = ++loads_;
  QTimer::singleShot(0, this, [this, n] { layPiece(n); });
}

void ChatEntry::layPiece(unsigned long long n) {
  if (!load_ || n != loads_) return;
  Load& l = *load_;
  // Each piece as long as what is in already: a piece at the end of a long
  // line lays that whole line out again, so the pieces grow with it and
  // the text is in after a number of turns that grows with its length's log.
  qsizetype count = std::min(std::max(kPiece, l.done), l.text.size() - l.done);
  // A piece never ends inside a surrogate pair.
  if (l.done + count < l.text.size() && l.text.at(l.done + count - 1).isHighSurrogate()) ++count;
  restoring_ = true;
  QTextCursor cursor(document());
  cursor.setPosition(int(l.at + l.done));
  cursor.insertText(l.text.mid(l.done, count));
  restoring_ = false;
  l.done += count;
  fit();
  if (l.done < l.text.size()) {
    QTimer::singleShot(0, this, [this, n] { layPiece(n); });
    return;
  }
  std::unique_ptr<Load> done = std::move(load_);
  QTextCursor end = textCursor();
  end.setPosition(int(done->at + done->text.size()));
  setTextCursor(end);
  if (done->typed) draftChanged();
  fit();
  if (typing) typing();
  replayKeys();
}

void ChatEntry::replayKeys() {
  // Once one of them pastes, the rest are held again behind it.
  std::vector<std::unique_ptr<QEvent>> keys = std::move(held_);
  held_.clear();
  for (const auto& key : keys) QCoreApplication::sendEvent(this, key.get());
}

bool ChatEntry::pasting() const { return clipboard_ && clipboard_->reading(); }

bool ChatEntry::canInsertFromMimeData(const QMimeData* source) const {
  // Files dropped go to the window, which attaches them. The text itself
  // is read only once it is pasted or dropped, never while a drag passes.
  return source && !source->hasUrls() && source->hasText();
}

void ChatEntry::pasteFrom(ClipboardSource from) {
  if (isReadOnly() || load_ || pasting()) return;
  if (!clipboard_) clipboard_ = new ClipboardReader(this);
  const unsigned long long n = loads_;
  const bool images = from == ClipboardSource::Clipboard && bool(paste);
  auto done = [this, n](ClipboardContent got) {
    viewport()->update();
    // A draft shown meanwhile does not take it.
    if (n == loads_) pasteRead(got);
    if (!load_) replayKeys();
  };
  if (clipboard_->read(from, images, done)) {
    viewport()->update();
    return;
  }
  // This program's own data (or a platform without the reader): no owner
  // to wait for; the owner's paste hook comes first.
  if (from == ClipboardSource::Clipboard && paste && paste()) return;
  clipboard_->readOrOwn(from, done);
}

void ChatEntry::pasteRead(const ClipboardContent& got) {
  if (const QString why = ClipboardReader::Refusal(got); !why.isEmpty()) {
    if (refused) {
      refused(why);
    } else {
      ShowFieldNote(this, why);
    }
  } else if (got.image) {
    if (pasteImage) {
      if (!got.imageBytes.empty()) pasteImage(got.imageBytes);
    } else if (paste) {
      paste();
    }
  } else if (!got.text.isEmpty()) {
    QMimeData mime;
    mime.setText(got.text);
    insertFromMimeData(&mime);
  }
}

void ChatEntry::cancelPaste() {
  if (!pasting()) return;
  clipboard_->cancel();
  viewport()->update();
  if (!load_) replayKeys();
}

namespace {

// Applies the keys typed while a paste was read to `text` with the cursor
// at `at` and the selection to `end`: what they type, an input method's
// committed text, line breaks (Shift+Enter), Backspace and Delete.
// Sending, shortcuts, cursor moves and texts still being composed are not
// replayed.
void ApplyKeys(QString& text, qsizetype at, qsizetype end, const std::vector<std::unique_ptr<QEvent>>& events) {
  auto cut = [&] {
    if (end <= at) return false;
    text.remove(at, end - at);
    end = at;
    return true;
  };
  for (const auto& event : events) {
    if (event->type() == QEvent::InputMethod) {
      const auto* im = static_cast<const QInputMethodEvent*>(event.get());
      if (im->commitString().isEmpty() && im->replacementLength() == 0) continue;
      cut();
      // The replaced range is relative to the caret.
      const qsizetype from = std::clamp<qsizetype>(at + im->replacementStart(), 0, text.size());
      const qsizetype gone = std::clamp<qsizetype>(im->replacementLength(), 0, text.size() - from);
      text.remove(from, gone);
      text.insert(from, im->commitString());
      at = end = from + im->commitString().size();
      continue;
    }
    if (event->type() != QEvent::KeyPress) continue;
    const auto* key = static_cast<const QKeyEvent*>(event.get());
    const auto mods = key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    if (mods != Qt::NoModifier) continue;
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    QString typed = key->text();
    if (enter) {
      if (!(key->modifiers() & Qt::ShiftModifier)) continue;
      typed = QStringLiteral("\n");
    }
    if (key->key() == Qt::Key_Backspace) {
      if (cut() || at == 0) continue;
      const qsizetype n = at >= 2 && text.at(at - 1).isLowSurrogate() && text.at(at - 2).isHighSurrogate() ? 2 : 1;
      text.remove(at - n, n);
      at -= n;
      end = at;
      continue;
    }
    if (key->key() == Qt::Key_Delete) {
      if (cut() || at >= text.size()) continue;
      const qsizetype n = at + 1 < text.size() && text.at(at).isHighSurrogate() ? 2 : 1;
      text.remove(at, n);
      continue;
    }
    if (typed.isEmpty() || std::any_of(typed.begin(), typed.end(), [](QChar c) {
          return c.unicode() < 0x20 && c != u'\t' && c != u'\n';
        })) {
      continue;
    }
    cut();
    text.insert(at, typed);
    at += typed.size();
    end = at;
  }
}

}  // namespace

QString ChatEntry::withHeldKeys() {
  if (clipboard_) clipboard_->cancel();
  viewport()->update();
  QString text = heldText();
  held_.clear();
  return text;
}

QString ChatEntry::heldText() const {
  QString text = wholeText();
  if (held_.empty()) return text;
  qsizetype at = text.size(), end = text.size();
  if (load_) {
    // The keys follow the text laid in.
    at = end = std::min(text.size(), load_->at + load_->text.size());
  } else {
    const QTextCursor cursor = textCursor();
    at = std::min<qsizetype>(cursor.selectionStart(), text.size());
    end = std::min<qsizetype>(cursor.selectionEnd(), text.size());
  }
  ApplyKeys(text, at, end, held_);
  return text;
}

void ChatEntry::keepHeldKeys() {
  if (held_.empty() && !pasting()) return;
  const QString text = withHeldKeys();
  if (drafts_ && !holding_ && text != wholeText()) {
    history(draftKey_)->record(wholeText(), now());
    drafts_->setDraft(draftKey_, text);
    unsaved_ = false;
    saveTimer_.stop();
  }
}

void ChatEntry::takeHeldKeys() {
  if (held_.empty()) {
    cancelPaste();
    return;
  }
  const QString text = withHeldKeys();
  if (text == wholeText()) return;
  if (drafts_ && !holding_) history(draftKey_)->record(wholeText(), now());
  replace(text);
  if (drafts_ && !holding_) storeDraft();
}

// --- Mouse, menu and drops -----------------------------------------------------------

void ChatEntry::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::MiddleButton && !isReadOnly()) {
    e->accept();
    return;
  }
  QPlainTextEdit::mousePressEvent(e);
}

void ChatEntry::mouseReleaseEvent(QMouseEvent* e) {
  // The middle button pastes the selection of whatever program holds it,
  // where it was clicked.
  if (e->button() == Qt::MiddleButton && !isReadOnly()) {
    e->accept();
    if (load_ || pasting() || !QGuiApplication::clipboard()->supportsSelection()) return;
    setTextCursor(cursorForPosition(e->position().toPoint()));
    pasteFrom(ClipboardSource::Selection);
    return;
  }
  QPlainTextEdit::mouseReleaseEvent(e);
}

void ChatEntry::contextMenuEvent(QContextMenuEvent* e) {
  const bool editable = !isReadOnly() && !load_ && !pasting();
  const bool selected = textCursor().hasSelection();
  EditActions a;
  if (drafts_) {
    PromptHistory* h = history(draftKey_);
    a.undo = {[this] { undoDraft(); }, editable && !h->undo.empty()};
    a.redo = {[this] { redoDraft(); }, editable && !h->redo.empty()};
  } else {
    a.undo = {[this] { undo(); }, editable && document()->isUndoAvailable()};
    a.redo = {[this] { redo(); }, editable && document()->isRedoAvailable()};
  }
  a.cut = {[this] { cut(); }, editable && selected};
  a.copy = {[this] { copy(); }, selected};
  a.paste = {[this] { pasteFrom(ClipboardSource::Clipboard); }, editable};
  a.erase = {[this] { textCursor().removeSelectedText(); }, editable && selected};
  a.selectAll = {[this] { selectAll(); }, !document()->isEmpty()};
  ShowEditMenu(this, e->globalPos(), a);
  e->accept();
}

void ChatEntry::dragEnterEvent(QDragEnterEvent* e) {
  if (load_ || pasting()) {
    e->ignore();
    return;
  }
  QPlainTextEdit::dragEnterEvent(e);
}

void ChatEntry::dragMoveEvent(QDragMoveEvent* e) {
  if (load_ || pasting()) {
    e->ignore();
    return;
  }
  QPlainTextEdit::dragMoveEvent(e);
}

void ChatEntry::dropEvent(QDropEvent* e) {
  // A drag within this program hands its data over at once.
  if (e->source() || isReadOnly() || QGuiApplication::platformName() != "xcb") {
    QPlainTextEdit::dropEvent(e);
    return;
  }
  // Another program's text is read as a paste; the drop caret goes.
  QDragLeaveEvent leave;
  QPlainTextEdit::dragLeaveEvent(&leave);
  if (load_ || pasting() || !canInsertFromMimeData(e->mimeData())) {
    e->ignore();
    return;
  }
  e->acceptProposedAction();
  setTextCursor(cursorForPosition(e->position().toPoint()));
  setFocus(Qt::MouseFocusReason);
  pasteFrom(ClipboardSource::Drop);
}

void ChatEntry::paintEvent(QPaintEvent* e) {
  QPlainTextEdit::paintEvent(e);
  if (!pasting()) return;
  // A note at the bottom right while a paste waits for its owner.
  QPainter p(viewport());
  p.setFont(font());
  const QString note = QString::fromUtf8(ClipboardReader::kPastingNote);
  const QFontMetrics fm(font());
  const int w = fm.horizontalAdvance(note) + 12, h = fm.height() + 4;
  const QRect box(viewport()->width() - w, viewport()->height() - h, w, h);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(kit::colorSurface.q());
  p.drawRoundedRect(box, 6, 6);
  p.setPen(kit::colorMuted.q());
  p.drawText(box, Qt::AlignCenter, note);
}

// --- Keys ------------------------------------------------------------------------

bool ChatEntry::event(QEvent* e) {
  // The owner's Ctrl shortcuts and Ctrl+Enter come before Qt's own
  // shortcut handling.
  if (e->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(e);
    const auto mods = key->modifiers() & ~Qt::KeypadModifier;
    if (mods == Qt::ControlModifier && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
      e->accept();
      return true;
    }
  }
  return QPlainTextEdit::event(e);
}

void ChatEntry::keyPressEvent(QKeyEvent* e) {
  if (pasting() && e->key() == Qt::Key_Escape) {
    cancelPaste();
    return;
  }
  if (load_ || pasting()) {
    // The owner's Ctrl shortcuts (a new chat, a restart) act at once; the
    // keys held before them reach the draft first.
    const auto held = e->modifiers() & ~Qt::KeypadModifier;
    if ((held & Qt::ControlModifier) && e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter && shortcut &&
        shortcut(e->key(), held)) {
      return;
    }
    hold(e);
    return;
  }
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  if (e->key() == Qt::Key_Escape) {
    if (escape) {
      escape();
      return;
    }
    QPlainTextEdit::keyPressEvent(e);
    return;
  }
  if (enter && mods == Qt::ControlModifier) {
    // Ctrl+Enter steers; it inserts nothing of its own.
    if (steer) steer();
    return;
  }
  if (enter && !(mods & Qt::ShiftModifier) && !(mods & Qt::ControlModifier)) {
    if (send) {
      send();
      return;
    }
    QPlainTextEdit::keyPressEvent(e);
    return;
  }
  if (enter) {
    // Shift+Enter: a line break.
    insertPlainText("\n");
    return;
  }
  if (drafts_ && historyShortcut(e)) return;
  if (e->matches(QKeySequence::Paste)) {
    // Ctrl+V, Shift+Insert: every paste goes one way.
    if (!isReadOnly()) pasteFrom(ClipboardSource::Clipboard);
    return;
  }
  if (e->matches(QKeySequence::Copy) && !textCursor().hasSelection() && copyElsewhere && copyElsewhere()) return;
  if ((mods & Qt::ControlModifier) && shortcut && shortcut(e->key(), mods)) return;
  QPlainTextEdit::keyPressEvent(e);
}

void ChatEntry::hold(const QEvent* e) {
  held_.push_back(std::unique_ptr<QEvent>(e->clone()));
  // While a draft is laid in, the keys are the draft's at once (and in
  // its journal): a program ended before the text is all in keeps them.
  if (load_ && !pasting() && drafts_ && !holding_) drafts_->setDraft(draftKey_, heldText());
}

void ChatEntry::inputMethodEvent(QInputMethodEvent* e) {
  // A character composed with a dead key or an input method comes as its
  // text, not as a key: it waits behind a paste as the keys do.
  if (load_ || pasting()) {
    hold(e);
    e->accept();
    return;
  }
  QPlainTextEdit::inputMethodEvent(e);
}

bool ChatEntry::historyShortcut(QKeyEvent* e) {
  const auto mods = e->modifiers() & ~Qt::KeypadModifier;
  if (mods == Qt::ControlModifier && e->key() == Qt::Key_Z) {
    undoDraft();
    return true;
  }
  if ((mods == Qt::ControlModifier && e->key() == Qt::Key_Y) ||
      (mods == (Qt::ControlModifier | Qt::ShiftModifier) && e->key() == Qt::Key_Z)) {
    redoDraft();
    return true;
  }
  return false;
}

void ChatEntry::focusInEvent(QFocusEvent* e) {
  QPlainTextEdit::focusInEvent(e);
  if (onFocus) onFocus(true);
}

void ChatEntry::focusOutEvent(QFocusEvent* e) {
  QPlainTextEdit::focusOutEvent(e);
  if (onFocus) onFocus(false);
}

// --- Undo history and drafts --------------------------------------------------------

PromptHistory* ChatEntry::history(const std::string& key) { return &histories_[key]; }

void ChatEntry::setDrafts(std::shared_ptr<PromptDrafts> drafts) {
  drafts_ = std::move(drafts);
  // The entry's own undo would fight the per-draft history.
  setUndoRedoEnabled(!drafts_);
}

void ChatEntry::draftChanged() {
  unsaved_ = true;
  if (wholeText().size() <= kPiece) {
    storeDraft();
  } else {
    saveTimer_.start();
  }
}

void ChatEntry::storeDraft() {
  unsaved_ = false;
  saveTimer_.stop();
  if (drafts_) drafts_->setDraft(draftKey_, wholeText());
}

void ChatEntry::saveDraft() {
  // A paste still being laid in belongs to the draft it was pasted into.
  if (load_ && load_->typed) unsaved_ = true;
  if (unsaved_) storeDraft();
}

void ChatEntry::holdDraft(bool held) {
  if (held) saveDraft();
  holding_ = held;
}

void ChatEntry::replace(const QString& text) {
  // A text still being laid in gives way, with the keys typed meanwhile.
  load_.reset();
  held_.clear();
  ++loads_;
  const bool large = text.size() > kPiece;
  restoring_ = true;
  setPlainText(large ? QString() : text);
  QTextCursor cursor = textCursor();
  cursor.movePosition(QTextCursor::End);
  setTextCursor(cursor);
  update();
  restoring_ = false;
  if (large) lay(text, 0, false);
}

void ChatEntry::undoDraft() {
  PromptHistory& h = *history(draftKey_);
  if (h.undo.empty()) return;
  QString back = std::move(h.undo.back());
  h.undo.pop_back();
  h.redo.push_back(wholeText());
  h.last = {};
  replace(back);
  storeDraft();
}

void ChatEntry::redoDraft() {
  PromptHistory& h = *history(draftKey_);
  if (h.redo.empty()) return;
  QString forward = std::move(h.redo.back());
  h.redo.pop_back();
  h.undo.push_back(wholeText());
  h.last = {};
  replace(forward);
  storeDraft();
}

void ChatEntry::switchDraft(const std::string& key) {
  if (!drafts_) return;
  if (draftBound_ && key == draftKey_) return;
  saveDraft();
  keepHeldKeys();
  draftKey_ = key;
  draftBound_ = true;
  replace(drafts_->draft(key));
}

void ChatEntry::renameDraft(const std::string& key) {
  if (!drafts_ || key == draftKey_) return;
  saveDraft();
  drafts_->move(draftKey_, key);
  if (auto it = histories_.find(draftKey_); it != histories_.end()) {
    PromptHistory moved = std::move(it->second);
    histories_.erase(it);
    histories_[key] = std::move(moved);
  }
  draftKey_ = key;
}

void ChatEntry::clearSent() {
  if (!drafts_) {
    setPlainText(QString());
    return;
  }
  PromptHistory& h = *history(draftKey_);
  h.record(wholeText(), now());
  h.last = {};
  replace(QString());
  storeDraft();
}

void ChatEntry::restoreDraft(const std::string& text) {
  const QString restored = QString::fromStdString(text);
  if (!drafts_) {
    setPlainText(restored);
    return;
  }
  const QString current = wholeText();
  const QString next = !current.isEmpty() && current != restored ? current + "\n\n" + restored : restored;
  PromptHistory& h = *history(draftKey_);
  h.record(current, now());
  h.last = {};
  replace(next);
  storeDraft();
}

}  // namespace corvel::ui
