// The root state of corvel-server: one headlessServer per process, guarded
// by its one mutex `mu`. Methods whose names end in "Locked" expect `mu`
// held by the caller and never take it themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/app.h"
#include "agent/capability_signal.h"
#include "agent/records.h"
#include "agent/shared_items.h"
#include "browser/page.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http_server.h"
#include "remoteapi/event_queue.h"
#include "remoteapi/records.h"
#include "remoteapi/serving.h"
#include "server/tasks.h"
#include "server/terminals.h"
#include "server/timer.h"
#include "update/update.h"

namespace corvel::agent {
class BackgroundTasks;
class ContextCache;
class TodoState;
}  // namespace corvel::agent

namespace corvel::browser {
class DevToolsPage;
class Engine;
class Session;
}  // namespace corvel::browser

namespace corvel::platform {
class Command;
}  // namespace corvel::platform

namespace corvel::server {

class mobileBridge;

// A sign-in the server drives for the phone app: a connection's ChatGPT
// sign-in or the Claude Code sign-in. Guarded by the server's `mu`; the
// task of a record that is no longer the current one drops its result.
struct mobileLogin {
  std::string State = "pending";  // "pending", "connected" or "failed"
  std::string URL;                // the address to open, while pending
  std::string Problem;            // why it failed
  core::Context ctx;              // cancelled to end the sign-in
  std::shared_ptr<platform::Command> process;  // Claude Code's sign-in process

  // {"state", "url", "problem"}, the last two left out when empty.
  core::OrderedJson json() const;
};

// One selectable model of a connection, as the model lists load it.
struct modelChoice {
  agent::Connection Connection;
  std::string ID;    // the model identifier
  std::string Name;  // its display name
  std::vector<std::string> Efforts;  // reasoning levels, in order
  std::string DefaultEffort;
  std::string ReasoningMode;
  std::string Source;
  std::vector<core::OrderedJson> ServiceTiers;  // {"id", "name", "description"}
  std::string DefaultServiceTier;
};

// The identity a configuration runs with; the model does not count for
// Claude Code connections.
agent::RunIdentity configIdentity(const agent::Config& cfg);

// The label clients select a model by: "<model> · <connection name>".
std::string choiceLabel(const modelChoice& c);

// A configuration of `current`'s workspace (or `root` when it has none)
// for the chosen model, keeping the effort, tier, session and last-run
// identity where the model allows.
agent::Config configFor(const modelChoice& choice, const agent::Config& current, const std::string& root);

// The display label of a reasoning level ("Default" for none).
std::string effortLabel(std::string_view level);

// One event of the event stream and the buffer of one open stream (shared
// with the desktop's phone server).
using serverEvent = remoteapi::StreamEvent;
using subscriber = remoteapi::EventQueue;

// One running turn of a chat. Guarded by the server's `mu`; its identity
// decides whether late events and the end of its task still apply.
struct serverRun {
  // The run's "tool capabilities changed" signal (room for one), offered by
  // the capabilities route and taken by the engine's run.
  std::shared_ptr<agent::CapabilitySignal> capabilities = std::make_shared<agent::CapabilitySignal>();
  core::Context ctx;  // cancelled to stop the run
  bool yolo = false;  // runs in "yolo" mode: every approval passes
  std::map<std::string, int> calls;   // tool-call identifier to item index
  std::map<int, std::string> states;  // item index to state while in progress
  int index = -1;                     // assistant item that deltas extend
  long long used = 0;
  std::string label = "Waiting for the model\u2026";
  std::string mark = "wait";
  std::optional<remoteapi::Approval> approval;
  std::optional<remoteapi::Question> question;
};

// A handoff waiting for a chat's next run: the choice, the plan it was
// made on and the configuration the chat last ran with (absent when that
// model is no longer offered). Never persisted.
struct pendingHandoff {
  agent::HandoffChoice choice;
  agent::HandoffPlan plan;
  std::optional<agent::Config> previous;
};

// Whether a run of `runCfg` from `history` moves the chat to another
// connection or model: it last ran with another identity and the history
// holds a message that is not internal.
bool handoffNeeded(const agent::Config& runCfg, const std::vector<agent::Message>& history);

// One side-panel tab of a chat.
struct serverTab {
  std::shared_ptr<serverTerminal> terminal;
  std::shared_ptr<browser::DevToolsPage> browser;

