// Chat runs: starting a turn of the engine for a chat, turning its events
// into transcript items and header state, and what follows its end.
#include <thread>

#include "agent/app.h"
#include "agent/loop_seams.h"
#include "agent/todo_state.h"
#include "core/core.h"
#include "core/text.h"
#include "server/server.h"

namespace corvel::server {
namespace {

// The first line of a wake message with its square brackets trimmed.
std::string WakeSummary(const agent::Message& m) {
  std::string_view line = m.Content;
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && line.front() == '[') line.remove_prefix(1);
  while (!line.empty() && line.back() == ']') line.remove_suffix(1);
  return std::string(line);
}

agent::ChatItem MessageItem(const agent::Message& m) {
  agent::ChatItem item;
  if (m.Internal) {
    item.Kind = "note";
    item.Text = WakeSummary(m);
  } else {
    item.Kind = "user";
    item.Text = m.Content;
    item.Images = m.Images;
  }
  return item;
}

}  // namespace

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
  return static_cast<int>(chat.Items.size()) - 1;
}

void headlessServer::runLocked(const std::shared_ptr<serverChat>& chat, agent::Message message) {
  runWithIDLocked(chat, "", std::move(message));
}

agent::Config headlessServer::runConfigLocked(const std::shared_ptr<serverChat>& chat) {
  agent::Config c = chat->Config;
  if (auto it = keys.find(c.ConnectionID); it != keys.end()) c.APIKey = it->second;
  c.UserInstructions = instructions;
  c.ApprovalMode = approvalMode;
  if (c.ApprovalMode == "auto" && c.Provider != "openai" && c.Provider != "claudecode") c.ApprovalMode = "approval";
  c.ClassicCompaction = classic;
  c.Todo = chatTodoLocked(*chat);
  if (!chat->cacheState) chat->cacheState = std::make_shared<agent::ContextCache>();
  c.Cache = chat->cacheState;
  c.ContextKey = chat->ID + chat->Version;
  c.Terminal = terminalTools(chat);
  std::weak_ptr<serverChat> weak = chat;
  c.Recall = [this, weak](const core::Context& rc) -> core::Result<std::vector<agent::ChatItem>> {
    std::vector<agent::ChatItem> items;
    {
      std::lock_guard lock(mu);
      if (auto ch = weak.lock()) items = ch->Items;
    }
    if (auto err = rc.Err()) return core::Unexpected(*err);
    return items;
  };
  return c;
}

void headlessServer::runWithIDLocked(const std::shared_ptr<serverChat>& chat, std::string itemID,
                                     agent::Message message) {
  chat->History.push_back(message);
  agent::ChatItem item = MessageItem(message);
  item.ID = std::move(itemID);
  const int index = addLocked(*chat, std::move(item));

  auto run = std::make_shared<serverRun>();
  run->ctx = ctx.WithCancel();
  chat->run = run;
  agent::Config runCfg = runConfigLocked(chat);
  std::vector<agent::Message> history = chat->History;

  changedLocked(chat, index);
  broadcastLocked("chats", chatsEventLocked());

  // The handoff between models is applied by the handoff planner once it
  // exists; until then `send` refuses a changed identity, and a run started
  // from the queue keeps the model it was sent with.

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

  ++runTasks;
  std::thread([this, chat, run, runCfg = std::move(runCfg), history = std::move(history),
               inbox = std::move(inbox)]() mutable {
    {
      std::lock_guard lock(mu);
      if (chat->run == run) chat->Config.RanWith = configIdentity(runCfg);
    }
    agent::Emitter emitter = [this, chat, run](std::string_view kind, const agent::EventValue& value) {
      emit(chat, run, kind, value);
    };
    core::Status result = backend->Run(run->ctx, std::move(runCfg), std::move(history), std::move(inbox), emitter);

    std::unique_lock lock(mu);
    if (chat->run == run) {
      chat->run.reset();
      if (!result) addLocked(*chat, agent::ChatItem{.Kind = "error", .Text = result.error().Message()});
      chat->Todo = core::OrderedJson::parse(chatTodoLocked(*chat)->MarshalJSON());
      core::OrderedJson replace = core::OrderedJson::object();
      replace["chat"] = chat->ID;
      broadcastLocked("replace", replace);
      broadcastLocked("meta", metaLocked(*chat));
      broadcastLocked("chats", chatsEventLocked());
      scheduleSaveLocked();
      if (!ctx.Done() && !closing) {
        // The next queued message; else a steered or wake message that came
        // after the engine last asked, which would otherwise wait unseen.
        std::vector<agent::Message>* source = !chat->queue.empty() ? &chat->queue
                                              : !chat->steer.empty() ? &chat->steer
                                                                     : nullptr;
        if (source) {
          agent::Message next = std::move(source->front());
          source->erase(source->begin());
          runWithIDLocked(chat, "", std::move(next));
        }
      }
    }
    run->ctx.Cancel();
    --runTasks;
    runsDone.notify_all();
  }).detach();
}

void headlessServer::emit(const std::shared_ptr<serverChat>& chat, const std::shared_ptr<serverRun>& run,
                          std::string_view kind, const agent::EventValue& value) {
  std::lock_guard lock(mu);
  if (chat->run != run) return;  // a stale run
  int changed = -1;
  const auto* text = std::get_if<std::string>(&value);
  const auto* outcome = std::get_if<agent::ToolOutcome>(&value);

  if ((kind == "note" || kind == "context_note") && text) {
    changed = addLocked(*chat, agent::ChatItem{.Kind = "note", .Text = *text});
  } else if (kind == "delta" && text) {
    if (run->index < 0) run->index = addLocked(*chat, agent::ChatItem{.Kind = "assistant"});
    chat->Items[static_cast<std::size_t>(run->index)].Text += *text;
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
      auto& item = chat->Items[static_cast<std::size_t>(changed)];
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
    if (const auto* m = std::get_if<agent::Message>(&value)) changed = addLocked(*chat, MessageItem(*m));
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
    if (const auto* h = std::get_if<agent::History>(&value); h && *h) chat->History = **h;
  } else if (kind == "session" && text) {
    chat->Config.Session = *text;
  } else if (kind == "session_synced") {
    if (!chat->Config.Session.empty()) chat->Config.SessionMark = static_cast<long long>(chat->Items.size());
  } else if (kind == "todo") {
    chat->Todo = core::OrderedJson::parse(chatTodoLocked(*chat)->MarshalJSON());
  }
  changedLocked(chat, changed);
}

void headlessServer::stopRuns(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  for (auto& c : chats) {
    if (c->run) c->run->ctx.Cancel();
    c->queue.clear();
    c->steer.clear();
  }
  runsDone.wait_for(lock, limit, [&] { return runTasks == 0; });
}

}  // namespace corvel::server
