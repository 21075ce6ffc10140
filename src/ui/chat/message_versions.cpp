/*
 * Carries a chat through the engine's version operations: VersionStateOf copies the saved and live
 * parts into one agent::VersionState, an operation changes that copy, and StoreVersionState writes
 * it back. Edit and Retry both build a user message and end in startVersion, which forks and
 * starts a run, while switchVersion selects a sibling and saves. Both follow the same order: the
 * guard, the end of any queue edit, the copy, the operation, the store, the sidebar reload. A step
 * that fails before the store leaves the chat's version data as it was.
 */
#include "ui/chat/message_versions.h"

#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>

#include "agent/context_cache.h"
#include "core/core.h"
#include "core/text.h"
#include "ui/chat/composer.h"
#include "ui/chat/item_boxes.h"
#include "ui/chat/transcript.h"
#include "ui/kit/boxes.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/icons.h"
#include "ui/kit/primitives.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/kit/widget.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {

// --- The chat's version fields ----------------------------------------------------------

agent::VersionState VersionStateOf(const SavedChat& saved, const Conversation& live) {
  // Works on copies, so an operation that fails or is dropped never touches the chat. live.History
  // is dereferenced without a check and must be set.
  agent::VersionState s;
  s.Config = saved.Config;
  s.History = *live.History;
  s.Items = *live.Items;
  if (auto v = saved.Rest.find("version"); v != saved.Rest.end() && v->is_string()) s.Version = *v;
  if (auto list = saved.Rest.find("versions"); list != saved.Rest.end() && list->is_array()) {
    std::vector<agent::ChatVersion> versions;
    // Decoded into a local list first: a list that fails to parse or decode leaves s.Versions
    // empty instead of half filled.
    if (auto parsed = core::Parse(list->dump()); parsed && agent::DecodeJSON(*parsed, versions)) {
      s.Versions = std::move(versions);
    }
  }
  // The current version must be in the list. With Version "b" and a list holding only "a" and "c",
  // both fields are cleared, and the chat goes on as one without versions.
  if (s.versionIndex(s.Version) < 0) {
    s.Version.clear();
    s.Versions.clear();
  }
  return s;
}

void StoreVersionState(SavedChat& saved, Conversation& live, agent::VersionState s) {
  saved.Config = std::move(s.Config);
  // The history is replaced by a new shared vector, not edited in place, so whoever still holds
  // the old pointer keeps reading the old version's messages.
  live.History = std::make_shared<const std::vector<agent::Message>>(std::move(s.History));
  live.Items = std::move(s.Items);
  StoreVersions(saved, s.Version, s.Versions);
  live.queue.clear();
  live.steer.clear();
  live.cache = std::make_shared<agent::ContextCache>();
  // The saved copy of the cache goes with the live one, so the record doesn't pair the new
  // version's history with the old version's cache.
  saved.Rest.erase("contextCache");
  live.review.reset();
}

