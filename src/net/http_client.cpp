#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace corvel::net {
namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for socket activity may last before the time limits and
// the stop token are checked again. curl wakes earlier for its own timers.
constexpr std::chrono::milliseconds kMaxWait{1000};
constexpr long kMaxRedirects = 10;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "300s" for whole seconds, "250ms" otherwise.
std::string FormatLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Idle curl multi handles of the process, each with the connections it
// keeps open (its connection cache), so that a request reuses the
// connection an earlier one to the same place left open: no new TCP or TLS
// handshake. Handles are grouped by a key that holds everything deciding
// whether a connection may serve a request (the origin, verification,
// proxy use and the pin). A pinned connection is only kept once its
// certificate passed the pin check in its handshake, and only carries
// later requests with the same pin. Exchanges with an extra trusted
// certificate check the peer themselves and never share a connection. A
// handle serves one exchange at a time; concurrent requests to one place
// take several.
class ConnectionPool {
 public:
  static ConnectionPool& Shared() {
    // Never destroyed: exchanges may still run on other threads at exit.
    static ConnectionPool* pool = new ConnectionPool;
    return *pool;
  }

  // An idle handle for the key, or a fresh one (null when curl has no
  // memory left).
  CURLM* Take(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->key != key) continue;
        CURLM* multi = it->multi;
        idle_.erase(std::next(it).base());
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kConnectionsPerHandle);
    return multi;
  }

  // Puts a handle back after its exchange; the oldest idle handles beyond
  // the limits are closed (outside the lock: closing may write to peers).
  void Give(std::string key, CURLM* multi) {
    std::vector<CURLM*> closing;
    {
      std::lock_guard lock(mu_);
      std::size_t same = 0;
      for (const Idle& i : idle_) same += i.key == key ? 1 : 0;
      if (same >= kIdlePerKey) {
        auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
        closing.push_back(oldest->multi);
        idle_.erase(oldest);
      }
      idle_.push_back({std::move(key), multi});
      while (idle_.size() > kIdleTotal) {
        closing.push_back(idle_.front().multi);
        idle_.pop_front();
      }
    }
    for (CURLM* m : closing) curl_multi_cleanup(m);
  }

  // Closes the idle handles whose key starts with `prefix` (outside the
  // lock, as above).
  void Drop(const std::string& prefix) {
    std::vector<CURLM*> closing;
    {
      std::lock_guard lock(mu_);
      std::erase_if(idle_, [&](const Idle& i) {
        if (!i.key.starts_with(prefix)) return false;
        closing.push_back(i.multi);
        return true;
      });
    }
    for (CURLM* m : closing) curl_multi_cleanup(m);
  }

 private:
  static constexpr long kConnectionsPerHandle = 4;
  static constexpr std::size_t kIdlePerKey = 8;
  static constexpr std::size_t kIdleTotal = 64;

  struct Idle {
    std::string key;
    CURLM* multi;
  };
  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
};

// Whether the exchange may use a pooled connection.
bool Pooled(const ClientRequest& req) { return req.ca_pem.empty(); }

// The origin part of a pool key: the URL's scheme and authority, then a
// line end.
std::string OriginKey(std::string_view url) {
  std::size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  std::string key = ToLower(url.substr(0, end));
  key += '\n';
  return key;
}

// The pool key of a request: its origin, with the settings that decide
// whether an open connection may carry it.
std::string PoolKey(const ClientRequest& req) {
  std::string key = OriginKey(req.url);
  key += req.use_environment_proxy ? "proxy" : "direct";
  key += req.verify_tls ? " verify" : " no-verify";
  if (const std::string pin = ToLower(Trim(req.pinned_sha256)); !pin.empty()) key += " pin " + pin;
  return key;
}

// Why the exchange ended early, when it was our side that ended it.
enum class StopReason { None, BodyDone, Truncated, HeadersRefused, Head, Idle, Total, Canceled, Threw };

