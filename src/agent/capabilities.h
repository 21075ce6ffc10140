// What each model of a connection offers: its reasoning efforts (which,
// the preselected one and how the effort reaches the provider), its
// service tiers, and the effort vocabulary shared by the model menus.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/json.h"

namespace corvel::agent {

// Every list of efforts keeps only these names, each once, in this order.
inline constexpr std::array<std::string_view, 8> kEffortOrder = {"none",   "enabled", "minimal", "low",
                                                                  "medium", "high",    "xhigh",   "max"};

struct ServiceTier {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  bool operator==(const ServiceTier&) const = default;
};
void to_json(core::OrderedJson& j, const ServiceTier& t);

// The efforts of a model and where they came from.
struct Capabilities {
  std::vector<std::string> Efforts{};  // in effort order; empty: no reasoning control
  std::string DefaultEffort{};
  std::string ReasoningMode{};  // "effort", "template" or ""
  std::string Source{};         // "Claude Code", "Provider model catalog", "Server tokenizer template"…
  bool operator==(const Capabilities&) const = default;
};

// One selectable model of a connection.
struct ModelChoice {
  agent::Connection Connection{};  // the connection that offers it, copied whole
  std::string ID{};                // the model id sent to the provider
  std::string Name{};
  std::vector<std::string> Efforts{};
  std::string DefaultEffort{};
  std::string ReasoningMode{};
  std::string Source{};
  std::vector<ServiceTier> ServiceTiers{};  // provider "openai" only
  std::string DefaultServiceTier{};

  // The text shown in menus: the name, marked for Claude Code.
  std::string Display() const;
};

// "Default", "Off", "On", "Extra high", or the name capitalised.
std::string EffortLabel(std::string_view effort);
// The one-line description of an effort value ("Balanced" for "medium"),
// "" for a value outside the known ones.
std::string_view EffortAbout(std::string_view value);

// The display name of a provider key ("OpenRouter" for "openrouter"); the
// key itself for any other value.
std::string ProviderKind(std::string_view provider);

// The texts of a JSON list: text elements as they are, objects by their
// "reasoning_effort" or else "effort" text; anything else gives nothing.
std::vector<std::string> StringsFrom(const core::Json& value);

// The names of `efforts` that the effort order knows, each once, in order.
std::vector<std::string> inEffortOrder(const std::vector<std::string>& efforts);

// Efforts, default and mode read from one catalogue entry (no source).
Capabilities modelCapabilities(const core::Json& entry);
// Efforts, default and mode read from a chat template's checks (no source).
Capabilities templateCapabilities(std::string_view chat_template);
// Whether a model root has the form owner/name.
bool modelRootPattern(std::string_view root);

}  // namespace corvel::agent
