/*
 * Carries a chat message from the composer, the queue or a finished background task into an agent
 * run, and brings the run's results back into the chat. Starting a run records the message, builds
 * a config and hands both to a worker thread. The engine's events return in batches through the
 * run's pump, and the worker posts the end of the run as a queued call that flushes the pump
 * before it closes the run. Chat records belong to the UI thread, so workers reach them through
 * onUI or posted calls; the mutex covers just the worker table. Approvals and questions live on
 * the run, so that ending it can answer whatever is still open.
 */
#include "ui/shell/runs.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <stop_token>
#include <utility>

#include "agent/app.h"
#include "agent/attachments.h"
#include "agent/auto_review.h"
#include "agent/background_tasks.h"
#include "agent/context_cache.h"
#include "agent/permissions.h"
#include "agent/todo_state.h"
#include "core/core.h"
#include "core/text.h"
#include "platform/devlog.h"
#include "ui/kit/brand.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/layout.h"
#include "ui/shell/modal.h"
#include "ui/shell/tasks.h"

namespace corvel::ui {

// An approval asked once for several waiters (askShared): the waiters and,
// once there is one, the answer. UI thread; only the waiters' end watches
// run elsewhere, and they only post.
struct SharedApproval {
  struct Waiter {
    // Checked before the answer is delivered: a waiter whose context has ended is skipped, not
    // called.
    core::Context life;
    std::function<void(SharedAnswer)> done;
    // Held by pointer because a stop_callback can be neither copied nor moved, while waiters move
    // between vectors. Destroying it unregisters the end watch.
    std::unique_ptr<std::stop_callback<std::function<void()>>> gone;
  };
  std::vector<Waiter> waiters;
  // Empty while the question is open. Once set it stays, and askShared gives it at once to later
  // callers with the same key during the run.
  std::optional<SharedAnswer> answer;
  // Null until showApproval has returned, so users of it check first.
  ModalSheet* sheet = nullptr;

  // Sets the answer and hands it to every waiter still waiting.
  void settle(SharedAnswer a) {
    // The answer is stored and the waiters are moved out before any callback runs. A callback that
    // asks again with the same key then finds the answer, instead of adding to a vector that is
    // being walked.
    answer = a;
    std::vector<Waiter> now = std::move(waiters);
    waiters.clear();
    for (Waiter& w : now) {
      if (!w.life.Done()) w.done(a);
    }
  }
};

agent::RunIdentity RunIdentityOf(const agent::Config& cfg) {
  agent::RunIdentity id{cfg.Provider, cfg.ConnectionID, cfg.AuthProfile, cfg.Model};
  // Two configs for this provider that differ in the model alone give the same identity, so a
  // changed model does not count as a different one.
  if (cfg.Provider == "claudecode") id.Model.clear();
  return id;
}

// The mode "auto" holds for two providers and falls back to asking elsewhere: "auto" with "openai"
// stays "auto", with another name it becomes "approval". Other modes, such as "yolo", pass through
// unchanged.
std::string EffectiveApprovalMode(std::string_view mode, std::string_view provider) {
  if (mode == "auto" && provider != "openai" && provider != "claudecode") return "approval";
  return std::string(mode);
}

// Joins the words with single blanks and cuts the result to 36 characters: "  fix\n the  bug "
// becomes "fix the bug". Text without a single word gives "[image]".
std::string ChatTitle(std::string_view content) {
  std::string joined;
  std::size_t i = 0;
  // Takes an unsigned char so that UTF-8 bytes above 0x7F compare as large values and are never
  // taken for blanks.
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < content.size()) {
    while (i < content.size() && space(static_cast<unsigned char>(content[i]))) ++i;
    std::size_t start = i;
    while (i < content.size() && !space(static_cast<unsigned char>(content[i]))) ++i;
    if (i > start) {
      if (!joined.empty()) joined += ' ';
      joined.append(content.substr(start, i - start));
    }
    // 36 characters take at most 144 bytes: the rest of a long message
    // cannot reach the title.
    if (joined.size() >= 36 * 4) break;
  }
  // The first 36 characters, not bytes.
  std::size_t chars = 0, cut = 0;
  while (cut < joined.size() && chars < 36) {
    unsigned char c = static_cast<unsigned char>(joined[cut]);
    // The lead byte tells the length of a UTF-8 sequence: 0x41 advances 1 byte, 0xC3 advances 2,
    // 0xE2 advances 3, 0xF0 advances 4. Stepping this way means the cut falls between characters
    // of well-formed text.
    cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  // A sequence broken off at the end can push cut past the text: a lone 0xE2 as the fifth byte
  // gives 4 + 3 = 7. Without the minimum, resize would pad the title with zero bytes.
  joined.resize(std::min(cut, joined.size()));
  // A cut right after a word leaves no blank at the end.
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined.empty() ? "[image]" : joined;
}

// An empty string and no value mean different things here: "/compact" asks for compaction without
// instructions, while "/compactor" is ordinary text and gives nullopt. "/compact  keep names"
// gives "keep names", as the prefix with its blank is 9 characters and the rest is trimmed.
std::optional<std::string> CompactRequest(std::string_view text) {
  if (text == "/compact") return std::string();
  if (text.starts_with("/compact ")) return std::string(core::TrimSpace(text.substr(9)));
  return std::nullopt;
}

namespace {

// Converts by writing the value out as text and parsing it again, so the cost grows with the size
// of the value.
core::Json ToJson(const core::OrderedJson& j) { return core::Json::parse(j.dump()); }

// A missing key and an empty value look the same to the caller.
std::string Get(const agent::TextMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

RunController::RunController(DesktopRecord& ui) : QObject(&ui), ui_(ui) {
  settled_ = new QTimer(this);
  settled_->setSingleShot(true);
  settled_->setInterval(1600);
  connect(settled_, &QTimer::timeout, this, [this] {
    auto chat = currentChat();
    // If the chat now on screen has a run, the activity line belongs to that run and must stay.
    if (chat && chat->run) return;
    if (ui_.inlineRow) ui_.showActivityLine(false);
    if (ui_.workMark) ui_.workMark->setState("brand");
  });
}

// Cancels the runs first, then waits without a time limit for their threads, since the workers use
// this object until their last step.
RunController::~RunController() {
  for (auto& [id, chat] : live_) {
    if (chat->run) chat->run->ctx.Cancel();
  }
  std::map<std::uint64_t, std::thread> threads;
  {
    // The table is emptied under the lock, but the joins come after it is released: a worker ends
    // by taking the same mutex in finishWorker, so joining with it held would deadlock.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& [id, t] : threads) t.join();
}

// --- Workers ----------------------------------------------------------------------

void RunController::startWorker(std::function<void()> fn) {
  // Reaps the threads that have ended, so the table does not grow with each run. The lock below is
  // held until the new thread is in the table: a worker that ends at once must wait in
  // finishWorker, so its id cannot be reported before joinFinished can find it.
  joinFinished();
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextWorker_++;
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
    fn();
    finishWorker(id);
  }));
}

// Runs on the worker itself. A thread cannot join itself, so it only leaves its id for
// joinFinished to pick up on another thread.
void RunController::finishWorker(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    finished_.push_back(id);
  }
  cv_.notify_all();
}

