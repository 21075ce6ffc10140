// The engine object: one per program, shared by all chats.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/accounts.h"
#include "agent/app_types.h"
#include "agent/capabilities.h"
#include "agent/handoff.h"
#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

class openAIAuth;
class openAISignIn;

class App {
 public:
  // The account services of the build.
  App();
  explicit App(AccountServices services);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs one user turn of a chat to its end. `history` is the chat's
  // conversation without a system message. Every observable step leaves as
  // an event through `emit`; `inbox` hands over steered and queued messages.
  // Returns an error on cancellation, a failed request or a blocking prompt
  // hook; success when the model answered and nothing more is waiting.
  core::Status Run(const core::Context& ctx, Config cfg, std::vector<Message> history, Inbox inbox,
                   Emitter emit);

  // Compacts `history` now (the "/compact" command) and returns the new
  // history; "Nothing to compact yet" when there was nothing to compact.
  core::Result<std::vector<Message>> CompactNow(const core::Context& ctx, Config cfg,
                                                std::vector<Message> history,
                                                std::string_view instructions, Emitter emit);

  // Runs one tool call of the model to its end; every failure, a denial
  // included, ends up in the outcome's Err. Emits "tool", "tool_exec" and
  // the tool's own events (never "tool_result").
  ToolOutcome executeTool(const core::Context& ctx, std::string_view workspace, const Emitter& emit,
                          const ToolCall& call);

  // Whether a side effect may proceed, under the run's approval policy: at
  // once in yolo mode; after an automatic review that allows it in auto mode;
  // otherwise (or when the review refuses) the user is asked through an
  // "approval" event {id, title, preview} and the call waits for Approve.
  // False when the context ends first; there is no time-out.
  bool confirm(const core::Context& ctx, const Emitter& emit, std::string_view title, std::string_view preview);

  // Hands the user's decision to the waiting confirm without waiting. An
  // identifier that is not pending is ignored; the first decision wins.
  void Approve(std::string_view id, bool allow);

  // The request_user_input tool: checks the questions, calls `start` once
  // when it begins to wait, emits a "question" event and waits for Answer.
  // The output is {"answers":{…}} with the answers by question id.
  core::Result<std::string> askUser(const core::Context& ctx, std::string_view args,
                                    const std::function<void()>& start, const Emitter& emit);

  // Hands the user's answers (nullopt: the questions were closed) to the
  // waiting request; false when no request with that identifier waits.
  bool Answer(std::string_view id, AnswerTable answers);

  // Opens the connection to the configuration's provider ahead of the first
  // request. Never fails.
  void Prewarm(const Config& cfg);

  // The provider's raw model catalogue.
  core::Result<core::Json> models(const core::Context& ctx, Config cfg);

  // A copy of a provider "openai" configuration completed for the ChatGPT
  // backend: a current access token (renewed when it expires within a
  // minute), the account id and residency, and the backend's address.
  core::Result<Config> openAIConfig(const core::Context& ctx, Config cfg);

  // The ChatGPT sign-in profile with that id ("" is the default profile),
  // loaded from its file on first use and kept.
  core::Result<std::shared_ptr<openAIAuth>> GetOpenAI(std::string_view profile);
  // Starts a browser sign-in into the profile. The context bounds the whole
  // sign-in; its end reports its error and frees the callback port.
  core::Result<OpenAISignIn> BeginOpenAI(const core::Context& ctx, std::string_view profile = {});
  // Signs the profile's account out: revokes its refresh token, clears the
  // tokens and saves. The text is a warning when revocation failed.
  core::Result<std::string> DisconnectOpenAI(const core::Context& ctx, std::string_view profile);

  // The usage windows of a connection's account (ChatGPT, Claude Code or
  // OpenRouter); at most one request.
  LimitsAnswer ConnectionLimits(const core::Context& ctx, const Connection& conn, std::string_view key);

  // Applies the user's handoff choice, made on `plan`, to the chat's
  // history before the first run on `target`: the history converted for
  // any provider, or a summary by the chosen summarizer followed by the
  // kept requests and the latest exchanges. `previous` is absent when the
  // previous connection no longer exists. Emits "activity" (compact) while
  // a summary is written; on error nothing is changed.
  core::Result<HandoffResult> ApplyHandoff(const core::Context& ctx, const std::optional<Config>& previous,
                                           const std::vector<Message>& history, const Emitter& emit,
                                           const Config& target, const HandoffChoice& choice, HandoffPlan plan);

  // The models a connection offers with their efforts and service tiers;
  // the catalogue's or Claude Code's error unchanged. Records each model's
  // context window where the catalogue gives one.
  core::Result<std::vector<ModelChoice>> ConnectionModels(const core::Context& ctx, const Connection& conn,
                                                          std::string_view key);
  // The upstream provider tags of an OpenRouter model, sorted, each once.
  core::Result<std::vector<std::string>> UpstreamProviders(const core::Context& ctx, const Connection& conn,
                                                           std::string_view key, std::string_view model);
  // The efforts of a vLLM model read from its chat template: the server's
  // tokenizer information, else the published model's tokenizer
  // configuration. Results with efforts are cached per base address and
  // model root; a failed probe gives none and is tried again next time.
  Capabilities localCapabilities(const core::Context& ctx, const core::Json& entry, const Config& cfg);

  const AccountServices& Services() const { return services; }

 private:
  // Where the account services live; fixed for the App's life.
  const AccountServices services;
  // Guards the tables below; never held while waiting for the user.
  std::mutex mu;
  // Pending approvals: approval identifier to the mailbox of the decision.
  std::map<std::string, std::shared_ptr<Mailbox<bool>>> Approvals;
  // Pending questions: request identifier to the mailbox of the answers.
  std::map<std::string, std::shared_ptr<Mailbox<AnswerTable>>> answers;
  // Probed capabilities of vLLM models under `mu`, by base address, "/"
  // and model root; only results with efforts, never removed.
  std::map<std::string, Capabilities> capabilityCache;

  // Prewarm: when each base address was last warmed, and the warming
  // requests, joined as they finish and when the App goes.
  struct prewarmTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex prewarmMu;
  std::map<std::string, std::chrono::steady_clock::time_point> prewarmedAt;
  std::vector<prewarmTask> prewarms;

  // ChatGPT sign-in profiles under `mu`: the default one, and every loaded
  // one by id (the default under "").
  std::shared_ptr<openAIAuth> openAI;
  std::map<std::string, std::shared_ptr<openAIAuth>> openAIProfiles;
  // Sign-ins in progress and finished ones not yet joined; stopped and
  // joined when the App goes.
  std::mutex signInMu;
  std::vector<std::unique_ptr<openAISignIn>> signIns;
};

// A short text of an approval request, for the "Auto-approved" note: for a
// command ("Run command?" or "Run outside the sandbox?" with a detail holding
// "\n\n$ ") "$ " and the command, trimmed and cut to 160 characters;
// otherwise the question without a final "?".
std::string actionSummary(std::string_view question, std::string_view detail);

}  // namespace corvel::agent