  // "terminal-" or "browser-" and the tab's identifier.
  std::string key() const;
  // Ends what the tab shows; call without the server's lock.
  void close() const;
};

// A chat's items, shared copy-on-write (see agent/shared_items.h).
using sharedItems = agent::SharedItems;

// A chat's text in state.json, in parts that successive texts of the chat
// share (defined where the state is saved).
struct chatText;

// One chat: the persisted members (written to state.json in this order)
// and the live ones.
struct serverChat {
  std::string ID;  // 16 characters
  std::string Title;
  agent::Config Config;
  // Shared and immutable: a run's "history" event replaces it whole, and
  // saves take it without a copy. Never null.
  agent::History History = std::make_shared<const std::vector<agent::Message>>();
  sharedItems Items;
  std::string Version;  // current message version, "" when none
  // Kept as their JSON, so that a load and a save leave them as they were.
  core::OrderedJson Versions;  // list, or null when none
  core::OrderedJson Todo = core::OrderedJson::array();
  core::OrderedJson Cache = core::OrderedJson::object();
  core::OrderedJson Browsers;  // list, or null when none

  // Live members.
  std::shared_ptr<serverRun> run;  // null while idle
  std::vector<agent::Message> queue;
  std::vector<agent::Message> steer;
  std::optional<pendingHandoff> handoff;  // applied by the next run
  std::shared_ptr<agent::TodoState> todoState;      // made from Todo on first use
  std::shared_ptr<agent::ContextCache> cacheState;  // made on first use
  std::shared_ptr<agent::PermissionGrants> grants;  // made on the first run; never saved
  // Made on the first run. Its waiting threads take `mu` in their callbacks,
  // so the chat's last reference is never let go while `mu` is held.
  std::shared_ptr<agent::BackgroundTasks> tasks;
  std::shared_ptr<agent::ReviewSession> review;  // the auto-reviewer's conversation; never saved
  std::vector<serverTab> tabs;  // open side-panel tabs, in opening order
  std::shared_ptr<browser::Session> session;  // shared by its browser tabs; made on first use

  // Save bookkeeping. `revision` grows with every change of a persisted
  // member (touch); `encoded` is the chat's state.json text as of
  // `encodedRevision`, reused whole by saves while the two are equal, and
  // otherwise the base the next text is made from: its first
  // `itemsEncoded` items are still the chat's. The newest snapshot being
  // encoded (`encodingSeq`) becomes the next base, with `itemsEncoding` of
  // its items still the chat's.
  std::uint64_t revision = 1;
  std::uint64_t encodedRevision = 0;
  std::shared_ptr<const chatText> encoded;
  std::size_t itemsEncoded = 0;
  std::uint64_t encodingSeq = 0;
  std::size_t itemsEncoding = 0;
  // Takes the items' changes into the counts above.
  void noteItemChanges();
  // A user's message entered the chat since the last save began.
  bool userUnsaved = false;
  // The prompt-cache record was handed to a run since the last save
  // looked at it; only such a chat's record can have moved.
  bool cacheLent = false;

  // The chat's entry of the chat list as last encoded, and the record it
  // was made from; reused while the record stays the same.
  struct listEntry {
    remoteapi::Chat record;
    std::string json;
  };
  std::optional<listEntry> listed;

