// The engine's plain records and its event stream.
//
// A run of the engine gets a Config, a history of Messages, an Inbox and an
// Emitter; it reports everything it does as (kind, value) events through the
// emitter. The callers (desktop and server) persist chats from those events.
//
// Field names follow the names the rest of the engine uses for them. Records
// with a persisted form have to_json (field order kept, empty members left
// out where the form says so) and from_json (keys in any letter case,
// unknown keys ignored).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/raw_item.h"
#include "core/context.h"
#include "core/core.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record_json.h"

namespace corvel::agent {

// Per-chat objects that a run changes in place under their own locks. The
// caller owns them and keeps them with the chat; each is defined with the
// piece that manages it.
class ContextCache;       // provider prompt-cache record
class TodoState;          // the chat's TODO list
class BackgroundTasks;    // the chat's background commands
class PermissionGrants;   // folders and network access granted in the chat
class ReviewSession;      // the auto-reviewer's conversation
class CapabilitySignal;   // receive side of "the tool capabilities changed"

// ---------------------------------------------------------------------------
// Tool records shared by the tools, the loop and the event stream.

// What a panel handler (browser, terminal, computer, phone…) returns.
struct PanelToolResult {
  std::string Text{};
  std::vector<core::ImagePart> Images{};
  // Set when the call failed but its text and images still go to the
  // model beside the error (a handler's plain error carries neither).
  std::optional<core::Error> Err{};
};

// Runs one tool of a panel: (run context, tool name, raw JSON arguments
// exactly as the model sent them). An error, or a result with Err, becomes
// the tool's error.
using PanelToolHandler = std::function<core::Result<PanelToolResult>(
    const core::Context& ctx, std::string_view tool, std::string_view args)>;

// The result of one tool call; the value of "tool", "tool_exec" and
// "tool_result" events. Never persisted.
struct ToolOutcome {
  std::vector<core::ImagePart> Images{};   // pictures returned by a panel tool
  std::string RecallID{};                  // 16 hex chars; finds the full output again
  std::string ID{};                        // the tool call's id
  std::string Name{};                      // tool name as the model wrote it
  std::string Args{};                      // raw JSON arguments
  std::string Output{};
  std::string Diff{};                      // unified diff of a file change
  std::chrono::nanoseconds Elapsed{0};   // zero when the tool never started
  std::optional<core::Error> Err{};        // the failure the model reads

