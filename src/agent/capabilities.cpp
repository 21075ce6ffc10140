#include "agent/capabilities.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "agent/app.h"
#include "agent/claude_code.h"
#include "agent/connections.h"
#include "agent/context_windows.h"
#include "agent/endpoints.h"
#include "core/record_json.h"
#include "core/text.h"
#include "net/http_client.h"

namespace corvel::agent {
namespace {

using core::Json;
using core::TextField;
using namespace std::chrono_literals;

constexpr auto kProbeTime = 8s;
constexpr std::uint64_t kProbeBody = 4 * 1024 * 1024;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

// The member `key` when it is a number above 0; 0 otherwise.
double positive(const Json& object, std::string_view key) {
  const Json* v = core::Field(object, key);
  if (v == nullptr || !v->is_number()) return 0;
  const double n = v->get<double>();
  return n > 0 ? n : 0;
}

// One probe request: GET with its own 8-second limit, status 200 only, at
// most 4 MiB, one JSON object; nullopt for anything else.
std::optional<Json> probe(const core::Context& ctx, std::string url, std::string_view key) {
  net::ClientRequest req;
  req.url = std::move(url);
  req.timeout = kProbeTime;
  req.max_body_bytes = kProbeBody;
  req.stop = ctx.StopToken();
  if (!key.empty()) req.headers.Set("Authorization", "Bearer " + std::string(key));
  auto got = net::Do(req);
  if (!got || got->status != 200 || got->truncated) return std::nullopt;
  auto parsed = core::Parse(got->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The connection's request settings with its key; OpenRouter is reached at
// the App's address for it.
Config requestConfig(const App& app, const Connection& conn, std::string_view key) {
  Config cfg = ConfigOf(conn, "");
  cfg.APIKey = std::string(key);
  if (conn.Provider == "openrouter") cfg.BackendBase = app.Services().openRouterBase;
  return cfg;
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
  if (effort.empty()) return "Default";
  if (effort == "none") return "Off";
  if (effort == "enabled") return "On";
  if (effort == "xhigh") return "Extra high";
  std::string out(effort);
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
  if (reasoning != nullptr && !reasoning->is_object()) reasoning = nullptr;
  if (reasoning != nullptr) {
    const Json* supported = core::Field(*reasoning, "supported_efforts");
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
    if (!efforts.empty()) break;
    if (const Json* v = core::Field(entry, key)) efforts = StringsFrom(*v);
  }
  if (def.empty()) def = TextField(entry, "default_reasoning_effort");
  if (def.empty()) def = TextField(entry, "default_reasoning_level");
  if (efforts.empty()) {
    const Json* params = core::Field(entry, "supported_parameters");
    const std::vector<std::string> names = params != nullptr ? StringsFrom(*params) : std::vector<std::string>{};
    if (contains(names, "reasoning") || contains(names, "reasoning_effort")) {
      efforts = {"none", "enabled"};
      def = "enabled";
      if (reasoning != nullptr) {
        const Json* enabled = core::Field(*reasoning, "default_enabled");
        if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) def = "none";
      }
    }
  }
  if (mandatory) std::erase(efforts, "none");
  efforts = inEffortOrder(efforts);
  if (efforts.empty()) return Capabilities{.DefaultEffort = std::move(def)};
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
  re2::StringPiece rest(list);
  std::string name;
  while (RE2::FindAndConsume(&rest, quoted, &name)) efforts.push_back(name);
  if (efforts.empty()) return {};
  if (chat_template.find("enable_thinking") != std::string_view::npos) efforts.emplace_back("none");
  efforts = inEffortOrder(efforts);
  std::string def = efforts.back();
  if (std::string named; RE2::PartialMatch(chat_template, defaultValue, &named) && contains(efforts, named)) {
    def = named;
  }
  return Capabilities{.Efforts = std::move(efforts), .DefaultEffort = std::move(def), .ReasoningMode = "template"};
}

bool modelRootPattern(std::string_view root) {
  static const RE2 pattern(R"re(^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$)re");
  return RE2::PartialMatch(root, pattern);
}

Capabilities App::localCapabilities(const core::Context& ctx, const Json& entry, const Config& cfg) {
  const std::string root = TextField(entry, "root");
  const std::string key = cfg.BaseURL + "/" + root;
  {
    std::lock_guard lock(mu);
    if (auto it = capabilityCache.find(key); it != capabilityCache.end()) return it->second;
  }
  core::Context limited = ctx.WithTimeout(kProbeTime);
  auto endpoint = Endpoint(cfg);
  if (!endpoint) {
    limited.Cancel();
    return {};
  }
  std::string base = endpoint->base;
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  std::string source = "Server tokenizer template";
  std::optional<Json> found = probe(limited, base + "/tokenizer_info", cfg.APIKey);
  if (!found && modelRootPattern(root)) {
    source = "Published model template";
    found = probe(limited, services.modelHubBase + "/" + root + "/raw/main/tokenizer_config.json", "");
  }
  limited.Cancel();
  Capabilities got = templateCapabilities(found ? TextField(*found, "chat_template") : std::string());
  got.Source = std::move(source);
  if (!got.Efforts.empty()) {
    std::lock_guard lock(mu);
    capabilityCache.insert_or_assign(key, got);
  }
  return got;
}

core::Result<std::vector<ModelChoice>> App::ConnectionModels(const core::Context& ctx, const Connection& conn,
                                                             std::string_view key) {
  std::vector<ModelChoice> out;
  if (conn.Provider == "claudecode") {
    auto models = claudeModels(ctx);
    if (!models) return core::Unexpected(models.error());
    for (const claudeModel& m : *models) {
      std::vector<std::string> efforts = inEffortOrder(m.Efforts);
      std::string def = contains(efforts, "medium") ? "medium" : "";
      out.push_back(ModelChoice{.Connection = conn,
                                .ID = m.Value,
                                .Name = m.DisplayName,
                                .Efforts = std::move(efforts),
                                .DefaultEffort = std::move(def),
                                .ReasoningMode = "effort",
                                .Source = "Claude Code"});
    }
    return out;
  }

  const Config cfg = requestConfig(*this, conn, key);
  auto catalogue = models(ctx, cfg);
  if (!catalogue) return core::Unexpected(catalogue.error());
  const Json* data = core::Field(*catalogue, "data");
  if (data == nullptr || !data->is_array()) return out;
  for (const Json& e : *data) {
    if (!e.is_object()) continue;
    if (const Json* hidden = core::Field(e, "hidden"); hidden != nullptr && *hidden == true) continue;
    std::string id = TextField(e, "id");
    if (id.empty()) id = TextField(e, "model");
    if (id.empty()) continue;
    std::string name = TextField(e, "displayName");
    if (name.empty()) name = TextField(e, "name");
    if (name.empty()) name = id;

    Capabilities caps = modelCapabilities(e);
    if (conn.Provider != "openrouter" && contains(caps.Efforts, "enabled")) caps = Capabilities{};
    caps.Source = "Provider model catalog";
    if (conn.Provider == "vllm" && caps.Efforts.empty()) caps = localCapabilities(ctx, e, cfg);

    double window = 0;
    for (std::string_view k : {"max_model_len", "context_window", "context_length", "max_context_length"}) {
      if ((window = positive(e, k)) > 0) break;
    }
    if (window <= 0) {
      if (const Json* top = core::Field(e, "top_provider"); top != nullptr && top->is_object()) {
        window = positive(*top, "context_length");
      }
    }
    learnWindow(conn.ID, id, static_cast<long long>(window));

    ModelChoice choice{.Connection = conn,
                       .ID = std::move(id),
                       .Name = std::move(name),
                       .Efforts = std::move(caps.Efforts),
                       .DefaultEffort = std::move(caps.DefaultEffort),
                       .ReasoningMode = std::move(caps.ReasoningMode),
                       .Source = std::move(caps.Source)};
    if (conn.Provider == "openai") {
      if (const Json* tiers = core::Field(e, "service_tiers"); tiers != nullptr && tiers->is_array()) {
        for (const Json& t : *tiers) {
          if (!t.is_object() || TextField(t, "id").empty()) continue;
          choice.ServiceTiers.push_back(
              ServiceTier{.ID = TextField(t, "id"), .Name = TextField(t, "name"),
                          .Description = TextField(t, "description")});
        }
      }
      choice.DefaultServiceTier = TextField(e, "default_service_tier");
    }
    out.push_back(std::move(choice));
  }
  return out;
}

core::Result<std::vector<std::string>> App::UpstreamProviders(const core::Context& ctx, const Connection& conn,
                                                              std::string_view key, std::string_view model) {
  const Config cfg = requestConfig(*this, conn, key);
  auto got = apiRequest(ctx, "GET", "/models/" + std::string(model) + "/endpoints", nullptr, cfg);
  if (!got) return core::Unexpected(got.error());
  std::set<std::string> tags;
  const Json* data = core::Field(*got, "data");
  const Json* endpoints = data != nullptr && data->is_object() ? core::Field(*data, "endpoints") : nullptr;
  if (endpoints != nullptr && endpoints->is_array()) {
    for (const Json& e : *endpoints) {
      std::string tag = TextField(e, "tag");
      if (tag.empty()) {
        tag = TextField(e, "provider_name");
        std::ranges::replace(tag, ' ', '-');
        tag = core::ToLowerAscii(tag);
      }
      if (!tag.empty()) tags.insert(std::move(tag));
    }
  }
  return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace corvel::agent
