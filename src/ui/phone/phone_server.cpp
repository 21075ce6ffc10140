#include "ui/phone/phone_server.h"

#include <unistd.h>

#include <QTimer>
#include <fmt/format.h>

#include "core/http.h"
#include "platform/devlog.h"
#include "platform/folders.h"
#include "remoteapi/attachments.h"
#include "remoteapi/certificate.h"
#include "remoteapi/files.h"
#include "remoteapi/serving.h"
#include "ui/chat/message_versions.h"
#include "ui/phone/phone_records.h"
#include "ui/remote/project_copy.h"
#include "ui/settings/settings_view.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/runs.h"

namespace corvel::ui {
namespace {

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

PhoneServer::PhoneServer(DesktopUI& ui) : QObject(nullptr), ui_(ui), ctx_(ui.ctx.WithCancel()) {
  setObjectName("phoneServer");
}

PhoneServer::~PhoneServer() { close(); }

std::unique_ptr<PhoneServer> PhoneServer::Start(DesktopUI& ui, int port, int discoveryPort) {
  std::unique_ptr<PhoneServer> s(new PhoneServer(ui));
  s->name_ = HostName();
  auto config = platform::UserConfigDir();
  if (!config || config->empty()) return nullptr;
  auto cert = remoteapi::Certificate(*config + "/corvel/remote", "", "");
  if (!cert) {
    platform::Devf("remote", "certificate: {}", cert.error().Message());
    return nullptr;
  }
  s->fingerprint_ = remoteapi::Fingerprint(*cert);

  // The limits corvel-server listens with: this server faces the same
  // network (every interface of the computer).
  net::ServerOptions options = remoteapi::ServingOptions(*cert);
  options.on_error = [](std::string_view line) { platform::Devf("remote", "{}", line); };
  // Two servers are tried: the routes are handlers bound to `s`.
  auto listen = [&](int p) -> bool {
    s->http_ = std::make_unique<net::Server>(s->routes(), options);
    if (s->http_->Start(fmt::format(":{}", p))) return true;
    s->http_.reset();
    return false;
  };
  if (!listen(port) && !listen(0)) return nullptr;
  s->port_ = s->http_->Port();
  platform::Devf("remote", "listening on port {}", s->port_);
  // Without discovery phones still pair by the QR link.
  auto udp = remoteapi::DiscoveryResponder::Start(discoveryPort,
                                                  remoteapi::DiscoveryAnswer(s->fingerprint_, s->name_, s->port_));
  if (udp) {
    s->udp_ = std::move(*udp);
  } else {
    s->discoveryProblem_ = udp.error().Message();
    platform::Devf("remote", "discovery: {}", s->discoveryProblem_);
  }
  return s;
}

bool PhoneServer::onUI(std::function<void()> fn) { return ui::onUI(ctx_, this, std::move(fn)); }

bool PhoneServer::step(net::ResponseWriter& w, std::function<void()> fn) {
  if (onUI(std::move(fn))) return true;
  // The desktop is closing: nothing was read or changed, so nothing is
  // answered as if it had been.
  core::Fail(w, 503, kShuttingDown);
  return false;
}

remoteapi::Outcome PhoneServer::uiStep(const std::function<std::string()>& fn) {
  std::string problem;
  if (!onUI([&] { problem = fn(); })) return remoteapi::Refusal{503, kShuttingDown};
  if (!problem.empty()) return remoteapi::Refusal{409, problem};
  return std::nullopt;
}

void PhoneServer::close() {
  if (closed_.exchange(true)) return;
  // Requests waiting for the UI thread give up before the handlers are
  // joined (close runs on the UI thread).
  ctx_.Cancel();
  disconnectAll();
  udp_.reset();  // joins the discovery thread
  if (http_) http_->Shutdown(std::chrono::milliseconds(0));
  hidePairingDialog();
}

// --- Routes and the guard ---------------------------------------------------

net::Router PhoneServer::routes() {
  net::Router r;
  auto bind = [this](void (PhoneServer::*h)(net::ResponseWriter&, net::Request&)) {
    return [this, h](net::ResponseWriter& w, net::Request& req) { (this->*h)(w, req); };
  };
  // Every route takes the options corvel-server gives it; the guard names
  // the phone on the request head, so that its requests are counted, and
  // ended when it is forgotten, apart from other phones'.
  const net::Guard paired = remoteapi::DeviceGuard(
      [this](const std::string& hash) { return clientOf(hash); },
      {.noToken = kNotPaired, .unpaired = kNotPaired, .closing = kShuttingDown, .noStore = false});
  auto handle = [&](std::string_view pattern, net::Handler h, bool guarded = true) {
    net::RouteOptions options = remoteapi::RouteOptionsFor(pattern);
    if (guarded) options.guard = paired;
    // The host name is fixed at start: the answer comes from memory.
    options.quick = pattern == "GET /api/info";
    r.Handle(pattern, std::move(h), std::move(options));
  };
  // One wrapper per file route: the project check, then the shared handler.
  auto project = [this](ProjectHandler h) {
    return [this, h](net::ResponseWriter& w, net::Request& req) { inProject(w, req, h); };
  };
  handle("GET /api/info", bind(&PhoneServer::info), false);
  handle("POST /api/pair", bind(&PhoneServer::pair), false);
  handle("POST /api/pair/confirm", bind(&PhoneServer::confirmPair), false);
  handle("GET /api/state", bind(&PhoneServer::state));
  handle("GET /api/chats/{id}", bind(&PhoneServer::chat));
  handle("POST /api/chats/{id}/delete", bind(&PhoneServer::deleteChat));
  handle("POST /api/chats/{id}/tasks/{task}/stop", bind(&PhoneServer::stopTask));
  handle("POST /api/browser/clear", bind(&PhoneServer::clearBrowser));
  handle("GET /api/hooks", remoteapi::GetHooks);
  handle("POST /api/hooks", remoteapi::SaveHooks);
  handle("GET /api/chats/{id}/items/{index}/images/{n}", bind(&PhoneServer::itemImage));
  handle("GET /api/events", bind(&PhoneServer::events));
  handle("POST /api/chats/{id}/message", bind(&PhoneServer::editMessage));
  handle("POST /api/chats/{id}/version", bind(&PhoneServer::selectVersion));
  handle("POST /api/attachments", project(remoteapi::UploadAttachment));
  // Project copy: the engine the remote window's "Copy project" uses, over
  // this desktop's projects and chats, known to peers by this server's
  // certificate. Its waits for the UI thread end with this server.
  projectsync::Local sync = SyncEngine(ui_, ctx_);
  sync.Identity = fingerprint_;
  handle("GET /api/sync/base", sync.BaseRoute());
  handle("POST /api/sync/base", sync.BaseRoute());
  auto [syncManifest, syncExport, syncImport] = sync.Routes();
  handle("GET /api/sync/manifest", std::move(syncManifest));
  handle("POST /api/sync/export", std::move(syncExport));
  handle("POST /api/sync/import", std::move(syncImport));
  handle("GET /api/files", project(remoteapi::ListFiles));
  handle("GET /api/files/content", project(remoteapi::FileContent));
  handle("GET /api/files/download", project(remoteapi::DownloadFile));
  handle("POST /api/files/upload", project(remoteapi::UploadFile));
  handle("POST /api/send", bind(&PhoneServer::send));
  handle("POST /api/stop", bind(&PhoneServer::stop));
  handle("POST /api/approve", bind(&PhoneServer::approve));
  handle("POST /api/answer", bind(&PhoneServer::answer));
  handle("POST /api/model", bind(&PhoneServer::setModel));
  handle("GET /api/limits", bind(&PhoneServer::limits));
  handle("POST /api/preferences", bind(&PhoneServer::setPreferences));
  handle("GET /api/projects", bind(&PhoneServer::projectFolders));
  handle("POST /api/projects", bind(&PhoneServer::addProject));
  handle("POST /api/approval-mode", bind(&PhoneServer::setApprovalMode));
  handle("POST /api/chats/{id}/panel", bind(&PhoneServer::editPanel));
  handle("GET /api/chats/{id}/panel", bind(&PhoneServer::panelTabs));
  handle("GET /api/chats/{id}/panel/{key}", bind(&PhoneServer::panelTab));
  handle("GET /api/chats/{id}/panel/{key}/screen", bind(&PhoneServer::panelScreen));
  handle("GET /api/chats/{id}/panel/{key}/stream", bind(&PhoneServer::panelStream));
  handle("POST /api/chats/{id}/panel/{key}/input", bind(&PhoneServer::panelInput));
  return r;
}

std::optional<std::string> PhoneServer::clientOf(const std::string& hash) {
  bool paired = false;
  const bool ran = onUI([&] {
    // Every device is compared, so the time does not tell where a match lies.
    for (const auto& d : ui_.devices) paired |= remoteapi::ConstantTimeEqual(hash, TokenHashOf(d));
  });
  // While the desktop closes a paired phone must not read this as unpaired.
  if (!ran) return std::nullopt;
  return paired ? remoteapi::DeviceClient(hash) : std::string();
}

void PhoneServer::info(net::ResponseWriter& w, net::Request&) {
  core::OrderedJson j = core::OrderedJson::object();
  j["service"] = "corvel";
  j["name"] = name_;
  j["protocol"] = 2;
  core::WriteJSON(w, 200, j);
}

// --- The event stream ---------------------------------------------------------

void PhoneServer::events(net::ResponseWriter& w, net::Request&) {
  // The queue is registered before the phone sees the stream open, so a
  // phone forgotten right after cannot miss it.
  auto sub = std::make_shared<remoteapi::EventQueue>();
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) registered = subs_.insert(sub).second;
  }
  if (!registered) return core::Fail(w, 503, kShuttingDown);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  // The connection serves the stream without a thread. Its end does not
  // wait for the lock: when it is busy the next broadcast drops the closed
  // queue instead.
  w.Stream(std::make_shared<remoteapi::EventSource>(std::move(sub), ctx_.StopToken(),
                                                    std::chrono::duration_cast<std::chrono::seconds>(kPingEvery),
                                                    [this](const std::shared_ptr<remoteapi::EventQueue>& done) {
                                                      std::unique_lock lock(mu_, std::try_to_lock);
                                                      if (lock.owns_lock()) subs_.erase(done);
                                                    }));
}

