/*
 * Pins down the exact text and order of what the engine exchanges with the `claude` child, without
 * starting one. The checks roughly follow a turn: arguments and environment, lines written and
 * read, tool calls put into the engine's vocabulary, approval texts and results, then the
 * transcript, the conversation prefix and the system prompt. Many of them compare whole strings,
 * so key order, escaping and blank lines are part of what must not change. The tests share no
 * state; those that need PATH or real links build their own temporary directories.
 */
#include "agent/claude_code.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/todo_state.h"
#include "core/json.h"
#include "kit/temp_dir.h"
#include "kit/scoped_env.h"

namespace corvel::agent {
namespace {

using core::Json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets an environment variable for one test and restores it afterwards.
using testkit::ScopedEnv;

// Position matters here: the caller's arguments go between the six fixed ones and the launcher
// flags, and without launcher mode nothing is appended.
TEST(ClaudeCommand, ArgumentsKeepTheFixedSixThenTheCallersThenTheLauncherFlags) {
  EXPECT_THAT(claudeArgs({}, false),
              ElementsAre("-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"));
  auto launcher = claudeArgs({"--model", "opus"}, true);
  EXPECT_THAT(launcher, ElementsAre("-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                    "--verbose", "--model", "opus", "--tools", "", "--setting-sources", "",
                                    "--strict-mcp-config", "--no-chrome", "--disable-slash-commands"));
}

// Names are matched exactly and in their own letter case. ANTHROPIC_API_KEYS stays because it
// merely begins like a dropped name, MY_CLAUDE_CODE_X because the CLAUDE_CODE_ prefix must stand
// at the start, and claude_code_x because it is in lower case. CLAUDE_CODE_ with nothing after the
// prefix still goes. The entries that remain keep their order.
TEST(ClaudeCommand, EnvironmentDropsKeysAndClaudeCodeVariablesOnly) {
  std::vector<std::string> env = {"PATH=/bin",        "ANTHROPIC_API_KEY=k",   "ANTHROPIC_AUTH_TOKEN=t",
                                  "CLAUDECODE=1",     "CLAUDE_PID=4",          "CLAUDE_EFFORT=high",
                                  "CLAUDE_CODE_X=1",  "CLAUDE_CODE_=2",        "MY_CLAUDE_CODE_X=3",
                                  "claude_code_x=4",  "CLAUDE_CONFIG_DIR=/c",  "ANTHROPIC_API_KEYS=5"};
  EXPECT_THAT(claudeEnvironment(env, false),
              ElementsAre("PATH=/bin", "MY_CLAUDE_CODE_X=3", "claude_code_x=4", "CLAUDE_CONFIG_DIR=/c",
                          "ANTHROPIC_API_KEYS=5"));
  // Launcher mode adds its own CLAUDE_CODE_ variable at the end, although inherited variables with
  // that prefix are dropped.
  auto launcher = claudeEnvironment({"PATH=/bin"}, true);
  EXPECT_THAT(launcher, ElementsAre("PATH=/bin", "CLAUDE_CODE_DISABLE_AUTO_MEMORY=1"));
}

// PATH is pointed at an empty directory, so the lookup fails even on a machine that has the
// program installed. The message is compared in full because users see it.
TEST(ClaudeCommand, MissingProgramSaysItIsNotInstalled) {
  testkit::TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  auto cmd = claudeCommand(core::Context(), empty.path(), {});
  ASSERT_FALSE(cmd);
  EXPECT_EQ(cmd.error().Message(), "Claude Code is not installed: no claude command was found");
}

TEST(ClaudeLines, PromptReconnectAndPermissionAnswerHaveTheirExactForm) {
  // A message without text yields no text block at all, only its image; a message with neither
  // yields an empty content list rather than a missing one.
  Message withImage{.Role = "user", .Images = {{"image/png", "AAAA"}}};
  EXPECT_EQ(claudePrompt("", withImage),
            R"({"message":{"content":[{"source":{"data":"AAAA","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})");
  EXPECT_EQ(claudePrompt("pre\n", Message{.Role = "user", .Content = "a<b"}),
            R"({"message":{"content":[{"text":"pre\na\u003cb","type":"text"}],"role":"user"},"type":"user"})");
  EXPECT_EQ(claudePrompt("", Message{.Role = "user"}), R"({"message":{"content":[],"role":"user"},"type":"user"})");

