/*
 * Runs App::executeTool, and whole App::Run turns, in a temporary workspace and checks the events,
 * the outcome and the files left behind. The ExecuteToolTest fixture records events in `log` and
 * answers approvals from `decision`, while the tests put fake panel handlers into a Config and
 * turn it into a run context with toolContext. Event order is the main evidence: "tool" first,
 * "approval" if the user is asked, "tool_exec" once the tool starts. ScriptedRunTest adds a fake
 * model server, so results can also be read from the next request.
 */
#include "agent/tool_exec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/app.h"
#include "agent/attachments.h"
#include "agent/auto_review.h"
#include "agent/connections.h"
#include "agent/hooks.h"
#include "agent/terminal_tools.h"
#include "kit/event_log.h"
#include "kit/fake_model_server.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testkit::FakeModelServer;
using testkit::Reply;
namespace chunk = testkit::chunk;

// Part of FakePanel's default answer; tests compare against it to see whether pictures were passed
// on or dropped.
const core::ImagePart kPicture{"image/png", "iVBORw0KGgo="};

// A panel handler that records its calls and answers with text and a picture.
struct FakePanel {
  std::vector<std::pair<std::string, std::string>> calls;
  core::Result<PanelToolResult> answer = PanelToolResult{"panel output", {kPicture}};

  // The handler captures `this`, so the FakePanel must outlive each Config and context that holds
  // it. The answer is read at call time, so a test may change it after taking the handler.
  PanelToolHandler handler() {
    return [this](const core::Context&, std::string_view tool, std::string_view args) {
      calls.emplace_back(tool, args);
      return answer;
    };
  }
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ExecuteToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/corvel-exec-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    workspace = *ResolveWorkspace(pattern);
  }
  void TearDown() override { fs::remove_all(workspace); }

  // The emitter: records every event and answers approvals with `decision`
  // (none: leaves them waiting).
  Emitter emitter() {
    // Taken from the log that is current now. After clearEvents a new emitter is needed, which is
    // why run() makes one for each call.
    Emitter record = log->Emitter();
    return [this, record](std::string_view kind, const EventValue& v) {
      record(kind, v);
      // The answer is given from inside the event, on the emitting thread, so the approval must
      // already be open under its id when "approval" is emitted.
      if (kind == "approval" && decision) app.Approve(std::get<TextMap>(v).at("id"), *decision);
    };
  }

  ToolOutcome run(const core::Context& ctx, std::string name, std::string args) {
    return app.executeTool(ctx, workspace, emitter(), ToolCall{.ID = "call_1", .Function = {name, args}});
  }

  // The title of the approval asked, or "" when none was.
  std::string approvalTitle() const {
    // Stops at the first approval. A test that wants the title of a later one has to call
    // clearEvents in between.
    for (const Event& e : log->Events()) {
      if (e.kind == "approval") return std::get<TextMap>(e.value).at("title");
    }
    return "";
  }

  // Swaps in a new log, so that approvalTitle() and Kinds() cover only the calls made afterwards.
  void clearEvents() { log = std::make_unique<testkit::EventLog>(); }

  App app;
  std::unique_ptr<testkit::EventLog> log = std::make_unique<testkit::EventLog>();
  // True approves and false denies. With no value the approval stays open until something else,
  // such as a cancelled context, releases it.
  std::optional<bool> decision = true;
  std::string workspace;
};

