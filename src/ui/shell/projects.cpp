// The operations behind the sidebar's rows and menus.
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/attachments.h"
#include "agent/background_tasks.h"
#include "core/text.h"
#include "platform/devlog.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/modal.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

// The one-line entry of "Rename chat": Enter submits.
class TitleEntry : public QLineEdit {
 public:
  // When unset, Enter falls through to QLineEdit's own handling.
  std::function<void()> submit;

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && submit) {
      // The handler may take down the sheet that holds this entry, so nothing of the entry is
      // touched after the call.
      submit();
      return;
    }
    QLineEdit::keyPressEvent(e);
  }
};

}  // namespace

// Builds the text of the removal dialog. The sentence about chats appears only when there are
// some, so a project with 0 chats gets just the first and last sentences.
QString Sidebar::removeProjectText(const std::string& folder, std::size_t chats) {
  QString text = QString::fromUtf8("“%1” will no longer be listed in corvel.").arg(LastPart(folder));
  if (chats > 0) text += QString(" Its %1 chat(s) will be removed from corvel.").arg(chats);
  text += " No files in the directory will be changed.";
  return text;
}

// Turns the typed text into a title of at most 80 characters. Empty input gives an empty string,
// which renameChat takes as "leave the title alone".
std::string Sidebar::renamedTitle(const QString& typed) {
  const auto points = typed.toUcs4();
  if (points.isEmpty()) return {};
  // The cut counts code points, not UTF-16 units, so an emoji stored as a surrogate pair is never
  // split: 100 typed emoji give the first 80 whole ones.
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), std::min<qsizetype>(points.size(), 80))
      .toStdString();
}

// Returns -1 when no chat has the ID. The index holds only until the list changes, so callbacks
// keep the ID and look it up again.
int Sidebar::indexOf(const std::string& chatID) const {
  for (std::size_t i = 0; i < ui_.chats.size(); ++i) {
    if (ui_.chats[i].ID == chatID) return int(i);
  }
  return -1;
}

// Erases the matching chats and keeps the open one selected. The selection is a position, so it is
// carried over by ID: with A, B, C and C open at 2, dropping A moves it to 1. If the open chat
// itself is dropped, the selection stays empty and the caller must start a new one. Saving and
// redrawing are also left to the caller.
void Sidebar::dropChats(const std::function<bool(const std::string&)>& drop) {
  const std::string currentID = ui_.current && *ui_.current < ui_.chats.size() ? ui_.chats[*ui_.current].ID : "";
  std::erase_if(ui_.chats, [&](const SavedChat& c) { return drop(c.ID); });
  ui_.current.reset();
  if (!currentID.empty()) {
    int at = indexOf(currentID);
    if (at >= 0) ui_.current = std::size_t(at);
  }
}

// Ends what a removed chat still runs or holds: its run, queues,
// background tasks, side-panel tabs and draft.
void Sidebar::releaseChat(const std::string& chatID) {
  // Works from the ID without looking into the chat list, so it can run before the chat is
  // dropped, as in removeProject, or after, as in removeChat.
  if (ui_.runs) {
    if (auto chat = ui_.runs->conversation(chatID)) {
      if (chat->run && chat->run->cancel) chat->run->cancel();
      chat->queue.clear();
      chat->steer.clear();
      if (chat->tasks) chat->tasks->StopAll();
    }
  }
  for (auto& fn : removed) fn(chatID);
  if (ui_.toolPanel) ui_.toolPanel->forget(chatID);
}

void Sidebar::selectProject(const std::string& folder) {
  // Choosing the project already in use must not throw away the open chat, which the steps below
  // would do.
  if (folder == ui_.cfg.Workspace) return;
  platform::Devf("ui", "project {}", folder);
  ui_.cfg.Workspace = folder;
  // An empty folder may become the workspace but never gets a row in the project list.
  if (!folder.empty() && std::find(ui_.projects.begin(), ui_.projects.end(), folder) == ui_.projects.end()) {
    ui_.projects.push_back(folder);
  }
  ui_.current.reset();
  ui_.save();
  ui_.startNew();
}

