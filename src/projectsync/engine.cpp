/*
 * Implements both ends of a project copy: `Local` works on folders of this machine and serves them
 * over HTTP routes, and `Peer` makes the matching calls to another engine through libcurl. A copy
 * starts from a manifest, sends a plan to the export side, and feeds the resulting tar stream to
 * the import side; a checkpoint (`Base`) can be read before and saved after. In `Peer` each call
 * goes through `request`, whose curl callbacks share one `exchange` on its stack. Failures of
 * those callbacks are parked there, because curl itself can hand back no more than a code and a
 * text.
 */
#include "projectsync/engine.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "core/http.h"
#include "core/text.h"
#include "net/http_client.h"
#include "projectsync/gitdir.h"
#include "remoteapi/serving.h"

namespace corvel::projectsync {
namespace {

using core::Json;
using core::OrderedJson;

// Calls `to_json` unqualified, so the overload is found through the argument's own namespace and
// the keys keep the order it writes them in.
core::OrderedJson toJSON(const auto& v) {
  OrderedJson j;
  to_json(j, v);
  return j;
}

// Thrown from a handler to end its connection without a clean end of the
// body: the server cuts an answer whose handler fails after the head.
struct abortedAnswer : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Does not return. An answer that has not begun is given its head first, because a throw before
// the head would not cut the body and the other side could not tell a broken archive from a
// complete one.
[[noreturn]] void abortAnswer(net::ResponseWriter& w, const core::Error& e) {
  if (!w.HeaderWritten()) {
    w.WriteHeader(200);
    w.Flush();
  }
  throw abortedAnswer(e.Message());
}

// The archive as a response body.
class responseWriter : public ByteWriter {
 public:
  explicit responseWriter(net::ResponseWriter& w) : w_(w) {}
  core::Status Write(std::string_view data) override {
    // A refused write becomes an error status, so the archive writer gets a reason to stop instead
    // of producing data nobody reads.
    if (!w_.Write(data)) return core::Failure("the client went away", core::ErrorKind::Network);
    return {};
  }

 private:
  net::ResponseWriter& w_;
};

// A streamed request body.
class requestReader : public ByteReader {
 public:
  // Keeps a reference: the request must outlive the reader, which holds for a reader that lives
  // inside one handler call.
  explicit requestReader(net::Request& r) : r_(r) {}
  core::Result<std::size_t> Read(char* out, std::size_t size) override {
    auto n = r_.ReadBody(out, size);
    // The message of the failed read is kept, but its kind becomes Network, as for a write that
    // fails on the other side of a stream.
    if (!n) return core::Failure(n.error().message, core::ErrorKind::Network);
    return *n;
  }

