/*
 * Decides whether a chat that changes its model or connection needs a handoff, and builds the plan
 * for it. The identity of the last run is compared with the one about to run; the plan then gets
 * the rebuilt previous config, labels for both sides and the other models as possible summarizers.
 * Keys, cached limits and choices are read without locking here, so the caller must hold the
 * server's lock.
 */
#include <algorithm>

#include "server/server.h"

namespace corvel::server {

// A chat that has not run yet has no `RanWith` and needs none, nor does a history of internal
// messages alone.
bool handoffNeeded(const agent::Config& runCfg, const std::vector<agent::Message>& history) {
  if (!runCfg.RanWith || *runCfg.RanWith == configIdentity(runCfg)) return false;
  return std::ranges::any_of(history, [](const agent::Message& m) { return !m.Internal; });
}

std::pair<std::optional<agent::Config>, agent::HandoffPlan> headlessServer::handoffPlanLocked(
    const serverChat& chat, const std::vector<agent::Message>& history, const agent::Config& runCfg) const {
  auto keyOf = [&](const std::string& connection) {
    auto it = keys.find(connection);
    return it != keys.end() ? it->second : std::string();
  };
  // Why a connection cannot summarize now, from its cached account limits
  // (no entry: nothing known against it).
  auto problemOf = [&](const std::string& connection) {
    auto it = limitsCache.find(connection);
    return agent::HandoffAvailability("", it != limitsCache.end() ? it->second : agent::AccountLimits{});
  };

  const auto& ran = chat.Config.RanWith;
  const modelChoice* before = nullptr;
  std::string from;
  if (ran) {
    for (const auto& [label, choice] : choices) {
      // A recorded run without a model matches the first choice of its connection, in label order.
      if (choice.Connection.ID == ran->ConnectionID && (ran->Model.empty() || choice.ID == ran->Model)) {
        before = &choice;
        from = label;
        break;
      }
    }
  }
  std::optional<agent::Config> previous;
  if (before != nullptr) {
    agent::Config p = configFor(*before, chat.Config, root);
    p.Effort = before->DefaultEffort;
    p.APIKey = keyOf(p.ConnectionID);
    p.Session = chat.Config.Session;
    p.SessionMark = chat.Config.SessionMark;
    agent::shareRunState(p, runCfg);
    p.ApprovalMode = approvalMode;
    // Only these two providers keep "auto"; a "compatible" connection, for example, falls back to
    // "approval".
    if (p.ApprovalMode == "auto" && p.Provider != "openai" && p.Provider != "claudecode") p.ApprovalMode = "approval";
    previous = std::move(p);
  } else {
    // No choice matches any more, so `previous` stays empty and only a name is left for the plan.
    from = ran && !ran->Model.empty() ? ran->Model : "the previous model";
  }

  std::string to;
  for (const auto& [label, choice] : choices) {
    if (choice.Connection.ID == runCfg.ConnectionID && choice.ID == runCfg.Model) {
      to = label;
      break;
    }
  }
  if (to.empty()) to = runCfg.Model.empty() ? runCfg.Provider : runCfg.Model;

  agent::HandoffPlan plan = agent::PlanHandoff(previous, history, *chat.Items, from, runCfg, to);

  // The other models, in ascending label order (the map's order); the plan
  // keeps at most six and one per connection.
  const agent::RunIdentity target = configIdentity(runCfg);
  const std::optional<agent::RunIdentity> left =
      previous ? std::optional<agent::RunIdentity>(configIdentity(*previous)) : std::nullopt;
  for (const auto& [label, choice] : choices) {
    agent::Config candidate = configFor(choice, runCfg, root);
    const agent::RunIdentity identity = configIdentity(candidate);
    if (identity == target || (left && identity == *left)) continue;
    // The session copied from `runCfg` is dropped for other models; only the previous config is
    // given the chat's own.
    candidate.Session.clear();
    candidate.SessionMark = 0;
    candidate.APIKey = keyOf(candidate.ConnectionID);
    plan.AddSummarizer("model:" + choice.Connection.ID + "|" + choice.ID, label, problemOf(choice.Connection.ID),
                       std::move(candidate));
  }
  // The models added above already carry their problem; this fills in the plan's "previous" and
  // "next" entries. An empty result keeps whatever problem the plan has set itself.
  for (auto& summarizer : plan.Summarizers) {
    std::string connection;
    if (summarizer.ID == "previous") connection = previous ? previous->ConnectionID : runCfg.ConnectionID;
    else if (summarizer.ID == "next") connection = runCfg.ConnectionID;
    else continue;
    if (std::string problem = problemOf(connection); !problem.empty()) summarizer.Problem = std::move(problem);
  }
  // Comes last, so that the recommendation can take the problems just set into account.
  plan.RecommendAvailable();
  return {std::move(previous), std::move(plan)};
}

}  // namespace corvel::server