  void touch() { ++revision; }
  // Appends to the history (a new shared list; readers keep theirs).
  void appendHistory(agent::Message m);
};

// The persisted members of one chat, copied for a save outside the lock.
struct chatRecord {
  std::string ID;
  std::string Title;
  agent::Config Config;
  agent::History History;
  sharedItems Items;
  std::string Version;
  core::OrderedJson Versions;
  core::OrderedJson Todo;
  core::OrderedJson Cache;
  core::OrderedJson Browsers;
};

// What one save writes, taken under the lock: each chat's reusable text,
// or a copy of its members to encode; the paired devices.
struct stateSnapshot {
  struct entry {
    std::shared_ptr<serverChat> chat;
    std::uint64_t revision = 0;
    std::shared_ptr<const chatText> text;  // set when reusable
    std::unique_ptr<chatRecord> record;    // set otherwise,
    std::shared_ptr<const chatText> base;  // with the text to make it from
    std::size_t itemsKept = 0;             // and how many of its items hold
  };
  std::uint64_t seq = 0;  // saves are written in this order
  std::vector<entry> chats;
  std::vector<remoteapi::PairedDevice> devices;
};

// What state.json and state.journal beside it hold, as last written or read.
// The journal continues the state file whose SHA-256 its first line names:
// each record is "<length>\n<JSON>\n", the JSON holding the chat order,
// the devices when they changed, and the chats that changed: a new chat
// whole, a chat written before as its members with only the messages and
// items from "historyFrom" and "itemsFrom" on.
struct savedState {
  std::string stateHash;          // SHA-256 (hex) of state.json; empty when there is none
  std::uint64_t stateBytes = 0;   // the size of state.json
  std::uint64_t journalBytes = 0; // the journal's valid length; 0: it starts afresh
  std::vector<std::string> order;                       // the chats' ids
  std::vector<std::shared_ptr<const chatText>> texts;   // their texts, in that order
  std::string orderText;  // the order's JSON as a journal record holds it; empty until made
  std::string devices;  // the devices' text
};

// A pending pairing, in memory only.
struct serverPair {
  std::string Device;  // the name as the device sent it
  std::string Code;    // TokenHash of the six-digit code
  std::chrono::steady_clock::time_point Expires;
  bool Approved = false;
  int Tries = 0;  // wrong codes, counted by the confirm route and the console
  std::string Address;  // the requesting client's address, without its port
};

// When the pairings of each address block were opened (oldest first), for
// those opened within a pairing's lifetime.
using PairingOpens = std::map<std::string, std::deque<std::chrono::steady_clock::time_point>>;

// Where the server's standard-error lines go; the tests swap it.
using LineWriter = std::function<void(std::string_view text)>;

class headlessServer {
 public:
  // Pending pairings at most: room for thousands of clients at their
  // share, and a bound on the memory that requests from anyone take.
  static constexpr std::size_t kMaxPendingPairs = 4096;
  // Pending pairings one client address may hold (server/pairing.h).
  static constexpr std::size_t kMaxPairsPerAddress = 2;
  // Pairings the addresses of one block may open within a pairing's
  // lifetime, whatever became of them since: a /24 (IPv6: /64) and the
  // /16 (IPv6: /48) around it (server/pairing.h).
  static constexpr std::size_t kMaxPairsPerBlock = 32;
  static constexpr std::size_t kMaxPairsPerWideBlock = 128;
  static constexpr auto kPairLifetime = std::chrono::seconds(120);
  static constexpr int kMaxWrongCodes = 4;
  // Terminals open at once: each is a shell with its reader, waiter and
  // watcher threads and two descriptors.
  static constexpr std::size_t kMaxChatTerminals = 8;
  static constexpr std::size_t kMaxTerminals = 64;
  static constexpr auto kSaveDelay = std::chrono::milliseconds(400);
  // A pending save waits at most this long after the first unsaved change,
  // however often later changes re-arm it.
  static constexpr auto kSaveBound = std::chrono::seconds(2);

  headlessServer() = default;
  headlessServer(const headlessServer&) = delete;
  headlessServer& operator=(const headlessServer&) = delete;