void Sidebar::addProject() {
  PickRequest req;
  req.title = "Add a project folder";
  // Starts one level above the current project, so its sibling folders are in view: /work/app
  // opens /work.
  req.start = std::filesystem::path(ui_.cfg.Workspace).parent_path().string();
  req.folder = true;
  if (!pick) return;
  pick(req, [this](std::vector<std::string> chosen) {
    auto folder = agent::ResolveWorkspace(chosen.front());
    if (!folder) {
      ui_.notice("Add project", QString::fromStdString(folder.error().Message()));
      return;
    }
    // The resolved path is compared, not the picked one, so a folder already listed is not added
    // twice.
    if (std::find(ui_.projects.begin(), ui_.projects.end(), *folder) == ui_.projects.end()) {
      ui_.projects.push_back(*folder);
    }
    // selectProject returns at once for the current workspace, so a row added just now would not
    // be drawn without this.
    if (*folder == ui_.cfg.Workspace) {
      renderChats();
    } else {
      selectProject(*folder);
    }
  });
}

void Sidebar::removeProject(const std::string& folder) {
  std::size_t count = 0;
  for (const SavedChat& c : ui_.chats) count += c.Config.Workspace == folder ? 1 : 0;
  confirm("Remove project?", removeProjectText(folder, count), "Remove", [this, folder] {
    // Collected again on confirmation, since chats may have come or gone while the dialog was
    // open; the earlier count serves only its text.
    std::vector<std::string> gone;
    for (const SavedChat& c : ui_.chats) {
      if (c.Config.Workspace == folder) gone.push_back(c.ID);
    }
    for (const std::string& id : gone) releaseChat(id);
    // Must be worked out before dropChats, which shifts positions and clears the selection if the
    // open chat goes.
    const bool wasOpen = ui_.current && *ui_.current < ui_.chats.size() &&
                         std::find(gone.begin(), gone.end(), ui_.chats[*ui_.current].ID) != gone.end();
    dropChats([&](const std::string& id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); });
    std::erase(ui_.projects, folder);
    if (folder == ui_.cfg.Workspace || wasOpen) {
      // The folder has already left the list, so the first entry is a remaining project: removing
      // a from a, b selects b, and removing the last one leaves no workspace.
      if (folder == ui_.cfg.Workspace) ui_.cfg.Workspace = ui_.projects.empty() ? std::string() : ui_.projects.front();
      ui_.current.reset();
      ui_.startNew();
    }
    ui_.save();
    renderChats();
  });
}

kit::Sheet* Sidebar::projectMenu(QWidget* anchor) {
  std::vector<kit::MenuAction> actions;
  for (const std::string& folder : ui_.projects) {
    kit::MenuAction a;
    a.label = LastPart(folder);
    a.checked = folder == ui_.cfg.Workspace;
    // The folder is captured by value, because the project list may change before the row is
    // picked.
    a.run = [this, folder] { selectProject(folder); };
    actions.push_back(std::move(a));
  }
  kit::MenuAction add;
  add.label = QString::fromUtf8("Add folder…");
  add.icon = kit::icon("plus");
  add.run = [this] { addProject(); };
  actions.push_back(std::move(add));
  return kit::showMenu(ui_.window, anchor, actions);
}

void Sidebar::reloadChat(const std::string& chatID) {
  const int at = indexOf(chatID);
  if (at < 0) return;
  // The settings screen is left through its guards first.
  if (ui_.settingsOpen() && ui_.leaveSettings) {
    ui_.leaveSettings([this, chatID] {
      // Tries again only if the settings really closed; if the user stays there, the chat is not
      // opened.
      if (!ui_.settingsOpen()) reloadChat(chatID);
    });
    return;
  }
  // Taken after the settings step, so time spent leaving that screen is not measured.
  const auto started = std::chrono::steady_clock::now();
  {
    const SavedChat& saved = ui_.chats[std::size_t(at)];
    auto live = ui_.runs ? ui_.runs->conversation(saved) : nullptr;
    platform::Devf("ui", "open chat {} [{}]: {} items, running {}", core::Quote(saved.Title), saved.ID,
                   live ? live->Items.size() : 0, live && live->run ? "true" : "false");
  }
  // The chat view's steps: the desktop's leave hooks before the switch
  // (queued-message edit, settings, selection), the transcript rebuilt for
  // the chat, the shown hooks at the end (draft, model menu, context ring).
  for (auto& fn : ui_.leavingChat) fn();
  ui_.clearSelection();
  // The leave steps may have changed the list; find the chat again.
  const int index = indexOf(chatID);
  if (index < 0) return;
  ui_.current = std::size_t(index);
  // Brings in the chat's whole configuration, workspace included, so opening a chat also switches
  // to its project.
  ui_.cfg = ui_.chats[std::size_t(index)].Config;
  ui_.followTail = true;
  if (ui_.toolPanel) ui_.toolPanel->switchTo(chatID);
  if (ui_.runs && ui_.runs->view.chatOpened) ui_.runs->view.chatOpened();
  ui_.showTranscript(true);
  if (ui_.runs) ui_.runs->syncRun();
  ui_.updateHeader();
  renderChats();
  for (auto& fn : ui_.chatShown) fn();
  platform::DevSlow("opening the chat", std::chrono::milliseconds(30), started);
}