TEST_F(ExecuteToolTest, PanelToolRunsAfterApprovalWithItsEventsInOrder) {
  FakePanel terminal;
  Config cfg;
  cfg.Terminal = terminal.handler();
  const std::string args = "{\"command\":\"ls\",\"tab\":null}";
  // The default answer "panel output" names no program when terminal_holder asks, so the approval
  // falls back to the bare arguments as its preview.
  ToolOutcome out = run(toolContext(core::Context(), cfg), "terminal_command", args);

  const std::vector<Event> events = log->Events();
  EXPECT_THAT(log->Kinds(), ElementsAre("tool", "approval", "tool_exec"));
  const TextMap approval = std::get<TextMap>(events[1].value);
  EXPECT_EQ(approval.at("title"), "Use terminal");
  EXPECT_EQ(approval.at("preview"), args);
  // The panel is first asked what holds the terminal (this one cannot say).
  EXPECT_THAT(terminal.calls, ElementsAre(std::pair<std::string, std::string>("terminal_holder", args),
                                          std::pair<std::string, std::string>("terminal_command", args)));

  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Output, "panel output");
  EXPECT_THAT(out.Images, ElementsAre(kPicture));
  EXPECT_EQ(out.modelText(), "panel output");
  EXPECT_THAT(out.RecallID, ::testing::MatchesRegex("[0-9a-f]{16}"));
  // Events 0 and 2 are "tool" and "tool_exec"; event 1 is the approval, which holds a TextMap.
  // Both outcomes were copied before the tool ran, so they have the final RecallID but no output
  // yet.
  for (int i : {0, 2}) {
    const auto& early = std::get<ToolOutcome>(events[i].value);
    EXPECT_EQ(early.RecallID, out.RecallID);
    EXPECT_EQ(early.ID, "call_1");
    EXPECT_EQ(early.Name, "terminal_command");
    EXPECT_EQ(early.Args, args);
    EXPECT_EQ(early.Output, "");
  }
}

// In "auto" mode a read-only terminal line goes to the panel unasked, which
// types it only at the shell's empty prompt; when it did not, the line is
// reviewed like any other terminal action.
TEST_F(ExecuteToolTest, ReadOnlyTerminalLineIsReviewedWhenThePanelDidNotTypeIt) {
  const std::string args = R"({"command":"ls"})";
  for (bool atPrompt : {true, false}) {
    SCOPED_TRACE(atPrompt ? "at the prompt" : "not at the prompt");
    clearEvents();
    // One entry for each call of the panel, telling whether its context carried a gate.
    std::vector<bool> gated;
    Config cfg;
    cfg.Terminal = [&](const core::Context& ctx, std::string_view, std::string_view) -> core::Result<PanelToolResult> {
      TerminalLineGate* gate = terminalLineGate(ctx);
      gated.push_back(gate != nullptr);
      // Setting `declined` is what makes executeTool drop this result; the text beside it must not
      // reach the outcome.
      if (gate != nullptr && !atPrompt) {
        gate->declined = true;
        return PanelToolResult{"never shown"};
      }
      return PanelToolResult{"typed"};
    };
    int reviews = 0;
    ReviewFunction review = [&](const core::Context&, const Emitter&, std::string_view title, std::string_view) {
      ++reviews;
      EXPECT_EQ(title, "Use terminal");
      return ReviewVerdict{true, ""};
    };
    // The policy puts a reviewer in front of the user. Its verdict of true settles the matter, so
    // no "approval" event appears in the log.
    const core::Context ctx = toolContext(core::Context(), cfg).WithValue(approvalContextKey, approvalPolicy{false, review});
    ToolOutcome out = run(ctx, "terminal_command", args);
    EXPECT_FALSE(out.Err);
    EXPECT_EQ(out.Output, "typed");
    EXPECT_EQ(reviews, atPrompt ? 0 : 1);
    // At the prompt the one gated call does the work. Otherwise the gated call is declined, the
    // review passes, and a second call without a gate types the line.
    const std::vector<bool> calls = atPrompt ? std::vector<bool>{true} : std::vector<bool>{true, false};
    EXPECT_EQ(gated, calls);
    // The kinds are the same in both rounds: the declined round calls start() twice, but only the
    // first call emits "tool_exec".
    EXPECT_THAT(log->Kinds(), ElementsAre("tool", "tool_exec"));
  }
}