  // ---- state and files --------------------------------------------------
  // Saving state.json: the snapshot is taken under `mu`; encoding, writing
  // and flushing to disk happen without it, and saves reach the file in
  // the order of their snapshots (an older one is skipped once a newer one
  // was written). `save` does all of it and must be called without `mu`.
  // A large state is not rewritten for every change: the chats that changed
  // are appended to state.journal beside it, and the state file is written
  // whole again once the journal has grown as large as it.
  core::Status save();
  stateSnapshot snapshotLocked();
  // Without `mu` (it takes the lock briefly to keep the encoded texts). A
  // save that waits for another one's write writes a new snapshot after
  // it, which holds its own changes and those of every save that waited.
  core::Status writeSnapshot(stateSnapshot snap);
  // Writes `snap` as it is; with saveMu held.
  core::Status writeHeldSnapshot(stateSnapshot snap);
  void scheduleSaveLocked();
  // Appends the chats of `order` whose text changed since the last write,
  // and the order and devices, to the journal; with saveMu held.
  core::Status appendJournal(const std::vector<std::string>& order,
                             const std::vector<std::shared_ptr<const chatText>>& texts,
                             const std::string& devicesText);
  // Saving config.json: the settings are taken under `mu` (held by
  // `lock`), which is released while the file is written and flushed and
  // taken again before it returns; saves reach the file in the order they
  // were taken. saveSettingsLocked writes under the lock: for start-up only,
  // before any request is served.
  core::Status saveSettings(std::unique_lock<std::mutex>& lock);
  core::Status saveSettingsLocked();
  std::shared_ptr<serverChat> chatLocked(std::string_view id) const;
  // The project folder a request names: "" is the server's workspace; any
  // other value must be a registered project.
  core::Result<std::string> workspaceLocked(std::string_view project) const;
  // The folder named by the request's "workspace" query, or nullopt after
  // answering 403 with the reason. Takes the lock itself.
  std::optional<std::string> requestWorkspace(net::ResponseWriter& w, const net::Request& r);

  // The settings of config.json, and the state of state.json, as written.
  core::Result<core::OrderedJson> settingsJSONLocked() const;
  core::OrderedJson stateJSONLocked() const;

  // ---- model lists ---------------------------------------------------
  // Lists the models of every enabled connection and publishes them; run
  // as a task. One load at a time; a load overtaken by a connection change
  // is dropped.
  void loadModels();
  // The label of the loaded choice for this connection and model; the bare
  // model identifier when none is loaded.
  std::string modelLabelLocked(const agent::Config& c) const;
  const modelChoice* choiceForLocked(const agent::Config& c) const;
  // The handoff plan for moving `chat` with `history` to the run
  // configuration `runCfg`, with the server's other models as further
  // summarizers, and the configuration the chat last ran with.
  std::pair<std::optional<agent::Config>, agent::HandoffPlan> handoffPlanLocked(
      const serverChat& chat, const std::vector<agent::Message>& history, const agent::Config& runCfg) const;

  // ---- chat runs -----------------------------------------------------
  int addLocked(serverChat& chat, agent::ChatItem item);
  void runLocked(const std::shared_ptr<serverChat>& chat, agent::Message message);
  void runWithIDLocked(const std::shared_ptr<serverChat>& chat, std::string itemID, agent::Message message);
  // `capabilities` is the run's signal; none when planning only.
  agent::Config runConfigLocked(const std::shared_ptr<serverChat>& chat,
                                std::shared_ptr<agent::CapabilitySignal> capabilities = nullptr);
  // The chat's background tasks, made with the change and wake-up callbacks
  // on first use.
  std::shared_ptr<agent::BackgroundTasks> chatTasksLocked(const std::shared_ptr<serverChat>& chat);
  void emit(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run, std::string_view kind,
            const agent::EventValue& value);
  // One event of a current run, applied to its chat.
  void applyLocked(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run,
                   std::string_view kind, const agent::EventValue& value);
  // The run task: the handoff (when one is given), then the engine's turn.
  core::Status runTurn(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run,
                       agent::Config runCfg, std::vector<agent::Message> history, agent::Inbox inbox,
                       std::optional<pendingHandoff> handoff);
  void finishRun(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run,
                 const core::Status& result);
  // Cancels every run and waits (at most `limit`) for their tasks to end;
  // true when none is left.
  bool stopRuns(std::chrono::milliseconds limit);
  // The estimated tokens of a configuration's system instructions and tool
  // definitions, built once per change of the configuration or of the
  // workspace's AGENTS.md.
  long long overheadLocked(const agent::Config& c) const;

