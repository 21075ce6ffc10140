// The chat endpoints: state, one chat's page, delete, send, stop,
// approvals and answers, model, approval mode, preferences, attachments
// and item images.
#include <algorithm>
#include <tuple>

#include "agent/app.h"
#include "agent/attachments.h"
#include "agent/background_tasks.h"
#include "agent/tool_images.h"
#include "agent/workspace_path.h"
#include "core/core.h"
#include "core/http.h"
#include "core/text.h"
#include "remoteapi/attachments.h"
#include "remoteapi/chat_routes.h"
#include "remoteapi/records.h"
#include "browser/tab.h"
#include "server/replies.h"
#include "server/server.h"

namespace corvel::server {
namespace {

constexpr std::size_t kMaxTitle = 50;
constexpr std::size_t kMaxPreferences = 65536;

using remoteapi::ReadObject;

// Reads a text member; false when it is present with another type.
bool Text(const core::Json& obj, std::string_view key, std::string& out) {
  return static_cast<bool>(core::ReadField(obj, key, out));
}

// A chat title: runs of white space become one blank, cut to 50 code points.
std::string TitleOf(std::string_view source) {
  std::string out;
  bool space = false;
  std::size_t runes = 0;
  for (std::string_view rest = core::TrimSpace(source); !rest.empty() && runes < kMaxTitle;) {
    auto [r, size] = core::DecodeRune(rest);
    rest.remove_prefix(size);
    if (core::IsSpace(r)) {
      space = true;
      continue;
    }
    if (space) {
      out += ' ';
      ++runes;
      space = false;
      if (runes == kMaxTitle) break;
    }
    core::AppendRune(out, r);
    ++runes;
  }
  return out;
}

}  // namespace

headlessServer::stateInputs headlessServer::stateInputsLocked() const {
  return {name, root, projects, chatRecordsLocked(), settingsRecordLocked()};
}

namespace {
// The answer the quick test of a request found current, for the handler
// that runs right after it on the same I/O thread; null on workers, which
// never run the quick test.
thread_local const void* quickStateAnswer = nullptr;
}  // namespace

bool headlessServer::stateCurrent() const {
  auto answer = publishedState.load(std::memory_order_acquire);
  const bool current = answer && answer->revision == stateRevision.load(std::memory_order_acquire);
  quickStateAnswer = current ? answer.get() : nullptr;
  return current;
}

std::shared_ptr<const headlessServer::stateAnswer> headlessServer::currentState() {
  std::lock_guard making(stateMakeMu);
  auto answer = publishedState.load(std::memory_order_acquire);
  stateInputs now;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(mu);
    revision = stateRevision.load(std::memory_order_acquire);
    if (answer && answer->revision == revision) return answer;  // made while this one waited
    now = stateInputsLocked();
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["name"] = now.name;
  j["projects"] = now.projects;
  j["workspace"] = now.workspace;
  j["projectManagement"] = true;
  j["chats"] = chatListJSON(now.chats);
  j["settings"] = settingsJSON(now.settings);
  auto made = std::make_shared<stateAnswer>();
  made->revision = revision;
  made->body = std::make_shared<const net::SharedBytes>(core::Marshal(j) + "\n");
  publishedState.store(made, std::memory_order_release);
  return made;
}

void headlessServer::state(net::ResponseWriter& w, net::Request&) {
  // On the I/O thread (the quick test found the published answer current)
  // the answer is the one it found, or a newer one; on a worker it is made
  // first when it is not current.
  auto answer = publishedState.load(std::memory_order_acquire);
  const bool quick = quickStateAnswer != nullptr;
  quickStateAnswer = nullptr;
  if (!quick && (!answer || answer->revision != stateRevision.load(std::memory_order_acquire))) {
    answer = currentState();
  }
  w.Header().Set("Content-Type", "application/json");
  (void)w.WriteShared(answer->body);  // a failed write means the client left
}

void headlessServer::chat(net::ResponseWriter& w, net::Request& r) {
  // The page's records are copied under the lock; the JSON is built and
  // written after it.
  std::vector<remoteapi::Item> records;
  std::optional<remoteapi::Chat> rec;
  std::int64_t first = 0;
  core::OrderedJson meta;
  {
    std::lock_guard lock(mu);
    auto c = chatLocked(r.PathValue("id"));
    if (c) {
      auto page = remoteapi::Page(r, static_cast<std::int64_t>(c->Items.size()));
      records.reserve(static_cast<std::size_t>(std::max<std::int64_t>(page.End - page.First, 0)));
      for (auto i = page.First; i < page.End; ++i) records.push_back(itemRecordLocked(*c, static_cast<std::size_t>(i)));
      rec = remoteapi::Chat{c->ID, c->Title, c->Config.Workspace, c->run != nullptr,
                            static_cast<std::int64_t>(c->Items.size())};
      first = page.First;
      meta = metaLocked(*c);
    }
  }
  if (!rec) {
    core::Fail(w, 404, "Chat not found");
    return;
  }
  core::OrderedJson items = core::OrderedJson::array();
  for (const auto& item : records) items.push_back(itemJSON(item));
  records.clear();
  core::OrderedJson cj;
  remoteapi::to_json(cj, *rec);
  core::OrderedJson j = core::OrderedJson::object();
  j["chat"] = std::move(cj);
  j["items"] = std::move(items);
  j["first"] = first;
  j["total"] = rec->Items;
  j["meta"] = std::move(meta);
  core::WriteJSON(w, 200, j);
}

void headlessServer::deleteChat(net::ResponseWriter& w, net::Request& r) {
  std::unique_lock lock(mu);
  auto c = chatLocked(r.PathValue("id"));
  if (!c) {
    lock.unlock();
    core::Fail(w, 404, "Chat not found");
    return;
  }
  const auto at = std::ranges::find(chats, c) - chats.begin();
  std::erase(chats, c);
  stateSnapshot snap = snapshotLocked();
  lock.unlock();
  // The file is written without the lock; the chat stays out of the list
  // meanwhile and comes back when the write fails.
  core::Status saved = writeSnapshot(std::move(snap));
  lock.lock();
  if (!saved) {
    if (!chatLocked(c->ID)) chats.insert(chats.begin() + std::min<std::ptrdiff_t>(at, std::ssize(chats)), c);
    // The failed write took the changes it held for saved: they are saved
    // again, with the chat.
    scheduleSaveLocked();
    lock.unlock();
    core::Fail(w, 500, saved.error().Message());
    return;
  }
  if (c->run) {
    c->run->ctx.Cancel();
    c->run.reset();
  }
  c->queue.clear();
  c->steer.clear();
  pending.erase(c);
  std::vector<serverTab> tabs = std::move(c->tabs);
  c->tabs.clear();
  broadcastChatsLocked();
  std::shared_ptr<agent::BackgroundTasks> tasks = c->tasks;
  lock.unlock();
  if (tasks) tasks->StopAll();
  for (const auto& t : tabs) t.close();
  core::WriteJSON(w, 200, Ok());
}

void headlessServer::stopTask(net::ResponseWriter& w, net::Request& r) {
  std::shared_ptr<agent::BackgroundTasks> tasks;
  {
    std::lock_guard lock(mu);
    if (auto c = chatLocked(r.PathValue("id"))) tasks = c->tasks;
  }
  if (!tasks || !tasks->Stop(r.PathValue("task"))) {
    core::Fail(w, 404, "This task is not running");
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

void headlessServer::send(net::ResponseWriter& w, net::Request& r) {
  auto request = remoteapi::ReadSend(r);
  if (!request) {
    core::Fail(w, 400, "Nothing to send");
    return;
  }
  const std::string& chatID = request->chat;
  const std::string& text = request->text;
  const std::string& mode = request->mode;
  const std::string& workspace = request->workspace;
  const std::vector<agent::FileAttachment>& attachments = request->attachments;
  std::vector<core::ImagePart>& images = request->images;
  std::optional<agent::HandoffChoice>& handoff = request->handoff;

  std::unique_lock lock(mu);
  std::shared_ptr<serverChat> c;
  if (!chatID.empty()) c = chatLocked(chatID);
  if (c && !workspace.empty() && workspace != c->Config.Workspace) {
    lock.unlock();
    core::Fail(w, 400, "This chat belongs to another project");
    return;
  }
  if (!chatID.empty() && !c) {
    lock.unlock();
    core::Fail(w, 404, "Chat not found");
    return;
  }
  auto folder = workspaceLocked(c ? c->Config.Workspace : workspace);
  lock.unlock();
  if (!folder) {
    core::Fail(w, 403, folder.error().Message());
    return;
  }

  auto message = remoteapi::AttachedMessage(*folder, text, attachments);
  if (!message) {
    core::Fail(w, 400, message.error().Message());
    return;
  }
  // A message keeps its pictures at the size a model reads them: a
  // full-size photo would be held, saved and sent many times over.
  auto pictures = remoteapi::SentImages(images);
  images.clear();
  if (!pictures) {
    core::Fail(w, 400, pictures.error().Message());
    return;
  }
  for (auto& im : *pictures) message->Images.push_back(std::move(im));

  lock.lock();
  if (c && chatLocked(c->ID) != c) {
    // Deleted while the attachments were read: starting a run now would
    // make a chat that no list shows.
    lock.unlock();
    core::Fail(w, 404, "Chat not found");
    return;
  }
  if (!c) {
    if (cfg.Model.empty()) {
      lock.unlock();
      core::Fail(w, 409, "Configure a provider and model on the server first");
      return;
    }
    std::string source(core::TrimSpace(text));
    if (source.empty()) source = attachments.empty() ? "Image" : attachments.front().Name;
    c = std::make_shared<serverChat>();
    c->ID = core::Identifier().substr(0, 16);
    c->Title = TitleOf(source);
    c->Config = cfg;
    c->Config.Workspace = *folder;
    c->Config.Session.clear();
    c->Config.SessionMark = 0;
    c->Config.RanWith.reset();
    chats.insert(chats.begin(), c);
  }

  if (!c->handoff && (!c->run || mode != "steer")) {
    agent::Config runCfg = runConfigLocked(c);
    if (handoffNeeded(runCfg, *c->History)) {
      auto [previous, plan] = handoffPlanLocked(*c, *c->History, runCfg);
      if (!handoff || (handoff->Target && *handoff->Target != configIdentity(runCfg))) {
        core::OrderedJson j = core::OrderedJson::object();
        j["error"] = "Choose how " + plan.To + " receives this conversation";
        j["handoff"] = plan;
        lock.unlock();
        core::WriteJSON(w, 409, j);
        return;
      }
      if (std::string problem = plan.Problem(*handoff); !problem.empty()) {
        lock.unlock();
        core::Fail(w, 400, problem);
        return;
      }
      c->handoff = pendingHandoff{std::move(*handoff), std::move(plan), std::move(previous)};
    }
  }

  std::shared_ptr<serverRun> started;
  std::vector<agent::Message>* waiting = nullptr;
  if (c->run) {
    waiting = mode == "steer" ? &c->steer : &c->queue;
    waiting->push_back(std::move(*message));
    changedLocked(c, -1);
  } else {
    runWithIDLocked(c, "", std::move(*message));
    started = c->run;
  }
  const std::size_t waitingAt = waiting ? waiting->size() - 1 : 0;

  // The answer says the message is kept only once it is on disk.
  stateSnapshot snap = snapshotLocked();
  lock.unlock();
  core::Status saved = writeSnapshot(std::move(snap));
  lock.lock();
  if (!saved) {
    // Not kept, so not sent: the run stops and the message leaves the
    // queue, and the chat says why.
    if (started && c->run == started) started->ctx.Cancel();
    if (waiting && waiting->size() > waitingAt) waiting->erase(waiting->begin() + static_cast<std::ptrdiff_t>(waitingAt));
    const int index = addLocked(*c, agent::ChatItem{
        .Kind = "note",
        .Text = "This message was not sent: the server could not save it (" + saved.error().Message() +
                "). Free space on the server, then send it again."});
    changedLocked(c, index);
    lock.unlock();
    logLine("Save: " + saved.error().Message());
    core::Fail(w, 500, "The server could not save the message: " + saved.error().Message());
    return;
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["chat"] = c->ID;
  lock.unlock();
  core::WriteJSON(w, 200, j);
}

void headlessServer::stop(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string chatID;
  if (!body || !Text(*body, "Chat", chatID)) {
    core::Fail(w, 400, "Invalid request");
    return;
  }
  {
    std::lock_guard lock(mu);
    if (auto c = chatLocked(chatID); c && c->run) {
      c->run->ctx.Cancel();
      c->queue.clear();
      c->steer.clear();
    }
  }
  core::WriteJSON(w, 200, Ok());
}

void headlessServer::approve(net::ResponseWriter& w, net::Request& r) {
  remoteapi::ApproveRoute(w, r, [this](const std::string& id, bool allow) -> remoteapi::Outcome {
    backend->Approve(id, allow);
    return std::nullopt;
  });
}

void headlessServer::answer(net::ResponseWriter& w, net::Request& r) {
  remoteapi::AnswerRoute(w, r, [this](const std::string& id, agent::TextMap answers) -> remoteapi::Outcome {
    if (!backend->Answer(id, std::move(answers))) return remoteapi::Refusal{404, "These questions were already answered"};
    return std::nullopt;
  });
}

void headlessServer::setModel(net::ResponseWriter& w, net::Request& r) {
  remoteapi::ModelRoute(w, r, [this](const remoteapi::ModelRequest& m) -> remoteapi::Outcome {
    // Decided under the lock (released while the settings are written),
    // answered after it.
    std::unique_lock lock(mu);
    auto [status, problem] = setModelLocked(lock, m.chat, m.label, m.effort, m.tier ? &*m.tier : nullptr);
    if (status != 200) return remoteapi::Refusal{status, problem};
    return std::nullopt;
  });
}

std::pair<int, std::string> headlessServer::setModelLocked(std::unique_lock<std::mutex>& lock,
                                                           const std::string& chatID, const std::string& label,
                                                           const std::string& effort, const std::string* tier) {
  std::shared_ptr<serverChat> c;
  if (!chatID.empty()) {
    c = chatLocked(chatID);
    if (!c) return {404, "Chat not found"};
    if (c->run) return {409, "Stop this chat before changing its model"};
  }
  agent::Config copy = c ? c->Config : cfg;
  if (!label.empty()) {
    auto it = choices.find(label);
    if (it == choices.end()) return {400, "Unknown model"};
    copy = configFor(it->second, copy, root);
  }
  auto choiceOf = [&]() -> const modelChoice* {
    if (const auto* found = choiceForLocked(copy)) return found;
    auto it = choices.find(copy.Model);
    return it == choices.end() ? nullptr : &it->second;
  };
  if (!effort.empty()) {
    const auto* choice = choiceOf();
    if (!choice || std::ranges::find(choice->Efforts, effort) == choice->Efforts.end()) {
      return {400, "Unsupported reasoning level"};
    }
    copy.Effort = effort;
  }
  if (tier) {
    const auto* choice = choiceOf();
    if (!choice) return {400, "Unsupported speed"};
    bool offered = tier->empty() || (*tier == "default" && !choice->DefaultServiceTier.empty());
    for (const auto& t : choice->ServiceTiers) offered = offered || t.value("id", "") == *tier;
    if (!offered) return {400, "Unsupported speed"};
    copy.ServiceTier = *tier;
  }
  if (c) {
    c->Config = std::move(copy);
    changedLocked(c, -1);
  } else {
    cfg = std::move(copy);
    if (auto st = saveSettings(lock); !st) return {500, "Unable to save model selection"};
  }
  broadcastLocked("settings", settingsLocked());
  return {200, ""};
}

void headlessServer::setApprovalMode(net::ResponseWriter& w, net::Request& r) {
  const auto mode = remoteapi::ReadApprovalMode(r);
  if (!mode) return core::Fail(w, 400, "Unknown approval mode");
  std::unique_lock lock(mu);
  const std::string old = approvalMode;
  if (*mode != old) ++terminalRevision;
  approvalMode = *mode;
  if (auto st = saveSettings(lock); !st) {
    // Clients are told the change failed, so the server goes back to the
    // mode it had; a mode another request set while the file was written
    // is kept.
    if (approvalMode == *mode) approvalMode = old;
    lock.unlock();
    core::Fail(w, 500, "Unable to save permissions");
    return;
  }
  broadcastLocked("settings", settingsLocked());
  lock.unlock();
  core::WriteJSON(w, 200, Ok());
}

void headlessServer::setPreferences(net::ResponseWriter& w, net::Request& r) {
  auto body = ReadObject(r);
  std::string text;
  if (!body || !Text(*body, "UserPreferences", text) || text.size() > kMaxPreferences) {
    core::Fail(w, 400, "Preferences must be at most 64 KiB");
    return;
  }
  // A body without the member would otherwise clear the saved instructions;
  // clearing them takes an empty text.
  if (const auto* field = core::Field(*body, "UserPreferences"); !field || field->is_null()) {
    core::Fail(w, 400, "Send userPreferences: the new text, or an empty text to clear them");
    return;
  }
  std::unique_lock lock(mu);
  const std::string old = instructions;
  const std::string wanted(core::TrimSpace(text));
  instructions = wanted;
  if (auto st = saveSettings(lock); !st) {
    if (instructions == wanted) instructions = old;
    lock.unlock();
    core::Fail(w, 500, "Unable to save preferences");
    return;
  }
  broadcastLocked("settings", settingsLocked());
  core::OrderedJson j = core::OrderedJson::object();
  j["userPreferences"] = instructions;
  lock.unlock();
  core::WriteJSON(w, 200, j);
}

std::optional<std::string> headlessServer::requestWorkspace(net::ResponseWriter& w, const net::Request& r) {
  core::Result<std::string> folder;
  {
    std::lock_guard lock(mu);
    folder = workspaceLocked(r.QueryValue("workspace"));
  }
  if (!folder) {
    core::Fail(w, 403, folder.error().Message());
    return std::nullopt;
  }
  return *std::move(folder);
}

void headlessServer::uploadAttachment(net::ResponseWriter& w, net::Request& r) {
  if (auto folder = requestWorkspace(w, r)) remoteapi::UploadAttachment(w, r, *folder);
}

void headlessServer::itemImage(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  remoteapi::ItemImage(w, r, [this, &id](std::size_t index) -> std::optional<std::vector<core::ImagePart>> {
    std::lock_guard lock(mu);
    auto c = chatLocked(id);
    if (!c || index >= c->Items.size()) return std::nullopt;
    return c->Items[index].Images;
  });
}

}  // namespace corvel::server
