/*
 * Works out how a chat's history is carried to the configuration of its next run. The model the
 * chat last ran with is looked up in the model menu and rebuilt as a full configuration;
 * planHandoff hands that, the new configuration and both display names to the agent's planner. For
 * the dialog it then adds other menu models as summarizers and records which connections cannot
 * serve, before the recommended choice is copied out. The desktop record and the chat are only
 * read, and a missing menu leads to fallback names and fewer offers.
 */
#include "ui/shell/handoff_plan.h"

#include <algorithm>

#include "agent/connections.h"
#include "ui/shell/desktop_record.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

namespace {

// Null while there are no model lists. The result points into the record, so it must not outlive
// the lists there.
const std::map<std::string, ModelChoice>* menuChoices(const DesktopRecord& ui) {
  return ui.models ? &ui.models->menu.choices : nullptr;
}

// The first menu choice the chat last ran with: same connection and, when
// the identity names a model, same model.
const ModelChoice* ranWithChoice(const DesktopRecord& ui, const SavedChat& chat) {
  const auto& ran = chat.Config.RanWith;
  const auto* choices = menuChoices(ui);
  if (!ran || !choices) return nullptr;
  for (const auto& [label, choice] : *choices) {
    // With an empty model in the identity the connection alone decides, so the first label in map
    // order wins, whichever model of that connection it names.
    if (choice.Connection.ID == ran->ConnectionID && (ran->Model.empty() || choice.ID == ran->Model)) return &choice;
  }
  return nullptr;
}

std::string displayName(const ModelChoice& choice) {
  return choice.Connection.Provider == "claudecode" ? choice.Name + " \u00b7 Claude Code" : choice.Name;
}

std::string keyOf(const DesktopRecord& ui, const std::string& connection) {
  auto it = ui.keys.find(connection);
  return it == ui.keys.end() ? std::string() : it->second;
}

// Why a connection cannot summarize now: its model list failed, or its
// account's limits as last received are exhausted; empty when it can.
std::string unavailable(const DesktopRecord& ui, const std::string& connection) {
  // Stays empty when there is no menu or the connection is not listed as failed; limits never
  // received are passed on as default ones.
  std::string failed;
  if (ui.models) {
    auto it = ui.models->menu.unavailable.find(connection);
    if (it != ui.models->menu.unavailable.end()) failed = it->second;
  }
  auto limits = ui.accountLimits.find(connection);
  return agent::HandoffAvailability(failed, limits == ui.accountLimits.end() ? agent::AccountLimits{} : limits->second);
}

// The configuration that runs a menu choice in the chat's workspace, at the
// model's own default effort and reasoning mode.
agent::Config choiceConfig(const DesktopRecord& ui, const ModelChoice& choice, const std::string& workspace) {
  agent::Config c = agent::ConfigOf(choice.Connection, workspace);
  c.Model = choice.ID;
  c.Effort = choice.DefaultEffort;
  c.ReasoningMode = choice.ReasoningMode;
  // Looked up by the ID that ConfigOf filled in, so this has to follow that call. A connection
  // without a stored key gets an empty one.
  c.APIKey = keyOf(ui, c.ConnectionID);
  return c;
}

}  // namespace

bool HandoffNeeded(const agent::Config& runCfg, std::span<const agent::Message> history) {
  if (!runCfg.RanWith || *runCfg.RanWith == RunIdentityOf(runCfg)) return false;
  // An empty history, or one of internal messages only, leaves nothing to carry over, even when
  // the identity changed.
  return std::ranges::any_of(history, [](const agent::Message& m) { return !m.Internal; });
}