 private:
  net::Request& r_;
};

// ---- the peer's HTTP exchange ----------------------------------------------

struct exchange {
  // State of one request, borrowed by every curl callback through its user pointer. The raw
  // pointers refer to arguments of `request` and to locals there, so none of them may be used
  // after the transfer has ended.
  const core::Context* ctx = nullptr;
  ByteReader* upload = nullptr;
  // The pointer itself must be set before the transfer; the function it points to may be empty,
  // and then a 2xx body is read and dropped.
  const std::function<core::Status(std::string_view)>* onBody = nullptr;
  std::string pin;  // 32 raw bytes, or empty
  std::string statusLine;
  std::map<std::string, std::string>* headers = nullptr;  // lower-case names
  // 0 means the code has not been asked from curl yet.
  long status = 0;
  std::string errorBody;
  std::optional<core::Error> err;  // a failure of our own callbacks
  std::optional<std::string> tlsProblem;
  CURL* h = nullptr;
};

// Runs once for each header line. "HTTP/1.1 404 Not Found" leaves "404 Not Found" in `statusLine`,
// and a later status line replaces an earlier one, so the final answer counts after an interim
// one. Of repeated headers the last value stays. Returning any count but the full one would make
// curl abort.
size_t onHeader(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<exchange*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto sp = line.find(' ');
    std::string text(sp == std::string_view::npos ? "" : core::TrimSpace(line.substr(sp + 1)));
    x->statusLine = text;
  } else if (const auto colon = line.find(':'); x->headers && colon != std::string_view::npos) {
    (*x->headers)[core::ToLowerAscii(core::TrimSpace(line.substr(0, colon)))] =
        std::string(core::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Splits the body by status: 2xx bytes go straight to `onBody`, other bytes are kept as the text
// of the error. It relies on the head having been received before the first body byte.
size_t onCurlWrite(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<exchange*>(self);
  const std::size_t len = size * n;
  if (x->status == 0) curl_easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &x->status);
  if (x->status >= 200 && x->status <= 299) {
    if (*x->onBody) {
      if (auto s = (*x->onBody)(std::string_view(data, len)); !s) {
        // curl reports a short count merely as a write error, so the real reason is stored here
        // and `request` returns it in preference.
        x->err = s.error();
        return 0;
      }
    }
    return len;
  }
  // Keeps the first 8192 bytes. With 8000 held and 500 arriving, 192 are added and the rest is
  // dropped, yet the full length is reported so that the transfer still ends normally.
  if (x->errorBody.size() < 8192) x->errorBody.append(data, std::min(len, 8192 - x->errorBody.size()));
  return len;
}

// Feeds the upload from the caller's reader. A count of 0 tells curl that the body is complete, so
// a failed read has to abort instead, or the remote would take a truncated archive for a finished
// one.
size_t onCurlRead(char* out, size_t size, size_t n, void* self) {
  auto* x = static_cast<exchange*>(self);
  auto got = x->upload->Read(out, size * n);
  if (!got) {
    x->err = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// A nonzero result makes curl abort the transfer; `request` then sees that the context is done and
// returns its error instead of curl's.
int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<exchange*>(self);
  return x->ctx->Done() ? 1 : 0;
}

// Takes the place of OpenSSL's chain check: the SHA-256 digest of the leaf certificate must equal
// the pin. Issuer, host name and expiry play no part, which is what lets a self-signed certificate
// pass.
int verifyPin(X509_STORE_CTX* store, void* self) {
  auto* x = static_cast<exchange*>(self);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    x->tlsProblem = "The engine sent no certificate";
    return 0;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The lengths are compared first, so the byte comparison cannot run past the end of the pin.
  if (X509_digest(leaf, EVP_sha256(), digest, &len) == 1 && len == x->pin.size() &&
      CRYPTO_memcmp(digest, x->pin.data(), len) == 0) {
    return 1;
  }
  x->tlsProblem = "The engine's certificate changed: pair it again";
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// curl calls this after it has set up its own context. `request` has switched curl's peer check
// off, which leaves the context at SSL_VERIFY_NONE, and a client in that mode goes on with the
// handshake even if `verifyPin` returns 0. Setting SSL_VERIFY_PEER makes the rejection count.
CURLcode onSslContext(CURL*, void* sslctx, void* self) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verifyPin, self);
  return CURLE_OK;
}

// Reads pairs of lower-case hex digits: "0a" gives 0 * 16 + 10 = 10. Upper case fails, so callers
// pass text through `normalFingerprint` first. An odd length fails, and empty text gives an empty
// string, not a failure.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto val = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// "AB:CD" and "abcd" both become "abcd". `Peer::ID` and the pin use the same form, so the way a
// fingerprint was typed does not change which engine it names.
std::string normalFingerprint(std::string_view f) {
  std::string out;
  for (char c : f) {
    if (c != ':') out += c;
  }
  return core::ToLowerAscii(out);
}

// Percent-encodes a query value: "a b&c" becomes "a%20b%26c", so the "&" cannot start another
// parameter. For length 0 curl measures the text with strlen, so an empty view must still point at
// a NUL; the callers here pass std::string, which has one.
std::string escapeQuery(std::string_view v) {
  CURL* h = curl_easy_init();
  char* e = curl_easy_escape(h, v.data(), static_cast<int>(v.size()));
  std::string out = e ? e : "";
  curl_free(e);
  curl_easy_cleanup(h);
  return out;
}

core::Result<Json> decodeBody(const std::string& body) { return core::ParseFirst(body); }

// The header of a manifest answer that tells how much of a JSON body (a
// plan, a checkpoint) the answering side's sync routes read. A side that
// does not send it reads 1 MiB.
constexpr std::string_view kBodyLimitHeader = "X-Sync-Body-Limit";

// Largest JSON answer read from a paired engine: a manifest of about
// 400,000 files fits.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;

// A body sink that keeps the answer in `text` up to the cap.
std::function<core::Status(std::string_view)> collect(std::string& text) {
  // Captures `text` by reference: the string must live until the transfer is over.
  return [&text](std::string_view d) -> core::Status {
    // The check comes before the append, so `text` stays at or below the cap and the subtraction
    // cannot wrap around.
    if (d.size() > kMaxAnswerBytes - text.size()) return core::Failure("The paired engine's answer is too large");
    text.append(d);
    return {};
  };
}

}  // namespace

// ---- Local ---------------------------------------------------------------

std::string Local::ID() const { return Identity.empty() ? "local" : Identity; }

// A project this side does not know gives an empty manifest instead of an error, so it compares
// like a project without files. Other failures to resolve it are passed on.
core::Result<projectsync::Manifest> Local::Manifest(const core::Context& ctx, const std::string& project) {
  auto folder = Resolve(project, false);
  if (!folder) {
    if (folder.error().Is(core::ErrorKind::NotFound)) return projectsync::Manifest{};
    return core::Unexpected(folder.error());
  }
  // A project that Git is rewriting (a `git gc` packing its objects) is
  // listed once Git is done with it.
  auto waited = WaitForGit(ctx, *folder, GitWait);
  // Running out of time and cancellation both end the listing here, before any file is read for
  // it.
  if (!waited) return core::Unexpected(waited.error());
  const OwnFiles own(DataDir);
  auto m = MakeManifest(*folder, Chats(*folder), &own);
  // The note about the wait travels with the manifest; it is empty when Git held nothing.
  if (m) m->Waited = std::move(*waited);
  return m;
}

// The project must exist already, as `Resolve` is asked not to create it. The context is not
// looked at, so cancelling does not interrupt the writing of the archive.
core::Status Local::Export(const core::Context&, const std::string& project, const Plan& plan, ByteWriter& out) {
  auto folder = Resolve(project, false);
  if (!folder) return core::Unexpected(folder.error());
  const OwnFiles own(DataDir);
  return projectsync::Export(out, *folder, Device, Chats(*folder), plan, &own);
}

core::Status Local::Import(const core::Context&, const std::string& project, ByteReader& in, Result& result,
                           std::string& folder) {
  // The outputs are cleared first and filled on the way, so after a failure the caller sees this
  // import's progress and not values from an earlier one.
  result = Result{};
  folder.clear();
  auto resolved = Resolve(project, true);
  if (!resolved) return core::Unexpected(resolved.error());
  folder = *resolved;
  const std::string dir = folder;
  const OwnFiles own(DataDir);
  // The archive reader hands over the flag before the chat, while `AddChat` wants folder, chat,
  // flag; the lambda swaps them and binds the folder.
  auto status = projectsync::Import(
      in, dir, TrashDir(), [&](bool conflict, Chat chat) { return AddChat(dir, std::move(chat), conflict); }, result,
      &own);
  // The answer tells whether the project is as it was.
  if (!status && result.Files == 0 && result.Deleted == 0 && result.Chats == 0) {
    // The first error stays attached as the cause, so its kind can still be asked for after the
    // text has been extended.
    status = core::Unexpected(core::Error::WithCause(
        fmt::format("{} (nothing was changed in the project)", status.error().Message()), status.error()));
  }
  // Runs after a failed import too, since chats may have been added before it broke off. A failure
  // to save is reported if the import itself went well; otherwise the import's error is the one
  // returned.
  if (Saved) {
    auto saved = Saved();
    if (status && !saved) return saved;
  }
  return status;
}

core::Result<Base> Local::ReadBase(const core::Context&, const std::string& project, const std::string& peer,
                                   const std::string& peerFolder) {
  // Without a store there is no checkpoint, and the caller gets an empty one, just as for a first
  // copy.
  if (!Bases) return Base{};
  auto folder = Resolve(project, false);
  if (!folder) return core::Unexpected(folder.error());
  // A checkpoint belongs to four things together: this engine, its folder, the other engine and
  // the folder there. `SaveBase` must use the same four in the same order, or the entry is not
  // found again.
  return Bases->Get(ID(), *folder, peer, peerFolder);
}

core::Status Local::SaveBase(const core::Context&, const std::string& project, const std::string& peer,
                             const std::string& peerFolder, const Base& base) {
  // Having nowhere to save counts as success, so an engine without a store can still complete a
  // copy.
  if (!Bases) return {};
  auto folder = Resolve(project, false);
  if (!folder) return core::Unexpected(folder.error());
  return Bases->Put(ID(), *folder, peer, peerFolder, base);
}

std::array<net::Handler, 3> Local::Routes() const {
  // The three handlers share one copy made now. Fields set on this object later do not reach them,
  // so it must be fully configured before the routes are taken; the store behind `Bases` remains
  // shared.
  auto self = std::make_shared<Local>(*this);
  net::Handler manifest = [self](net::ResponseWriter& w, net::Request& r) {
    auto m = self->Manifest(core::Context(), r.QueryValue("project"));
    if (!m) return core::Fail(w, 500, m.error().Message());
    // Announces the very cap that the export and checkpoint routes pass to `ReadJSON`;
    // `Peer::Manifest` reads it back into `BodyLimit`. The two uses have to change together.
    w.Header().Set(std::string(kBodyLimitHeader), std::to_string(remoteapi::kSyncBodyCap));
    core::WriteJSON(w, 200, toJSON(*m));
  };
  net::Handler exportRoute = [self](net::ResponseWriter& w, net::Request& r) {
    auto body = core::ReadJSON(r, remoteapi::kSyncBodyCap);
    Plan plan;
    // Unreadable, oversized, non-object and undecodable bodies all end here, before the folder is
    // looked up or a byte of the archive is sent.
    if (!body || !body->is_object() || !DecodeJSON(*body, plan)) return core::Fail(w, 400, "Invalid copy plan");
    // Resolved here and not through `Local::Export`, so that a missing project can still be
    // answered with 404: once the archive has begun, the status can no longer change.
    auto folder = self->Resolve(r.QueryValue("project"), false);
    if (!folder) return core::Fail(w, 404, folder.error().Message());
    w.Header().Set("Content-Type", "application/x-tar");
    responseWriter out(w);
    const OwnFiles own(self->DataDir);
    if (auto s = projectsync::Export(out, *folder, self->Device, self->Chats(*folder), plan, &own); !s) {
      // Part of the tar may be on its way already, so an error answer is not possible; cutting the
      // connection is what tells the receiver that the archive is incomplete.
      abortAnswer(w, s.error());
    }
  };
  net::Handler importRoute = [self](net::ResponseWriter& w, net::Request& r) {
    requestReader in(r);
    Result result;
    std::string folder;
    // On failure the answer carries just the error text; the partly filled `result` and `folder`
    // are not sent.
    if (auto s = self->Import(core::Context(), r.QueryValue("project"), in, result, folder); !s) {
      return core::Fail(w, 400, s.error().Message());
    }
    OrderedJson j = OrderedJson::object();
    // `Peer::Import` reads these two keys, "result" and "workspace", so their names are part of
    // the protocol between engines.
    j["result"] = toJSON(result);
    j["workspace"] = folder;
    core::WriteJSON(w, 200, j);
  };
  return {std::move(manifest), std::move(exportRoute), std::move(importRoute)};
}

net::Handler Local::BaseRoute() const {
  auto self = std::make_shared<Local>(*this);
  return [self](net::ResponseWriter& w, net::Request& r) {
    const std::string project = r.QueryValue("project");
    const std::string peer = r.QueryValue("peer");
    const std::string workspace = r.QueryValue("workspace");
    // GET reads the checkpoint; any other method that reaches the handler is taken as a save with
    // a JSON body.
    if (r.method == "GET") {
      auto b = self->ReadBase(core::Context(), project, peer, workspace);
      if (!b) return core::Fail(w, 400, b.error().Message());
      return core::WriteJSON(w, 200, toJSON(*b));
    }
    auto body = core::ReadJSON(r, remoteapi::kSyncBodyCap);
    Base base;
    if (!body || !body->is_object() || !DecodeJSON(*body, base)) return core::Fail(w, 400, "Invalid copy checkpoint");
    if (auto s = self->SaveBase(core::Context(), project, peer, workspace, base); !s) {
      return core::Fail(w, 400, s.error().Message());
    }
    core::WriteJSON(w, 200, OrderedJson{{"saved", true}});
  };
}

// ---- Peer ------------------------------------------------------------------

std::string Peer::ID() const { return Fingerprint.empty() ? URL : normalFingerprint(Fingerprint); }

// Does one blocking exchange: checks the address and pin, sets up a fresh curl handle, runs it,
// then turns the outcome into a status. A non-2xx answer is a failure even though the transfer
// itself went well.
core::Status Peer::request(const core::Context& ctx, const std::string& method, const std::string& pathQuery,
                           ByteReader* body, const std::string& contentType,
                           const std::function<core::Status(std::string_view)>& onBody, int* status,
                           std::map<std::string, std::string>* answerHeaders) const {
  auto parsed = boost::urls::parse_uri(URL);
  // Plain HTTP is refused because the bearer token goes out with each request; user information in
  // the address is refused as well.
  if (!parsed || !core::EqualFoldAscii(parsed->scheme(), "https") || !parsed->has_authority() || parsed->host().empty() ||
      parsed->has_userinfo()) {
    return core::Failure("A paired HTTPS engine is required");
  }
  exchange x;
  x.ctx = &ctx;
  x.upload = body;
  x.onBody = &onBody;
  x.headers = answerHeaders;
  if (!Fingerprint.empty()) {
    auto pin = decodeHex(normalFingerprint(Fingerprint));
    // A SHA-256 digest has 32 bytes, or 64 hex digits. A fingerprint such as ":" decodes to
    // nothing and must fail here, as an empty pin would turn the pin check off further down.
    if (!pin || pin->size() != 32) return core::Failure("Invalid certificate fingerprint");
    x.pin = *pin;
  }
  std::string base = URL;
  while (base.ends_with('/')) base.pop_back();
  const std::string address = base + pathQuery;

  // Frees the handle on each way out. `x` is declared before it and so outlives it, which the
  // callbacks' user pointers need.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h) return core::Failure("could not start an HTTP client");
  x.h = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which a program with several threads needs.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  net::OpenSocketsCloseOnExec(h.get());
  curl_easy_setopt(h.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so token and project data stay with the configured address; a 3xx
  // is reported as an error below.
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy also overrides proxy settings from the environment, so the connection goes
  // directly to the engine.
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  // The uploads rely on chunked transfer encoding, which exists in HTTP/1.1 but not in HTTP/2.
  curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // This is a lower bound: TLS 1.3 is used when both sides have it.
  curl_easy_setopt(h.get(), CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &onCurlWrite);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &x);
  // curl calls the progress function just when progress is switched on, and cancellation depends
  // on it.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &x);
  // With a pin, curl's chain and host name checks are off and `verifyPin` decides instead. Without
  // one, curl's default checks stay in force.
  if (!x.pin.empty()) {
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_DATA, &x);
    // A resumed TLS session sends no certificate, so `verifyPin` would not be run; each connection
    // therefore makes a full handshake.
    curl_easy_setopt(h.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  struct curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + Token;
  headers = curl_slist_append(headers, auth.c_str());
  // An empty value removes the header. curl may otherwise send "Expect: 100-continue" and hold the
  // body back while it waits for an answer.
  headers = curl_slist_append(headers, "Expect:");
  const std::string type = "Content-Type: " + contentType;
  if (!contentType.empty()) headers = curl_slist_append(headers, type.c_str());
  // Streamed bodies have no known length.
  if (method == "POST" && body) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    if (body) {
      curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, &onCurlRead);
      curl_easy_setopt(h.get(), CURLOPT_READDATA, &x);
    } else {
      // Without an explicit empty body curl would take the data of a POST from its read callback,
      // which by default reads standard input.
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, "");
    }
  } else {
    curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h.get());
  curl_slist_free_all(headers);
  // An answer without a body does not reach `onCurlWrite`, so its code has still to be fetched
  // here.
  if (x.status == 0) curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &x.status);
  if (rc != CURLE_OK) {
    // The order matters: an aborted transfer has a generic curl code as well, so the more exact
    // reasons are tried first: a callback's own error, then cancellation, then the certificate,
    // and curl's text last.
    if (x.err) return core::Unexpected(*x.err);
    if (ctx.Done()) return core::Unexpected(ctx.Err().value_or(core::CanceledError()));
    if (x.tlsProblem) return core::Failure(*x.tlsProblem, core::ErrorKind::Network);
    return core::Failure(errbuf[0] ? errbuf : curl_easy_strerror(rc), core::ErrorKind::Network);
  }
  if (x.status >= 200 && x.status <= 299) return {};
  if (x.status >= 300 && x.status <= 399) return core::Failure("The paired engine redirected the request");
  // Set only for a completed answer outside 2xx and 3xx; in the other cases the caller's value is
  // left as it was.
  if (status) *status = static_cast<int>(x.status);
  std::string problem;
  // The text comes from the JSON "error" field if there is one, else from the status line such as
  // "404 Not Found", else from the bare number.
  if (auto j = core::ParseFirst(x.errorBody); j && j->is_object()) {
    if (auto it = j->find("error"); it != j->end() && it->is_string()) problem = it->get<std::string>();
  }
  if (problem.empty()) problem = x.statusLine.empty() ? std::to_string(x.status) : x.statusLine;
  return core::Failure(problem);
}

