#include <limits>

#include <fmt/format.h>

#include "agent/endpoints.h"
#include "core/http.h"
#include "remoteapi/pairing.h"
#include "remoteapi/records.h"
#include "server/server.h"

namespace corvel::server {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDefaultBodyCap = 2 * kMiB;
constexpr std::uint64_t kExportBodyCap = 64 * kMiB;
// These routes cap their bodies themselves (attachments 64 MiB, uploads
// 512 MiB, a sync import per archive entry). The front still bounds what
// is buffered before a handler runs, with room for the multipart framing.
constexpr std::uint64_t kAttachmentBodyCap = 65 * kMiB;
constexpr std::uint64_t kUploadBodyCap = 513 * kMiB;
constexpr std::uint64_t kImportBodyCap = 2048 * kMiB;

std::uint64_t BodyCapFor(std::string_view path) {
  if (path == "/api/attachments") return kAttachmentBodyCap;
  if (path == "/api/files/upload") return kUploadBodyCap;
  if (path == "/api/sync/import") return kImportBodyCap;
  if (path == "/api/sync/export") return kExportBodyCap;
  return kDefaultBodyCap;
}

// The bearer token of the first Authorization value, when it starts with
// the exact prefix "Bearer ".
std::optional<std::string> BearerToken(const net::Request& r) {
  auto values = r.headers.Values("Authorization");
  if (values.empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  std::string_view v = values.front();
  if (!v.starts_with(kPrefix)) return std::nullopt;
  return std::string(v.substr(kPrefix.size()));
}

void NotYet(net::ResponseWriter& w, net::Request&) {
  core::Fail(w, 501, "This server does not offer this yet; update corvel-server");
}

core::OrderedJson Ok() {
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  return j;
}

}  // namespace

net::Handler headlessServer::authorized(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto token = BearerToken(r);
    if (!token || token->empty()) {
      core::Fail(w, 401, "Pair this device with the server first");
      return;
    }
    const std::string hash = remoteapi::TokenHash(*token);
    bool match = false;
    {
      std::lock_guard lock(mu);
      if (!localHash.empty()) match |= remoteapi::ConstantTimeEqual(hash, localHash);
      // Every device is compared: no early exit on a match.
      for (const auto& d : devices) match |= remoteapi::ConstantTimeEqual(hash, d.TokenHash);
    }
    if (!match) {
      core::Fail(w, 401, "This device is not paired with the server");
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

net::Handler headlessServer::localOnly(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto token = BearerToken(r);
    // localHash is written once before serving starts; no lock needed.
    if (localHash.empty() || !token || !remoteapi::ConstantTimeEqual(remoteapi::TokenHash(*token), localHash)) {
      core::Fail(w, 403, "Only this phone's app can do this");
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

namespace {

// The settings object of the state answer, as far as this server fills it
// yet: no model lists are loaded, so `models` is empty and `model` is the
// default config's bare model identifier.
core::OrderedJson SettingsObject(const headlessServer& s) {
  core::OrderedJson accounts = core::OrderedJson::array();
  if (s.connections) {
    for (const auto& c : *s.connections) {
      if (!c.Enabled) continue;
      remoteapi::Account a{c.ID, c.Name, c.Provider, remoteapi::ProviderKind(c.Provider), ""};
      core::OrderedJson aj;
      remoteapi::to_json(aj, a);
      accounts.push_back(std::move(aj));
    }
  }
  core::OrderedJson j = core::OrderedJson::object();
  j["userPreferences"] = s.instructions;
  j["preferencesEditable"] = true;
  j["models"] = core::OrderedJson::array();
  j["accounts"] = std::move(accounts);
  j["model"] = s.cfg.Model;
  j["effort"] = s.cfg.Effort;
  j["tier"] = s.cfg.ServiceTier;
  j["window"] = agent::ModelContextWindow(s.cfg);
  j["approvalMode"] = s.approvalMode;
  j["autoMode"] = s.cfg.Provider == "openai" || s.cfg.Provider == "claudecode";
  j["loading"] = s.loading;
  j["computerUse"] = false;
  j["messageVersions"] = true;
  j["attachments"] = true;
  return j;
}

}  // namespace

net::Router headlessServer::routes() {
  net::Router router;
  router.Around([](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  });

  auto handle = [&](std::string_view pattern, net::Handler h) {
    auto space = pattern.find(' ');
    std::string_view path = pattern.substr(space + 1);
    router.Handle(pattern, std::move(h), net::RouteOptions{BodyCapFor(path)});
  };
  auto device = [&](std::string_view pattern, net::Handler h) { handle(pattern, authorized(std::move(h))); };
  auto localRoute = [&](std::string_view pattern, net::Handler h) { handle(pattern, localOnly(std::move(h))); };

  handle("GET /api/info", [this](net::ResponseWriter& w, net::Request&) {
    core::OrderedJson j = core::OrderedJson::object();
    {
      std::lock_guard lock(mu);
      j["name"] = name;
    }
    j["protocol"] = 1;
    j["headless"] = true;
    j["secure"] = true;
    j["consolePairing"] = !local;
    core::WriteJSON(w, 200, j);
  });

  if (local) {
    localRoute("POST /api/local/capabilities", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = core::ReadJSON(r);
      bool phone = false;
      if (!body || !body->is_object() || !core::ReadField(*body, "Phone", phone)) {
        core::Fail(w, 400, "Invalid capability state");
        return;
      }
      phoneAvailable.store(phone);
      // Running turns learn of the change through their capability signal,
      // which arrives with the chat runs.
      core::WriteJSON(w, 200, Ok());
    });
    for (auto pattern : {"GET /api/local/connections", "POST /api/local/connections",
                         "POST /api/local/connections/models", "GET /api/local/connections/{id}/models",
                         "POST /api/local/connections/{id}/login", "POST /api/local/connections/{id}/disconnect",
                         "POST /api/local/connections/refresh", "GET /api/local/claude/login",
                         "POST /api/local/claude/login", "POST /api/local/sync", "GET /api/local/sharing",
                         "POST /api/local/sharing", "POST /api/local/pairings/{id}",
                         "POST /api/local/devices/{index}/revoke"}) {
      localRoute(pattern, NotYet);
    }
    localRoute("POST /api/local/shutdown", [this](net::ResponseWriter& w, net::Request&) {
      core::WriteJSON(w, 200, Ok());
      w.Flush();
      if (shutdown) shutdown();
    });
  } else {
    handle("POST /api/pair", [this](net::ResponseWriter& w, net::Request& r) { pair(w, r); });
    handle("POST /api/pair/confirm", [this](net::ResponseWriter& w, net::Request& r) { confirmPair(w, r); });
  }

  device("GET /api/state", [this](net::ResponseWriter& w, net::Request&) {
    std::lock_guard lock(mu);
    core::OrderedJson chatList = core::OrderedJson::array();
    for (const auto& c : chats) {
      remoteapi::Chat rec{c->ID, c->Title, c->Config.Workspace, false, static_cast<std::int64_t>(c->Items.size())};
      core::OrderedJson cj;
      remoteapi::to_json(cj, rec);
      chatList.push_back(std::move(cj));
    }
    core::OrderedJson j = core::OrderedJson::object();
    j["name"] = name;
    j["projects"] = projects;
    j["workspace"] = root;
    j["projectManagement"] = true;
    j["chats"] = std::move(chatList);
    j["settings"] = SettingsObject(*this);
    core::WriteJSON(w, 200, j);
  });

  auto projectFiles = [this](net::ResponseWriter& w, net::Request& r) {
    core::Result<std::string> folder;
    {
      std::lock_guard lock(mu);
      folder = workspaceLocked(r.QueryValue("workspace"));
    }
    if (!folder) {
      core::Fail(w, 403, folder.error().Message());
      return;
    }
    NotYet(w, r);
  };
  for (auto pattern : {"GET /api/files", "GET /api/files/content", "GET /api/files/download",
                       "POST /api/files/upload"}) {
    device(pattern, projectFiles);
  }

  for (auto pattern : {"GET /api/chats/{id}", "POST /api/chats/{id}/delete",
                       "POST /api/chats/{id}/tasks/{task}/stop", "POST /api/chats/{id}/message",
                       "POST /api/chats/{id}/version", "GET /api/chats/{id}/items/{index}/images/{n}",
                       "POST /api/send", "POST /api/stop", "POST /api/approve", "POST /api/answer",
                       "POST /api/model", "POST /api/approval-mode", "POST /api/preferences",
                       "POST /api/browser/clear", "POST /api/attachments", "GET /api/events", "GET /api/limits",
                       "GET /api/projects", "POST /api/projects", "GET /api/update", "POST /api/update",
                       "GET /api/hooks", "POST /api/hooks", "GET /api/chats/{id}/panel",
                       "POST /api/chats/{id}/panel", "GET /api/chats/{id}/panel/{key}",
                       "GET /api/chats/{id}/panel/{key}/screen", "GET /api/chats/{id}/panel/{key}/stream",
                       "POST /api/chats/{id}/panel/{key}/input", "GET /api/sync/manifest",
                       "POST /api/sync/export", "POST /api/sync/import", "GET /api/sync/base",
                       "POST /api/sync/base"}) {
    device(pattern, NotYet);
  }
  return router;
}

}  // namespace corvel::server
