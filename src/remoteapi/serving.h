// How both servers of the remote API face the network: corvel-server and
// the desktop's phone server listen with the same connection and time
// limits, give every route the same body options, name the paired device
// on the request head (so that the HTTP server counts and ends requests per
// device) and serve event streams from the I/O side.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"
#include "remoteapi/certificate.h"
#include "remoteapi/event_queue.h"

namespace corvel::remoteapi {

// The listener's limits and certificate: a short head and handshake time,
// small heads, a cap on the connections of one address (past it a new
// connection closes before TLS), caps on requests in flight per address
// and per paired device, and a Host that names this machine.
net::ServerOptions ServingOptions(const TlsCertificate& cert);

// The options of a route, by its pattern ("GET /api/info"): bodies anyone
// may send (the routes before pairing) are small and must arrive quickly;
// uploads and imports stream; the export and the checkpoint save take
// larger bodies (`kSyncBodyCap`); handlers that wait long (streams, the
// browser, copies, installs) stay off the workers kept for short requests.
// The guard is left to the caller.
net::RouteOptions RouteOptionsFor(std::string_view pattern);

// The largest JSON body the sync routes read: a copy plan or a checkpoint
// of a project of some 400,000 files.
inline constexpr std::uint64_t kSyncBodyCap = 64 * 1024 * 1024;

// The token of the first Authorization value, when it starts with the
// exact prefix "Bearer ".
std::optional<std::string> BearerToken(const net::Request& r);

// The client name under which a paired device's requests are counted and
// ended (Request::client, net::Server::Disconnect).
std::string DeviceClient(const std::string& tokenHash);

// What a guard's lookup tells about a token's hash: the client name of a
// paired device, empty for no device, or nothing when the server cannot
// tell now (it is shutting down).
using DeviceLookup = std::function<std::optional<std::string>(const std::string& tokenHash)>;

struct GuardAnswers {
  std::string noToken;     // 401 without a usable bearer token
  std::string unpaired;    // 401 for a token of no paired device
  std::string closing;     // 503 while the lookup cannot answer
  bool noStore = false;    // answers carry "Cache-Control: no-store"
};

// The bearer-token guard, run on the request head: a request of a paired
// device passes with Request::client naming it.
net::Guard DeviceGuard(DeviceLookup lookup, GuardAnswers answers);

// One client's event stream, served by its connection without a thread:
// ": corvel" at once, then the queue's events as they come, and ": ping"
// every `pingEvery`. `serverEnd` ends the stream; `onStop` runs once when
// it ended, on an I/O thread (it must not wait).
class EventSource final : public net::StreamSource {
 public:
  EventSource(std::shared_ptr<EventQueue> queue, std::stop_token serverEnd, std::chrono::seconds pingEvery,
              std::function<void(const std::shared_ptr<EventQueue>&)> onStop);

  void Start(std::function<void()> wake) override;
  bool Pull(std::string& out, Clock::time_point& next) override;
  // The events as the broadcast framed them, shared with every stream.
  bool PullShared(std::vector<net::SharedPiece>& out, Clock::time_point& next) override;
  // The broadcast dropped this stream's queue (it was full).
  bool Abandoned() const override;
  void Stop() override;

 private:
  std::shared_ptr<EventQueue> queue_;
  std::stop_token serverEnd_;
  std::chrono::seconds pingEvery_;
  std::function<void(const std::shared_ptr<EventQueue>&)> onStop_;
  std::optional<std::stop_callback<std::function<void()>>> serverDone_;
  bool greeted_ = false;
  Clock::time_point nextPing_;
};

}  // namespace corvel::remoteapi
