// The program's one way for text fields to paste and one keyboard owner.
//
// Qt's line and text fields read the clipboard on the UI thread when they
// paste (and when their context menu asks whether Paste can be offered, and
// while another program's drag passes over them); an owner that never
// answers holds the whole window, and a text edit's insert after a read
// that timed out has crashed the program. The route, an event filter on the
// application, takes every paste gesture of every editable QLineEdit,
// QPlainTextEdit and QTextEdit of the program (Ctrl+V, Shift+Insert, the
// middle button, the context menu's Paste, a drop from another program) and
// reads it through the clipboard reader, with its size limit and deadline.
// The keys and the input method's texts (characters composed with dead
// keys) typed into the field while its paste waits are held in one queue
// and follow the pasted text; the window's shortcuts act at once; Escape
// drops the paste.
//
// It also keeps the keyboard on screen: while the window shows, a hidden
// widget of it that is given the focus (a composer behind the settings),
// by whatever code and at whatever moment, hands it back to the visible
// widget that had it, or else leaves the window without a focus widget (its
// keys go to the page on screen); it takes the focus once it shows, unless
// another widget took it meanwhile. A typed key that still reaches a
// hidden widget goes to the window instead.
#pragma once

#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "ui/shell/clipboard_read.h"

class QKeyEvent;
class QWidget;

namespace corvel::ui {

class InputRoute : public QObject {
  Q_OBJECT
 public:
  // A field whose `kOwnPaste` property is true reads its pastes itself.
  static constexpr const char* kOwnPaste = "corvelOwnPaste";
  // Installed on the application for as long as `owner` (the main window) lives.
  explicit InputRoute(QWidget* owner);
  ~InputRoute() override;

  // Whether a paste waits for the clipboard's owner, and into which field.
  bool pasting() const { return reader_.reading(); }
  QWidget* pastingInto() const { return pasting() ? field_.data() : nullptr; }
  // Drops a paste under way; the keys held for it go into its field now.
  void settle();
  // The window's shortcuts, which act at once also while a paste into one
  // of its fields waits; true when one acted.
  std::function<bool(int key, Qt::KeyboardModifiers)> shortcut;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The editable field whose event this is (a text edit's viewport counts
  // as its edit), or null.
  static QWidget* fieldOf(QObject* watched);
  void start(QWidget* field, ClipboardSource from);
  void finish(const ClipboardContent& got);
  // The keys held while the paste waited, in their order.
  void replay();
  void menu(QWidget* field, const QPoint& global);
  void focusMoved(QWidget* old, QWidget* now);
  // Whether `w` is a hidden widget of a shown window that has the
  // window's keyboard.
  static bool hiddenFocus(QWidget* w);

  ClipboardReader reader_;
  QPointer<QWidget> field_;
  // The keys and input method texts held while the paste waits.
  std::vector<std::unique_ptr<QEvent>> held_;
  bool replaying_ = false;
  // A hidden widget that was given the focus; it takes it when it shows.
  QPointer<QWidget> focusAtShow_;
};

// A field's edit menu in place of Qt's, which reads the clipboard to tell
// whether Paste can be offered: Undo, Redo, Cut, Copy, Paste, Delete and
// Select All. An unset action is left out.
struct EditActions {
  struct Action {
    std::function<void()> act;
    bool enabled = false;
  };
  Action undo, redo, cut, copy, paste, erase, selectAll;
};
void ShowEditMenu(QWidget* field, const QPoint& global, const EditActions& actions);

// A short note just above a field, at its right end (below it when there
// is no room above), that takes neither the keyboard nor the mouse (why a
// paste was refused, a paste that waits). It goes after a few seconds, or
// with HideFieldNote; `sticky` keeps it until then.
void ShowFieldNote(QWidget* field, const QString& text, bool sticky = false);
void HideFieldNote(QWidget* field);

// A paste into a widget that is no text field (a browser page's screen, a
// terminal): the text of `from`, read through a reader of the widget's
// own, goes to `use` on the UI thread; a refusal is said in a note beside
// the widget, and so is a read that waits for its owner. `ended` runs after
// every read that ends (not one dropped with CancelPasteInto), also when
// nothing came. True while the read waits; false when it ended before this
// returned, or when a paste into `owner` already waits (nothing is started).
bool PasteTextInto(QWidget* owner, ClipboardSource from, std::function<void(const QString&)> use,
                   std::function<void()> ended = {});
inline bool PasteTextInto(QWidget* owner, std::function<void(const QString&)> use) {
  return PasteTextInto(owner, ClipboardSource::Clipboard, std::move(use));
}
// Whether a paste into `owner` waits for the clipboard's owner.
bool PastingInto(QWidget* owner);
// Drops the paste into `owner` that waits: neither `use` nor `ended` runs.
void CancelPasteInto(QWidget* owner);

}  // namespace corvel::ui
