// The ChatGPT sign-in profiles of the App: loading, browser sign-in,
// sign-out, and the configuration of a request to the ChatGPT backend.
#include <memory>
#include <mutex>
#include <vector>

#include "agent/app.h"
#include "agent/openai_auth.h"

namespace corvel::agent {

// Returns the one shared object for a profile, loading it on first use. An empty name is the
// default profile, which is held in openAI as well as in the table. A failed load stores nothing,
// so the next call tries again.
core::Result<std::shared_ptr<openAIAuth>> App::GetOpenAI(std::string_view profile) {
  const std::string id(profile);
  {
    std::lock_guard lock(mu);
    if (id.empty() && openAI) return openAI;
    if (auto it = openAIProfiles.find(id); it != openAIProfiles.end()) return it->second;
  }
  // The file is read outside the lock; a profile that another caller
  // loaded meanwhile wins.
  auto loaded = newOpenAIAuth(id);
  if (!loaded) return core::Unexpected(loaded.error());
  std::lock_guard lock(mu);
  // emplace keeps an entry that is already there, so callers end up with the same object and the
  // same Mu; a second object would hold its own copy of the tokens.
  auto [it, inserted] = openAIProfiles.emplace(id, *loaded);
  if (id.empty() && !openAI) openAI = it->second;
  return it->second;
}

// Starts a sign-in and keeps it in signIns, while the caller gets only its address and result
// mailbox. Each call first clears out the sign-ins that have finished.
core::Result<OpenAISignIn> App::BeginOpenAI(const core::Context& ctx, std::string_view profile) {
  auto auth = GetOpenAI(profile);
  if (!auth) return core::Unexpected(auth.error());
  std::vector<std::unique_ptr<openAISignIn>> done;
  {
    std::lock_guard lock(signInMu);
    std::erase_if(signIns, [&](std::unique_ptr<openAISignIn>& s) {
      if (!s->finished()) return false;
      // Moved out under the lock but destroyed after it, so that no sign-in's destructor runs
      // while signInMu is held.
      done.push_back(std::move(s));
      return true;
    });
  }
  done.clear();
  auto started = openAISignIn::start(ctx, services, *auth);
  if (!started) return core::Unexpected(started.error());
  // Read before the sign-in is moved into the list, which leaves *started empty.
  OpenAISignIn out{(*started)->url(), (*started)->result()};
  std::lock_guard lock(signInMu);
  signIns.push_back(std::move(*started));
  return out;
}

// Signs the profile out locally even when the remote revocation fails. The result is then a
// warning for the user; an empty text means nothing to report. Mu is held throughout, the
// revocation included, so other users of the account wait.
core::Result<std::string> App::DisconnectOpenAI(const core::Context& ctx, std::string_view profile) {
  auto auth = GetOpenAI(profile);
  if (!auth) return core::Unexpected(auth.error());
  openAIAuth& a = **auth;
  std::string warning;
  std::lock_guard lock(a.Mu);
  if (!a.Account.Tokens.Refresh.empty()) {
    if (auto st = revokeOpenAI(ctx, services, a.Account); !st) {
      warning =
          "Disconnected locally, but remote revocation was not confirmed. You can disconnect corvel in ChatGPT "
          "Settings. " +
          st.error().Message();
    }
  }
  // Cleared only after the revocation, which is given the account with its tokens still in place.
  a.Account.Tokens = openAITokens{};
  if (auto st = a.save(); !st) {
    // The failed save is the error; the revocation's warning goes with it.
    if (warning.empty()) return core::Unexpected(st.error());
    return core::Unexpected(core::Error::WithCause(st.error().Message() + "\n" + warning, st.error()));
  }
  return warning;
}

// Completes a request's configuration with a credential, the account's id and residency, and the
// ChatGPT base. cfg is a copy, so the caller's own settings stay as they were.
core::Result<Config> App::openAIConfig(const core::Context& ctx, Config cfg) {
  auto auth = GetOpenAI(cfg.AuthProfile);
  if (!auth) return core::Unexpected(auth.error());
  auto token = (*auth)->credential(ctx, services);
  if (!token) return core::Unexpected(token.error());
  cfg.APIKey = std::move(*token);
  {
    std::lock_guard lock((*auth)->Mu);
    OpenAIAccountMetadata meta = openAIAccountMetadata((*auth)->Account.Tokens, services);
    cfg.AccountID = std::move(meta.accountID);
    cfg.Residency = std::move(meta.residency);
  }
  cfg.BackendBase = services.chatGPTRoot + "/codex";
  return cfg;
}

}  // namespace corvel::agent