  // ---- side-panel tabs --------------------------------------------------
  // The agent's browser tools on this chat's browser tabs.
  agent::PanelToolHandler browserTools(const std::shared_ptr<serverChat>& chat);
  // Makes the chat's browser session and restores its saved tabs, once.
  void ensureTabsLocked(const std::shared_ptr<serverChat>& chat);
  std::shared_ptr<browser::DevToolsPage> addBrowserLocked(const std::shared_ptr<serverChat>& chat,
                                                          const std::string& attachTarget, const browser::Info& info);
  // The saved form of the chat's open browser tabs.
  core::OrderedJson browsersJSONLocked(const serverChat& chat) const;
  // The chat's persisted members for a save, with its open browser tabs.
  chatRecord recordLocked(const serverChat& chat) const;

  // ---- records and the event stream -------------------------------------
  void events(net::ResponseWriter& w, net::Request& r);
  // Whether the token hash belongs to a paired device or the local client.
  bool pairedLocked(const std::string& tokenHash) const;
  // Ends every open event stream and panel stream; clients reconnect
  // through the guard.
  void closeStreamsLocked();
  // Ends every request of the device with this token hash that is in
  // flight on the server's listeners (uploads, downloads, waits).
  void disconnectDeviceLocked(const std::string& tokenHash);
  void broadcastLocked(std::string_view kind, const core::OrderedJson& payload);
  // The same with the payload's JSON text.
  void broadcastTextLocked(std::string_view kind, std::string_view data);
  // A change of item `index` (negative: the header only) for the next flush.
  void changedLocked(const std::shared_ptr<serverChat>& chat, int index);
  void flushChanges();
  // The settings object's values, copied under `mu`; the JSON is made from
  // them without it.
  struct settingsRecord {
    std::string instructions;
    std::vector<remoteapi::Model> models;
    std::vector<remoteapi::Account> accounts;
    std::string model, effort, tier, approvalMode;
    long long window = 0;
    bool autoMode = false;
    bool loading = false;
    bool operator==(const settingsRecord&) const = default;
  };
  settingsRecord settingsRecordLocked() const;
  static core::OrderedJson settingsJSON(const settingsRecord& s);
  core::OrderedJson settingsLocked() const { return settingsJSON(settingsRecordLocked()); }
  core::OrderedJson metaLocked(serverChat& chat) const;
  core::OrderedJson itemLocked(serverChat& chat, std::size_t index) const;
  // The item's record, copied under the lock and encoded after it.
  remoteapi::Item itemRecordLocked(serverChat& chat, std::size_t index) const;
  static core::OrderedJson itemJSON(const remoteapi::Item& item);
  std::vector<remoteapi::Chat> chatRecordsLocked() const;
  // What GET /api/state shows, copied under `mu`; the answer is made from
  // it after the lock is released.
  struct stateInputs {
    std::string name, workspace;
    std::vector<std::string> projects;
    std::vector<remoteapi::Chat> chats;
    settingsRecord settings;
  };
  stateInputs stateInputsLocked() const;
  // GET /api/state's answer as made at a revision of `stateRevision`, which
  // grows under `mu` with every change that may alter what it shows. While
  // the published answer is current, the route runs on the I/O thread and
  // writes its bytes as they are; otherwise a worker makes it again.
  struct stateAnswer {
    std::uint64_t revision = 0;
    net::SharedPiece body;  // the JSON text with its final line feed
  };
  std::atomic<std::uint64_t> stateRevision{1};
  std::atomic<std::shared_ptr<const stateAnswer>> publishedState;
  std::mutex stateMakeMu;  // one answer made at a time; taken before `mu`
  void stateChangedLocked() { stateRevision.fetch_add(1, std::memory_order_release); }
  // Whether the published answer is current; for the route's quick test.
  bool stateCurrent() const;
  // The current answer, made and published when the published one is not
  // current; without `mu`, on a worker.
  std::shared_ptr<const stateAnswer> currentState();
  static core::OrderedJson chatListJSON(const std::vector<remoteapi::Chat>& records);
  core::OrderedJson chatListLocked() const { return chatListJSON(chatRecordsLocked()); }
  // The chat's live TODO list, made from its saved one on first use.
  std::shared_ptr<agent::TodoState> chatTodoLocked(serverChat& chat) const;
  // {"chats": [...]} as JSON text, made from each chat's kept entry.
  std::string chatsEventLocked() const;
  // Broadcasts the "chats" event.
  void broadcastChatsLocked();

