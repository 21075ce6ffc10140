/*
 * Turns what a provider says about a model into the efforts a user can pick, and gives the display
 * texts for them. A catalogue entry goes through modelCapabilities and a chat template through
 * templateCapabilities. Both gather raw names, pass them through inEffortOrder, and then settle a
 * default, which is a member of the list whenever the list is not empty. The functions keep no
 * state between calls apart from constant tables and compiled patterns, and input of an unexpected
 * shape gives fewer or no efforts instead of an error.
 */
#include "agent/capabilities.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/record_json.h"
#include "core/text.h"

namespace corvel::agent {
namespace {

using core::Json;
using core::TextField;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

}  // namespace

void to_json(core::OrderedJson& j, const ServiceTier& t) {
  static constexpr auto kMembers =
      std::tuple{core::Member{"id", &ServiceTier::ID}, core::Member{"name", &ServiceTier::Name},
                 core::Member{"description", &ServiceTier::Description}};
  core::WriteMembers<core::PlainCodec>(j, t, kMembers);
}

std::string ModelChoice::Display() const {
  return Connection.Provider == "claudecode" ? Name + " \u00b7 Claude Code" : Name;
}

std::string EffortLabel(std::string_view effort) {
  // The empty case has to come first, since the capitalising step below reads the first character.
  if (effort.empty()) return "Default";
  if (effort == "none") return "Off";
  if (effort == "enabled") return "On";
  if (effort == "xhigh") return "Extra high";
  std::string out(effort);
  // Only an ASCII lower-case letter is shifted, so "max" becomes "Max" and a name starting with a
  // digit stays as it is.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string_view EffortAbout(std::string_view value) {
  static constexpr std::pair<std::string_view, std::string_view> kAbout[] = {
      {"none", "No reasoning"},          {"enabled", "Reasoning enabled"},
      {"minimal", "Answers at once"},    {"low", "Quick, light checks"},
      {"medium", "Balanced"},            {"high", "Thinks it through"},
      {"xhigh", "Slow and thorough"},    {"max", "As deep as it goes"},
  };
  for (const auto& [key, about] : kAbout) {
    if (key == value) return about;
  }
  return "";
}

std::string ProviderKind(std::string_view provider) {
  if (provider == "openai") return "ChatGPT account";
  if (provider == "compatible") return "OpenAI-compatible API";
  if (provider == "openrouter") return "OpenRouter";
  if (provider == "vllm") return "Local vLLM";
  if (provider == "claudecode") return "Claude Code";
  return std::string(provider);
}

std::vector<std::string> StringsFrom(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& e : value) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (e.is_object()) {
      for (std::string_view key : {"reasoning_effort", "effort"}) {
        // A key whose value is not text does not end the search, so the next key still gets its
        // chance.
        if (auto it = e.find(key); it != e.end() && it->is_string()) {
          out.push_back(it->get<std::string>());
          break;
        }
      }
    }
  }
  return out;
}

std::vector<std::string> inEffortOrder(const std::vector<std::string>& efforts) {
  std::vector<std::string> out;
  // Walking the fixed order instead of the input sorts, removes duplicates and drops unknown names
  // in one pass: high, low, turbo, low becomes low, high.
  for (std::string_view name : kEffortOrder) {
    if (contains(efforts, name)) out.emplace_back(name);
  }
  return out;
}

