/*
 * Carries the remote window's HTTPS requests to one server and turns every failure into a
 * RemoteError. The address and the optional certificate fingerprint are checked once, when the
 * client is made; after that its request methods just read them. Each request is built in one
 * place, then either read whole within a size limit or handed on piece by piece as it arrives. A
 * request that gets no proper response becomes a transport error, and a status outside 200 to 299
 * becomes an error built from the response body.
 */
#include "ui/remote/remote_client.h"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/text.h"

namespace corvel::ui {

namespace {

const char* const kFingerprintMessage = "Enter the complete SHA-256 certificate fingerprint from the server console";
const std::string_view kPinMessage = kPinChangedMessage;

std::string AddressMessage() {
  return "Enter an HTTPS server address, such as " + std::string(kExampleServerAddress);
}

// The casts to unsigned char are needed: isspace is undefined for negative values, which bytes of
// UTF-8 text can be where char is signed.
std::string Trimmed(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

core::Result<std::string> NormalAddress(std::string_view typed) {
  std::string text = Trimmed(typed);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return core::Failure(AddressMessage());
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Request paths are appended directly to this address. A path, query or fragment left in it
  // would end up in the middle of every URL, so such an address is refused instead of being cut.
  if (scheme != "https" || !u.has_authority() || u.encoded_host().empty() || u.has_userinfo() ||
      !u.encoded_path().empty() || u.has_query() || u.has_fragment()) {
    return core::Failure(AddressMessage());
  }
  std::string out = "https://" + std::string(u.encoded_host_and_port());
  return out;
}

// Accepts the fingerprint with or without colons and in either case: "AB:CD" at its start becomes
// "abcd". The 64 digits are the 32 bytes of a SHA-256 hash; a shorter or longer text is refused,
// never padded or cut.
core::Result<std::string> PinOf(std::string_view typed) {
  std::string hex;
  for (char c : Trimmed(typed)) {
    if (c == ':') continue;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 64) return core::Failure(kFingerprintMessage);
  for (char c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return core::Failure(kFingerprintMessage);
  }
  return hex;
}

}  // namespace

core::Result<SecureTarget> SecureRemoteTarget(std::string_view address, std::string_view fingerprint) {
  auto url = NormalAddress(address);
  if (!url) return core::Unexpected(url.error());
  SecureTarget target{*url, ""};
  // An empty fingerprint means no pin, and the system's trusted roots decide. One made up of
  // spaces is not empty and fails in PinOf, so a badly typed pin does not quietly turn pinning
  // off.
  if (!fingerprint.empty()) {
    auto pin = PinOf(fingerprint);
    if (!pin) return core::Unexpected(pin.error());
    target.pin = *pin;
  }
  return target;
}

// Gives "404 Not Found" for a known status and just the number for one the library has no name
// for.
std::string StatusLine(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string out = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") out += " " + std::string(reason);
  return out;
}

// Takes the server's own "error" text when the body has one and falls back to the status line
// otherwise. A body over kErrorLimit is not parsed, since callers pass at most one byte more than
// that and it may have been cut.
RemoteError StatusError(int status, std::string_view body) {
  std::string text;
  std::optional<agent::HandoffPlan> plan;
  if (body.size() <= RemoteClient::kErrorLimit) {
    if (auto j = core::Parse(body); j && j->is_object()) {
      if (const core::Json* e = core::Field(*j, "error"); e && e->is_string()) text = e->get<std::string>();
      if (const core::Json* h = core::Field(*j, "handoff"); h && h->is_object()) {
        agent::HandoffPlan p;
        // A handoff plan that does not decode is left out, and the caller still gets the plain
        // error.
        if (agent::DecodeJSON(*h, p)) plan = std::move(p);
      }
    }
  }
  if (text.empty()) text = StatusLine(status);
  RemoteError err{core::Error(text), std::nullopt};
  if (plan) err.handoff = HandoffRequired{text, std::move(*plan)};
  return err;
}

core::Result<std::shared_ptr<RemoteClient>> RemoteClient::New(std::string_view address, std::string_view fingerprint,
                                                              std::string token) {
  auto target = SecureRemoteTarget(address, fingerprint);
  if (!target) return core::Unexpected(target.error());
  std::shared_ptr<RemoteClient> c(new RemoteClient());
  // The address keeps the fingerprint as it was typed, while pin_ holds the normalised form that
  // requests compare against.
  c->address = ServerAddress{target->url, std::string(fingerprint), std::move(token)};
  c->pin_ = target->pin;
  return c;
}

net::ClientRequest RemoteClient::prepare(const core::Context& ctx, std::string_view method, std::string_view path,
                                         const RemoteBody& body) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = address.URL + std::string(path);
  req.pinned_sha256 = pin_;
  // Redirects are not followed, so the token goes to the configured server alone. A 3xx answer
  // then counts as a failure in the callers' status checks.
  req.follow_redirects = false;
  req.stop = ctx.StopToken();
  req.headers.Set("Content-Type", "application/json");
  // Without a body the content type is still set; upload and stream replace it with their own.
  if (body) req.body = core::Marshal(*body);
  if (!address.Token.empty()) req.headers.Set("Authorization", "Bearer " + address.Token);
  return req;
}

RemoteError RemoteClient::transportError(const core::Context& ctx, const net::ClientRequest& req,
                                         const net::ClientError& err) const {
  std::string cause = err.message;
  core::ErrorKind kind = core::ErrorKind::Network;
  // The order decides which cause the user reads. Certificate problems come first, as they need
  // action from the user. The trust message is limited to clients without a pin, and a request
  // ended through its context reports the context's own message and kind.
  if (err.no_certificate) {
    cause = "Server sent no certificate";
  } else if (err.pin_mismatch) {
    cause = kPinMessage;
  } else if (pin_.empty() && err.message.find("SSL certificate problem") != std::string::npos) {
    // Without a pin the system's trusted roots decide; the server's own
    // certificate is none of theirs.
    cause = kUntrustedCertificateMessage;
  } else if (err.kind == net::ClientErrorKind::Canceled && ctx.Err()) {
    cause = ctx.Err()->Message();
    kind = ctx.Err()->Kind();
  }
  // Connections to the server that sit idle may have failed the same way
  // unseen (a network that changed drops them without a word): the next
  // request dials again rather than waiting on one of them. A request the
  // caller ended itself says nothing about them.
  if (kind != core::ErrorKind::Canceled) net::CloseIdleConnections(address.URL);
  std::string method = req.method;
  for (std::size_t i = 1; i < method.size(); ++i) {
    method[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(method[i])));
  }
  return RemoteError{core::Error(method + " \"" + req.url + "\": " + cause, kind), std::nullopt, true,
                     err.kind == net::ClientErrorKind::Timeout, err.pin_mismatch || err.no_certificate};
}