  // ---- chat endpoints ----------------------------------------------------
  void state(net::ResponseWriter& w, net::Request& r);
  void chat(net::ResponseWriter& w, net::Request& r);
  void deleteChat(net::ResponseWriter& w, net::Request& r);
  void stopTask(net::ResponseWriter& w, net::Request& r);
  void send(net::ResponseWriter& w, net::Request& r);
  void stop(net::ResponseWriter& w, net::Request& r);
  void approve(net::ResponseWriter& w, net::Request& r);
  void answer(net::ResponseWriter& w, net::Request& r);
  void setModel(net::ResponseWriter& w, net::Request& r);
  // The model change itself: the answer's status and, unless 200, its error.
  // Releases `lock` while the settings are written.
  std::pair<int, std::string> setModelLocked(std::unique_lock<std::mutex>& lock, const std::string& chatID,
                                             const std::string& label,
                                             const std::string& effort, const std::string* tier);
  void setApprovalMode(net::ResponseWriter& w, net::Request& r);
  void setPreferences(net::ResponseWriter& w, net::Request& r);
  void uploadAttachment(net::ResponseWriter& w, net::Request& r);
  void itemImage(net::ResponseWriter& w, net::Request& r);

  // ---- message versions --------------------------------------------------
  // POST /api/chats/{id}/message: edit or retry a user message in a new
  // version, and run it.
  void editMessage(net::ResponseWriter& w, net::Request& r);
  // POST /api/chats/{id}/version: show a sibling version of a message.
  void selectVersion(net::ResponseWriter& w, net::Request& r);
  // After a chat's transcript was rewritten: "replace", the header, "chats".
  void replaceLocked(const std::shared_ptr<serverChat>& chat);
  // The chat's version tree (without snapshots) for the item records.
  remoteapi::VersionFamily itemFamilyLocked(const serverChat& chat, std::string_view anchor) const;

  // ---- chat tabs and the panel -----------------------------------------
  // Whether `chat` is still the server's chat of its identifier.
  bool chatCurrentLocked(const std::shared_ptr<serverChat>& chat) const;
  // The enabled connections, each with its key ("" when it has none),
  // copied under the lock for work done outside it.
  struct account {
    agent::Connection conn;
    std::string key;
  };
  std::vector<account> enabledAccountsLocked() const;
  // Removes a tab from the chat's list; the caller closes it after
  // releasing `mu`.
  std::optional<serverTab> detachTabLocked(serverChat& chat, std::size_t index);
  // Every tab of every chat, detached; for shutdown.
  std::vector<serverTab> detachAllTabsLocked();
  // The agent's terminal tools for this chat (Config::Terminal).
  agent::PanelToolHandler terminalTools(const std::shared_ptr<serverChat>& chat);
  void panelTabs(net::ResponseWriter& w, net::Request& r);
  void panelTab(net::ResponseWriter& w, net::Request& r);
  void panelScreen(net::ResponseWriter& w, net::Request& r);
  void panelInput(net::ResponseWriter& w, net::Request& r);
  void panelStream(net::ResponseWriter& w, net::Request& r);
  void editPanel(net::ResponseWriter& w, net::Request& r);

  // ---- HTTP ---------------------------------------------------------------
  // The front handler over the router: body caps, nosniff, routing.
  net::Router routes();
  // The client a request's bearer token names: "local" for the phone app,
  // DeviceClient of a paired device, "" for none.
  std::string clientOf(const net::Request& r);
  net::Handler localOnly(net::Handler next);

  // ---- pairing and console ----------------------------------------------
  void pair(net::ResponseWriter& w, net::Request& r);
  void confirmPair(net::ResponseWriter& w, net::Request& r);
  // Reads commands from the file descriptor until it ends, fails, sends a
  // line over 64 KiB, or `stop` is requested.
  void console(int fd, std::stop_token stop);
  // Handles one console line (takes `mu`).
  void consoleLine(std::string_view line);
  // The console's answer to a line's words ("" for none).
  std::string consoleAnswer(const std::vector<std::string_view>& words);

