// The remote window: a second top-level window through which the desktop
// works in the chats of a headless server. It keeps no chat state beyond
// what it shows: a refresh loop re-reads the server's state, the selected
// chat and its tab list after every wake, and the server's event stream,
// the window's own requests and the user wake it.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/attachments.h"
#include "agent/handoff.h"
#include "agent/records.h"
#include "core/context.h"
#include "core/json.h"
#include "remoteapi/records.h"
#include "ui/chat/transcript_layout.h"
#include "ui/remote/remote_client.h"
#include "ui/kit/qtext.h"

class QLabel;
class QTabWidget;

namespace corvel::ui::kit {
class KineticScroll;
class Picker;
class StatusText;
class TapRow;
class VBox;
}  // namespace corvel::ui::kit

namespace corvel::ui {

using kit::Q;

// An identifier as one percent-encoded path segment.
std::string Segment(const std::string& id);

// What the window says of a request that failed: its own sentence, with
// what the user can do about a changed certificate; a request that waited
// out its `limit` says that the link seems down.
std::string Said(const RemoteError& e, std::chrono::seconds limit);

class Box;
class Border;
class RowList;
class ChatEntry;
class DesktopUI;
class PromptDrafts;

// The server's settings as the window uses them.
struct RemoteSettings {
  std::string model, effort, approvalMode;
  bool autoMode = false;
  std::vector<remoteapi::Model> models;
};

// A run of a chat's transcript items as the server answered them.
struct ItemPage {
  std::int64_t first = 0;  // the index of items[0] in the chat
  std::int64_t total = 0;  // the chat's item count
  std::vector<remoteapi::Item> items;
};

// Reads the answer of GET /api/chats/{id}: its page of items and, when
// `meta` is given, the chat's header.
core::Status ReadItemPage(const core::Json& answer, ItemPage& page, remoteapi::Meta* meta);

// What one refresh read from the server's answers and the events it was
// told of; each part only when it was read or announced.
struct RefreshView {
  // The server's name and workspace.
  std::optional<std::pair<std::string, std::string>> server;
  std::optional<RemoteSettings> settings;
  std::optional<std::vector<remoteapi::Chat>> chats;
  std::optional<remoteapi::Meta> meta;
  // Items that changed, by their index in the chat, in ascending order.
  std::map<std::int64_t, remoteapi::Item> items;
  // The newest items of the chat; with `reset`, nothing held before stays.
  std::optional<ItemPage> page;
  bool reset = false;
  std::optional<std::vector<remoteapi::Tab>> tabs;
};

// One refresh, read off the UI thread.
struct RemoteRefresh {
  std::string chat;  // the selection the refresh was made for
  // The answers read, or the sentence of the request or the answer that
  // failed.
  core::Result<RefreshView> view;
};

// What the event stream announced since the refresh loop last looked, for
// the chat selected then. An event of a kind not known here, or one that
// could not be read, asks for everything.
struct RemoteChanges {
  bool all = false;       // the state, the newest items and the tab list
  bool page = false;      // the newest items (and the chat's header)
  bool reset = false;     // the chat was replaced: its items read afresh
  bool tabs = false;      // the tab list
  // The latest announced records (JSON), and the changed items by index.
  std::optional<core::Json> chats, settings, meta;
  std::map<std::int64_t, core::Json> items;
};

class RemoteDesktop : public QWidget {
  Q_OBJECT
 public:
  RemoteDesktop(DesktopUI& parent, std::shared_ptr<RemoteClient> client);
  ~RemoteDesktop() override;

  // Builds the content, starts the tasks and shows the window.
  void open();

  // --- Operations ----------------------------------------------------------
  void selectChat(const std::string& id);
  // One POST in the background; its failure goes to the status line, and a
  // wake follows in every case. `answered`, when given, gets the answer on
  // the UI thread before that wake.
  void action(const std::string& path, core::OrderedJson body,
              std::function<void(const core::Json&)> answered = {});
  void send(const std::string& mode);
  void post(const std::string& chat, const std::string& text, const std::string& mode,
            std::optional<agent::HandoffChoice> handoff, std::vector<agent::FileAttachment> attachments,
            const std::string& sendingKey);
  void addTab(const std::string& kind);
  // Wakes the refresh loop to read the server's state, the selected
  // chat's newest items and its tabs afresh; safe from any thread. The
  // refresh waits 100 ms for more wakes to join it, unless `now`.
  void notify(bool now = false);
  // Takes one event of the stream (its kind and data) into what the next
  // refresh applies or reads, and wakes the refresh loop; any thread.
  void announced(std::string_view kind, std::string_view data);
  // The "Copy project" dialog (project_copy.cpp).
  void copyProject();
  // Runs `work` on a task of the window; joined when the window goes.
  void startTask(std::function<void()> work);

