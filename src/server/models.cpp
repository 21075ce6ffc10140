// The model lists of the server's connections, and configurations made
// for a chosen model.
#include <fmt/format.h>

#include "agent/app.h"
#include "agent/capabilities.h"
#include "agent/connections.h"
#include "core/text.h"
#include "server/server.h"

namespace corvel::server {
namespace {

// Fetches the model catalogue of each enabled connection, turns it into a map of choices keyed by
// label, and builds the configuration for a chosen model. loadModels copies what it needs under
// `mu`, asks the providers without that lock, then takes it again to publish the result, provided
// `modelRevision` has not moved meanwhile. configFor carries the session and the still valid
// settings of the current configuration over to the new model.
constexpr std::string_view kModelsUnavailable = "Models unavailable";

// Lays the members of `over` on a copy of `base` (objects only; a null
// `over` leaves `base` as it is).
core::Json Overlay(const core::Json& base, const core::Json& over) {
  if (!over.is_object()) return base;
  core::Json out = base.is_object() ? base : core::Json::object();
  // The overlay is one level deep: {"b":{"y":2}} over {"a":1,"b":{"x":1}} gives
  // {"a":1,"b":{"y":2}}, with the inner object replaced as a whole.
  for (const auto& [k, v] : over.items()) out[k] = v;
  return out;
}

std::string Text(const core::Json& entry, std::string_view key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

// The selectable models of one connection, from the provider's catalogue.
core::Result<std::vector<modelChoice>> ConnectionModels(agent::App& app, const core::Context& ctx,
                                                        const std::string& key, const agent::Connection& conn,
                                                        const std::string& root) {
  agent::Config probe = agent::ConfigOf(conn, root);
  probe.APIKey = key;
  auto got = app.models(ctx, probe);
  if (!got) return core::Unexpected(got.error());
  std::vector<modelChoice> out;
  auto data = got->find("data");
  // An answer without a "data" array counts as an empty list, not as a failure, so loadModels does
  // not fall back to the connection's earlier models.
  if (data == got->end() || !data->is_array()) return out;
  for (const auto& entry : *data) {
    if (!entry.is_object()) continue;
    modelChoice c;
    c.Connection = conn;
    c.ID = Text(entry, "id");
    if (c.ID.empty()) continue;
    c.Name = Text(entry, "displayName");
    if (c.Name.empty()) c.Name = Text(entry, "name");
    if (c.Name.empty()) c.Name = c.ID;
    c.Source = conn.Provider;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

agent::RunIdentity configIdentity(const agent::Config& cfg) {
  return agent::runIdentity(cfg);
}

std::string choiceLabel(const modelChoice& c) { return c.ID + " \u00b7 " + c.Connection.Name; }

std::string effortLabel(std::string_view level) { return agent::EffortLabel(level); }

agent::Config configFor(const modelChoice& choice, const agent::Config& current, const std::string& root) {
  const std::string workspace = current.Workspace.empty() ? root : current.Workspace;
  agent::Config c = agent::ConfigOf(choice.Connection, workspace);
  c.Model = choice.ID;
  c.Effort = std::ranges::find(choice.Efforts, current.Effort) != choice.Efforts.end() ? current.Effort
                                                                                      : choice.DefaultEffort;
  // A tier survives the change of model only if the new model lists it; "default" also survives
  // when the model has a default tier of its own. Otherwise it is cleared.
  bool tierKept = current.ServiceTier == "default" && !choice.DefaultServiceTier.empty();
  for (const auto& t : choice.ServiceTiers) {
    if (!current.ServiceTier.empty() && t.value("id", "") == current.ServiceTier) tierKept = true;
  }
  c.ServiceTier = tierKept ? current.ServiceTier : "";
  c.ReasoningMode = choice.ReasoningMode;
  c.Session = current.Session;
  c.SessionMark = current.SessionMark;
  c.RanWith = current.RanWith;
  // An identity recorded earlier wins; the current configuration supplies one only when it names
  // both a provider and a model.
  if (!c.RanWith && !current.Provider.empty() && !current.Model.empty()) c.RanWith = configIdentity(current);
  if (auto it = choice.Connection.ModelOptions.find(choice.ID); it != choice.Connection.ModelOptions.end()) {
    c.Parameters = Overlay(choice.Connection.Parameters, it->second.Parameters);
    c.Routing = Overlay(choice.Connection.Routing, it->second.Provider);
  }
  return c;
}

std::vector<headlessServer::account> headlessServer::enabledAccountsLocked() const {
  std::vector<account> out;
  if (!connections) return out;
  for (const auto& conn : *connections) {
    if (!conn.Enabled) continue;
    auto it = keys.find(conn.ID);
    // A connection without a stored key is still listed, with an empty key.
    out.push_back({conn, it != keys.end() ? it->second : std::string()});
  }
  return out;
}

void headlessServer::loadModels() {
  // Held for the whole load, so loads run one after another, while `mu` stays free during the slow
  // provider requests. It is taken before `mu`.
  std::lock_guard reload(modelReload);
  std::vector<account> enabled;
  std::map<std::string, modelChoice> previous;
  std::uint64_t revision;
  core::Context root;
  std::string workspace;
  {
    std::lock_guard lock(mu);
    enabled = enabledAccountsLocked();
    revision = modelRevision;
    previous = choices;
    root = ctx;
    workspace = this->root;
  }

  std::map<std::string, modelChoice> next;
  std::map<std::string, std::string> problems;
  for (const auto& [conn, key] : enabled) {
    auto listed = ConnectionModels(*backend, root, key, conn, workspace);
    if (listed) {
      for (auto& c : *listed) {
        if (!agent::Includes(conn, c.ID)) continue;
        // The label is built first because the next line moves the choice away.
        std::string label = choiceLabel(c);
        next[label] = std::move(c);
      }
      continue;
    }
    logLine(fmt::format("Models unavailable for {}: {}\n", core::Quote(conn.Name), listed.error().Message()));
    problems[conn.ID] = std::string(kModelsUnavailable);
    // A failing connection keeps the models it had.
    for (const auto& [label, old] : previous) {
      if (old.Connection.ID != conn.ID || !agent::Includes(conn, old.ID)) continue;
      modelChoice kept = old;
      // The kept model takes the connection's present settings, and its label is built anew, since
      // the connection may have been renamed.
      kept.Connection = conn;
      next[choiceLabel(kept)] = std::move(kept);
    }
  }

  std::lock_guard lock(mu);
  if (modelRevision != revision) return;  // a newer load publishes
  choices = std::move(next);
  modelProblems = std::move(problems);
  loading = false;
  // Without a chosen model the first label in the map's sorted order becomes the choice.
  if (cfg.Model.empty() && !choices.empty()) cfg = configFor(choices.begin()->second, cfg, this->root);
  broadcastLocked("settings", settingsLocked());
}

}  // namespace corvel::server