core::Result<projectsync::Manifest> Peer::Manifest(const core::Context& ctx, const std::string& project) {
  std::string text;
  std::map<std::string, std::string> headers;
  auto s = request(ctx, "GET", "/api/sync/manifest?project=" + escapeQuery(project), nullptr, "",
                   collect(text), nullptr, &headers);
  if (!s) return core::Unexpected(s.error());
  auto j = decodeBody(text);
  if (!j) return core::Unexpected(j.error());
  projectsync::Manifest m;
  if (auto d = DecodeJSON(*j, m); !d) return core::Unexpected(d.error());
  // This default stands unless the header holds a usable number, so an engine that does not
  // announce a limit is not sent more than it reads.
  m.BodyLimit = core::kMaxJSONBodyBytes;
  if (auto it = headers.find(core::ToLowerAscii(kBodyLimitHeader)); it != headers.end()) {
    std::uint64_t limit = 0;
    const auto* end = it->second.data() + it->second.size();
    // The whole value must be a positive number: "2097152" is taken, while "2097152x", "0", an
    // empty value or one too big for 64 bits leaves the default.
    if (auto [at, ec] = std::from_chars(it->second.data(), end, limit); ec == std::errc() && at == end && limit > 0) {
      m.BodyLimit = limit;
    }
  }
  return m;
}