// The approval of a terminal call names what holds the terminal and its
// folder, as the panel tells them: the line and keys are typed to that
// program. The reviewer's planned action says the same.
TEST_F(ExecuteToolTest, TerminalApprovalsNameTheProgramThatHoldsTheTerminal) {
  const TerminalTarget less{"less", "/elsewhere/sub"};
  const std::string named = "Typed to less (the program that holds the terminal), running in /elsewhere/sub\n\n";
  struct Case {
    std::string tool, args;
    bool declinedLine;  // a read-only line the panel did not type
  };
  // Only the first line is read-only, so only it can meet the gate, and then only in the rounds
  // with a reviewer. The other three show that text, keys and a changing command take the
  // terminal_holder route.
  const Case cases[] = {
      {"terminal_command", R"({"command":"ls"})", true},
      {"terminal_command", R"({"command":"rm -rf x"})", false},
      {"terminal_write", R"({"text":"s"})", false},
      {"terminal_keys", R"({"keys":["Enter"]})", false},
  };
  for (bool reviewer : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tool + c.args + (reviewer ? " reviewed" : " asked"));
      clearEvents();
      std::vector<std::string> calls;
      Config cfg;
      cfg.Workspace = workspace;
      cfg.Terminal = [&](const core::Context& ctx, std::string_view tool, std::string_view) -> core::Result<PanelToolResult> {
        calls.emplace_back(tool);
        // The panel reports the holder together with the decline, which spares executeTool a
        // separate terminal_holder call.
        if (TerminalLineGate* gate = terminalLineGate(ctx)) {
          gate->holder = less;
          gate->declined = true;
          return PanelToolResult{};
        }
        if (tool == kTerminalHolderTool) return PanelToolResult{terminalHolderText(less)};
        return PanelToolResult{"typed"};
      };
      std::string action;
      ReviewFunction review = [&](const core::Context& rctx, const Emitter&, std::string_view title,
                                  std::string_view detail) {
        // The target is read from the context given to the reviewer, so this fails if executeTool
        // passes on the plain context.
        action = plannedAction(title, detail, cfg, rctx.Value(terminalTargetKey));
        // A verdict of false does not deny the call here: the user is asked next, and `decision`
        // approves. That is how the reviewed rounds also get an "approval" event with a preview.
        return ReviewVerdict{false, ""};
      };
      const core::Context ctx = reviewer ? toolContext(core::Context(), cfg).WithValue(approvalContextKey, approvalPolicy{false, review})
                                         : toolContext(core::Context(), cfg);
      ToolOutcome out = run(ctx, c.tool, c.args);
      EXPECT_EQ(out.Output, "typed");
      std::string preview;
      for (const Event& e : log->Events()) {
        if (e.kind == "approval") preview = std::get<TextMap>(e.value).at("preview");
      }
      // The preview is the sentence about the holder followed by the untouched arguments, with or
      // without a reviewer.
      EXPECT_EQ(preview, named + c.args);
      if (reviewer) {
        const core::Json j = core::Parse(action).value_or(core::Json());
        EXPECT_EQ(j.value("tool", ""), "terminal") << action;
        EXPECT_EQ(j.value("program", ""), "less") << action;
        EXPECT_EQ(j.value("cwd", ""), "/elsewhere/sub") << action;
      }
      // For "ls" with a reviewer the calls are the declined gated one and the approved one. In the
      // other rounds the holder is asked first and the tool is called once.
      const std::vector<std::string> want = reviewer && c.declinedLine ? std::vector<std::string>{"terminal_command", "terminal_command"}
                                                                       : std::vector<std::string>{"terminal_holder", c.tool};
      EXPECT_EQ(calls, want);
    }
  }
}

