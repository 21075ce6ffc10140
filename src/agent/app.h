// The engine object: one per program, shared by all chats.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::agent {

// A one-slot mailbox: one side offers a value without waiting, the other
// waits for it (or for its context to end).
template <class T>
class Mailbox {
 public:
  // Stores the value unless one is already waiting; false when dropped.
  bool Offer(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    cv_.notify_all();
    return true;
  }

  // The value, or nullopt when the context ended first.
  std::optional<T> Receive(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    std::stop_token stop = ctx.StopToken();
    cv_.wait(lock, stop, [&] { return value_.has_value(); });
    if (!value_) return std::nullopt;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
};

// A user's answers to a question request (question id to answer text);
// absent when the user closed the questions.
using AnswerTable = std::optional<TextMap>;

class App {
 public:
  App() = default;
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

  // Opens the connection to the configuration's provider ahead of the first
  // request. Never fails.
  void Prewarm(const Config& cfg);

  // The provider's raw model catalogue.
  core::Result<core::Json> models(const core::Context& ctx, Config cfg);

  // A provider "openai" configuration with a fresh access token, account and
  // residency filled in from the ChatGPT sign-in. (A stand-in that fails
  // lives in loop_seams.cpp until the sign-in is written.)
  core::Result<Config> openAIConfig(const core::Context& ctx, Config cfg);

 private:
  // Guards the tables below; never held while waiting for the user.
  std::mutex mu;
  // Pending approvals: approval identifier to the mailbox of the decision.
  std::map<std::string, std::shared_ptr<Mailbox<bool>>> Approvals;
  // Pending questions: request identifier to the mailbox of the answers.
  std::map<std::string, std::shared_ptr<Mailbox<AnswerTable>>> answers;
};

}  // namespace corvel::agent
