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

// The client a paired token's hash names: "local" for the phone app,
// DeviceClient of a paired device, "" for none.
std::string ClientOfHash(headlessServer& s, const std::string& hash) {
  bool match = false;
  // localHash is written once before serving starts; the devices are read
  // from their published list (published with every change of the
  // devices), so the guard never waits for `mu`: it runs on the I/O thread
  // for quick routes.
  const bool isLocal = !s.localHash.empty() && remoteapi::ConstantTimeEqual(hash, s.localHash);
  match |= isLocal;
  // Every device is compared: no early exit on a match.
  const auto paired = s.pairedHashes.load();
  for (const auto& h : *paired) match |= remoteapi::ConstantTimeEqual(hash, h);
  if (!match) return "";
  return isLocal ? std::string("local") : DeviceClient(hash);
}

}  // namespace

std::string headlessServer::clientOf(const net::Request& r) {
  auto token = BearerToken(r);
  if (!token || token->empty()) return "";
  return ClientOfHash(*this, remoteapi::TokenHash(*token));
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

net::Router headlessServer::routes() {
  {
    // The devices as they are before serving starts.
    std::lock_guard lock(mu);
    publishDevicesLocked();
  }
  net::Router router;
  router.Around([](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  });

  auto handle = [&](std::string_view pattern, net::Handler h, net::Guard guard = {}) {
    net::RouteOptions options = remoteapi::RouteOptionsFor(pattern);
    options.guard = std::move(guard);
    // Handlers that answer from values fixed at start run on the I/O side
    // without a worker; whatever takes `mu` runs on a worker, since a
    // holder of `mu` may write a file or walk a long chat.
    options.quick = pattern == "GET /api/info";
    // The state answers from its published bytes while they are current.
    if (pattern == "GET /api/state") options.quick_when = [this] { return stateCurrent(); };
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
  const net::Guard paired = remoteapi::DeviceGuard(
      [this](const std::string& hash) -> std::optional<std::string> { return ClientOfHash(*this, hash); },
      {.noToken = "Pair this device with the server first",
       .unpaired = "This device is not paired with the server",
       .closing = "",
       .noStore = true});
  auto device = [&](std::string_view pattern, net::Handler h) { handle(pattern, std::move(h), paired); };
  auto localRoute = [&](std::string_view pattern, net::Handler h) {
    handle(pattern, std::move(h), onHead(&headlessServer::localOnly));
  };

  // A handler that runs one of this server's methods.
  auto bind = [this](void (headlessServer::*method)(net::ResponseWriter&, net::Request&)) {
    return [this, method](net::ResponseWriter& w, net::Request& r) { (this->*method)(w, r); };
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
    localRoute("GET /api/local/connections", bind(&headlessServer::localConnections));
    localRoute("POST /api/local/connections", bind(&headlessServer::saveLocalConnection));
    localRoute("POST /api/local/connections/models", bind(&headlessServer::draftLocalConnectionModels));
    localRoute("GET /api/local/connections/{id}/models", bind(&headlessServer::localConnectionModels));
    localRoute("POST /api/local/connections/{id}/login", bind(&headlessServer::localConnectionLogin));
    localRoute("POST /api/local/connections/{id}/disconnect", bind(&headlessServer::localConnectionDisconnect));
    localRoute("POST /api/local/connections/refresh", bind(&headlessServer::refreshLocalModels));
    localRoute("GET /api/local/claude/login", bind(&headlessServer::claudeLoginState));
    localRoute("POST /api/local/claude/login", bind(&headlessServer::beginClaudeLogin));
    localRoute("GET /api/local/sharing", bind(&headlessServer::sharingState));
    localRoute("POST /api/local/sharing", bind(&headlessServer::setSharing));
    localRoute("POST /api/local/pairings/{id}", bind(&headlessServer::decidePairing));
    localRoute("POST /api/local/devices/{index}/revoke", bind(&headlessServer::revokeDevice));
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
