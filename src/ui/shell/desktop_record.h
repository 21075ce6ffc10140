// The desktop's root record `DesktopRecord`: what every part of the
// desktop's interface reads and writes on the UI thread (engine, settings,
// chats, the window's slots, the parts' handles), its saving and loading,
// and its notices. The desktop program (desktop.h) builds on it.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/accounts.h"
#include "agent/records.h"
#include "core/context.h"
#include "core/json.h"
#include "ui/kit/selection.h"
#include "ui/shell/modal.h"
#include "ui/shell/state_file.h"

class QPlainTextEdit;
class QTimer;
class QWidget;

namespace corvel::agent {
class App;
}
namespace corvel::browser {
class Engine;
}
namespace corvel::ui::kit {
class CorvelMark;
class LaunchScreen;
class TapRow;
}  // namespace corvel::ui::kit

namespace corvel::ui {

class Border;
class Box;
class Container;
class FitLabel;
class PaneLayout;
class Stack;
class DesktopWindow;
class RunController;
class ModelLists;
class UpdateWatcher;
class Sidebar;
class ToolPanel;
class FrameHook;
class Bench;
class ComputerUse;


// The running phone server as the rest of the desktop reaches it (ui/phone
// builds it): the change marks that the desktop's own code sets on the UI
// thread, each collected for the phones' next flush, and the server's end.
class PhoneRemote {
 public:
  virtual ~PhoneRemote() = default;
  // A transcript item was added or changed (its chat's header too).
  virtual void itemChanged(const std::string& chatID, int index) = 0;
  // The chat's header (run state, queue, approval, questions, model).
  virtual void metaChanged(const std::string& chatID) = 0;
  // The chat list.
  virtual void chatsChanged() = 0;
  // The settings object (model lists, model choice, approval mode).
  virtual void settingsChanged() = 0;
  // Closes the listener and every open connection at once.
  virtual void close() = 0;
  // The fingerprint of the server's certificate: this desktop's identity
  // in project copies.
  virtual std::string identity() const { return {}; }
};

class DesktopRecord : public QObject {
  Q_OBJECT
 public:
  // The record with its start-up values: provider "compatible" and the
  // workspace in `cfg`, an empty key map, the remote switch on.
  DesktopRecord(agent::App& backend, std::string workspace, StateLocation location);
  ~DesktopRecord() override;

  // --- Engine and settings -----------------------------------------------------
  agent::App& backend;
  agent::Config cfg;
  std::map<std::string, std::string> keys;  // API keys, memory only
  std::vector<agent::Connection> connectionsList;
  // connectionsList is the user's list (see DesktopState::ConnectionsListed).
  bool connectionsListed = false;
  std::string userInstructions;
  std::string approvalMode;
  bool inForeground = false;
  std::vector<SavedChat> chats;
  std::optional<std::size_t> current;  // index into chats; none: the new-chat screen
  std::vector<std::string> projects;
  std::string statePath;
  bool statePathFromWorkspace = false;
  std::vector<std::string> migratedIgnored;
  uint64_t saveCount = 0;
  std::string saveError;
  core::Context ctx;
  bool claudeOffered = false;
  bool remoteEnabled = true;
  core::OrderedJson devices = core::OrderedJson::array();
  // The phone server while it runs (ui/phone starts it when remoteEnabled).
  std::unique_ptr<PhoneRemote> remote;
  float panelWidth = 0;
  bool classicCompaction = false;
  core::OrderedJson unknownState = core::OrderedJson::object();
  bool chrome = false;
  // Saving is refused while the state file that could not be read is
  // still in place (it could not be moved aside); the text says why.
  std::string saveBlocked;

  // --- Window ----------------------------------------------------------------------
  QWidget* window = nullptr;  // the DesktopWindow
  QWidget* root = nullptr;
  PaneLayout* pane = nullptr;
  QWidget* sidebar = nullptr;     // the sidebar column's slot
  QWidget* tips = nullptr;        // the tooltip layer's slot
  QWidget* prefs = nullptr;       // the settings screen's slot, hidden
  QWidget* split = nullptr;
  QWidget* panel = nullptr;       // the side panel's slot
  FitLabel* header = nullptr;
  QWidget* headerBar = nullptr;
  kit::TapRow* expand = nullptr;
  kit::TapRow* panelToggle = nullptr;
  QWidget* welcome = nullptr;
  kit::CorvelMark* mark = nullptr;
  kit::CorvelMark* workMark = nullptr;
  QWidget* scroll = nullptr;      // the transcript scroller's slot, hidden at start
  Box* column = nullptr;
  QWidget* transcript = nullptr;
  QWidget* inlineRow = nullptr;
  QWidget* inlineSlot = nullptr;
  QWidget* thinking = nullptr;
  FitLabel* thinkLabel = nullptr;
  QWidget* dockRow = nullptr;
  // The activity row sits beside the composer (else under the transcript);
  // whether it is wanted on screen.
  bool docked = false;
  bool lineShown = false;
  bool followTail = true;
  QWidget* composer = nullptr;
  QWidget* editBar = nullptr;
  QWidget* attachTray = nullptr;
  Box* attachRow = nullptr;
  QWidget* queueTray = nullptr;
  Box* queueList = nullptr;
  FitLabel* queueTitle = nullptr;
  QPlainTextEdit* prompt = nullptr;
  kit::TapRow* attach = nullptr;
  kit::TapRow* model = nullptr;  // the model picker's row
  kit::TapRow* approvalControl = nullptr;
  QWidget* contextRing = nullptr;
  kit::TapRow* send = nullptr;
  kit::TapRow* stop = nullptr;
  QWidget* controls = nullptr;
  kit::TapRow* folder = nullptr;
  kit::TapRow* computerRow = nullptr;
  kit::LaunchScreen* launch = nullptr;
  QTimer* saveTimer = nullptr;