// The state of one exchange, shared with the curl callbacks.
class Transfer {
 public:
  Transfer(const ClientRequest& req, const HeadersCallback* on_headers, const BodyCallback* on_body)
      : req_(req), on_headers_(on_headers), on_body_(on_body) {
    last_activity_ = start_ = Clock::now();
  }
  ~Transfer() {
    if (body_fd_ >= 0) ::close(body_fd_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::expected<ClientResponse, ClientError> Run();

 private:
  static size_t OnHeaderLine(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnBodyFileRead(char* data, size_t size, size_t n, void* self);
  static size_t OnBodyPiecesRead(char* data, size_t size, size_t n, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
  static CURLcode OnSslContext(CURL*, void* ssl_ctx, void* self);
  static int VerifyPin(X509_STORE_CTX* store, void* self);
  // Runs one step of a callback; an exception ends the transfer (0) and is
  // kept for Run to rethrow.
  template <class Step>
  size_t Catching(Step step);

  size_t HeaderLine(std::string_view line);
  size_t Body(std::string_view chunk);
  // Hands the final status and headers to the caller once; false when the
  // caller declined them.
  bool DeliverHeaders();
  // Takes the header block read so far as the final response's.
  void Finish(int status);
  std::expected<void, ClientError> Configure(CURL* h, CurlSlist& headers);
  ClientError ErrorFor(CURLcode code) const;
  // Checks the stop token and the time limits; sets stop_ when one ends
  // the exchange.
  void CheckLimits();
  std::chrono::milliseconds NextWait() const;

  const ClientRequest& req_;
  const HeadersCallback* on_headers_;
  const BodyCallback* on_body_;

  ClientResponse resp_;
  // Headers of the response being read; only the final one is kept.
  int pending_status_ = 0;
  std::vector<std::pair<std::string, std::string>> pending_;
  bool final_seen_ = false;
  bool delivered_ = false;

  std::uint64_t body_bytes_ = 0;
  curl_off_t uploaded_ = 0;
  Clock::time_point start_;
  Clock::time_point last_activity_;
  StopReason stop_ = StopReason::None;
  // The body file being sent and the bytes of it still to send.
  int body_fd_ = -1;
  std::uint64_t body_left_ = 0;
  std::string body_file_error_;
  // Where the next byte of the body pieces comes from.
  std::size_t piece_ = 0;
  std::size_t piece_at_ = 0;
  bool pin_mismatch_ = false;
  bool no_certificate_ = false;
  bool bad_ca_pem_ = false;
  std::exception_ptr thrown_;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// Exceptions from the caller's callbacks (or from running out of memory)
// must not unwind through curl: they end the transfer and are rethrown
// once curl has returned.
template <class Step>
size_t Transfer::Catching(Step step) {
  try {
    return step();
  } catch (...) {
    thrown_ = std::current_exception();
    stop_ = StopReason::Threw;
    return 0;
  }
}

size_t Transfer::OnHeaderLine(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  return t->Catching([&] { return t->HeaderLine(std::string_view(data, size * n)); });
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  return t->Catching([&] { return t->Body(std::string_view(data, size * n)); });
}

size_t Transfer::OnBodyFileRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, t->body_left_));
  if (want == 0) return 0;
  ssize_t got = -1;
  do {
    got = ::read(t->body_fd_, data, want);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    t->body_file_error_ = got < 0 ? "read " + t->req_.body_file + ": " + std::strerror(errno)
                                  : t->req_.body_file + " became shorter while it was sent";
    return CURL_READFUNC_ABORT;
  }
  t->body_left_ -= static_cast<std::uint64_t>(got);
  return static_cast<size_t>(got);
}

size_t Transfer::OnBodyPiecesRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const auto& pieces = t->req_.body_pieces->pieces;
  std::size_t room = size * n, given = 0;
  while (room > 0 && t->piece_ < pieces.size()) {
    const std::string_view piece = pieces[t->piece_];
    const std::size_t take = std::min(room, piece.size() - t->piece_at_);
    std::memcpy(data + given, piece.data() + t->piece_at_, take);
    given += take;
    room -= take;
    t->piece_at_ += take;
    if (t->piece_at_ == piece.size()) {
      ++t->piece_;
      t->piece_at_ = 0;
    }
  }
  return given;
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  if (ulnow > t->uploaded_) {
    t->uploaded_ = ulnow;
    t->last_activity_ = Clock::now();
  }
  t->CheckLimits();
  return t->stop_ == StopReason::None ? 0 : 1;
}

size_t Transfer::HeaderLine(std::string_view line) {
  last_activity_ = Clock::now();
  // Trailers after the final header block are not reported.
  if (final_seen_) return line.size();

  if (StartsWithNoCase(line, "HTTP/")) {
    pending_.clear();
    pending_status_ = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      for (; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
        status = status * 10 + (rest[i] - '0');
      }
      if (i == 3) pending_status_ = status;
    }
    return line.size();
  }

  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    // End of a header block. Informational responses and redirects that curl
    // is about to follow are not the final response.
    const bool informational = pending_status_ >= 100 && pending_status_ < 200;
    const bool has_location = std::ranges::any_of(
        pending_, [](const auto& f) { return strcasecmp(f.first.c_str(), "Location") == 0; });
    const bool followed = req_.follow_redirects && pending_status_ >= 300 && pending_status_ < 400 &&
                          pending_status_ != 304 && has_location;
    if (informational || followed) return line.size();
    Finish(pending_status_);
    if (!DeliverHeaders()) return 0;
    return line.size();
  }

  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous field.
    if (!pending_.empty()) {
      pending_.back().second += ' ';
      pending_.back().second += trimmed;
    }
    return line.size();
  }

  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return line.size();
  pending_.emplace_back(Trim(trimmed.substr(0, colon)), Trim(trimmed.substr(colon + 1)));
  return line.size();
}

