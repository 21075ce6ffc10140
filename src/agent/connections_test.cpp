/*
 * Compares the generated instructions byte for byte with expected texts on disk, then checks the
 * tool context and the connection helpers. The fixture gives each test a fresh workspace with an
 * AGENTS.md and a cleared environment, because both feed into the text. Expected files hold a
 * placeholder for the workspace path, which golden fills in with the temporary directory. A
 * deliberate change of wording therefore means updating the expected files too.
 */
#include "agent/connections.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/chat_completions.h"
#include "agent/todo_state.h"
#include "agent/tool_groups.h"
#include "agent/tools_catalogue.h"
#include "platform/workspace_command.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string instead of an error; golden turns that into a
// test failure.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern isn't
  // replaced again. The pattern must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

PanelToolResult none() { return {}; }
core::Result<PanelToolResult> panel(const core::Context&, std::string_view, std::string_view) { return none(); }

// A workspace holding an AGENTS.md, the expected texts under testdata, and
// the environment variables the instructions read, cleared.
class SystemInstructions : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable string, and workspace_
    // can be set only after the call.
    std::string tmpl = (fs::temp_directory_path() / "instructions-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    workspace_ = tmpl;
    std::ofstream(workspace_ / "AGENTS.md") << "Use tabs.\nRun make test.\n";
    // Values inherited from the developer's shell would otherwise change the generated text.
    unsetenv("CORVEL_LOCAL_PHONE");
    unsetenv("CORVEL_PROJECT_LAUNCHER");
  }
  void TearDown() override {
    // Environment variables belong to the whole process, so a value set by one test would leak
    // into the next.
    unsetenv("CORVEL_LOCAL_PHONE");
    fs::remove_all(workspace_);
  }

  // An expected text with the workspace filled in.
  std::string golden(std::string_view name) const {
    // Without the variable the path is relative to the current directory, so the tests then have
    // to run from the source root.
    const char* source = std::getenv("CORVEL_SOURCE_DIR");
    fs::path dir = fs::path(source ? source : ".") / "src/agent/testdata/system_instructions";
    std::string text = readFile(dir / (std::string(name) + ".txt"));
    // Reports a missing file by name, which is easier to trace than a mismatch against an empty
    // text.
    EXPECT_FALSE(text.empty()) << "missing expected text " << name;
    return replaceAll(text, "@WORKSPACE@", workspace_.string());
  }

  Config config(std::string mode) const {
    Config cfg;
    cfg.ApprovalMode = std::move(mode);
    // The outer spaces are deliberate: they show that preferences reach the instructions
    // untrimmed.
    cfg.UserInstructions = "  Answer in French.  ";
    cfg.Workspace = workspace_.string();
    cfg.Provider = "compatible";
    cfg.Todo = std::make_shared<TodoState>();
    return cfg;
  }

  fs::path workspace_;
};

