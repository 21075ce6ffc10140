#include "ui/shell/input_route.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <memory>

#include "ui/kit/theme.h"

namespace corvel::ui {

namespace {

QPlainTextEdit* PlainOf(QWidget* w) { return qobject_cast<QPlainTextEdit*>(w); }
QTextEdit* RichOf(QWidget* w) { return qobject_cast<QTextEdit*>(w); }

// Puts the caret of `field` where `at` (in `where`'s coordinates) points.
void PlaceCaret(QWidget* field, QWidget* where, const QPoint& at) {
  if (auto* line = qobject_cast<QLineEdit*>(field)) {
    line->deselect();
    line->setCursorPosition(line->cursorPositionAt(where->mapTo(line, at)));
  } else if (auto* plain = PlainOf(field)) {
    plain->setTextCursor(plain->cursorForPosition(where->mapTo(plain->viewport(), at)));
  } else if (auto* rich = RichOf(field)) {
    rich->setTextCursor(rich->cursorForPosition(where->mapTo(rich->viewport(), at)));
  }
}

void Insert(QWidget* field, const QString& text) {
  if (auto* line = qobject_cast<QLineEdit*>(field)) {
    line->insert(text);
  } else if (auto* plain = PlainOf(field)) {
    plain->insertPlainText(text);
  } else if (auto* rich = RichOf(field)) {
    rich->insertPlainText(text);
  }
}

class FieldNote : public QLabel {
 public:
  explicit FieldNote(QWidget* window) : QLabel(window) {
    setObjectName("corvelFieldNote");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setStyleSheet(QString("background: %1; color: %2; border-radius: 6px; padding: 2px 6px;")
                      .arg(kit::colorSurface.q().name(), kit::colorMuted.q().name()));
    timer.setSingleShot(true);
    timer.setInterval(6000);
    QObject::connect(&timer, &QTimer::timeout, this, [this] { hide(); });
  }
  QPointer<QWidget> field;
  QTimer timer;
};

FieldNote* NoteOf(QWidget* window) {
  for (QObject* child : window->children()) {
    if (auto* note = dynamic_cast<FieldNote*>(child)) return note;
  }
  return nullptr;
}

}  // namespace

void ShowFieldNote(QWidget* field, const QString& text, bool sticky) {
  if (!field) return;
  QWidget* window = field->window();
  FieldNote* note = NoteOf(window);
  if (!note) note = new FieldNote(window);
  note->field = field;
  note->setText(text);
  note->adjustSize();
  const QSize size = note->size().boundedTo(window->size());
  note->resize(size);
  // Over the field's top right corner, where a field's title or the
  // transcript is, not below it where a form's or the composer's buttons
  // are; below it only when there is no room above.
  QPoint at = field->mapTo(window, QPoint(field->width() - size.width(), -size.height()));
  at.setX(std::clamp(at.x(), 0, std::max(0, window->width() - size.width())));
  if (at.y() < 0) at.setY(field->mapTo(window, QPoint(0, field->height())).y());
  at.setY(std::clamp(at.y(), 0, std::max(0, window->height() - size.height())));
  note->move(at);
  note->show();
  note->raise();
  if (sticky) {
    note->timer.stop();
  } else {
    note->timer.start();
  }
}

void HideFieldNote(QWidget* field) {
  if (!field) return;
  if (FieldNote* note = NoteOf(field->window()); note && note->field == field) note->hide();
}

namespace {

ClipboardReader* PasteReaderOf(QWidget* owner) {
  return owner->findChild<ClipboardReader*>(QString(), Qt::FindDirectChildrenOnly);
}

}  // namespace

bool PasteTextInto(QWidget* owner, ClipboardSource from, std::function<void(const QString&)> use,
                   std::function<void()> ended) {
  auto* reader = PasteReaderOf(owner);
  if (!reader) reader = new ClipboardReader(owner);
  if (reader->reading()) return false;
  const QPointer<QWidget> at = owner;
  auto done = [at, use = std::move(use), ended = std::move(ended)](ClipboardContent got) {
    if (!at) return;
    HideFieldNote(at);
    if (const QString why = ClipboardReader::Refusal(got); !why.isEmpty()) {
      ShowFieldNote(at, why);
    } else if (!got.text.isEmpty()) {
      use(got.text);
    }
    if (at && ended) ended();
  };
  if (!reader->readOrOwn(from, std::move(done))) return false;
  ShowFieldNote(owner, QString::fromUtf8("Pasting\u2026"), true);
  return true;
}

bool PastingInto(QWidget* owner) {
  const ClipboardReader* reader = PasteReaderOf(owner);
  return reader && reader->reading();
}

void CancelPasteInto(QWidget* owner) {
  if (ClipboardReader* reader = PasteReaderOf(owner); reader && reader->reading()) {
    reader->cancel();
    HideFieldNote(owner);
  }
}

void ShowEditMenu(QWidget* field, const QPoint& global, const EditActions& a) {
  auto* menu = new QMenu(field);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  auto add = [&](const QString& text, QKeySequence::StandardKey keys, const EditActions::Action& action) {
    if (!action.act) return;
    QAction* item = menu->addAction(text, field, action.act);
    item->setShortcut(QKeySequence(keys));
    item->setEnabled(action.enabled);
  };
  add("&Undo", QKeySequence::Undo, a.undo);
  add("&Redo", QKeySequence::Redo, a.redo);
  menu->addSeparator();
  add("Cu&t", QKeySequence::Cut, a.cut);
  add("&Copy", QKeySequence::Copy, a.copy);
  add("&Paste", QKeySequence::Paste, a.paste);
  add("Delete", QKeySequence::Delete, a.erase);
  menu->addSeparator();
  add("Select All", QKeySequence::SelectAll, a.selectAll);
  menu->popup(global);
}

InputRoute::InputRoute(QWidget* owner) : QObject(owner) {
  qApp->installEventFilter(this);
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) { focusMoved(old, now); });
}