  // ---- self-update -----------------------------------------------------
  // GET /api/update: the update status of this server program.
  void updateStatus(net::ResponseWriter& w, net::Request& r);
  // POST /api/update: installs the newer release, answers its version and
  // then ends the server so that Main starts the new executable.
  void installUpdate(net::ResponseWriter& w, net::Request& r);

  // ---- local phone mode ------------------------------------------------
  // Recognises the phone app as the local client: a loopback listen
  // address and an owner-only token file of at least 24 bytes in hex.
  core::Status authorizeLocalClient(const std::string& tokenFile, const std::string& listen);
  // The front of the LAN-sharing listener around the main handler: pairing
  // and info itself, every /api/local/ path refused, the rest passed on.
  net::Router networkRoutes(std::shared_ptr<const net::Router> main);
  void sharingState(net::ResponseWriter& w, net::Request& r);
  void setSharing(net::ResponseWriter& w, net::Request& r);
  void decidePairing(net::ResponseWriter& w, net::Request& r);
  void revokeDevice(net::ResponseWriter& w, net::Request& r);
  // The "sharing" event: whether the LAN-sharing listener is open.
  void broadcastSharingLocked();
  // Closes the LAN-sharing server at once, if it runs; without `mu`.
  void stopSharing();

  // ---- the phone app's connections and sign-ins ---------------------------
  void localConnections(net::ResponseWriter& w, net::Request& r);
  void saveLocalConnection(net::ResponseWriter& w, net::Request& r);
  void draftLocalConnectionModels(net::ResponseWriter& w, net::Request& r);
  void localConnectionModels(net::ResponseWriter& w, net::Request& r);
  void localConnectionLogin(net::ResponseWriter& w, net::Request& r);
  void localConnectionDisconnect(net::ResponseWriter& w, net::Request& r);
  void refreshLocalModels(net::ResponseWriter& w, net::Request& r);
  void limits(net::ResponseWriter& w, net::Request& r);
  void claudeLoginState(net::ResponseWriter& w, net::Request& r);
  void beginClaudeLogin(net::ResponseWriter& w, net::Request& r);
  // Starts loadModels on a task the server owns.
  void reloadModelsLater();

  // ---- life -------------------------------------------------------------
  void close();

  // Writes one plain line (text plus "\n" unless it ends in one) to
  // standard error, or to `errLine` when set.
  void logLine(std::string_view text) const;