// Each tool must ask under its own title and report its own denial text, without a "tool_exec"
// event and without reaching the panel's action.
TEST_F(ExecuteToolTest, DeniedPanelActionsNeverStart) {
  decision = false;
  struct Case {
    std::string tool;
    std::string args;
    std::string title;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"install_packages", "{\"packages\":[\"jq\"]}", "Install Debian packages?", "The user denied package installation"},
      {"phone_use", "{\"action\":\"tap\"}", "Use the phone?", "The user denied this phone action"},
      {"adb_shell", "{\"command\":\"ls\"}", "Use local Android shell?", "The user denied this phone action"},
      {"computer_use", "{\"action\":\"screenshot\",\"arguments\":\"{}\"}", "Configure desktop accessibility",
       "The user denied this desktop configuration change"},
      {"terminal_command", "{\"command\":\"rm -rf x\"}", "Use terminal", "The user denied this terminal action"},
      {"terminal_tabs", "{\"action\":\"close\",\"tab\":1}", "Use terminal", "The user denied this terminal action"},
      {"edit_file", "{\"path\":\"new.txt\",\"old_text\":\"\",\"new_text\":\"x\"}", "Apply changes to new.txt?",
       "Edit denied"},
      {"shell", "{\"command\":\"touch made\"}", "Run command?", "Command denied"},
  };
  FakePanel panel;
  Config cfg;
  // One panel serves all groups, so its call list shows whether any of the denied actions got
  // through.
  cfg.Packages = cfg.Phone = cfg.Computer = cfg.Terminal = panel.handler();
  const core::Context ctx = toolContext(core::Context(), cfg);
  ASSERT_FALSE(computerNeedsApprovalFunc);  // without the back-end every computer action asks
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    clearEvents();
    ToolOutcome out = run(ctx, c.tool, c.args);
    EXPECT_EQ(approvalTitle(), c.title);
    EXPECT_THAT(log->Kinds(), ElementsAre("tool", "approval"));
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Message(), c.error);
    // The clock starts with start(), so time spent on the approval does not count and a denied
    // call stays at zero.
    EXPECT_EQ(out.Elapsed, std::chrono::nanoseconds(0));
  }
  // Only asked what holds the terminal.
  EXPECT_THAT(panel.calls, ElementsAre(std::pair<std::string, std::string>("terminal_holder", "{\"command\":\"rm -rf x\"}")));
  // The built-ins were denied as well, so neither the new file of edit_file nor the one touched by
  // the shell command may exist.
  EXPECT_FALSE(fs::exists(fs::path(workspace) / "new.txt"));
  EXPECT_FALSE(fs::exists(fs::path(workspace) / "made"));
}

TEST_F(ExecuteToolTest, MissingToolsAndHandlersFailWithTheirOwnMessages) {
  FakePanel panel;
  Config withHandlers;
  withHandlers.Browser = withHandlers.Computer = withHandlers.Terminal = panel.handler();
  Config noShell;
  noShell.ToolAllowed = [](std::string_view tool) { return tool != "shell"; };
  // Config in the context, handlers not: the group is offered but not attached to this run.
  const core::Context detached = core::Context().WithValue(configContextKey, withHandlers);
  // toolContext with a default Config: panel tools are unavailable, but a name that no group
  // claims still gets as far as the built-in tools.
  const core::Context empty = toolContext(core::Context(), Config{});

  struct Case {
    std::string name;
    core::Context ctx;
    std::string tool;
    std::vector<std::string> kinds;
    std::string error;
  };
  const std::string unavailable = "This tool is unavailable or its permission was revoked";
  // The kinds show how far each call got. Only the browser case includes "tool_exec", because
  // browser tools start before their handler is looked up; the computer and terminal cases fail
  // before anyone is asked.
  const std::vector<Case> cases = {
      {"no browser in the Config", empty, "browser_navigate", {"tool"}, unavailable},
      {"no phone in the Config", empty, "phone_use", {"tool"}, unavailable},
      {"filtered out", toolContext(core::Context(), noShell), "shell", {"tool"}, unavailable},
      {"browser not attached", detached, "browser_navigate", {"tool", "tool_exec"},
       "Browser tools are not attached to this conversation"},
      {"computer not attached", detached, "computer_use", {"tool"}, "Computer Use is not attached to this conversation"},
      {"terminal not attached", detached, "terminal_read", {"tool"},
       "Terminal tools are not attached to this conversation"},
      {"unknown name", empty, "nosuch", {"tool"}, "Unknown tool: nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearEvents();
    ToolOutcome out = run(c.ctx, c.tool, "{}");
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Message(), c.error);
    // With no output the model's text is just the error part, which begins with its own line
    // break.
    EXPECT_EQ(out.modelText(), "\nError: " + c.error);
    EXPECT_EQ(log->Kinds(), c.kinds);
  }
  // The handlers in the Config are not used as a fallback when the context lacks them.
  EXPECT_TRUE(panel.calls.empty());
}