RemoteResult<net::ClientResponse> RemoteClient::request(const core::Context& ctx, std::string_view method,
                                                        std::string_view path, const RemoteBody& body,
                                                        std::uint64_t limit) const {
  return exchange(ctx, prepare(ctx, method, path, body), limit);
}

RemoteResult<void> RemoteClient::upload(const core::Context& ctx, std::string_view path,
                                        const std::string& file) const {
  // A file that cannot be opened fails as itself, before anything is sent.
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return std::unexpected(RemoteError{core::Error("open " + file + ": " + std::strerror(errno)), std::nullopt});
  } else {
    ::close(fd);
  }
  // Prepared without a body, because the content comes from body_file. The answer is not handed to
  // the caller, so the small drop limit is enough.
  net::ClientRequest req = prepare(ctx, "POST", path, std::nullopt);
  req.headers.Set("Content-Type", "application/octet-stream");
  req.body_file = file;
  auto res = exchange(ctx, std::move(req), kDropLimit);
  if (!res) return std::unexpected(res.error());
  return {};
}

// Shared end of the requests that are read whole. For a limit of 100 up to 101 bytes are asked
// for, so a body of 101 shows that the limit was passed; a limit of 0 is handed on as 0.
RemoteResult<net::ClientResponse> RemoteClient::exchange(const core::Context& ctx, net::ClientRequest req,
                                                         std::uint64_t limit) const {
  // One byte past the limit tells a body that was cut from one that fits.
  req.max_body_bytes = limit == 0 ? 0 : limit + 1;
  auto res = net::Do(req);
  if (!res) return std::unexpected(transportError(ctx, req, res.error()));
  if (res->status < 200 || res->status > 299) {
    std::string_view b = res->body;
    // Keeps one byte more than kErrorLimit on purpose: StatusError then sees that the body is too
    // long and uses the status line instead of parsing a cut text.
    if (b.size() > kErrorLimit) b = std::string_view(b.data(), kErrorLimit + 1);
    return std::unexpected(StatusError(res->status, b));
  }
  return std::move(*res);
}

