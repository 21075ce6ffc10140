// Chat runs of the desktop: what a sent text becomes (a queued or steered
// message, a compaction or a new run), one worker thread per run driving
// the engine, its events pumped into the chat's transcript on the UI
// thread, the approval dialog, and the configuration every engine call gets.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/records.h"
#include "agent/shared_items.h"
#include "core/context.h"
#include "ui/shell/handoff_plan.h"

class QTimer;

namespace corvel::ui {

class DesktopRecord;
class EventPump;
class ModalSheet;
struct SavedChat;
struct Conversation;
struct ChatRun;

// The live turn of a run as the chat view keeps it: it applies the run's
// pumped batches in place of the controller's own bookkeeping and closes
// after the run's last flush.
class RunTurn {
 public:
  virtual ~RunTurn() = default;
  virtual void apply(std::vector<agent::Event>& batch) = 0;
  virtual void finish() = 0;
  // Shows the turn's activity (its chat's run state came on screen).
  virtual void applyActivity() = 0;
};

// What the chat view adds to runs; set once when it is installed.
struct RunViewHooks {
  // Makes the live turn of a run or compaction that starts.
  std::function<std::shared_ptr<RunTurn>(const std::shared_ptr<Conversation>&, const std::shared_ptr<ChatRun>&)>
      makeTurn;
  // An item was appended to a chat's transcript.
  std::function<void(Conversation&, int index)> itemAdded;
  // The chat on screen's run state was shown.
  std::function<void()> runShown;
  // Another chat (or the new-chat screen) came on screen: the transcript
  // shows its items again.
  std::function<void()> chatOpened;
};

// One open approval of a run: its sheet, identifier, title, preview and
// answer action (true: allow).
struct OpenApproval {
  ModalSheet* sheet = nullptr;
  std::string id, title, preview;
  std::function<void(bool)> answer;
};

// How an approval asked once for several waiters ended for one of them
// (RunController::askShared).
enum class SharedAnswer {
  Allowed,
  Denied,
  Ended,  // the run ended before the user answered
  Busy,   // the run waits on too many of them already: not asked
  NoRun,  // the chat has no run to ask in
};
struct SharedApproval;

// One run or compaction in progress.
struct ChatRun {
  core::Context ctx;
  std::function<void()> cancel;
  std::shared_ptr<EventPump> pump;
  bool compaction = false;
  bool yolo = false;  // runs in "yolo" mode: every approval passes
  // What the run is doing, as the activity row shows it ("wait", "think",
  // "write", "call", "compact", "approval").
  std::string activity;
  // The assistant item being streamed into (-1: none) and the tool items
  // by call identifier.
  int streaming = -1;
  std::map<std::string, int> calls;
  // The open approvals, oldest first.
  std::vector<OpenApproval> approvals;
  // The approvals asked once for several waiters, by key: open ones and
  // those answered in this run.
  std::map<std::string, std::shared_ptr<SharedApproval>> shared;
  // The open questions: their sheet, request and answer action (nullopt:
  // closed without answers).
  ModalSheet* questions = nullptr;
  std::string questionID;
  std::vector<agent::Question> questionList;
  std::function<void(std::optional<agent::TextMap>)> answerQuestions;
  std::chrono::steady_clock::time_point started;
  // The chat view's live turn, when the chat view is installed.
  std::shared_ptr<RunTurn> turn;
};

// The live side of one chat: its history and transcript (taken over from
// the saved record on first use and shared with every snapshot), its
// per-run objects, its queue and steer lists and its run.
struct Conversation {
  std::string ID;
  // Shared, never changed in place: a change puts a new list in its place
  // (AppendHistory), so that a snapshot or a worker keeps the one it took.
  agent::History History = agent::EmptyHistory();
  // Changed on the UI thread only; a snapshot shares it until then.
  agent::SharedItems Items;
  std::shared_ptr<agent::TodoState> todo;
  std::shared_ptr<agent::BackgroundTasks> tasks;
  std::shared_ptr<agent::ContextCache> cache;
  std::shared_ptr<agent::PermissionGrants> grants;
  std::shared_ptr<agent::ReviewSession> review;
  std::shared_ptr<ChatRun> run;
  std::vector<agent::Message> queue;
  std::vector<agent::Message> steer;
  std::size_t taskCount = 0;
  // The handoff chosen in the dialog, taken by the chat's next run.
  std::optional<PendingHandoff> handoff;
};

// A chat run's identity: provider, connection, profile and model (no model
// for Claude Code, whose models never count as a change).
agent::RunIdentity RunIdentityOf(const agent::Config& cfg);
// The approval mode a chat runs with: "auto" only for "openai" and
// "claudecode"; the others get "approval" in its place.
std::string EffectiveApprovalMode(std::string_view mode, std::string_view provider);
// The first 36 characters of the text with white-space runs as one blank;
// "[image]" when that is empty.
std::string ChatTitle(std::string_view content);
// Whether a sent text asks for a compaction, and its instructions.
std::optional<std::string> CompactRequest(std::string_view text);

class RunController : public QObject {
  Q_OBJECT
 public:
  explicit RunController(DesktopRecord& ui);
  ~RunController() override;

  // The live record of a chat (made on first use from the saved one).
  std::shared_ptr<Conversation> conversation(const SavedChat& chat);
  std::shared_ptr<Conversation> conversation(const std::string& id) const;
  SavedChat* savedChat(const std::string& id);
  // The chat on screen's live record, or null on the new-chat screen.
  std::shared_ptr<Conversation> currentChat();

