/*
 * Signs a user in to a ChatGPT account through the browser, keeps the tokens in a profile file and
 * renews them when they run out. A sign-in starts a loopback server and builds the authorize URL;
 * the browser's callback trades its code for tokens, checks the identity token and stores the
 * account. Later, credential() hands out the access token, renewing and saving it first when
 * needed. Both paths change the shared Account under its mutex Mu, which their caller of save()
 * must already hold. Outgoing requests pass through doRequest, which ties them to the caller's
 * context and refuses redirects.
 */
#include "agent/openai_auth.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <optional>
#include <thread>

#include "agent/retry.h"
#include "core/core.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace corvel::agent {

using core::Json;
using core::TextField;
using core::OrderedJson;
using namespace std::chrono_literals;

// Bounds the body of token, revocation and well-known answers alike, so that an endless answer
// cannot fill memory.
constexpr std::size_t kMaxAuthAnswer = 1024 * 1024;

// ---- base64url and PKCE ----

std::string base64URL(std::string_view bytes) {
  // The URL alphabet puts '-' and '_' at 62 and 63, and no '=' padding is written, so the result
  // can stand in a query or a token unescaped.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter: where char is signed, a byte such as 0xff would otherwise widen to a
    // negative number and overwrite its neighbours' bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two bytes give three, with the missing low bits as
  // zero: "M" (0x4d) splits into 19 and 16 and becomes "TQ"; "Ma" becomes "TWE".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// The inverse of base64URL. Padding, white space and the standard alphabet's '+' and '/' are
// refused, with the offset of the offending character in the message; empty text decodes to empty
// bytes.
core::Result<std::string> decodeBase64URL(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A single character beyond a group of four carries 6 bits, too few for a byte, so no encoder
  // yields such a length.
  if (text.size() % 4 == 1) return core::Failure("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = value(text[i]);
    if (v < 0) return core::Failure("illegal base64 data at input byte " + std::to_string(i));
    // Old bits may run off the top of acc: at most 12 low bits are still needed at a time, and
    // unsigned shifts drop the rest without harm.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // For "TQ", acc is 19 * 64 + 16 = 1232 with 12 bits; shifting right by 4 yields 77, which is
    // 'M', and 4 zero bits stay behind. "TR" leaves a 1 there and fails below.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Bits left over must be zero, as a strict decoder demands.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return core::Failure("illegal base64 data at input byte " + std::to_string(text.size() - 1));
  }
  return out;
}

// The S256 form of the verifier: the 32 raw digest bytes, not their hex text, are encoded, giving
// 43 characters (30 bytes make 40, the last 2 make 3).
std::string pkceChallenge(std::string_view verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return base64URL(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

namespace {

// ---- forms and small HTTP helpers ----

std::string encodeForm(FormFields fields, bool sorted) {
  // A stable sort by key keeps repeated keys in the order the caller gave them. The form is taken
  // by value, so the caller's copy is not reordered.
  if (sorted) std::ranges::stable_sort(fields, {}, &FormFields::value_type::first);
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += core::FormEscape(k) + "=" + core::FormEscape(v);
  }
  return out;
}

// Sets the stop token and redirect rule itself, overriding what the request held. A redirect
// therefore comes back as its 3xx status, which the callers reject as not 200, and a form with
// tokens is not passed on to another address.
core::Result<net::ClientResponse> doRequest(const core::Context& ctx, net::ClientRequest req) {
  req.stop = ctx.StopToken();
  req.follow_redirects = false;
  auto got = net::Do(req);
  if (!got) return core::Unexpected(clientError(ctx, got.error()));
  return std::move(*got);
}

core::Result<net::ClientResponse> postForm(const core::Context& ctx, const std::string& url, const FormFields& form,
                                           std::chrono::milliseconds timeout) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = encodeForm(form, false);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.timeout = timeout;
  req.max_body_bytes = kMaxAuthAnswer;
  return doRequest(ctx, std::move(req));
}

// A GET of one of the sign-in service's well-known documents.
core::Result<net::ClientResponse> getWellKnown(const core::Context& ctx, const AccountServices& services,
                                               std::string_view name) {
  net::ClientRequest req;
  req.url = services.authBase + "/.well-known/" + std::string(name);
  req.timeout = services.keysTimeout;
  req.max_body_bytes = kMaxAuthAnswer;
  return doRequest(ctx, std::move(req));
}

// ---- profile files ----

core::Status decodeTokens(const Json& j, openAITokens& t) {
  // Reads both the service's answer and the "tokens" object of a profile file, so the names
  // written by toJSON have to stay the same as the service's.
  if (!j.is_object()) return core::Failure("json: cannot unmarshal the token answer: not an object");
  for (auto [key, out] : {std::pair{"access_token", &t.Access}, std::pair{"refresh_token", &t.Refresh},
                          std::pair{"id_token", &t.ID}, std::pair{"scope", &t.Scope},
                          std::pair{"token_type", &t.Type}}) {
    if (auto st = core::ReadField(j, key, *out); !st) return st;
  }
  return core::ReadField(j, "expires_in", t.ExpiresIn);
}

// Must write the names that decodeProfile and decodeTokens read. "expires_at" is the absolute time
// that credential() goes by; "expires_in" is just the lifetime as last reported and says nothing
// after a restart.
OrderedJson toJSON(const openAIAccount& a) {
  OrderedJson tokens;
  tokens["access_token"] = a.Tokens.Access;
  tokens["refresh_token"] = a.Tokens.Refresh;
  tokens["id_token"] = a.Tokens.ID;
  tokens["scope"] = a.Tokens.Scope;
  tokens["token_type"] = a.Tokens.Type;
  tokens["expires_in"] = a.Tokens.ExpiresIn;
  OrderedJson account;
  account["client_id"] = a.ClientID;
  account["subject"] = a.Subject;
  account["email"] = a.Email;
  account["expires_at"] = core::FormatTime(a.Expires);
  account["tokens"] = std::move(tokens);
  OrderedJson file;
  file["account"] = std::move(account);
  return file;
}

core::Status decodeProfile(const Json& j, openAIAccount& a) {
  if (!j.is_object()) return core::Failure("json: cannot unmarshal the profile: not an object");
  const Json* account = core::Field(j, "account");
  // A profile without an account is valid and leaves the account as it was passed in, so the user
  // counts as not connected rather than seeing a read error.
  if (!account || account->is_null()) return {};
  if (!account->is_object()) return core::Failure("json: cannot unmarshal \"account\": not an object");
  for (auto [key, out] : {std::pair{"client_id", &a.ClientID}, std::pair{"subject", &a.Subject},
                          std::pair{"email", &a.Email}}) {
    if (auto st = core::ReadField(*account, key, *out); !st) return st;
  }
  std::string expires;
  if (auto st = core::ReadField(*account, "expires_at", expires); !st) return st;
  if (!expires.empty()) {
    auto t = core::ParseTime(expires);
    if (!t) return core::Unexpected(t.error());
    a.Expires = *t;
  }
  if (const Json* tokens = core::Field(*account, "tokens"); tokens && !tokens->is_null()) {
    if (auto st = decodeTokens(*tokens, a.Tokens); !st) return st;
  }
  return {};
}

// The middle part of a JSON web token as an object; nullopt when it is not one.
std::optional<Json> tokenPayload(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  // Exactly two dots are required, so "a.b" and "a.b.c.d" both give nullopt. The signature is not
  // examined here; validateOpenAIID does that.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto raw = decodeBase64URL(token.substr(first + 1, second - first - 1));
  if (!raw) return std::nullopt;
  auto j = core::Parse(*raw);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// ---- RS256 ----

struct PkeyFree {
  // A stateless deleter type lets unique_ptr free the key without a function pointer being passed
  // along at each use.
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Builds a public key from the big-endian modulus and exponent bytes of a key-set entry. Returns
// null when OpenSSL refuses a step, and the owners release what was already made.
std::unique_ptr<EVP_PKEY, PkeyFree> rsaKey(const std::string& n, const std::string& e) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                                                           static_cast<int>(n.size()), nullptr),
                                                 BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                                                           static_cast<int>(e.size()), nullptr),
                                                 BN_free);
  if (!bn || !be) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder keeps references to the numbers until OSSL_PARAM_BLD_to_param runs, so bn and be
  // must stay alive up to that call.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                    EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

bool verifyRS256(EVP_PKEY* key, std::string_view signedText, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) <= 0) return false;
  // EVP_DigestVerify answers 1 for a match, 0 for a mismatch and may answer a negative number for
  // other errors, so the result must be compared with 1 and not used as a truth value. RSA keys
  // default to PKCS#1 v1.5 padding, which is what RS256 means.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signedText.data()), signedText.size()) == 1;
}

