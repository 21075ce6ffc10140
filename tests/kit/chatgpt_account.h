// A signed-in ChatGPT account for tests: a profile file in a temporary
// configuration folder, and account services that point at the test kit's
// fakes (the Responses backend, the sign-in service and the usage
// endpoints). Header only: the includer links the engine.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>

#include "agent/accounts.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "kit/fake_issuer.h"
#include "kit/fake_model_server.h"
#include "kit/scoped_env.h"

namespace corvel::testkit {

// The profile file of a signed-in account: {"account": {...}}.
inline core::Json ProfileJSON(std::string_view client_id, std::string_view access, std::string_view refresh,
                              std::chrono::seconds expires_in, std::string_view id_token = "",
                              std::string_view subject = "user-1") {
  core::Json tokens = {{"access_token", access}, {"refresh_token", refresh}, {"id_token", id_token},
                       {"scope", "openid"},      {"token_type", "Bearer"},   {"expires_in", expires_in.count()}};
  return {{"account",
           {{"client_id", client_id},
            {"subject", subject},
            {"email", "user@example.com"},
            {"expires_at", core::FormatTime(std::chrono::system_clock::now() + expires_in)},
            {"tokens", tokens}}}};
}

// Writes `profile` as <config>/corvel/<name> (name "openai.json" for the
// default profile).
inline void WriteProfile(const std::string& config_dir, const core::Json& profile,
                         std::string_view name = "openai.json") {
  std::filesystem::create_directories(config_dir + "/corvel");
  std::ofstream out(config_dir + "/corvel/" + std::string(name), std::ios::trunc);
  out << profile.dump(2);
}

// Account services whose every address is one of the fakes.
inline agent::AccountServices FakeServices(const FakeModelServer& backend, const FakeIssuer& issuer) {
  agent::AccountServices s;
  s.authBase = issuer.Base();
  s.clientID = std::string(FakeIssuer::kClientID);
  s.chatGPTRoot = backend.ChatGPTRoot();
  s.claudeBase = backend.Origin();
  s.openRouterBase = backend.BaseURL();
  s.callbackPort = 0;
  return s;
}

}  // namespace corvel::testkit
