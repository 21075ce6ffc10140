/*
 * Fetches the release manifest, checks its signature and works out whether this build can update
 * to it. Check drives the path: Fetch downloads a JSON envelope, and Verify decodes its payload
 * and signature from base64, tests the signature against the key and only then parses the payload
 * into a Manifest. Versions are compared as the single integers Code makes of them, where 0 stands
 * for a version it cannot read. Failures travel up as results with a message until Check turns
 * them into the status's `problem` text.
 */
#include "update/update.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/json.h"
#include "net/http_client.h"

#ifndef CORVEL_VERSION
#define CORVEL_VERSION "dev"
#endif
#ifndef CORVEL_UPDATE_URL
#define CORVEL_UPDATE_URL ""
#endif
#ifndef CORVEL_UPDATE_KEY
#define CORVEL_UPDATE_KEY ""
#endif

namespace corvel::update {
namespace {

constexpr std::size_t kManifestCap = 1024 * 1024;
constexpr auto kFetchTimeout = std::chrono::seconds(30);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; line breaks are skipped.
core::Result<std::string> DecodeBase64(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') in.push_back(c);
  }
  // Four characters carry three bytes, so any other length is refused. Empty text passes and
  // decodes to an empty string.
  if (in.size() % 4 != 0) return core::Failure("illegal base64 data");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only as the third or fourth character of the last group; a "=" anywhere
      // else reaches Base64Value, gets -1 and fails.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return core::Failure("illegal base64 data");
      v[k] = Base64Value(c);
      if (v[k] < 0) return core::Failure("illegal base64 data");
    }
    if (pad == 1 && in[i + 3] != '=') return core::Failure("illegal base64 data");
    // Joins four 6-bit values into 24 bits. "QUI=" gives 16, 20, 8 and 0, so n is 0x414200: 'A'
    // and 'B' are kept and the third byte, which the one pad stands for, is dropped.
    const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(char((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(char((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
  }
  return out;
}

core::Status ReadInt64(const core::Json& object, std::string_view key, std::int64_t& out) {
  // Where int64_t is long, it is a different type from long long even at the same width, so the
  // value passes through a local. `out` changes only if the read succeeds.
  long long v = out;
  auto st = core::ReadField(object, key, v);
  if (st) out = v;
  return st;
}

// The manifest record of the payload; fails on a value of the wrong type.
core::Result<Manifest> DecodeManifest(std::string_view payload) {
  auto j = core::Parse(payload);
  if (!j) return core::Unexpected(j.error());
  Manifest m;
  if (j->is_null()) return m;
  if (!j->is_object()) return core::Failure("the manifest is not an object");
  for (auto st : {core::ReadField(*j, "version", m.version), core::ReadField(*j, "code", m.code),
                  core::ReadField(*j, "date", m.date), core::ReadField(*j, "notes", m.notes),
                  core::ReadField(*j, "page", m.page)}) {
    if (!st) return core::Unexpected(st.error());
  }
  const core::Json* files = core::Field(*j, "files");
  if (files == nullptr || files->is_null()) return m;
  if (!files->is_object()) return core::Failure("files is not an object");
  for (const auto& [key, value] : files->items()) {
    File f;
    if (!value.is_null()) {
      if (!value.is_object()) return core::Failure("a file is not an object");
      for (auto st : {core::ReadField(value, "url", f.url), core::ReadField(value, "sha256", f.sha256),
                      ReadInt64(value, "size", f.size)}) {
        if (!st) return core::Unexpected(st.error());
      }
    }
    m.files[key] = std::move(f);
  }
  return m;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The first PEM block of the text as an ECDSA public key.
core::Result<std::unique_ptr<EVP_PKEY, PkeyFree>> ReadKey(std::string_view key_pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  if (!bio) return core::Failure("No update key in this build");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio yields the raw DER bytes of the block whatever its label says, so the check for
  // an EC public key comes after decoding.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return core::Failure("No update key in this build");
  }
  // d2i_PUBKEY moves the pointer it is given past the bytes it read, so it gets a copy and `data`
  // still points at the start for OPENSSL_free.
  const unsigned char* p = data;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) {
    return core::Failure("Invalid update key in this build");
  }
  return key;
}

bool SignatureMatches(EVP_PKEY* key, std::string_view payload, std::string_view signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // EVP_DigestVerify returns 1 only for a match; 0 and negative values both mean failure, so
  // testing for non-zero would accept errors.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1;
}

}  // namespace

const std::string& Version() {
  static const std::string version = CORVEL_VERSION;
  return version;
}

// Gives each of three parts two decimal digits in one integer, so comparing integers compares
// versions: "v1.2.3" becomes (1 * 100 + 2) * 100 + 3 = 10203. Text it cannot read gives 0, and so
// does "0.0.0".
int Code(std::string_view version) {
  std::string_view v = Trim(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  int parts[3];
  int count = 0;
  while (true) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    // A fourth part is refused before it could be written past the end of `parts`.
    if (count == 3) return 0;
    if (part.starts_with('+')) part.remove_prefix(1);
    int value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first non-digit without an error, so the end pointer has to be
    // checked too: "3-beta" would otherwise pass as 3.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return 0;
    // A part of 100 would spill into the digits of the one before it: 0.100.0 would come out as
    // 10000, the same as 1.0.0.
    if (value < 0 || value >= 100) return 0;
    parts[count++] = value;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (count != 3) return 0;
  return (parts[0] * 100 + parts[1]) * 100 + parts[2];
}

nlohmann::ordered_json StatusJSON(const Status& s) {
  core::OrderedJson j = core::OrderedJson::object();
  j["current"] = s.current;
  if (!s.latest.empty()) j["latest"] = s.latest;
  if (!s.notes.empty()) j["notes"] = s.notes;
  if (!s.page.empty()) j["page"] = s.page;
  j["available"] = s.available;
  j["canUpdate"] = s.canUpdate;
  if (!s.problem.empty()) j["problem"] = s.problem;
  return j;
}

Source DefaultSource() {
  Source s;
  const char* env = std::getenv("CORVEL_UPDATE_URL");
  // An environment value that is set and not empty wins over the address from the build. The key
  // has no such override here, so another address still has to serve manifests signed for the
  // build's key.
  s.url = env != nullptr && *env != '\0' ? env : CORVEL_UPDATE_URL;
  s.key_pem = CORVEL_UPDATE_KEY;
  s.version = Version();
  return s;
}

// For "server" on 64-bit x86 Linux the result is "server-linux-amd64". The platform is fixed when
// the code is compiled, and a system that is neither Windows nor Apple counts as linux.
std::string FileKey(std::string_view program) {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  std::string key(program);
  key += '-';
  key += os;
  key += '-';
  key += arch;
  return key;
}

core::Result<Manifest> Verify(std::string_view data, std::string_view key_pem) {
  auto envelope = core::Parse(data);
  if (!envelope || !(envelope->is_object() || envelope->is_null())) return core::Failure("Invalid update manifest");
  std::string payload64;
  std::string signature64;
  if (envelope->is_object() &&
      (!core::ReadField(*envelope, "payload", payload64) || !core::ReadField(*envelope, "signature", signature64))) {
    return core::Failure("Invalid update manifest");
  }
  auto payload = DecodeBase64(payload64);
  if (!payload) return core::Failure("Invalid update manifest");
  auto signature = DecodeBase64(signature64);
  if (!signature) return core::Failure("Invalid update signature");
  auto key = ReadKey(key_pem);
  if (!key) return core::Unexpected(key.error());
  // The payload is parsed only after this check, so the manifest's fields come from signed bytes.
  // The signature covers the decoded payload, not its base64 text.
  if (!SignatureMatches(key->get(), *payload, *signature)) {
    return core::Failure("The update manifest is not signed by corvel's release key");
  }
  auto manifest = DecodeManifest(*payload);
  if (!manifest) return core::Failure("Invalid update manifest");
  // Check compares the code but shows the version, so the two must agree: "0.4.0" needs 400.
  // Refusing 0 keeps out versions that Code cannot read.
  if (manifest->code == 0 || Code(manifest->version) != manifest->code) return core::Failure("Invalid update version");
  return manifest;
}

core::Result<Manifest> Fetch(const core::Context& ctx, const Source& source) {
  if (source.url.empty()) return core::Failure("This build has no update address: set CORVEL_UPDATE_URL");
  net::ClientRequest req;
  req.url = source.url;
  req.headers.Set("Cache-Control", "no-cache");
  req.timeout = kFetchTimeout;
  req.follow_redirects = true;
  req.max_body_bytes = kManifestCap;
  req.ca_pem = source.ca_pem;
  req.stop = ctx.StopToken();
  auto res = net::Do(req);
  if (!res) return core::Failure("Cannot reach the release page: " + net::ClientErrorText(res.error()));
  if (res->status != 200) {
    std::string line = std::to_string(res->status);
    // Codes that StatusText does not know, such as 418, are reported as the bare number.
    if (auto text = StatusText(res->status); !text.empty()) line += " " + std::string(text);
    return core::Failure("The release page answered " + line);
  }
  return Verify(res->body, source.key_pem);
}

CheckResult Check(const core::Context& ctx, std::string_view program, const Source& source) {
  CheckResult out;
  out.status.current = source.version;
  auto manifest = Fetch(ctx, source);
  if (!manifest) {
    out.status.problem = manifest.error().Message();
    return out;
  }
  out.manifest = std::move(*manifest);
  const int current = Code(source.version);
  out.status.latest = out.manifest.version;
  out.status.notes = out.manifest.notes;
  out.status.page = out.manifest.page;
  out.status.available = out.manifest.code > current;
  const std::string key = FileKey(program);
  // The order of the branches picks the message: a missing file is reported ahead of a development
  // build. With `current` at 0, `available` is true for any verified manifest, but canUpdate is
  // not set from it.
  if (!out.manifest.files.contains(key)) {
    out.status.problem = "No download for " + key + " in this release: download it from the release page.";
  } else if (current == 0) {
    out.status.problem = "This is a development build: it does not update itself.";
  } else {
    out.status.canUpdate = out.status.available;
  }
  return out;
}

CheckResult Check(const core::Context& ctx, std::string_view program) {
  return Check(ctx, program, DefaultSource());
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace corvel::update
