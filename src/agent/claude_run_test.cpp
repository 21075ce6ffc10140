// Claude Code runs against the test kit's fake `claude` program, a real
// child process that replays a scenario in stream-json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/app.h"
#include "agent/terminal_tools.h"
#include "agent/capability_signal.h"
#include "agent/claude_code.h"
#include "agent/test_support.h"
#include "agent/todo_state.h"
#include "core/json.h"
#include "kit/event_log.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

using core::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Wraps a record as the scenario step that makes the fake print it as one line of its output.
// Other steps, such as "read", "err" or "exit", are built without it.
Json out(Json record) { return Json{{"out", std::move(record)}}; }
// The key source tells how Claude Code is signed in. "none" lets a run go on, while a named key
// such as ANTHROPIC_API_KEY ends it, as the first case of FatalRecordsEndTheRun shows.
Json init(const std::string& session, const std::string& keySource = "none") {
  return out({{"type", "system"}, {"subtype", "init"}, {"session_id", session}, {"apiKeySource", keySource}});
}
Json stream(Json event) { return out({{"type", "stream_event"}, {"event", std::move(event)}}); }
// The usage stays an empty object unless a test checks token counts, so most replies here carry
// none.
Json assistant(Json content, Json usage = Json::object()) {
  return out({{"type", "assistant"}, {"message", {{"content", std::move(content)}, {"usage", std::move(usage)}}}});
}
// The content of a message is a list of blocks, so even a single text is wrapped in an array.
Json text(const std::string& t) { return Json::array({{{"type", "text"}, {"text", t}}}); }
Json toolUse(const std::string& id, const std::string& name, Json input) {
  return Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}}});
}
// The id ties the result to the tool_use block with the same id. A result whose id was never
// announced must not reach the history.
Json toolResult(const std::string& id, Json content, bool isError = false) {
  return out({{"type", "user"},
              {"message",
               {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)},
                                          {"is_error", isError}}})}}}});
}
// The subtype follows isError. It matters when a failed result has an empty text, because the
// run's error message then names the subtype instead.
Json result(bool isError = false, const std::string& text = "") {
  return out({{"type", "result"}, {"subtype", isError ? "error_during_execution" : "success"}, {"is_error", isError},
              {"result", text}, {"modelUsage", {{"claude-test", {{"contextWindow", 123456}}}}}});
}
// Step at which the fake takes a line of the given type from its input. The steps after it are not
// played before that, so it also fixes the order between the run and the child.
Json readLine(const std::string& type) { return Json{{"read", type}}; }

class ClaudeRunTest : public ::testing::Test {
 protected:
  // Sets the steps for the next child. A test may call it again between runs; when it then counts
  // records, it removes record.jsonl first so that lines of the earlier child cannot be counted.
  void Scenario(const Json& steps) { claude_.Scenario(steps); }
  std::vector<Json> Record() const { return claude_.Record(); }
  // The input lines of a type that the fake read.
  std::vector<Json> Read(const std::string& type) const {
    // A record keeps each input line as the raw string under "stdin", hence the second parse.
    // Records without that key, such as the start line, are skipped, and the order of arrival is
    // kept.
    std::vector<Json> got;
    for (const Json& r : Record()) {
      if (!r.contains("stdin")) continue;
      Json line = Json::parse(r["stdin"].get<std::string>());
      if (line.value("type", "") == type) got.push_back(line);
    }
    return got;
  }
  // Looks only for the presence of a key, whatever its value. It serves for marks such as "eof"
  // and "interrupted", which the fake leaves when its input ends or when it is interrupted.
  bool Recorded(const std::string& key) const {
    for (const Json& r : Record()) {
      if (r.contains(key)) return true;
    }
    return false;
  }

  Config Cfg() {
    Config cfg{.ApprovalMode = "approval", .Provider = "claudecode", .Model = "claude-test", .Workspace = ws_.path()};
    cfg.ConnectionID = "cc";
    return cfg;
  }
  // An emitter that records and answers approvals with `allow`.
  Emitter Approving(bool allow) { return answeringUser(app_, log_, allow); }
  // Each run starts from the one message "Do it", which is therefore entry 0 of the history; what
  // the child adds starts at entry 1. All runs of a test share ctx_, so once it is canceled, later
  // runs in that test are canceled too.
  core::Status Run(Config cfg, const Emitter& emit, Inbox inbox = {}) {
    return app_.Run(ctx_, std::move(cfg), {Message{.Role = "user", .Content = "Do it"}}, std::move(inbox), emit);
  }
  // Each history event replaces the one before, so the last one counts. The result is null when
  // none was emitted, so check it before dereferencing. It reads log_ only; tests with a log of
  // their own must search that one themselves.
  History LastHistory() const {
    History last;
    for (const Event& e : log_.Events()) {
      if (e.kind == "history") last = std::get<History>(e.value);
    }
    return last;
  }

