// The chat routes of the phone server: every read and change of the
// desktop's chats happens in a UI step; bodies, attachments, account
// limits, browser clearing and the answers stay off the UI thread.
#include <algorithm>

#include "agent/app.h"
#include "agent/attachments.h"
#include "agent/background_tasks.h"
#include "agent/capabilities.h"
#include "browser/engine.h"
#include "core/core.h"
#include "core/text.h"
#include "core/http.h"
#include "remoteapi/attachments.h"
#include "ui/phone/phone_records.h"
#include "ui/phone/phone_server.h"
#include "ui/settings/connections.h"
#include "ui/settings/model_controls.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/runs.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

using remoteapi::ReadObject;

bool Text(const core::Json& obj, std::string_view key, std::string& out) {
  return static_cast<bool>(core::ReadField(obj, key, out));
}

// Reads the desktop's chat list, so call it inside a UI step. Null covers both an unknown chat and
// run control that isn't there yet; the shared pointer keeps the conversation alive for the
// caller.
std::shared_ptr<Conversation> LiveOf(DesktopUI& ui, const std::string& id) {
  SavedChat* saved = ChatByID(ui, id);
  return saved && ui.runs ? ui.runs->conversation(*saved) : nullptr;
}

}  // namespace

// --- Reading ----------------------------------------------------------------------

void PhoneServer::state(net::ResponseWriter& w, net::Request&) {
  core::OrderedJson j = core::OrderedJson::object();
  // The answer is put together inside the step, because it reads desktop state, and written after
  // it, so a slow connection doesn't hold up the UI thread. When step returns false, the handlers
  // here return without writing to w themselves.
  if (!step(w, [&] {
        j["name"] = name_;
        j["projects"] = ui_.projects;
        j["workspace"] = ui_.cfg.Workspace;
        j["projectManagement"] = true;
        j["chats"] = ChatListForPhone(ui_);
        // current is an index into chats, so it is checked against the size before use; with no
        // valid chat the phone gets an empty id.
        j["current"] = ui_.current && *ui_.current < ui_.chats.size() ? ui_.chats[*ui_.current].ID : std::string();
        j["settings"] = SettingsForPhone(ui_);
      })) {
    return;
  }
  core::WriteJSON(w, 200, j);
}

void PhoneServer::chat(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  // Stays empty when the step ran but found no conversation, which tells a missing chat (404) from
  // a step that didn't run.
  std::optional<core::OrderedJson> out;
  if (!step(w, [&] {
        SavedChat* saved = ChatByID(ui_, id);
        auto live = saved && ui_.runs ? ui_.runs->conversation(*saved) : nullptr;
        if (!live) return;
        // The total, the window and the items come from the same step, so they agree even if the
        // chat grows right afterwards.
        const auto total = static_cast<std::int64_t>(live->Items.size());
        const remoteapi::PageWindow page = remoteapi::Page(r, total);
        const auto families = FamiliesOf(*saved);
        core::OrderedJson items = core::OrderedJson::array();
        // End is exclusive: a window of 40 to 60 sends items 40 to 59, with "first" telling the
        // phone where they belong.
        for (std::int64_t i = page.First; i < page.End; ++i) {
          items.push_back(Encoded(ItemForPhone(ui_, *saved, static_cast<std::size_t>(i), families)));
        }
        core::OrderedJson j = core::OrderedJson::object();
        j["chat"] = Encoded(ChatForPhone(ui_, *saved));
        j["items"] = std::move(items);
        j["first"] = page.First;
        j["total"] = total;
        j["meta"] = Encoded(MetaForPhone(ui_, *saved));
        out = std::move(j);
      })) {
    return;
  }
  if (!out) {
    core::Fail(w, 404, "This chat no longer exists");
    return;
  }
  core::WriteJSON(w, 200, *out);
}

