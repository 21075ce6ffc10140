// Account services: where the ChatGPT sign-in, the ChatGPT backend and the
// usage endpoints live, and the usage windows read from them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvel::agent {

// The addresses and identifiers of the account services. The build sets
// them (CMake cache variables); tests hand an App their own fakes.
struct AccountServices {
  // The sign-in service's base address, also the issuer its tokens name.
  std::string authBase;
  // The OAuth client identifier; empty when this build has none.
  std::string clientID;
  // The ChatGPT backend's API root; Responses live under "/codex".
  std::string chatGPTRoot;
  // The API base address whose "/auth" claim holds the account details.
  std::string claimBase = "https://api.openai.com";
  // The Claude service's API base address (usage).
  std::string claudeBase;
  // OpenRouter's API base address (key limits).
  std::string openRouterBase;
  // The sign-in callback listens on 127.0.0.1 at this port; 0 takes a free
  // one (tests). The redirect address names the port actually bound.
  int callbackPort = 1455;
  // The published model hub, whose raw files give a model's tokenizer
  // configuration (owner/name/raw/main/tokenizer_config.json).
  std::string modelHubBase = "https://huggingface.co";
  // Time limits of the sign-in's HTTP clients.
  std::chrono::milliseconds tokenTimeout{30'000};
  std::chrono::milliseconds keysTimeout{20'000};
};

// The services this build was configured with. Environment variables of
// the same names, when set and not empty, replace them:
// CORVEL_CHATGPT_API_ROOT and CORVEL_OPENAI_AUTH_URL (https, or http on
// loopback only; any other address is ignored), CORVEL_OPENAI_CLIENT_ID,
// and CORVEL_OPENAI_CALLBACK_PORT (the callback's port, 0 for a free one).
AccountServices BuildAccountServices();

// One usage window of an account.
struct AccountLimitWindow {
  std::string Label;  // "5h", "7d", "Sonnet · 7d", "Free/day"…
  double used = 0;    // percent used as the service reports it (not clamped)
  std::chrono::system_clock::time_point ResetAt{};  // zero: none given
  // Percent left: 100 - used, clamped to 0…100.
  double Remaining() const;
};

// The usage windows of one connection's account.
struct AccountLimits {
  std::vector<AccountLimitWindow> Windows;
  std::string Note = "Limits not provided";
  std::chrono::system_clock::time_point Checked{};  // stamped by the caller
};

// The label of a window length: "Window" (not above 0), "%dd", "%dh",
// "%dmin" or "%ds", the largest whole unit.
std::string limitPeriod(long long seconds);

}  // namespace corvel::agent
