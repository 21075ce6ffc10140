// The side panel's tabs per chat: what each chat keeps live (`PanelState`)
// and saves in state.json (`SavedPanel`), and the panel itself
// (`ToolPanel`): the tabs it shows now, whose they are, the slide, and the
// moves between chats (stash, switchTo, adopt, showTodo).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "ui/kit/icons.h"

class QWidget;

namespace corvel::ui::kit {
class Animation;
}

namespace corvel::ui {

class DesktopUI;
class PanelTerminal;
class PanelHost;

// One saved tab: its kind, the browser page's record (kind "browser") and
// the transcript position of a "tool" tab.
struct SavedTab {
  std::string Kind;
  std::optional<core::OrderedJson> Browser;
  int Index = 0;
};

// A chat's panel as saved (the chat's "panel" member).
struct SavedPanel {
  bool Open = false;
  float Width = 0;
  int Active = 0;  // position in Tabs; -1 for none
  std::vector<SavedTab> Tabs;
};

// The record's JSON: keys omitted when empty, zero or false ("kind" always
// written).
core::OrderedJson PanelRecord(const SavedPanel& panel);
// Reads a "panel" member; members of the wrong type are taken as absent,
// and anything that is not an object gives no panel.
std::optional<SavedPanel> ReadPanelRecord(const core::OrderedJson& record);

// One tab of the side panel.
struct PanelTab {
  PanelTab() = default;
  PanelTab(const PanelTab&) = delete;
  PanelTab& operator=(const PanelTab&) = delete;
  // Deletes the content when it was never released.
  ~PanelTab();

  std::string kind;  // "browser", "terminal", "changes", "files", "todo", "tool"
  QString title;
  kit::IconPtr icon;
  // The tab's view; the panel shows it while the tab is active.
  QPointer<QWidget> content;
  std::shared_ptr<PanelTerminal> terminal;
  std::function<void()> cancel;
  // The project folder the tab belongs to; empty for tabs of no project.
  std::string workspace;
  // A "tool" tab: the position of its item in the chat's transcript.
  int index = 0;
  // A browser tab: the page's record as it stands, for saving.
  std::function<core::OrderedJson()> browserInfo;
  // Called when a tab moves from the new-chat screen to a chat.
  std::function<void(const std::string& chatID)> adopted;

  // Ends the terminal, calls cancel and deletes the content, as far as
  // each is set. Runs once.
  void dispose();

 private:
  bool disposed_ = false;
};
using PanelTabPtr = std::shared_ptr<PanelTab>;

// A chat's tabs as they live; the new-chat screen has one too.
struct PanelState {
  std::vector<PanelTabPtr> tabs;
  int active = -1;
  bool open = false;
  float width = 0;
};

// What a state saves; none for a closed state without tabs or width.
std::optional<SavedPanel> SavedOf(const PanelState& state);

class ToolPanel : public QObject {
  Q_OBJECT
 public:
  // Fills the window's panel slot with the host of the active tab and binds
  // the header's panel toggle. The window must be built.
  explicit ToolPanel(DesktopUI& ui);
  ~ToolPanel() override;

  static constexpr float kDefaultWidth = 480;

  // What the panel shows now.
  std::vector<PanelTabPtr> tabs;
  int active = -1;
  // The chat whose tabs are shown; none on the new-chat screen.
  std::optional<std::string> owner;
  PanelState home;
  float width = 0;
  float shown = 0;   // slide position, 0 closed to 1 open
  float target = 0;  // the slide's goal
  bool snap = false;

  // Makes a restored tab of a kind other than "terminal" for a chat (the
  // side panel's packages register theirs); null when the tab cannot be
  // made. Kinds without a maker are skipped at restore.
  using TabMaker = std::function<PanelTabPtr(const std::string& chatID, const SavedTab& saved)>;
  std::map<std::string, TabMaker> makers;
  // Makes a terminal tab in a folder (tests replace it).
  std::function<core::Result<PanelTabPtr>(const std::string& folder)> makeTerminal;

  // The live state of a chat (restored from its saved panel on first use),
  // or the new-chat screen's for none.
  PanelState& stateOf(const std::optional<std::string>& chatID);
  // Whether the chat has a live state.
  bool hasState(const std::string& chatID) const { return chats_.count(chatID) != 0; }
  // Stores what the panel shows into its owner's state and saved panel.
  void stash();
  void switchTo(const std::optional<std::string>& chatID);
  // The new-chat screen's tabs become the chat's.
  void adopt(const std::string& chatID);
  void showTodo(const std::string& chatID);
  // The chat's TODO list changed: the first tasks open its task list.
  void todoUpdated(const std::string& chatID);
  // Releases a removed chat's tabs and drops its state.
  void forget(const std::string& chatID);
  // Shutdown: stashes, then releases every tab of every state.
  void dispose();

  // Makes a terminal tab in the folder, not yet added.
  core::Result<PanelTabPtr> terminalTab(const std::string& folder);
  // A new terminal tab in the current project, chosen and slid open.
  void openTerminal();
  // Makes the tab the active one and shows it.
  void choose(int index);
  // Slides the panel open (1) or closed (0) over 240 ms and saves.
  void slide(float to);
  // Shows the active tab's content.
  void render();

  QWidget* host() const;

 private:
  void restore(const std::string& chatID, PanelState& state);
  void applySlide(float position);
  void writeSaved(const std::string& chatID, const std::optional<SavedPanel>& panel);
  std::optional<SavedPanel> readSaved(const std::string& chatID) const;
  PanelTabPtr todoTab(const std::string& chatID);

  DesktopUI& ui_;
  PanelHost* host_ = nullptr;
  std::map<std::string, PanelState> chats_;
  std::map<std::string, std::size_t> todoCount_;
  std::unique_ptr<kit::Animation> anim_;
};

}  // namespace corvel::ui