Capabilities modelCapabilities(const Json& entry) {
  std::vector<std::string> efforts;
  std::string def;
  bool mandatory = false;
  const Json* reasoning = core::Field(entry, "reasoning");
  // A "reasoning" member that is not an object counts as absent, so the checks below can rely on
  // the pointer.
  if (reasoning != nullptr && !reasoning->is_object()) reasoning = nullptr;
  if (reasoning != nullptr) {
    const Json* supported = core::Field(*reasoning, "supported_efforts");
    // An explicit null stands for the whole effort scale, while a missing member leaves the list
    // empty for the later sources. "enabled" is left out because it belongs to the plain on/off
    // pair set further down.
    if (supported != nullptr && supported->is_null()) {
      for (std::string_view name : kEffortOrder) {
        if (name != "enabled") efforts.emplace_back(name);
      }
    } else if (supported != nullptr) {
      efforts = StringsFrom(*supported);
    }
    def = TextField(*reasoning, "default_effort");
    const Json* m = core::Field(*reasoning, "mandatory");
    mandatory = m != nullptr && m->is_boolean() && m->get<bool>();
  }
  for (std::string_view key : {"supported_reasoning_efforts", "supported_reasoning_levels"}) {
    // The first source that yields a name wins; later keys only fill an empty list and never add
    // to it.
    if (!efforts.empty()) break;
    if (const Json* v = core::Field(entry, key)) efforts = StringsFrom(*v);
  }
  if (def.empty()) def = TextField(entry, "default_reasoning_effort");
  if (def.empty()) def = TextField(entry, "default_reasoning_level");
  if (efforts.empty()) {
    const Json* params = core::Field(entry, "supported_parameters");
    const std::vector<std::string> names = params != nullptr ? StringsFrom(*params) : std::vector<std::string>{};
    // With no effort names found, a model that merely accepts a reasoning parameter gets an on/off
    // switch. Its default replaces one read earlier, because a level such as "high" is not among
    // the two choices.
    if (contains(names, "reasoning") || contains(names, "reasoning_effort")) {
      efforts = {"none", "enabled"};
      def = "enabled";
      if (reasoning != nullptr) {
        const Json* enabled = core::Field(*reasoning, "default_enabled");
        if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) def = "none";
      }
    }
  }
  // This must precede the default check: with the on/off pair and default "none", erasing "none"
  // leaves only "enabled", which then becomes the default.
  if (mandatory) std::erase(efforts, "none");
  efforts = inEffortOrder(efforts);
  // The default survives without a list, so an entry holding only a default of "high" returns that
  // text with an empty mode.
  if (efforts.empty()) return Capabilities{.DefaultEffort = std::move(def)};
  // A default outside the list is replaced by "medium" if offered, otherwise by the lowest effort:
  // low and high without a default give "low".
  if (!contains(efforts, def)) def = contains(efforts, "medium") ? "medium" : efforts.front();
  return Capabilities{.Efforts = std::move(efforts), .DefaultEffort = std::move(def), .ReasoningMode = "effort"};
}

Capabilities templateCapabilities(std::string_view chat_template) {
  static const RE2 allowed(R"re(reasoning_effort\s+not\s+in\s*\(([^)]+)\))re");
  static const RE2 quoted(R"re(['"](none|minimal|low|medium|high|xhigh|max)['"])re");
  static const RE2 defaultValue(R"re(reasoning_effort\|default\(['"]([^'"]+)['"]\))re");
  std::string list;
  if (!RE2::PartialMatch(chat_template, allowed, &list)) return {};
  std::vector<std::string> efforts;
  // The view points into list and moves forward with each match, so list must stay unchanged
  // during the loop.
  re2::StringPiece rest(list);
  std::string name;
  while (RE2::FindAndConsume(&rest, quoted, &name)) efforts.push_back(name);
  if (efforts.empty()) return {};
  if (chat_template.find("enable_thinking") != std::string_view::npos) efforts.emplace_back("none");
  efforts = inEffortOrder(efforts);
  // The list is sorted by now, so its last element is the strongest effort, and it is not empty
  // because a quoted name was found.
  std::string def = efforts.back();
  // A default named by the template counts only if its own check accepts it; "max" against low,
  // medium, high leaves "high".
  if (std::string named; RE2::PartialMatch(chat_template, defaultValue, &named) && contains(efforts, named)) {
    def = named;
  }
  return Capabilities{.Efforts = std::move(efforts), .DefaultEffort = std::move(def), .ReasoningMode = "template"};
}

bool modelRootPattern(std::string_view root) {
  // Both anchors are needed because PartialMatch would otherwise accept an owner/name pair inside
  // a longer path.
  static const RE2 pattern(R"re(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$)re");
  return RE2::PartialMatch(root, pattern);
}

}  // namespace corvel::agent