// A null `out` means the caller does not want the answer, and it is not parsed at all. Otherwise
// `out` is written on success only, so it keeps its old value after an error.
RemoteResult<void> RemoteClient::json(const core::Context& ctx, std::string_view method, std::string_view path,
                                      const RemoteBody& body, core::Json* out) const {
  auto res = request(ctx, method, path, body, out ? kAnswerLimit : kDropLimit);
  if (!res) return std::unexpected(res.error());
  if (!out) return {};
  // Checked before parsing, since a cut body would otherwise be reported as an answer that is not
  // JSON.
  if (res->truncated || res->body.size() > kAnswerLimit) {
    RemoteError e{core::Error("The server's answer is larger than 32 MiB"), std::nullopt};
    e.tooLarge = true;
    return std::unexpected(std::move(e));
  }
  auto j = core::Parse(res->body);
  if (!j) {
    return std::unexpected(RemoteError{
        core::Error("The answer did not come from corvel-server (it is not JSON; a proxy or another program may "
                    "have answered): check that the address is the server's own"),
        std::nullopt});
  }
  *out = std::move(*j);
  return {};
}

RemoteResult<void> RemoteClient::lines(const core::Context& ctx, std::string_view path,
                                       const std::function<bool(std::string_view)>& line,
                                       std::size_t maxLine, const std::function<void()>& opened,
                                       std::chrono::milliseconds silence) const {
  net::ClientRequest req = prepare(ctx, "GET", path, std::nullopt);
  // The same limit covers the wait for the response's head and each quiet spell after it, not the
  // total time, so a stream that keeps sending can run on.
  req.head_timeout = silence;
  req.idle_timeout = silence;
  int status = 0;
  std::string errorBody;
  std::string pending;
  bool tooLong = false;
  auto res = net::Stream(
      req, [&](int s, const net::Headers&) {
        status = s;
        if (status >= 200 && status <= 299 && opened) opened();
        return true;
      },
      [&](std::string_view chunk) {
        // The body of a refused request is an error text, not lines, so it is collected for
        // StatusError. Collection stops one byte past the limit.
        if (status < 200 || status > 299) {
          if (errorBody.size() <= kErrorLimit) errorBody.append(chunk.substr(0, kErrorLimit + 1 - errorBody.size()));
          return errorBody.size() <= kErrorLimit;
        }
        pending.append(chunk);
        // Lines are cut by position and the buffer is shortened once at the end. After the piece
        // "a\r\nb" the callback gets "a", and "b" waits for its newline. The view points into the
        // buffer, so a callback that keeps a line must copy it.
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view l(pending.data() + start, nl - start);
          if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
          if (!line(l)) return false;
        }
        pending.erase(0, start);
        // Measures just the unfinished rest, which would otherwise grow without bound if no
        // newline came. The callback can do no more than stop the stream, so the reason is kept in
        // a flag for the checks below.
        if (pending.size() > maxLine) {
          tooLong = true;
          return false;
        }
        return true;
      });
  // A failed connection is reported first, then a refused status, then the long line. A stream
  // that `line` itself ended falls under none of them.
  if (!res) return std::unexpected(transportError(ctx, req, res.error()));
  if (status < 200 || status > 299) return std::unexpected(StatusError(status, errorBody));
  if (tooLong) return std::unexpected(RemoteError{core::Error("A line of the server's stream is too long"), std::nullopt});
  return {};
}

// Hands the response on in the pieces the network delivers, which need not match any record; the
// caller does its own framing, as the browser screen does. The body is sent as given, under the
// caller's content type.
RemoteResult<void> RemoteClient::stream(const core::Context& ctx, std::string_view method, std::string_view path,
                                        std::string body, std::string_view contentType,
                                        const std::function<bool(std::string_view)>& chunk) const {
  net::ClientRequest req = prepare(ctx, method, path, std::nullopt);
  req.headers.Set("Content-Type", std::string(contentType));
  req.body = std::move(body);
  int status = 0;
  std::string errorBody;
  auto res = net::Stream(
      req, [&](int s, const net::Headers&) {
        status = s;
        return true;
      },
      [&](std::string_view piece) {
        // Error bodies are kept away from `chunk`, so a caller never mistakes an error text for
        // stream data.
        if (status < 200 || status > 299) {
          if (errorBody.size() <= kErrorLimit) errorBody.append(piece.substr(0, kErrorLimit + 1 - errorBody.size()));
          return errorBody.size() <= kErrorLimit;
        }
        return chunk(piece);
      });
  if (!res) return std::unexpected(transportError(ctx, req, res.error()));
  if (status < 200 || status > 299) return std::unexpected(StatusError(status, errorBody));
  return {};
}

}  // namespace corvel::ui
