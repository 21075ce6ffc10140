// The side panel's tabs per chat: what each chat keeps live (`PanelState`)
// and saves in state.json (`SavedPanel`), and the panel itself
// (`ToolPanel`): the tabs it shows now, whose they are, its card with the
// tab strip and the "+" menu, the slide, the grip's width, and the moves
// between chats (stash, switchTo, adopt, showTodo). `PanelSplit` places
// the conversation, the card and the grip. The saved records are kept in
// panel_saved.cpp, the per-chat state in panel_state.cpp and the view in
// panel_view.cpp.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "ui/kit/icons.h"
#include "ui/shell/layout.h"

class QWidget;

namespace corvel::browser {
class DevToolsPage;
}
namespace corvel::ui::kit {
class Animation;
class KineticScroll;
class TapRow;
}

namespace corvel::ui {

class DesktopRecord;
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
  // A browser tab: its page, and the page's record as it stands, for saving.
  std::shared_ptr<browser::DevToolsPage> browser;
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
  // Puts the panel's card (tab strip, "Tasks", "+" and fold buttons, the
  // active tab's page) into the window's panel slot and binds the header's
  // panel toggle. The window must be built.
  explicit ToolPanel(DesktopRecord& ui);
  ~ToolPanel() override;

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

  // What the side panel's package adds: the "+" menu's makers (an entry
  // without its maker is left out), the page, title and icon of a "tool"
  // tab, a tool's glyph, the task lists' rebuild and the transcript rows'
  // selected marks.
  std::function<void()> openBrowser, openChanges, openFiles;
  std::function<QWidget*(const std::string& chatID, int index)> toolPage;
  std::function<std::pair<QString, kit::IconPtr>(const std::string& chatID, int index)> toolLabel;
  std::function<kit::IconPtr(std::string_view tool)> glyph;
  std::function<void(const std::string& chatID)> todoChanged;
  std::function<void()> rowsChanged;
  // Sets which browser page streams (the side panel's browser package sets
  // it); called after every render and at the start of every slide.
  std::function<void()> syncBrowsers;

  // The panel's width in a split container `total` wide: the chat's own
  // width, else the desktop's last dragged one, else 0.58 of the total (at
  // most 840); kept below total - 360 and at least 320.
  float widthIn(float total) const;

  // The live state of a chat (restored from its saved panel on first use),
  // or the new-chat screen's for none.
  PanelState& stateOf(const std::optional<std::string>& chatID);
  // Whether the chat has a live state.
  bool hasState(const std::string& chatID) const { return chats_.count(chatID) != 0; }
  // Stores what the panel shows into its owner's state and saved panel.
  void stash();
  // A chat's tabs and active index as they stand: the panel's own while
  // the chat is on screen, else its state's.
  std::pair<std::vector<PanelTabPtr>, int> tabsOf(const std::string& chatID);
  // The agent's tools changed a chat's tabs: stores them with the panel
  // marked open, saves the chat's panel record and, for the chat on
  // screen, shows them and slides the panel open when it is folded.
  void commit(const std::string& chatID, std::vector<PanelTabPtr> list, int index);
  // Writes the chat's live state into its saved panel record.
  void storeSaved(const std::string& chatID);
  // The live states of every chat that has one.
  const std::map<std::string, PanelState>& chatStates() const { return chats_; }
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
  // Shows the chat's tool call at `index`: its tab (made when missing)
  // becomes the active one and the panel slides open.
  void open(const std::string& chatID, int index);
  // Releases the tab; the last one closing slides the panel shut.
  void close(int index);
  // The owner's task list tab, made when missing, chosen and slid open.
  void openTodo();
  // Renders when the active tab shows that tool item.
  void changed(const std::string& chatID, int index);
  // Whether the active tab of the shown panel is that tool item's.
  bool showsTool(const std::string& chatID, int index) const;
  // Slides the panel open (1) or closed (0) over 240 ms and saves.
  void slide(float to);
  // Rebuilds the strip and shows the active tab's page.
  void render();
  void renderStrip();
  // Shows the new title of the tab at `index` in its own strip row.
  void renderTitle(int index);
  // Renders once control is back in the event loop: the calls made before
  // then make one render.
  void renderSoon();
  // The "+" menu at its button.
  void showMenu();
  // The grip was dragged by `dx` units (negative: wider).
  void dragged(float dx);
  void dragEnd();

  // The panel's card (strip, line, page), placed by the split container.
  QWidget* host() const;
  QWidget* view() const { return view_; }
  // The strip's tab rows (title row and close row per tab) and its buttons.
  std::vector<std::pair<kit::TapRow*, kit::TapRow*>> stripRows() const { return stripRows_; }
  kit::TapRow* tasksButton() const { return tasks_; }
  kit::TapRow* plusButton() const { return plus_; }
  kit::TapRow* foldButton() const { return fold_; }
  // The page shown now.
  QWidget* page() const;

 private:
  void restore(const std::string& chatID, PanelState& state);
  // Stops showing the page when it is the one shown.
  void unshow(QWidget* page);
  void applySlide(float position);
  void writeSaved(const std::string& chatID, const std::optional<SavedPanel>& panel);
  std::optional<SavedPanel> readSaved(const std::string& chatID) const;
  PanelTabPtr todoTab(const std::string& chatID);

  void buildView();
  // Scrolls the strip so that the active tab is wholly in view.
  void showActiveTab();
  void layoutSplit();
  void keepScrolled(QWidget* from, QWidget* to);

  DesktopRecord& ui_;
  PanelHost* host_ = nullptr;
  QWidget* view_ = nullptr;
  RowList* strip_ = nullptr;
  kit::KineticScroll* stripScroll_ = nullptr;
  float stripHeight_ = 0;  // the strip row's height without tabs
  kit::TapRow *tasks_ = nullptr, *plus_ = nullptr, *fold_ = nullptr;
  std::vector<std::pair<kit::TapRow*, kit::TapRow*>> stripRows_;
  bool renderQueued_ = false;
  QPointer<QWidget> toolPage_;
  std::pair<std::string, int> toolPageOf_;  // the chat and item of toolPage_
  // The place a rebuilt tool page is to take, until its scroll areas hold it.
  struct KeptPlace {
    QPointer<QWidget> page;
    std::vector<QPoint> at;
  } keptPlace_;
  QWidget* empty_ = nullptr;
  std::map<std::string, PanelState> chats_;
  std::map<std::string, std::size_t> todoCount_;
  std::unique_ptr<kit::Animation> anim_;
};

// The window's split: the conversation, the side panel's card sliding in
// from the right edge at the panel's width, and the grip on its left edge
// (shown while the panel is open or opening).
class PanelSplit : public Container {
  Q_OBJECT
 public:
  PanelSplit(DesktopRecord& ui, QWidget* conversation, QWidget* panel, QWidget* parent = nullptr);
  QSizeF minSize() const override;
  QWidget* grip() const { return grip_; }

 protected:
  void layoutChildren(QSizeF size) override;

 private:
  DesktopRecord& ui_;
  QWidget *conversation_, *panel_, *grip_;
};

}  // namespace corvel::ui
