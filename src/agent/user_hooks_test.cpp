/*
 * Exercises the hooks with real files and real shell commands, and in the last two tests through
 * the tool executor and a model run. Each UserHooksTest gets its own configuration folder by way
 * of XDG_CONFIG_HOME and a workspace that Payload() names as cwd, so files a hook writes by
 * relative name land there and can be read back.
 */
#include "agent/user_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "agent/app.h"
#include "agent/provider.h"
#include "kit/event_log.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "platform/process.h"

namespace corvel::agent {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Spelled out again because hooksTemplate is local to its source file; a change there has to be
// made here too.
const std::string kTemplate =
    "{\n  \"hooks\": {\n    \"PreToolUse\": [],\n    \"PostToolUse\": [],\n    \"UserPromptSubmit\": [],\n"
    "    \"Stop\": []\n  }\n}\n";

// Points the configuration folder at a temporary one for the test.
class UserHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable belongs to the whole process. The optional keeps unset apart from empty, so
    // TearDown can put back either state.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved = old;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
  }
  // Writes past SaveHooks and its checks, so a test can store hooks that a save would refuse, such
  // as the type script.
  void WriteHooks(const core::Json& doc) { config.Write("corvel/hooks.json", doc.dump()); }
  static core::Json Hook(std::string command, long long timeout = 0) {
    return {{"type", "command"}, {"command", std::move(command)}, {"timeout", timeout}};
  }
  core::Json Payload() const { return {{"session_id", "chat1"}, {"cwd", ws.path()}}; }

  testkit::TempDir config;
  testkit::TempDir ws;
  std::optional<std::string> saved;
};