  App app_;
  core::Context ctx_ = core::Context().WithCancel();
  // Must be declared before claude_, which is built from it. Members are destroyed in reverse
  // order, so the folder also outlives the fake. The fake's record.jsonl lies here, apart from the
  // workspace.
  testkit::TempDir tmp_;
  testkit::TempDir ws_;
  testkit::EventLog log_;
  FakeClaude claude_{tmp_};
};

TEST_F(ClaudeRunTest, AWholeTurnWithToolsPermissionSteeringAndIdleClose) {
  // The order matters: both tool uses are announced before either result. The MCP call answers
  // toolu_1 and the later tool_result answers toolu_2, while toolu_never belongs to no call. The
  // run has to pair them by id, not by position.
  Scenario(Json::array({
      readLine("user"),
      init("sess-1"),
      stream({{"type", "message_start"}}),
      stream({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}}),
      stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "Hel"}}}}),
      stream({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "lo"}}}}),
      assistant(text("Hello"), {{"input_tokens", 10}, {"cache_read_input_tokens", 5}}),
      stream({{"type", "content_block_start"},
              {"index", 1},
              {"content_block", {{"type", "tool_use"}, {"id", "toolu_2"}, {"name", "Bash"}}}}),
      stream({{"type", "content_block_delta"},
              {"index", 1},
              {"delta", {{"type", "input_json_delta"}, {"partial_json", R"({"command":"ls -a"})"}}}}),
      assistant(toolUse("toolu_1", "mcp__corvel_todo__update_todo", {{"add", Json::array({"Step"})}})),
      assistant(toolUse("toolu_2", "Bash", {{"command", "ls -a"}})),
      out({{"type", "control_request"},
           {"request_id", "req-1"},
           {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Bash"}, {"input", {{"command", "ls -a"}}}}}}),
      readLine("control_response"),
      Json{{"mcp", {{"method", "tools/call"}, {"params", {{"name", "update_todo"}, {"arguments", {{"add", Json::array({"Step"})}}}}}}},
           {"tool_use_id", "toolu_1"}},
      toolResult("toolu_2", "file.txt"),
      toolResult("toolu_never", "ignored"),
      out({{"type", "rate_limit_event"},
           {"rate_limit_info",
            {{"status", "allowed"},
             {"isUsingOverage", false},
             {"unifiedWindows", {{"five_hour", {{"utilization", 0.25}}}, {"seven_day", {{"utilization", 0.5}}}}}}}}),
      result(),
      readLine("user"),
      assistant(text("Steered reply")),
      result(),
      Json{{"read_eof", true}},
  }));
  Config cfg = Cfg();
  cfg.Todo = std::make_shared<TodoState>();
  // The steered message arrives while Claude Code is idle: on the second
  // look after the first result.
  std::atomic<int> looks{0};
  // Set by the first history event, which comes with the first result. Until then Steer returns
  // nothing and does not count its looks.
  std::atomic<bool> resulted{false};
  Emitter approving = Approving(true);
  Emitter emit = [&](std::string_view kind, const EventValue& v) {
    if (kind == "history") resulted = true;
    approving(kind, v);
  };
  Inbox inbox;
  inbox.Steer = [&]() -> std::vector<Message> {
    // The short circuit keeps looks at 0 until the first result. After it, look 1 gives nothing,
    // look 2 gives the message, and look 3 and later give nothing again, so it is sent exactly
    // once.
    if (!resulted || ++looks != 2) return {};
    return {Message{.Role = "user", .Content = "Also this"}};
  };
  ::setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
  ::setenv("CLAUDE_CODE_ENTRYPOINT", "x", 1);
  // Both variables are set in this process around the run so that the child would inherit them if
  // they were not filtered. They are unset before the first ASSERT, which could leave the test
  // early and leak them into the next one.
  auto st = Run(cfg, emit, inbox);
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
  ASSERT_TRUE(st) << st.error().Message() << "\n" << claude_.RecordText();

  // Deltas are not sent twice; the complete text without streaming is sent once.
  EXPECT_EQ(log_.Texts("delta"), (std::vector<std::string>{"Hel", "lo", "Steered reply"}));
  EXPECT_EQ(log_.Texts("session"), (std::vector<std::string>{"sess-1"}));

  // Every tool use enters the history together with its result.
  History h = LastHistory();
  // Stops here on a null history, since the checks below dereference it.
  ASSERT_TRUE(h);
  std::vector<std::string> roles;
  for (const Message& m : *h) roles.push_back(m.Role);
  // Each assistant entry with a tool call is followed directly by its tool entry, although the
  // child announced both calls before any result. The steered message stands between the last tool
  // result and the second reply.
  EXPECT_THAT(roles, ElementsAre("user", "assistant", "assistant", "tool", "assistant", "tool", "user", "assistant"));
  EXPECT_EQ((*h)[1].Content, "Hello");
  // The usage adds the tokens read from the cache to the fresh input: 10 + 5 = 15.
  EXPECT_EQ((*h)[1].Usage, 15);
  EXPECT_EQ((*h)[2].ToolCalls.at(0).ID, "toolu_1");
  // The history uses the program's own tool names: the prefix mcp__corvel_todo__ is dropped here,
  // and Bash becomes "shell" below.
  EXPECT_EQ((*h)[2].ToolCalls.at(0).Function.Name, "update_todo");
  EXPECT_EQ((*h)[3].ToolCallID, "toolu_1");
  // The scenario has no tool_result for toolu_1, so this content comes from the MCP call that the
  // fake made with that id.
  EXPECT_THAT((*h)[3].Content, HasSubstr("Step"));
  EXPECT_EQ((*h)[4].ToolCalls.at(0).Function, (ToolFunction{"shell", R"({"command":"ls -a"})"}));
  EXPECT_EQ((*h)[5].Content, "file.txt");
  EXPECT_EQ((*h)[6].Content, "Also this");
  EXPECT_THAT(cfg.Todo->MarshalJSON(), HasSubstr("Step"));

  // The permission prompt became an approval and then the answer line.
  std::vector<Event> events = log_.Events();
  auto approval = std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == "approval"; });
  ASSERT_NE(approval, events.end());
  EXPECT_EQ(std::get<TextMap>(approval->value).at("title"), "Run command?");
  std::vector<Json> answers = Read("control_response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["response"]["request_id"], "req-1");
  // An allowed call must carry the input back. It is returned unchanged, so the command that runs
  // is the one the user was shown.
  EXPECT_EQ(answers[0]["response"]["response"],
            (Json{{"behavior", "allow"}, {"updatedInput", {{"command", "ls -a"}}}}));

  std::vector<std::string> kinds = log_.Kinds();
  EXPECT_THAT(kinds, Contains("todo"));
  EXPECT_THAT(kinds, Contains("injected"));
  // This event closes a run that ended in order. The tests for fatal records and for stopping
  // check that it is missing there.
  EXPECT_EQ(kinds.back(), "session_synced");
  PlanUsage plan;
  for (const Event& e : events) {
    if (e.kind == "plan") plan = std::get<PlanUsage>(e.value);
  }
  // The two values are the shares used of the five-hour and the seven-day window, in that order,
  // as the rate_limit_event gave them.
  EXPECT_EQ(plan, (PlanUsage{0.25, 0.5}));
  std::vector<Activity> acts = log_.Activities();
  ASSERT_FALSE(acts.empty());
  EXPECT_EQ(acts.front().State, "wait");
  EXPECT_THAT(acts, Contains(Activity{.State = "think"}));
  EXPECT_THAT(acts, Contains(Activity{.State = "call", .Tool = "shell", .Detail = "ls -a"}));

  // The input was closed once Claude Code was idle; the child's start line
  // shows its arguments and its filtered environment.
  EXPECT_TRUE(Recorded("eof"));
  // The first record is the start line, which the fake writes with its arguments, folder,
  // environment and the content of the MCP configuration. That content has to come from the
  // record, since the file is gone by now.
  Json start = Record().at(0);
  std::vector<std::string> args = start["args"];
  EXPECT_THAT(args, Contains("--mcp-config"));
  EXPECT_THAT(args, Not(Contains("--resume")));
  EXPECT_EQ(start["cwd"], ws_.path());
  std::vector<std::string> env = start["env"];
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("ANTHROPIC_API_KEY=") || e.starts_with("CLAUDE_CODE_")) << e;
  }
  // The MCP configuration is gone after the run.
  Json mcp = Json::parse(start["mcp_config"].get<std::string>());
  // The path is the argument right after the flag: with the flag at position 3, it is args[4].
  std::string path = args[std::find(args.begin(), args.end(), "--mcp-config") - args.begin() + 1];
  EXPECT_FALSE(std::filesystem::exists(path));
  // The server's key is also the middle part of the tool names, as in
  // mcp__corvel_todo__update_todo, so the two must change together.
  EXPECT_EQ(mcp["mcpServers"]["corvel_todo"]["type"], "http");
}