// Moves the ended threads out under the lock and joins them outside it. Their ids are recorded as
// the last locked step, so each join waits just for a notify and a return.
void RunController::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (auto id : finished_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

// Waits until as many workers have reported their end as there are in the table: with three
// started and two reported it goes on waiting, with none started it returns true at once. On a
// timeout it returns false, and the threads still running stay in the table.
bool RunController::waitIdle(std::chrono::milliseconds limit) {
  bool idle;
  {
    std::unique_lock lock(mu_);
    idle = cv_.wait_for(lock, limit, [this] { return finished_.size() == threads_.size(); });
  }
  joinFinished();
  return idle;
}

// --- Chats ----------------------------------------------------------------------------

std::shared_ptr<Conversation> RunController::conversation(const SavedChat& saved) {
  // The first call for a chat builds its live record and later calls return the same one, so all
  // callers share one run, one queue and one item list.
  if (auto it = live_.find(saved.ID); it != live_.end()) return it->second;
  auto chat = std::make_shared<Conversation>();
  chat->ID = saved.ID;
  // The lists move to the live record, which snapshots read from now on:
  // the saved record keeps no second reference that would make the first
  // change copy them.
  if (SavedChat* own = savedChat(saved.ID); own == &saved) {
    chat->History = std::exchange(own->History, agent::EmptyHistory());
    chat->Items = std::exchange(own->Items, agent::SharedItems());
  } else {
    // The caller passed a record that is not the one in the chat list, such as a copy. It is const
    // and stays as it is; the live record shares its lists.
    chat->History = saved.History;
    chat->Items = saved.Items;
  }
  // Without the saved key the pointer stays null, and runConfig creates an empty object when the
  // chat is first prepared for a run. The context cache below works the same way.
  if (auto it = saved.Rest.find("todo"); it != saved.Rest.end()) {
    chat->todo = std::make_shared<agent::TodoState>();
    (void)chat->todo->UnmarshalJSON(it->dump());
  }
  if (auto it = saved.Rest.find("contextCache"); it != saved.Rest.end()) {
    chat->cache = std::make_shared<agent::ContextCache>();
    (void)chat->cache->UnmarshalJSON(ToJson(*it));
  }
  live_[saved.ID] = chat;
  return chat;
}

// Only looks up, unlike the overload that takes a saved record: a chat that has no live record yet
// gives null.
std::shared_ptr<Conversation> RunController::conversation(const std::string& id) const {
  auto it = live_.find(id);
  return it == live_.end() ? nullptr : it->second;
}

// The result points into the chat list. Look it up again after the list may have changed, for
// example through the insertion in startIn.
SavedChat* RunController::savedChat(const std::string& id) {
  for (auto& c : ui_.chats) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

// Returns null when no chat is selected or the index lies past the list. Otherwise it may create
// the live record, which moves the history out of the saved one.
std::shared_ptr<Conversation> RunController::currentChat() {
  if (!ui_.current || *ui_.current >= ui_.chats.size()) return nullptr;
  return conversation(ui_.chats[*ui_.current]);
}

// Compares ids without building a live record, so it can be asked from const code at no cost.
bool RunController::isCurrent(const Conversation& chat) const {
  return ui_.current && *ui_.current < ui_.chats.size() && ui_.chats[*ui_.current].ID == chat.ID;
}

// The live records took over the histories and items, so the saved ones in the list may be empty.
// Call this on a list before it is stored; chats that were never made live keep what they have.
void RunController::writeBack(std::vector<SavedChat>& chats) const {
  for (auto& saved : chats) {
    auto it = live_.find(saved.ID);
    if (it == live_.end()) continue;
    const Conversation& chat = *it->second;
    saved.History = chat.History;
    saved.Items = chat.Items;
    if (chat.todo) saved.Rest["todo"] = core::OrderedJson::parse(chat.todo->MarshalJSON());
    if (chat.cache) saved.Rest["contextCache"] = chat.cache->MarshalJSON();
  }
}

// The returned index serves as a handle: applyEvents keeps it to fill in streamed text and tool
// results later. That works as long as items are appended and not inserted or removed during a
// run. The view is told after the item is in the list, so it can read it by index.
int RunController::addItem(Conversation& chat, agent::ChatItem item) {
  if (item.ID.empty()) item.ID = core::Identifier().substr(0, 16);
  chat.Items.push_back(std::move(item));
  const int index = static_cast<int>(chat.Items.size()) - 1;
  if (view.itemAdded) view.itemAdded(chat, index);
  ui_.phoneItem(chat.ID, index);
  return index;
}

// --- Sending ------------------------------------------------------------------------------

std::optional<agent::Message> RunController::promptMessage() {
  // Trimming only decides whether there is something to send; the message keeps the text as typed.
  // The composer is cleared as part of taking the message, so call this once it is certain the
  // message will be used.
  if (!ui_.prompt) return std::nullopt;
  const std::string typed = ui_.prompt->toPlainText().toStdString();
  if (core::TrimSpace(typed).empty()) return std::nullopt;
  ui_.prompt->clear();
  agent::Message m;
  m.Role = "user";
  m.Content = typed;
  return m;
}

// With text, sends it, or queues it while a run is active; with an empty composer, sends the
// oldest queued message. The handoff question comes first and is skipped when there is nothing to
// send at all.
void RunController::submit() {
  const std::string text(core::TrimSpace(ui_.prompt ? ui_.prompt->toPlainText().toStdString() : std::string()));
  auto chat = currentChat();
  // A chat bound for another connection or model asks how its conversation
  // is carried over before anything is sent; the choice repeats the send.
  if (chat && !chat->handoff && askHandoff && (!text.empty() || !chat->queue.empty()) &&
      HandoffNeeded(runConfig(chat->ID), *chat->History)) {
    askHandoff(chat, [this] { submit(); });
    return;
  }
  if (chat && chat->run) {
    // Waits in the queue, from which the active run takes messages one at a time through its
    // inbox. steerNow uses the steer list instead.
    if (auto m = promptMessage()) chat->queue.push_back(std::move(*m));
    return;
  }
  agent::Message message;
  if (!text.empty()) {
    // For this provider "/compact" is not handled here and goes out as an ordinary message.
    if (ui_.cfg.Provider != "claudecode") {
      if (auto instructions = CompactRequest(text)) {
        ui_.prompt->clear();
        compactChat(*instructions);
        return;
      }
    }
    // Checked before promptMessage, which clears the composer: a refused send leaves the typed
    // text in place.
    if (!ready()) return;
    auto m = promptMessage();
    if (!m) return;
    message = std::move(*m);
  } else {
    if (!chat || chat->queue.empty()) return;
    // Taken off the queue before the readiness check in startWithID, which puts it back at the
    // front if the check fails.
    message = std::move(chat->queue.front());
    chat->queue.erase(chat->queue.begin());
  }
  startWithID("", std::move(message));
}

// With an active run the message goes to the steer list, which the run's inbox empties in one go.
// Without one this is a normal send.
void RunController::steerNow() {
  auto chat = currentChat();
  if (chat && chat->run) {
    if (auto m = promptMessage()) chat->steer.push_back(std::move(*m));
    return;
  }
  submit();
}

// Gives the reason why a run cannot start, or an empty string when it can. It also has an effect:
// the resolved workspace path replaces the configured one, so runs started afterwards use the
// resolved form.
std::string RunController::notReady() {
  if (ui_.modelsLoading) return "The models are still loading.";
  if (ui_.cfg.Model.empty()) return "Choose a connection and a model.";
  auto ws = agent::ResolveWorkspace(ui_.cfg.Workspace);
  if (!ws) return ws.error().Message();
  ui_.cfg.Workspace = *ws;
  return {};
}

bool RunController::ready() {
  std::string why = notReady();
  if (why.empty()) return true;
  ui_.notice("Not ready", QString::fromStdString(why));
  return false;
}

// An empty chat id makes startIn create a chat. An empty item id makes addItem generate one.
void RunController::startWithID(const std::string& itemID, agent::Message message) {
  if (ready()) {
    auto chat = currentChat();
    startIn(chat ? chat->ID : std::string(), itemID, std::move(message));
    return;
  }
  // Back at the front, not the end, so a message that submit took from the queue keeps its turn.
  if (auto chat = currentChat()) chat->queue.insert(chat->queue.begin(), std::move(message));
}

// Works in a fixed order: find or create the chat, show the message, build the run and its config,
// register the run, then start the worker. Steps up to the worker happen on the UI thread; an id
// that is no longer in the chat list starts nothing.
void RunController::startIn(const std::string& chatID, const std::string& itemID, agent::Message message) {
  std::shared_ptr<Conversation> chat;
  if (chatID.empty()) {
    // The config of the screen may still carry the session and identity of another chat. Both are
    // cleared before it is copied, so the new chat starts without them.
    ui_.cfg.Session.clear();
    ui_.cfg.RanWith.reset();
    SavedChat saved;
    saved.ID = core::Identifier().substr(0, 16);
    saved.Title = ChatTitle(message.Content);
    saved.Config = ui_.cfg;
    ui_.chats.insert(ui_.chats.begin(), saved);
    ui_.current = 0;
    // Passes the element in the list, not the local copy: conversation compares addresses and
    // moves the lists only out of the list's own record.
    chat = conversation(ui_.chats.front());
    if (parts.chatAdopted) parts.chatAdopted(saved.ID);
  } else {
    SavedChat* saved = savedChat(chatID);
    if (!saved) return;
    chat = conversation(*saved);
  }
  if (isCurrent(*chat)) {
    ui_.showTranscript(true);
    ui_.followTail = true;
  }
  agent::ChatItem item;
  item.ID = itemID;
  // Internal messages, such as the wake message of a background task, appear as a short note
  // instead of as something the user wrote.
  if (message.Internal) {
    item.Kind = "note";
    item.Text = agent::WakeSummary(message);
  } else {
    item.Kind = "user";
    item.Text = message.Content;
    item.Images = message.Images;
  }
  // Added before the run begins, so the message stands above the items the run produces.
  addItem(*chat, std::move(item));
  ui_.updateHeader();

  auto run = std::make_shared<ChatRun>();
  // A child of the root context: ending the root ends the run, while stopping this run leaves the
  // others alone.
  run->ctx = ui_.ctx.WithCancel();
  core::Context runCtx = run->ctx;
  // Captures the context and not the run. A function stored in the run that held the run would
  // keep it alive forever.
  run->cancel = [runCtx] { runCtx.Cancel(); };
  agent::Config cfg = runConfig(chat->ID);
  // The history before the new message. The worker copies it for the
  // engine on its own thread and hands the chat its copy with the message
  // (a long history is neither copied nor freed here).
  agent::History shared = chat->History;
  // The handoff the user chose, or the plan's recommendation when the chat
  // moved since its last run and nobody was asked (wake and queued sends).
  std::optional<PendingHandoff> handoff = std::move(chat->handoff);
  // Moving from an optional leaves it engaged, so it must be reset. Otherwise submit would take
  // the used choice for a new one and not ask again.
  chat->handoff.reset();
  if (!handoff) {
    if (const SavedChat* saved = savedChat(chat->ID); saved && HandoffNeeded(cfg, *shared)) {
      handoff = planHandoff(ui_, *saved, cfg, *shared, *chat->Items, false);
    }
  }
  // Set before beginRun, which shows this text through runStarted and syncRun.
  run->activity = "wait";
  beginRun(chat, run);
  std::weak_ptr<Conversation> weakChat = chat;

  agent::Inbox inbox;
  // Swaps out the whole steer list in one step, so messages steered since the last call arrive
  // together and in order. The list belongs to the UI thread, hence onUI.
  inbox.Steer = [this, weakChat, runCtx] {
    std::vector<agent::Message> out;
    onUI(runCtx, this, [&] {
      if (auto c = weakChat.lock()) {
        out.swap(c->steer);
        if (!out.empty()) ui_.phoneMeta(c->ID);
      }
      if (!out.empty() && queueChanged) queueChanged();
    });
    return out;
  };
  // Takes one message per call: with A and B queued, the first call gives A and the second gives
  // B. An empty queue gives nullopt.
  inbox.Next = [this, weakChat, runCtx]() -> std::optional<agent::Message> {
    std::optional<agent::Message> out;
    onUI(runCtx, this, [&] {
      auto c = weakChat.lock();
      if (!c || c->queue.empty()) return;
      out = std::move(c->queue.front());
      c->queue.erase(c->queue.begin());
      ui_.phoneMeta(c->ID);
      if (queueChanged) queueChanged();
    });
    return out;
  };

  agent::Emitter emitter = run->pump->Emitter();
  // The worker holds the chat and the run by shared pointer, and so does the end it posts, so both
  // outlive the engine's work even if the chat leaves the list meanwhile.
  startWorker([this, chat, run, cfg = std::move(cfg), shared = std::move(shared), inbox = std::move(inbox),
               emitter, handoff = std::move(handoff), message = std::move(message)]() mutable {
    std::vector<agent::Message> history = *shared;
    {
      // The chat's history gains the message even when the run is stopped
      // before the engine starts; one put in its place meanwhile stays.
      auto appended = std::make_shared<std::vector<agent::Message>>();
      // Room for one more than the history, so that adding the message does not reallocate and
      // move a long list again.
      appended->reserve(history.size() + 1);
      *appended = history;
      appended->push_back(message);
      QMetaObject::invokeMethod(
          this,
          [chat, before = std::move(shared), appended = agent::History(std::move(appended))]() mutable {
            // Compares pointers, not contents: if the chat still holds the very history the run
            // started from, it gets the longer one. A history installed in the meantime is a
            // different object and is kept.
            if (chat->History == before) Tasks::dropLater(std::exchange(chat->History, std::move(appended)));
            Tasks::dropLater(std::move(before));
          },
          Qt::QueuedConnection);
    }
    core::Status result;
    if (handoff) {
      // The handoff works on the history without the new message, which is added behind the
      // converted history afterwards. If it fails, the error becomes the run's result and the
      // engine is not started.
      auto applied = ui_.backend.ApplyHandoff(run->ctx, handoff->previous, history, emitter, cfg, handoff->choice,
                                              std::move(handoff->plan));
      if (applied) {
        history = std::move(applied->History);
        history.push_back(std::move(message));
        cfg.HandoffSummary = std::move(applied->Summary);
        cfg.HandoffApplied = true;
        auto replaced = std::make_shared<const std::vector<agent::Message>>(history);
        onUI(run->ctx, this, [&] { Tasks::dropLater(std::exchange(chat->History, std::move(replaced))); });
        emitter("context_note", std::move(applied->Note));
      } else {
        result = core::Unexpected(applied.error());
      }
    } else {
      history.push_back(std::move(message));
    }
    if (result) {
      // Taken here because cfg is moved into Run below. Recording it on the saved chat before the
      // engine starts means a run that is stopped or fails counts as the last one too.
      const agent::RunIdentity identity = RunIdentityOf(cfg);
      onUI(run->ctx, this, [&] {
        if (SavedChat* saved = savedChat(chat->ID)) saved->Config.RanWith = identity;
      });
      result = ui_.backend.Run(run->ctx, std::move(cfg), std::move(history), std::move(inbox), emitter);
    }
    // Must be read before the Cancel at the end of this worker, or each failed run would look
    // stopped by the user. A context that ended for another reason than cancellation does not
    // count as stopped, so its own error text is shown.
    const bool stopped = run->ctx.Err().has_value() && run->ctx.Err()->Is(core::ErrorKind::Canceled);
    QMetaObject::invokeMethod(
        this,
        [this, chat, run, result, stopped] {
          // Events still held by the pump must land before the closing item and before runEnded
          // clears the run; otherwise the last text would follow the end or miss its run.
          run->pump->Flush();
          if (ui_.ctx.Done()) return;
          if (run->turn) run->turn->finish();
          if (!result) {
            addItem(*chat, agent::ChatItem{.Kind = "error",
                                           .Text = stopped ? std::string("Response stopped.") : result.error().Message()});
            // Failures and user stops share the state "stopped"; the item added above tells them
            // apart.
            runEnded(chat, "stopped");
          } else {
            runEnded(chat, "done");
          }
        },
        Qt::QueuedConnection);
    // From here askShared answers NoRun for this run, even while the posted end is still waiting
    // to clear it.
    run->ctx.Cancel();
  });
}

// Delivers a background task's message by the chat's state: into the steer list of an active run,
// into the queue while models load, otherwise as a new run.
void RunController::wake(const std::shared_ptr<Conversation>& chat, agent::Message message) {
  // The message arrives through a posted call, so things may have changed since: it is dropped
  // when the program is closing, the live record is no longer this one, or the chat has left the
  // list.
  if (ui_.ctx.Done() || conversation(chat->ID) != chat || !savedChat(chat->ID)) return;
  if (chat->run) {
    chat->steer.push_back(std::move(message));
  } else if (ui_.modelsLoading) {
    chat->queue.push_back(std::move(message));
  } else {
    startIn(chat->ID, "", std::move(message));
  }
}

// Only requests the stop. The chat keeps its run, and the controls stay as they are, until the
// worker has ended and its posted end reaches runEnded.
void RunController::stopCurrent() {
  if (auto chat = currentChat(); chat && chat->run) chat->run->cancel();
}

// --- Bookkeeping --------------------------------------------------------------------------

// The run's events reach its live turn on screen (or the chat's items), and
// the run counts as started.
void RunController::beginRun(const std::shared_ptr<Conversation>& chat, const std::shared_ptr<ChatRun>& run) {
  // The run owns the pump and the pump owns the callback, so strong pointers here would form a
  // cycle that is never freed.
  std::weak_ptr<Conversation> weakChat = chat;
  std::weak_ptr<ChatRun> weakRun = run;
  run->pump = EventPump::Make(this, [this, weakChat, weakRun](std::vector<agent::Event>& batch) {
    auto c = weakChat.lock();
    auto r = weakRun.lock();
    // Decided for each batch: with a live turn the batch goes to it, without one it goes into the
    // items. applyEvents calls eventsSeen itself, so either path reports a batch once.
    if (c && r && r->turn) {
      // The composer's context ring and plan usage follow the run as well.
      if (eventsSeen) eventsSeen(*c, batch);
      r->turn->apply(batch);
    } else if (c && r) {
      applyEvents(c, r, batch);
    }
  });
  // The turn is made before runStarted, so the run already has its view when the screen is brought
  // in line with it.
  if (view.makeTurn) run->turn = view.makeTurn(chat, run);
  runStarted(chat, run);
}

// Setting chat->run is what makes submit, steerNow and wake treat the chat as busy. It comes
// before the notifications, so listeners that look at the chat already see the run.
void RunController::runStarted(const std::shared_ptr<Conversation>& chat, const std::shared_ptr<ChatRun>& run) {
  const SavedChat* saved = savedChat(chat->ID);
  const agent::Config& c = saved ? saved->Config : ui_.cfg;
  std::string mode = ui_.approvalMode;
  if (mode == "auto" && c.Provider != "openai" && c.Provider != "claudecode") mode = "approval";
  platform::Devf("run", "start {} [{}]: {} {}, effort {}, approval {}, session {}, on screen {}",
                 core::Quote(saved ? saved->Title : ""), chat->ID, c.Provider, c.Model, core::Quote(c.Effort),
                 core::Quote(mode), core::Quote(c.Session), isCurrent(*chat));
  run->started = std::chrono::steady_clock::now();
  // Taken once, at the start: changing the approval mode later does not alter this flag for a run
  // under way.
  run->yolo = mode == "yolo";
  chat->run = run;
  ui_.phoneMeta(chat->ID);
  if (parts.chatsChanged) parts.chatsChanged();
  if (isCurrent(*chat)) syncRun();
}

// Clears the run, answers what still waits on it, saves, and updates the screen only if the chat
// is shown. The state is "done" or "stopped".
void RunController::runEnded(const std::shared_ptr<Conversation>& chat, const std::string& state) {
  const SavedChat* saved = savedChat(chat->ID);
  // The run leaves the chat before any callback below fires, while the local pointer keeps it
  // alive. A waiter that asks again from its callback then gets NoRun and cannot change the map
  // being walked.
  std::shared_ptr<ChatRun> run = std::move(chat->run);
  chat->run.reset();
  if (run) {
    platform::Devf("run", "end {} [{}]: {} after {}, on screen {}", core::Quote(saved ? saved->Title : ""), chat->ID,
                   state,
                   core::DurationText(std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - run->started)),
                   isCurrent(*chat));
    // Whoever waits on the run's approvals is answered; then their sheets
    // close, which denies what the engine still waits for.
    for (auto& [key, approval] : run->shared) {
      // Settled before the sheets close, so waiters hear Ended. The denial that a closing sheet
      // sends finds the answer already set and is ignored.
      if (!approval->answer) approval->settle(SharedAnswer::Ended);
    }
    // The sheet pointers are copied first, so the loop does not depend on the approvals list while
    // dismissal handlers run.
    std::vector<ModalSheet*> sheets;
    for (const OpenApproval& a : run->approvals) sheets.push_back(a.sheet);
    for (ModalSheet* sheet : sheets) sheet->dismiss();
    // An open question sheet is closed; without one, a question recorded by applyEvents is
    // answered with nothing directly, so it does not stay open after the run.
    if (run->questions) {
      run->questions->dismiss();
    } else if (!run->questionID.empty()) {
      ui_.backend.Answer(run->questionID, std::nullopt);
    }
  }
  if (state == "done") ui_.notifyUser(saved, "Done.");
  ui_.phoneMeta(chat->ID);
  ui_.save();
  if (parts.chatsChanged) parts.chatsChanged();
  // What follows touches widgets that show the current chat. A run that ends in the background
  // must not change them.
  if (!isCurrent(*chat)) return;
  // Comes before the closing state is shown, because syncRun stops the timer, resets the mark and
  // hides the activity line.
  syncRun();
  if (ui_.workMark) ui_.workMark->setState(state);
  if (ui_.thinkLabel) ui_.thinkLabel->SetText(state == "done" ? "Done" : "Stopped");
  if (ui_.inlineRow) ui_.showActivityLine(true);
  settled_->start();
  // The keyboard returns to the composer unless a sheet is open in the window, which would lose
  // the focus to it.
  if (ui_.prompt && ui_.window && ui_.window->findChildren<kit::Sheet*>().isEmpty()) ui_.prompt->setFocus();
}

// Brings send, stop and the activity line in line with the chat on screen. The timer is stopped
// first, so a closing line from an earlier run cannot reset the display later.
void RunController::syncRun() {
  settled_->stop();
  auto chat = currentChat();
  const bool running = chat && chat->run;
  if (ui_.send) ui_.send->setVisible(!running);
  if (ui_.stop) ui_.stop->setVisible(running);
  if (ui_.inlineRow) ui_.showActivityLine(running);
  if (running) {
    if (ui_.mark) ui_.mark->stop();
    if (ui_.thinkLabel) ui_.thinkLabel->SetText(QString::fromStdString(chat->run->activity));
  } else if (ui_.workMark) {
    ui_.workMark->setState("brand");
  }
  if (view.runShown) view.runShown();
  if (queueChanged) queueChanged();
}

// --- Events into the transcript ------------------------------------------------------------

void RunController::applyEvents(const std::shared_ptr<Conversation>& chat, const std::shared_ptr<ChatRun>& run,
                                std::vector<agent::Event>& batch) {
  // Records a batch in the chat's items when the run has no live turn. An event takes effect only
  // if its value has the type its kind needs; std::get_if gives null for another type, and the
  // event is passed over.
  if (eventsSeen) eventsSeen(*chat, batch);
  for (agent::Event& e : batch) {
    const std::string& kind = e.kind;
    const auto* text = std::get_if<std::string>(&e.value);
    const auto* outcome = std::get_if<agent::ToolOutcome>(&e.value);
    if ((kind == "note" || kind == "context_note") && text) {
      addItem(*chat, agent::ChatItem{.Kind = "note", .Text = *text});
    } else if (kind == "delta" && text) {
      // streaming is the index of the item being written, or negative when none is open. "Hel"
      // opens an item, "lo" extends it to "Hello", and message_end closes it, so the next delta
      // opens a new one.
      if (run->streaming < 0) run->streaming = addItem(*chat, agent::ChatItem{.Kind = "assistant"});
      chat->Items.edit(std::size_t(run->streaming)).Text += *text;
      ui_.phoneItem(chat->ID, run->streaming);
      run->activity = "write";
    } else if (kind == "message_end") {
      run->streaming = -1;
    } else if (kind == "tool" && outcome) {
      // Remembers which item shows which call, so results can come back in any order and still
      // reach their own item.
      run->calls[outcome->ID] = addItem(
          *chat, agent::ChatItem{.ID = outcome->RecallID, .Kind = "tool", .Tool = outcome->Name, .Args = outcome->Args});
      run->activity = "call";
    } else if (kind == "tool_result" && outcome) {
      // A result whose call was not recorded in this run is ignored.
      if (auto it = run->calls.find(outcome->ID); it != run->calls.end()) {
        auto& item = chat->Items.edit(std::size_t(it->second));
        item.Text = outcome->Output;
        item.Diff = outcome->Diff;
        item.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(outcome->Elapsed).count();
        item.Images = outcome->Images;
        if (outcome->Err) item.Failed = outcome->Err->Message();
        ui_.phoneItem(chat->ID, it->second);
      }
    } else if (kind == "injected") {
      // Messages the engine picked up during the run are shown by the same rule as in startIn:
      // internal ones as a note, others as the user's.
      if (const auto* m = std::get_if<agent::Message>(&e.value)) {
        agent::ChatItem item{.Kind = m->Internal ? "note" : "user",
                             .Text = m->Internal ? agent::WakeSummary(*m) : m->Content};
        item.Images = m->Images;
        addItem(*chat, std::move(item));
      }
    } else if (kind == "history") {
      if (const auto* h = std::get_if<agent::History>(&e.value); h && *h) {
        Tasks::dropLater(std::exchange(chat->History, *h));
      }
    } else if (kind == "session" && text) {
      if (SavedChat* saved = savedChat(chat->ID)) saved->Config.Session = *text;
    } else if (kind == "session_synced") {
      if (SavedChat* saved = savedChat(chat->ID); saved && !saved->Config.Session.empty()) {
        // Marks how far the session has come as a count of items: with 12 items in the chat the
        // mark is 12. Without a session there is nothing to mark.
        saved->Config.SessionMark = static_cast<long long>(chat->Items.size());
      }
    } else if (kind == "activity") {
      if (const auto* a = std::get_if<agent::Activity>(&e.value)) run->activity = a->State;
    } else if (kind == "approval") {
      if (const auto* m = std::get_if<agent::TextMap>(&e.value)) {
        run->activity = "approval";
        if (!ui_.ctx.Done()) showApproval(chat, *m);
      }
    } else if (kind == "question") {
      if (const auto* q = std::get_if<agent::QuestionRequest>(&e.value)) {
        // Kept on the run even if no sheet is shown, so that runEnded can still answer the
        // question.
        run->questionID = q->ID;
        run->questionList = q->Questions;
        run->activity = "approval";
        if (showQuestions && !ui_.ctx.Done()) showQuestions(chat, *q);
      }
    }
  }
  // The label shows one chat, so a background run must not write to it; nor may a late batch of a
  // run that has already been replaced.
  if (isCurrent(*chat) && ui_.thinkLabel && chat->run == run) {
    ui_.thinkLabel->SetText(QString::fromStdString(run->activity));
  }
}

// --- Configuration ----------------------------------------------------------------------------

agent::Config RunController::runConfig(const std::string& chatID) {
  // Builds the config for one run from the saved chat, the chat's lasting objects and the current
  // settings. An unknown id gives the plain screen config, without any of the additions.
  SavedChat* saved = savedChat(chatID);
  if (!saved) return ui_.cfg;
  auto chat = conversation(*saved);
  if (!chat->todo) chat->todo = std::make_shared<agent::TodoState>();
  // A copy: the key, the tools and the other additions below do not enter the chat's saved config.
  agent::Config c = saved->Config;
  c.Todo = chat->todo;
  // Created once per chat and reused, so commands started in one run remain known in the next. The
  // callbacks hold the chat weakly, because the chat owns the tasks that own the callbacks.
  if (!chat->tasks) {
    auto tasks = std::make_shared<agent::BackgroundTasks>();
    std::weak_ptr<Conversation> weak = chat;
    // Called on the tasks' own threads: each hands its work to the UI thread.
    tasks->OnFinish = [this, weak](const agent::BackgroundTaskInfo&, const agent::Message& wakeMessage) {
      QMetaObject::invokeMethod(
          this,
          [this, weak, wakeMessage] {
            if (auto c = weak.lock()) wake(c, wakeMessage);
          },
          Qt::QueuedConnection);
    };
    tasks->OnChange = [this, weak] {
      QMetaObject::invokeMethod(
          this,
          [this, weak] {
            auto c = weak.lock();
            if (!c || !c->tasks) return;
            const std::size_t count = c->tasks->Snapshot().size();
            // A command beyond the most seen opens the chat's task list.
            if (count > c->taskCount) {
              // A high-water mark: with 2 seen before, a drop to 1 and a return to 2 opens
              // nothing, while a third command does.
              c->taskCount = count;
              if (parts.tasksGrew) parts.tasksGrew(c->ID);
            }
            if (parts.tasksChanged) parts.tasksChanged(c->ID);
            // Phones see a command start and end in the chat's header.
            ui_.phoneMeta(c->ID);
          },
          Qt::QueuedConnection);
    };
    chat->tasks = std::move(tasks);
  }
  c.Tasks = chat->tasks;
  if (browserTools) c.Browser = browserTools(chat->ID);
  // These objects are made once and handed to each run of the chat, so what one run leaves in them
  // is there for the next.
  if (!chat->cache) chat->cache = std::make_shared<agent::ContextCache>();
  if (!chat->grants) chat->grants = std::make_shared<agent::PermissionGrants>();
  if (!chat->review) chat->review = std::make_shared<agent::ReviewSession>();
  // The side panel's terminals and the one computer-use session.
  if (parts.terminalTools) c.Terminal = parts.terminalTools(chat->ID);
  if (parts.computerTools) c.Computer = parts.computerTools(chat->ID);
  c.Cache = chat->cache;
  c.Grants = chat->grants;
  c.Review = chat->review;
  // The folder of the state file holds the desktop's data.
  if (auto slash = ui_.statePath.rfind('/'); slash != std::string::npos) c.DataDir = ui_.statePath.substr(0, slash);
  std::string version;
  if (auto it = saved->Rest.find("version"); it != saved->Rest.end() && it->is_string()) version = *it;
  // Chat "ab12" with version "3" gives "ab12:3". A version that is missing or not a string gives
  // "ab12:".
  c.ContextKey = chat->ID + ":" + version;
  std::weak_ptr<Conversation> weak = chat;
  c.Recall = [this, weak](const core::Context& rc) -> core::Result<std::vector<agent::ChatItem>> {
    // Shared on the UI thread, copied on the caller's.
    agent::SharedItems items;
    onUI(rc, this, [&] {
      if (auto ch = weak.lock()) items = ch->Items;
    });
    // If the context ended, the items may not have been fetched, so this is checked before they
    // are dereferenced.
    if (auto err = rc.Err()) return core::Unexpected(*err);
    return *items;
  };
  // Without a stored key for the connection, the value from the saved config stays.
  if (auto it = ui_.keys.find(c.ConnectionID); it != ui_.keys.end()) c.APIKey = it->second;
  c.UserInstructions = ui_.userInstructions;
  c.ApprovalMode = EffectiveApprovalMode(ui_.approvalMode, c.Provider);
  c.ClassicCompaction = ui_.classicCompaction;
  return c;
}

// --- Compaction and approvals ---------------------------------------------------------------

void RunController::compactChat(const std::string& instructions) {
  // Runs like a normal turn, with a context, a pump and a worker, but without an inbox: messages
  // queued or steered meanwhile stay in the chat's lists for a later run.
  auto chat = currentChat();
  if (!chat || chat->History->empty()) {
    ui_.notice("Compact", "Nothing to compact yet.");
    return;
  }
  if (!ready()) return;
  auto run = std::make_shared<ChatRun>();
  run->ctx = ui_.ctx.WithCancel();
  core::Context runCtx = run->ctx;
  run->cancel = [runCtx] { runCtx.Cancel(); };
  run->compaction = true;
  run->activity = "compact";
  agent::Config cfg = runConfig(chat->ID);
  agent::History shared = chat->History;
  beginRun(chat, run);
  agent::Emitter emitter = run->pump->Emitter();
  startWorker([this, chat, run, cfg = std::move(cfg), shared = std::move(shared), instructions, emitter]() mutable {
    std::vector<agent::Message> history = *shared;
    shared.reset();
    auto result = ui_.backend.CompactNow(run->ctx, std::move(cfg), std::move(history), instructions, emitter);
    QMetaObject::invokeMethod(
        this,
        [this, chat, run, result = std::move(result)] {
          run->pump->Flush();
          if (ui_.ctx.Done()) return;
          if (result) {
            // Only the history sent to the model is replaced; the items on screen stay. On failure
            // the chat keeps its old history.
            Tasks::dropLater(
                std::exchange(chat->History, std::make_shared<const std::vector<agent::Message>>(*result)));
            addItem(*chat, agent::ChatItem{.Kind = "note", .Text = "Context compacted: the earlier rounds were condensed"});
            runEnded(chat, "done");
          } else {
            addItem(*chat, agent::ChatItem{.Kind = "error", .Text = result.error().Message()});
            runEnded(chat, "stopped");
          }
        },
        Qt::QueuedConnection);
    run->ctx.Cancel();
  });
}

// Shows the Allow and Deny sheet and lists it on the run. With a reply function the answer goes
// there; without one it goes to the backend under the request's id. The sheet is returned so the
// caller can close it.
ModalSheet* RunController::showApproval(const std::shared_ptr<Conversation>& chat, const agent::TextMap& request,
                                       std::function<void(bool)> reply) {
  const std::string id = Get(request, "id");
  std::string title = Get(request, "title");
  const std::string preview = Get(request, "preview");
  // A question from a chat that is not on screen names its chat in the title, so the user can tell
  // whom it concerns.
  if (!isCurrent(*chat)) {
    const SavedChat* saved = savedChat(chat->ID);
    title += " \u00b7 " + (saved ? saved->Title : std::string());
  }
  // The dialog's own state: whether it answered, and its sheet once shown.
  struct Dialog {
    // The buttons, a dismissal and the run's answer function can each decide. This flag lets the
    // first one count and turns the others into no-ops.
    bool answered = false;
    ModalSheet* sheet = nullptr;
  };
  // Shared because the handlers are built before the sheet exists and must see its pointer once it
  // is set.
  auto dialog = std::make_shared<Dialog>();
  std::weak_ptr<Conversation> weak = chat;
  auto clear = [this, weak, dialog] {
    auto c = weak.lock();
    if (!c || !c->run) return;
    auto& open = c->run->approvals;
    if (std::erase_if(open, [&](const OpenApproval& a) { return a.sheet == dialog->sheet; }) > 0) {
      ui_.phoneMeta(c->ID);
    }
  };
  auto send = [this, id, reply = std::move(reply)](bool allow) {
    if (reply) {
      reply(allow);
    } else {
      ui_.backend.Approve(id, allow);
    }
  };
  auto decide = [send, dialog, clear](bool allow) {
    if (dialog->answered) return;
    // Set before the sheet is dismissed: the dismissal handler sees it and returns, otherwise
    // Allow would be followed by a denial.
    dialog->answered = true;
    send(allow);
    clear();
    if (dialog->sheet) dialog->sheet->dismiss();
  };
  // Closing the sheet without choosing counts as Deny, so the asker gets an answer in that case
  // too.
  auto onDismiss = [send, dialog, clear] {
    if (dialog->answered) return;
    dialog->answered = true;
    send(false);
    clear();
  };
  auto* content = new Box(true, 0);
  auto* line = new QLabel("corvel needs your approval to perform this action.");
  kit::SetTextColor(line, kit::colorMuted);
  QFont font = line->font();
  font.setPixelSize(14);
  line->setFont(font);
  content->add(new Padded(line, Insets{0, 10, 0, 0}));
  content->add(codeBlock(QString::fromStdString(preview), 360));
  auto* deny = kit::TextButton(kit::rowSecondary, "Deny", [decide] { decide(false); });
  auto* allow = kit::TextButton(kit::rowPrimary, "Allow", [decide] { decide(true); });
  dialog->sheet = ui_.modal(QString::fromStdString(title), content, onDismiss, {deny, allow}, 680);
  // The keyboard moves over the two buttons but starts on neither: no key
  // answers until Up or Down has reached a button, so keys typed for the
  // composer as the sheet appears approve nothing.
  for (QWidget* w = allow->parentWidget(); w; w = w->parentWidget()) {
    if (auto* sheet = qobject_cast<kit::Sheet*>(w)) {
      sheet->items = {deny, allow};
      break;
    }
  }
  ui_.notifyUser(savedChat(chat->ID), QString::fromStdString("Waiting for your approval: " + title));
  // Without a run there is no list to enter; the sheet still answers through its own handlers.
  if (!chat->run) return dialog->sheet;
  // The run's answer may be cleared by the call it makes: the call keeps
  // its own reference.
  auto shared = std::make_shared<std::function<void(bool)>>(decide);
  chat->run->approvals.push_back(OpenApproval{.sheet = dialog->sheet,
                                              .id = id,
                                              .title = title,
                                              .preview = preview,
                                              .answer = [shared](bool allow) {
                                                auto keep = shared;
                                                (*keep)(allow);
                                              }});
  ui_.phoneMeta(chat->ID);
  return dialog->sheet;
}

// --- Approvals asked once for several waiters -------------------------------------------------

void RunController::askShared(const std::string& chatID, const std::string& key, const std::string& title,
                              const std::string& preview, const core::Context& waiter,
                              std::function<void(SharedAnswer)> done) {
  // Several callers with the same key share one sheet and one answer. The callback may run before
  // this returns: with NoRun when there is no live run, Busy at the limit, or the earlier answer.
  auto chat = conversation(chatID);
  if (!chat || !chat->run || chat->run->ctx.Done()) {
    done(SharedAnswer::NoRun);
    return;
  }
  std::shared_ptr<ChatRun> run = chat->run;
  if (auto it = run->shared.find(key); it != run->shared.end()) {
    // Settled entries stay in the map, so an Allowed or Denied holds for that key until the run
    // ends.
    if (it->second->answer) {
      done(*it->second->answer);
    } else {
      addSharedWaiter(it->second, run, key, waiter, std::move(done));
    }
    return;
  }
  // Counts the open questions alone. A caller whose key is already open joined above, so the limit
  // stops new sheets and not new waiters.
  const auto open = std::ranges::count_if(run->shared, [](const auto& e) { return !e.second->answer; });
  if (open >= kMaxSharedOpen) {
    done(SharedAnswer::Busy);
    return;
  }
  auto approval = std::make_shared<SharedApproval>();
  run->shared.emplace(key, approval);
  addSharedWaiter(approval, run, key, waiter, std::move(done));
  // The run's map owns the approval; the sheet's handler holds it weakly and does nothing once it
  // is gone.
  std::weak_ptr<SharedApproval> weak = approval;
  approval->sheet = showApproval(chat, {{"id", core::Identifier()}, {"title", title}, {"preview", preview}},
                                 [weak](bool allow) {
                                   auto a = weak.lock();
                                   // An answer set earlier, such as Ended, stands: the denial sent
                                   // by the closing sheet does not replace it.
                                   if (a && !a->answer) a->settle(allow ? SharedAnswer::Allowed : SharedAnswer::Denied);
                                 });
}

// Adds the waiter and watches its context, so a question nobody waits for any more can be
// withdrawn.
void RunController::addSharedWaiter(const std::shared_ptr<SharedApproval>& approval,
                                    const std::weak_ptr<ChatRun>& run, const std::string& key,
                                    const core::Context& waiter, std::function<void(SharedAnswer)> done) {
  SharedApproval::Waiter w{.life = waiter, .done = std::move(done), .gone = nullptr};
  std::weak_ptr<SharedApproval> weak = approval;
  // Runs on whichever task ends the waiter's context: it only posts.
  std::function<void()> gone = [this, weak, run, key] {
    QMetaObject::invokeMethod(this, [this, weak, run, key] { sharedWaiterGone(weak, run, key); },
                              Qt::QueuedConnection);
  };
  // The waiter is stored before its watch is made, because a stop_callback on an already stopped
  // token runs at once, inside its constructor. As it only posts, the check comes later, when the
  // waiter is complete and askShared has set the sheet.
  approval->waiters.push_back(std::move(w));
  approval->waiters.back().gone =
      std::make_unique<std::stop_callback<std::function<void()>>>(waiter.StopToken(), std::move(gone));
}

// The call does not say which waiter ended, so it keeps those whose context is still live. With
// three waiters and one ended, two remain and the sheet stays open.
void RunController::sharedWaiterGone(const std::weak_ptr<SharedApproval>& weak, const std::weak_ptr<ChatRun>& run,
                                     const std::string& key) {
  auto approval = weak.lock();
  if (!approval || approval->answer) return;
  std::vector<SharedApproval::Waiter> left;
  for (auto& w : approval->waiters) {
    if (!w.life.Done()) left.push_back(std::move(w));
  }
  approval->waiters = std::move(left);
  if (!approval->waiters.empty()) return;
  // Nobody waits for the answer: the question goes, and a later waiter
  // asks again.
  if (auto r = run.lock()) {
    // Erased only if the key still leads to this approval, so a newer question under the same key
    // is left alone.
    if (auto it = r->shared.find(key); it != r->shared.end() && it->second == approval) r->shared.erase(it);
  }
  // Set before the sheet closes, so that the denial from its dismissal finds an answer and settles
  // nothing.
  approval->answer = SharedAnswer::Ended;
  if (approval->sheet) approval->sheet->dismiss();
}

// --- Shutdown -----------------------------------------------------------------------------

void RunController::shutdown(std::chrono::milliseconds limit) {
  // Cancels all runs before waiting, so they end side by side within the one limit instead of one
  // after another.
  for (auto& [id, chat] : live_) {
    if (chat->run) chat->run->ctx.Cancel();
  }
  // Workers that do not end within the limit stay in the table, and the destructor joins them.
  waitIdle(limit);
  // What arrived before the runs stopped goes into the transcripts; the
  // runs' own ends see the root context ended and add nothing.
  for (auto& [id, chat] : live_) {
    if (chat->run) chat->run->pump->Flush();
  }
}

}  // namespace corvel::ui