  // The text the model receives: Output, plus "\nError: <message>" on failure.
  std::string modelText() const;
};

// ---------------------------------------------------------------------------
// Conversation records.

struct ToolFunction {
  std::string Name{};
  std::string Arguments{};  // the JSON arguments exactly as streamed
  bool operator==(const ToolFunction&) const = default;
};

// One call the model made; also the chat-completions wire form of a call.
struct ToolCall {
  std::string ID{};
  std::string Type = "function";
  ToolFunction Function{};
  bool operator==(const ToolCall&) const = default;
};

// One history entry as sent to providers.
struct Message {
  std::string RecallID{};                      // tool result: recall reference
  bool Internal = false;                     // made by the program, not typed by the user
  std::vector<RawItem> Responses{};            // raw Responses output items
  std::string ReasoningContent{};
  std::vector<core::Json> ReasoningDetails{};  // structured reasoning blocks
  std::string Role{};                          // user, assistant, tool (system/developer only in requests)
  std::string Content{};
  std::vector<core::ImagePart> Images{};
  std::vector<ToolCall> ToolCalls{};
  std::string ToolCallID{};
  std::optional<long long> CachedTokens{};     // absent: the provider did not say
  bool UsageEstimated = false;
  long long Usage = 0;
  bool operator==(const Message&) const = default;
};

// A message corvel adds for the model, never shown as the user's or the
// model's own words.
inline Message internalMessage(std::string role, std::string content) {
  return Message{.Internal = true, .Role = std::move(role), .Content = std::move(content)};
}

// One transcript entry as the user sees it.
struct ChatItem {
  std::string ID{};
  std::string Kind{};  // user, assistant, tool, note, error
  std::string Title{};
  std::string Text{};
  std::vector<core::ImagePart> Images{};
  std::string Tool{};
  std::string Args{};
  std::string Diff{};
  long long Millis = 0;
  std::string Failed{};
  bool operator==(const ChatItem&) const = default;
};

// Which connection and model a chat ran with.
struct RunIdentity {
  std::string Provider{};
  std::string ConnectionID{};
  std::string AuthProfile{};
  std::string Model{};
  bool operator==(const RunIdentity&) const = default;
};

// Per-model options of a connection.
struct ModelPreferences {
  core::Json Provider{};    // OpenRouter routing preferences (object or null)
  core::Json Parameters{};  // request parameters (object or null)
  bool operator==(const ModelPreferences&) const = default;
};

// One saved model connection. It never holds a key.
struct Connection {
  std::string ID{};
  std::string Name{};
  std::string Provider{};
  std::string BaseURL{};
  std::string AuthProfile{};
  bool Enabled = false;
  bool AllModels = false;
  std::vector<std::string> Models{};
  core::Json Routing{};     // object or null
  core::Json Parameters{};  // object or null
  std::map<std::string, ModelPreferences> ModelOptions{};
  bool operator==(const Connection&) const = default;
};

// Everything one run needs. Copied into each run; the caller's copy is never
// changed by the engine. Only the fields with a JSON key are persisted.
struct Config {
  std::string ConnectionID{};
  std::string AccountID{};      // not persisted
  std::string Residency{};      // not persisted
  std::string AuthProfile{};
  std::string Effort{};
  std::string ServiceTier{};
  std::string ReasoningMode{};
  core::Json Routing{};         // object or null
  core::Json Parameters{};      // object or null; merged into every request
  std::string UserInstructions{};   // not persisted
  std::string ApprovalMode{};       // "approval", "auto" or "yolo"; not persisted
  bool ClassicCompaction = false; // not persisted
  std::shared_ptr<ContextCache> Cache{};          // a run without one uses a fresh one
  std::string ContextKey{};                       // chat + message version key
  std::shared_ptr<TodoState> Todo{};
  std::shared_ptr<BackgroundTasks> Tasks{};
  std::shared_ptr<PermissionGrants> Grants{};
  std::shared_ptr<ReviewSession> Review{};
  std::vector<core::Json> toolSet{};  // when not empty, replaces the request's tool list
  PanelToolHandler Computer{};
  PanelToolHandler Terminal{};
  PanelToolHandler Browser{};
  PanelToolHandler Phone{};
  PanelToolHandler Packages{};
  PanelToolHandler ProjectTools{};
  std::function<core::Result<std::vector<ChatItem>>(const core::Context&)> Recall{};
  std::string Provider{};  // openai, compatible, openrouter, vllm, claudecode
  std::string BaseURL{};
  std::string APIKey{};    // not persisted
  // Not persisted: the service's own base address for provider "openai"
  // (the ChatGPT backend, set by openAIConfig) and "openrouter" (set by the
  // model listings), both from the App's account services; empty: the
  // built-in address.
  std::string BackendBase{};
  std::string Model{};
  std::string Workspace{};
  // Not persisted: the program's data folder, whose files no edit changes
  // without review.
  std::string DataDir{};
  std::string Session{};
  long long SessionMark = 0;
  std::optional<RunIdentity> RanWith{};
  std::string HandoffSummary{};   // not persisted
  bool HandoffApplied = false;  // not persisted
  std::function<bool(std::string_view tool)> ToolAllowed{};  // optional filter
  std::shared_ptr<CapabilitySignal> CapabilitiesChanged{};   // optional
};

// ---------------------------------------------------------------------------
// Values of live events.

struct Activity {
  std::string State{};  // wait, think, call, compact, background (write: internal only)
  std::string Tool{};
  std::string Detail{};
  bool operator==(const Activity&) const = default;
};

// The Claude subscription's utilisation of its five-hour and seven-day windows.
struct PlanUsage {
  double FiveHour = 0;
  double Week = 0;
  bool operator==(const PlanUsage&) const = default;
};

struct QuestionOption {
  std::string Label{};
  std::string Description{};
  bool operator==(const QuestionOption&) const = default;
};

struct Question {
  std::string ID{};
  std::string Header{};
  std::string Question{};
  std::vector<QuestionOption> Options{};
  bool operator==(const agent::Question&) const = default;
};

// The value of a "question" event.
struct QuestionRequest {
  std::string ID{};
  std::vector<agent::Question> Questions{};
  bool operator==(const QuestionRequest&) const = default;
};

// The caller's two hooks into a running turn; called only from the run's
// own task. An unset function counts as "nothing waiting".
struct Inbox {
  // The messages steered in since the last call (the list is emptied).
  std::function<std::vector<Message>()> Steer{};
  // The first queued message, removed from the queue; nullopt when empty.
  std::function<std::optional<Message>()> Next{};
};

// The value of a "history" event: the whole history without the system
// message, shared so that queued or recorded events need no further copy.
using History = std::shared_ptr<const std::vector<Message>>;

// A plain dictionary of texts: the value of an "approval" event (keys id,
// title and preview).
using TextMap = std::map<std::string, std::string>;

// Every event value. Which alternative a kind carries:
//   none (monostate): message_end, cache, todo, session_synced
//   std::string:      delta, note, notice, context_note, session
//   long long:        usage
//   Activity:         activity
//   Message:          injected
//   History:          history
//   ToolOutcome:      tool, tool_exec, tool_result
//   TextMap:          approval
//   QuestionRequest:  question
//   PlanUsage:        plan
using EventValue = std::variant<std::monostate, std::string, long long, Activity, Message, History,
                                ToolOutcome, TextMap, QuestionRequest, PlanUsage>;

// Reports one event. Calls are synchronous; an emitter handed to a run may be
// called from several tasks at once (the Claude Code runner's tool server),
// so callers queue events under a lock of their own.
using Emitter = std::function<void(std::string_view kind, const EventValue& value)>;

// One recorded event (kind and value), for replaying later in order.
struct Event {
  std::string kind{};
  EventValue value{};
};

// ---------------------------------------------------------------------------
// JSON forms. to_json writes the persisted form; DecodeJSON reads it with
// keys in any letter case, unknown keys ignored, and fails with a sentence
// naming the first member of the wrong type (it never throws).

void to_json(core::OrderedJson& j, const ToolCall& c);
void to_json(core::OrderedJson& j, const Message& m);
void to_json(core::OrderedJson& j, const ChatItem& c);
void to_json(core::OrderedJson& j, const RunIdentity& r);
void to_json(core::OrderedJson& j, const ModelPreferences& p);
void to_json(core::OrderedJson& j, const Connection& c);
// The persisted fields only, in order; provider, baseURL, model and
// workspace are always present.
void to_json(core::OrderedJson& j, const Config& c);
void to_json(core::OrderedJson& j, const QuestionOption& o);
void to_json(core::OrderedJson& j, const agent::Question& q);
void to_json(core::OrderedJson& j, const QuestionRequest& r);

core::Status DecodeJSON(const core::Json& j, ToolCall& out);
core::Status DecodeJSON(const core::Json& j, Message& out);
core::Status DecodeJSON(const core::Json& j, std::vector<Message>& out);
core::Status DecodeJSON(const core::Json& j, ChatItem& out);
core::Status DecodeJSON(const core::Json& j, std::vector<ChatItem>& out);
core::Status DecodeJSON(const core::Json& j, RunIdentity& out);
core::Status DecodeJSON(const core::Json& j, ModelPreferences& out);
core::Status DecodeJSON(const core::Json& j, Connection& out);
core::Status DecodeJSON(const core::Json& j, Config& out);

// How the records write and read their members through member tables
// (core/record_json.h): dictionaries keep their keys sorted, raw Responses
// items are written as their exact texts, nested records and lists of them
// are read by their own DecodeJSON.
struct RecordCodec {
  template <class T>
  static core::OrderedJson encode(const T& v) {
    return core::OrderedJson(v);
  }
  static core::OrderedJson encode(const std::vector<RawItem>& items);

