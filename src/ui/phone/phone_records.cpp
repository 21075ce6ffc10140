/*
 * Fills the records a phone reads (chat list entries, transcript items, chat headers and settings)
 * from the desktop's own state. Each chat record starts from the saved chat and then asks Live for
 * the running conversation; without one, only what the saved chat or the defaults give is
 * returned. TurnOf adds the state of the turn in progress. Apart from giving missing IDs to
 * transcript items, the functions only read, and they take no lock, so they must run on the UI
 * thread.
 */
#include "ui/phone/phone_records.h"

#include <algorithm>

#include "agent/background_tasks.h"
#include "agent/capabilities.h"
#include "agent/endpoints.h"
#include "agent/todo_state.h"
#include "agent/tool_texts.h"
#include "agent/versions.h"
#include "core/core.h"
#include "ui/chat/live_turn.h"
#include "ui/chat/message_versions.h"
#include "ui/chat/tool_row.h"
#include "ui/shell/desktop.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/runs.h"

namespace corvel::ui {
namespace {

// An unset time becomes 0, and fractions of a millisecond are cut off: 1500.9 ms after the epoch
// gives 1500.
std::int64_t UnixMillis(const std::optional<agent::TodoItem::Time>& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

// Null when the run registry does not exist yet or holds no conversation for the chat, so callers
// check the result.
std::shared_ptr<Conversation> Live(DesktopUI& ui, const SavedChat& chat) {
  return ui.runs ? ui.runs->conversation(chat) : nullptr;
}

// Null without a run, and also when the run's turn is not a LiveTurn; MetaForPhone then falls back
// to the run's activity.
std::shared_ptr<LiveTurn> TurnOf(const Conversation& c) {
  return c.run ? std::dynamic_pointer_cast<LiveTurn>(c.run->turn) : nullptr;
}

}  // namespace

// The pointer leads into ui.chats itself, so it must not be kept across a change to that list.
SavedChat* ChatByID(DesktopUI& ui, std::string_view id) {
  for (auto& c : ui.chats) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

bool OnScreen(const DesktopUI& ui, std::string_view id) {
  // The bounds check makes a stale index answer false: with 3 chats, a current of 3 matches
  // nothing.
  return ui.current && *ui.current < ui.chats.size() && ui.chats[*ui.current].ID == id;
}

bool Showing(const DesktopUI& ui, std::string_view id) {
  if (ui.settingsOpen()) return false;
  return id.empty() ? !ui.current.has_value() : OnScreen(ui, id);
}

remoteapi::Chat ChatForPhone(DesktopUI& ui, const SavedChat& chat) {
  // Not running and 0 items stand unless a live conversation corrects them.
  remoteapi::Chat out{chat.ID, chat.Title, chat.Config.Workspace, false, 0};
  if (auto c = Live(ui, chat)) {
    out.Running = c->run != nullptr;
    out.Items = static_cast<std::int64_t>(c->Items.size());
  }
  return out;
}

core::OrderedJson ChatListForPhone(DesktopUI& ui) {
  core::OrderedJson list = core::OrderedJson::array();
  for (const auto& c : ui.chats) list.push_back(Encoded(ChatForPhone(ui, c)));
  return list;
}

remoteapi::FamilyLookup FamiliesOf(const SavedChat& chat) {
  // The returned function shares ownership of this tree, so one lookup can serve many items of a
  // chat without rebuilding it.
  auto tree = std::make_shared<agent::VersionState>(VersionTreeOf(chat));
  return [tree](std::string_view anchor) -> remoteapi::VersionFamily {
    if (tree->Version.empty() || tree->Versions.empty()) return {};
    const agent::VersionFamily f = tree->Family(anchor);
    return {f.Members.size(), f.Position};
  };
}

remoteapi::Item ItemForPhone(DesktopUI& ui, const SavedChat& chat, std::size_t index,
                             const remoteapi::FamilyLookup& families) {
  auto c = Live(ui, chat);
  remoteapi::Item out;
  // An unknown conversation or index yields a blank record, not an error.
  if (!c || index >= c->Items.size()) return out;
  // Every item lacking an ID gets one, not just the requested one. The IDs are written into the
  // live conversation, so later calls find and keep them.
  for (std::size_t i = 0; i < c->Items.size(); ++i) {
    if (c->Items[i].ID.empty()) c->Items.edit(i).ID = core::Identifier().substr(0, 16);
  }
  const agent::ChatItem& it = c->Items[index];
  out.ID = it.ID;
  out.Versions = remoteapi::ItemVersions(*c->Items, index, families);
  out.Kind = it.Kind;
  out.Text = it.Text;
  out.Images = static_cast<std::int64_t>(it.Images.size());
  // Other kinds end here; the fields below keep their defaults.
  if (it.Kind != "tool") return out;

  // A tool call counts as done unless the running turn holds a non-empty state for its index. A
  // failed call is therefore also "done"; Failed and the tone tell it apart.
  out.State = "done";
  if (auto turn = TurnOf(*c)) {
    if (auto s = turn->states.find(static_cast<int>(index)); s != turn->states.end() && !s->second.empty()) {
      out.State = s->second;
    }
  }
  out.Tool = it.Tool;
  out.Args = it.Args;
  out.Diff = it.Diff;
  out.Millis = it.Millis;
  out.Failed = it.Failed;
  agent::ToolDescription d = agent::DescribeTool(out.State != "done", it);
  out.Verb = std::move(d.verb);
  out.Target = std::move(d.target);
  out.Mono = d.mono;
  // The order decides: a live state wins over any stored result, a running call gets no note, and
  // a failed edit shows its error instead of line counts.
  if (out.State == "pending") {
    out.Meta = "Awaiting approval";
    out.Tone = "amber";
  } else if (out.State == "running") {
  } else if (it.Failed == "Stopped") {
    out.Meta = "Stopped";
    out.Tone = "muted";
  } else if (!it.Failed.empty()) {
    out.Meta = ShortError(it.Failed);
    out.Tone = "danger";
  } else if (it.Tool == "edit_file" && !it.Diff.empty()) {
    auto [added, removed] = DiffStat(it.Diff);
    // 12 lines added and 3 removed read "+12 −3", with a true minus sign.
    out.Meta = "+" + std::to_string(added) + " \u2212" + std::to_string(removed);
    out.Tone = "added";
  } else if (it.Tool == "shell" && it.Millis >= 1) {
    out.Meta = Elapsed(it.Millis);
    out.Tone = "muted";
  }
  return out;
}

remoteapi::Meta MetaForPhone(DesktopUI& ui, const SavedChat& chat) {
  remoteapi::Meta m;
  m.Chat = chat.ID;
  m.Title = chat.Title;
  auto c = Live(ui, chat);
  m.Model = ChoiceLabel(ui, chat.Config);
  m.Effort = chat.Config.Effort;
  m.Tier = chat.Config.ServiceTier;
  m.Window = agent::ModelContextWindow(chat.Config);
  // The fields above need only the saved chat, so a chat without a live conversation still gets
  // its header.
  if (!c) return m;
  m.Running = c->run != nullptr;
  m.Items = static_cast<std::int64_t>(c->Items.size());
  for (const auto& msg : c->queue) m.Queue.push_back(msg.Content);
  for (const auto& msg : c->steer) m.Steer.push_back(msg.Content);
  if (c->todo) {
    for (const auto& t : c->todo->Snapshot()) {
      m.Todo.push_back({t.ID, t.Text, t.Status, UnixMillis(t.StartedAt), UnixMillis(t.CompletedAt)});
    }
  }
  if (c->tasks) {
    for (const auto& t : c->tasks->Snapshot()) m.Tasks.push_back(t);
  }
  // The highest usage in the history counts, not the last: 1200, 0, 900 gives 1200.
  for (const auto& msg : *c->History) m.Used = std::max<std::int64_t>(m.Used, msg.Usage);
  if (const auto& run = c->run) {
    if (auto turn = TurnOf(*c)) {
      // Once above zero, the running turn's figure replaces the history's, even when it is lower.
      if (turn->usage > 0) m.Used = turn->usage;
      m.Label = turn->label;
      m.Mark = turn->mark;
    } else {
      m.Mark = run->activity;
    }
    // The newest open approval; the phone sees the one before it once
    // this one is answered.
    if (!run->approvals.empty()) {
      const OpenApproval& a = run->approvals.back();
      m.Approval = remoteapi::Approval{chat.ID, a.id, a.title, a.preview};
    }
    if (!run->questionID.empty()) m.Question = remoteapi::Question{chat.ID, run->questionID, run->questionList};
  }
  return m;
}

std::string ChoiceLabel(const DesktopUI& ui, const agent::Config& cfg) {
  if (!ui.models) return {};
  for (const auto& [label, choice] : ui.models->menu.choices) {
    // Both must match, since two connections may offer the same model ID.
    if (choice.Connection.ID == cfg.ConnectionID && choice.ID == cfg.Model) return label;
  }
  return {};
}

core::OrderedJson SettingsForPhone(const DesktopUI& ui) {
  core::OrderedJson models = core::OrderedJson::array();
  if (ui.models) {
    const ModelMenu& menu = ui.models->menu;
    // Options sets the order the phone sees; an entry without a choice behind it is skipped.
    for (const auto& key : menu.Options) {
      auto it = menu.choices.find(key);
      if (it == menu.choices.end()) continue;
      const agent::ModelChoice& choice = it->second;
      remoteapi::Model m;
      m.Label = key;
      m.Name = choice.Name;
      if (choice.Connection.Provider == "claudecode") m.Name += " \u00b7 Claude Code";
      if (auto d = menu.Details.find(key); d != menu.Details.end()) m.Detail = d->second;
      m.Account = choice.Connection.ID;
      for (const auto& level : choice.Efforts) {
        m.Efforts.push_back({level, agent::EffortLabel(level), std::string(remoteapi::EffortAbout(level))});
      }
      for (const auto& tier : choice.ServiceTiers) m.ServiceTiers.push_back(core::OrderedJson(tier));
      m.DefaultServiceTier = choice.DefaultServiceTier;
      models.push_back(Encoded(m));
    }
  }
  core::OrderedJson accounts = core::OrderedJson::array();
  for (const auto& c : ui.connectionsList) {
    // Disabled connections are left out of the accounts entirely, while an unavailable one stays
    // listed with its problem.
    if (!c.Enabled) continue;
    remoteapi::Account a{c.ID, c.Name, c.Provider, remoteapi::ProviderKind(c.Provider), ""};
    if (ui.models) {
      if (auto it = ui.models->menu.unavailable.find(c.ID); it != ui.models->menu.unavailable.end()) {
        a.Problem = it->second;
      }
    }
    accounts.push_back(Encoded(a));
  }
  const bool autoMode = ui.cfg.Provider == "openai" || ui.cfg.Provider == "claudecode";
  core::OrderedJson j = core::OrderedJson::object();
  j["userPreferences"] = ui.userInstructions;
  j["preferencesEditable"] = true;
  j["messageVersions"] = true;
  j["attachments"] = true;
  j["models"] = std::move(models);
  j["accounts"] = std::move(accounts);
  // This is a key of the same choices map the model labels come from, so the phone can match it to
  // an entry; it is empty when nothing matches.
  j["model"] = ChoiceLabel(ui, ui.cfg);
  j["effort"] = ui.cfg.Effort;
  j["tier"] = ui.cfg.ServiceTier;
  j["approvalMode"] = EffectiveApprovalMode(ui.approvalMode, ui.cfg.Provider);
  j["autoMode"] = autoMode;
  j["loading"] = ui.modelsLoading;
  j["window"] = agent::ModelContextWindow(ui.cfg);
  return j;
}

}  // namespace corvel::ui