// The user's own texts reach Claude Code in a file only this user can
// read, never on a command line: no process's command line holds them while
// the chat runs, and the file is gone after it. The run also starts with
// rules that deny Claude Code's own tools the program's credential files.
TEST_F(ClaudeRunTest, TheUsersTextsStayOffEveryCommandLine) {
  testkit::TempDir home;
  // Moves the program's configuration folder into the temporary home, so the deny rules below have
  // known paths and the test does not depend on the real user's files.
  testkit::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").c_str());
  testkit::ScopedEnv claudeDir("CLAUDE_CONFIG_DIR", (home / "claude").c_str());
  const std::string data = home / "data";
  std::filesystem::create_directories(data);
  // The folder has to exist because std::filesystem::canonical, used below for the expected rules,
  // throws on a missing path.
  std::filesystem::create_directories(home / "config");
  ws_.Write("AGENTS.md", "Project rule: PRIVATE-PROJECT-RULE-4711\n");
  Config cfg = Cfg();
  cfg.DataDir = data;
  cfg.UserInstructions = "PRIVATE-PREFERENCE-4711";
  cfg.Todo = std::make_shared<TodoState>(
      std::vector<TodoItem>{{.ID = "a1b2c3d4e5f6", .Text = "PRIVATE-TODO-4711", .Status = "in_progress"}});
  // The command lines are collected after the user's message was read and before any answer, so
  // the child is certainly running at that moment.
  Scenario(Json::array({readLine("user"), Json{{"cmdlines", true}}, init("s"), assistant(text("ok")), result(),
                        Json{{"read_eof", true}}}));
  auto st = Run(cfg, log_.Emitter());
  ASSERT_TRUE(st) << st.error().Message() << "\n" << claude_.RecordText();

  Json start = Record().at(0);
  std::vector<std::string> cmdlines;
  for (const Json& r : Record()) {
    if (r.contains("cmdlines")) cmdlines = r["cmdlines"].get<std::vector<std::string>>();
  }
  // An empty list would let the loop below pass without having checked anything.
  ASSERT_FALSE(cmdlines.empty());
  // The fake itself is among them: the reader saw the running child.
  EXPECT_THAT(cmdlines, Contains(HasSubstr("--append-system-prompt-file")));
  for (const std::string& line : cmdlines) {
    for (const char* text : {"PRIVATE-PREFERENCE-4711", "PRIVATE-PROJECT-RULE-4711", "PRIVATE-TODO-4711"}) {
      EXPECT_THAT(line, Not(HasSubstr(text)));
    }
  }
  // The fake recorded the prompt's text and file modes while it ran. The markers must all be in
  // the text, which shows that they stay off the command lines without being lost.
  const std::string prompt = start.value("append_system_prompt", "");
  EXPECT_THAT(prompt, HasSubstr("PRIVATE-PREFERENCE-4711"));
  EXPECT_THAT(prompt, HasSubstr("PRIVATE-PROJECT-RULE-4711"));
  EXPECT_THAT(prompt, HasSubstr("PRIVATE-TODO-4711"));
  // The modes are octal: 0600 lets only the owner read and write the file, 0700 lets only the
  // owner enter its folder. A missing field reads as 0 and fails the check.
  EXPECT_EQ(start.value("append_system_prompt_mode", 0), 0600);
  EXPECT_EQ(start.value("append_system_prompt_folder_mode", 0), 0700);
  std::vector<std::string> args = start["args"];
  const auto file = std::find(args.begin(), args.end(), "--append-system-prompt-file");
  ASSERT_NE(file, args.end());
  EXPECT_FALSE(std::filesystem::exists(*(file + 1)));

  Json settings = Json::parse(start.value("settings", "{}"));
  std::vector<std::string> deny = settings["permissions"]["deny"];
  // The rules hold resolved paths, so the expected ones are resolved too; a temporary folder
  // reached through a symbolic link would otherwise not match.
  const std::string own = std::filesystem::canonical(home / "config").string() + "/corvel";
  // The path already starts with a slash and the rule adds another: /tmp/h/config/corvel gives
  // Read(//tmp/h/config/corvel/openai.json). Claude Code takes the double slash as an absolute
  // path. The patterns with a star cover files whose full names are not known beforehand.
  for (const std::string& rule :
       {"Read(/" + own + "/openai.json)", "Read(/" + own + "/openai-*.json)", "Edit(/" + own + "/secret.key)",
        "Read(/" + own + "/remote/server.key)", "Read(/" + std::filesystem::canonical(data).string() + "/config.json)",
        "Read(/" + own + "/remote-server.json)", "Read(/" + own + "/.openai.json-*)", "Edit(/" + own + "/**)"}) {
    EXPECT_THAT(deny, Contains(rule));
  }
  EXPECT_THAT(deny, Contains(HasSubstr("claude/.credentials.json)")));
}