InputRoute::~InputRoute() { qApp->removeEventFilter(this); }

QWidget* InputRoute::fieldOf(QObject* watched) {
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w) return nullptr;
  if (auto* area = qobject_cast<QAbstractScrollArea*>(w->parentWidget()); area && area->viewport() == w) w = area;
  if (w->property(kOwnPaste).toBool() || !w->isEnabled()) return nullptr;
  if (auto* line = qobject_cast<QLineEdit*>(w)) return line->isReadOnly() ? nullptr : w;
  if (auto* plain = PlainOf(w)) return plain->isReadOnly() ? nullptr : w;
  if (auto* rich = RichOf(w)) return rich->isReadOnly() ? nullptr : w;
  return nullptr;
}

bool InputRoute::eventFilter(QObject* watched, QEvent* e) {
  switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::InputMethod:
      break;
    case QEvent::Hide:
      // A field going away (its sheet closed) takes the keys held for it
      // now. A window minimised hides nothing for good: its paste goes on.
      if (watched == field_ && pasting() && !e->spontaneous()) settle();
      return false;
    case QEvent::Show:
      if (watched == focusAtShow_) {
        // Once it shows with its ancestors, the window's keyboard is its.
        QWidget* shown = focusAtShow_;
        QTimer::singleShot(0, shown, [this, shown] {
          if (focusAtShow_ != shown || !shown->isVisible() || !shown->window()->isVisible()) return;
          focusAtShow_ = nullptr;
          shown->setFocus(Qt::OtherFocusReason);
        });
      }
      return false;
    default:
      return false;
  }
  if (replaying_) return false;
  if (e->type() == QEvent::KeyPress && e->spontaneous()) {
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && hiddenFocus(w)) {
      // A typed key for a widget out of sight (the keyboard of a window
      // that was not active when code gave it away) is the window's, as a
      // key typed where no field has the keyboard.
      QWidget* window = w->window();
      w->clearFocus();
      std::unique_ptr<QKeyEvent> copy(static_cast<QKeyEvent*>(e)->clone());
      QCoreApplication::sendEvent(window, copy.get());
      return true;
    }
  }
  QWidget* field = fieldOf(watched);
  if (!field) return false;
  auto* w = static_cast<QWidget*>(watched);
  switch (e->type()) {
    case QEvent::ShortcutOverride: {
      // While a paste waits, every key is the field's (Escape drops the
      // paste, the others are held), as the paste keys always are: no
      // shortcut of the window takes them.
      auto* key = static_cast<QKeyEvent*>(e);
      if ((pasting() && field == field_) || key->matches(QKeySequence::Paste)) e->accept();
      return false;
    }
    case QEvent::KeyPress: {
      auto* key = static_cast<QKeyEvent*>(e);
      if (pasting() && field == field_) {
        const auto mods = key->modifiers() & ~Qt::KeypadModifier;
        if (key->key() == Qt::Key_Escape) {
          settle();
        } else if ((mods & Qt::ControlModifier) && shortcut && field->window() == parent() &&
                   shortcut(key->key(), mods)) {
          // The window's own shortcuts (a new chat, the sidebar, a restart)
          // act at once; the keys held stay behind the paste.
        } else {
          held_.push_back(std::unique_ptr<QEvent>(key->clone()));
        }
        return true;
      }
      if (!key->matches(QKeySequence::Paste)) return false;
      start(field, ClipboardSource::Clipboard);
      return true;
    }
    case QEvent::InputMethod:
      // An input method's text (a character composed with a dead key) is
      // typed as a key is: held in the same queue while the paste waits.
      if (!pasting() || field != field_) return false;
      held_.push_back(std::unique_ptr<QEvent>(e->clone()));
      return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(e);
      if (mouse->button() != Qt::MiddleButton || !QGuiApplication::clipboard()->supportsSelection()) return false;
      // The middle button pastes the selection of whatever program holds
      // it, where it was clicked.
      if (e->type() == QEvent::MouseButtonRelease && !pasting()) {
        PlaceCaret(field, w, mouse->position().toPoint());
        field->setFocus(Qt::MouseFocusReason);
        start(field, ClipboardSource::Selection);
      }
      return true;
    }
    case QEvent::ContextMenu:
      menu(field, static_cast<QContextMenuEvent*>(e)->globalPos());
      return true;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // Another program's drag: its text is read only once dropped, never
      // while it passes. Files go on to the window, which attaches them.
      auto* drag = static_cast<QDragMoveEvent*>(e);
      if (drag->source() || QGuiApplication::platformName() != "xcb") return false;
      if (pasting() || drag->mimeData()->hasUrls() || !drag->mimeData()->hasText()) {
        drag->ignore();
      } else {
        drag->acceptProposedAction();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(e);
      if (drop->source() || QGuiApplication::platformName() != "xcb") return false;
      if (pasting() || drop->mimeData()->hasUrls() || !drop->mimeData()->hasText()) {
        drop->ignore();
        return !drop->mimeData()->hasUrls();
      }
      drop->acceptProposedAction();
      PlaceCaret(field, w, drop->position().toPoint());
      field->setFocus(Qt::MouseFocusReason);
      start(field, ClipboardSource::Drop);
      return true;
    }
    default:
      return false;
  }
}