  // The composer's send and steer actions.
  void submit();
  void steerNow();
  std::optional<agent::Message> promptMessage();
  std::string notReady();
  bool ready();
  void startWithID(const std::string& itemID, agent::Message message);
  // chatID empty: a new chat made from `cfg`.
  void startIn(const std::string& chatID, const std::string& itemID, agent::Message message);
  void wake(const std::shared_ptr<Conversation>& chat, agent::Message message);
  // The footer's stop control: cancels the chat on screen's run.
  void stopCurrent();

  void beginRun(const std::shared_ptr<Conversation>& chat, const std::shared_ptr<ChatRun>& run);
  void runStarted(const std::shared_ptr<Conversation>& chat, const std::shared_ptr<ChatRun>& run);
  void runEnded(const std::shared_ptr<Conversation>& chat, const std::string& state);
  void syncRun();

  agent::Config runConfig(const std::string& chatID);
  // The chat's handler of the agent's browser tools (the side panel's
  // browser package sets it); unset: runs have no browser tools.
  std::function<agent::PanelToolHandler(const std::string& chatID)> browserTools;

  // The chat view's hooks (see RunViewHooks).
  RunViewHooks view;

  // The shell's parts that runs reach (the desktop sets them; unset ones
  // are skipped): the sidebar's chat list after a run starts or ends, the
  // side panel when a new chat takes the new-chat screen's tabs and when a
  // chat's background commands change (`tasksGrew`: more than ever seen),
  // and each chat's terminal and computer-use tools.
  struct Parts {
    std::function<void()> chatsChanged;
    std::function<void(const std::string& chatID)> chatAdopted;
    std::function<void(const std::string& chatID)> tasksGrew;
    std::function<void(const std::string& chatID)> tasksChanged;
    std::function<agent::PanelToolHandler(const std::string& chatID)> terminalTools;
    std::function<agent::PanelToolHandler(const std::string& chatID)> computerTools;
  };
  Parts parts;

  void compactChat(const std::string& instructions);
  // Shows the approval dialog for a request {id, title, preview} of the
  // chat's run. The answer goes to `reply` when given, else to the engine.
  ModalSheet* showApproval(const std::shared_ptr<Conversation>& chat, const agent::TextMap& request,
                           std::function<void(bool allow)> reply = {});
  // Asks the user once in the chat's run about `key` for every waiter that
  // wants it, on the UI thread: `done` gets the answer, on the UI thread
  // and maybe at once: the user's; the one given in this run before; Ended
  // when the run ends first; Busy (not asked) while the run has
  // kMaxSharedOpen of them open; NoRun when the chat has no run. A waiter
  // whose context ends is not answered; an approval no waiter wants any
  // more is withdrawn, its sheet closed.
  static constexpr int kMaxSharedOpen = 3;
  void askShared(const std::string& chatID, const std::string& key, const std::string& title,
                 const std::string& preview, const core::Context& waiter, std::function<void(SharedAnswer)> done);

  // Shutdown: cancels every run, waits up to `limit` for the workers, then
  // applies what their pumps still hold (no end items are added).
  void shutdown(std::chrono::milliseconds limit);
  // Puts the live histories, transcripts and TODO lists into the saved
  // records of a snapshot (the lists shared, not copied).
  void writeBack(std::vector<SavedChat>& chats) const;
  // Waits until no worker runs (tests).
  bool waitIdle(std::chrono::milliseconds limit);

  // The chat view's hooks: `queueChanged` after the run state on screen was
  // shown and after a run took queued or steering messages; `eventsSeen`
  // with each batch of a run's events before it is applied.
  std::function<void()> queueChanged;
  std::function<void(const Conversation&, const std::vector<agent::Event>&)> eventsSeen;
  // The chat view's dialogs. askHandoff plans a handoff for the chat and
  // asks the user, calling `done` once a choice is stored (unset: runs
  // apply the recommended handoff unasked); showQuestions opens the sheet
  // for a run's questions (unset: they wait for Answer).
  std::function<void(const std::shared_ptr<Conversation>&, std::function<void()> done)> askHandoff;
  std::function<void(const std::shared_ptr<Conversation>&, const agent::QuestionRequest&)> showQuestions;

 private:
  void applyEvents(const std::shared_ptr<Conversation>& chat, const std::shared_ptr<ChatRun>& run,
                   std::vector<agent::Event>& batch);
  int addItem(Conversation& chat, agent::ChatItem item);
  void startWorker(std::function<void()> fn);
  void finishWorker(std::uint64_t id);
  bool isCurrent(const Conversation& chat) const;
  void addSharedWaiter(const std::shared_ptr<SharedApproval>& approval, const std::weak_ptr<ChatRun>& run,
                       const std::string& key, const core::Context& waiter, std::function<void(SharedAnswer)> done);
  // A waiter's context ended: the approval is withdrawn when none is left.
  void sharedWaiterGone(const std::weak_ptr<SharedApproval>& approval, const std::weak_ptr<ChatRun>& run,
                        const std::string& key);

  DesktopRecord& ui_;
  std::map<std::string, std::shared_ptr<Conversation>> live_;
  QTimer* settled_ = nullptr;

  // The workers: started here, each marks itself finished, joined by the
  // next start, by waitIdle and by the destructor.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t nextWorker_ = 0;
  void joinFinished();
};

}  // namespace corvel::ui