// The id becomes part of a file name, so restricting it to lower-case hex digits keeps slashes and
// dots out of the path. Empty text does not match; newOpenAIAuth handles it before calling.
bool validProfileID(std::string_view id) {
  static const RE2 kProfile("^[a-f0-9]+$");
  return RE2::FullMatch(id, kProfile);
}

}  // namespace

// ---- profiles ----

core::Result<std::shared_ptr<openAIAuth>> newOpenAIAuth(std::string_view profile) {
  if (!profile.empty() && !validProfileID(profile)) return core::Failure("Invalid account profile");
  auto dir = platform::UserConfigDir();
  if (!dir) return core::Unexpected(dir.error());
  // The empty profile is the default account in openai.json; profile "3f" lives in openai-3f.json
  // beside it.
  const std::string name = profile.empty() ? std::string("openai.json") : "openai-" + std::string(profile) + ".json";
  auto auth = std::make_shared<openAIAuth>(*dir + "/corvel/" + name);
  std::FILE* f = std::fopen(auth->path().c_str(), "rb");
  if (!f) {
    // A missing file is the normal state before the first sign-in, so the empty account is
    // returned; other open errors are reported, lest an unreadable profile look like a signed-out
    // one.
    if (errno == ENOENT) return auth;
    return core::Failure("open " + auth->path() + ": " + core::ErrnoText(errno));
  }
  std::string text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  auto parsed = core::Parse(text);
  if (!parsed) return core::Unexpected(core::Error::Wrap("Unable to read OpenAI credentials", parsed.error()));
  if (auto st = decodeProfile(*parsed, auth->Account); !st) {
    return core::Unexpected(core::Error::Wrap("Unable to read OpenAI credentials", st.error()));
  }
  return auth;
}

