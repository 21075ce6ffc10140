// The App itself: its life, and how a running turn waits for the user (approvals and questions).
#include "agent/app.h"

#include "agent/openai_auth.h"
#include "agent/questions.h"
#include "agent/tool_context.h"
#include "core/core.h"
#include "core/text.h"

namespace corvel::agent {

// Lets a running turn stop for a user's decision and resume with it. confirm and askUser each put
// a fresh mailbox under a new identifier into a table guarded by mu, emit an event carrying that
// identifier and then block on the mailbox. Approve and Answer find the mailbox by identifier
// under the same mutex and fill it after releasing it. The entry must exist before the event
// leaves, or a quick reply would find nothing.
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

App::App() : App(BuildAccountServices()) {}
App::App(AccountServices s) : services(std::move(s)) {}
App::~App() {
  // The list is swapped out under signInMu but destroyed after its release, so the joins do not
  // run with the mutex held.
  std::vector<std::unique_ptr<openAISignIn>> running;
  {
    std::lock_guard lock(signInMu);
    running.swap(signIns);
  }
  running.clear();  // ends and joins each sign-in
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
      // The review may have refused because the turn was cancelled while it ran; checking again
      // avoids asking the user about a call that no longer matters.
      if (ctx.Done()) return false;
      if (!verdict.reason.empty()) shown = "Auto-review asks you: " + verdict.reason + "\n\n" + shown;
    }
  }

  const std::string id = core::Identifier();
  auto box = std::make_shared<Mailbox<bool>>();
  PendingEntry pending(mu, Approvals, id, box);
  if (emit) emit("approval", TextMap{{"id", id}, {"title", std::string(title)}, {"preview", shown}});
  // No value means that the context ended before a decision came, which counts as a denial.
  return box->Receive(ctx).value_or(false);
}

void App::Approve(std::string_view id, bool allow) {
  std::shared_ptr<Mailbox<bool>> box;
  {
    std::lock_guard lock(mu);
    auto it = Approvals.find(std::string(id));
    if (it == Approvals.end()) return;
    // The shared pointer is copied so that the mailbox outlives the lock, even if the waiter gives
    // up and drops its entry in between.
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

core::Result<std::string> App::askUser(const core::Context& ctx, std::string_view args,
                                       const std::function<void()>& start, const Emitter& emit) {
  auto questions = decodeQuestions(args);
  // Bad arguments return here, before start runs or an event is sent, so no request is left
  // pending.
  if (!questions) return core::Unexpected(questions.error());

  const std::string id = core::Identifier();
  auto box = std::make_shared<Mailbox<AnswerTable>>();
  PendingEntry pending(mu, answers, id, box);
  if (start) start();
  if (emit) emit("question", QuestionRequest{.ID = id, .Questions = std::move(*questions)});

  std::optional<AnswerTable> received = box->Receive(ctx);
  if (!received) return core::Unexpected(ctx.Err().value_or(core::CanceledError()));
  // Two levels of absence: an empty outer optional means the context ended, an empty inner one
  // means the user closed the questions.
  if (!*received) return core::Failure("The user closed the questions without answering");
  core::Json table = core::Json::object();
  for (const auto& [question, answer] : **received) table[question] = answer;
  return core::Marshal(core::Json{{"answers", table}});
}

}  // namespace corvel::agent