// A refusal ends only the one tool call. The child gets the deny answer, goes on with its reply,
// and the run succeeds.
TEST_F(ClaudeRunTest, DeniedPermissionAnswersDeny) {
  Scenario(Json::array({
      readLine("user"),
      init("s"),
      out({{"type", "control_request"},
           {"request_id", "req-9"},
           {"request", {{"subtype", "can_use_tool"}, {"tool_name", "Write"},
                        {"input", {{"file_path", ws_ / "a.txt"}, {"content", "x"}}}}}}),
      readLine("control_response"),
      assistant(text("ok")),
      result(),
      Json{{"read_eof", true}},
  }));
  ASSERT_TRUE(Run(Cfg(), Approving(false)));
  std::vector<Json> answers = Read("control_response");
  ASSERT_EQ(answers.size(), 1u);
  // The message goes to Claude Code along with the refusal, so the model learns that the user
  // decided this.
  EXPECT_EQ(answers[0]["response"]["response"],
            (Json{{"behavior", "deny"}, {"message", "The user denied this action."}}));
}

TEST_F(ClaudeRunTest, FatalRecordsEndTheRun) {
  struct Case {
    std::string name;
    Json record;
    std::string error;
    // Whether a session event is expected before the failure. Only the API key case sends an init
    // record, and its session is reported even though the run then stops.
    bool session;
  };
  const std::vector<Case> cases = {
      {"api key", init("s-key", "ANTHROPIC_API_KEY"),
       "Claude Code is not using your subscription here (credentials: ANTHROPIC_API_KEY). corvel stopped before "
       "anything was billed to an API key.",
       true},
      {"extra usage",
       out({{"type", "rate_limit_event"},
            {"rate_limit_info", {{"isUsingOverage", true}, {"unifiedWindows", {{"five_hour", {{"utilization", 1.0}}}}}}}}),
       "Claude Code started drawing on extra usage, beyond your plan's limits. corvel stopped the task.", false},
      {"failed result", result(true, "Prompt is too long"), "Prompt is too long", false},
      {"failed result without text", result(true), "Claude Code ended the turn with an error (error_during_execution)",
       false},
  };
  // After the record the child ignores the interrupt and sleeps for 60 seconds, so a run that
  // waited for it to end by itself would hang here for that long in each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own log: the session event of the first case would otherwise fail the
    // check in the later ones.
    testkit::EventLog log;
    std::filesystem::remove(tmp_ / "record.jsonl");
    // The child would wait for more input; it is killed instead.
    Scenario(Json::array({readLine("user"), c.record, Json{{"ignore_sigint", true}}, Json{{"sleep_ms", 60000}}}));
    auto st = Run(Cfg(), log.Emitter());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    std::vector<std::string> kinds = log.Kinds();
    EXPECT_THAT(kinds, Not(Contains("session_synced")));
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), "session") != kinds.end(), c.session);
  }
}