  static core::Status read(const core::Json& j, std::string_view key, std::string& out);
  static core::Status read(const core::Json& j, std::string_view key, bool& out);
  static core::Status read(const core::Json& j, std::string_view key, long long& out);
  static core::Status read(const core::Json& j, std::string_view key, core::Json& out);  // a dictionary
  static core::Status read(const core::Json& j, std::string_view key, std::vector<std::string>& out);
  static core::Status read(const core::Json& j, std::string_view key, std::vector<core::ImagePart>& out);
  static core::Status read(const core::Json& j, std::string_view key, std::vector<core::Json>& out);  // objects
  static core::Status read(const core::Json& j, std::string_view key, std::vector<RawItem>& out);
  static core::Status read(const core::Json& j, std::string_view key, std::map<std::string, ModelPreferences>& out);

  template <class T>
  static core::Status read(const core::Json& j, std::string_view key, std::optional<T>& out) {
    const core::Json* v = core::Field(j, key);
    if (v == nullptr || v->is_null()) return {};
    T value{};
    if (auto s = read(j, key, value); !s) return s;
    out = std::move(value);
    return {};
  }
  template <class T>
  static core::Status read(const core::Json& j, std::string_view key, std::vector<T>& out) {
    const core::Json* v = core::Field(j, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_array()) return core::Unexpected(typeError(key, "a list"));
    out.clear();
    for (const core::Json& e : *v) {
      T item{};
      if (auto s = DecodeJSON(e, item); !s) return s;
      out.push_back(std::move(item));
    }
    return {};
  }
  template <class T>
    requires std::is_class_v<T>
  static core::Status read(const core::Json& j, std::string_view key, T& out) {
    const core::Json* v = core::Field(j, key);
    if (v == nullptr || v->is_null()) return {};
    return DecodeJSON(*v, out);
  }

  // "Field <key> must be <want>".
  static core::Error typeError(std::string_view key, std::string_view want);
  // "A <what> must be a JSON object".
  static core::Error notObject(std::string_view what);
};

// Writes a record from its member table.
template <class T, class... Members>
void EncodeMembers(core::OrderedJson& j, const T& v, const std::tuple<Members...>& members) {
  core::WriteMembers<RecordCodec>(j, v, members);
}

// Reads a record from its member table into its defaults; `what` names the
// record when `j` is not an object.
template <class T, class... Members>
core::Status DecodeMembers(const core::Json& j, T& out, std::string_view what, const std::tuple<Members...>& members) {
  if (!j.is_object()) return core::Unexpected(RecordCodec::notObject(what));
  out = T{};
  return core::ReadMembers<RecordCodec>(j, out, members);
}

}  // namespace corvel::agent