TEST_F(ExecuteToolTest, YoloAndToolsWithoutApprovalStartAtOnce) {
  FakePanel panel;
  Config cfg;
  cfg.ApprovalMode = "yolo";
  cfg.Packages = cfg.Browser = cfg.Terminal = panel.handler();
  decision.reset();  // an approval would wait for ever
  const core::Context yolo = toolContext(core::Context(), cfg);

  ToolOutcome packages = run(yolo, "install_packages", "{\"packages\":[\"jq\"]}");
  EXPECT_EQ(packages.Output, "panel output");
  EXPECT_TRUE(packages.Images.empty());  // package results carry no pictures

  // The mode is changed and a second context built, so the calls below run under "approval" and
  // show which tools do not ask even then.
  cfg.ApprovalMode = "approval";
  const core::Context asking = toolContext(core::Context(), cfg);
  ToolOutcome browser = run(asking, "browser_screenshot", "{}");
  EXPECT_THAT(browser.Images, ElementsAre(kPicture));
  // Reading a tab and listing tabs need no approval, while closing a tab does, as the denial test
  // above shows. The decision therefore depends on the arguments and not only on the tool's name.
  run(asking, "terminal_read", "{\"tab\":1}");
  run(asking, "terminal_tabs", "{\"action\":\"list\"}");
  // Four calls, each with just its pair of events. The log is not cleared between them, so an
  // approval in any of them would show up here.
  EXPECT_THAT(log->Kinds(), ElementsAre("tool", "tool_exec", "tool", "tool_exec", "tool", "tool_exec", "tool", "tool_exec"));
  EXPECT_EQ(panel.calls.size(), 4u);
}

TEST_F(ExecuteToolTest, ComputerBackEndDecidesWhichActionsAsk) {
  // A global shared by all tests, so it is set back to nullptr below. DeniedPanelActionsNeverStart
  // asserts that it is empty.
  computerNeedsApprovalFunc = [](std::string_view args) { return args.find("setup_accessibility") != args.npos; };
  FakePanel panel;
  Config cfg;
  cfg.Computer = panel.handler();
  const core::Context ctx = toolContext(core::Context(), cfg);
  run(ctx, "computer_use", "{\"action\":\"screenshot\",\"arguments\":\"{}\"}");
  // No approval is in the log after the screenshot, so the title found after the next call can
  // only come from that call.
  EXPECT_EQ(approvalTitle(), "");
  run(ctx, "computer_use", "{\"action\":\"setup_accessibility\",\"arguments\":\"{}\"}");
  EXPECT_EQ(approvalTitle(), "Configure desktop accessibility");
  computerNeedsApprovalFunc = nullptr;
  // Both actions reached the panel: the first unasked, the second after `decision` approved it.
  EXPECT_EQ(panel.calls.size(), 2u);
}

TEST_F(ExecuteToolTest, HandlerFailuresBecomeTheToolsError) {
  FakePanel failing;
  // A failure returned by the handler keeps its message word for word, unlike a thrown exception,
  // which gets the prefix "The tool failed: ".
  failing.answer = core::Failure("Browser tab is closed");
  Config cfg;
  cfg.Browser = failing.handler();
  ToolOutcome out = run(toolContext(core::Context(), cfg), "browser_navigate", "{}");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "Browser tab is closed");

  cfg.Browser = [](const core::Context&, std::string_view, std::string_view) -> core::Result<PanelToolResult> {
    throw std::runtime_error("page gone");
  };
  out = run(toolContext(core::Context(), cfg), "browser_navigate", "{}");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Message(), "The tool failed: page gone");

  // A failure that still shows something: the model gets text, pictures and error.
  FakePanel refusing;
  // This is a successful Result whose value contains an error, so text and pictures survive; the
  // failure above has no value to show.
  refusing.answer = PanelToolResult{"Sharing declined", {kPicture}, core::Error("Sharing declined")};
  cfg.Computer = refusing.handler();
  out = run(toolContext(core::Context(), cfg), "computer_use", "{\"action\":\"start\",\"arguments\":\"{}\"}");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.modelText(), "Sharing declined\nError: Sharing declined");
  EXPECT_THAT(out.Images, ElementsAre(kPicture));
}

