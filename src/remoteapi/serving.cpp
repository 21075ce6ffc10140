#include "remoteapi/serving.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/http.h"
#include "net/machine_host.h"
#include "remoteapi/pairing.h"

namespace corvel::remoteapi {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kDefaultBodyCap = 2 * kMiB;
// Attachments are read as a stream and capped at 64 MiB; file uploads (512
// MiB) and sync imports are read as streams their handlers cap themselves.
constexpr std::uint64_t kAttachmentBodyCap = 64 * kMiB;
// Routes anyone may call (the server's name, pairing) take a small body in
// a short time: their JSON is a few short members, and a client that has
// not paired holds nothing for long.
constexpr std::uint64_t kOpenBodyCap = 16 * 1024;
constexpr std::chrono::seconds kOpenBodyTime{10};

// Event bytes a stream sends in one write at most (one larger event goes
// whole).
constexpr std::size_t kBatchBytes = 256 * 1024;

// Handlers that wait long (streams, terminals, the browser, installs,
// copies, decoding a large checkpoint): they run outside the workers kept
// for short requests.
bool LongRunning(std::string_view pattern) {
  static constexpr std::string_view kLong[] = {
      "GET /api/events",
      "POST /api/chats/{id}/panel",
      "GET /api/chats/{id}/panel/{key}",
      "GET /api/chats/{id}/panel/{key}/screen",
      "GET /api/chats/{id}/panel/{key}/stream",
      "POST /api/chats/{id}/panel/{key}/input",
      "POST /api/browser/clear",
      "POST /api/update",
      "POST /api/sync/export",
      "POST /api/sync/base",
      "POST /api/local/sync",
      "POST /api/local/connections/{id}/login",
      "POST /api/local/claude/login",
  };
  return std::find(std::begin(kLong), std::end(kLong), pattern) != std::end(kLong);
}

}  // namespace

net::ServerOptions ServingOptions(const TlsCertificate& cert) {
  net::ServerOptions options;
  options.header_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(90);
  options.max_header_bytes = 32 * 1024;
  options.default_max_body_bytes = kDefaultBodyCap;
  // What one client may hold: a device's phones and windows behind one
  // address fit well within these.
  options.max_connections_per_address = 256;
  options.max_requests_per_address = 16;
  options.max_requests_per_client = 64;
  // A device's streams (events, browser frames) have a cap of their own:
  // with them all open, its other requests still have their room.
  options.max_streams_per_client = 64;
  options.cert_pem = cert.CertPEM;
  options.key_pem = cert.KeyPEM;
  // Only an address or a name of this machine reaches the routes: a page
  // whose own name resolves here (DNS rebinding) is turned away.
  options.accept_host = [machine = std::make_shared<net::MachineHost>()](std::string_view host) {
    return machine->Accepts(host);
  };
  return options;
}

// Other bodies are read whole up to their cap; a longer one reaches the
// handler cut short (`body_cut`), which answers it as any unreadable body,
// and the connection closes after the answer.
net::RouteOptions RouteOptionsFor(std::string_view pattern) {
  const auto space = pattern.find(' ');
  const std::string_view path = space == std::string_view::npos ? pattern : pattern.substr(space + 1);
  net::RouteOptions o;
  o.long_running = LongRunning(pattern);
  if (path == "/api/attachments" || path == "/api/files/upload" || path == "/api/sync/import") {
    o.stream_body = true;
    o.max_body_bytes = path == "/api/attachments" ? kAttachmentBodyCap : 0;
    return o;
  }
  const bool syncBody = pattern == "POST /api/sync/export" || pattern == "POST /api/sync/base";
  o.max_body_bytes = syncBody ? kSyncBodyCap : kDefaultBodyCap;
  o.over_limit = net::OverLimit::Cut;
  if (path == "/api/info" || path == "/api/pair" || path == "/api/pair/confirm") {
    o.max_body_bytes = kOpenBodyCap;
    o.body_timeout = kOpenBodyTime;
  }
  return o;
}

std::optional<std::string> BearerToken(const net::Request& r) {
  auto values = r.headers.Values("Authorization");
  if (values.empty()) return std::nullopt;
  constexpr std::string_view kPrefix = "Bearer ";
  std::string_view v = values.front();
  if (!v.starts_with(kPrefix)) return std::nullopt;
  return std::string(v.substr(kPrefix.size()));
}

std::string DeviceClient(const std::string& tokenHash) { return "device " + tokenHash; }

net::Guard DeviceGuard(DeviceLookup lookup, GuardAnswers answers) {
  return [lookup = std::move(lookup), answers = std::move(answers)](net::ResponseWriter& w, net::Request& r) {
    auto token = BearerToken(r);
    if (!token || token->empty()) {
      core::Fail(w, 401, answers.noToken);
      return false;
    }
    std::optional<std::string> client = lookup(TokenHash(*token));
    if (!client) {
      core::Fail(w, 503, answers.closing);
      return false;
    }
    if (client->empty()) {
      core::Fail(w, 401, answers.unpaired);
      return false;
    }
    // The server counts and ends requests per device.
    r.client = std::move(*client);
    if (answers.noStore) w.Header().Set("Cache-Control", "no-store");
    return true;
  };
}

EventSource::EventSource(std::shared_ptr<EventQueue> queue, std::stop_token serverEnd, std::chrono::seconds pingEvery,
                         std::function<void(const std::shared_ptr<EventQueue>&)> onStop)
    : queue_(std::move(queue)), serverEnd_(std::move(serverEnd)), pingEvery_(pingEvery), onStop_(std::move(onStop)) {}

void EventSource::Start(std::function<void()> wake) {
  queue_->OnChange(std::move(wake));
  // The server's end wakes the stream, which then ends.
  serverDone_.emplace(serverEnd_, [queue = queue_] { queue->Stop(); });
}

bool EventSource::PullShared(std::vector<net::SharedPiece>& out, Clock::time_point& next) {
  static const auto greeting = std::make_shared<const net::SharedBytes>(": corvel\n\n");
  static const auto ping = std::make_shared<const net::SharedBytes>(": ping\n\n");
  const auto now = Clock::now();
  if (!greeted_) {
    greeted_ = true;
    out.push_back(greeting);
    nextPing_ = now + pingEvery_;
  }
  // The events go out as the broadcast framed them, for every stream: all
  // that wait, up to a batch.
  std::size_t size = 0;
  StreamEvent ev;
  while (size < kBatchBytes) {
    const auto got = queue_->TryNext(ev);
    if (got == EventQueue::Wait::Closed || got == EventQueue::Wait::Stopped) return false;
    if (got != EventQueue::Wait::Event) break;
    if (!ev.data) continue;
    size += ev.data->Body().size();
    out.push_back(std::move(ev.data));
  }
  if (now >= nextPing_) {
    out.push_back(ping);
    nextPing_ = now + pingEvery_;
  }
  next = nextPing_;
  return true;
}

bool EventSource::Pull(std::string& out, Clock::time_point& next) {
  std::vector<net::SharedPiece> pieces;
  const bool alive = PullShared(pieces, next);
  std::size_t size = out.size();
  for (const auto& piece : pieces) size += piece->Body().size();
  out.reserve(size);
  for (const auto& piece : pieces) out += piece->Body();
  return alive;
}

bool EventSource::Abandoned() const { return queue_->Closed(); }

void EventSource::Stop() {
  serverDone_.reset();
  queue_->OnChange(nullptr);
  queue_->Close();
  if (onStop_) onStop_(queue_);
}

}  // namespace corvel::remoteapi
