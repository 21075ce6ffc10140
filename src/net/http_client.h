// HTTP(S) client over libcurl: streaming bodies, time limits, read caps.
//
// The net layer knows nothing of corvel: cancellation is a std::stop_token
// and errors say whether the peer answered with a status or the network
// failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::net {

// Header fields in the order given. Look-ups ignore letter case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A body made of pieces sent one after another as it goes out, never
// joined into one string: views of bytes that `keep` holds, or that the
// caller holds until the call returns.
struct BodyPieces {
  std::vector<std::string_view> pieces;
  std::shared_ptr<const void> keep;
  std::uint64_t Size() const {
    std::uint64_t n = 0;
    for (auto p : pieces) n += p.size();
    return n;
  }
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // A body shared with other requests (the tries of one call), sent in
  // place of `body` when set.
  std::shared_ptr<const std::string> shared_body;
  // A body of pieces, sent in place of `body` and `shared_body` when set.
  std::shared_ptr<const BodyPieces> body_pieces;
  // A file sent as the body in place of the others, read piece by piece as
  // it goes out (never whole); its length is taken when the exchange
  // starts, and a file that shrinks meanwhile fails the exchange.
  std::string body_file;

  // Total time for the whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Longest time to open the connection (name lookup, TCP and TLS); zero
  // means the other limits bound it.
  std::chrono::milliseconds connect_timeout{0};
  // Longest wait from the start until the final response head arrived;
  // zero means none.
  std::chrono::milliseconds head_timeout{0};
  // Longest quiet time while the response body is read, counted from the
  // response head and then from each piece of the body; zero means none.
  std::chrono::milliseconds idle_timeout{0};
  // Most body bytes read; reading stops there and the response is marked
  // `truncated`. Zero means no cap.
  std::uint64_t max_body_bytes = 0;
  bool follow_redirects = false;
  // Proxies come from the environment (http_proxy, https_proxy, no_proxy)
  // unless this is false.
  bool use_environment_proxy = true;
  // Extra trusted certificate (PEM) and an optional pinned SHA-256 of the
  // peer's DER certificate, lower-case hex. With a pin, the chain (and with
  // it the certificate's dates) is not verified against the system store;
  // the pin decides, and the lowest TLS version is 1.2.
  std::string ca_pem;
  std::string pinned_sha256;
  bool verify_tls = true;

  std::stop_token stop;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;        // empty when the body was streamed to a callback
  bool truncated = false;  // max_body_bytes cut the body
};

enum class ClientErrorKind {
  Network,   // could not connect, connection broke, TLS failure, bad URL
  Timeout,   // a time limit passed (total, connect, head or idle)
  Canceled,  // the stop token was requested
  Status,    // (only from helpers that treat non-2xx as failure)
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Network;
  int status = 0;       // for Status
  std::string message;  // e.g. curl's text for a refused connection, "idle timeout: no data for 300s"
  // The peer's certificate did not have the pinned digest.
  bool pin_mismatch = false;
  // A pinned exchange's peer presented no certificate.
  bool no_certificate = false;
};

// The error as one line for logs and users.
std::string ClientErrorText(const ClientError& err);

// Called with the final response's status and headers (never a 1xx, nor a
// redirect that is being followed) before any of its body; return false to
// stop (the exchange then ends with Canceled).
using HeadersCallback = std::function<bool(int status, const Headers& headers)>;
// Called with each piece of the body as it arrives; return false to stop
// reading. Stopping that way is not an error: the exchange returns the
// response as read so far.
using BodyCallback = std::function<bool(std::string_view chunk)>;

// Sends the request and reads the whole body (up to max_body_bytes).
// A non-2xx status is not an error here: check `status`. Headers go out as
// given: no "Expect", no default "Accept" or "Content-Type" is added. A
// request with a pin must use https, and redirects then stay on https.
// Safe to call from many threads at once. Connections are kept open
// between requests and reused by later ones to the same origin; a pinned
// connection only by requests with the same pin, and requests with ca_pem
// always get their own.
std::expected<ClientResponse, ClientError> Do(const ClientRequest& req);

// Sends the request and streams the body to `on_body`; `on_headers` (may be
// empty) sees the status first. The returned response has no body.
std::expected<ClientResponse, ClientError> Stream(
    const ClientRequest& req, const HeadersCallback& on_headers, const BodyCallback& on_body);

// Closes every idle connection kept open for the origin (scheme and
// authority) of `url`, whatever settings the requests that left them had,
// so that the next request to it dials again: for a peer whose open
// connections may have stopped passing bytes, which no check before reuse
// can tell. Connections in use are left to their exchanges.
void CloseIdleConnections(std::string_view url);

// Has a libcurl easy handle (a CURL*) open its sockets close-on-exec from
// their first moment, which libcurl does not do: no child started meanwhile
// inherits a connection. Every handle of the program is set up with it.
void OpenSocketsCloseOnExec(void* curl);

}  // namespace corvel::net