void PhoneServer::broadcast(std::string_view kind, const core::OrderedJson& value) {
  std::string data;
  try {
    data = value.dump();
  } catch (const std::exception&) {
    return;  // a value that cannot be encoded goes to no one
  }
  const remoteapi::StreamEvent ev = remoteapi::FramedEvent(kind, data);
  std::lock_guard lock(mu_);
  remoteapi::OfferAll(subs_, ev);
}

void PhoneServer::disconnectAll() {
  std::lock_guard lock(mu_);
  for (const auto& sub : subs_) sub->Close();
  subs_.clear();
  for (const auto& stop : streams_) stop->request_stop();
  streams_.clear();
}

void PhoneServer::disconnectDevice(const std::string& tokenHash) {
  // The phone's event streams and browser streams are requests of its own:
  // the listener ends them with the rest.
  if (http_) http_->Disconnect(remoteapi::DeviceClient(tokenHash));
}

std::size_t PhoneServer::subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

// --- Change marks -------------------------------------------------------------

void PhoneServer::itemChanged(const std::string& chatID, int index) {
  if (chatID.empty()) return;
  dirty_[chatID].insert(index);
  meta_.insert(chatID);
  schedule();
}

void PhoneServer::metaChanged(const std::string& chatID) {
  if (chatID.empty()) return;
  meta_.insert(chatID);
  schedule();
}

