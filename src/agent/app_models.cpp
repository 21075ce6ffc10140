// The models a connection offers and what each can do: the provider's
// catalogue, Claude Code's list, probes of local servers' templates, and
// the warming of a provider's connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "agent/app.h"
#include "agent/capabilities.h"
#include "agent/chat_completions.h"
#include "agent/claude_code.h"
#include "agent/connections.h"
#include "agent/context_windows.h"
#include "agent/endpoints.h"
#include "agent/openai_auth.h"
#include "core/record_json.h"
#include "core/text.h"
#include "net/http_client.h"

namespace corvel::agent {
namespace {

using core::Json;
using core::TextField;
using namespace std::chrono_literals;

// Also the limit of the context that localCapabilities shares between its two probes: if the first
// one takes 5 s, the second has about 3 s left, not another 8.
constexpr auto kProbeTime = 8s;
constexpr std::uint64_t kProbeBody = 4 * 1024 * 1024;

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

// The member `key` when it is a number above 0; 0 otherwise.
double positive(const Json& object, std::string_view key) {
  const Json* v = core::Field(object, key);
  // A number written as text, such as "8192", is no number here and counts as 0, so the caller
  // goes on to its next candidate.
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
  // An empty key sends no Authorization header at all, rather than a bare "Bearer ".
  if (!key.empty()) req.headers.Set("Authorization", "Bearer " + std::string(key));
  auto got = net::Do(req);
  // A truncated body is dropped before parsing, so a reply over the size limit counts as no
  // answer.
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

// Finds a model's reasoning efforts by reading the chat template its server uses. The cache is
// looked up and filled under mu, but the requests run without the lock, so two callers may probe
// the same model at once; the later one then simply overwrites the entry. Without an endpoint the
// answer is an empty Capabilities.
Capabilities App::localCapabilities(const core::Context& ctx, const Json& entry, const Config& cfg) {
  const std::string root = TextField(entry, "root");
  // The same root on two servers gets two entries, since each server may run its own template.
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
  // The model hub is asked only when the server gave no usable object and the root matches the
  // pattern, because the root becomes part of the URL's path.
  if (!found && modelRootPattern(root)) {
    source = "Published model template";
    found = probe(limited, services.modelHubBase + "/" + root + "/raw/main/tokenizer_config.json", "");
  }
  limited.Cancel();
  Capabilities got = templateCapabilities(found ? TextField(*found, "chat_template") : std::string());
  got.Source = std::move(source);
  // Only a result with efforts is remembered. A server that was down or gave no useful template is
  // therefore probed again at the next listing.
  if (!got.Efforts.empty()) {
    std::lock_guard lock(mu);
    capabilityCache.insert_or_assign(key, got);
  }
  return got;
}

// Builds the choices from Claude Code's own list or from the provider's catalogue, which models()
// brings into one shape. A failed listing is an error, while a catalogue without a "data" array
// gives an empty list. Entries that are not objects, are hidden or have no id are skipped one by
// one, so a bad entry does not cost the others.
core::Result<std::vector<ModelChoice>> App::ConnectionModels(const core::Context& ctx, const Connection& conn,
                                                             std::string_view key) {
  std::vector<ModelChoice> out;
  if (conn.Provider == "claudecode") {
    auto models = claudeModels(ctx);
    if (!models) return core::Unexpected(models.error());
    for (const claudeModel& m : *models) {
      std::vector<std::string> efforts = inEffortOrder(m.Efforts);
      // Efforts of low, medium and high give "medium"; a list without it leaves the default empty
      // instead of picking another.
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
    // Only the JSON value true hides an entry; the text "true" does not.
    if (const Json* hidden = core::Field(e, "hidden"); hidden != nullptr && *hidden == true) continue;
    std::string id = TextField(e, "id");
    if (id.empty()) id = TextField(e, "model");
    if (id.empty()) continue;
    std::string name = TextField(e, "displayName");
    if (name.empty()) name = TextField(e, "name");
    if (name.empty()) name = id;

    Capabilities caps = modelCapabilities(e);
    // Outside OpenRouter, efforts that include "enabled" discard everything read from the entry,
    // the default and the mode too. This has to precede the vLLM test below, which then finds no
    // efforts and probes the server.
    if (conn.Provider != "openrouter" && contains(caps.Efforts, "enabled")) caps = Capabilities{};
    caps.Source = "Provider model catalog";
    // The probe's result replaces the whole record, Source included, so the choice names the
    // template and not the catalogue. It costs up to two requests for each such entry that is not
    // cached.
    if (conn.Provider == "vllm" && caps.Efforts.empty()) caps = localCapabilities(ctx, e, cfg);

    double window = 0;
    // The first positive value wins, in this order: with max_model_len 0 and context_window 128000
    // the window is 128000.
    for (std::string_view k : {"max_model_len", "context_window", "context_length", "max_context_length"}) {
      if ((window = positive(e, k)) > 0) break;
    }
    if (window <= 0) {
      if (const Json* top = core::Field(e, "top_provider"); top != nullptr && top->is_object()) {
        window = positive(*top, "context_length");
      }
    }
    // Must stay above the construction of the choice, which moves id away. A window of 0 is passed
    // on when the entry states none.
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
          // A tier without an id is left out, as nothing could select it later.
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

// Lists the tags of the endpoints that serve one model. The set removes duplicates and sorts, so
// two endpoints with the same tag give one entry. A reply without an endpoint array gives an empty
// list, not an error.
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
      // An endpoint without a tag gets one made from its provider's name: "Some Host" becomes
      // "some-host".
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

// Fetches the catalogue as an object with a "data" array. Other providers' replies pass through
// unchanged; the ChatGPT backend's "models" array is filtered and renamed into that shape, with
// the account's email added. The 20 seconds cover obtaining the credential as well as the request.
core::Result<Json> App::models(const core::Context& ctx, Config cfg) {
  core::Context limited = ctx.WithTimeout(20s);
  if (cfg.Provider != "openai") {
    auto got = apiRequest(limited, "GET", "/models", nullptr, cfg);
    limited.Cancel();
    return got;
  }
  auto fresh = openAIConfig(limited, std::move(cfg));
  if (!fresh) return core::Unexpected(fresh.error());
  auto got = apiRequest(limited, "GET", "/models?client_version=1.0.0", nullptr, *fresh);
  limited.Cancel();
  if (!got) return got;
  Json kept = Json::array();
  if (auto it = got->find("models"); it != got->end() && it->is_array()) {
    for (const Json& m : *it) {
      if (!m.is_object()) continue;
      auto vis = m.find("visibility");
      // A model whose visibility is missing, not text or anything other than "list" is dropped.
      if (vis == m.end() || !vis->is_string() || vis->get<std::string>() != "list") continue;
      Json entry = m;
      // ConnectionModels reads "id" and "displayName", so the backend's names are copied to those.
      // The contains test is needed because m is const and [] cannot add a missing member.
      entry["id"] = m.contains("slug") ? m["slug"] : Json(nullptr);
      entry["displayName"] = m.contains("display_name") ? m["display_name"] : Json(nullptr);
      kept.push_back(std::move(entry));
    }
  }
  auto profile = GetOpenAI(fresh->AuthProfile);
  if (!profile) return core::Unexpected(profile.error());
  std::string email;
  {
    // The profile object is shared between callers, and DisconnectOpenAI changes its account under
    // the same mutex.
    std::lock_guard lock((*profile)->Mu);
    email = (*profile)->Account.Email;
  }
  return Json{{"data", std::move(kept)}, {"account", {{"email", std::move(email)}}}};
}

// Opens a connection to the provider ahead of the first real request, on a background thread, at
// most once in 30 seconds for each base address. Failures are ignored.
void App::Prewarm(const Config& cfg) {
  if (cfg.Provider == "claudecode") return;
  Config probe;
  probe.Provider = cfg.Provider;
  probe.BaseURL = cfg.BaseURL;
  // The caller's real key is not used here: only the endpoint's base is taken from this
  // configuration, and the HEAD request sets no headers.
  probe.APIKey = "-";
  auto ep = Endpoint(probe);
  if (!ep) return;
  const auto now = std::chrono::steady_clock::now();
  // Declared before the lock so that it is destroyed after the unlock: a jthread's destructor
  // joins, and that wait should not happen while prewarmMu is held.
  std::vector<prewarmTask> finished;
  std::lock_guard lock(prewarmMu);
  std::erase_if(prewarms, [&](prewarmTask& t) {
    // An unfinished task must stay in the list, since destroying its thread would wait for the
    // request, up to 10 seconds.
    if (!t.done->load()) return false;
    finished.push_back(std::move(t));
    return true;
  });
  auto it = prewarmedAt.find(ep->base);
  // After a start at 0 s, a call at 12 s returns here and one at 31 s starts again. Finished tasks
  // have been collected either way.
  if (it != prewarmedAt.end() && now - it->second < 30s) return;
  prewarmedAt[ep->base] = now;
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread owns copies of the address and the flag and touches nothing of the App, so it needs
  // no lock.
  prewarms.push_back(prewarmTask{done, std::jthread([url = ep->base, done] {
                                   net::ClientRequest req;
                                   req.method = "HEAD";
                                   req.url = url;
                                   req.timeout = 10s;
                                   (void)net::Do(req);  // only the open connection matters
                                   // Set last, so a task that reads as done has only its thread's
                                   // exit left to join.
                                   done->store(true);
                                 })});
}

}  // namespace corvel::agent
