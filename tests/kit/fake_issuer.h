// A fake ChatGPT sign-in service on 127.0.0.1: its own RSA key published as
// a key set, RS256 identity tokens signed with it (or with a stranger key),
// the provider configuration, and a token endpoint fed from a queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"
#include "kit/fake_model_server.h"

namespace corvel::testkit {

class FakeIssuer {
 public:
  static constexpr std::string_view kClientID = "app_TestClient0123456789abcd";
  static constexpr std::string_view kKeyID = "test-key";

  FakeIssuer();
  ~FakeIssuer();
  FakeIssuer(const FakeIssuer&) = delete;
  FakeIssuer& operator=(const FakeIssuer&) = delete;

  // The issuer's base address, "http://127.0.0.1:PORT".
  std::string Base() const { return http.Origin(); }

  // A JSON web token with these claims, signed RS256 under kKeyID by the
  // published key, or by a key nobody published.
  std::string Sign(const core::Json& claims, bool stranger = false) const;
  // Identity claims for the client: iss, aud (a list), sub, email and an
  // expiry `valid_for` seconds away.
  core::Json Claims(std::string_view subject, std::string_view email, long long valid_for = 3600) const;
  // A token answer as the service sends it.
  static core::Json Tokens(std::string_view access, std::string_view refresh, std::string_view id_token,
                           long long expires_in = 3600);
  // Queues an answer of the token endpoint.
  void EnqueueTokens(const core::Json& answer);

  FakeModelServer http;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// Base64url without padding.
std::string Base64URL(std::string_view bytes);

}  // namespace corvel::testkit
