#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agent/endpoints.h"
#include "browser/engine.h"
#include "core/http.h"
#include "remoteapi/attachments.h"
#include "remoteapi/files.h"
#include "remoteapi/pairing.h"
#include "remoteapi/records.h"
#include "server/mobile_bridge.h"
#include "server/replies.h"
#include "server/server.h"
#include "server/sync.h"

namespace corvel::server {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDefaultBodyCap = 2 * kMiB;
constexpr std::uint64_t kExportBodyCap = 64 * kMiB;
// Attachments are read as a stream and capped at 64 MiB; file uploads (512
// MiB) and sync imports are read as streams their handlers cap themselves.
constexpr std::uint64_t kAttachmentBodyCap = 64 * kMiB;
// Routes anyone may call (the server's name, pairing) take a small body in
// a short time: their JSON is a few short members, and a client that has
// not paired holds nothing for long.
constexpr std::uint64_t kOpenBodyCap = 16 * 1024;
constexpr std::chrono::seconds kOpenBodyTime{10};

// Handlers that wait long (streams, terminals, the browser, installs,
// copies): they run outside the workers kept for short requests.
bool LongRunning(std::string_view pattern) {
  static constexpr std::string_view kLong[] = {
      "GET /api/events",
      "GET /api/chats/{id}/panel/{key}/stream",
      "POST /api/chats/{id}/panel/{key}/input",
      "POST /api/browser/clear",
      "POST /api/update",
      "POST /api/sync/export",
      "POST /api/local/sync",
      "POST /api/local/connections/{id}/login",
      "POST /api/local/claude/login",
  };
  return std::find(std::begin(kLong), std::end(kLong), pattern) != std::end(kLong);
}

// The body options of a route by its exact path. Other bodies are read
// whole up to their cap; a longer one reaches the handler cut short
// (`body_cut`), which answers it as any unreadable body, and the connection
// closes after the answer.
net::RouteOptions BodyOptionsFor(std::string_view path) {
  net::RouteOptions o;
  if (path == "/api/attachments" || path == "/api/files/upload" || path == "/api/sync/import") {
    o.stream_body = true;
    o.max_body_bytes = path == "/api/attachments" ? kAttachmentBodyCap : 0;
    return o;
  }
  o.max_body_bytes = path == "/api/sync/export" ? kExportBodyCap : kDefaultBodyCap;
  o.over_limit = net::OverLimit::Cut;
  if (path == "/api/info" || path == "/api/pair" || path == "/api/pair/confirm") {
    o.max_body_bytes = kOpenBodyCap;
    o.body_timeout = kOpenBodyTime;
  }
  return o;
}

}  // namespace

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

std::string headlessServer::clientOf(const net::Request& r) {
  auto token = BearerToken(r);
  if (!token || token->empty()) return "";
  const std::string hash = remoteapi::TokenHash(*token);
  bool match = false;
  // localHash is written once before serving starts; the devices are read
  // from their published list, so the guard never waits for `mu`.
  const bool isLocal = !localHash.empty() && remoteapi::ConstantTimeEqual(hash, localHash);
  match |= isLocal;
  // Every device is compared: no early exit on a match.
  const auto paired = pairedHashes.load();
  for (const auto& h : *paired) match |= remoteapi::ConstantTimeEqual(hash, h);
  if (!match) {
    // A device paired after the list was published is found under the
    // lock (on a worker: guarded routes never run on the I/O side).
    std::lock_guard lock(mu);
    publishDevicesLocked();
    for (const auto& d : devices) match |= remoteapi::ConstantTimeEqual(hash, d.TokenHash);
  }
  if (!match) return "";
  return isLocal ? std::string("local") : DeviceClient(hash);
}

