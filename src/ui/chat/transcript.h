// The chat view's transcript: how an item enters a chat (`addItem`), the
// widget each item of the chat on screen becomes, the copy, retry and
// version row under answers, the column's layout with follow-tail, and the
// migration of items saved by older versions.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "ui/chat/live_turn.h"
#include "ui/chat/transcript_layout.h"
#include "ui/kit/inline_spans.h"
#include "ui/kit/selection.h"

namespace corvel::ui::kit {
class KineticScroll;
class MarkdownView;
class TapRow;
}  // namespace corvel::ui::kit

namespace corvel::ui {

struct Conversation;
class DesktopUI;
class RunController;
class ToolRow;
class LiveTurn;
struct ChatRun;

// The text's lines as plain spans, line breaks kept, no Markdown.
std::vector<kit::Span> PlainSpans(std::string_view text);
// The trimmed, non-empty answer texts of the turn that holds `index`, from
// its user message up to `index`, joined by a blank line.
std::string AnswerText(const std::vector<agent::ChatItem>& items, int index);
// The most of a user message's text its bubble shows.
inline constexpr std::size_t kBubbleLimit = 20000;
// The text, or its beginning when it is longer than `limit` bytes (cut at
// a line break or between characters); `rest` gets the characters left out.
std::string_view ShownText(std::string_view text, std::size_t limit, std::size_t* rest);
// An item's height at a column width, estimated from its kind and text
// without building its widget; the text is read once, when made.
class ItemEstimate {
 public:
  explicit ItemEstimate(const agent::ChatItem& item);
  // For an item of that kind and text; `images`: whether it shows a row of
  // pictures; `bubble`: whether a user message is a bubble at 0.78 of the
  // width (else the whole width).
  ItemEstimate(std::string kind, std::string_view text, bool images, bool bubble = true);
  double operator()(float width) const;

 private:
  std::string kind_;
  bool images_ = false, bubble_ = true;
  std::size_t lines_ = 1, chars_ = 0;
};
// Whether UpgradeItems would change anything (an item without an
// identifier or of an older form).
bool NeedsUpgrade(const std::vector<agent::ChatItem>& items);
// Items saved by older versions in today's form.
std::vector<agent::ChatItem> UpgradeItems(std::vector<agent::ChatItem> items);
// Whether the copy row under the answer at `index` shows: the answer's turn
// has finished and no other answer follows it within the turn.
bool CopyRowShown(const std::vector<agent::ChatItem>& items, int index, bool running);

class ChatView : public QObject, public TurnView {
  Q_OBJECT
 public:
  // Puts the transcript into the window's scroll, column and transcript
  // slots and takes the run controller's view hooks.
  explicit ChatView(DesktopUI& ui);
  ~ChatView() override;

  // The chat view of a window, once installed.
  static ChatView* of(DesktopUI& ui);

  // Appends the item (given a 16-character identifier when it has none) and
  // shows it when its chat is on screen. Returns its index.
  int addItem(Conversation& chat, agent::ChatItem item) override;
  // Adds one item of the chat on screen to the transcript; its widget is
  // built when it comes near the view.
  void appendItem(Conversation& chat, int index);
  // The chat on screen, rebuilt from its items (none: the empty transcript).
  void reload();
  // Shows or hides the copy rows of the chat on screen.
  void syncCopies() override;
  // Lays the transcript and the column out and applies follow-tail.
  void relayoutColumn() override;
  // After a scroll: follow-tail from the view's place, then the band.
  void scrolled();
  // An item was appended to a chat: shown when the chat is on screen.
  void itemAdded(Conversation& chat, int index);

  // The live turn of a chat's run, if any.
  std::shared_ptr<LiveTurn> turnOf(const Conversation& chat) const;
  bool onScreen(const Conversation& chat) const override;

  DesktopUI& ui() override { return ui_; }
  QObject* timerOwner() override { return this; }
  TranscriptView* transcript() const override { return view_; }
  QWidget* itemView(int index) const override {
    auto it = views.find(index);
    return it == views.end() ? nullptr : it->second;
  }
  kit::KineticScroll* scroll() const { return scroll_; }

  // The chat on screen's item widgets built at present (those near the
  // view): tool rows and Markdown views by item index, and the copy rows
  // under answers.
  std::map<int, QWidget*> views;
  std::map<int, QWidget*> copyRows;
  bool building = false;
  // Opens a tool call's details (the side panel sets it).
  std::function<void(const std::string& chatID, int index)> openTool;
  // Whether a tool item's row shows as selected (the side panel sets it).
  std::function<bool(const std::string& chatID, int index)> toolSelected;
  // The Edit of a user bubble and the Retry of an answer (message versions
  // binds them); unset: the buttons do nothing.
  std::function<void(const std::string& chatID, int index)> editMessage, retryMessage;
  // The version switcher placed under a bubble or in an answer's row;
  // unset or null: nothing is placed.
  std::function<QWidget*(const std::string& chatID, const std::string& anchor)> versionControls;
  // Where copied texts go (tests replace it).
  std::function<void(const QString&)> copyText;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The widget of one item (none for a kind that shows nothing).
  QWidget* itemWidget(Conversation& chat, int index);
  QWidget* responseControls(Conversation& chat, int index);
  kit::TapRow* copyChip(std::function<std::string()> text);
  QWidget* noteWidget(const agent::ChatItem& item);
  QWidget* userWidget(Conversation& chat, int index, const agent::ChatItem& item);
  QWidget* errorWidget(Conversation& chat, int index, const agent::ChatItem& item);
  QWidget* answerWidget(Conversation& chat, int index, const agent::ChatItem& item);

  DesktopUI& ui_;
  QPointer<RunController> runs_;
  kit::KineticScroll* scroll_ = nullptr;
  QPointer<TranscriptView> view_;
  std::string shown_;  // the chat whose widgets the transcript holds
  bool hasShown_ = false;
  bool relayoutPosted_ = false;
};

// Adds the chat view to the window (a desktop part).
void InstallChatView(DesktopUI& ui);

}  // namespace corvel::ui
