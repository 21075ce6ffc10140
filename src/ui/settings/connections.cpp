/*
 * Turns the state read at start into a list of connections and works out the effort and tier shown
 * for a model. InitializeConnections changes the shared DesktopUI: it migrates first, fills in the
 * approval mode, then hands over to OfferClaudeCode, which asks a CommandLookup before it appends
 * anything. The effort and tier helpers only read a ModelChoice, and CurrentChoice finds such a
 * choice in the menu of the model lists.
 */
#include "ui/settings/connections.h"

#include <QString>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "agent/connections.h"
#include "core/core.h"
#include "platform/devlog.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop.h"
#include "ui/shell/model_lists.h"

namespace corvel::ui {

namespace {

// The position in agent::kEffortOrder, so that levels can be compared by distance. An unknown
// level gets -1, which places it just before the first known one.
int EffortRank(std::string_view effort) {
  auto it = std::ranges::find(agent::kEffortOrder, effort);
  return it == agent::kEffortOrder.end() ? -1 : int(it - agent::kEffortOrder.begin());
}

// An enabled connection with a fresh identifier, which is also its
// sign-in profile.
agent::Connection FreshConnection(std::string name, std::string provider) {
  agent::Connection c;
  c.ID = core::Identifier();
  c.AuthProfile = c.ID;
  c.Name = std::move(name);
  c.Provider = std::move(provider);
  c.Enabled = true;
  return c;
}

}  // namespace

agent::Connection ClaudeCodeConnection() {
  agent::Connection c = FreshConnection("Claude Code", "claudecode");
  c.AllModels = false;
  c.Models = {"opus", "sonnet", "fable", "haiku"};
  return c;
}

agent::Connection NewConnection() {
  agent::Connection c = FreshConnection("New connection", "compatible");
  c.AllModels = true;
  return c;
}

// Tries the entries of PATH from left to right and stops at the first executable regular file.
// With "/usr/bin::/opt" and "claude" it tests /usr/bin/claude, ./claude and /opt/claude.
bool OnSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry in PATH stands for the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    std::error_code ec;
    // The error_code overload makes an unreadable or absent entry count as not found instead of
    // throwing. The file type is checked too, because X_OK also succeeds for a directory that may
    // be searched.
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // last entry would be tested forever.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

void InitializeConnections(DesktopUI& ui, bool listStored, const CommandLookup& lookup) {
  // False for a state with no connections, model or address, so a first start gets no offer.
  const bool offer = !ui.connectionsList.empty() || !ui.cfg.Model.empty() || !ui.cfg.BaseURL.empty();
  if (!listStored && (!ui.cfg.Model.empty() || !ui.cfg.BaseURL.empty())) {
    agent::Connection first;
    first.ID = core::Identifier();
    first.Name = agent::ProviderKind(ui.cfg.Provider);
    first.Provider = ui.cfg.Provider;
    first.BaseURL = ui.cfg.BaseURL;
    first.Enabled = true;
    first.AllModels = true;
    ui.connectionsList = {first};
    ui.cfg.ConnectionID = first.ID;
    for (SavedChat& chat : ui.chats) {
      agent::Config& c = chat.Config;
      // The search also covers connections added for earlier chats, so chats with the same
      // provider and address share one.
      auto it = std::ranges::find_if(ui.connectionsList, [&](const agent::Connection& conn) {
        return conn.Provider == c.Provider && conn.BaseURL == c.BaseURL;
      });
      if (it == ui.connectionsList.end()) {
        agent::Connection added;
        added.ID = core::Identifier();
        added.Name = agent::ProviderKind(c.Provider);
        added.Provider = c.Provider;
        added.BaseURL = c.BaseURL;
        added.Enabled = true;
        added.AllModels = true;
        ui.connectionsList.push_back(added);
        // Read from `added`, because `it` is the old end iterator and push_back invalidates it.
        c.ConnectionID = added.ID;
      } else {
        c.ConnectionID = it->ID;
      }
    }
  }
  if (ui.approvalMode.empty()) ui.approvalMode = "approval";
  if (offer) OfferClaudeCode(ui, lookup);
}

void OfferClaudeCode(DesktopUI& ui, const CommandLookup& lookup) {
  if (ui.claudeOffered) return;
  // Compares the provider, not the name or Enabled, so a renamed or disabled connection also
  // settles the offer.
  if (std::ranges::any_of(ui.connectionsList, [](const agent::Connection& c) { return c.Provider == "claudecode"; })) {
    ui.claudeOffered = true;
    return;
  }
  // Returns without setting claudeOffered, so the search is repeated at the next start. An empty
  // std::function would throw if called.
  if (!lookup || !lookup("claude")) return;
  ui.claudeOffered = true;
  ui.connectionsList.push_back(ClaudeCodeConnection());
}

// The reference is the wanted level, else the model's default, else "medium"; the listed level
// with the smallest rank distance wins.
std::string NearestModelEffort(std::string_view wanted, const agent::ModelChoice& choice) {
  if (choice.Efforts.empty()) return {};
  std::string reference(wanted);
  if (reference.empty()) reference = choice.DefaultEffort;
  if (reference.empty()) reference = "medium";
  const int r = EffortRank(reference);
  std::string best;
  int bestDistance = -1;
  for (const std::string& e : choice.Efforts) {
    const int d = std::abs(EffortRank(e) - r);
    // The strict comparison keeps the level listed first when two are equally near.
    if (bestDistance < 0 || d < bestDistance) {
      best = e;
      bestDistance = d;
    }
  }
  return best;
}

std::string ModelTrailing(const agent::ModelChoice& choice, const agent::Config& cfg) {
  std::vector<std::string> parts;
  if (!choice.Efforts.empty()) parts.push_back(agent::EffortLabel(cfg.Effort));
  const std::string wanted = cfg.ServiceTier.empty() ? choice.DefaultServiceTier : cfg.ServiceTier;
  auto tier = std::ranges::find_if(choice.ServiceTiers, [&](const agent::ServiceTier& t) { return t.ID == wanted; });
  // An explicit "default" hides the tier, while an empty setting shows the name of the model's own
  // default tier.
  if (tier != choice.ServiceTiers.end() && !tier->Name.empty() && cfg.ServiceTier != "default") {
    parts.push_back(tier->Name);
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " \u00b7 ") + p;
  return out;
}

// The result points into the menu's choices, so it must not be kept while they are replaced. Both
// identifiers are compared because two connections can list the same model.
const agent::ModelChoice* CurrentChoice(const DesktopUI& ui) {
  if (!ui.models) return nullptr;
  for (const auto& [key, choice] : ui.models->menu.choices) {
    if (choice.Connection.ID == ui.cfg.ConnectionID && choice.ID == ui.cfg.Model) return &choice;
  }
  return nullptr;
}

}  // namespace corvel::ui