TEST_F(ExecuteToolTest, BuiltInsRunInTheWorkspace) {
  std::ofstream(fs::path(workspace) / "a.txt") << "one\ntwo\n";
  const core::Context ctx = toolContext(core::Context(), Config{});

  ToolOutcome read = run(ctx, "read_file", "{\"path\":\"a.txt\"}");
  EXPECT_FALSE(read.Err);
  EXPECT_EQ(read.Output, "one\ntwo\n");
  EXPECT_THAT(log->Kinds(), ElementsAre("tool", "tool_exec"));

  ToolOutcome edit = run(ctx, "edit_file", "{\"path\":\"a.txt\",\"old_text\":\"two\",\"new_text\":\"2\"}");
  ASSERT_FALSE(edit.Err) << edit.Err->Message();
  EXPECT_THAT(edit.Diff, HasSubstr("+2\n"));
  // The model reads the diff as part of the output, while Diff holds the same text separately.
  EXPECT_EQ(edit.Output, "Changes applied: a.txt\n" + edit.Diff);
  EXPECT_EQ(readAll(fs::path(workspace) / "a.txt"), "one\n2\n");
  // The log still holds the two events of the read. The edit adds three, with its approval before
  // "tool_exec".
  EXPECT_THAT(log->Kinds(), ElementsAre("tool", "tool_exec", "tool", "approval", "tool_exec"));

  // The cut-off JSON is not stopped by executeTool itself. It goes on to the built-in tool, whose
  // parse error becomes the outcome's error.
  ToolOutcome broken = run(ctx, "read_file", "{\"path\":");
  ASSERT_TRUE(broken.Err);
  EXPECT_EQ(broken.Err->Message(), "unexpected EOF");
}

