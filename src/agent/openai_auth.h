// The ChatGPT sign-in: OAuth with PKCE through the user's browser, the
// identity token's check against the service's published keys, one profile
// file per account, renewal before expiry and revocation at sign-out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/accounts.h"
#include "agent/app_types.h"
#include "core/context.h"
#include "core/error.h"

namespace corvel::agent {

// The token set of the service's token endpoint (its own field names).
struct openAITokens {
  std::string Access;   // access_token
  std::string Refresh;  // refresh_token
  std::string ID;       // id_token
  std::string Scope;    // scope
  std::string Type;     // token_type
  long long ExpiresIn = 0;  // expires_in, seconds
};

// One signed-in account as its profile file keeps it.
struct openAIAccount {
  std::string ClientID;  // the client identifier it signed in with
  std::string Subject;
  std::string Email;
  std::chrono::system_clock::time_point Expires{};  // of the access token
  openAITokens Tokens;
};

// One sign-in profile: its account under its own lock, and its file.
class openAIAuth {
 public:
  explicit openAIAuth(std::string path) : path_(std::move(path)) {}

  // Guards Account, its renewal and its saving.
  std::mutex Mu;
  openAIAccount Account;

  // Writes the profile file ({"account": …}, two-space indent) through a
  // temporary file and a rename; the file is 0600, its folder 0700. The
  // caller holds Mu.
  core::Status save() const;
  // A current access token, renewed when it expires within 60 seconds.
  // Takes Mu for the whole call, the renewal request included.
  core::Result<std::string> credential(const core::Context& ctx, const AccountServices& services);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The profile of that id: "openai.json" for "", "openai-<id>.json" for a
// lower-case hexadecimal id, in the configuration folder; a missing file
// gives an empty profile.
core::Result<std::shared_ptr<openAIAuth>> newOpenAIAuth(std::string_view profile);

using FormFields = std::vector<std::pair<std::string, std::string>>;

// One POST of a form to the token endpoint, checked and completed (type
// "Bearer" and 3600 seconds when the service leaves them out).
core::Result<openAITokens> tokenExchange(const core::Context& ctx, const AccountServices& services,
                                         const FormFields& form);

struct OpenAIIdentity {
  std::string subject;
  std::string email;
};
// Checks an RS256 identity token against the published keys, the issuer,
// the audience (the client identifier), the nonce when given and expiry.
core::Result<OpenAIIdentity> validateOpenAIID(const core::Context& ctx, const AccountServices& services,
                                              std::string_view token, std::string_view clientID,
                                              std::string_view nonce);

struct OpenAIAccountMetadata {
  std::string accountID;
  std::string residency;
};
// The account id and compute residency named in the tokens (signatures
// not checked): identity token first, then the access token.
OpenAIAccountMetadata openAIAccountMetadata(const openAITokens& tokens, const AccountServices& services);

// Revokes the account's refresh token at the revocation endpoint that the
// service's configuration names, which must be the service's own origin.
core::Status revokeOpenAI(const core::Context& ctx, const AccountServices& services, const openAIAccount& account);

// Base64url without padding, and its strict reverse.
std::string base64URL(std::string_view bytes);
core::Result<std::string> decodeBase64URL(std::string_view text);
// The PKCE S256 challenge of a verifier.
std::string pkceChallenge(std::string_view verifier);

// One browser sign-in in progress: the loopback callback server and the
// watcher that reports its result once. Destroying it ends the sign-in
// (reported as cancelled) and joins its tasks.
class openAISignIn {
 public:
  // Listens for the callback, and returns the sign-in with the address the
  // user opens. Fails when the callback port cannot be bound, or when the
  // build has no client identifier.
  static core::Result<std::unique_ptr<openAISignIn>> start(const core::Context& ctx, AccountServices services,
                                                           std::shared_ptr<openAIAuth> profile);
  ~openAISignIn();
  openAISignIn(const openAISignIn&) = delete;
  openAISignIn& operator=(const openAISignIn&) = delete;

  const std::string& url() const;
  std::shared_ptr<Mailbox<core::Status>> result() const;
  // The result was reported.
  bool finished() const;

  struct State;

 private:
  openAISignIn() = default;
  std::shared_ptr<State> state_;
};

}  // namespace corvel::agent
