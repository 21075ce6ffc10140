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
#include "ui/chat/message_versions.h"
#include "ui/phone/phone_pairing.h"
#include "ui/phone/phone_records.h"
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

  net::ServerOptions options;
  options.header_timeout = std::chrono::seconds(10);
  options.cert_pem = cert->CertPEM;
  options.key_pem = cert->KeyPEM;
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
    platform::Devf("remote", "discovery: {}", udp.error().Message());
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

void PhoneServer::close() {
  if (closed_.exchange(true)) return;
  // Requests waiting for the UI thread give up before the handlers are
  // joined (close runs on the UI thread).
  ctx_.Cancel();
  disconnectAll();
  udp_.reset();  // joins the discovery thread
  if (http_) http_->Shutdown(std::chrono::milliseconds(0));
  clearTasks_.clear();  // joins
  hidePairingDialog();
}

// --- Routes and the guard ---------------------------------------------------

net::Router PhoneServer::routes() {
  net::Router r;
  auto bind = [this](void (PhoneServer::*h)(net::ResponseWriter&, net::Request&)) {
    return [this, h](net::ResponseWriter& w, net::Request& req) { (this->*h)(w, req); };
  };
  net::RouteOptions guarded;
  guarded.guard = [this](net::ResponseWriter& w, net::Request& req) { return authorized(w, req); };
  // Anyone on the network may call the pairing routes: their small JSON
  // bodies are capped and must arrive quickly.
  net::RouteOptions open;
  open.max_body_bytes = 64 * 1024;
  open.body_timeout = std::chrono::seconds(10);
  // Uploads are read as streams by their handlers, after the project check.
  net::RouteOptions upload = guarded;
  upload.stream_body = true;
  net::RouteOptions waits = guarded;
  waits.long_running = true;
  // One wrapper per file route: the project check, then the shared handler.
  auto project = [this](ProjectHandler h) {
    return [this, h](net::ResponseWriter& w, net::Request& req) { inProject(w, req, h); };
  };
  r.Handle("GET /api/info", bind(&PhoneServer::info));
  r.Handle("POST /api/pair", bind(&PhoneServer::pair), open);
  r.Handle("POST /api/pair/confirm", bind(&PhoneServer::confirmPair), open);
  r.Handle("GET /api/state", bind(&PhoneServer::state), guarded);
  r.Handle("GET /api/chats/{id}", bind(&PhoneServer::chat), guarded);
  r.Handle("POST /api/chats/{id}/delete", bind(&PhoneServer::deleteChat), guarded);
  r.Handle("POST /api/chats/{id}/tasks/{task}/stop", bind(&PhoneServer::stopTask), guarded);
  r.Handle("POST /api/browser/clear", bind(&PhoneServer::clearBrowser), guarded);
  r.Handle("GET /api/hooks", remoteapi::GetHooks, guarded);
  r.Handle("POST /api/hooks", remoteapi::SaveHooks, guarded);
  r.Handle("GET /api/chats/{id}/items/{index}/images/{n}", bind(&PhoneServer::itemImage), guarded);
  r.Handle("GET /api/events", bind(&PhoneServer::events), waits);
  r.Handle("POST /api/chats/{id}/message", bind(&PhoneServer::editMessage), guarded);
  r.Handle("POST /api/chats/{id}/version", bind(&PhoneServer::selectVersion), guarded);
  r.Handle("POST /api/attachments", project(remoteapi::UploadAttachment), upload);
  r.Handle("GET /api/files", project(remoteapi::ListFiles), guarded);
  r.Handle("GET /api/files/content", project(remoteapi::FileContent), guarded);
  r.Handle("GET /api/files/download", project(remoteapi::DownloadFile), guarded);
  r.Handle("POST /api/files/upload", project(remoteapi::UploadFile), upload);
  r.Handle("POST /api/send", bind(&PhoneServer::send), guarded);
  r.Handle("POST /api/stop", bind(&PhoneServer::stop), guarded);
  r.Handle("POST /api/approve", bind(&PhoneServer::approve), guarded);
  r.Handle("POST /api/answer", bind(&PhoneServer::answer), guarded);
  r.Handle("POST /api/model", bind(&PhoneServer::setModel), guarded);
  r.Handle("GET /api/limits", bind(&PhoneServer::limits), guarded);
  r.Handle("POST /api/preferences", bind(&PhoneServer::setPreferences), guarded);
  r.Handle("GET /api/projects", bind(&PhoneServer::projectFolders), guarded);
  r.Handle("POST /api/projects", bind(&PhoneServer::addProject), guarded);
  r.Handle("POST /api/approval-mode", bind(&PhoneServer::setApprovalMode), guarded);
  r.Handle("POST /api/chats/{id}/panel", bind(&PhoneServer::editPanel), waits);
  r.Handle("GET /api/chats/{id}/panel", bind(&PhoneServer::panelTabs), guarded);
  r.Handle("GET /api/chats/{id}/panel/{key}", bind(&PhoneServer::panelTab), waits);
  r.Handle("GET /api/chats/{id}/panel/{key}/screen", bind(&PhoneServer::panelScreen), waits);
  r.Handle("GET /api/chats/{id}/panel/{key}/stream", bind(&PhoneServer::panelStream), waits);
  r.Handle("POST /api/chats/{id}/panel/{key}/input", bind(&PhoneServer::panelInput), waits);
  return r;
}

