// The desktop's HTTPS client of one headless corvel server: the address
// check, the certificate pinned by its SHA-256 fingerprint, the device's
// bearer token, and the server's error answers turned into error values
// that carry the server's own sentences.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/handoff.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http_client.h"

namespace corvel::ui {

// Where and as whom the desktop reaches its paired server.
struct ServerAddress {
  std::string URL;          // "https://host[:port]", no path, no trailing "/"
  std::string Fingerprint;  // as the user typed it; empty: no pin
  std::string Token;        // the bearer token; empty until paired
  bool operator==(const ServerAddress&) const = default;
};

// The example address the address message and the connect dialog show.
inline constexpr std::string_view kExampleServerAddress = "https://192.168.1.20:47101";

// A pinned server's certificate has another digest: the server's own
// certificate changed since it was pinned, or, when the fingerprint was
// just typed, it does not match what was typed.
inline constexpr std::string_view kPinChangedMessage =
    "Server certificate fingerprint changed; verify it on the server console";
inline constexpr std::string_view kPinDiffersMessage =
    "The server's certificate does not match the fingerprint entered: copy the fingerprint again from the server "
    "console";

// A server reached without a fingerprint whose certificate the system's
// trusted roots do not vouch for (corvel-server's own always).
inline constexpr std::string_view kUntrustedCertificateMessage =
    "This computer does not trust the server's certificate (corvel-server makes its own): enter the SHA-256 "
    "fingerprint from the server console to connect";

// The checked form of an address and fingerprint.
struct SecureTarget {
  std::string url;  // the normal form of the address
  std::string pin;  // 64 lower-case hex digits, or "" without a pin
};

// Checks the address (trimmed, trailing "/" cut, https with a host and
// nothing after it) and the fingerprint (32 bytes in hex, ":" allowed
// between digits, any letter case). The address is checked first.
core::Result<SecureTarget> SecureRemoteTarget(std::string_view address, std::string_view fingerprint);

// The server refused a message because the chat would move to another
// connection or model; `plan` holds the choices it offers.
struct HandoffRequired {
  std::string text;
  agent::HandoffPlan plan;
};

// The outcome of one request that failed: the error, and the handoff plan
// when the server answered with one.
struct RemoteError {
  core::Error error;
  std::optional<HandoffRequired> handoff;
  // No answer came: the connection, TLS, a time limit or the caller's
  // context ended the request.
  bool transport = false;
  // Of those, a time limit of the request itself passed.
  bool timedOut = false;
  // Of those, the server's certificate failed the pin (another digest, or
  // none sent).
  bool certificate = false;
  // The answer came but was longer than the read allowed.
  bool tooLarge = false;
  const std::string& text() const { return error.Message(); }
};
template <class T>
using RemoteResult = std::expected<T, RemoteError>;

// A request body: none (an empty JSON body) or a JSON value.
using RemoteBody = std::optional<core::OrderedJson>;

class RemoteClient {
 public:
  // Answers decoded as JSON are read up to this many bytes.
  static constexpr std::uint64_t kAnswerLimit = 32u << 20;
  // Error answers are read for their JSON up to this many bytes.
  static constexpr std::size_t kErrorLimit = 64u << 10;
  // Answers without a record to fill are read and dropped up to this.
  static constexpr std::uint64_t kDropLimit = 1u << 20;

  // A client for the address and fingerprint (checked as
  // SecureRemoteTarget does); nothing is sent.
  static core::Result<std::shared_ptr<RemoteClient>> New(std::string_view address, std::string_view fingerprint,
                                                          std::string token);

  // The URL in normal form, the fingerprint and token as given. The token
  // is set once after pairing, before any task holds the client.
  ServerAddress address;

  // One request to URL + path, bound to `ctx`; a 2xx answer with its body
  // read up to `limit` bytes (0: no limit), every other answer an error.
  RemoteResult<net::ClientResponse> request(const core::Context& ctx, std::string_view method, std::string_view path,
                                            const RemoteBody& body, std::uint64_t limit = kAnswerLimit) const;
  // request, then the answer decoded as JSON into `out`, or read and
  // dropped when `out` is null.
  RemoteResult<void> json(const core::Context& ctx, std::string_view method, std::string_view path,
                          const RemoteBody& body, core::Json* out) const;
  // A GET whose 2xx body is handed over line by line (without the line end)
  // until it ends, `ctx` ends or `line` returns false. A line longer than
  // `maxLine` ends the stream with an error.
  // `opened`, when given, is called once a 2xx answer's head arrived.
  // `silence`, when not zero, is the longest wait for the answer's head and
  // then between two pieces of its body: a stream quiet for longer is dead
  // and ends with an error.
  RemoteResult<void> lines(const core::Context& ctx, std::string_view path,
                           const std::function<bool(std::string_view)>& line,
                           std::size_t maxLine = kAnswerLimit, const std::function<void()>& opened = {},
                           std::chrono::milliseconds silence = {}) const;
  // A request with a raw body (none when empty) of `contentType`, whose
  // 2xx answer is handed over piece by piece until it ends, `ctx` ends or
  // `chunk` returns false. Nothing is read into memory as a whole.
  RemoteResult<void> stream(const core::Context& ctx, std::string_view method, std::string_view path,
                            std::string body, std::string_view contentType,
                            const std::function<bool(std::string_view)>& chunk) const;
  // A POST whose body is the local file at `file` (Content-Type
  // "application/octet-stream"), read from disk as it is sent; the answer
  // is read and dropped.
  RemoteResult<void> upload(const core::Context& ctx, std::string_view path, const std::string& file) const;

 private:
  RemoteClient() = default;
  net::ClientRequest prepare(const core::Context& ctx, std::string_view method, std::string_view path,
                             const RemoteBody& body) const;
  // Sends `req`; a 2xx answer with its body read up to `limit` bytes.
  RemoteResult<net::ClientResponse> exchange(const core::Context& ctx, net::ClientRequest req,
                                             std::uint64_t limit) const;
  RemoteError transportError(const core::Context& ctx, const net::ClientRequest& req,
                             const net::ClientError& err) const;
  std::string pin_;
};

// The error of an answer outside 2xx: the JSON `error` of the first 64 KiB
// of its body, else the status line; with a `handoff` member, a handoff.
RemoteError StatusError(int status, std::string_view body);

// "404 Not Found" for a status.
std::string StatusLine(int status);

}  // namespace corvel::ui