// Reads the three identifiers straight from the stored JSON, without the decoding and history
// copies of VersionStateOf. Entries that aren't objects are skipped, and a missing or non-string
// key becomes an empty string. The current version is not checked against the list here.
agent::VersionState VersionTreeOf(const SavedChat& chat) {
  agent::VersionState tree;
  if (auto v = chat.Rest.find("version"); v != chat.Rest.end() && v->is_string()) tree.Version = *v;
  auto list = chat.Rest.find("versions");
  if (list == chat.Rest.end() || !list->is_array()) return tree;
  for (const auto& v : *list) {
    if (!v.is_object()) continue;
    auto text = [&](const char* key) {
      auto it = v.find(key);
      return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    agent::ChatVersion node;
    node.ID = text("id");
    node.Parent = text("parent");
    node.Fork = text("fork");
    tree.Versions.push_back(std::move(node));
  }
  return tree;
}

// --- The desktop's side -----------------------------------------------------------------

namespace {

kit::TapRow* Arrow(const char* icon, std::function<void()> onTap) {
  return kit::IconRow(kit::rowCompact, 13, "", kit::icon(icon), std::move(onTap));
}

// "2 / 3": one line of text at its natural size, centred in its box.
class CountLabel : public kit::Widget {
 public:
  CountLabel(const QString& text, kit::Rgba color, float size) : text_(kit::textLine(text, color, size)) {
    setObjectName("versionCount");
    setAccessibleName(text);
  }
  QSizeF minSize() const override { return text_.size; }
  QString text() const { return text_.text; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Centred at paint time, since the row may give the label more room than its minimum: a 24
    // wide text in a 40 wide box starts at 8.
    text_.pos = QPointF((width() - text_.size.width()) / 2, (height() - text_.size.height()) / 2);
    kit::drawText(p, text_);
  }

 private:
  kit::TextObject text_;
};

}  // namespace

// The object name is what of() searches for, and the parent makes the desktop the owner; both must
// stay for the lookup to work.
MessageVersions::MessageVersions(DesktopUI& ui) : QObject(&ui), ui_(ui) { setObjectName("messageVersions"); }

MessageVersions* MessageVersions::of(DesktopUI& ui) {
  return ui.findChild<MessageVersions*>("messageVersions", Qt::FindDirectChildrenOnly);
}

// Also refuses when ui_.runs is null, because no current chat is found then. Callers that pass
// this guard may therefore use ui_.runs without a check of their own.
bool MessageVersions::refused(const std::string& chatID) {
  auto chat = ui_.runs ? ui_.runs->currentChat() : nullptr;
  if (chat && chat->ID == chatID && !chat->run) return false;
  ui_.notice("Response in progress", "Stop the current response before editing or switching versions.");
  return true;
}

void MessageVersions::endQueueEdit() {
  if (Composer* composer = ComposerOf(ui_)) composer->finishEdit(false);
}

bool MessageVersions::startVersion(std::string chatID, int index, bool reply, agent::Message message) {
  if (refused(chatID)) return false;
  if (!ui_.runs->ready()) return false;
  // Done before the state is copied, so that whatever ending the edit changes in the chat is
  // already in place.
  endQueueEdit();
  SavedChat* saved = ui_.runs->savedChat(chatID);
  auto live = saved ? ui_.runs->conversation(*saved) : nullptr;
  if (!live || index < 0 || std::size_t(index) >= live->Items.size()) return false;
  agent::VersionState state = VersionStateOf(*saved, *live);
  // Only the local copy is forked here. The returned id is kept because the run must start under
  // it, after the state itself has been moved away.
  const std::string itemID = state.ForkMessage(std::size_t(index), reply);
  StoreVersionState(*saved, *live, std::move(state));
  if (ui_.side) ui_.side->reloadChat(chatID);
  ui_.runs->startWithID(itemID, std::move(message));
  if (replaced) replaced(chatID);
  return true;
}

void MessageVersions::editMessage(std::string chatID, int index) {
  if (refused(chatID)) return;
  auto live = ui_.runs->conversation(chatID);
  if (!live || index < 0 || std::size_t(index) >= live->Items.size()) return;
  // A copy, because Send runs much later, when the live item list may have been replaced.
  const agent::ChatItem item = live->Items[std::size_t(index)];

  const kit::Theme& theme = kit::Theme::Get();
  auto* entry = new QPlainTextEdit;
  entry->setObjectName("editMessageEntry");
  entry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  entry->setPlainText(QString::fromStdString(item.Text));
  entry->moveCursor(QTextCursor::End);  // typing goes on from the message's end
  QPalette pal = entry->palette();
  pal.setColor(QPalette::Base, kit::colorInput.q());
  pal.setColor(QPalette::Text, kit::colorText.q());
  entry->setPalette(pal);
  // Five visible rows.
  entry->setFixedHeight(entry->fontMetrics().lineSpacing() * 5 + 2 * int(entry->document()->documentMargin()) +
                        2 * entry->frameWidth());
  auto* hint = new kit::FlowText(
      PlainSpans("A new version will start here. The previous conversation remains available with the version "
                 "arrows."),
      theme.Size("text") - 1, kit::colorMuted);
  auto* box = new Box(true, theme.Size("padding"));
  box->add(entry);
  box->add(hint);

  // The buttons are made before the sheet exists, so their handlers share this slot, which is
  // filled once ui_.modal returns.
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  QPointer<QPlainTextEdit> field(entry);
  auto* cancel = kit::TextButton(kit::rowSecondary, "Cancel", [sheet] {
    if (*sheet && (*sheet)->isOpen()) (*sheet)->dismiss();
  });
  auto* send = kit::TextButton(kit::rowPrimary, "Save & send", [this, chatID, index, item, field, sheet] {
    if (!field) return;
    const std::string text(core::TrimSpace(field->toPlainText().toStdString()));
    // A message without text may still be sent when the original item carries images.
    if (text.empty() && item.Images.empty()) return;
    agent::Message message;
    message.Role = "user";
    message.Content = text;
    message.Images = item.Images;
    // startVersion runs the guard again, since a run may have begun while the sheet was open. If
    // it refuses, the sheet stays open and the typed text is kept.
    if (startVersion(chatID, index, false, std::move(message)) && *sheet && (*sheet)->isOpen()) {
      (*sheet)->dismiss();
    }
  });
  *sheet = ui_.modal("Edit message", box, nullptr, {cancel, send}, 600);
  entry->setFocus(Qt::OtherFocusReason);
}

void MessageVersions::retryMessage(std::string chatID, int index) {
  auto live = ui_.runs ? ui_.runs->conversation(chatID) : nullptr;
  if (!live) return;
  // Clamps to the last item, then walks back to the nearest user item. With a user item at 0 and
  // two others after it, index 2, or a too large 9, ends at 0. An empty chat or a negative index
  // gives a negative position and stops below.
  int user = std::min(index, int(live->Items.size()) - 1);
  while (user >= 0 && live->Items[std::size_t(user)].Kind != "user") --user;
  if (user < 0) return;
  const agent::ChatItem& item = live->Items[std::size_t(user)];
  agent::Message message;
  message.Role = "user";
  message.Content = item.Text;
  message.Images = item.Images;
  // The guard sits in startVersion. The message already holds its own copies of text and images,
  // so replacing the item list there can't disturb it.
  startVersion(chatID, user, true, std::move(message));
}

QWidget* MessageVersions::versionControls(const std::string& chatID, const std::string& anchor) {
  SavedChat* saved = ui_.runs ? ui_.runs->savedChat(chatID) : nullptr;
  if (!saved || anchor.empty()) return nullptr;
  const agent::VersionState tree = VersionTreeOf(*saved);
  const agent::VersionFamily family = tree.Family(anchor);
  if (family.Members.size() < 2) return nullptr;
  const std::size_t count = family.Members.size();
  auto* row = new HRow(0);
  row->setObjectName("versionControls");
  // A switch rebuilds the transcript, arrows included: it runs once the
  // tap is over.
  auto step = [this, chatID, anchor](int by) {
    QMetaObject::invokeMethod(
        this, [this, chatID, anchor, by] { switchVersion(chatID, anchor, by); }, Qt::QueuedConnection);
  };
  auto* left = Arrow("chevron-left", [step] { step(-1); });
  left->setObjectName("versionPrevious");
  auto* right = Arrow("chevron-right", [step] { step(+1); });
  right->setObjectName("versionNext");
  // Position counts from 0: at 1 of 3 the label reads "2 / 3" and both arrows work, at 0 the left
  // one is off, and at 2 the right one is, as 2 + 1 equals the count.
  if (family.Position == 0) left->Disable();
  if (family.Position + 1 == count) right->Disable();
  row->add(left);
  row->add(new CountLabel(QString("%1 / %2").arg(family.Position + 1).arg(count), kit::colorMuted, 12));
  row->add(right);
  return row;
}

bool MessageVersions::switchVersion(std::string chatID, std::string anchor, int step) {
  if (refused(chatID)) return false;
  endQueueEdit();
  SavedChat* saved = ui_.runs->savedChat(chatID);
  auto live = saved ? ui_.runs->conversation(*saved) : nullptr;
  if (!live) return false;
  agent::VersionState state = VersionStateOf(*saved, *live);
  // With no sibling in that direction the changed copy is dropped and nothing is stored, reloaded
  // or saved.
  if (!state.SelectVersion(anchor, step)) return false;
  StoreVersionState(*saved, *live, std::move(state));
  if (ui_.side) ui_.side->reloadChat(chatID);
  // No run follows a switch, so the new state is saved here.
  ui_.save();
  if (replaced) replaced(chatID);
  return true;
}

void InstallMessageVersions(DesktopUI& ui) {
  ChatView* view = ChatView::of(ui);
  // A second call finds the existing object and leaves the bindings alone; without a chat view
  // there is nothing to bind.
  if (!view || MessageVersions::of(ui)) return;
  auto* versions = new MessageVersions(ui);
  // Both run once the tap is over: a new version rebuilds the transcript
  // that holds the tapped row.
  view->editMessage = [versions](const std::string& chatID, int index) {
    QMetaObject::invokeMethod(
        versions, [versions, chatID, index] { versions->editMessage(chatID, index); }, Qt::QueuedConnection);
  };
  view->retryMessage = [versions](const std::string& chatID, int index) {
    QMetaObject::invokeMethod(
        versions, [versions, chatID, index] { versions->retryMessage(chatID, index); }, Qt::QueuedConnection);
  };
  // Called directly, not queued like the two above, because the view needs the widget as the
  // return value.
  view->versionControls = [versions](const std::string& chatID, const std::string& anchor) {
    return versions->versionControls(chatID, anchor);
  };
}

}  // namespace corvel::ui