  // Fields, in the order of the state they describe. All but
  // `phoneAvailable` are guarded by `mu`.
  mutable std::mutex mu;
  std::uint64_t terminalRevision = 0;
  // Terminals being started (counted against the limits); guarded by `mu`.
  std::size_t terminalsStarting = 0;
  bool closing = false;
  core::Context ctx;
  std::function<void()> shutdown;
  std::unique_ptr<agent::App> backend;
  std::string name;
  std::string root;
  std::string dir;
  std::vector<std::string> projects;
  agent::Config cfg;
  // Null (nullopt) while the server has never had a connection list.
  std::optional<std::vector<agent::Connection>> connections;
  std::map<std::string, std::string> keys;
  std::string instructions;
  std::string approvalMode = "approval";
  bool classic = false;
  std::vector<std::shared_ptr<serverChat>> chats;  // newest first
  std::vector<remoteapi::PairedDevice> devices;    // in pairing order
  std::map<std::string, serverPair> pairs;
  // When the pairings of each address block were opened, within the last
  // pairing lifetime (server/pairing.h).
  PairingOpens pairOpens;
  bool loading = true;
  bool local = false;
  std::atomic<bool> phoneAvailable{false};
  std::string localHash;
  // The token hashes of the paired devices, published under `mu` whenever
  // a snapshot of the state is taken (every change of `devices` is saved),
  // so the device guard reads them without waiting for `mu`.
  std::atomic<std::shared_ptr<const std::vector<std::string>>> pairedHashes{
      std::make_shared<const std::vector<std::string>>()};
  void publishDevicesLocked();
  std::string fingerprint;
  LineWriter errLine;
  // Where updates come from (the build's settings; tests swap them).
  update::Source updates = update::DefaultSource();
  // Set once an update is installed: the executable Main starts after the
  // shutdown that follows.
  std::string restartInto;
  // An installation is running; a second one is refused meanwhile.
  std::atomic<bool> installing{false};
  // Model lists (loadModels).
  std::map<std::string, modelChoice> choices;           // by label
  std::map<std::string, std::string> modelProblems;     // connection id to problem
  std::uint64_t modelRevision = 0;
  std::mutex modelReload;  // taken before `mu`, never while holding it
  // The event stream's subscribers, guarded by `subsMu`: a stream that
  // ends leaves the set at once, from its I/O thread, without waiting for
  // `mu`. Taken after `mu` when both are held, and only for the set.
  std::mutex subsMu;
  std::set<std::shared_ptr<subscriber>> subs;
  // The stop signals of open panel browser streams.
  std::set<std::shared_ptr<std::stop_source>> streams;
  std::map<std::shared_ptr<serverChat>, std::set<int>> pending;
  bool flushing = false;
  // Saves: the sequence of snapshots, and when the oldest unsaved change
  // was made (none when everything is in a snapshot).
  std::uint64_t saveSeq = 0;
  std::optional<std::chrono::steady_clock::time_point> unsavedSince;
  // Serialises writes of state.json and its journal; never taken while
  // `mu` is held.
  std::mutex saveMu;
  std::uint64_t savedSeq = 0;  // guarded by saveMu
  savedState onDisk;           // guarded by saveMu
  // The same for config.json.
  std::uint64_t settingsSeq = 0;  // guarded by `mu`
  std::mutex settingsSaveMu;
  std::uint64_t settingsSavedSeq = 0;  // guarded by settingsSaveMu
  // Built system-instruction estimates by what they depend on.
  mutable std::map<std::string, long long> overheads;
  // The one browser engine, made at start.
  std::shared_ptr<browser::Engine> engine;
  // Local phone mode: the main router (set before serving starts), the
  // main listener's TLS and time limits, the LAN-sharing server (none while
  // sharing is off) and the port it last had.
  std::shared_ptr<const net::Router> handler;
  net::ServerOptions sharingOptions;
  int sharingPort = 0;
  // The phone app's native bridge and the phone's terminal host; null
  // without a bridge. Read-only after start.
  std::shared_ptr<const mobileBridge> bridge;
  std::shared_ptr<terminal::NativeHost> phoneTerminals;
  // Sign-ins for the phone app and the account limits last read.
  std::map<std::string, std::shared_ptr<mobileLogin>> logins;  // by connection id
  std::shared_ptr<mobileLogin> claudeLogin;
  std::map<std::string, agent::AccountLimits> limitsCache;  // by connection id
  // Counts the entries forgotten from `limitsCache` (save, removal,
  // sign-out), so that a fetch that overlapped one stores nothing.
  std::uint64_t limitsForgotten = 0;
  // Pending debounced save and change flush; declared late so they stop
  // before the rest goes.
  DebounceTimer flushTimer;
  DebounceTimer saveTimer;
  // Sign-in waits, model reloads and LAN-sharing servers winding down.
  taskGroup mobileTasks;
  std::unique_ptr<net::Server> sharing;
  // The main listener, set before serving starts and cleared after it;
  // guarded by `mu`.
  net::Server* listener = nullptr;
  // The run threads; declared last so they are joined before anything they
  // touch goes, timers included.
  taskGroup runTasks;
};

using remoteapi::BearerToken;
using remoteapi::DeviceClient;

// Builds the server from the files in the data folder (and the settings file
// at `configPath` when that is not empty). Writes nothing.
core::Result<std::unique_ptr<headlessServer>> newHeadlessServer(core::Context ctx, std::string root,
                                                                std::string dir,
                                                                const std::string& configPath);

// The program: flags, start-up, serving until interrupt or termination,
// shutdown. Returns the process exit code.
int Main(int argc, char** argv);

}  // namespace corvel::server
