// Approvals: how a side effect of a running turn waits for its permission.
#include "agent/app.h"

#include "agent/connections.h"
#include "core/core.h"
#include "core/text.h"

namespace corvel::agent {

std::string actionSummary(std::string_view question, std::string_view detail) {
  constexpr std::string_view commandMark = "\n\n$ ";
  const bool command = (question == "Run command?" || question == "Run outside the sandbox?") &&
                       detail.find(commandMark) != std::string_view::npos;
  if (command) {
    std::string_view rest = detail.substr(detail.find(commandMark) + commandMark.size());
    if (auto why = rest.find("\n\nWhy: "); why != std::string_view::npos) rest = rest.substr(0, why);
    return "$ " + core::TruncateText(core::TrimSpace(rest), 160);
  }
  if (question.ends_with('?')) question.remove_suffix(1);
  return std::string(question);
}

bool App::confirm(const core::Context& ctx, const Emitter& emit, std::string_view title, std::string_view preview) {
  if (ctx.Done()) return false;
  std::string shown(preview);
  if (const approvalPolicy* policy = ctx.Value(approvalContextKey)) {
    if (policy->yolo) return true;
    if (policy->review) {
      ReviewVerdict verdict = policy->review(ctx, emit, title, preview);
      if (verdict.allowed) {
        if (!verdict.reason.empty() && emit) {
          emit("note", "Auto-approved · " + actionSummary(title, preview) + " · " + verdict.reason);
        }
        return true;
      }
      if (ctx.Done()) return false;
      if (!verdict.reason.empty()) shown = "Auto-review asks you: " + verdict.reason + "\n\n" + shown;
    }
  }

  const std::string id = core::Identifier();
  auto box = std::make_shared<Mailbox<bool>>();
  PendingEntry pending(mu, Approvals, id, box);
  if (emit) emit("approval", TextMap{{"id", id}, {"title", std::string(title)}, {"preview", shown}});
  return box->Receive(ctx).value_or(false);
}

void App::Approve(std::string_view id, bool allow) {
  std::shared_ptr<Mailbox<bool>> box;
  {
    std::lock_guard lock(mu);
    auto it = Approvals.find(std::string(id));
    if (it == Approvals.end()) return;
    box = it->second;
  }
  box->Offer(allow);
}

bool App::Answer(std::string_view id, AnswerTable table) {
  std::shared_ptr<Mailbox<AnswerTable>> box;
  {
    std::lock_guard lock(mu);
    auto it = answers.find(std::string(id));
    if (it == answers.end()) return false;
    box = it->second;
  }
  box->Offer(std::move(table));
  return true;
}

}  // namespace corvel::agent