net::Handler headlessServer::authorized(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    auto token = BearerToken(r);
    if (!token || token->empty()) {
      core::Fail(w, 401, "Pair this device with the server first");
      return;
    }
    std::string client = clientOf(r);
    if (client.empty()) {
      core::Fail(w, 401, "This device is not paired with the server");
      return;
    }
    // The server counts and ends requests per device.
    r.client = std::move(client);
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
    r.client = "local";
    w.Header().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

std::string DeviceClient(const std::string& tokenHash) { return "device " + tokenHash; }

net::Router headlessServer::routes() {
  net::Router router;
  router.Around([](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  });

  auto handle = [&](std::string_view pattern, net::Handler h, net::Guard guard = {}) {
    auto space = pattern.find(' ');
    std::string_view path = pattern.substr(space + 1);
    net::RouteOptions options = BodyOptionsFor(path);
    options.guard = std::move(guard);
    options.long_running = LongRunning(pattern);
    // Handlers that answer from values fixed at start run on the I/O side
    // without a worker; whatever takes `mu` runs on a worker, since a
    // holder of `mu` may write a file or walk a long chat.
    options.quick = pattern == "GET /api/info";
    router.Handle(pattern, std::move(h), std::move(options));
  };
  // A guard's checks run on the request head, before any body byte is
  // read: the request passes when the guarded handler would be reached.
  auto onHead = [this](net::Handler (headlessServer::*guard)(net::Handler)) -> net::Guard {
    return [this, guard](net::ResponseWriter& w, net::Request& r) {
      bool passed = false;
      (this->*guard)([&passed](net::ResponseWriter&, net::Request&) { passed = true; })(w, r);
      return passed;
    };
  };
  auto device = [&](std::string_view pattern, net::Handler h) {
    handle(pattern, std::move(h), onHead(&headlessServer::authorized));
  };
  auto localRoute = [&](std::string_view pattern, net::Handler h) {
    handle(pattern, std::move(h), onHead(&headlessServer::localOnly));
  };

  handle("GET /api/info", [this](net::ResponseWriter& w, net::Request&) {
    core::OrderedJson j = core::OrderedJson::object();
    // The name is set before serving starts and never changes: no lock.
    j["name"] = name;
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
      {
        // Every running turn refreshes its tools; a signal that waits
        // already is enough.
        std::lock_guard lock(mu);
        for (const auto& c : chats) {
          if (c->run) c->run->capabilities->Offer();
        }
      }
      core::WriteJSON(w, 200, Ok());
    });
    auto bindLocal = [this](void (headlessServer::*method)(net::ResponseWriter&, net::Request&)) {
      return [this, method](net::ResponseWriter& w, net::Request& r) { (this->*method)(w, r); };
    };
    localRoute("GET /api/local/connections", bindLocal(&headlessServer::localConnections));
    localRoute("POST /api/local/connections", bindLocal(&headlessServer::saveLocalConnection));
    localRoute("POST /api/local/connections/models", bindLocal(&headlessServer::draftLocalConnectionModels));
    localRoute("GET /api/local/connections/{id}/models", bindLocal(&headlessServer::localConnectionModels));
    localRoute("POST /api/local/connections/{id}/login", bindLocal(&headlessServer::localConnectionLogin));
    localRoute("POST /api/local/connections/{id}/disconnect", bindLocal(&headlessServer::localConnectionDisconnect));
    localRoute("POST /api/local/connections/refresh", bindLocal(&headlessServer::refreshLocalModels));
    localRoute("GET /api/local/claude/login", bindLocal(&headlessServer::claudeLoginState));
    localRoute("POST /api/local/claude/login", bindLocal(&headlessServer::beginClaudeLogin));
    localRoute("GET /api/local/sharing", bindLocal(&headlessServer::sharingState));
    localRoute("POST /api/local/sharing", bindLocal(&headlessServer::setSharing));
    localRoute("POST /api/local/pairings/{id}", bindLocal(&headlessServer::decidePairing));
    localRoute("POST /api/local/devices/{index}/revoke", bindLocal(&headlessServer::revokeDevice));
    localRoute("POST /api/local/sync", [this](net::ResponseWriter& w, net::Request& r) { LocalSyncRoute(*this, w, r); });
    localRoute("POST /api/local/shutdown", [this](net::ResponseWriter& w, net::Request&) {
      core::WriteJSON(w, 200, Ok());
      w.Flush();
      if (shutdown) shutdown();
    });
  } else {
    handle("POST /api/pair", [this](net::ResponseWriter& w, net::Request& r) { pair(w, r); });
    handle("POST /api/pair/confirm", [this](net::ResponseWriter& w, net::Request& r) { confirmPair(w, r); });
  }

  auto bind = [this](void (headlessServer::*method)(net::ResponseWriter&, net::Request&)) {
    return [this, method](net::ResponseWriter& w, net::Request& r) { (this->*method)(w, r); };
  };
  device("GET /api/state", bind(&headlessServer::state));
  device("GET /api/chats/{id}", bind(&headlessServer::chat));
  device("POST /api/chats/{id}/delete", bind(&headlessServer::deleteChat));
  device("POST /api/chats/{id}/tasks/{task}/stop", bind(&headlessServer::stopTask));
  device("GET /api/chats/{id}/items/{index}/images/{n}", bind(&headlessServer::itemImage));
  device("POST /api/send", bind(&headlessServer::send));
  device("POST /api/stop", bind(&headlessServer::stop));
  device("POST /api/approve", bind(&headlessServer::approve));
  device("POST /api/answer", bind(&headlessServer::answer));
  device("POST /api/model", bind(&headlessServer::setModel));
  device("POST /api/approval-mode", bind(&headlessServer::setApprovalMode));
  device("POST /api/preferences", bind(&headlessServer::setPreferences));
  device("POST /api/attachments", bind(&headlessServer::uploadAttachment));
  device("GET /api/events", bind(&headlessServer::events));
  device("GET /api/chats/{id}/panel", bind(&headlessServer::panelTabs));
  device("POST /api/chats/{id}/panel", bind(&headlessServer::editPanel));
  device("GET /api/chats/{id}/panel/{key}", bind(&headlessServer::panelTab));
  device("GET /api/chats/{id}/panel/{key}/screen", bind(&headlessServer::panelScreen));
  device("POST /api/chats/{id}/panel/{key}/input", bind(&headlessServer::panelInput));
  device("GET /api/chats/{id}/panel/{key}/stream", bind(&headlessServer::panelStream));

  // The project folder is checked before an upload's body is read.
  auto projectFiles = [this](void (*handler)(net::ResponseWriter&, net::Request&, const std::string&)) {
    return [this, handler](net::ResponseWriter& w, net::Request& r) {
      if (auto folder = requestWorkspace(w, r)) handler(w, r, *folder);
    };
  };
  device("GET /api/files", projectFiles(remoteapi::ListFiles));
  device("GET /api/files/content", projectFiles(remoteapi::FileContent));
  device("GET /api/files/download", projectFiles(remoteapi::DownloadFile));
  device("POST /api/files/upload", projectFiles(remoteapi::UploadFile));
  device("GET /api/hooks", remoteapi::GetHooks);
  device("POST /api/hooks", remoteapi::SaveHooks);

  device("POST /api/chats/{id}/message", bind(&headlessServer::editMessage));
  device("POST /api/chats/{id}/version", bind(&headlessServer::selectVersion));
  device("GET /api/update", bind(&headlessServer::updateStatus));
  device("POST /api/update", bind(&headlessServer::installUpdate));
  device("GET /api/projects", [this](net::ResponseWriter& w, net::Request& r) { ProjectFoldersRoute(*this, w, r); });
  device("POST /api/projects", [this](net::ResponseWriter& w, net::Request& r) { AddProjectRoute(*this, w, r); });
  // The project copy routes, bound to one sync engine over this server.
  const projectsync::Local sync = SyncEngine(*this);
  auto [syncManifest, syncExport, syncImport] = sync.Routes();
  device("GET /api/sync/manifest", std::move(syncManifest));
  device("POST /api/sync/export", std::move(syncExport));
  device("POST /api/sync/import", std::move(syncImport));
  device("GET /api/sync/base", sync.BaseRoute());
  device("POST /api/sync/base", sync.BaseRoute());
  device("GET /api/limits", bind(&headlessServer::limits));
  device("POST /api/browser/clear", [this](net::ResponseWriter& w, net::Request& r) {
    // Takes no lock: the bridge and the engine are fixed at start.
    core::Status cleared;
    if (bridge) {
      const core::Context limited = ctx.WithTimeout(std::chrono::seconds(30));
      std::stop_callback gone(r.stop, [limited] { limited.Cancel(); });
      cleared = bridge->call(limited, "browser_clear", std::nullopt, nullptr);
      limited.Cancel();
    } else {
      cleared = browser::ClearData(engine);
    }
    if (!cleared) return core::Fail(w, 500, "Some data could not be cleared: " + cleared.error().Message());
    core::WriteJSON(w, 200, Ok());
  });
  return router;
}

}  // namespace corvel::server