core::Status Peer::Export(const core::Context& ctx, const std::string& project, const Plan& plan, ByteWriter& out) {
  // Lives on this stack frame, which is enough because `request` returns after the upload has
  // ended.
  StringReader body(core::Marshal(toJSON(plan)));
  // Bytes reach `out` as they arrive. If the connection breaks, part of the archive has been
  // written already, and the returned error is the only sign of it.
  return request(ctx, "POST", "/api/sync/export?project=" + escapeQuery(project), &body, "application/json",
                 [&](std::string_view d) { return out.Write(d); });
}

core::Status Peer::Import(const core::Context& ctx, const std::string& project, ByteReader& in, Result& result,
                          std::string& folder) {
  result = Result{};
  folder.clear();
  std::string text;
  auto s = request(ctx, "POST", "/api/sync/import?project=" + escapeQuery(project), &in, "application/x-tar",
                   collect(text));
  if (!s) return s;
  auto j = decodeBody(text);
  if (!j) return core::Unexpected(j.error());
  // A missing or null "result" leaves the cleared `Result` from above instead of failing the
  // import.
  if (const Json* r = core::Field(*j, "result"); r && !r->is_null()) {
    if (auto d = DecodeJSON(*r, result); !d) return d;
  }
  return core::ReadField(*j, "workspace", folder);
}