void Transfer::Finish(int status) {
  final_seen_ = true;
  resp_.status = status;
  resp_.headers = Headers();
  for (auto& [name, value] : pending_) resp_.headers.Add(std::move(name), std::move(value));
  pending_.clear();
}

bool Transfer::DeliverHeaders() {
  if (delivered_) return true;
  delivered_ = true;
  if (on_headers_ != nullptr && *on_headers_ && !(*on_headers_)(resp_.status, resp_.headers)) {
    stop_ = StopReason::HeadersRefused;
    return false;
  }
  return true;
}

size_t Transfer::Body(std::string_view chunk) {
  last_activity_ = Clock::now();
  if (!final_seen_) {
    // The header block did not end where expected; report what was read.
    Finish(pending_status_);
  }
  if (!DeliverHeaders()) return 0;

  const size_t whole = chunk.size();
  bool cut = false;
  if (req_.max_body_bytes > 0) {
    const std::uint64_t room = req_.max_body_bytes - body_bytes_;
    if (chunk.size() > room) {
      chunk = chunk.substr(0, room);
      cut = true;
    }
  }
  body_bytes_ += chunk.size();
  if (!chunk.empty()) {
    if (on_body_ != nullptr) {
      if (*on_body_ && !(*on_body_)(chunk)) {
        stop_ = StopReason::BodyDone;
        return 0;
      }
    } else {
      resp_.body.append(chunk);
    }
  }
  if (cut) {
    resp_.truncated = true;
    stop_ = StopReason::Truncated;
    return 0;
  }
  return whole;
}

CURLcode Transfer::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  auto* t = static_cast<Transfer*>(self);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (!t->req_.ca_pem.empty()) {
    // Added to the store curl loaded, so the system's roots stay trusted.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(t->req_.ca_pem.data(), static_cast<int>(t->req_.ca_pem.size())), &BIO_free);
    int added = 0;
    while (bio) {
      X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      if (cert == nullptr) break;
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();  // the read past the last certificate leaves an error
    if (added == 0) {
      t->bad_ca_pem_ = true;
      return CURLE_SSL_CACERT_BADFILE;
    }
  }
  // The callbacks below point at this exchange: no renegotiation may run
  // them again later.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (!Trim(t->req_.pinned_sha256).empty()) {
    // The pin replaces chain verification: the handshake fails unless the
    // peer's own certificate has the pinned digest.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &Transfer::VerifyPin, self);
  }
  return CURLE_OK;
}

int Transfer::VerifyPin(X509_STORE_CTX* store, void* self) {
  auto* t = static_cast<Transfer*>(self);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    t->no_certificate_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &len) == 1) {
    // The pin as bytes; every byte of the digest is compared, whatever
    // the first difference.
    const std::string pin = ToLower(Trim(t->req_.pinned_sha256));
    unsigned char want[EVP_MAX_MD_SIZE] = {};
    bool valid = pin.size() == std::size_t(len) * 2;
    auto nibble = [&valid](char c) -> unsigned char {
      if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
      if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
      valid = false;
      return 0;
    };
    for (unsigned int i = 0; valid && i < len; ++i) {
      want[i] = static_cast<unsigned char>(nibble(pin[2 * i]) << 4 | nibble(pin[2 * i + 1]));
    }
    if (valid && CRYPTO_memcmp(digest, want, len) == 0) return 1;
  }
  t->pin_mismatch_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