void PhoneServer::itemImage(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  bool ran = true;
  // Copies the images out in the UI step, so remoteapi::ItemImage can work on them without
  // touching the conversation. The index comes from the request and is checked against the current
  // item count.
  remoteapi::ItemImage(w, r, [&](std::size_t index) -> std::optional<std::vector<core::ImagePart>> {
    std::optional<std::vector<core::ImagePart>> images;
    // Uses onUI and not step, because remoteapi::ItemImage holds the response writer and step
    // would be a second user of it.
    ran = onUI([&] {
      auto live = LiveOf(ui_, id);
      if (live && index < live->Items.size()) images = live->Items[index].Images;
    });
    return images;
  });
  (void)ran;  // during shutdown the lookup finds nothing: 404
}

// --- Chats and tasks --------------------------------------------------------------

void PhoneServer::deleteChat(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  bool found = false;
  if (!step(w, [&] {
        // Without a sidebar nothing can be removed, so that case also ends as "no longer exists".
        if (!ChatByID(ui_, id) || !ui_.side) return;
        found = true;
        ui_.side->removeChat(id);
        // Erased in the same step and after the removal, so entries made for this chat while it
        // was being removed go as well.
        dirty_.erase(id);
        meta_.erase(id);
      })) {
    return;
  }
  if (!found) {
    core::Fail(w, 404, "This chat no longer exists");
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

void PhoneServer::stopTask(net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  const std::string task = r.PathValue("task");
  bool stopped = false;
  if (!step(w, [&] {
        auto live = LiveOf(ui_, id);
        // stopped stays false for an unknown chat, a chat without tasks and a task that Stop
        // doesn't find running; all three give the same 404.
        if (live && live->tasks) stopped = live->tasks->Stop(task);
      })) {
    return;
  }
  if (!stopped) {
    core::Fail(w, 404, "This task is not running");
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

void PhoneServer::clearBrowser(net::ResponseWriter& w, net::Request&) {
  // The desktop's agents browse in the engine's own profile: a running
  // browser clears its data (and drops the profile at its next start);
  // without one clearing removes that profile. The request's own worker
  // does it, within the browser's time limit, and the listener joins it.
  std::shared_ptr<browser::Engine> engine;
  // Only the pointer is fetched on the UI thread. Holding the shared pointer keeps the engine
  // alive during the clearing, even if the desktop lets go of it meanwhile.
  if (!step(w, [&] { engine = ui_.browser; })) return;
  const core::Status result = browser::ClearData(engine);
  if (!result) {
    core::Fail(w, 500, "Some data could not be cleared: " + result.error().Message());
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

// --- Sending and runs ---------------------------------------------------------------

std::string PhoneServer::remoteSend(const std::string& chatID, const std::string& mode, const std::string& workspace,
                                    agent::Message message, std::string& sentTo) {
  // Must run inside a UI step, as it changes the desktop's state directly. Returns the problem to
  // show, or an empty string on success; sentTo is set only on success. The workspace is
  // remembered because the code below switches it before it knows whether the message can be
  // started.
  const std::string workspaceBefore = ui_.cfg.Workspace;
  std::shared_ptr<Conversation> live;
  if (!chatID.empty()) {
    SavedChat* saved = ChatByID(ui_, chatID);
    if (!saved || !ui_.runs) return "This chat no longer exists";
    if (saved->Config.Workspace != ui_.cfg.Workspace) ui_.cfg.Workspace = saved->Config.Workspace;
    // A chat already on screen is left as it is; another one is loaded first, because a new run
    // starts in the chat being shown.
    if (!OnScreen(ui_, chatID) && ui_.side) ui_.side->reloadChat(chatID);
    // Looked up by id again, so nothing depends on `saved` staying valid through the reload.
    live = LiveOf(ui_, chatID);
    if (!live) return "This chat no longer exists";
  } else {
    if (!workspace.empty() && workspace != ui_.cfg.Workspace) {
      if (auto resolved = agent::ResolveWorkspace(workspace)) {
        ui_.cfg.Workspace = *resolved;
        // The resolved path is what gets compared and stored, so two spellings that resolve alike
        // don't list a project twice.
        if (std::find(ui_.projects.begin(), ui_.projects.end(), *resolved) == ui_.projects.end()) {
          ui_.projects.push_back(*resolved);
        }
      }
    }
    ui_.startNew();
  }
  // A chat with a run in progress takes the message for later: "steer" goes to the steering list
  // and any other mode to the queue. This comes before the Showing check, so it works while the
  // settings cover the chat.
  if (live && live->run) {
    if (mode == "steer") {
      live->steer.push_back(std::move(message));
    } else {
      live->queue.push_back(std::move(message));
    }
    if (ui_.runs->queueChanged) ui_.runs->queueChanged();
    metaChanged(chatID);
    sentTo = chatID;
    return {};
  }
  if (!ui_.runs) return "The models are still loading.";
  if (!Showing(ui_, chatID)) {
    // The chat behind the settings keeps its own workspace.
    ui_.cfg.Workspace = workspaceBefore;
    return kSettingsInTheWay;
  }
  if (std::string problem = ui_.runs->notReady(); !problem.empty()) return problem;
  ui_.runs->startWithID("", std::move(message));
  // Read after the start, because for a new chat chatID is empty and the id has to come from the
  // chat now current.
  sentTo = ui_.current && *ui_.current < ui_.chats.size() ? ui_.chats[*ui_.current].ID : std::string();
  return {};
}

void PhoneServer::send(net::ResponseWriter& w, net::Request& r) {
  // The desktop takes neither images nor a handoff choice from a phone:
  // images arrive as attached files, and its own run controller hands a
  // chat over.
  auto request = remoteapi::ReadSend(r);
  const std::string text = request ? std::string(core::TrimSpace(request->text)) : std::string();
  // Text of nothing but white space counts as empty, but attachments alone are enough to send.
  if (!request || (text.empty() && request->attachments.empty())) {
    core::Fail(w, 400, "Nothing to send");
    return;
  }
  const std::string& chatID = request->chat;
  const std::string& mode = request->mode;
  const std::string& workspace = request->workspace;
  const std::vector<agent::FileAttachment>& attachments = request->attachments;
  // Which workspace the message belongs to: a named chat's own, else the
  // body's (an existing project), else the desktop's.
  std::string folder = workspace;
  bool refused = false;
  // The first of two steps: it just settles the folder, so that the attachments can be handled
  // between the steps, off the UI thread.
  if (!step(w, [&] {
        // A named chat wins over the body: if the chat works in /a and the body says /b, the
        // folder is /a and /b isn't checked against the projects.
        if (const SavedChat* saved = ChatByID(ui_, chatID)) {
          folder = saved->Config.Workspace;
        } else if (!workspace.empty() && workspace != ui_.cfg.Workspace &&
                   std::find(ui_.projects.begin(), ui_.projects.end(), workspace) == ui_.projects.end()) {
          refused = true;
        }
        if (folder.empty()) folder = ui_.cfg.Workspace;
      })) {
    return;
  }
  if (refused) {
    core::Fail(w, 403, "Choose an existing project");
    return;
  }
  auto message = remoteapi::AttachedMessage(folder, text, attachments);
  if (!message) {
    core::Fail(w, 400, message.error().Message());
    return;
  }
  std::string problem, sentTo;
  // The desktop may have changed since the first step, so remoteSend looks the chat up again. A
  // chat deleted in between is reported as 409 here.
  if (!step(w, [&] { problem = remoteSend(chatID, mode, folder, std::move(*message), sentTo); })) return;
  if (!problem.empty()) {
    core::Fail(w, 409, problem);
    return;
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["chat"] = sentTo;
  core::WriteJSON(w, 200, j);
}

void PhoneServer::stop(net::ResponseWriter& w, net::Request& r) {
  std::string chatID;
  // A body that can't be read leaves chatID empty instead of failing the request.
  if (auto body = ReadObject(r)) Text(*body, "Chat", chatID);
  if (!step(w, [&] {
        auto live = LiveOf(ui_, chatID);
        // Stopping what isn't running is no error: an unknown or idle chat also gets the 200
        // below.
        if (live && live->run && live->run->cancel) live->run->cancel();
      })) {
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

template <class Pick, class Call>
remoteapi::Outcome PhoneServer::callRuns(Pick pick, Call call, const char* none) {
  // Asks pick for an action on each chat's current run, calls all those it returned and gives a
  // 404 refusal with the text `none` if there were none. onUI has finished before `calls` is read,
  // which is why the lambdas may capture by reference.
  std::size_t calls = 0;
  if (!onUI([&] {
        // The actions are collected first and called after the loop, because an action may end its
        // run or change the chat list being walked. Holding them by value keeps them callable
        // after that.
        std::vector<decltype(pick(std::declval<const ChatRun&>()))> actions;
        for (const auto& saved : ui_.chats) {
          auto live = ui_.runs ? ui_.runs->conversation(saved.ID) : nullptr;
          if (!live || !live->run) continue;
          // An empty function counts as false, so pick can decline a run by returning nullptr.
          if (auto act = pick(*live->run)) actions.push_back(std::move(act));
        }
        for (const auto& act : actions) call(act);
        calls = actions.size();
      })) {
    return remoteapi::Refusal{503, kShuttingDown};
  }
  if (calls == 0) return remoteapi::Refusal{404, none};
  return std::nullopt;
}

void PhoneServer::answer(net::ResponseWriter& w, net::Request& r) {
  remoteapi::AnswerRoute(w, r, [this](const std::string& id, agent::TextMap answers) {
    return callRuns(
        [&](const ChatRun& run) { return run.questionID == id ? run.answerQuestions : nullptr; },
        [&](const auto& act) { act(answers); }, "These questions were already answered");
  });
}

void PhoneServer::approve(net::ResponseWriter& w, net::Request& r) {
  remoteapi::ApproveRoute(w, r, [this](const std::string& id, bool allow) {
    return callRuns(
        [&](const ChatRun& run) -> std::function<void(bool)> {
          for (const OpenApproval& a : run.approvals) {
            // A run can have several approvals open, so the id selects one. An empty id is refused
            // outright and can't match an approval that has none.
            if (!id.empty() && a.id == id) return a.answer;
          }
          return nullptr;
        },
        [&](const auto& act) { act(allow); }, "This request was already answered");
  });
}

// --- Limits, model and approval mode ------------------------------------------------

void PhoneServer::limits(net::ResponseWriter& w, net::Request& r) {
  // What one account needs on its way through three stages: copied from the desktop in a UI step,
  // fetched on a thread of its own, then stored and encoded in a second UI step. Connection and
  // key are copies, so the fetching thread doesn't read the desktop's lists.
  struct Slot {
    agent::Connection conn;
    std::string key;
    std::optional<agent::AccountLimits> fresh;
    agent::AccountLimits result;
    bool fetched = false;
  };
  std::vector<Slot> pending;
  ModelControls::LimitsFetch fetch;
  if (!step(w, [&] {
        ModelControls* controls = ModelControlsOf(ui_);
        const auto now = controls && controls->now ? controls->now() : std::chrono::system_clock::now();
        if (controls) fetch = controls->fetchLimits;
        for (const auto& c : ui_.connectionsList) {
          if (!c.Enabled) continue;
          Slot s;
          s.conn = c;
          if (auto k = ui_.keys.find(c.ID); k != ui_.keys.end()) s.key = k->second;
          if (controls) {
            // Limits checked less than 60 seconds ago are used again: at 59 seconds the stored
            // ones serve, at 60 they are fetched anew.
            if (auto it = controls->accountLimits.find(c.ID);
                it != controls->accountLimits.end() && now - it->second.Checked < std::chrono::seconds(60)) {
              s.fresh = it->second;
            }
          }
          pending.push_back(std::move(s));
        }
      })) {
    return;
  }
  // With no fetch function set on the model controls, the backend is asked directly.
  if (!fetch) {
    fetch = [this](const core::Context& ctx, const agent::Connection& conn, const std::string& key) {
      return ui_.backend.ConnectionLimits(ctx, conn, key);
    };
  }
  core::Context ctx = ctx_.WithCancel();
  {
    // Cancels the fetches when the request is stopped. Declared before the threads, it is
    // destroyed after them, so it still works while their destructors wait for them to finish.
    std::stop_callback gone(r.stop, [&] { ctx.Cancel(); });
    std::vector<std::jthread> tasks;
    for (auto& s : pending) {
      if (s.fresh) {
        s.result = *s.fresh;
        continue;
      }
      // Each thread writes to its own slot and pending no longer changes size, so the references
      // stay valid and no lock is needed.
      tasks.emplace_back([&s, &fetch, ctx] {
        agent::LimitsAnswer a = fetch(ctx, s.conn, s.key);
        // A failure becomes a result with a note. It gets a check time like any other, so a
        // failing account isn't asked again for the next 60 seconds either.
        s.result = a.err ? agent::AccountLimits{.Windows = {}, .Note = "Limits unavailable"} : std::move(a.limits);
        s.result.Checked = std::chrono::system_clock::now();
        s.fetched = true;
      });
    }
  }  // the tasks are joined here
  ctx.Cancel();
  core::OrderedJson accounts = core::OrderedJson::array();
  if (!step(w, [&] {
        // Looked up again, because the controls seen in the first step may be gone after the
        // fetches.
        ModelControls* controls = ModelControlsOf(ui_);
        for (const auto& s : pending) {
          // Reused results are not written back; they keep their old check time and so still
          // expire.
          if (controls && s.fetched) controls->accountLimits[s.conn.ID] = s.result;
          remoteapi::Limits l;
          l.Account = s.conn.ID;
          l.Note = s.result.Note;
          for (const auto& win : s.result.Windows) {
            remoteapi::LimitWindow lw;
            lw.Label = win.Label;
            lw.Left = win.Remaining();
            // The epoch stands for "no reset time", and Reset then keeps its default. Otherwise it
            // is sent as milliseconds since the epoch.
            if (win.ResetAt != std::chrono::system_clock::time_point{}) {
              lw.Reset = std::chrono::duration_cast<std::chrono::milliseconds>(win.ResetAt.time_since_epoch()).count();
            }
            l.Windows.push_back(std::move(lw));
          }
          accounts.push_back(Encoded(l));
        }
      })) {
    return;
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["accounts"] = std::move(accounts);
  core::WriteJSON(w, 200, j);
}

// Applies the model first, then reasoning level and speed, because those two are checked against
// the model that is selected by then. Empty label and effort and an absent tier leave that setting
// alone. Like remoteSend, it runs in a UI step, works through the chat on screen and returns the
// problem or an empty string.
std::string PhoneServer::remoteModel(const std::string& chatID, const std::string& label, const std::string& effort,
                                     const std::optional<std::string>& tier) {
  if (!ui_.models) return "This model is no longer available";
  const std::string workspaceBefore = ui_.cfg.Workspace;
  if (!chatID.empty()) {
    SavedChat* saved = ChatByID(ui_, chatID);
    if (!saved) return "This chat no longer exists";
    if (!OnScreen(ui_, chatID)) {
      ui_.cfg.Workspace = saved->Config.Workspace;
      if (ui_.side) ui_.side->reloadChat(chatID);
    }
  } else if (ui_.current) {
    // No chat id means the choice is for a new chat, so an open one is left first and keeps its
    // own model.
    ui_.startNew();
  }
  if (!Showing(ui_, chatID)) {
    ui_.cfg.Workspace = workspaceBefore;
    return kSettingsInTheWay;
  }
  // Worked out at each use, since the pointer goes into the chat list and would not survive a
  // change to it.
  auto onScreen = [&]() -> SavedChat* {
    return ui_.current && *ui_.current < ui_.chats.size() ? &ui_.chats[*ui_.current] : nullptr;
  };
  auto marked = [&] {
    if (SavedChat* c = onScreen()) metaChanged(c->ID);
    settingsChanged();
  };
  const auto& choices = ui_.models->menu.choices;
  // The label already in use is skipped, so sending it again with a new effort doesn't choose the
  // model a second time.
  if (!label.empty() && label != ChoiceLabel(ui_, ui_.cfg)) {
    if (!choices.contains(label)) return "This model is no longer available";
    ui_.models->choose(label);
  }
  auto current = [&]() -> const agent::ModelChoice* {
    for (const auto& [key, choice] : choices) {
      // Compares connection as well as model id, because two connections can offer the same model.
      if (choice.Connection.ID == ui_.cfg.ConnectionID && choice.ID == ui_.cfg.Model) return &choice;
    }
    return nullptr;
  };
  if (!effort.empty()) {
    const agent::ModelChoice* choice = current();
    if (!choice || std::find(choice->Efforts.begin(), choice->Efforts.end(), effort) == choice->Efforts.end()) {
      return "This model has no such reasoning level";
    }
    ui_.cfg.Effort = effort;
    // Written to the chat as well as to the desktop's configuration, so that the two agree about
    // the chat on screen.
    if (SavedChat* c = onScreen()) c->Config.Effort = effort;
    if (ui_.model) ui_.model->SetTrailing(QString::fromStdString(ModelTrailing(*choice, ui_.cfg)));
    ui_.save();
    marked();
  }
  if (tier) {
    const agent::ModelChoice* choice = current();
    if (!choice) return "This model has no such speed";
    // Three forms are accepted: an empty tier, "default" if the model names a default tier, and
    // the id of one of its listed tiers. An empty tier is a value to store, unlike an absent one.
    const bool known = tier->empty() || (*tier == "default" && !choice->DefaultServiceTier.empty()) ||
                       std::any_of(choice->ServiceTiers.begin(), choice->ServiceTiers.end(),
                                   [&](const agent::ServiceTier& t) { return t.ID == *tier; });
    if (!known) return "This model has no such speed";
    ui_.cfg.ServiceTier = *tier;
    if (SavedChat* c = onScreen()) c->Config.ServiceTier = *tier;
    if (ui_.model) ui_.model->SetTrailing(QString::fromStdString(ModelTrailing(*choice, ui_.cfg)));
    ui_.save();
    marked();
  }
  return {};
}

void PhoneServer::setModel(net::ResponseWriter& w, net::Request& r) {
  remoteapi::ModelRoute(w, r, [this](const remoteapi::ModelRequest& m) {
    // uiStep hands the problem text back to ModelRoute, which has the response writer and sends
    // the answer.
    return uiStep([&] { return remoteModel(m.chat, m.label, m.effort, m.tier); });
  });
}

void PhoneServer::setApprovalMode(net::ResponseWriter& w, net::Request& r) {
  const auto mode = remoteapi::ReadApprovalMode(r);
  if (!mode) return core::Fail(w, 400, "Invalid mode");
  if (!step(w, [&] {
        // With model controls present the change goes through them; without them it is set,
        // announced and saved here.
        if (ModelControls* controls = ModelControlsOf(ui_)) {
          controls->setApprovalMode(*mode);
        } else {
          ui_.approvalMode = *mode;
          settingsChanged();
          ui_.save();
        }
        // The desktop's General page, when it is showing, shows the new mode.
        if (SettingsView* view = SettingsOf(ui_);
            view && view->open && view->section == "General" && view->frames.size() == 1) {
          view->showNow("General");
        }
      })) {
    return;
  }
  core::WriteJSON(w, 200, Ok());
}

}  // namespace corvel::ui