void InputRoute::start(QWidget* field, ClipboardSource from) {
  if (pasting()) return;  // one paste at a time
  field_ = field;
  // First among the application's filters while the paste waits: the keys
  // typed into the field are held before any other filter (the settings'
  // Escape) acts on them.
  qApp->removeEventFilter(this);
  qApp->installEventFilter(this);
  if (reader_.readOrOwn(from, [this](ClipboardContent got) { finish(got); })) {
    ShowFieldNote(field, QString::fromUtf8(ClipboardReader::kPastingNote), true);
  }
}

void InputRoute::finish(const ClipboardContent& got) {
  QWidget* field = field_;
  if (!field) {
    held_.clear();
    return;
  }
  HideFieldNote(field);
  if (const QString why = ClipboardReader::Refusal(got); !why.isEmpty()) {
    ShowFieldNote(field, why);
  } else if (!got.text.isEmpty()) {
    Insert(field, got.text);
  }
  replay();
}

void InputRoute::settle() {
  if (pasting()) reader_.cancel();
  if (field_) HideFieldNote(field_);
  replay();
}

void InputRoute::replay() {
  std::vector<std::unique_ptr<QEvent>> events = std::move(held_);
  held_.clear();
  const QPointer<QWidget> field = field_;
  for (auto& event : events) {
    if (!field) return;
    auto* key = event->type() == QEvent::KeyPress ? static_cast<QKeyEvent*>(event.get()) : nullptr;
    // A paste among them holds the rest again behind it.
    if (pasting()) {
      held_.push_back(std::move(event));
    } else if (key && key->matches(QKeySequence::Paste)) {
      start(field, ClipboardSource::Clipboard);
    } else {
      replaying_ = true;
      QCoreApplication::sendEvent(field, event.get());
      replaying_ = false;
    }
  }
}