// Takes no lock although it reads Account: credential() and the sign-in callback call it while
// holding Mu, and new callers must do the same.
core::Status openAIAuth::save() const {
  const std::string text = core::MarshalIndent(toJSON(Account));
  const std::string dir = path_.substr(0, path_.rfind('/'));
  // The folder may not exist before the first save. Modes 0700 and 0600 restrict folder and file
  // to the owner, since the file holds the tokens as plain JSON.
  if (auto st = platform::MakeFolders(dir, 0700); !st) return st;
  return platform::WriteSecretFileAtomic(path_, text, 0600);
}

// ---- tokens ----

core::Result<openAITokens> tokenExchange(const core::Context& ctx, const AccountServices& services,
                                         const FormFields& form) {
  auto got = postForm(ctx, services.authBase + "/oauth/token", form, services.tokenTimeout);
  if (!got) return core::Unexpected(got.error());
  // The status is tested before parsing, so an HTML error page is reported as its HTTP status and
  // not as a JSON error.
  if (got->status != 200) return core::Failure(fmt::format("OpenAI sign-in: HTTP {}; reconnect your account", got->status));
  auto parsed = core::Parse(got->body);
  if (!parsed) return core::Unexpected(parsed.error());
  openAITokens t;
  if (auto st = decodeTokens(*parsed, t); !st) return core::Unexpected(st.error());
  // An answer may leave out the type and the lifetime: an empty type becomes "Bearer" and a
  // lifetime of 0 becomes one hour. A negative lifetime is not replaced and fails the next test.
  if (t.Type.empty()) t.Type = "Bearer";
  if (t.ExpiresIn == 0) t.ExpiresIn = 3600;
  if (t.Access.empty() || !core::EqualFoldAscii(t.Type, "Bearer") || t.ExpiresIn <= 0) {
    return core::Failure("Incomplete OpenAI tokens");
  }
  return t;
}

