// The composer's prompt field: a multi-line entry with the keys that send
// and steer, an undo history per prompt draft, a height that follows the
// wrapped text from 1 to 10 rows, a hook that lets an image paste replace
// the text paste, and a binding to the prompt drafts store.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMimeData;

namespace corvel::ui {

class PromptDrafts;
class ClipboardReader;
struct ClipboardContent;
enum class ClipboardSource;

// The undo and redo texts of one draft. A change within 700 ms of the last
// recorded one joins its step. The texts share the entry's strings. At
// most kLimit steps are kept, and the oldest go while the steps hold more
// than kChars characters (the newest step always stays), so that typing
// into a draft of megabytes does not keep hundreds of copies of it.
struct PromptHistory {
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLimit = 200;
  static constexpr qsizetype kChars = 16 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kJoin{700};
  std::deque<QString> undo;  // oldest first
  std::deque<QString> redo;
  Clock::time_point last{};  // zero: the next change opens a new step
  void record(const QString& text, Clock::time_point now);
};

// The visible row count for a wrapped content height: content ÷ line
// rounded half away from zero, within 1 to 10.
int EntryRows(double content, double line);

class ChatEntry : public QPlainTextEdit {
  Q_OBJECT
 public:
  static constexpr int kMaxRows = 10;
  // A text longer than this (a draft shown, a paste) is laid into the
  // entry a piece per turn of the event loop, the first of this many
  // characters and each next one as long as what is in, so that no turn
  // lays out a whole large text; keys typed meanwhile are the draft's at
  // once and applied to the entry once it is all in. A draft longer than this is stored once
  // typing pauses for kDraftPause (and before the entry leaves it), not at
  // every change.
  static constexpr qsizetype kPiece = 32 * 1024;
  static constexpr std::chrono::milliseconds kDraftPause{300};
  explicit ChatEntry(QWidget* parent = nullptr);
  ~ChatEntry() override;

  // Every action may be unset; an unset one counts as not handled.
  std::function<void()> send;    // Enter
  std::function<void()> steer;   // Ctrl+Enter
  std::function<void()> escape;  // Escape
  std::function<void(bool)> onFocus;
  // Lets the owner handle a Ctrl shortcut first; true means handled.
  std::function<bool(int key, Qt::KeyboardModifiers)> shortcut;
  // Called on the paste shortcut before text is pasted; true means handled.
  // Where the clipboard reader reads the clipboard, it is called only
  // when an image is offered, and `pasteImage` takes the image's bytes
  // when set.
  std::function<bool()> paste;
  std::function<void(const std::string& bytes)> pasteImage;
  // Ctrl+C with nothing selected in the entry; true when something was copied.
  std::function<bool()> copyElsewhere;
  // Tells the user why a paste was refused (a text over the size limit, an
  // owner that stopped answering); unset: a note beside the entry says it.
  std::function<void(const QString&)> refused;
  std::function<void()> resized;  // after `rows` changed
  std::function<void()> typing;   // after every change of the text
  // The clock of the undo history (tests replace it).
  std::function<PromptHistory::Clock::time_point()> now = [] { return PromptHistory::Clock::now(); };

  int rows() const { return rows_; }
  // Recomputes the row count from the wrapped height of the text.
  void fit();
  // The height of one text row and the entry's height for a row count.
  double lineHeight() const;
  double heightFor(int rows) const;

  // Drafts: the store (null: no drafts and the editor's own undo).
  void setDrafts(std::shared_ptr<PromptDrafts> drafts);
  const std::shared_ptr<PromptDrafts>& drafts() const { return drafts_; }
  const std::string& draftKey() const { return draftKey_; }
  // Binds the entry to a key and shows its draft (nothing when already bound to it).
  void switchDraft(const std::string& key);
  // While held, changes of the text (a queued message being edited) are
  // neither the draft nor its undo history: the draft stays as it was.
  void holdDraft(bool held);
  // Stores a change of the draft not stored yet (a long draft's typing
  // before its pause, a paste still being laid in).
  void saveDraft();
  // Moves the bound draft and its undo history to a new key.
  void renameDraft(const std::string& key);
  // Empties the entry after its text was taken for sending, leaving an undo step.
  void clearSent();
  // Puts a text back after what the entry holds.
  void restoreDraft(const std::string& text);
  // Sets the text without recording an undo step; cursor at the end.
  void replace(const QString& text);
  void undoDraft();
  void redoDraft();
  PromptHistory* history(const std::string& key);