// A child that gives no answer makes the run fail. The error is the first line of its error
// output, so "second" is dropped, or a general sentence when it wrote nothing.
TEST_F(ClaudeRunTest, ChildThatEndsWithoutAnsweringGivesItsFirstErrorLine) {
  Scenario(Json::array({readLine("user"), Json{{"err", "fatal: not signed in\nsecond"}}, Json{{"exit", 1}}}));
  auto st = Run(Cfg(), log_.Emitter());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "fatal: not signed in");

  // A separate log, so that the session_synced checked below can only come from this second run.
  testkit::EventLog silent;
  Scenario(Json::array({readLine("user")}));
  auto quiet = Run(Cfg(), silent.Emitter());
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message(), "Claude Code stopped without answering");
  EXPECT_THAT(silent.Kinds(), Contains("session_synced"));
}

TEST_F(ClaudeRunTest, AnAnsweredTurnStandsWhateverTheExitStatus) {
  // With and without a closing result: what Claude Code answered is the
  // turn's outcome, not how the program ended afterwards.
  for (bool withResult : {true, false}) {
    SCOPED_TRACE(withResult ? "result" : "no result");
    testkit::EventLog log;
    // The child ends with an error line and status 1, much as in the test above. The difference is
    // the answer "done" before it, which turns the same ending into a success.
    Json steps = Json::array({readLine("user"), assistant(text("done"))});
    if (withResult) steps.push_back(result());
    steps.push_back(Json{{"err", "warning: could not save the session\n"}});
    steps.push_back(Json{{"exit", 1}});
    Scenario(steps);
    auto st = Run(Cfg(), log.Emitter());
    ASSERT_TRUE(st) << st.error().Message();
    History last;
    for (const Event& e : log.Events()) {
      if (e.kind == "history") last = std::get<History>(e.value);
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->back().Content, "done");
  }
}

// The init record raises the session event, the emitter then offers the signal, and the run has to
// send a reconnect request. The fake answers only after reading that request, so a signal left
// unnoticed during the turn would leave the child waiting.
TEST_F(ClaudeRunTest, ChangedCapabilitiesMakeClaudeCodeReconnectItsTools) {
  Scenario(Json::array({readLine("user"), init("s"), readLine("control_request"), assistant(text("ok")), result(),
                        Json{{"read_eof", true}}}));
  Config cfg = Cfg();
  auto signal = std::make_shared<CapabilitySignal>();
  cfg.CapabilitiesChanged = signal;
  Emitter rec = log_.Emitter();
  // The phone's tools change while Claude Code works on the turn; a second
  // offer meanwhile adds nothing.
  Emitter emit = [&](std::string_view kind, const EventValue& v) {
    rec(kind, v);
    if (kind == "session") {
      // Offer returns true because nothing was pending yet.
      EXPECT_TRUE(signal->Offer());
    }
  };
  auto st = Run(cfg, emit);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << claude_.RecordText();
  std::vector<Json> requests = Read("control_request");
  ASSERT_EQ(requests.size(), 1u);
  // The server name must be the key under which the MCP configuration lists the program's server.
  EXPECT_EQ(requests[0]["request"], (Json{{"subtype", "mcp_reconnect"}, {"serverName", "corvel_todo"}}));
  EXPECT_FALSE(requests[0].value("request_id", "").empty());
  // The run has already taken the offer, so nothing is left to take. The next Offer then returns
  // true, and the one after it false, because the first is still pending.
  EXPECT_FALSE(signal->Take());
  EXPECT_TRUE(signal->Offer());
  EXPECT_FALSE(signal->Offer());
}