std::expected<void, ClientError> Transfer::Configure(CURL* h, CurlSlist& headers) {
  auto fail = [](std::string message) {
    return std::unexpected(ClientError{ClientErrorKind::Network, 0, std::move(message)});
  };
  if (HasLineBreak(req_.method) || req_.method.empty()) return fail("invalid request method \"" + req_.method + "\"");
  if (HasLineBreak(req_.url)) return fail("invalid URL: it contains a line break");
  const bool pinned = !Trim(req_.pinned_sha256).empty();
  if (pinned && !StartsWithNoCase(req_.url, "https://")) {
    return fail("a pinned certificate needs an https:// URL, not " + req_.url);
  }

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  OpenSocketsCloseOnExec(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, pinned ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, pinned ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

  // Method and body.
  const std::string& m = req_.method;
  const std::string& body = req_.shared_body ? *req_.shared_body : req_.body;
  if (!req_.body_file.empty()) {
    body_fd_ = ::open(req_.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (body_fd_ < 0 || ::fstat(body_fd_, &st) != 0) {
      return fail("open " + req_.body_file + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(req_.body_file + " is not a regular file");
    body_left_ = static_cast<std::uint64_t>(st.st_size);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::OnBodyFileRead);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_left_));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (req_.body_pieces) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::OnBodyPiecesRead);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body_pieces->Size()));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET" && body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    const bool with_body = !body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
    if (with_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    if (m != "POST" || !with_body) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers exactly as given: curl's own defaults for these are removed.
  for (const auto& [name, value] : req_.headers.Fields()) {
    if (name.empty() || HasLineBreak(name) || name.find(':') != std::string::npos || HasLineBreak(value)) {
      return fail("invalid request header \"" + name + "\"");
    }
    // curl drops "Name:" with nothing after it; "Name;" sends an empty field.
    if (!headers.Append(Trim(value).empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
  }
  for (const char* name : {"Expect", "Accept", "Content-Type"}) {
    if (!req_.headers.Has(name) && !headers.Append(std::string(name) + ":")) return fail("out of memory");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  if (req_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  if (!req_.use_environment_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (req_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req_.connect_timeout.count()));
  } else {
    // curl's own connect limit (300s by default) must not cut in before ours.
    const auto own_limit = std::max({req_.timeout, req_.head_timeout, req_.idle_timeout});
    if (own_limit.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>((own_limit + std::chrono::seconds(1)).count()));
    }
  }

  // TLS.
  if (pinned || !req_.ca_pem.empty()) {
    // The context callback runs for each new connection, inside the
    // exchange that opens it; with renegotiation off the checks it installs
    // never run again once the handshake is done.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    // A resumed session would skip the certificate check: every new
    // connection makes a full handshake.
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (!req_.ca_pem.empty()) {
    // An extra trusted certificate is this exchange's own: no connection
    // opened under another trust is reused, and none is kept.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (pinned) {
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!req_.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  return {};
}

void Transfer::CheckLimits() {
  if (stop_ != StopReason::None) return;
  if (req_.stop.stop_requested()) {
    stop_ = StopReason::Canceled;
    return;
  }
  const auto now = Clock::now();
  if (req_.timeout.count() > 0 && now - start_ >= req_.timeout) {
    stop_ = StopReason::Total;
  } else if (!final_seen_ && req_.head_timeout.count() > 0 && now - start_ >= req_.head_timeout) {
    stop_ = StopReason::Head;
  } else if (final_seen_ && req_.idle_timeout.count() > 0 && now - last_activity_ >= req_.idle_timeout) {
    stop_ = StopReason::Idle;
  }
}

std::chrono::milliseconds Transfer::NextWait() const {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  const auto now = Clock::now();
  milliseconds wait = kMaxWait;
  if (req_.timeout.count() > 0) wait = std::min(wait, ceil<milliseconds>(start_ + req_.timeout - now));
  if (!final_seen_ && req_.head_timeout.count() > 0) {
    wait = std::min(wait, ceil<milliseconds>(start_ + req_.head_timeout - now));
  }
  if (final_seen_ && req_.idle_timeout.count() > 0) {
    wait = std::min(wait, ceil<milliseconds>(last_activity_ + req_.idle_timeout - now));
  }
  return std::max(wait, milliseconds{0});
}

ClientError Transfer::ErrorFor(CURLcode code) const {
  switch (stop_) {
    case StopReason::Idle:
      return {ClientErrorKind::Timeout, 0, "idle timeout: no data for " + FormatLimit(req_.idle_timeout)};
    case StopReason::Head:
      return {ClientErrorKind::Timeout, 0, "timeout: no response head within " + FormatLimit(req_.head_timeout)};
    case StopReason::Total:
      return {ClientErrorKind::Timeout, 0, "timeout: the request took longer than " + FormatLimit(req_.timeout)};
    case StopReason::Canceled:
      return {ClientErrorKind::Canceled, 0, "request canceled"};
    case StopReason::HeadersRefused:
      return {ClientErrorKind::Canceled, 0, "request canceled after the response headers"};
    default:
      break;
  }
  if (bad_ca_pem_) {
    return {ClientErrorKind::Network, 0, "the extra trusted certificate holds no PEM certificate; check ca_pem"};
  }
  if (!body_file_error_.empty()) return {ClientErrorKind::Network, 0, body_file_error_};
  if (no_certificate_) {
    ClientError err{ClientErrorKind::Network, 0, "the server sent no certificate"};
    err.no_certificate = true;
    return err;
  }
  if (pin_mismatch_) {
    ClientError err{ClientErrorKind::Network, 0,
                    "the server's certificate does not match the pinned fingerprint " + req_.pinned_sha256};
    err.pin_mismatch = true;
    return err;
  }
  std::string message = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  const auto kind = code == CURLE_OPERATION_TIMEDOUT ? ClientErrorKind::Timeout : ClientErrorKind::Network;
  return {kind, 0, std::move(message)};
}

std::expected<ClientResponse, ClientError> Transfer::Run() {
  GlobalInit();
  ConnectionPool& pool = ConnectionPool::Shared();
  const bool pooled = Pooled(req_);
  std::string key = pooled ? PoolKey(req_) : std::string();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(pooled ? pool.Take(key) : curl_multi_init());
  if (!easy || !multi) return std::unexpected(ClientError{ClientErrorKind::Network, 0, "could not start an HTTP client"});

  CurlSlist header_list;
  if (auto ok = Configure(easy.get(), header_list); !ok) {
    if (pooled) pool.Give(std::move(key), multi.release());
    return std::unexpected(ok.error());
  }

  if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
    return std::unexpected(ClientError{ClientErrorKind::Network, 0, "could not start an HTTP client"});
  }
  CURLcode result = CURLE_OK;
  std::optional<ClientError> multi_failed;
  {
    // A stop request wakes the wait below at once.
    std::stop_callback wake(req_.stop, [m = multi.get()] { curl_multi_wakeup(m); });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc == CURLM_OK && running != 0) {
        CheckLimits();
        if (stop_ != StopReason::None) break;
        mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(NextWait().count()), nullptr);
      }
      if (mc != CURLM_OK) {
        multi_failed = ClientError{ClientErrorKind::Network, 0, curl_multi_strerror(mc)};
        break;
      }
      if (running == 0) break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy.get()) result = msg->data.result;
    }
  }
  // An exchange cut short closes its connection here; a finished one leaves
  // it open in the handle's cache for the next request.
  curl_multi_remove_handle(multi.get(), easy.get());
  if (multi_failed) return std::unexpected(*multi_failed);  // the handle is dropped, not pooled
  if (pooled) pool.Give(std::move(key), multi.release());
  if (thrown_) std::rethrow_exception(thrown_);

  const bool ended_by_us = stop_ == StopReason::BodyDone || stop_ == StopReason::Truncated;
  if (!ended_by_us && (stop_ != StopReason::None || result != CURLE_OK)) return std::unexpected(ErrorFor(result));

  if (!final_seen_) {
    long code = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
    Finish(static_cast<int>(code));
  }
  if (!DeliverHeaders()) return std::unexpected(ErrorFor(result));  // may throw: curl is done
  return std::move(resp_);
}

}  // namespace

std::expected<ClientResponse, ClientError> Do(const ClientRequest& req) {
  Transfer t(req, nullptr, nullptr);
  return t.Run();
}

std::expected<ClientResponse, ClientError> Stream(
    const ClientRequest& req, const HeadersCallback& on_headers, const BodyCallback& on_body) {
  Transfer t(req, &on_headers, &on_body);
  return t.Run();
}

void CloseIdleConnections(std::string_view url) { ConnectionPool::Shared().Drop(OriginKey(url)); }

std::string ClientErrorText(const ClientError& err) {
  if (err.kind == ClientErrorKind::Status) {
    return "HTTP status " + std::to_string(err.status) + (err.message.empty() ? "" : ": " + err.message);
  }
  return err.message;
}

namespace {

curl_socket_t OpenCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void OpenSocketsCloseOnExec(void* curl) {
  curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_OPENSOCKETFUNCTION, &OpenCloseOnExec);
}

}  // namespace corvel::net