  // The whole text, also while a large one is still being laid in, as
  // toPlainText() gives it once it is all in.
  std::string text() const;
  QString wholeText() const;
  // Whether a large text is still being laid in.
  bool loading() const { return load_ != nullptr; }
  // Whether a paste waits for the clipboard's owner. Escape drops it.
  bool pasting() const;
  // Before the entry leaves its draft (another chat, the program's end):
  // the keys held while a paste is read or a large text laid in go into
  // that draft; the pending read is dropped.
  void keepHeldKeys();
  // Before the text is taken (a send): the keys held go into the entry
  // itself; the pending read is dropped.
  void takeHeldKeys();
  // The placeholder shows on the one row of an empty entry, cut with an
  // ellipsis to the entry's width; `placeholder` is the whole text.
  void setPlaceholderText(const QString& text);
  QString placeholder() const { return placeholder_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  bool event(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void insertFromMimeData(const QMimeData* source) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  // A large text on its way into the document.
  struct Load {
    QString text;       // what is laid in
    qsizetype at = 0;   // where it goes in the document
    qsizetype done = 0; // characters laid in so far
    bool typed = false; // the user's paste (a change of the draft), not the program's replace
  };
  // Lays `text` in at `at`, a piece per turn, from the next turn on.
  void lay(QString text, qsizetype at, bool typed);
  void layPiece(unsigned long long load);
  // Replaces the selection with a large pasted text.
  void pasteLarge(QString pasted);
  // Every paste gesture: reads `from` through the clipboard reader, or
  // from this program's own data when it holds it. Nothing while a paste
  // is read or a large text laid in.
  void pasteFrom(ClipboardSource from);
  void pasteRead(const ClipboardContent& got);
  // Drops a paste waiting for the clipboard's owner; the keys held
  // meanwhile follow.
  void cancelPaste();
  // The whole text with the keys held applied; the pending read is dropped.
  QString withHeldKeys();
  // The same, keeping the keys held and the read.
  QString heldText() const;
  // The keys held while a paste is read or a large text laid in, in their order.
  void replayKeys();
  // Holds a key or input method text typed while a paste is read or a text laid in.
  void hold(const QEvent* e);
  void textWasChanged();
  // Follows a change of the document in `shown_`; a change the user made
  // to the draft records an undo step and is stored.
  void contentsChanged(int from, int removed, int added);
  // A change of the draft: stored now when short, else after the pause.
  void draftChanged();
  // Stores the whole text as the bound key's draft.
  void storeDraft();
  void fitPlaceholder();
  QString placeholder_;
  // Ctrl+Z, Ctrl+Y, Ctrl+Shift+Z of an entry with drafts; true when it acted.
  bool historyShortcut(QKeyEvent* e);

  int rows_ = 1;
  bool fitting_ = false;
  std::shared_ptr<PromptDrafts> drafts_;
  std::map<std::string, PromptHistory> histories_;
  std::string draftKey_;
  // The document's text as toPlainText() gives it, kept change by change so
  // that no change copies a long text out of the document.
  QString shown_;
  bool unsaved_ = false;  // a change of the draft waits for saveTimer_
  QTimer saveTimer_;
  bool draftBound_ = false;
  bool restoring_ = false;
  bool holding_ = false;
  std::unique_ptr<Load> load_;
  // Numbers the loads and replacements, so that a dropped load's next piece
  // is not laid and a paste read before a replacement is not pasted.
  unsigned long long loads_ = 0;
  // The keys and input method texts (characters composed with dead keys)
  // typed while a paste is read or a text laid in, in their order.
  std::vector<std::unique_ptr<QEvent>> held_;
  ClipboardReader* clipboard_ = nullptr;          // made at the first paste
};

}  // namespace corvel::ui