TEST_F(ExecuteToolTest, QuestionStartsTheToolAndWaitsForTheAnswer) {
  const core::Context ctx = toolContext(core::Context(), Config{});
  // The call blocks until the question is answered, so it runs on another thread while this one
  // looks for the question and answers it.
  auto pending = std::async(std::launch::async, [&] {
    return run(ctx, "request_user_input", "{\"questions\":[{\"question\":\"Tabs or spaces?\",\"options\":[]}]}");
  });
  std::string id;
  // Waits up to 500 times 10 ms, about five seconds, so a question that never comes fails the test
  // instead of hanging this loop.
  for (int i = 0; i < 500 && id.empty(); ++i) {
    for (const Event& e : log->Events()) {
      if (e.kind == "question") id = std::get<QuestionRequest>(e.value).ID;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(id.empty());
  // The question was sent without an id of its own; its answer goes under "q1", and the same key
  // comes back in the output.
  EXPECT_TRUE(app.Answer(id, TextMap{{"q1", "tabs"}}));
  ToolOutcome out = pending.get();
  EXPECT_EQ(out.Output, "{\"answers\":{\"q1\":\"tabs\"}}");
  // "tool_exec" comes before "question": asking is the work of this tool, not an approval that
  // precedes it.
  EXPECT_THAT(log->Kinds(), ElementsAre("tool", "tool_exec", "question"));
}

TEST_F(ExecuteToolTest, CancelledRunReleasesAPendingApproval) {
  // Nobody answers the approval, so only the cancelled context can end the wait.
  decision.reset();
  core::Context run_ctx = toolContext(core::Context().WithCancel(), Config{});
  auto pending = std::async(std::launch::async, [&] { return run(run_ctx, "shell", "{\"command\":\"touch made\"}"); });
  for (int i = 0; i < 500 && approvalTitle().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(approvalTitle(), "Run command?");
  // Cancelled only after the approval has been seen, so the run is released from the wait itself
  // and not stopped earlier.
  run_ctx.Cancel();
  ToolOutcome out = pending.get();
  ASSERT_TRUE(out.Err);
  // A cancelled wait reads like a refusal: same message, no "tool_exec", and the command leaves no
  // file.
  EXPECT_EQ(out.Err->Message(), "Command denied");
  EXPECT_THAT(log->Kinds(), ElementsAre("tool", "approval"));
  EXPECT_FALSE(fs::exists(fs::path(workspace) / "made"));
}

// Whole turns against the fake model server: the model's tool calls run in a
// real workspace and their results reach the next request.
class ScriptedRunTest : public ExecuteToolTest {
 protected:
  // Runs until the model answers without tool calls. Enough replies must be queued beforehand: one
  // for each round of calls and one to finish.
  core::Status turn(std::string prompt) {
    Config cfg;
    cfg.Provider = "compatible";
    cfg.BaseURL = server.BaseURL();
    cfg.Model = "test-model";
    cfg.Workspace = workspace;
    return app.Run(core::Context(), cfg, {Message{.Role = "user", .Content = std::move(prompt)}}, {}, emitter());
  }

  // The content of the tool message answering `id` in the last request.
  std::string toolResult(std::string_view id) {
    // Only the last request is searched, so call this after the turn is over. A missing message is
    // reported as a failure, but the test goes on with an empty string.
    const auto last = server.LastRequest();
    if (!last) return "";
    for (const core::Json& m : last->json["messages"]) {
      if (m["role"] == "tool" && m["tool_call_id"] == id) return m["content"].get<std::string>();
    }
    ADD_FAILURE() << "no tool message for " << id;
    return "";
  }

  // The final outcome of a call, from its "tool_result" event.
  ToolOutcome resultOf(std::string_view id) const {
    // "tool_result" is emitted by App::Run and not by executeTool, so this works only for calls
    // made in a turn.
    for (const Event& e : log->Events()) {
      if (e.kind == "tool_result" && std::get<ToolOutcome>(e.value).ID == id) return std::get<ToolOutcome>(e.value);
    }
    ADD_FAILURE() << "no tool_result for " << id;
    return {};
  }

  FakeModelServer server;
};

TEST_F(ScriptedRunTest, ModelReadsListsEditsAndRunsCommands) {
  const fs::path ws(workspace);
  std::ofstream(ws / "a.txt") << "one\ntwo\n";
  fs::create_directory(ws / "sub");
  // Two rounds of tool calls and a closing text make three requests. The results of one round are
  // carried by the request that follows it.
  server.Enqueue(Reply::Stream({
      chunk::ToolCall(0, "l1", "list_directory", "{\"path\":\".\"}"),
      chunk::ToolCall(1, "r1", "read_file", "{\"path\":\"a.txt\",\"offset\":2}"),
      chunk::Finish("tool_calls"),
  }));
  server.Enqueue(Reply::Stream({
      chunk::ToolCall(0, "e1", "edit_file", "{\"path\":\"a.txt\",\"old_text\":\"one\",\"new_text\":\"uno\"}"),
      chunk::ToolCall(1, "s1", "shell", "{\"command\":\"cat a.txt; exit 3\"}"),
      chunk::ToolCall(2, "x1", "read_file", "{\"path\":\"../outside.txt\"}"),
      chunk::Finish("tool_calls"),
  }));
  server.Enqueue(Reply::Text("done"));
  ASSERT_TRUE(turn("tidy up"));
  ASSERT_EQ(server.RequestCount(), 3u);

  EXPECT_EQ(toolResult("e1"), "Changes applied: a.txt\n" + resultOf("e1").Diff);
  // The command printed "uno", so the edit of the same round was finished before the shell ran.
  // Its output comes first, and the exit status 3 follows as the error.
  EXPECT_THAT(toolResult("s1"), ::testing::StartsWith("uno\ntwo\n\nError: "));
  EXPECT_THAT(resultOf("s1").Err->Message(), HasSubstr("3"));
  EXPECT_EQ(toolResult("x1"), "\nError: The path is outside the workspace");
  EXPECT_EQ(readAll(ws / "a.txt"), "uno\ntwo\n");

  const auto requests = server.Requests();
  // The second request holds only the results of the first round, in call order. Offset 2 returns
  // "two", the second line, so offsets count from 1, and the directory is listed with a trailing
  // slash.
  const core::Json& second = requests[1].json["messages"];
  std::vector<std::string> results;
  for (const core::Json& m : second) {
    if (m["role"] == "tool") results.push_back(m["content"].get<std::string>());
  }
  EXPECT_THAT(results, ElementsAre("a.txt\nsub/\n", "[Lines 2-2 of 2.]\ntwo\n"));
  // Listing and reading asked nothing, so the first approval of the turn is the edit's; the
  // shell's comes after it.
  EXPECT_EQ(approvalTitle(), "Apply changes to a.txt?");
}

TEST_F(ScriptedRunTest, EditsAreCheckedAgainAfterTheApproval) {
  const fs::path ws(workspace);
  std::ofstream(ws / "a.txt") << "one\n";
  // The first edit changes an existing file. The second has an empty old_text and creates b.txt,
  // so there the change to notice is that the file has come into being.
  server.Enqueue(Reply::Stream({
      chunk::ToolCall(0, "e1", "edit_file", "{\"path\":\"a.txt\",\"old_text\":\"one\",\"new_text\":\"uno\"}"),
      chunk::ToolCall(1, "e2", "edit_file", "{\"path\":\"b.txt\",\"old_text\":\"\",\"new_text\":\"mine\"}"),
      chunk::Finish("tool_calls"),
  }));
  server.Enqueue(Reply::Text("done"));
  // While each edit waits for approval, someone else writes the file.
  Emitter record = log->Emitter();
  Config cfg;
  cfg.Provider = "compatible";
  cfg.BaseURL = server.BaseURL();
  cfg.Model = "test-model";
  cfg.Workspace = workspace;
  // Replaces the fixture's emitter, which would approve at once: this one writes the file named in
  // the title before it approves, so the write falls between the preview and the edit.
  Emitter emit = [&](std::string_view kind, const EventValue& v) {
    record(kind, v);
    if (kind != "approval") return;
    const std::string& title = std::get<TextMap>(v).at("title");
    std::ofstream(ws / (title.find("a.txt") != std::string::npos ? "a.txt" : "b.txt")) << "theirs\n";
    app.Approve(std::get<TextMap>(v).at("id"), true);
  };
  ASSERT_TRUE(app.Run(core::Context(), cfg, {Message{.Role = "user", .Content = "edit"}}, {}, emit));
  for (const char* id : {"e1", "e2"}) {
    EXPECT_THAT(toolResult(id), HasSubstr("\nError: The file has changed since the preview; read it again")) << id;
  }
  // Both files keep the other writer's text, so the refused edits wrote nothing.
  EXPECT_EQ(readAll(ws / "a.txt"), "theirs\n");
  EXPECT_EQ(readAll(ws / "b.txt"), "theirs\n");
}

TEST_F(ScriptedRunTest, LongCommandOutputKeepsItsHeadAndTail) {
  // The command passes through C++ and JSON escaping, so four backslashes here leave one for tr,
  // which turns the zero bytes into x. The output is 5 + 3145728 + 3 = 3145736 bytes.
  server.Enqueue(Reply::Stream({
      chunk::ToolCall(0, "s1", "shell",
                      "{\"command\":\"printf START; head -c 3145728 /dev/zero | tr '\\\\0' x; printf END\"}"),
      chunk::Finish("tool_calls"),
  }));
  server.Enqueue(Reply::Text("done"));
  ASSERT_TRUE(turn("print a lot"));
  const std::string seen = toolResult("s1");
  // The markers sit at the very ends of the output, so finding both proves that the cut was made
  // in the middle.
  EXPECT_TRUE(seen.starts_with("STARTxxx"));
  EXPECT_TRUE(seen.ends_with("xxxEND"));
  EXPECT_THAT(seen, HasSubstr(" bytes omitted; filter the output or raise max_output_tokens]"));
  EXPECT_LT(seen.size(), 40000u + 200u);
}

}  // namespace
}  // namespace corvel::agent