// Merges three sources: connection, model and default effort from the menu, workspace and session
// from the chat, and tools, grants and instructions from the coming run. The effort is therefore
// the model's default, not necessarily the one the chat last used.
std::optional<agent::Config> previousConfig(const DesktopRecord& ui, const SavedChat& chat, const agent::Config& runCfg) {
  const ModelChoice* choice = ranWithChoice(ui, chat);
  if (!choice) return std::nullopt;
  agent::Config p = choiceConfig(ui, *choice, chat.Config.Workspace);
  // The session comes from the chat's saved configuration, not from runCfg, which describes the
  // run to come.
  p.Session = chat.Config.Session;
  p.SessionMark = chat.Config.SessionMark;
  p.Cache = runCfg.Cache;
  p.ContextKey = runCfg.ContextKey;
  p.Todo = runCfg.Todo;
  p.Recall = runCfg.Recall;
  p.UserInstructions = runCfg.UserInstructions;
  p.Browser = runCfg.Browser;
  p.Terminal = runCfg.Terminal;
  p.Computer = runCfg.Computer;
  p.Tasks = runCfg.Tasks;
  p.Phone = runCfg.Phone;
  p.Packages = runCfg.Packages;
  p.ProjectTools = runCfg.ProjectTools;
  p.ToolAllowed = runCfg.ToolAllowed;
  p.Grants = runCfg.Grants;
  p.ClassicCompaction = runCfg.ClassicCompaction;
  // Worked out again for the previous provider instead of copied from runCfg, whose provider may
  // differ.
  p.ApprovalMode = EffectiveApprovalMode(ui.approvalMode, p.Provider);
  return p;
}

std::string previousName(const DesktopRecord& ui, const SavedChat& chat) {
  // Falls back in steps: the menu's name, then the recorded model, then the provider; a chat that
  // never ran gets the fixed phrase.
  if (const ModelChoice* choice = ranWithChoice(ui, chat)) return displayName(*choice);
  const auto& ran = chat.Config.RanWith;
  if (!ran) return "the previous model";
  return ran->Model.empty() ? ran->Provider : ran->Model;
}

std::string targetName(const DesktopRecord& ui, const agent::Config& cfg) {
  if (const auto* choices = menuChoices(ui)) {
    for (const auto& [label, choice] : *choices) {
      // Stricter than ranWithChoice: an empty model matches only a choice whose ID is empty too,
      // not just any model of the connection.
      if (choice.Connection.ID == cfg.ConnectionID && choice.ID == cfg.Model) return displayName(choice);
    }
  }
  return cfg.Model.empty() ? cfg.Provider : cfg.Model;
}

PendingHandoff planHandoff(const DesktopRecord& ui, const SavedChat& chat, const agent::Config& runCfg,
                           const std::vector<agent::Message>& history, const std::vector<agent::ChatItem>& items,
                           bool summarizers) {
  PendingHandoff out;
  out.previous = previousConfig(ui, chat, runCfg);
  out.plan = agent::PlanHandoff(out.previous, history, items, previousName(ui, chat), runCfg, targetName(ui, runCfg));
  if (summarizers) {
    const agent::RunIdentity target = RunIdentityOf(runCfg);
    // Without a matching menu choice there is no previous configuration, and only the target is
    // left out of the loop below.
    const std::optional<agent::RunIdentity> left =
        out.previous ? std::optional(RunIdentityOf(*out.previous)) : std::nullopt;
    // The menu's labels in ascending byte order (the map's order); the plan
    // keeps one model per connection and at most six.
    if (const auto* choices = menuChoices(ui)) {
      for (const auto& [label, choice] : *choices) {
        agent::Config candidate = choiceConfig(ui, choice, chat.Config.Workspace);
        const agent::RunIdentity identity = RunIdentityOf(candidate);
        // These two are already in the plan as "next" and "previous"; adding them again would
        // offer the same model twice.
        if (identity == target || (left && identity == *left)) continue;
        // Connection "c1" with model "m1" gets the ID "model:c1|m1", which cannot be equal to the
        // "previous" and "next" tested below.
        out.plan.AddSummarizer("model:" + choice.Connection.ID + "|" + choice.ID, label,
                               unavailable(ui, choice.Connection.ID), std::move(candidate));
      }
    }
    for (auto& s : out.plan.Summarizers) {
      // The menu's models got their availability when they were added, so only the planner's own
      // two entries are checked here.
      if (s.ID != "previous" && s.ID != "next") continue;
      const std::string& connection =
          s.ID == "previous" && out.previous ? out.previous->ConnectionID : runCfg.ConnectionID;
      // Replaces a problem the planner set only when the connection has one of its own; otherwise
      // the planner's text stays.
      if (std::string why = unavailable(ui, connection); !why.empty()) s.Problem = why;
    }
    // Has to come after all problems are filled in and before the recommendation is copied into
    // the choice below.
    out.plan.RecommendAvailable();
  }
  out.choice = out.plan.Recommended;
  return out;
}

}  // namespace corvel::ui