bool PhoneServer::authorized(net::ResponseWriter& w, net::Request& r) {
  constexpr std::string_view kPrefix = "Bearer ";
  auto values = r.headers.Values("Authorization");
  std::string_view header = values.empty() ? std::string_view() : std::string_view(values.front());
  if (!header.starts_with(kPrefix) || header.size() == kPrefix.size()) {
    core::Fail(w, 401, kNotPaired);
    return false;
  }
  const std::string hash = remoteapi::TokenHash(header.substr(kPrefix.size()));
  bool paired = false;
  const bool ran = onUI([&] {
    // Every device is compared, so the time does not tell where a match lies.
    for (const auto& d : ui_.devices) {
      std::string stored;
      if (d.is_object()) {
        if (auto it = d.find("tokenHash"); it != d.end() && it->is_string()) stored = it->get<std::string>();
      }
      paired |= remoteapi::ConstantTimeEqual(hash, stored);
    }
  });
  if (!ran) {
    // The desktop is closing: a paired phone must not read this as unpaired.
    core::Fail(w, 503, kShuttingDown);
    return false;
  }
  if (!paired) {
    core::Fail(w, 401, kNotPaired);
    return false;
  }
  return true;
}

void PhoneServer::info(net::ResponseWriter& w, net::Request&) {
  core::OrderedJson j = core::OrderedJson::object();
  j["service"] = "corvel";
  j["name"] = name_;
  j["protocol"] = 2;
  core::WriteJSON(w, 200, j);
}

// --- The event stream ---------------------------------------------------------

void PhoneServer::events(net::ResponseWriter& w, net::Request& r) {
  // The queue is registered before the phone sees the stream open, so a
  // disconnectAll (a phone forgotten) that follows can never miss it.
  auto sub = std::make_shared<remoteapi::EventQueue>();
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) registered = subs_.insert(sub).second;
  }
  if (!registered) return core::Fail(w, 503, kShuttingDown);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  bool alive = w.Write(": corvel\n\n") && w.Flush();
  {
    // The phone leaving and the server's end both wake the wait.
    std::stop_callback phoneGone(r.stop, [&] { sub->Stop(); });
    std::stop_callback serverDone(ctx_.StopToken(), [&] { sub->Stop(); });
    auto nextPing = std::chrono::steady_clock::now() + kPingEvery;
    // A write fails only once the phone is gone (or too slow for the
    // server's write time limit): the stream then ends.
    while (alive) {
      remoteapi::StreamEvent ev;
      switch (sub->Next(ev, nextPing)) {
        case remoteapi::EventQueue::Wait::Event:
          alive = w.Write(fmt::format("event: {}\ndata: {}\n\n", ev.kind, *ev.data)) && w.Flush();
          break;
        case remoteapi::EventQueue::Wait::Timeout:
          alive = w.Write(": ping\n\n") && w.Flush();
          nextPing = std::chrono::steady_clock::now() + kPingEvery;
          break;
        case remoteapi::EventQueue::Wait::Closed:
        case remoteapi::EventQueue::Wait::Stopped:
          alive = false;
          break;
      }
    }
  }
  std::lock_guard lock(mu_);
  subs_.erase(sub);
}

void PhoneServer::broadcast(std::string_view kind, const core::OrderedJson& value) {
  std::string data;
  try {
    data = value.dump();
  } catch (const std::exception&) {
    return;  // a value that cannot be encoded goes to no one
  }
  remoteapi::StreamEvent ev{std::string(kind), std::make_shared<const std::string>(std::move(data))};
  std::lock_guard lock(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->Offer(ev)) {
      ++it;
      continue;
    }
    // A phone that reads too slowly loses its stream; it reconnects and reloads.
    (*it)->Close();
    it = subs_.erase(it);
  }
}

void PhoneServer::disconnectAll() {
  std::lock_guard lock(mu_);
  for (const auto& sub : subs_) sub->Close();
  subs_.clear();
  for (const auto& stop : streams_) stop->request_stop();
  streams_.clear();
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

PhoneServer* PhoneServerOf(const DesktopUI& ui) { return dynamic_cast<PhoneServer*>(ui.remote.get()); }

void StartRemote(DesktopUI& ui) {
  if (!ui.remoteEnabled || ui.remote || ui.ctx.Done()) return;
  ui.remote = PhoneServer::Start(ui);
}

void InstallPhone(DesktopUI& ui) {
  // A new message version replaces the chat's whole transcript on the phones.
  if (auto* versions = MessageVersions::of(ui)) {
    versions->replaced = [&ui](const std::string& chatID) {
      if (PhoneServer* server = PhoneServerOf(ui)) server->replaceChat(chatID);
    };
  }
  if (SettingsView* view = SettingsOf(ui)) {
    view->pages["Phone remote"] = [view] { return remoteSettings(*view); };
  }
  // The server (its certificate, sockets and threads) starts once the
  // window is on screen.
  ui.whenShown([&ui] { StartRemote(ui); });
}

}  // namespace corvel::ui
