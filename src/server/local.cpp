#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/http.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "remoteapi/pairing.h"
#include "server/replies.h"
#include "server/server.h"

namespace corvel::server {
namespace {

// Whether "host:port" names a literal loopback address (127.0.0.0/8, ::1).
bool LoopbackListen(std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(listen.substr(0, colon));
  std::string_view port = listen.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

bool EvenHex(std::string_view s) {
  return s.size() % 2 == 0 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

constexpr int kSharingPort = 47101;
// Pairing bodies on the network listener: a few short JSON members.
constexpr std::uint64_t kFrontBodyCap = 16 * 1024;
constexpr auto kFrontBodyTime = std::chrono::seconds(10);
constexpr auto kSharingStopGrace = std::chrono::seconds(3);

core::OrderedJson Enabled(bool on) {
  core::OrderedJson j = core::OrderedJson::object();
  j["enabled"] = on;
  return j;
}

// Whether a pairing still waits for the phone app: not expired, not yet
// approved, fewer than five wrong codes.
bool Waiting(const serverPair& p, std::chrono::steady_clock::time_point now) {
  return now <= p.Expires && !p.Approved && p.Tries <= headlessServer::kMaxWrongCodes;
}

}  // namespace

net::Router headlessServer::networkRoutes(std::shared_ptr<const net::Router> main) {
  net::Router outer;
  // Pairing and the server's name are answered here, their small bodies
  // read by the server before the handler runs, within a short time.
  net::RouteOptions open;
  open.max_body_bytes = kFrontBodyCap;
  open.over_limit = net::OverLimit::Cut;
  open.body_timeout = kFrontBodyTime;
  outer.Around([](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    if (r.path == "/api/pair" || r.path == "/api/pair/confirm" || r.path == "/api/info") {
      w.Header().Set("X-Content-Type-Options", "nosniff");
    }
    next(w, r);
  });
  outer.Handle("POST /api/pair", [this](net::ResponseWriter& w, net::Request& r) { pair(w, r); }, open);
  outer.Handle("POST /api/pair/confirm", [this](net::ResponseWriter& w, net::Request& r) { confirmPair(w, r); },
               open);
  outer.Handle(
      "GET /api/info",
      [this](net::ResponseWriter& w, net::Request&) {
        core::OrderedJson j = core::OrderedJson::object();
        {
          std::lock_guard lock(mu);
          j["name"] = name;
        }
        j["protocol"] = 1;
        j["headless"] = true;
        j["secure"] = true;
        j["consolePairing"] = true;
        core::WriteJSON(w, 200, j);
      },
      open);

  // Every other path reaches one handler; the body is left unread for the
  // main router, which applies its own guards and caps.
  net::RouteOptions passOn;
  passOn.stream_body = true;
  // A paired device is named on the head, so that the listener counts (and
  // a revocation ends) its requests per device, not per address; the main
  // router's guards still decide.
  passOn.guard = [this](net::ResponseWriter&, net::Request& r) {
    r.client = clientOf(r);
    return true;
  };
  outer.Handle(
      "/",
      [main = std::move(main)](net::ResponseWriter& w, net::Request& r) {
        // Both the decoded and the raw path are checked, so no spelling of
        // a local route reaches the main handler over the network.
        std::string_view raw = r.target;
        raw = raw.substr(0, raw.find('?'));
        if (r.path.starts_with("/api/local/") || raw.starts_with("/api/local/")) {
          core::Fail(w, 403, "Not available over the network");
          return;
        }
        // The front's own paths with another method.
        if (r.path == "/api/pair" || r.path == "/api/pair/confirm" || r.path == "/api/info") {
          w.Header().Set("Allow", r.path == "/api/info" ? "GET, HEAD" : "POST");
          w.Header().Set("Content-Type", "text/plain; charset=utf-8");
          w.WriteHeader(405);
          w.Write("Method Not Allowed\n");
          return;
        }
        main->Serve(w, r);
      },
      passOn);
  return outer;
}

void headlessServer::sharingState(net::ResponseWriter& w, net::Request&) {
  core::OrderedJson j = core::OrderedJson::object();
  {
    std::lock_guard lock(mu);
    const bool on = sharing != nullptr;
    j["enabled"] = on;
    j["port"] = on ? sharingPort : 0;
    j["fingerprint"] = fingerprint;
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& d : devices) {
      core::OrderedJson e = core::OrderedJson::object();
      e["name"] = d.Name;
      e["added"] = core::FormatTime(d.Added);
      list.push_back(std::move(e));
    }
    j["devices"] = std::move(list);
    core::OrderedJson pending = core::OrderedJson::array();
    const auto now = std::chrono::steady_clock::now();
    const auto wall = std::chrono::system_clock::now();
    for (const auto& [id, p] : pairs) {
      if (!Waiting(p, now)) continue;
      core::OrderedJson e = core::OrderedJson::object();
      e["id"] = id;
      e["device"] = p.Device;
      const auto expires = wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(p.Expires - now);
      e["expiresAt"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
      pending.push_back(std::move(e));
    }
    j["pending"] = std::move(pending);
  }
  core::WriteJSON(w, 200, j);
}

void headlessServer::setSharing(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  bool enabled = false;
  if (!body || !body->is_object() || !core::ReadField(*body, "enabled", enabled)) {
    core::Fail(w, 400, "Invalid request");
    return;
  }
  std::unique_ptr<net::Server> old;
  core::OrderedJson answer = core::OrderedJson::object();
  {
    std::lock_guard lock(mu);
    if (enabled && !sharing) {
      auto server = std::make_unique<net::Server>(networkRoutes(handler), sharingOptions);
      auto started = server->Start(fmt::format(":{}", kSharingPort));
      if (!started) {
        server = std::make_unique<net::Server>(networkRoutes(handler), sharingOptions);
        started = server->Start(":0");
      }
      if (!started) {
        core::Fail(w, 500, "Cannot listen on the network: " + started.error());
        return;
      }
      sharingPort = server->Port();
      sharing = std::move(server);
    } else if (!enabled && sharing) {
      old = std::move(sharing);
      pairs.clear();
    }
    const bool on = sharing != nullptr;
    broadcastSharingLocked();
    answer["enabled"] = on;
    answer["port"] = sharingPort;
  }
  // The old server winds down in a task of its own: its open connections
  // (event streams among them) get a short grace, then are cut.
  if (old) {
    auto holder = std::make_shared<std::unique_ptr<net::Server>>(std::move(old));
    mobileTasks.Start([holder] {
      (*holder)->Shutdown(kSharingStopGrace);
      holder->reset();
    });
  }
  core::WriteJSON(w, 200, answer);
}

void headlessServer::decidePairing(net::ResponseWriter& w, net::Request& r) {
  auto body = core::ReadJSON(r);
  std::string code;
  bool approve = false;
  if (!body || !body->is_object() || !core::ReadField(*body, "code", code) ||
      !core::ReadField(*body, "approve", approve)) {
    core::Fail(w, 400, "Invalid request");
    return;
  }
  const std::string id = r.PathValue("id");
  int status = 200;
  {
    std::lock_guard lock(mu);
    auto it = pairs.find(id);
    if (it == pairs.end() || std::chrono::steady_clock::now() > it->second.Expires ||
        it->second.Tries > kMaxWrongCodes) {
      status = 404;
    } else if (!approve) {
      pairs.erase(it);
      broadcastSharingLocked();
    } else if (remoteapi::ConstantTimeEqual(remoteapi::TokenHash(core::TrimSpace(code)), it->second.Code)) {
      it->second.Approved = true;
      broadcastSharingLocked();
    } else {
      ++it->second.Tries;
      status = 403;
    }
  }
  if (status == 404) return core::Fail(w, 404, "This pairing has expired");
  if (status == 403) return core::Fail(w, 403, "This is not the code the device shows");
  core::WriteJSON(w, 200, Ok());
}

void headlessServer::revokeDevice(net::ResponseWriter& w, net::Request& r) {
  // A decimal integer with an optional sign; anything else names no device.
  const std::string path = r.PathValue("index");
  std::string_view text = path;
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-') text.remove_prefix(1);
  long long index = -1;
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
      ec != std::errc() || end != text.data() + text.size()) {
    index = -1;
  }
  std::unique_lock lock(mu);
  if (index < 0 || index >= std::ssize(devices)) {
    lock.unlock();
    core::Fail(w, 404, "Unknown device");
    return;
  }
  const auto at = devices.begin() + static_cast<std::ptrdiff_t>(index);
  const remoteapi::PairedDevice gone = *at;
  devices.erase(at);
  stateSnapshot snap = snapshotLocked();
  // The file is written without the lock; a failed write puts the device
  // back where it was.
  lock.unlock();
  if (auto saved = writeSnapshot(std::move(snap)); !saved) {
    lock.lock();
    devices.insert(devices.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(index), std::ssize(devices)),
                   gone);
    publishDevicesLocked();
    lock.unlock();
    core::Fail(w, 500, saved.error().Message());
    return;
  }
  lock.lock();
  // The revoked device loses its live connections at once; the others
  // reconnect through the device guard.
  closeStreamsLocked();
  disconnectDeviceLocked(gone.TokenHash);
  lock.unlock();
  core::WriteJSON(w, 200, Ok());
}

void headlessServer::broadcastSharingLocked() { broadcastLocked("sharing", Enabled(sharing != nullptr)); }

void headlessServer::stopSharing() {
  std::unique_ptr<net::Server> old;
  {
    std::lock_guard lock(mu);
    old = std::move(sharing);
  }
  if (old) old->Shutdown(std::chrono::milliseconds(0));
}


core::Status headlessServer::authorizeLocalClient(const std::string& tokenFile, const std::string& listen) {
  if (!LoopbackListen(listen)) return core::Failure("Local phone mode requires a loopback listen address");
  struct stat st {};
  if (::stat(tokenFile.c_str(), &st) != 0) {
    return core::Failure(fmt::format("stat {}: {}", tokenFile, std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return core::Failure("The local client token must be an owner-only regular file");
  }
  std::ifstream in(tokenFile, std::ios::binary);
  if (!in) return core::Failure(fmt::format("open {}: {}", tokenFile, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = token.find_first_not_of(kSpace);
  token = b == std::string::npos ? "" : token.substr(b, token.find_last_not_of(kSpace) - b + 1);
  if (!EvenHex(token) || token.size() < 48) {
    return core::Failure("The local client token must contain at least 24 random bytes in hexadecimal");
  }
  std::lock_guard lock(mu);
  local = true;
  name = "This phone";
  localHash = remoteapi::TokenHash(token);
  std::erase_if(devices, [](const remoteapi::PairedDevice& d) { return d.Name == "Local phone"; });
  return {};
}

}  // namespace corvel::server