kit::Sheet* Sidebar::chatMenu(const std::string& chatID, QWidget* anchor) {
  return kit::showMenu(ui_.window, anchor,
                       {kit::MenuAction{"Rename", "", kit::icon("rename"), false, false, [this, chatID] { renameChat(chatID); }},
                        kit::MenuAction{"Delete", "", kit::icon("trash"), false, true, [this, chatID] { deleteChat(chatID); }}});
}

void Sidebar::renameChat(const std::string& chatID) {
  const int at = indexOf(chatID);
  if (at < 0) return;
  auto* entry = new TitleEntry;
  entry->setText(QString::fromStdString(ui_.chats[std::size_t(at)].Title));
  entry->setMinimumHeight(34);
  QPalette pal = entry->palette();
  pal.setColor(QPalette::Base, kit::colorInput.q());
  pal.setColor(QPalette::Text, kit::colorText.q());
  entry->setPalette(pal);
  auto* cancel = kit::TextButton(kit::rowSecondary, "Cancel");
  auto* rename = kit::TextButton(kit::rowPrimary, "Rename");
  // The handlers need the sheet, but it exists only once modal() returns. They share this slot,
  // which is filled at the end.
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  QPointer<TitleEntry> field(entry);
  auto submit = [this, chatID, sheet, field] {
    // Read before the dismissal, which may destroy the entry. If the entry is already gone, the
    // title comes out empty and nothing is renamed.
    const std::string title = field ? renamedTitle(field->text()) : std::string();
    if (*sheet) (*sheet)->dismiss();
    if (title.empty()) return;
    const int index = indexOf(chatID);
    if (index < 0) return;
    ui_.chats[std::size_t(index)].Title = title;
    ui_.save();
    ui_.updateHeader();
    renderChats();
  };
  entry->submit = submit;
  rename->onTap = submit;
  cancel->onTap = [sheet] {
    if (*sheet) (*sheet)->dismiss();
  };
  *sheet = ui_.modal("Rename chat", new Padded(entry, Insets{4, 4, 0, 0}), nullptr, {cancel, rename}, 420);
  // With the old title selected, typing replaces it at once.
  entry->setFocus(Qt::OtherFocusReason);
  entry->selectAll();
}

// Changes nothing itself; removeChat does the work once the user confirms, and looks the ID up
// afresh.
void Sidebar::deleteChat(const std::string& chatID) {
  const int at = indexOf(chatID);
  if (at < 0) return;
  confirm("Delete chat?",
          QString::fromUtf8("“%1” will be permanently deleted from corvel.")
              .arg(QString::fromStdString(ui_.chats[std::size_t(at)].Title)),
          "Delete", [this, chatID] { removeChat(chatID); });
}

void Sidebar::removeChat(const std::string& chatID) {
  const int at = indexOf(chatID);
  if (at < 0) return;
  // Compared before dropChats, while the position still refers to the same list.
  const bool wasCurrent = ui_.current && *ui_.current == std::size_t(at);
  dropChats([&](const std::string& id) { return id == chatID; });
  releaseChat(chatID);
  // When another chat was open, dropChats has already kept it selected, so no new chat is started.
  if (wasCurrent) {
    ui_.current.reset();
    ui_.startNew();
  }
  ui_.save();
  renderChats();
}

// Asks before a destructive step. The callback runs only from the action button; Cancel just
// dismisses the sheet.
void Sidebar::confirm(const QString& title, const QString& text, const QString& action, std::function<void()> run) {
  auto* cancel = kit::TextButton(kit::rowSecondary, "Cancel");
  auto* act = kit::TextButton(kit::rowPrimary, action);
  act->danger = true;
  act->refresh();
  auto sheet = std::make_shared<ModalSheet*>(nullptr);
  cancel->onTap = [sheet] {
    if (*sheet) (*sheet)->dismiss();
  };
  act->onTap = [sheet, run = std::move(run)] {
    // The sheet is dismissed first, so the callback can rebuild the sidebar or start a new chat
    // afterwards.
    if (*sheet) (*sheet)->dismiss();
    if (run) run();
  };
  *sheet = ui_.modal(title, noticeContent(text), nullptr, {cancel, act}, 440);
}

}  // namespace corvel::ui