void PhoneServer::chatsChanged() {
  chatsDirt_ = true;
  schedule();
}

void PhoneServer::settingsChanged() {
  settings_ = true;
  schedule();
}

void PhoneServer::replaceChat(const std::string& chatID) {
  dirty_.erase(chatID);
  core::OrderedJson j = core::OrderedJson::object();
  j["chat"] = chatID;
  broadcast("replace", j);
  chatsDirt_ = true;
  if (!chatID.empty()) meta_.insert(chatID);
  settings_ = true;
  schedule();
}

void PhoneServer::schedule() {
  if (flushing_ || closed_) return;
  flushing_ = true;
  QTimer::singleShot(kFlushDelay, this, [this] { flush(); });
}

void PhoneServer::flush() {
  flushing_ = false;
  if (subscribers() > 0 && !ui_.ctx.Done()) {
    if (chatsDirt_) {
      core::OrderedJson j = core::OrderedJson::object();
      j["chats"] = ChatListForPhone(ui_);
      broadcast("chats", j);
    }
    for (const auto& [id, indices] : dirty_) {
      const SavedChat* chat = ChatByID(ui_, id);
      auto live = chat && ui_.runs ? ui_.runs->conversation(*chat) : nullptr;
      if (!live) continue;
      const auto families = FamiliesOf(*chat);
      for (int index : indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= live->Items.size()) continue;
        core::OrderedJson j = core::OrderedJson::object();
        j["chat"] = id;
        j["index"] = index;
        j["item"] = Encoded(ItemForPhone(ui_, *chat, static_cast<std::size_t>(index), families));
        broadcast("item", j);
      }
    }
    for (const auto& id : meta_) {
      if (const SavedChat* chat = ChatByID(ui_, id)) broadcast("meta", Encoded(MetaForPhone(ui_, *chat)));
    }
    if (settings_) broadcast("settings", SettingsForPhone(ui_));
  }
  // Changes made while no phone listens are dropped: a phone that connects
  // later reads the whole state through the chat routes.
  dirty_.clear();
  meta_.clear();
  chatsDirt_ = false;
  settings_ = false;
}

// --- Start-up -------------------------------------------------------------------

std::string TokenHashOf(const core::OrderedJson& device) {
  if (!device.is_object()) return "";
  auto it = device.find("tokenHash");
  return it != device.end() && it->is_string() ? it->get<std::string>() : std::string();
}

PhoneServer* PhoneServerOf(const DesktopUI& ui) { return dynamic_cast<PhoneServer*>(ui.remote.get()); }

void StartRemote(DesktopUI& ui) {
  if (!ui.remoteEnabled || ui.remote || ui.ctx.Done()) return;
  ui.remote = PhoneServer::Start(ui);
}

}  // namespace corvel::ui
