/*
 * Makes two RSA keys at start, serves the public half of one as a JSON web key set through the
 * embedded `http` server, and signs tokens with either. A test builds claims, signs them, wraps
 * the token in an answer and queues that for the token endpoint. The GET documents are fixed in
 * the constructor, while POSTs to /oauth/token use up the queue and get a 404 once it is empty,
 * unless a test sets a default reply.
 */
#include "kit/fake_issuer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <vector>

namespace corvel::testkit {

using core::Json;

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits may fall off the top: no more than the low 12 are ever read.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // The 2 or 4 bits left over are filled with zeros on the right: the single byte 0xFF gives '_',
  // then index 48, 'w'.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

struct FakeIssuer::Keys {
  EVP_PKEY* published = nullptr;
  EVP_PKEY* stranger = nullptr;
  ~Keys() {
    EVP_PKEY_free(published);
    EVP_PKEY_free(stranger);
  }
};

namespace {

std::string bnBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  // BN_num_bytes counts no leading zero bytes, so the exponent 65537 becomes 01 00 01, "AQAB" in
  // base64url.
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string sign(EVP_PKEY* key, std::string_view text) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
    // The first call gave an upper bound for the size; the second sets `len` to the bytes written.
    sig.resize(len);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  return sig;
}

}  // namespace

FakeIssuer::FakeIssuer() : keys_(std::make_unique<Keys>()) {
  keys_->published = EVP_RSA_gen(2048);
  keys_->stranger = EVP_RSA_gen(2048);
  // A client that takes the first key instead of matching `kid` gets "other" and cannot verify a
  // token.
  Json jwks = {{"keys", Json::array({{{"kid", "other"}, {"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}},
                                     {{"kid", kKeyID},
                                      {"kty", "RSA"},
                                      {"alg", "RS256"},
                                      {"use", "sig"},
                                      {"n", Base64URL(bnBytes(keys_->published, OSSL_PKEY_PARAM_RSA_N))},
                                      {"e", Base64URL(bnBytes(keys_->published, OSSL_PKEY_PARAM_RSA_E))}}})}};
  http.SetGetReply(Reply::Json(jwks), "/.well-known/jwks.json");
  http.SetGetReply(Reply::Json({{"issuer", Base()}, {"revocation_endpoint", Base() + "/oauth/revoke"}}),
                   "/.well-known/openid-configuration");
  http.SetDefaultReply(Reply::Json(Json::object()), "/oauth/revoke");
}

// Defined here because unique_ptr needs the complete Keys to delete it.
FakeIssuer::~FakeIssuer() = default;

std::string FakeIssuer::Sign(const Json& claims, bool stranger) const {
  const std::string head = Base64URL(core::Marshal(Json{{"alg", "RS256"}, {"kid", kKeyID}, {"typ", "JWT"}}));
  const std::string body = Base64URL(core::Marshal(claims));
  const std::string text = head + "." + body;
  // The header names kKeyID for the stranger key too, so the key lookup succeeds and the signature
  // check fails.
  return text + "." + Base64URL(sign(stranger ? keys_->stranger : keys_->published, text));
}

// A negative `valid_for` gives an expired token: -60 puts `exp` a minute before `iat`.
Json FakeIssuer::Claims(std::string_view subject, std::string_view email, long long valid_for) const {
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return {{"iss", Base()},
          {"aud", Json::array({kClientID})},
          {"sub", subject},
          {"email", email},
          {"iat", now},
          {"exp", now + valid_for}};
}

Json FakeIssuer::Tokens(std::string_view access, std::string_view refresh, std::string_view id_token,
                        long long expires_in) {
  Json j = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in}, {"scope", "openid"}};
  if (!refresh.empty()) j["refresh_token"] = refresh;
  if (!id_token.empty()) j["id_token"] = id_token;
  return j;
}

void FakeIssuer::EnqueueTokens(const Json& answer) { http.Enqueue(Reply::Json(answer), "/oauth/token"); }

}  // namespace corvel::testkit