TEST_F(SystemInstructions, PerApprovalMode) {
  for (const char* mode : {"approval", "yolo", "auto"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(systemInstructions(config(mode)), golden(mode));
  }
  // Any other mode keeps the approval sentence.
  for (const char* mode : {"", "ask", "YOLO"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(systemInstructions(config(mode)), golden("approval"));
  }
}

TEST_F(SystemInstructions, ClaudeCodeNamesTheLentToolAndLeavesOutMemory) {
  // With the file gone the text has no project block, so the expected file covers the leanest form
  // of the instructions.
  fs::remove(workspace_ / "AGENTS.md");
  Config cfg = config("");
  cfg.UserInstructions = " \n\t ";  // white space alone adds nothing
  cfg.Provider = "claudecode";
  EXPECT_EQ(systemInstructions(cfg), golden("claudecode"));
}

TEST_F(SystemInstructions, OptionalBlocks) {
  Config cfg = config("approval");
  cfg.Todo.reset();
  std::string text = systemInstructions(cfg);
  EXPECT_EQ(text.find("Persistent TODO"), std::string::npos);
  EXPECT_NE(text.find("\n\nConversation memory: "), std::string::npos);

  // An empty workspace: no project block, and the workspace line runs on.
  cfg.Workspace.clear();
  text = systemInstructions(cfg);
  EXPECT_EQ(text.find("Project instructions"), std::string::npos);
  // The space after the colon stays even with no path. The expected text also assumes that the
  // shell is reported as bash.
  EXPECT_NE(text.find("\nWorkspace: \nShell: bash."), std::string::npos);
}

TEST_F(SystemInstructions, EndsWithTheToolGroupParagraph) {
  Config cfg = config("approval");
  cfg.Browser = panel;
  cfg.Terminal = panel;
  const std::string groups = toolSearchInstructions(cfg);
  // Without this check an empty paragraph would let the comparison below pass while proving
  // nothing. The expected file has no such paragraph, since config() sets no panel handlers.
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(systemInstructions(cfg), golden("approval") + groups);
}

TEST_F(SystemInstructions, AgentsMdIsReadAtEveryCall) {
  Config cfg = config("approval");
  // Opening the stream truncates the old file, and the temporary closes at the end of the
  // statement, so the new text is on disk before the next line reads it.
  std::ofstream(workspace_ / "AGENTS.md") << "Use spaces.\n";
  EXPECT_NE(systemInstructions(cfg).find("(the user's rules for this workspace):\nUse spaces.\n"), std::string::npos);
}

TEST_F(SystemInstructions, PhoneRulesOnlyForExactlyOne) {
  Config cfg = config("approval");
  // Near misses: a word, a trailing space, zero, and a variable that is set but empty.
  for (const char* value : {"true", "1 ", "0", ""}) {
    SCOPED_TRACE(value);
    setenv("CORVEL_LOCAL_PHONE", value, 1);
    EXPECT_EQ(mobileInstructions(cfg), "");
    EXPECT_EQ(systemInstructions(cfg), golden("approval"));
  }
  setenv("CORVEL_LOCAL_PHONE", "1", 1);
  EXPECT_EQ(mobileInstructions(cfg), golden("phone_approval"));
  EXPECT_EQ(mobileInstructions(config("yolo")), golden("phone_yolo"));
  // They stand between the user preferences and the project block.
  const std::string with_phone = systemInstructions(cfg);
  // Comparing positions checks the order of the blocks without fixing the text between them.
  const std::size_t prefs = with_phone.find("  Answer in French.  ");
  const std::size_t phone = with_phone.find(golden("phone_approval"));
  const std::size_t project = with_phone.find("\n\nProject instructions");
  EXPECT_LT(prefs, phone);
  EXPECT_LT(phone, project);
}

// Provider prompt caches depend on it: two runs with equal state send the
// same bytes, however the state was put together.
TEST_F(SystemInstructions, IdenticalStateGivesIdenticalRequestBytes) {
  auto body = [&](const char* items) {
    Config cfg = config("auto");
    cfg.Model = "m";
    cfg.Browser = panel;
    EXPECT_TRUE(cfg.Todo->UnmarshalJSON(items));
    std::vector<Message> messages = {Message{.Role = "system", .Content = systemInstructions(cfg)},
                                     Message{.Role = "user", .Content = "hi"},
                                     Message{.Role = "developer", .Content = todoSnapshot(cfg)}};
    return core::Marshal(chatRequestBody(messages, true, cfg));
  };
  const char* items = R"([{"id":"a","text":"Plan","status":"in_progress","startedAt":"2026-01-02T03:04:05Z"}])";
  EXPECT_EQ(body(items), body(items));
  // The counter-check: a changed task must alter the bytes, or the equality above could hold
  // because the snapshot was left out.
  EXPECT_NE(body(items), body(R"([{"id":"a","text":"Plan","status":"completed"}])"));
}

TEST(ToolContext, CarriesTheRunsValues) {
  Config cfg;
  cfg.ApprovalMode = "yolo";
  cfg.Model = "m1";
  cfg.Terminal = panel;
  cfg.Recall = [](const core::Context&) -> core::Result<std::vector<ChatItem>> { return std::vector<ChatItem>{}; };
  cfg.Todo = std::make_shared<TodoState>();

  core::Context ctx = toolContext(core::Context(), cfg);
  EXPECT_EQ(platform::WorkspaceMode(ctx), true);
  // Value returns a pointer, null when the key is missing. The tests first check that pointer and
  // then the value behind it, since a key can be present with an empty handler.
  ASSERT_NE(ctx.Value(configContextKey), nullptr);
  EXPECT_EQ(ctx.Value(configContextKey)->Model, "m1");
  ASSERT_NE(ctx.Value(terminalContextKey), nullptr);
  EXPECT_TRUE(*ctx.Value(terminalContextKey));
  ASSERT_NE(ctx.Value(browserContextKey), nullptr);
  EXPECT_FALSE(*ctx.Value(browserContextKey)) << "an absent handler stays absent";
  EXPECT_TRUE(*ctx.Value(recallContextKey));
  EXPECT_EQ(*ctx.Value(todoContextKey), cfg.Todo) << "the list is shared, not copied";
  // No tasks were configured, so the key holds a null pointer rather than being absent.
  EXPECT_EQ(*ctx.Value(tasksContextKey), nullptr);
  ASSERT_NE(ctx.Value(approvalContextKey), nullptr);
  EXPECT_TRUE(ctx.Value(approvalContextKey)->yolo);
  EXPECT_FALSE(ctx.Value(approvalContextKey)->review);

  // "auto" is in this list because it is no form of YOLO: both flags stay false, and toolContext
  // itself installs no reviewer for it.
  for (const char* mode : {"approval", "auto", ""}) {
    SCOPED_TRACE(mode);
    cfg.ApprovalMode = mode;
    core::Context other = toolContext(core::Context(), cfg);
    EXPECT_EQ(platform::WorkspaceMode(other), false);
    EXPECT_FALSE(other.Value(approvalContextKey)->yolo);
  }

  // The derived context ends with the run's.
  core::Context run = core::Context().WithCancel();
  core::Context tools = toolContext(run, cfg);
  run.Cancel();
  EXPECT_TRUE(tools.Done());
}

TEST(Connections, ConfigAndModels) {
  Connection c{.ID = "c1",
               .Name = "Local",
               .Provider = "vllm",
               .BaseURL = "http://127.0.0.1:8000/v1",
               .AuthProfile = "p",
               .Models = {"Qwen", "llama"},
               .Routing = {{"order", {"a"}}},
               .Parameters = {{"temperature", 0.2}}};
  Config cfg = ConfigOf(c, "/w");
  EXPECT_EQ(cfg.ConnectionID, "c1");
  EXPECT_EQ(cfg.Provider, "vllm");
  EXPECT_EQ(cfg.BaseURL, c.BaseURL);
  EXPECT_EQ(cfg.AuthProfile, "p");
  EXPECT_EQ(cfg.Routing, c.Routing);
  EXPECT_EQ(cfg.Parameters, c.Parameters);
  EXPECT_EQ(cfg.Workspace, "/w");
  // The model is the caller's choice, so the connection must not fill it in.
  EXPECT_TRUE(cfg.Model.empty());

  EXPECT_TRUE(Includes(c, "Qwen"));
  EXPECT_FALSE(Includes(c, "qwen")) << "letter case counts";
  EXPECT_FALSE(Includes(c, ""));
  // From here the list no longer matters, so names that were refused above are accepted.
  c.AllModels = true;
  EXPECT_TRUE(Includes(c, ""));
  EXPECT_TRUE(Includes(c, "anything"));
}

}  // namespace
}  // namespace corvel::agent