void InputRoute::menu(QWidget* field, const QPoint& global) {
  const bool idle = !pasting();
  EditActions a;
  if (auto* line = qobject_cast<QLineEdit*>(field)) {
    const bool selected = line->hasSelectedText();
    const bool secret = line->echoMode() != QLineEdit::Normal;
    a.undo = {[line] { line->undo(); }, idle && line->isUndoAvailable()};
    a.redo = {[line] { line->redo(); }, idle && line->isRedoAvailable()};
    a.cut = {[line] { line->cut(); }, idle && selected && !secret};
    a.copy = {[line] { line->copy(); }, selected && !secret};
    a.erase = {[line] { line->del(); }, idle && selected};
    a.selectAll = {[line] { line->selectAll(); }, !line->text().isEmpty()};
  } else {
    QTextDocument* doc = PlainOf(field) ? PlainOf(field)->document() : RichOf(field)->document();
    auto cursor = [field] { return PlainOf(field) ? PlainOf(field)->textCursor() : RichOf(field)->textCursor(); };
    const bool selected = cursor().hasSelection();
    a.undo = {[doc] { doc->undo(); }, idle && doc->isUndoAvailable()};
    a.redo = {[doc] { doc->redo(); }, idle && doc->isRedoAvailable()};
    a.cut = {[field] { PlainOf(field) ? PlainOf(field)->cut() : RichOf(field)->cut(); }, idle && selected};
    a.copy = {[field] { PlainOf(field) ? PlainOf(field)->copy() : RichOf(field)->copy(); }, selected};
    a.erase = {[cursor] { cursor().removeSelectedText(); }, idle && selected};
    a.selectAll = {[field] { PlainOf(field) ? PlainOf(field)->selectAll() : RichOf(field)->selectAll(); },
                   !doc->isEmpty()};
  }
  QPointer<QWidget> target = field;
  a.paste = {[this, target] {
               if (target) start(target, ClipboardSource::Clipboard);
             },
             idle};
  ShowEditMenu(field, global, a);
}

bool InputRoute::hiddenFocus(QWidget* w) {
  if (w->isVisible() || w->isWindow() || !w->window()->isVisible()) return false;
  return w->window()->focusWidget() == w;
}

void InputRoute::focusMoved(QWidget* old, QWidget* now) {
  if (now && now->isVisible()) focusAtShow_ = nullptr;  // the user's, or code's, choice since
  // Only code moves the focus to a hidden widget; while the window shows,
  // the visible widget that had the keyboard keeps it, or no widget has it.
  if (!now || !hiddenFocus(now)) return;
  if (old && old != now && old->isVisible() && old->window() == now->window()) {
    old->setFocus(Qt::OtherFocusReason);
  } else {
    now->clearFocus();
  }
  focusAtShow_ = now;
}

}  // namespace corvel::ui
