// Chat runs: starting a turn of the engine for a chat, turning its events
// into transcript items and header state, and what follows its end.
#include "agent/app.h"
#include "agent/background_tasks.h"
#include "agent/context_budget.h"
#include "agent/context_cache.h"
#include "agent/auto_review.h"
#include "agent/loop_seams.h"
#include "agent/permissions.h"
#include "agent/todo_state.h"
#include "core/core.h"
#include "core/text.h"
#include "server/mobile_bridge.h"
#include "server/server.h"

namespace corvel::server {

std::shared_ptr<agent::TodoState> headlessServer::chatTodoLocked(serverChat& chat) const {
  if (!chat.todoState) {
    auto state = std::make_shared<agent::TodoState>();
    // A saved list that does not decode starts empty rather than blocking the chat.
    (void)state->UnmarshalJSON(core::Marshal(chat.Todo));
    chat.todoState = std::move(state);
  }
  return chat.todoState;
}

int headlessServer::addLocked(serverChat& chat, agent::ChatItem item) {
  if (item.ID.empty()) item.ID = core::Identifier().substr(0, 16);
  chat.Items.push_back(std::move(item));
  chat.touch();
  return static_cast<int>(chat.Items.size()) - 1;
}

void headlessServer::runLocked(const std::shared_ptr<serverChat>& chat, agent::Message message) {
  runWithIDLocked(chat, "", std::move(message));
}

agent::Config headlessServer::runConfigLocked(const std::shared_ptr<serverChat>& chat,
                                              std::shared_ptr<agent::CapabilitySignal> capabilities) {
  agent::Config c = chat->Config;
  if (auto it = keys.find(c.ConnectionID); it != keys.end()) c.APIKey = it->second;
  c.UserInstructions = instructions;
  c.ApprovalMode = approvalMode;
  if (c.ApprovalMode == "auto" && c.Provider != "openai" && c.Provider != "claudecode") c.ApprovalMode = "approval";
  c.ClassicCompaction = classic;
  c.DataDir = dir;
  c.Todo = chatTodoLocked(*chat);
  if (!chat->cacheState) {
    // The record saved with the chat; one that does not read starts empty.
    auto cache = std::make_shared<agent::ContextCache>();
    if (auto saved = core::Parse(core::Marshal(chat->Cache))) (void)cache->UnmarshalJSON(*saved);
    chat->cacheState = std::move(cache);
  }
  c.Cache = chat->cacheState;
  chat->cacheLent = true;
  if (!chat->grants) chat->grants = std::make_shared<agent::PermissionGrants>();
  c.Grants = chat->grants;
  c.Tasks = chatTasksLocked(chat);
  if (!chat->review) chat->review = std::make_shared<agent::ReviewSession>();
  c.Review = chat->review;
  c.ContextKey = chat->ID + chat->Version;
  c.Browser = browserTools(chat);
  c.Terminal = terminalTools(chat);
  if (bridge) {
    c.CapabilitiesChanged = std::move(capabilities);
    c.Phone = mobilePhoneHandler(bridge);
    c.Packages = mobilePackageHandler(bridge);
    // The phone's own tools need the phone to offer them and a run that may
    // act without asking; the phone's permission prompt is never offered.
    // `phoneAvailable` is read at each question, so a change reaches the
    // running turn.
    c.ToolAllowed = [this, approval = c.ApprovalMode](std::string_view tool) {
      if (tool == "phone_use" || tool == "adb_shell") return phoneAvailable.load() && approval != "approval";
      if (tool.starts_with("browser_")) return true;
      return tool != "request_permissions";
    };
  }
  std::weak_ptr<serverChat> weak = chat;
  c.Recall = [this, weak](const core::Context& rc) -> core::Result<std::vector<agent::ChatItem>> {
    std::vector<agent::ChatItem> items;
    {
      std::lock_guard lock(mu);
      if (auto ch = weak.lock()) items = *ch->Items;
    }
    if (auto err = rc.Err()) return core::Unexpected(*err);
    return items;
  };
  return c;
}

std::shared_ptr<agent::BackgroundTasks> headlessServer::chatTasksLocked(const std::shared_ptr<serverChat>& chat) {
  if (chat->tasks) return chat->tasks;
  auto tasks = std::make_shared<agent::BackgroundTasks>();
  std::weak_ptr<serverChat> weak = chat;
  // Both callbacks take the chat before `mu` and let it go after, so that a
  // chat deleted meanwhile is never destroyed under the lock.
  tasks->OnChange = [this, weak] {
    std::shared_ptr<serverChat> ch = weak.lock();
    if (!ch) return;
    std::lock_guard lock(mu);
    if (closing || chatLocked(ch->ID) != ch) return;
    broadcastLocked("meta", metaLocked(*ch));
  };
  // A finished task wakes its chat: steered into the running turn, or a new
  // run of its own.
  tasks->OnFinish = [this, weak](const agent::BackgroundTaskInfo&, const agent::Message& wake) {
    std::shared_ptr<serverChat> ch = weak.lock();
    if (!ch) return;
    std::lock_guard lock(mu);
    if (closing || ctx.Done() || chatLocked(ch->ID) != ch) return;
    if (ch->run) {
      ch->steer.push_back(wake);
      changedLocked(ch, -1);
    } else {
      runLocked(ch, wake);
    }
  };
  chat->tasks = tasks;
  return tasks;
}

void headlessServer::runWithIDLocked(const std::shared_ptr<serverChat>& chat, std::string itemID,
                                     agent::Message message) {
  // The history before the message; shared, not copied.
  const agent::History earlier = chat->History;
  const bool fromUser = !message.Internal;
  agent::ChatItem item = agent::SentItem(message);
  chat->appendHistory(std::move(message));
  item.ID = std::move(itemID);
  const int index = addLocked(*chat, std::move(item));
  if (fromUser) chat->userUnsaved = true;

  auto run = std::make_shared<serverRun>();
  run->ctx = ctx.WithCancel();
  chat->run = run;
  agent::Config runCfg = runConfigLocked(chat, run->capabilities);
  run->yolo = runCfg.ApprovalMode == "yolo";
  // The run works on its own copy, made on its thread.
  agent::History shared = chat->History;

  changedLocked(chat, index);
  broadcastChatsLocked();

  // The handoff chosen for this run; a run that moves the chat without one
  // takes the plan's recommendation.
  std::optional<pendingHandoff> handoff = std::move(chat->handoff);
  chat->handoff.reset();
  if (!handoff) {
    if (handoffNeeded(runCfg, *earlier)) {
      auto [previous, plan] = handoffPlanLocked(*chat, *earlier, runCfg);
      agent::HandoffChoice choice = plan.Recommended;
      handoff = pendingHandoff{std::move(choice), std::move(plan), std::move(previous)};
    }
  }

  agent::Inbox inbox;
  std::weak_ptr<serverChat> weak = chat;
  inbox.Steer = [this, weak]() {
    std::lock_guard lock(mu);
    auto ch = weak.lock();
    if (!ch) return std::vector<agent::Message>{};
    auto out = std::move(ch->steer);
    ch->steer.clear();
    return out;
  };
  inbox.Next = [this, weak]() -> std::optional<agent::Message> {
    std::lock_guard lock(mu);
    auto ch = weak.lock();
    if (!ch || ch->queue.empty()) return std::nullopt;
    agent::Message m = std::move(ch->queue.front());
    ch->queue.erase(ch->queue.begin());
    return m;
  };

  bool started = runTasks.Start([this, chat, run, runCfg = std::move(runCfg), shared = std::move(shared),
                                 inbox = std::move(inbox), handoff = std::move(handoff)]() mutable {
    std::vector<agent::Message> history = *shared;
    shared.reset();
    finishRun(chat, run,
              runTurn(chat, run, std::move(runCfg), std::move(history), std::move(inbox), std::move(handoff)));
  });
  if (!started) {
    chat->run.reset();
    run->ctx.Cancel();
    addLocked(*chat, agent::ChatItem{.Kind = "error",
                                     .Text = "Unable to start the run: the system cannot start another thread"});
    changedLocked(chat, -1);
    broadcastChatsLocked();
  }
}

core::Status headlessServer::runTurn(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run,
                                     agent::Config runCfg, std::vector<agent::Message> history, agent::Inbox inbox,
                                     std::optional<pendingHandoff> handoff) {
  agent::Emitter emitter = [this, chat, run](std::string_view kind, const agent::EventValue& value) {
    emit(chat, run, kind, value);
  };
  if (handoff && !history.empty()) {
    agent::Message message = std::move(history.back());
    history.pop_back();
    auto applied = backend->ApplyHandoff(run->ctx, handoff->previous, history, emitter, runCfg, handoff->choice,
                                         std::move(handoff->plan));
    if (!applied) return core::Unexpected(applied.error());
    history = std::move(applied->History);
    history.push_back(std::move(message));
    runCfg.HandoffSummary = std::move(applied->Summary);
    runCfg.HandoffApplied = true;
    emitter("history", std::make_shared<const std::vector<agent::Message>>(history));
    emitter("context_note", std::move(applied->Note));
  }
  {
    std::lock_guard lock(mu);
    if (chat->run == run) {
      chat->Config.RanWith = configIdentity(runCfg);
      chat->touch();
    }
  }
  return backend->Run(run->ctx, std::move(runCfg), std::move(history), std::move(inbox), emitter);
}

void headlessServer::finishRun(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run,
                               const core::Status& result) {
  std::unique_lock lock(mu);
  if (chat->run == run) {
    chat->run.reset();
    if (!result) {
      // A run that was stopped (by its client, or by the server's shutdown)
      // says so, as the desktop does, rather than showing the cancellation's
      // own text.
      const bool stopped = run->ctx.Err().has_value() && run->ctx.Err()->Is(core::ErrorKind::Canceled);
      addLocked(*chat, agent::ChatItem{.Kind = "error",
                                       .Text = stopped ? std::string("Response stopped.") : result.error().Message()});
    }
    chat->Todo = core::OrderedJson::parse(chatTodoLocked(*chat)->MarshalJSON());
    chat->touch();
    core::OrderedJson replace = core::OrderedJson::object();
    replace["chat"] = chat->ID;
    broadcastLocked("replace", replace);
    broadcastLocked("meta", metaLocked(*chat));
    broadcastChatsLocked();
    scheduleSaveLocked();
    if (!ctx.Done() && !closing) {
      // The next queued message; else a steered or wake message that came
      // after the engine last asked, which would otherwise wait unseen.
      std::vector<agent::Message>* source = !chat->queue.empty()   ? &chat->queue
                                            : !chat->steer.empty() ? &chat->steer
                                                                   : nullptr;
      if (source) {
        agent::Message next = std::move(source->front());
        source->erase(source->begin());
        runWithIDLocked(chat, "", std::move(next));
      }
    }
  }
  lock.unlock();
  run->ctx.Cancel();
}

void headlessServer::emit(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run,
                          std::string_view kind, const agent::EventValue& value) {
  bool saveNow = false;
  {
    std::lock_guard lock(mu);
    if (chat->run != run) return;  // a stale run
    applyLocked(chat, run, kind, value);
    // A user's message (the run's own, or one the engine took from the
    // queue or the steer list) is written at the first event after it,
    // before the engine goes on: no part of an answer to it is recorded
    // before the message is on disk.
    saveNow = chat->userUnsaved;
  }
  if (saveNow) {
    if (auto st = save(); !st) logLine("Save: " + st.error().Message());
  }
}

void headlessServer::applyLocked(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run,
                                 std::string_view kind, const agent::EventValue& value) {
  int changed = -1;
  const auto* text = std::get_if<std::string>(&value);
  const auto* outcome = std::get_if<agent::ToolOutcome>(&value);

  if ((kind == "note" || kind == "context_note") && text) {
    changed = addLocked(*chat, agent::ChatItem{.Kind = "note", .Text = *text});
  } else if (kind == "delta" && text) {
    if (run->index < 0) run->index = addLocked(*chat, agent::ChatItem{.Kind = "assistant"});
    chat->Items.edit(static_cast<std::size_t>(run->index)).Text += *text;
    run->label = "Writing\u2026";
    run->mark = "write";
    changed = run->index;
  } else if (kind == "message_end") {
    run->index = -1;
  } else if (kind == "tool" && outcome) {
    changed = addLocked(*chat, agent::ChatItem{.ID = outcome->RecallID, .Kind = "tool", .Tool = outcome->Name,
                                               .Args = outcome->Args});
    run->calls[outcome->ID] = changed;
    run->states[changed] = "running";
  } else if (kind == "tool_exec" && outcome) {
    if (auto it = run->calls.find(outcome->ID); it != run->calls.end()) {
      changed = it->second;
      run->states[changed] = "running";
    }
    run->approval.reset();
  } else if (kind == "tool_result" && outcome) {
    if (auto it = run->calls.find(outcome->ID); it != run->calls.end()) {
      changed = it->second;
      auto& item = chat->Items.edit(static_cast<std::size_t>(changed));
      item.Text = outcome->Output;
      item.Diff = outcome->Diff;
      item.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(outcome->Elapsed).count();
      item.Images = outcome->Images;
      if (outcome->Err) item.Failed = outcome->Err->Message();
      run->states.erase(changed);
    }
    run->approval.reset();
    run->question.reset();
  } else if (kind == "injected") {
    if (const auto* m = std::get_if<agent::Message>(&value)) {
      changed = addLocked(*chat, agent::SentItem(*m));
      if (!m->Internal) chat->userUnsaved = true;
    }
  } else if (kind == "usage") {
    if (const auto* n = std::get_if<long long>(&value)) run->used = *n;
  } else if (kind == "notice" && text) {
    run->label = *text;
  } else if (kind == "activity") {
    if (const auto* a = std::get_if<agent::Activity>(&value)) {
      run->mark = a->State;
      run->label = std::string(core::TrimSpace(a->State + " " + a->Tool + " " + a->Detail));
    }
  } else if (kind == "approval") {
    if (const auto* m = std::get_if<agent::TextMap>(&value)) {
      auto get = [&](const char* k) {
        auto it = m->find(k);
        return it == m->end() ? std::string() : it->second;
      };
      run->approval = remoteapi::Approval{chat->ID, get("id"), get("title"), get("preview")};
      run->mark = "approval";
      run->label = "Waiting for your approval";
    }
  } else if (kind == "question") {
    if (const auto* q = std::get_if<agent::QuestionRequest>(&value)) {
      run->question = remoteapi::Question{chat->ID, q->ID, q->Questions};
      run->mark = "approval";
      run->label = "Waiting for your answer";
    }
  } else if (kind == "history") {
    if (const auto* h = std::get_if<agent::History>(&value); h && *h) chat->History = *h;
  } else if (kind == "session" && text) {
    chat->Config.Session = *text;
  } else if (kind == "session_synced") {
    if (!chat->Config.Session.empty()) chat->Config.SessionMark = static_cast<long long>(chat->Items.size());
  } else if (kind == "todo") {
    chat->Todo = core::OrderedJson::parse(chatTodoLocked(*chat)->MarshalJSON());
  }
  // Every event may change what is saved (run state alone is not, but a
  // needless re-encode of a running chat costs little).
  chat->touch();
  changedLocked(chat, changed);
}

bool headlessServer::stopRuns(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu);
    for (auto& c : chats) {
      if (c->run) c->run->ctx.Cancel();
      c->queue.clear();
      c->steer.clear();
    }
  }
  return runTasks.Wait(std::chrono::steady_clock::now() + limit);
}

}  // namespace corvel::server
