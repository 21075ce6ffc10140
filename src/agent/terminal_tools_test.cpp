/*
 * Checks the helpers behind the agent's terminal tools without opening a terminal: key names
 * turned into bytes, read sizes clamped, approval decided from a tool's name and arguments, output
 * awaited by polling, and the texts that describe the tools to the model. Tables of cases drive
 * the key and approval tests, while the waiting test uses real threads with short sleeps. The
 * tests are independent except for the global terminalScreenNote, which one of them replaces and
 * puts back.
 */
#include "agent/terminal_tools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/connections.h"
#include "agent/tools_catalogue.h"

namespace corvel::agent {
namespace {

TEST(TerminalKey, NamesAndChordsGiveTheirBytes) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Names match in any letter case and some have aliases, such as Esc or CONTROL. Ctrl plus a
  // letter gives the letter's place in the alphabet: c is 3 (0x03), z is 26 (0x1a). Alt puts an
  // escape byte before the character and keeps its case, so Alt+X and alt+x differ.
  const Case cases[] = {
      {"Enter", "\r"},           {"RETURN", "\r"},           {"tab", "\t"},
      {"Shift+Tab", "\x1b[Z"},   {"Esc", "\x1b"},            {"backspace", "\x7f"},
      {"Delete", "\x1b[3~"},     {"ArrowUp", "\x1b[A"},      {"down", "\x1b[B"},
      {"ArrowRight", "\x1b[C"},  {"left", "\x1b[D"},         {"Home", "\x1b[H"},
      {"End", "\x1b[F"},         {"PAGEUP", "\x1b[5~"},      {"PageDown", "\x1b[6~"},
      {"Ctrl+C", "\x03"},        {"CONTROL+z", "\x1a"},      {"ctrl+a", "\x01"},
      {"Alt+X", "\x1b" "X"},     {"alt+x", "\x1b" "x"},      {"F1", "\x1bOP"},
      {"f4", "\x1bOS"},          {"F5", "\x1b[15~"},         {"F10", "\x1b[21~"},
      {"f12", "\x1b[24~"},
  };
  for (const Case& c : cases) {
    auto bytes = TerminalKey(c.name);
    // A failed result holds no bytes to dereference, so the test must stop here rather than go on
    // to the comparison.
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().Message();
    EXPECT_EQ(*bytes, c.bytes) << c.name;
  }
  // Ctrl takes one letter, modifiers do not stack, and names are not trimmed: "Enter " with its
  // trailing space is refused. The error repeats the name exactly as it was given.
  for (const char* bad : {"ctrl+1", "ctrl+shift+c", "alt+enter", "ctrl+", "F13", "", "Enter "}) {
    auto bytes = TerminalKey(bad);
    ASSERT_FALSE(bytes) << bad;
    EXPECT_EQ(bytes.error().Message(), std::string("Unsupported terminal key: ") + bad);
  }
}

TEST(TerminalReadLimit, DefaultsAndBounds) {
  // No limit gives the default of 8192. Others are clamped to 1024 through 65536, so 10 and -5
  // both become 1024, 4000 stays, and 100000 becomes 65536.
  EXPECT_EQ(TerminalReadLimit(std::nullopt), 8192);
  EXPECT_EQ(TerminalReadLimit(10), 1024);
  EXPECT_EQ(TerminalReadLimit(-5), 1024);
  EXPECT_EQ(TerminalReadLimit(4000), 4000);
  EXPECT_EQ(TerminalReadLimit(100000), 65536);
}

TEST(TerminalApproval, OnlyChangingCallsNeedIt) {
  struct Case {
    const char* tool;
    const char* args;
    bool needs;
  };
  // For terminal_tabs the argument's key is matched in any letter case ("ACTION") but its value
  // exactly ("close"). Arguments that do not parse and unknown tool names ask for no approval.
  const Case cases[] = {
      {"terminal_command", R"({"command":"ls"})", true},
      {"terminal_write", R"({"text":"y"})", true},
      {"terminal_keys", R"({"keys":["Ctrl+C"]})", true},
      {"terminal_tabs", R"({"action":"close"})", true},
      {"terminal_tabs", R"({"ACTION":"close"})", true},
      {"terminal_tabs", R"({"action":"list"})", false},
      {"terminal_tabs", R"({"action":"open"})", false},
      {"terminal_tabs", R"({"action":"select"})", false},
      {"terminal_tabs", R"({"action":"Close"})", false},
      {"terminal_tabs", "not json", false},
      {"terminal_read", R"({"offset":0})", false},
      {"terminal_screen", "{}", false},
      {"terminal_other", "{}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(terminalNeedsApproval(c.tool, c.args), c.needs) << c.tool << " " << c.args;
}

TEST(TerminalApproval, ReadOnlyCommandsSkipApprovalOnlyUnderAReviewer) {
  auto call = [](std::string name, std::string args) {
    return ToolCall{.ID = "c1", .Function = {std::move(name), std::move(args)}};
  };
  // Keeps the last command handed to the classifier, to show that it receives the decoded command
  // and not the JSON around it.
  std::string classified;
  auto read_only = [&](std::string_view command) {
    classified = command;
    return command.starts_with("git status") || command.starts_with("ls");
  };
  // Three policies: none at all, yolo, and one with a reviewer. The reviewer's verdict does not
  // matter here, since its presence is what terminalRead looks for.
  const core::Context plain;
  const core::Context yolo = plain.WithValue(approvalContextKey, approvalPolicy{.yolo = true});
  const core::Context reviewed = plain.WithValue(
      approvalContextKey, approvalPolicy{.review = [](const core::Context&, const Emitter&, std::string_view,
                                                      std::string_view) { return ReviewVerdict{}; }});

  EXPECT_TRUE(terminalRead(reviewed, call("terminal_command", R"({"command":"git status --short"})"), read_only));
  EXPECT_EQ(classified, "git status --short");
  EXPECT_FALSE(terminalRead(reviewed, call("terminal_command", R"({"command":"rm -rf build"})"), read_only));
  EXPECT_FALSE(terminalRead(reviewed, call("terminal_command", R"({"command":"  \n"})"), read_only));
  EXPECT_FALSE(terminalRead(reviewed, call("terminal_command", "{"), read_only));
  // The arguments hold a command that the classifier would accept, so the tool's name alone makes
  // this false.
  EXPECT_FALSE(terminalRead(reviewed, call("terminal_write", R"({"command":"ls"})"), read_only));
  EXPECT_FALSE(terminalRead(reviewed, call("terminal_command", R"({"command":"ls"})"), nullptr));
  // The same harmless command that would pass under a reviewer is not treated as a read without a
  // policy or under yolo.
  for (const core::Context* ctx : {&plain, &yolo}) {
    EXPECT_FALSE(terminalRead(*ctx, call("terminal_command", R"({"command":"ls"})"), read_only));
  }
}

TEST(WaitForOutput, ReturnsWhenOutputArrivesTheShellExitsOrTheRunEnds) {
  const core::Context ctx;
  {
    SCOPED_TRACE("no wait, or output already there: the check runs at most once");
    int checks = 0;
    // The comma expression counts the check and then yields false. With a wait of 0 the count
    // stays at 0, so the predicate is not even asked once.
    WaitForOutput(ctx, 0, [&] { return ++checks, false; });
    EXPECT_EQ(checks, 0);
    WaitForOutput(ctx, 60000, [&] { return ++checks, true; });
    EXPECT_EQ(checks, 1);
  }
  {
    SCOPED_TRACE("output arrives after a few polls");
    std::atomic<int> checks = 0;
    // Polling stops at the first true answer, so the count is exactly 3; the 30 seconds are a
    // ceiling, not a delay.
    WaitForOutput(ctx, 30000, [&] { return ++checks >= 3; });
    EXPECT_EQ(checks.load(), 3);
  }
  {
    SCOPED_TRACE("the shell exits");
    std::stop_source exited;
    // Declared after the stop source, so the thread is joined before the source it uses is
    // destroyed.
    std::jthread shell([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      exited.request_stop();
    });
    // The predicate never holds, which leaves the stop token as the way out before the full 30
    // seconds.
    WaitForOutput(ctx, 30000, [] { return false; }, exited.get_token());
  }
  {
    SCOPED_TRACE("the run is cancelled");
    // A child context is cancelled, so that the shared ctx stays usable.
    core::Context run = ctx.WithCancel();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      run.Cancel();
    });
    WaitForOutput(run, 30000, [] { return false; });
    EXPECT_TRUE(run.Done());
  }
}

TEST(TerminalDefinitions, ScreenNoteFollowsTheProgram) {
  // Builds the definitions anew on each call, so a change of terminalScreenNote shows in the next
  // description. An empty string means the tool was not found.
  auto screenDescription = [] {
    for (const core::Json& def : terminalToolDefinitions()) {
      if (toolName(def) == "terminal_screen") return def["function"]["description"].get<std::string>();
    }
    return std::string();
  };
  // The note is global to the program, so it has to be restored for the tests that run later.
  const std::string saved = terminalScreenNote;
  EXPECT_EQ(screenDescription(),
            "Capture the selected terminal as a PNG image delivered to your vision input. On the headless server, "
            "captures work even without an attached or visible client. Text output is also readable in background "
            "chats.");
  terminalScreenNote = kDesktopScreenNote;
  EXPECT_EQ(screenDescription(),
            "Capture the selected terminal as a PNG image delivered to your vision input. This chat must be visible; "
            "text output remains readable in background chats.");
  terminalScreenNote = saved;
}

TEST(TerminalDefinitions, InstructionsNameTheShellAndTheProvidersPrefix) {
  Config cfg;
  // Finding the text at position 0 means that the instructions start with it, blank line included.
  EXPECT_EQ(terminalInstructions(cfg).rfind("\n\nIntegrated terminals: use terminal_tabs to open/list", 0), 0u);
  EXPECT_NE(terminalInstructions(cfg).find("These terminals use bash."), std::string::npos);
  // Claude Code sees these tools through the MCP server named corvel_todo in mcp.json, hence the
  // longer prefix.
  cfg.Provider = "claudecode";
  EXPECT_NE(terminalInstructions(cfg).find("use mcp__corvel_todo__terminal_tabs to open"), std::string::npos);
}

}  // namespace
}  // namespace corvel::agent