core::Result<Base> Peer::ReadBase(const core::Context& ctx, const std::string& project, const std::string& peer,
                                  const std::string& peerFolder) {
  std::string text;
  auto s = request(ctx, "GET",
                   "/api/sync/base?project=" + escapeQuery(project) + "&peer=" + escapeQuery(peer) +
                       "&workspace=" + escapeQuery(peerFolder),
                   nullptr, "", collect(text));
  if (!s) return core::Unexpected(s.error());
  auto j = decodeBody(text);
  if (!j) return core::Unexpected(j.error());
  Base b;
  if (auto d = DecodeJSON(*j, b); !d) return core::Unexpected(d.error());
  return b;
}

core::Status Peer::SaveBase(const core::Context& ctx, const std::string& project, const std::string& peer,
                            const std::string& peerFolder, const Base& base) {
  StringReader body(core::Marshal(toJSON(base)));
  // Starts at 0, so a failure without an answer from the remote cannot look like a 404 below.
  int status = 0;
  auto s = request(ctx, "POST",
                   "/api/sync/base?project=" + escapeQuery(project) + "&peer=" + escapeQuery(peer) +
                       "&workspace=" + escapeQuery(peerFolder),
                   &body, "application/json", [](std::string_view) -> core::Status { return {}; }, &status);
  // An engine that answers 404 to the checkpoint route keeps no checkpoint, and this counts as
  // success, as it does for a `Local` without a store.
  if (!s && status == 404) return {};
  return s;
}

}  // namespace corvel::projectsync