TEST_F(ClaudeRunTest, QueuedTurnsHoldBackTheNextMessage) {
  // A result that announces one more turn queued inside Claude Code. Its count of 1 means that the
  // child is not idle yet, although this turn has ended.
  Json queued = out({{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", ""},
                     {"queued_turn_count", 1}});
  Scenario(Json::array({readLine("user"), assistant(text("one")), queued, assistant(text("two")), result(),
                        readLine("user"), assistant(text("three")), result(), Json{{"read_eof", true}}}));
  std::atomic<int> histories{0};
  // Holds the number of histories at the moment the run first asked for a message. The value -1
  // means not asked yet, and it also makes Next hand out its message only once.
  int historiesAtNext = -1;
  Emitter rec = log_.Emitter();
  Emitter emit = [&](std::string_view kind, const EventValue& v) {
    rec(kind, v);
    if (kind == "history") ++histories;
  };
  Inbox inbox;
  inbox.Next = [&]() -> std::optional<Message> {
    if (historiesAtNext >= 0) return std::nullopt;
    historiesAtNext = histories;
    return Message{.Role = "user", .Content = "queued"};
  };
  auto st = Run(Cfg(), emit, inbox);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << claude_.RecordText();
  // Claude Code still had a turn of its own queued after the first result.
  EXPECT_EQ(historiesAtNext, 2);
  ASSERT_EQ(Read("user").size(), 2u);
  EXPECT_EQ(Read("user")[1]["message"]["content"][0]["text"], "queued");
  EXPECT_EQ(LastHistory()->back().Content, "three");
}

TEST_F(ClaudeRunTest, BackgroundTasksKeepItsInputOpen) {
  // Each such record carries the whole current list, not a change to it, so the empty array later
  // in the scenario means that no task is left.
  auto tasks = [](Json list) {
    return out({{"type", "system"}, {"subtype", "background_tasks_changed"}, {"tasks", std::move(list)}});
  };
  Scenario(Json::array({readLine("user"), tasks(Json::array({{{"description", "npm run dev"}}})),
                        assistant(text("started")), result(), readLine("user"), tasks(Json::array()),
                        assistant(text("stopped it")), result(), Json{{"read_eof", true}}}));
  // The steered message comes well after the idle close (600 ms) would
  // have shut the input of a child without background tasks.
  std::atomic<bool> idle{false};
  std::chrono::steady_clock::time_point idleSince;
  bool sent = false;
  Emitter rec = log_.Emitter();
  Emitter emit = [&](std::string_view kind, const EventValue& v) {
    rec(kind, v);
    // Only the first background activity starts the clock. The time is stored before the flag is
    // set, because Steer reads the time as soon as it sees the flag.
    if (kind == "activity" && std::get<Activity>(v).State == "background" && !idle) {
      idleSince = std::chrono::steady_clock::now();
      idle = true;
    }
  };
  Inbox inbox;
  inbox.Steer = [&]() -> std::vector<Message> {
    // The message goes out once, 1500 ms after the child became idle. That is well past the 600 ms
    // after which the input would be closed, so it arrives only if the running task kept the input
    // open.
    if (!idle || sent || std::chrono::steady_clock::now() - idleSince < std::chrono::milliseconds(1500)) return {};
    sent = true;
    return {Message{.Role = "user", .Content = "stop the server"}};
  };
  auto st = Run(Cfg(), emit, inbox);
  ASSERT_TRUE(st) << st.error().Message() << "\n" << claude_.RecordText();
  EXPECT_THAT(log_.Activities(), Contains(Activity{.State = "background", .Detail = "npm run dev"}));
  EXPECT_EQ(LastHistory()->back().Content, "stopped it");
  // Once the task list is empty and the second result has come, the input is closed as usual.
  EXPECT_TRUE(Recorded("eof"));
}

// The fake waits for a second user line right after the compaction boundary, so the run has to
// send the reminder during the turn, not after its result.
TEST_F(ClaudeRunTest, CompactionSendsTheTodoReminderOnlyWithAList) {
  Json boundary = out({{"type", "system"}, {"subtype", "compact_boundary"}});
  Config cfg = Cfg();
  cfg.Todo = std::make_shared<TodoState>(
      std::vector<TodoItem>{{.ID = "a1b2c3d4e5f6", .Text = "Write the parser", .Status = "in_progress"}});
  Scenario(Json::array({readLine("user"), boundary, readLine("user"), assistant(text("resumed")), result(),
                        Json{{"read_eof", true}}}));
  auto st = Run(cfg, log_.Emitter());
  ASSERT_TRUE(st) << st.error().Message() << "\n" << claude_.RecordText();
  std::vector<Json> prompts = Read("user");
  // The first is "Do it", the second the reminder.
  ASSERT_EQ(prompts.size(), 2u);
  std::string reminder = prompts[1]["message"]["content"][0]["text"];
  EXPECT_THAT(reminder, HasSubstr("[corvel TODO reminder after context compaction]"));
  // The reminder must use the full name under which Claude Code knows the tool, not the short one
  // kept in the history.
  EXPECT_THAT(reminder, HasSubstr("mcp__corvel_todo__update_todo"));
  std::vector<std::string> notes = log_.Texts("context_note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "Context compacted \u00b7 " + todoCurrentStep(cfg));
  History h = LastHistory();
  ASSERT_TRUE(h);
  // The reminder is part of the history, right after the first message, but marked as internal
  // because the user did not write it.
  EXPECT_TRUE((*h)[1].Internal);
  EXPECT_EQ((*h)[1].Content, reminder);

  // Without a TODO list nothing is sent.
  testkit::EventLog plain;
  // Read counts the lines of the whole record, so the two user lines of the first run must be gone
  // before this one is counted.
  std::filesystem::remove(tmp_ / "record.jsonl");
  Scenario(Json::array({readLine("user"), boundary, assistant(text("ok")), result(), Json{{"read_eof", true}}}));
  ASSERT_TRUE(Run(Cfg(), plain.Emitter()));
  EXPECT_EQ(Read("user").size(), 1u);
  EXPECT_TRUE(plain.Texts("context_note").empty());
}

// The decision depends on the input as well as on the tool: listing the terminal's tabs passes,
// closing one is asked. Questions that do reach the user are all refused, so the answer itself
// shows which way a call took.
TEST_F(ClaudeRunTest, PermissionPromptsForItsOwnSafeToolsPassUnasked) {
  struct Case {
    std::string tool;
    Json input;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"mcp__corvel_todo__update_todo", {{"add", Json::array({"x"})}}, false},
      {"mcp__corvel_todo__browser_navigate", {{"url", "http://127.0.0.1/"}}, false},
      {"mcp__corvel_todo__terminal_read", Json::object(), false},
      {"mcp__corvel_todo__terminal_tabs", {{"action", "list"}}, false},
      {"mcp__corvel_todo__terminal_tabs", {{"action", "close"}}, true},
      {"mcp__corvel_todo__terminal_command", {{"command", "ls"}}, true},
      {"mcp__corvel_todo__read_file", {{"path", "a"}}, true},  // only in launcher mode
      {"Bash", {{"command", "ls"}}, true},
  };
  Json steps = Json::array({readLine("user")});
  // Each request is followed by a read of its answer, so the answers arrive in the order of the
  // cases and answers[i] belongs to cases[i].
  for (std::size_t i = 0; i < cases.size(); ++i) {
    steps.push_back(out({{"type", "control_request"},
                         {"request_id", "req-" + std::to_string(i)},
                         {"request", {{"subtype", "can_use_tool"}, {"tool_name", cases[i].tool},
                                      {"input", cases[i].input}}}}));
    steps.push_back(readLine("control_response"));
  }
  for (Json step : {assistant(text("ok")), result(), Json{{"read_eof", true}}}) steps.push_back(step);
  Scenario(steps);
  // The terminal panel says what holds its terminal.
  Config cfg = Cfg();
  // Answers only the question for the program that holds the terminal, here less in /elsewhere.
  // Any other tool fails.
  cfg.Terminal = [](const core::Context&, std::string_view tool, std::string_view) -> core::Result<PanelToolResult> {
    if (tool == kTerminalHolderTool) return PanelToolResult{terminalHolderText({"less", "/elsewhere"})};
    return core::Failure("nothing runs here");
  };
  // Every question is refused, so an allowed answer was never asked.
  ASSERT_TRUE(Run(cfg, Approving(false)));
  std::vector<Json> answers = Read("control_response");
  // Stops on a missing answer, since the loop below indexes both lists together.
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i]["response"]["response"]["behavior"], cases[i].asked ? "deny" : "allow") << cases[i].tool;
  }
  const std::vector<std::string> kinds = log_.Kinds();
  // Counts the questions too: four of the eight cases are asked, so there must be exactly four
  // approvals.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "approval"),
            std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.asked; }));
  // The terminal line's question names the program it is typed to.
  int named = 0;
  for (const Event& e : log_.Events()) {
    if (e.kind != "approval") continue;
    // Adds 1 when the preview starts with the holder's name and folder. Of the four approvals only
    // terminal_command types into the terminal; the Bash case runs the same "ls" but must not
    // carry this line.
    named += std::get<TextMap>(e.value).at("preview").starts_with(
        "Typed to less (the program that holds the terminal), running in /elsewhere\n\n");
  }
  EXPECT_EQ(named, 1);
}