TEST_F(UserHooksTest, TemplateWithoutAFileAndSavingIt) {
  EXPECT_EQ(HooksPath(), config.path() + "/corvel/hooks.json");
  auto text = ReadHooks();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kTemplate);
  // Line by line, newlines included: 2 + 13 + 22 + 23 + 28 + 15 + 4 + 2 = 109 bytes.
  EXPECT_EQ(text->size(), 109u);
  EXPECT_EQ(HookCount(), 0);

  ASSERT_TRUE(SaveHooks(kTemplate).has_value());
  EXPECT_EQ(config.Read("corvel/hooks.json"), kTemplate);
  struct stat st {};
  ASSERT_EQ(::stat(HooksPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((config / "corvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("XDG_CONFIG_HOME", "relative/folder", 1);
  // A relative XDG_CONFIG_HOME gives no configuration folder. The template passes the checks of
  // SaveHooks, so the error that follows comes from the missing folder.
  EXPECT_EQ(HooksPath(), "");
  EXPECT_EQ(SaveHooks(kTemplate).error().Message(), "No configuration folder");
}

TEST_F(UserHooksTest, SaveRefusesBadDocumentsAndKeepsTheFile) {
  const std::string good = R"({"hooks":{"PreToolUse":[{"matcher":"edit_file|apply_patch","hooks":[{"command":"echo ok"}]}]}})";
  ASSERT_TRUE(SaveHooks(good).has_value());
  EXPECT_EQ(HookCount(), 1);
  struct Case {
    std::string text;
    std::string err;
  };
  // The first two cases fail in decoding or parsing and carry the Not valid hooks JSON prefix; the
  // other four decode and are refused by the checks on event, pattern, type and command. Event
  // names are compared with case, so PreToolUSE is unknown.
  const std::vector<Case> cases = {
      {R"({"hooks":{"PreToolUse":[{"matcher":"","hook":[]}]}})", "Not valid hooks JSON: json: unknown field \"hook\""},
      {"{", "Not valid hooks JSON: unexpected EOF"},
      {R"({"hooks":{"PreToolUSE":[]}})",
       "Unknown event \"PreToolUSE\": use PreToolUse, PostToolUse, UserPromptSubmit, Stop"},
      {R"({"hooks":{"Stop":[{"matcher":"(","hooks":[]}]}})", "Stop: matcher \"(\" is not a valid pattern"},
      {R"({"hooks":{"PostToolUse":[{"hooks":[{"type":"script","command":"x"}]}]}})",
       "PostToolUse: each hook needs \"type\": \"command\" and a command"},
      {R"({"hooks":{"PostToolUse":[{"hooks":[{"type":"command","command":"  "}]}]}})",
       "PostToolUse: each hook needs \"type\": \"command\" and a command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = SaveHooks(c.text);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.err);
  }
  EXPECT_EQ(config.Read("corvel/hooks.json"), good);
}

TEST_F(UserHooksTest, LoadingIsLenientAndCountsWhatDecoded) {
  // Written directly, since a save would refuse it. The unknown members note and extra are passed
  // over, so the timeout of the wrong type is the one problem reported.
  config.Write("corvel/hooks.json", R"({"note":"mine","hooks":{"Stop":[{"matcher":"*","extra":1,
      "hooks":[{"type":"script"},{"command":"a"},{"command":"b","timeout":"soon"}]}],"PreToolUse":[]}})");
  loadedHooks loaded = loadHooks();
  ASSERT_TRUE(loaded.err.has_value());  // the timeout's type
  EXPECT_TRUE(loaded.err->Message().starts_with(HooksPath() + ": ")) << loaded.err->Message();
  EXPECT_EQ(HookCount(), 3);
  HookResult r = runHooks(core::Context(), "Stop", "", Payload());
  EXPECT_FALSE(r.blocked);
  // Hooks a and b decoded, yet the load error keeps runHooks from running them and becomes the
  // single note.
  EXPECT_THAT(r.notes, ElementsAre(loaded.err->Message()));

  config.Write("corvel/hooks.json", "not json");
  EXPECT_EQ(HookCount(), 0);
  r = runHooks(core::Context(), "Stop", "", Payload());
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_TRUE(r.notes[0].starts_with(HooksPath() + ": ")) << r.notes[0];
}

TEST(HookMatches, AnchoredPatterns) {
  struct Case {
    std::string matcher, subject;
    bool want;
  };
  // The whole subject has to match, so edit does not match edit_file while edit.* does. A lone (
  // does not compile and so matches nothing, not even itself.
  const std::vector<Case> cases = {
      {"", "read_file", true},          {"*", "read_file", true},        {"", "", true},
      {"*", "", true},                  {".*", "", true},                {"read_file", "", false},
      {"edit_file|apply_patch", "edit_file", true}, {"edit_file|apply_patch", "apply_patch", true},
      {"edit_file|apply_patch", "read_file", false}, {"edit", "edit_file", false}, {"edit.*", "edit_file", true},
      {"(", "(", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hookMatches(c.matcher, c.subject), c.want) << c.matcher << " on " << c.subject;
  }
}

TEST_F(UserHooksTest, ExitCodesDecideBlockContextAndNotes) {
  // Six hooks in one matcher cover the outcomes: two block, one gives context, two fail, and the
  // one of type script is skipped, so its exit 2 has no effect.
  WriteHooks({{"hooks",
               {{"PreToolUse",
                 {{{"matcher", "read_file"},
                   {"hooks",
                    {Hook("echo 'no way' >&2; exit 2"), Hook("echo '  some context  '"), Hook("exit 1"),
                     Hook("echo '  bad   news\n here ' >&2; exit 5"), {{"type", "script"}, {"command", "exit 2"}},
                     Hook("cat > payload.json; echo \"$CORVEL_HOOK_EVENT $CORVEL_WORKSPACE $PWD\" >&2; exit 2")}}},
                  {{"matcher", "list_directory"}, {"hooks", {Hook("exit 2")}}}}}}}});
  HookResult r = runHooks(core::Context(), "PreToolUse", "read_file", Payload());
  EXPECT_TRUE(r.blocked);
  // Two reasons show that hooks go on after the first block. The second also checks the
  // environment values and that the shell started in the payload's cwd.
  EXPECT_EQ(r.reason, "no way\nPreToolUse " + ws.path() + " " + ws.path());
  EXPECT_EQ(r.context, "some context");
  // The hook exit 1 wrote nothing, so its note takes the exit status; the other note takes the
  // standard error with its runs of whitespace reduced to one blank.
  EXPECT_THAT(r.notes, ElementsAre("Hook \"exit 1\" failed (PreToolUse): exit status 1",
                                   "Hook \"echo '  bad   news\\n here ' >&2; exit 5\" failed (PreToolUse): bad news here"));
  EXPECT_EQ(ws.Read("payload.json"),
            R"({"cwd":")" + ws.path() + R"(","hook_event_name":"PreToolUse","session_id":"chat1"})");

  // Other events and subjects run nothing.
  r = runHooks(core::Context(), "PostToolUse", "read_file", Payload());
  EXPECT_FALSE(r.blocked);
  EXPECT_TRUE(r.notes.empty());
  r = runHooks(core::Context(), "PreToolUse", "edit_file", Payload());
  EXPECT_FALSE(r.blocked);
}

// A hook past its limit (1 s for 1 or less) is killed with every process it
// started, jobs in other groups included.
TEST_F(UserHooksTest, TimedOutHookIsKilledWithItsTree) {
  // set -m puts the sleep into its own process group, so killing the shell's group would miss it.
  // The limit of -3 becomes 1 s, and the missing matcher matches the empty subject.
  WriteHooks({{"hooks", {{"Stop", {{{"hooks", {Hook("set -m; sleep 300 & echo $! > job.pid; wait", -3)}}}}}}}});
  HookResult r = runHooks(core::Context(), "Stop", "", Payload());
  EXPECT_FALSE(r.blocked);
  EXPECT_THAT(r.notes, ElementsAre("Hook \"set -m; sleep 300 & echo $! > job.pid; wait\" failed (Stop): context "
                                   "deadline exceeded"));
  pid_t job = std::stoi(ws.Read("job.pid"));
  bool gone = false;
  // The kill need not be visible at once, so this polls up to 300 times with 10 ms between, about
  // 3 s.
  for (int i = 0; i < 300 && !gone; ++i) {
    const auto p = platform::ReadProcess(job);
    gone = !p || !p->Live();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the hook's job survived its time limit";
}

TEST_F(UserHooksTest, ToolHooksBlockOrAnnotateTheTool) {
  ws.Write("notes.txt", "hello\n");
  WriteHooks({{"hooks",
               {{"PreToolUse", {{{"matcher", "read_file"}, {"hooks", {Hook("echo 'not today' >&2; exit 2")}}},
                                {{"matcher", "list_directory"}, {"hooks", {Hook("echo ignored; exit 0")}}}}},
                {"PostToolUse", {{{"matcher", "list_directory"}, {"hooks", {Hook("echo 'looked' >&2; exit 2"),
                                                                         Hook("exit 3")}}}}}}}});
  App app;
  testkit::EventLog log;
  ToolOutcome blocked = app.executeTool(core::Context(), ws.path(), log.Emitter(),
                                        ToolCall{.ID = "c1", .Function = {"read_file", R"({"path":"notes.txt"})"}});
  ASSERT_TRUE(blocked.Err.has_value());
  EXPECT_EQ(blocked.Err->Message(), "Blocked by the user's hook: not today");

  ToolOutcome listed = app.executeTool(core::Context(), ws.path(), log.Emitter(),
                                       ToolCall{.ID = "c2", .Function = {"list_directory", R"({"path":"."})"}});
  EXPECT_FALSE(listed.Err.has_value());
  // A block after the tool has run cannot undo it: the reason is added to the output and the call
  // still succeeds. The echo of the PreToolUse hook does not show up here.
  EXPECT_EQ(listed.Output, "notes.txt\n\n[The user's hook says] looked");
  std::vector<std::string> notes;
  for (const Event& e : log.Events()) {
    if (e.kind == "note") notes.push_back(std::get<std::string>(e.value));
  }
  EXPECT_THAT(notes, ElementsAre("Hook \"exit 3\" failed (PostToolUse): exit status 3"));
}

// Prompt hooks add context to a submitted prompt, and a blocking one stops
// steered and queued messages as it stops a submitted one.
TEST_F(UserHooksTest, PromptHooksCoverSubmittedSteeredAndQueuedMessages) {
  // The hook searches the payload on its standard input, so one script lets hello pass with
  // context and blocks a message with secret in it.
  WriteHooks({{"hooks",
               {{"UserPromptSubmit",
                 {{{"hooks", {Hook("if grep -q secret; then echo 'no secrets' >&2; exit 2; fi; echo 'be brief'")}}}}}}}});
  for (bool steer : {false, true}) {
    SCOPED_TRACE(steer ? "steered" : "queued");
    testkit::FakeModelServer server;
    server.Enqueue(testkit::Reply::Text("a1"));
    server.Enqueue(testkit::Reply::Text("a2"));
    App app;
    testkit::EventLog log;
    Config cfg{.Provider = "compatible", .BaseURL = server.BaseURL(), .Model = "m", .Workspace = ws.path()};
    int calls = 0;
    bool offered = false;
    Inbox inbox;
    inbox.Steer = [&] {
      // The counter moves only in the steered round, and the second call hands over the message,
      // when hello has already been sent.
      return steer && ++calls == 2 ? std::vector<Message>{Message{.Role = "user", .Content = "my secret"}}
                                   : std::vector<Message>{};
    };
    inbox.Next = [&]() -> std::optional<Message> {
      // std::exchange returns the old flag and sets it, so the queued message is offered once; the
      // steered round offers none.
      if (steer || std::exchange(offered, true)) return std::nullopt;
      return Message{.Role = "user", .Content = "the secret"};
    };
    auto status = runCompatible(app, core::Context(), cfg, {Message{.Role = "user", .Content = "hello"}},
                                std::move(inbox), log.Emitter());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Message(), "Blocked by the user's hook: no secrets");
    // Just hello led to a request; the blocked message ended the run before a second one, and the
    // reply a2 stays unused.
    EXPECT_EQ(server.RequestCount(), 1u);
    auto first = server.Requests()[0].json["messages"];
    EXPECT_EQ(first[first.size() - 1]["content"], "[Context from the user's hook]\nbe brief");
  }
}

}  // namespace
}  // namespace corvel::agent
