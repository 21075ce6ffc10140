/*
 * Checks the wording of tool descriptions and the text helpers behind them. A table holds each
 * call with its verb in both tenses, its target and its font flag, and one loop describes every
 * row as running and as finished. The other tests cover exact name matching and the edge cases of
 * argument parsing, diff paths and first lines.
 */
#include "agent/tool_texts.h"

#include <gtest/gtest.h>

namespace corvel::agent {
namespace {

// An omitted diff is empty, so an edit_file item without a path ends at the "file" fallback.
ChatItem tool(std::string name, std::string args, std::string diff = {}) {
  return ChatItem{.Kind = "tool", .Tool = std::move(name), .Args = std::move(args), .Diff = std::move(diff)};
}

TEST(DescribeTool, EachRowInBothTenses) {
  struct Case {
    ChatItem item;
    std::string live, done, target;
    bool mono = false;
  };
  // Rows that share a tool change one input to reach another branch. For edit_file an empty
  // old_text turns Editing into Creating, and a missing path falls back to the diff, then to
  // "file". The "[1,2]" row is valid JSON but not an object.
  const Case cases[] = {
      {tool("computer_use", R"({"action":"click"})"), "Using desktop:", "Used desktop:", "click"},
      {tool("terminal_send", "{}"), "Using terminal:", "Used terminal:", "send"},
      {tool("browser_navigate", R"({"url":"http://x"})"), "Using", "Used browser:", "navigate"},
      {tool("edit_file", R"({"path":"a.go","old_text":""})"), "Creating", "Created", "a.go"},
      {tool("edit_file", R"({"path":"a.go","old_text":"x"})"), "Editing", "Edited", "a.go"},
      {tool("edit_file", R"({"path":"a.go"})"), "Editing", "Edited", "a.go"},
      {tool("edit_file", "{}", "--- a/src/m.cpp\n+++ b/src/m.cpp\n@@ -1 +1 @@\n"), "Editing", "Edited", "src/m.cpp"},
      {tool("edit_file", "{}"), "Editing", "Edited", "file"},
      {tool("read_file", R"({"path":"README.md"})"), "Reading", "Read", "README.md"},
      {tool("list_directory", R"({"path":"."})"), "Listing", "Listed", "workspace root"},
      {tool("list_directory", R"({"path":""})"), "Listing", "Listed", "workspace root"},
      {tool("list_directory", R"({"path":"src"})"), "Listing", "Listed", "src"},
      {tool("shell", R"({"command":"  make test\n  echo done \n"})"), "Running", "Ran", "make test \u2026", true},
      {tool("shell", R"({"command":"ls -la"})"), "Running", "Ran", "ls -la", true},
      {tool("Grep", R"({"pattern":"TODO\nmore"})"), "Searching", "Searched", "TODO", true},
      {tool("Task", R"({"description":"explore"})"), "Running an agent:", "Ran an agent:", "explore"},
      {tool("recall", R"({"action":"search"})"), "Recalling", "Recalled", "conversation history"},
      {tool("WebFetch", R"({"url":"https://example.com"})"), "Fetching", "Fetched", "https://example.com"},
      {tool("mcp__corvel_todo__update_todo", "{}"), "Updating", "Updated", "the task list"},
      {tool("WebSearch", R"({"query":"gcc 12"})"), "Searching the web for", "Searched the web for", "gcc 12"},
      {tool("checkpoint", R"({"note":"x"})"), "Recording", "Recorded", "a context checkpoint"},
      {tool("my_tool", R"({"query":"first\nsecond"})"), "Using my_tool:", "Used my_tool:", "first"},
      {tool("my_tool", R"({"other":"x"})"), "Using", "Used", "my_tool"},
      {tool("my_tool", "not json"), "Using", "Used", "my_tool"},
      {tool("read_file", "[1,2]"), "Reading", "Read", ""},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the trace is what names the failing one.
    SCOPED_TRACE(c.item.Tool + " " + c.item.Args);
    ToolDescription live = DescribeTool(true, c.item);
    ToolDescription done = DescribeTool(false, c.item);
    EXPECT_EQ(live.verb, c.live);
    EXPECT_EQ(done.verb, c.done);
    EXPECT_EQ(live.target, c.target);
    EXPECT_EQ(done.target, c.target);
    EXPECT_EQ(done.mono, c.mono);
  }
}

TEST(DescribeTool, NamesCompareExactly) {
  // Lower-case "grep" misses the "Grep" branch and takes the generic form; the pattern gives it a
  // target, hence the colon.
  EXPECT_EQ(DescribeTool(false, tool("grep", R"({"pattern":"x"})")).verb, "Used grep:");
}

TEST(ToolTexts, ArgsDiffPathAndFirstLine) {
  EXPECT_TRUE(ToolArgs(R"({"old_text":""})").creates);
  EXPECT_FALSE(ToolArgs(R"({"old_text":null})").creates);
  EXPECT_EQ(ToolArgs(R"({"path":"p","command":"c"})").command, "c");
  EXPECT_EQ(ToolArgs("oops").path, "");

  EXPECT_EQ(diffPath("+++ b/first\n"), "first");
  // Two line feeds make three pieces, and the third is still tested for the prefix.
  EXPECT_EQ(diffPath("x\ny\n+++ b/third"), "third");
  EXPECT_EQ(diffPath("x\ny\nz\n+++ b/fourth"), "file");  // the rest is one piece that starts with "z"
  EXPECT_EQ(diffPath(""), "file");

  // The whole text is trimmed before the cut, so the blank ahead of the inner line feed stays.
  EXPECT_EQ(FirstLine("  \n one \ntwo"), "one ");
  EXPECT_EQ(FirstLine("   "), "");
}

}  // namespace
}  // namespace corvel::agent