TEST_F(ClaudeRunTest, StopInterruptsTheChild) {
  Scenario(Json::array({readLine("user"), init("s"), stream({{"type", "content_block_delta"}, {"index", 0},
                                                             {"delta", {{"type", "text_delta"}, {"text", "x"}}}}),
                        Json{{"sleep_ms", 60000}}}));
  Emitter rec = log_.Emitter();
  Emitter emit = [&](std::string_view kind, const EventValue& v) {
    rec(kind, v);
    // Canceling from inside the emitter stops the run while the child is in the middle of a reply,
    // with 60 seconds of sleep still ahead of it.
    if (kind == "delta") ctx_.Cancel();
  };
  auto st = Run(Cfg(), emit);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrorKind::Canceled));
  // The child left this mark itself, so it was interrupted and had time to react rather than being
  // killed at once.
  EXPECT_TRUE(Recorded("interrupted"));
  EXPECT_THAT(log_.Kinds(), Not(Contains("session_synced")));

  // A run whose context has ended already stops at once.
  auto again = Run(Cfg(), log_.Emitter());
  ASSERT_FALSE(again);
  // ctx_ is still canceled from the first run, so this one reports the same kind of error.
  EXPECT_TRUE(again.error().Is(core::ErrorKind::Canceled));
}

// The counterpart of the test above: the child ignores the interrupt and never stops writing, so
// neither waiting for its exit nor reading until its output pauses would end the run.
TEST_F(ClaudeRunTest, StopKillsAChildThatIgnoresTheInterruptAndKeepsWriting) {
  Scenario(Json::array({readLine("user"), Json{{"ignore_sigint", true}}, Json{{"spam", true}}}));
  Emitter rec = log_.Emitter();
  std::atomic<int> deltas{0};
  Emitter emit = [&](std::string_view kind, const EventValue& v) {
    rec(kind, v);
    // Counts only deltas, since the second condition is not evaluated for other events. Waiting
    // for the third makes sure that the child is already writing steadily, and the comparison with
    // 3 cancels just once.
    if (kind == "delta" && ++deltas == 3) ctx_.Cancel();
  };
  auto st = Run(Cfg(), emit);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::ErrorKind::Canceled));
  // The child is gone, not left writing.
  pid_t pid = Record().at(0)["pid"];
  // Signal 0 sends nothing and only checks whether the process exists. A child that had ended but
  // not been waited for would still count as existing, so this also shows that the run collected
  // it.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(Recorded("interrupted"));
  EXPECT_THAT(log_.Kinds(), Not(Contains("session_synced")));
}