  // --- Runs ---------------------------------------------------------------------------
  // True from the start of a model-list load until the newest one is applied.
  bool modelsLoading = false;
  // The chats' runs, queues and approvals (see runs.h).
  RunController* runs = nullptr;
  // The model menu's lists (see model_lists.h).
  ModelLists* models = nullptr;
  // The update watcher and the "Updates" page (see update_watcher.h).
  UpdateWatcher* updates = nullptr;
  // The sidebar with the project and chat operations (sidebar.h), the side
  // panel's per-chat tabs (panel_state.h) and the frame hook (frames.h).
  Sidebar* side = nullptr;
  ToolPanel* toolPanel = nullptr;
  // The agents' browser: made with the first browser tab (the side panel's
  // browser package), then kept for the life of the program.
  std::shared_ptr<browser::Engine> browser;
  FrameHook* frames = nullptr;
  Bench* bench = nullptr;  // the developer benchmark while it runs (bench.h)
  // How long closing the window waits for running chats to stop.
  std::chrono::milliseconds shutdownWait{3000};
  // Called before the chat on screen changes (the new-chat screen, another
  // chat opened) and after the new one is shown; packages above the shell
  // add theirs.
  std::vector<std::function<void()>> leavingChat;
  std::vector<std::function<void()>> chatShown;
  // Called by the release at shutdown and restart, after state.json was
  // written: what packages above the shell still hold in memory goes to disk.
  std::vector<std::function<void()>> releasing;
  // Shows the dialog that connects to a headless server (the footer's
  // "This computer" and the General page's "Connect…"); the remote
  // client's package sets it.
  std::function<void()> connectServer;
  // Copies one file of a local project (its root folder, the file's path
  // in it with "/" between names, its name) to a project of the paired
  // server: the local Files tab's "Send to…"; the remote client's package
  // sets it.
  std::function<void(const std::string& root, const std::string& path, const std::string& name)> sendProjectFile;
  // Closes the settings screen through its leave guards and then runs
  // `then`; the settings package sets it.
  std::function<void(std::function<void()> then)> leaveSettings;

  // --- Operations --------------------------------------------------------------------
  // Reads state.json into the record (repairs, move-aside, workspace rules).
  void load();
  // The same with the file already read and parsed (StateReadAhead).
  void load(ParsedState read);
  // A write 400 ms after the last request.
  void save();
  void saveNow();
  // Snapshot now; sync writes before returning (saveError tells the result).
  void persist(bool sync);
  // The persisted fields as they stand.
  DesktopState snapshot() const;

  void updateHeader();
  // Shows the new-chat screen (through the settings screen's leave guards).
  virtual void startNew() = 0;
  void showTranscript(bool shown);
  // Moves the activity row beside the composer (true) or under the
  // transcript, with a work mark of 64 or 40.
  void setDocked(bool docked);
  // Shows or hides the activity row in its current place.
  void showActivityLine(bool shown);
  bool settingsOpen() const;
  // The window's one cross-widget text selection (the transcript's
  // answers select into it), and its end: whenever the transcript's content
  // goes (new chat, another chat, the settings) and on Escape in the composer.
  kit::SelectionHolder selection;
  // The account limits last received, by connection ID (the model menu loads
  // them; handoff plans read them); in memory only.
  std::map<std::string, agent::AccountLimits> accountLimits;
  void clearSelection() { selection.clearSelection(); }

  // Modal sheets on the main window.
  ModalSheet* modal(const QString& title, QWidget* content, std::function<void()> onDismiss,
                    std::vector<kit::TapRow*> buttons, float width);
  // A message sheet; before the window is shown it waits for
  // showPendingNotices (the loop's start).
  void notice(const QString& title, const QString& text);
  void showPendingNotices();
  void notifyUser(const SavedChat* chat, const QString& text);
  // Where notices and modals go; tests replace it.
  ModalFactory modalFactory;
  // Where notifications go; tests replace it.
  std::function<void(const QString& title, const QString& body)> notifier;

  bool released() const { return released_; }
  // Runs `work` once the window's first frame is on screen (at once when it
  // is already): start-up work that the first frame does not show.
  void whenShown(std::function<void()> work);

  // Waits for the background writer (tests).
  void drainSaves();

  // Change marks for the phones; nothing while no phone server runs.
  void phoneItem(const std::string& chatID, int index) {
    if (remote && !chatID.empty()) remote->itemChanged(chatID, index);
  }
  void phoneMeta(const std::string& chatID) {
    if (remote && !chatID.empty()) remote->metaChanged(chatID);
  }
  void phoneChats() {
    if (remote) remote->chatsChanged();
  }
  void phoneSettings() {
    if (remote) remote->settingsChanged();
  }

 protected:
  // The parts' live state before a save: the side panel's open tabs into
  // their chats (persist), the runs' histories and transcripts into the
  // saved records (snapshot).
  virtual void stashPanel() {}
  virtual void writeBackRuns(std::vector<SavedChat>& chats) const { (void)chats; }
  // Runs the work waiting for the first frame; later calls do nothing.
  void firstFrameShown();
  bool released_ = false;
  bool firstFrame_ = false;

 private:
  void reportSave(const WriteResult& result);
  std::unique_ptr<StateSaver> saver_;
  std::vector<std::pair<QString, QString>> pendingNotices_;
  std::vector<std::function<void()>> whenShown_;
};

}  // namespace corvel::ui