core::Result<std::string> openAIAuth::credential(const core::Context& ctx, const AccountServices& services) {
  // The lock is held across the network renewal. Callers that arrive meanwhile wait and then find
  // the new token, instead of sending the same refresh token a second time after the service has
  // replaced it.
  std::lock_guard lock(Mu);
  // Tokens belong to the client identifier they were issued to, so a profile saved under a
  // different one cannot be renewed here and needs a new sign-in.
  if (Account.ClientID != services.clientID) {
    return core::Failure("Reconnect this ChatGPT account to use the subscription login");
  }
  if (Account.Tokens.Access.empty()) return core::Failure("Connect your OpenAI account in Settings");
  const auto now = std::chrono::system_clock::now();
  // Renewing a minute early leaves time for the request that will carry the token. With an expiry
  // of 12:00:00, a call at 11:59:00 still uses the old token and one at 11:59:01 renews it.
  if (now + 60s > Account.Expires) {
    if (Account.Tokens.Refresh.empty()) return core::Failure("OpenAI session expired; reconnect your account");
    auto renewed = tokenExchange(ctx, services,
                                 {{"grant_type", "refresh_token"},
                                  {"client_id", services.clientID},
                                  {"refresh_token", Account.Tokens.Refresh}});
    if (!renewed) return core::Unexpected(renewed.error());
    // Without a new refresh token the next renewal could not work, so the answer is refused while
    // Account is still unchanged.
    if (renewed->Refresh.empty()) return core::Failure("Incomplete OpenAI token renewal; reconnect your account");
    // A renewal may omit the identity token and the scope; the old values are carried over because
    // the whole token set is replaced below.
    if (renewed->ID.empty()) renewed->ID = Account.Tokens.ID;
    if (renewed->Scope.empty()) renewed->Scope = Account.Tokens.Scope;
    // The service has replaced the refresh token: the new tokens stay in
    // memory even when the file cannot be written.
    Account.Tokens = std::move(*renewed);
    // The clock is read again, since the renewal may have taken a while and the lifetime counts
    // from its answer.
    Account.Expires = std::chrono::system_clock::now() + std::chrono::seconds(Account.Tokens.ExpiresIn);
    // A failed write fails this call, but the next call in this process finds the renewed token in
    // memory and returns it without contacting the service.
    if (auto st = save(); !st) return core::Unexpected(st.error());
  }
  return Account.Tokens.Access;
}

// ---- identity tokens ----

