// The Claude Code program as the engine's peer: how the `claude` child is
// started, the JSON lines written to it and read from it (stream-json with
// its control protocol), its model list, and the translation of its own
// tool calls into the engine's tool vocabulary for transcripts and approvals.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/process.h"

namespace corvel::agent {

class App;

// Claude Code names the engine's tools with this prefix (the MCP server is
// registered as "corvel_todo").
inline constexpr std::string_view claudeToolPrefix = "mcp__corvel_todo__";
inline constexpr std::string_view claudeMCPServerName = "corvel_todo";

// --- Records read from the child --------------------------------------------

struct claudeModel {
  std::string Value{};
  std::string DisplayName{};
  std::string Description{};
  std::vector<std::string> Efforts{};
  bool operator==(const claudeModel&) const = default;
};

struct claudeBlock {
  std::string Type{};
  std::string Text{};
  std::string ID{};
  std::string Name{};
  core::Json Input{};  // tool arguments
  std::string ToolUseID{};
  core::Json Content{};  // result: a JSON text or a list of blocks
  bool IsError = false;
};

struct claudeStreamEvent {
  std::string Type{};
  long long Index = 0;
  struct {
    std::string Type, ID, Name;
  } ContentBlock{};
  struct {
    std::string Type, Text, PartialJSON;
  } Delta{};
};

struct claudeMessage {
  core::Json Content{};  // list of claudeBlock
  long long Input = 0;
  long long CacheCreation = 0;
  long long CacheRead = 0;
};

struct claudeControlRequest {
  std::string Subtype{};
  std::string ToolName{};
  core::Json Input{};
};

struct claudeRateLimit {
  std::string Status{};
  bool IsUsingOverage = false;
  std::map<std::string, double> Windows{};  // window name → utilization
};

// One line of the child's output.
struct claudeEvent {
  std::string Type{};
  std::string Subtype{};
  std::string SessionID{};
  std::optional<std::string> Parent{};  // parent_tool_use_id, when not null
  std::string APIKeySource{};
  std::string Status{};
  std::vector<std::string> Tasks{};  // descriptions of the background tasks
  std::optional<claudeStreamEvent> Event{};
  std::optional<claudeMessage> Message{};
  core::Json ToolUseResult{};
  std::string RequestID{};
  std::optional<claudeControlRequest> Request{};
  std::optional<std::vector<claudeModel>> Models{};  // response.response.models, when a response is present
  std::optional<claudeRateLimit> RateLimit{};
  bool IsError = false;
  std::string Result{};
  long long QueuedTurns = 0;
  std::map<std::string, long long> ModelUsage{};  // model → context window
};

// Decodes one output line; keys match in any letter case, unknown keys are
// ignored. Fails when the line is not a JSON object of that form.
core::Result<claudeEvent> decodeClaudeEvent(std::string_view line);
// The blocks of a message content; an undecodable content gives none.
std::vector<claudeBlock> claudeBlocks(const core::Json& content);

// --- The child ---------------------------------------------------------------

// A prepared `claude` child bound to a context: when the context ends, the
// child's process group gets SIGINT, and a child still running 3 s later
// has its whole tree killed.
class claudeChild {
 public:
  claudeChild(const core::Context& ctx, std::string program, std::vector<std::string> args,
              std::vector<std::string> env, std::string dir);
  ~claudeChild();
  claudeChild(const claudeChild&) = delete;
  claudeChild& operator=(const claudeChild&) = delete;

  // The command as prepared; the caller sets its sinks and input before Start.
  platform::Command& Cmd() { return cmd_; }
  // Starts the child and the watch on the context.
  core::Status Start();
  // Waits for the child to exit; the watch ends with it.
  core::Result<platform::ExitStatus> Wait();
  // The program's path followed by the arguments.
  const std::vector<std::string>& Args() const { return cmd_.args; }

 private:
  void watch(std::stop_token own);

  core::Context ctx_;
  platform::Command cmd_;
  std::jthread watcher_;
};

// The prepared `claude` child: the program found on PATH, the stream-json
// arguments, the caller's extra arguments and (launcher mode) the flags
// that keep Claude Code to the engine's tools; the environment without the
// variables that would bill an API key. "Claude Code is not installed: no
// claude command was found" when there is no `claude` on PATH.
core::Result<std::unique_ptr<claudeChild>> claudeCommand(const core::Context& ctx, std::string_view dir,
                                                         const std::vector<std::string>& extra);

// The arguments and environment of claudeCommand for a given program
// environment (entries "NAME=value") and launcher mode.
std::vector<std::string> claudeArgs(const std::vector<std::string>& extra, bool launcher);
std::vector<std::string> claudeEnvironment(const std::vector<std::string>& environ, bool launcher);

// The models the signed-in Claude Code offers (one short-lived child).
core::Result<std::vector<claudeModel>> claudeModels(const core::Context& ctx);

// --- Lines written to the child -------------------------------------------------

// The user-message line (no line feed): prefix + the message's text, then
// its images.
std::string claudePrompt(std::string_view prefix, const Message& m);
// The initialize request.
inline constexpr std::string_view claudeInitializeRequest =
    R"({"type":"control_request","request_id":"corvel-init","request":{"subtype":"initialize"}})";
// The request that makes Claude Code list the engine's tools again.
std::string claudeReconnectRequest();
// The answer to a permission request: allow with the input unchanged, or deny.
std::string claudePermissionResponse(std::string_view request_id, bool allow, const core::Json& input);

// --- Translations -----------------------------------------------------------------

// The engine's tool name and JSON arguments for a Claude Code tool call.
std::pair<std::string, std::string> claudeTool(std::string_view workspace, std::string_view name,
                                               const core::Json& input);
// The target shown while a call's arguments stream in.
std::string claudeTarget(std::string_view workspace, std::string_view partial);
// A unified diff of a file edit from its structured result, or "".
std::string claudeDiff(std::string_view path, const core::Json& result);
// The text of a tool result's content.
std::string claudeText(const core::Json& content);
// The images a tool result's content carries.
std::vector<core::ImagePart> claudeBrowserImages(const core::Json& content);
// Title and preview of the approval request for a permission prompt.
std::pair<std::string, std::string> claudeApproval(std::string_view workspace, std::string_view name,
                                                   const core::Json& input);
// The plain-text transcript of the items.
std::string itemsText(const std::vector<ChatItem>& items);

// --- The run --------------------------------------------------------------------

// One user turn of a Claude Code chat, run through the child to its end.
core::Status runClaudeCode(App& app, const core::Context& ctx, Config cfg, std::vector<Message> history,
                           Inbox inbox, const Emitter& emit);

// The extra arguments of a run: options and the paths of the files that
// carry the rest (the MCP configuration, the permission settings and the
// text appended to the system prompt); an empty path leaves its option out.
std::vector<std::string> claudeRunArgs(const Config& cfg, std::string_view mcp_config,
                                       std::string_view system_prompt_file, std::string_view settings_file = {});
// The settings a run starts with: permission rules that deny Claude Code's
// own tools every credential file of corvel (reading and writing) and
// writing into the program's own folders (`programPaths`).
std::string claudePermissionSettings(std::string_view dataDir);
// The text appended to Claude Code's system prompt for this run.
std::string claudeSystemPrompt(const Config& cfg);
// The text sent before the first prompt of a run: the earlier conversation,
// a handoff summary or what happened since the session was last in step.
std::string claudePrefix(const core::Context& ctx, const Config& cfg, const std::vector<Message>& history);

}  // namespace corvel::agent