  auto reconnect = core::Parse(claudeReconnectRequest());
  ASSERT_TRUE(reconnect);
  EXPECT_EQ((*reconnect)["request"], (Json{{"serverName", "corvel_todo"}, {"subtype", "mcp_reconnect"}}));
  // Just the length of the request id is checked, so the test does not depend on its characters.
  EXPECT_EQ((*reconnect)["request_id"].get<std::string>().size(), 48u);

  // The allowed input goes back with its values unchanged, the number 1.5 and the nested list
  // included; only the keys are sorted, from b, a to a, b.
  EXPECT_EQ(claudePermissionResponse("r1", true, Json{{"b", 1}, {"a", Json::array({1.5, "x"})}}),
            R"({"response":{"request_id":"r1","response":{"behavior":"allow","updatedInput":{"a":[1.5,"x"],"b":1}},"subtype":"success"},"type":"control_response"})");
  // A denial carries a message in place of the input.
  EXPECT_EQ(claudePermissionResponse("r2", false, Json::object()),
            R"({"response":{"request_id":"r2","response":{"behavior":"deny","message":"The user denied this action."},"subtype":"success"},"type":"control_response"})");
}

TEST(ClaudeEvents, DecodeKeysInAnyCaseAndKeepsOptionalParts) {
  // "TYPE" in capitals must still fill Type, and the unknown "extra" must not make the line fail.
  // A parent_tool_use_id of null counts as no parent, which matters because the run loop drops
  // records that have one.
  auto e = decodeClaudeEvent(
      R"({"TYPE":"result","is_error":true,"result":"boom\nmore","queued_turn_count":2,"parent_tool_use_id":null,)"
      R"("modelUsage":{"claude-x":{"contextWindow":200000}},"extra":{"ignored":true}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "result");
  EXPECT_TRUE(e->IsError);
  EXPECT_EQ(e->QueuedTurns, 2);
  EXPECT_FALSE(e->Parent);
  EXPECT_EQ(e->ModelUsage.at("claude-x"), 200000);
  EXPECT_FALSE(e->Message);

  // The model list sits two "response" levels deep, and a parent id that is a string is kept.
  auto ctl = decodeClaudeEvent(
      R"({"type":"control_response","response":{"response":{"models":[{"value":"opus","displayName":"Opus",)"
      R"("supportedEffortLevels":["low","high"]}]}},"parent_tool_use_id":"toolu_9"})");
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(ctl->Models);
  ASSERT_EQ(ctl->Models->size(), 1u);
  EXPECT_EQ((*ctl->Models)[0].Efforts, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(ctl->Parent, "toolu_9");

  // The second line is valid JSON but an array, so it fails just like text that is no JSON.
  EXPECT_FALSE(decodeClaudeEvent("not json"));
  EXPECT_FALSE(decodeClaudeEvent("[1]"));
}

TEST(ClaudeTool, TranslatesCallsIntoTheEnginesTools) {
  const std::string ws = "/work/ws";
  struct Case {
    std::string name;
    Json input;
    std::string tool;
    std::string args;
  };
  // Paths are made absolute against the workspace and normalized before they are shortened.
  // "sub/../../x" becomes /work/x and stays absolute, while "/work/ws/sub/../../ws/b" comes back
  // inside and becomes "b". /work/wsx/a shares the leading characters of /work/ws but not the
  // folder, so it is not shortened. MultiEdit and NotebookEdit translate with both texts empty,
  // and a tool without a counterpart keeps its name and arguments.
  const std::vector<Case> cases = {
      {"Bash", {{"command", "ls -l"}}, "shell", R"({"command":"ls -l"})"},
      {"Read", {{"file_path", "/work/ws/src/a.cpp"}}, "read_file", R"({"path":"src/a.cpp"})"},
      {"Read", {{"file_path", "/work/other/a.cpp"}}, "read_file", R"({"path":"/work/other/a.cpp"})"},
      {"Read", {{"file_path", "/work/wsx/a"}}, "read_file", R"({"path":"/work/wsx/a"})"},
      {"Read", {{"file_path", "/work/ws/sub/../../ws/b"}}, "read_file", R"({"path":"b"})"},
      {"Read", {{"file_path", "/work/ws/sub/../../etc/passwd"}}, "read_file", R"({"path":"/work/etc/passwd"})"},
      {"Read", {{"file_path", "sub/../../x"}}, "read_file", R"({"path":"/work/x"})"},
      {"Write", {{"file_path", "/work/ws/n.txt"}, {"content", "hi"}}, "edit_file",
       R"({"new_text":"hi","old_text":"","path":"n.txt"})"},
      {"MultiEdit", {{"file_path", "/work/ws/m"}, {"edits", Json::array()}}, "edit_file",
       R"({"new_text":"","old_text":"","path":"m"})"},
      {"NotebookEdit", {{"notebook_path", "/work/ws/n.ipynb"}, {"new_source", "x"}}, "edit_file",
       R"({"new_text":"","old_text":"","path":"n.ipynb"})"},
      {"mcp__corvel_todo__update_todo", {{"b", 1}, {"a", 2}}, "update_todo", R"({"a":2,"b":1})"},
      {"WebFetch", {{"url", "https://x"}}, "WebFetch", R"({"url":"https://x"})"},
  };
  for (const Case& c : cases) {
    auto [tool, args] = claudeTool(ws, c.name, c.input);
    EXPECT_EQ(tool, c.tool) << c.name;
    EXPECT_EQ(args, c.args) << c.name;
  }
  // The arguments break off in the middle of the next key, yet the path is already complete and
  // can be shown.
  EXPECT_EQ(claudeTarget(ws, R"({"file_path":"/work/ws/a/b.txt","con)"), "a/b.txt");
  EXPECT_EQ(claudeTarget(ws, R"({"command":"make all"})"), "make all");
  // Here the path's own string is still open, so nothing is shown rather than half a path.
  EXPECT_EQ(claudeTarget(ws, R"({"file_path":"/work/ws)"), "");
}

TEST(ClaudeApproval, ALinkOutOfTheWorkspaceShowsItsRealTarget) {
  // The path lies inside the workspace by its text, but `link` leads out of it. Canonicalizing the
  // outside directory covers a temporary folder that is itself reached through a link; f.txt is
  // appended afterwards because it does not exist, and fs::canonical fails on a missing path.
  testkit::TempDir ws, outside;
  fs::create_directory_symlink(outside.path(), ws / "link");
  auto [title, preview] = claudeApproval(ws.path(), "Write", Json{{"file_path", ws / "link/f.txt"}, {"content", "x"}});
  const std::string real = (fs::canonical(outside.path()) / "f.txt").string();
  EXPECT_EQ(title, "Apply changes to " + real + " (outside the workspace)?");
}

TEST(ClaudeResults, DiffTextAndImages) {
  Json hunks = {{"structuredPatch",
                 Json::array({{{"oldStart", 3}, {"oldLines", 1}, {"newStart", 3}, {"newLines", 2},
                               {"lines", Json::array({"-a", "+b", "+c"})}}})}};
  // The hunk header takes its four numbers straight from the structured patch: old start 3 with 1
  // line and new start 3 with 2 lines give "@@ -3,1 +3,2 @@".
  EXPECT_EQ(claudeDiff("f.txt", hunks), "--- a/f.txt\n+++ b/f.txt\n@@ -3,1 +3,2 @@\n-a\n+b\n+c\n");
  // A created file comes without a patch, so its whole content is shown as added. "one\ntwo\n"
  // counts as two lines: the final line feed does not open a third.
  EXPECT_EQ(claudeDiff("n.txt", Json{{"type", "create"}, {"content", "one\ntwo\n"}}),
            "--- a/n.txt\n+++ b/n.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n");
  // An update without a patch gives no diff, because its content alone does not tell what changed.
  EXPECT_EQ(claudeDiff("n.txt", Json{{"type", "update"}, {"content", "x"}}), "");
  EXPECT_EQ(claudeDiff("n.txt", Json("text")), "");

  EXPECT_EQ(claudeText(Json("plain")), "plain");
  Json blocks = Json::array({{{"type", "text"}, {"text", "a"}},
                             {{"type", "image"}, {"data", "QQ=="}, {"mimeType", "image/png"}},
                             {{"type", "text"}, {"text", "b"}}});
  // Text blocks are joined by a line feed and the image between them leaves no gap; content that
  // is neither text nor a list gives an empty string.
  EXPECT_EQ(claudeText(blocks), "a\nb");
  EXPECT_EQ(claudeText(Json(42)), "");

  // Images arrive in two shapes, with the data nested under "source" or directly beside
  // "mimeType", and both must be read. The third item has no data and is skipped without spoiling
  // the others.
  Json images = Json::array({{{"type", "image"}, {"source", {{"media_type", "image/jpeg"}, {"data", "SQ=="}}}},
                             {{"type", "image"}, {"data", "QQ=="}, {"mimeType", "image/png"}},
                             {{"type", "image"}},
                             {{"type", "text"}, {"text", "x"}}});
  EXPECT_EQ(claudeBrowserImages(images),
            (std::vector<core::ImagePart>{{"image/jpeg", "SQ=="}, {"image/png", "QQ=="}}));
  EXPECT_TRUE(claudeBrowserImages(Json("x")).empty());
  // A list that does not read as image items as a whole gives no images.
  for (const Json& bad : {Json::array({images[0], "not an item"}), Json::array({images[0], Json(7)}),
                          Json::array({images[0], {{"type", "image"}, {"data", 5}}}),
                          Json::array({images[0], {{"type", "image"}, {"source", "x"}}})}) {
    SCOPED_TRACE(bad.dump());
    // Each of these lists begins with a good image, so an empty result proves that one malformed
    // item rejects the entire list.
    EXPECT_TRUE(claudeBrowserImages(bad).empty());
  }
}

TEST(ClaudeApproval, TitlesAndPreviews) {
  const std::string ws = "/w";
  auto [t1, p1] = claudeApproval(ws, "Bash", Json{{"command", "rm -rf build"}});
  EXPECT_EQ(t1, "Run command?");
  EXPECT_EQ(p1, "/w\n\n$ rm -rf build");

  // An empty old_string produces no "-" line, so an insertion shows only added lines. The next
  // case is not symmetric: an empty new_string still gives a bare "+" line.
  auto [t2, p2] = claudeApproval(ws, "Edit", Json{{"file_path", "/w/a.txt"}, {"old_string", ""}, {"new_string", "x\ny"}});
  EXPECT_EQ(t2, "Apply changes to a.txt?");
  EXPECT_EQ(p2, "--- a/a.txt\n+++ b/a.txt\n+x\n+y\n");

  auto [t3, p3] = claudeApproval(ws, "Edit", Json{{"file_path", "/w/a.txt"}, {"old_string", "o"}, {"new_string", ""}});
  EXPECT_EQ(p3, "--- a/a.txt\n+++ b/a.txt\n-o\n+\n");

  // A multi-edit shows its edits; a notebook edit, which has none, its input.
  Json multi = {{"file_path", "/w/m.cpp"},
                {"edits", Json::array({{{"old_string", "a"}, {"new_string", "b"}},
                                       {{"old_string", "c"}, {"new_string", "d"}}})}};
  auto [t4, p4] = claudeApproval(ws, "MultiEdit", multi);
  EXPECT_EQ(t4, "Apply changes to m.cpp?");
  EXPECT_EQ(p4, "--- a/m.cpp\n+++ b/m.cpp\n-a\n+b\n-c\n+d\n");
  Json notebook = {{"notebook_path", "/w/n.ipynb"}, {"new_source", "print(1)"}};
  auto [t5, p5] = claudeApproval(ws, "NotebookEdit", notebook);
  EXPECT_THAT(p5, HasSubstr("\"new_source\": \"print(1)\""));

  // The title names the file really changed, and says when it lies outside
  // the workspace.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"/w/sub/../../etc/passwd", "Apply changes to /etc/passwd (outside the workspace)?"},
      {"/w/./sub/../a.txt", "Apply changes to a.txt?"},
      {"../w2/x", "Apply changes to /w2/x (outside the workspace)?"},
  };
  // The check is on the normalized path, not on its text: "../w2/x" resolves from /w to /w2/x,
  // which begins with the characters "/w" but lies outside that folder.
  for (const auto& [path, title] : targets) {
    EXPECT_EQ(claudeApproval(ws, "Write", Json{{"file_path", path}, {"content", "x"}}).first, title) << path;
  }

  // Titles keep the full prefixed name, unlike the translated names used in transcripts.
  auto [t6, p6] = claudeApproval(ws, "mcp__corvel_todo__recall", Json::object());
  EXPECT_EQ(t6, "Allow mcp__corvel_todo__recall?");
  EXPECT_EQ(p6, "{}");
  // An input that is not an object is shown as "{}", the same as an empty one.
  auto [t7, p7] = claudeApproval(ws, "WebFetch", Json("x"));
  EXPECT_EQ(p7, "{}");
  // Other tools show their input as sorted, indented JSON with `<` escaped.
  auto [t8, p8] = claudeApproval(ws, "WebFetch", Json{{"url", "a<b"}, {"b", 1}});
  EXPECT_EQ(p8, "{\n  \"b\": 1,\n  \"url\": \"a\\u003cb\"\n}");
}

TEST(ItemsText, RendersEachKind) {
  // Covers the kinds that vanish as well as those that print: an assistant item without text and
  // an error item leave no trace. A failed tool prints its failure and not its output, so "out"
  // must not appear.
  std::vector<ChatItem> items = {
      {.Kind = "user", .Text = "hi", .Images = {{"image/png", "A"}, {"image/png", "B"}}},
      {.Kind = "assistant", .Text = ""},
      {.Kind = "assistant", .Text = "hello"},
      {.Kind = "tool", .Text = "out", .Tool = "shell", .Args = "{}", .Failed = "boom"},
      {.Kind = "tool", .Text = "fine", .Tool = "read_file", .Args = "{\"path\":\"a\"}"},
      {.Kind = "note", .Text = "n"},
      {.Kind = "error", .Text = "e"},
  };
  EXPECT_EQ(itemsText(items),
            "USER: hi [+2 image(s) attached]\n\nASSISTANT: hello\n\nTOOL shell({})\nFAILED: boom\n\n"
            "TOOL read_file({\"path\":\"a\"})\nRESULT: fine\n\nNOTE: n\n\n");
  EXPECT_EQ(itemsText({}), "");
}

TEST(ClaudeRunArgs, OrderOfTheOptions) {
  Config cfg{.ApprovalMode = "auto", .Model = "opus", .Session = "s1"};
  cfg.Effort = "high";
  EXPECT_THAT(claudeRunArgs(cfg, "/tmp/m/mcp.json", "/tmp/c/instructions.md", "/tmp/c/settings.json"),
              ElementsAre("--include-partial-messages", "--permission-prompt-tool", "stdio", "--permission-mode",
                          "auto", "--disallowedTools", "Task,Agent", "--model", "opus", "--effort", "high", "--resume",
                          "s1", "--mcp-config", "/tmp/m/mcp.json", "--settings", "/tmp/c/settings.json",
                          "--append-system-prompt-file", "/tmp/c/instructions.md"));
  // "yolo" adds no permission mode, "default" names no model, and empty paths leave out their
  // options, so just the fixed options remain.
  Config plain{.ApprovalMode = "yolo", .Model = "default"};
  EXPECT_THAT(claudeRunArgs(plain, "", ""),
              ElementsAre("--include-partial-messages", "--permission-prompt-tool", "stdio", "--disallowedTools",
                          "Task,Agent"));
}

TEST(ClaudePrefix, EarlierConversationSummaryAndWhatHappenedMeanwhile) {
  core::Context ctx;
  Message now{.Role = "user", .Content = "now"};
  Config fresh{.Model = "claude-x"};
  EXPECT_EQ(claudePrefix(ctx, fresh, {now}), "");
  Message call{.Role = "assistant", .Content = "ok"};
  call.ToolCalls = {ToolCall{.ID = "c1", .Function = {.Name = "shell", .Arguments = "{}"}}};
  // The last message is the one being sent and stays out of the prefix. The internal message
  // "wake" is listed like any other from the user.
  std::string earlier = claudePrefix(ctx, fresh, {Message{.Role = "user", .Content = "before"}, call,
                                                  Message{.Role = "tool", .Content = "out", .ToolCallID = "c1"},
                                                  Message{.Internal = true, .Role = "user", .Content = "wake"}, now});
  EXPECT_EQ(earlier,
            "[Earlier conversation in this chat, for context]\nUSER: before\n\nASSISTANT: ok\n\n"
            "TOOL shell({})\n\nRESULT: out\n\nUSER: wake\n\n\n[End of the earlier conversation]\n\n");

  Config summary{.Session = "s", .HandoffSummary = "did things"};
  EXPECT_THAT(claudePrefix(ctx, summary, {now}), HasSubstr("Summary of what happened meanwhile]\ndid things\n"));

  // Six items end with the user message now being sent, so five count. A mark of 0 means no known
  // position and a mark of 5 means nothing was missed; a mark of 2 leaves items 2 to 4, which are
  // c, d and e.
  std::vector<ChatItem> items = {{.Kind = "user", .Text = "a"},      {.Kind = "assistant", .Text = "b"},
                                 {.Kind = "user", .Text = "c"},      {.Kind = "assistant", .Text = "d"},
                                 {.Kind = "note", .Text = "e"},      {.Kind = "user", .Text = "now"}};
  Config resumed{.Session = "s"};
  resumed.Recall = [&](const core::Context&) -> core::Result<std::vector<ChatItem>> { return items; };
  resumed.SessionMark = 0;
  EXPECT_EQ(claudePrefix(ctx, resumed, {now}), "");
  resumed.SessionMark = 5;
  EXPECT_EQ(claudePrefix(ctx, resumed, {now}), "");
  resumed.SessionMark = 2;
  EXPECT_EQ(claudePrefix(ctx, resumed, {now}),
            "[Since your last turn in this chat, the user continued with another model. What happened meanwhile]\n"
            "USER: c\n\nASSISTANT: d\n\nNOTE: e\n\n\n[End of what happened meanwhile]\n\n");
}

TEST(ClaudeSystemPrompt, NamesThePrefixedTodoToolAndTheUsersPreferences) {
  Config cfg{.UserInstructions = "Be brief.", .Provider = "claudecode"};
  cfg.Todo = std::make_shared<TodoState>();
  std::string prompt = claudeSystemPrompt(cfg);
  EXPECT_TRUE(prompt.starts_with(
      "\n\nAdditional user preferences (supplement the base instructions; do not replace them):\nBe brief."));
  EXPECT_THAT(prompt, HasSubstr("mcp__corvel_todo__update_todo"));
  // Preferences made only of white space count as none, so not even their heading is added.
  EXPECT_EQ(claudeSystemPrompt(Config{.UserInstructions = " \n", .Provider = "claudecode"}), "");
}

}  // namespace
}  // namespace corvel::agent