core::Result<OpenAIIdentity> validateOpenAIID(const core::Context& ctx, const AccountServices& services,
                                              std::string_view token, std::string_view clientID,
                                              std::string_view nonce) {
  std::vector<std::string_view> parts;
  // Splits at each dot and keeps empty parts: "a.b.c" gives three and "a.b." also gives three, the
  // last one empty. The parts are views into token, which must outlive them.
  for (std::size_t start = 0;;) {
    const auto dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return core::Failure("Invalid OpenAI ID token");

  std::string kid;
  {
    auto raw = decodeBase64URL(parts[0]);
    auto header = raw ? core::Parse(*raw) : core::Result<Json>(core::Unexpected(raw.error()));
    // The token names its own algorithm, so it is pinned to RS256 here; a header saying "none" or
    // an HMAC scheme is turned away before the keys are fetched.
    if (!header || !header->is_object() || TextField(*header, "alg") != "RS256") {
      return core::Failure("Unsupported OpenAI signature");
    }
    kid = TextField(*header, "kid");
  }

  // The key set is fetched for each validation and not cached, so newly published keys are seen at
  // once, at the cost of a request per call.
  auto got = getWellKnown(ctx, services, "jwks.json");
  if (!got) return core::Unexpected(got.error());
  if (got->status != 200) return core::Failure("OpenAI signing keys are unavailable");
  auto keys = core::Parse(got->body);
  if (!keys) return core::Unexpected(keys.error());
  const Json* list = keys->is_object() ? core::Field(*keys, "keys") : nullptr;
  if (list && !list->is_null() && !list->is_array()) return core::Failure("json: cannot unmarshal \"keys\": not a list");

  auto signature = decodeBase64URL(parts[2]);
  if (!signature) return core::Unexpected(signature.error());
  // The signature covers the encoded header and payload with the dot between them, so the original
  // text is joined again; re-encoding the decoded JSON could change its bytes.
  const std::string signedText = std::string(parts[0]) + "." + std::string(parts[1]);

  bool verified = false;
  if (list && list->is_array()) {
    for (const Json& k : *list) {
      // Unsuitable or malformed keys are passed over rather than ending the search, because a set
      // can mix key types and another entry may still match.
      if (!k.is_object() || TextField(k, "kid") != kid || TextField(k, "kty") != "RSA") continue;
      auto n = decodeBase64URL(TextField(k, "n"));
      auto e = decodeBase64URL(TextField(k, "e"));
      if (!n || !e || e->empty()) continue;
      // The exponent has to fit a signed 64-bit integer.
      std::size_t lead = 0;
      while (lead < e->size() && (*e)[lead] == 0) ++lead;
      // Leading zero bytes do not count: 00 01 00 01 has lead 1 and length 3, the usual exponent
      // 65537. Eight bytes fit as long as the top bit is clear.
      const std::size_t len = e->size() - lead;
      if (len > 8 || (len == 8 && (static_cast<unsigned char>((*e)[lead]) & 0x80))) continue;
      auto key = rsaKey(*n, *e);
      if (key && verifyRS256(key.get(), signedText, *signature)) {
        verified = true;
        break;
      }
    }
  }
  if (!verified) return core::Failure("Invalid OpenAI account signature");

  // The claims are read after the signature has matched, so nothing below depends on text the
  // service did not sign.
  auto rawClaims = decodeBase64URL(parts[1]);
  if (!rawClaims) return core::Unexpected(rawClaims.error());
  auto claims = core::Parse(*rawClaims);
  if (!claims) return core::Unexpected(claims.error());
  if (!claims->is_object()) return core::Failure("json: cannot unmarshal the identity claims: not an object");
  std::string iss, sub, email, gotNonce;
  long long exp = 0;
  for (auto [key, out] : {std::pair{"iss", &iss}, std::pair{"sub", &sub}, std::pair{"email", &email},
                          std::pair{"nonce", &gotNonce}}) {
    if (auto st = core::ReadField(*claims, key, *out); !st) return core::Unexpected(st.error());
  }
  if (auto st = core::ReadField(*claims, "exp", exp); !st) return core::Unexpected(st.error());
  bool audience = false;
  // The audience may be one text or a list; in a list one entry equal to clientID is enough. An
  // absent or null audience leaves the flag false, and the identity is refused below.
  if (const Json* aud = core::Field(*claims, "aud"); aud) {
    if (aud->is_string()) {
      audience = aud->get<std::string>() == clientID;
    } else if (aud->is_array()) {
      for (const Json& a : *aud) audience = audience || (a.is_string() && a.get<std::string>() == clientID);
    } else if (!aud->is_null()) {
      return core::Failure("json: cannot unmarshal \"aud\": not a text or a list");
    }
  }
  // The "exp" claim counts seconds since the epoch, so the clock is brought to the same unit.
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // There is no leeway: a token with exp 1000 is refused from second 1000 on. The issuer must
  // equal authBase to the letter, and an empty nonce argument skips the nonce comparison.
  if (!audience || iss != services.authBase || sub.empty() || (!nonce.empty() && gotNonce != nonce) || now >= exp) {
    return core::Failure("Invalid or expired OpenAI identity");
  }
  return OpenAIIdentity{sub, email};
}

// Looks at the identity token first and the access token second. The first account id found is
// kept, while a later residency replaces an earlier one: ids A and B with residencies "us" and
// "eu" give A and "eu". Tokens that cannot be read are skipped, so both fields may stay empty.
OpenAIAccountMetadata openAIAccountMetadata(const openAITokens& tokens, const AccountServices& services) {
  OpenAIAccountMetadata out;
  const std::string claim = services.claimBase + "/auth";
  for (const std::string* token : {&tokens.ID, &tokens.Access}) {
    auto payload = tokenPayload(*token);
    if (!payload) continue;
    const Json* nested = core::Field(*payload, claim);
    if (nested && !nested->is_object()) nested = nullptr;
    if (out.accountID.empty()) {
      std::string id = TextField(*payload, "chatgpt_account_id");
      // The claim can sit at the top level or inside the nested object; the first organization's
      // id is the last resort.
      if (id.empty() && nested) id = TextField(*nested, "chatgpt_account_id");
      if (id.empty()) {
        if (const Json* orgs = core::Field(*payload, "organizations"); orgs && orgs->is_array() && !orgs->empty()) {
          id = TextField((*orgs)[0], "id");
        }
      }
      out.accountID = id;
    }
    std::string residency = TextField(*payload, "chatgpt_compute_residency");
    if (residency.empty() && nested) residency = TextField(*nested, "chatgpt_compute_residency");
    // "no_constraint" counts as no residency, and it does not clear one already taken from the
    // identity token.
    if (!residency.empty() && residency != "no_constraint") out.residency = residency;
  }
  return out;
}

// ---- revocation ----

core::Status revokeOpenAI(const core::Context& ctx, const AccountServices& services, const openAIAccount& account) {
  auto got = getWellKnown(ctx, services, "openid-configuration");
  if (!got) return core::Unexpected(got.error());
  auto parsed = core::Parse(got->body);
  if (!parsed) return core::Unexpected(parsed.error());
  const std::string issuer = parsed->is_object() ? TextField(*parsed, "issuer") : std::string();
  const std::string endpoint = parsed->is_object() ? TextField(*parsed, "revocation_endpoint") : std::string();

  // The endpoint has to be the sign-in service's own origin: its scheme,
  // host and port exactly, and no user information.
  bool valid = got->status == 200 && issuer == services.authBase;
  if (valid) {
    auto base = boost::urls::parse_absolute_uri(services.authBase);
    auto target = boost::urls::parse_absolute_uri(endpoint);
    valid = base && target && core::ToLowerAscii(target->scheme()) == core::ToLowerAscii(base->scheme()) &&
            (core::ToLowerAscii(base->scheme()) == "https" || base->host() == "127.0.0.1") &&
            core::EqualFoldAscii(target->host(), base->host()) && target->port() == base->port() &&
            !target->has_userinfo();
  }
  if (!valid) return core::Failure("Invalid OpenAI revocation endpoint");

  // This sends the refresh token itself, so it must come after the origin check.
  auto sent = postForm(ctx, endpoint,
                       {{"token", account.Tokens.Refresh},
                        {"token_type_hint", "refresh_token"},
                        {"client_id", account.ClientID}},
                       services.keysTimeout);
  if (!sent) return core::Unexpected(sent.error());
  if (sent->status != 200) return core::Failure(fmt::format("Revocation: HTTP {}", sent->status));
  return {};
}

// ---- a browser sign-in ----

struct openAISignIn::State {
  AccountServices services;
  std::shared_ptr<openAIAuth> profile;
  core::Context ctx;  // the sign-in's own context (a child of the caller's)
  // Random text sent with the authorize URL and expected back in the callback; it ties the
  // browser's request to this sign-in.
  std::string state;
  // The PKCE secret: the URL carries its hash, and the verifier itself is sent with the code
  // exchange.
  std::string verifier;
  std::string redirect;
  std::string url;
  openAIAccount stored;  // the profile's account when the sign-in began
  // Set by the first callback with the right state, whether or not the exchange then succeeds, so
  // one sign-in gets one attempt.
  std::atomic<bool> handled{false};
  std::atomic<bool> finished{false};
  Mailbox<core::Status> reported;                  // callback or serving error
  std::shared_ptr<Mailbox<core::Status>> result;   // the caller's queue
  std::unique_ptr<net::Server> server;
  // Declared last so that it is destroyed first: the jthread joins before the server and mailboxes
  // it uses go away.
  std::jthread watcher;

  core::Status callback(net::Request& r);
};

core::Status openAISignIn::State::callback(net::Request& r) {
  if (!r.QueryValue("error").empty()) return core::Failure("OpenAI sign-in denied");
  const std::string code = r.QueryValue("code");
  if (code.empty()) return core::Failure("Missing authorization code");
  // The redirect address must be the same one the authorize URL named, and the verifier must match
  // its challenge, or the service refuses the code.
  auto tokens = tokenExchange(ctx, services,
                              {{"grant_type", "authorization_code"},
                               {"client_id", services.clientID},
                               {"code", code},
                               {"code_verifier", verifier},
                               {"redirect_uri", redirect}});
  if (!tokens) return core::Unexpected(tokens.error());
  auto who = validateOpenAIID(ctx, services, tokens->ID, services.clientID, "");
  if (!who) return core::Unexpected(who.error());
  // Signing in again on a connected profile must reach the same subject, so one account's session
  // cannot turn into another's. A profile with no subject, or one from another client identifier,
  // accepts whichever account signs in.
  if (stored.ClientID == services.clientID && !stored.Subject.empty() && stored.Subject != who->subject) {
    return core::Failure("The account does not match the selected session");
  }
  // Locked after the network calls, so credential() is not held up while the browser flow runs.
  std::lock_guard lock(profile->Mu);
  openAIAccount previous = profile->Account;
  profile->Account = openAIAccount{services.clientID, who->subject, who->email,
                                   std::chrono::system_clock::now() + std::chrono::seconds(tokens->ExpiresIn),
                                   std::move(*tokens)};
  // If the file cannot be written, the former account is put back, so memory and disk agree and
  // the previous login keeps working.
  if (auto st = profile->save(); !st) {
    profile->Account = std::move(previous);
    return st;
  }
  return {};
}

core::Result<std::unique_ptr<openAISignIn>> openAISignIn::start(const core::Context& ctx, AccountServices services,
                                                                 std::shared_ptr<openAIAuth> profile) {
  if (services.clientID.empty()) {
    return core::Failure(
        "This build has no ChatGPT sign-in: it was built without an OAuth client identifier "
        "(set CORVEL_OPENAI_CLIENT_ID when configuring the build)");
  }
  std::unique_ptr<openAISignIn> self(new openAISignIn());
  auto st = std::make_shared<State>();
  // The route handler and the watcher hold this plain pointer. A shared_ptr in them would form a
  // cycle, since State owns the server and the thread, and it would never be freed.
  State* s = st.get();
  s->services = std::move(services);
  s->profile = std::move(profile);
  // A child context lets the destructor cancel this sign-in alone, while cancelling the caller's
  // context still ends it too.
  s->ctx = ctx.WithCancel();
  s->state = core::Identifier();
  s->verifier = core::Identifier();
  s->result = std::make_shared<Mailbox<core::Status>>();
  {
    std::lock_guard lock(s->profile->Mu);
    s->stored = s->profile->Account;
  }

  net::Router router;
  router.Handle("/auth/callback", [s](net::ResponseWriter& w, net::Request& r) {
    auto answer = [&w](int status, std::string_view text) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(status);
      if (!text.empty()) w.Write(text);
    };
    // Tested before the handled flag, so a stray request with the wrong state cannot use up the
    // single attempt.
    if (r.method != "GET" || r.QueryValue("state") != s->state) {
      answer(400, "Invalid OAuth state");
      return;
    }
    // A browser may load the address twice. The repeat gets an empty 200 and does not exchange the
    // code again, as a code works once.
    if (s->handled.exchange(true)) {
      w.WriteHeader(200);
      return;
    }
    core::Status done = s->callback(r);
    if (done) {
      answer(200, "Sign-in successful. You can return to corvel.");
    } else {
      answer(400, "Sign-in failed. Check corvel for details.");
    }
    // Reported after the answer is written, because the watcher shuts the server down as soon as
    // it receives this.
    s->reported.Offer(std::move(done));
  });
  net::ServerOptions options;
  options.header_timeout = 5s;
  options.io_threads = 1;
  options.max_handlers = 8;
  s->server = std::make_unique<net::Server>(std::move(router), options);
  if (auto started = s->server->Start("127.0.0.1:" + std::to_string(s->services.callbackPort)); !started) {
    return core::Failure("Could not listen for the sign-in callback: " + started.error());
  }
  // The port is read back from the running server, so the redirect names the port in actual use;
  // hence the server must start before the URL is built.
  s->redirect = "http://localhost:" + std::to_string(s->server->Port()) + "/auth/callback";
  s->url = s->services.authBase + "/oauth/authorize?" +
           encodeForm({{"client_id", s->services.clientID},
                       {"response_type", "code"},
                       {"redirect_uri", s->redirect},
                       {"scope", "openid profile email offline_access"},
                       {"state", s->state},
                       {"code_challenge_method", "S256"},
                       {"code_challenge", pkceChallenge(s->verifier)},
                       {"id_token_add_organizations", "true"},
                       {"codex_cli_simplified_flow", "true"},
                       {"originator", "corvel"}},
                      true);
  // Waits for the callback's outcome or the end of the context, whichever comes first. It runs on
  // its own thread because a handler that shut down its own server would be waiting for itself.
  s->watcher = std::jthread([s] {
    std::optional<core::Status> got = s->reported.Receive(s->ctx);
    core::Status outcome = got ? std::move(*got) : core::Status(core::Unexpected(s->ctx.Err().value_or(core::CanceledError())));
    // The result is offered before finished is set, so whoever sees finished as true finds the
    // outcome already queued. Shutdown comes last, as it may take up to a second.
    s->result->Offer(std::move(outcome));
    s->finished = true;
    s->server->Shutdown(1s);
  });
  self->state_ = std::move(st);
  return self;
}

openAISignIn::~openAISignIn() {
  // The state is missing when start() failed before handing it over.
  if (!state_) return;
  // The order matters: cancelling wakes the watcher, joining it ends its use of the server, and
  // the server goes while the State its handlers point to still exists.
  state_->ctx.Cancel();
  if (state_->watcher.joinable()) state_->watcher.join();
  state_->server.reset();
}

const std::string& openAISignIn::url() const { return state_->url; }
// The mailbox is shared, so a caller may keep it and read the outcome after the sign-in object is
// gone.
std::shared_ptr<Mailbox<core::Status>> openAISignIn::result() const { return state_->result; }
bool openAISignIn::finished() const { return state_->finished; }

}  // namespace corvel::agent