  // --- Transcript ------------------------------------------------------------
  // Items held and shown: `renderedItems` from the chat's item `firstItem`
  // on, read in pages (newest first) as the reader scrolls up.
  static constexpr std::int64_t kPageItems = 100;
  // Shows `items` as the held items from `first` on, keeping the widgets
  // of the items that stayed the same.
  // Brings the held items in line with what a refresh read, and the cards
  // with `meta`.
  void applyItems(RefreshView& v);
  // Reads the page before the held items when the view is near their top.
  void loadOlder();
  // The widget of the chat's item `index` (held).
  QWidget* itemWidget(std::int64_t index);
  // Binds the message box to the scroller (build).
  void bindTranscript();
  QWidget* questionForm(const remoteapi::Question& question);
  void showTool(const remoteapi::Item& item);
  QWidget* itemImages(std::size_t index, std::int64_t count);
  void showImage(const QImage& image);

  // --- Server tools ------------------------------------------------------------
  // What a tab's view is made with: the view, the hook that ends its work,
  // and the hook told whether it is the selected tab (may be empty).
  struct TabParts {
    QWidget* view = nullptr;
    std::function<void()> cancel;
    std::function<void(bool)> activate;
  };
  // Brings the tabs in line with the server's panel list of the chat.
  void syncTabs(const std::vector<remoteapi::Tab>& list);
  TabParts panelContent(const std::string& key, const std::string& kind, const std::string& url);
  // Redraws the Tasks tab from `meta` (rows only when the lists changed).
  void renderTasks();
  // Ends every tab's work and empties the tab maps and the strip.
  void dropTabs();
  // Ends the browser and terminal tabs' work and takes them out of the
  // strip, so that the next refresh makes them again on new requests.
  void restartStreamingTabs();
  // The "+" menu of the tools header.
  void showAddMenu();
  // Selects the tab of `key` and gives it the keyboard focus, now or when
  // the tab list brings it.
  void showTab(const std::string& key);
  // The "Files" tab: opens it, or selects it when open.
  void openFiles();
  // Saves one server file into the user's Downloads folder, in a task.
  void download(const std::string& query, const std::string& name);
  // The server's hooks in a sheet over the window.
  void editHooks();
  // Asks the server once whether a newer release exists.
  void checkServerUpdate();
  // Asks the server to install its update and restart.
  void updateServer();
  // The Downloads folder (tests point it elsewhere).
  std::string downloadsFolder;

  void setStatus(const QString& text);
  // The event stream's state (UI thread): `down` while it is not open after
  // a failure, with the sentence the status line shows instead of
  // "Connected to …" meanwhile (may be empty).
  void setLink(bool down, const QString& problem = {});
  // Makes `next` the chat list. Rows are built only near the list's view:
  // a change sets the texts of the rows built and builds nothing.
  void updateChatList(std::vector<remoteapi::Chat> next);
  // The row of chats[i] when it is built at present, else null.
  kit::TapRow* chatRow(std::size_t i) const;
  // Hands `work` to the UI thread unless the window's context has ended.
  void later(std::function<void()> work);

  // The drafts key of the selected chat.
  std::string draftKey() const;
  // The status line's text.
  QString statusText() const;