TEST_F(ClaudeRunTest, ListsModelsThroughTheInitializeRequest) {
  // The reply carries the request id "corvel-init". The child then sleeps instead of ending, so
  // the list has to be returned from the reply alone, without waiting for the exit.
  Scenario(Json::array({readLine("control_request"),
                        out({{"type", "control_response"},
                             {"response",
                              {{"subtype", "success"},
                               {"request_id", "corvel-init"},
                               {"response", {{"models", Json::array({{{"value", "opus"}, {"displayName", "Opus"}}})}}}}}}),
                        Json{{"sleep_ms", 60000}}}));
  auto models = claudeModels(ctx_);
  ASSERT_TRUE(models) << models.error().Message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].Value, "opus");
  std::vector<Json> requests = Read("control_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"]["subtype"], "initialize");

  // An empty list counts as a failure, not as an empty success, and the message points to the
  // sign-in.
  Scenario(Json::array({readLine("control_request"),
                        out({{"type", "control_response"}, {"response", {{"response", {{"models", Json::array()}}}}}})}));
  auto none = claudeModels(ctx_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Claude Code listed no model: check that it is signed in (run claude once)");

  // An error result in place of the reply is passed on as its first line only, so "x" is dropped.
  Scenario(Json::array({readLine("control_request"), out({{"type", "result"}, {"is_error", true}, {"result", "Not logged in\nx"}})}));
  EXPECT_EQ(claudeModels(ctx_).error().Message(), "Not logged in");

  // The child ends at once with status 0 and no output. Even a clean exit is an error here, since
  // no reply came.
  Scenario(Json::array({Json{{"exit", 0}}}));
  EXPECT_EQ(claudeModels(ctx_).error().Message(),
            "Claude Code did not answer: run claude once in a terminal to check it works");
}

}  // namespace
}  // namespace corvel::agent