  // --- State (UI thread) -------------------------------------------------------
  DesktopUI& parent;
  const std::shared_ptr<RemoteClient> client;
  const core::Context ctx;
  std::string current;
  std::string defaultWorkspace;
  std::vector<remoteapi::Chat> chats;
  remoteapi::Meta meta;
  std::vector<remoteapi::Model> models;
  std::vector<agent::FileAttachment> fileAttachments;
  std::vector<remoteapi::Item> renderedItems;
  std::int64_t firstItem = 0;   // the chat's index of renderedItems[0]
  bool olderLoading = false;    // a page before firstItem is being read
  std::string renderedApproval;
  std::string serverName;       // from the last state answer
  bool stateKnown = false;      // a state answer was applied
  RemoteSettings settings;      // from the last state answer or event
  std::set<std::string> hiddenTabs;
  std::string tabToShow;  // a tab that showTab waits for
  std::string tabToKeep;  // the shown tab, made again after a lost link
  std::map<std::string, QPointer<QWidget>> tabViews;
  std::map<std::string, std::function<void()>> tabCancel;
  std::map<std::string, std::function<void(bool)>> tabActivate;
  std::map<std::string, QPointer<QLabel>> todoRows;
  std::string todoSignature;
  bool rebuilding = false;
  bool following = false;  // the event stream is open
  bool linkDown = false;   // it ended with a failure and is not open again
  int streamAttempt = 0;   // counts the stream's openings and endings
  QString linkProblem;

  // --- Widgets -------------------------------------------------------------------
  QWidget* canvas = nullptr;  // the root that sheets open over
  // One row per entry of `chats`, in order, built near the view only.
  TranscriptView* chatList = nullptr;
  kit::KineticScroll* chatScroll = nullptr;
  TranscriptView* messageBox = nullptr;
  kit::VBox* approvalBox = nullptr;
  kit::VBox* transcript = nullptr;
  kit::KineticScroll* scroll = nullptr;
  ChatEntry* prompt = nullptr;
  kit::StatusText* status = nullptr;
  kit::Picker* model = nullptr;
  kit::Picker* effort = nullptr;
  kit::Picker* approval = nullptr;
  kit::TapRow* stop = nullptr;
  kit::TapRow* sendButton = nullptr;
  QTabWidget* tabs = nullptr;
  kit::TapRow* addRow = nullptr;  // the tools header's "+"
  QLabel* linkNote = nullptr;     // over the tools while the link is down
  kit::TapRow* serverUpdate = nullptr;
  Box* left = nullptr;  // the left column's actions
  QPointer<RowList> todoTasks;
  QPointer<QLabel> todoFooter;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void build();
  void refreshLoop();
  // The answer of GET /api/chats/{id} for a page of items ending before
  // `before` (the newest with -1); a request's failure also in `failed`.
  core::Result<core::Json> readPage(const core::Context& limit, const std::string& chat, std::int64_t before,
                                    std::optional<RemoteError>& failed) const;
  void events();
  void apply(RemoteRefresh r);
  // The selects from `settings` and `meta`; the status line.
  void renderSelects();
  void renderStatus();
  // Makes `item` the held item at place i (at most one past the end),
  // rebuilding its widget when it differs; whether it changed.
  bool holdItem(std::size_t i, remoteapi::Item item);
  // The approval and question cards of `meta`; whether they changed.
  bool renderCards();
  // Puts the items of `page`, which end where the held ones begin, before
  // them, keeping the view where it is.
  void prependItems(ItemPage page);
  bool eventFilter(QObject* watched, QEvent* e) override;
  void restore(const std::string& chat, const std::string& text, std::vector<agent::FileAttachment> attachments,
               const std::string& sendingKey);
  std::string keyFor(const std::string& chat) const;
  void closeTab(int index);
  // Ends a keyed tab's work, forgets it and takes it out of the strip.
  void forgetTab(const std::string& key);
  void activateTabs();
  TabParts terminalTab(const core::Context& tab, const std::string& path);
  TabParts changesTab(const core::Context& tab, const std::string& path);
  TabParts tasksTab(const core::Context& tab);
  TabParts browserTab(const core::Context& tab, const std::string& path, const std::string& url);

  std::shared_ptr<PromptDrafts> drafts_;
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wake_ = false, wakeNow_ = false;
  RemoteChanges changes_;   // under wakeMu_
  std::string selected_;    // `current`, under wakeMu_, for the event reader
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks_;
  std::jthread refresher_, reader_, ticker_;
  // The browser tabs' screens: each joins its own stream thread, which uses
  // the client, so they go before the members do.
  std::vector<QPointer<QWidget>> browserScreens_;
};

}  // namespace corvel::ui
