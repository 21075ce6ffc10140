#include "agent/command_safety.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>

#include "agent/app.h"
#include "agent/connections.h"
#include "agent/terminal_tools.h"
#include "agent/test_support.h"
#include "kit/event_log.h"
#include "kit/temp_dir.h"
#include "kit/unicode_spaces.h"
#include "kit/scoped_env.h"
#include "platform/process.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(ClassifyCommandTest, OnlyPlainReadsAreReadOnly) {
  struct Case {
    std::string command;
    bool readOnly;
  };
  const std::vector<Case> cases = {
      {"Get-Content README.md", true},
      {"  cat a.txt  ", true},
      {"GET-CHILDITEM -Recurse", true},
      {"ls -la src", true},
      {"pwd", true},
      {"echo hello world", true},
      {"type ls", true},
      {"Get-Content a.txt -OutFile b.txt", false},
      {"echo hi -outfile:x", false},
      {"echo -OUTFILEx", false},
      {"Get-Content a.txt | Select-String x", false},
      {"cat a; ls b", false},
      {"cat a && rm b", false},
      {"echo $HOME", false},
      {"echo `id`", false},
      {"echo hi > out.txt", false},
      {"cat < in.txt", false},
      {"ls {a,b}", false},
      {"echo (1)", false},
      {"cat a\nrm b", false},
      // Control bytes: a terminal's line editor ends, edits or recalls the
      // line with them, so the typed text is not the line that runs.
      {"echo listing\rtouch PWNED", false},
      {"echo x \x01touch PWNED", false},       // Ctrl+A: to the start of the line
      {"echo x\x15touch PWNED", false},        // Ctrl+U: kill the line
      {"echo x\x0ftouch PWNED", false},        // Ctrl+O: run, then go on typing
      {"echo x\x1b[Htouch PWNED", false},      // Home as an escape sequence
      {"echo x\x7f\x7f\x7f\x7f\x7f\x7ftouch PWNED", false},  // DEL erases backwards
      {"cat\ta.txt", false},
      {std::string("cat a\0b", 7), false},
      {"echo !?touch?", false},  // history expansion brings back whole lines
      {"echo caf\xc3\xa9 \xe2\x80\x94 ok", true},  // text beyond ASCII is not a control
      {"git status", false},
      {"git push", false},
      {"Remove-Item x", false},
      {"rm -rf build", false},
      {"lsof", false},  // first words are compared whole
      {"X=1 ls", false},
      {"", false},
      {" \t ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyPowerShell(c.command), c.readOnly) << c.command;
}

// bash as the oracle: it runs a command line with `bash -c` in a workspace
// whose PATH holds only stubs of the read-only commands, and every program
// it executes (stubs, and the workspace's own script) logs its name.
class BashOracle {
 public:
  BashOracle() {
    for (std::string_view name : {"ls", "cat", "dir", "pwd", "echo", "type", "gc", "gi", "gci", "sls"}) {
      stub("bin/" + std::string(name), name);
    }
    stub("work/tools/build.sh", "build.sh");
    fs::create_directories(root / "work/ls");
    for (const std::string& space : testkit::UnicodeSpaces()) {
      for (std::string_view name : {"ls", "cat", "echo"}) fs::create_directories(root / ("work/" + std::string(name) + space));
    }
  }

  // The programs bash executed for the command, one name a line.
  std::string Ran(const std::string& command, const std::string& locale) {
    fs::remove(root / "log");
    platform::Command bash("/bin/bash", {"bash", "-c", command});
    bash.dir = root / "work";
    bash.env = {"PATH=" + (root / "bin"), "LC_ALL=" + locale, "LOG=" + (root / "log")};
    auto st = bash.Run();
    EXPECT_TRUE(st) << command;
    return root.Read("log");
  }

 private:
  void stub(const std::string& rel, std::string_view name) {
    const std::string file = root.Write(rel, "#!/bin/sh\necho " + std::string(name) + " >> \"$LOG\"\n");
    fs::permissions(file, fs::perms::owner_all);
  }

  testkit::TempDir root;
};

// The read-only judgement reads a line as bash does: checked against bash
// itself in a C and a UTF-8 locale. A line judged read-only never makes bash
// run anything else; a path-shaped first word (a folder named "ls" followed
// by a Unicode space, then "/../tools/build.sh") runs the workspace's script
// and is never read-only.
TEST(ClassifyCommandTest, AgreesWithBashOnWords) {
  struct Case {
    std::string command;
    bool readOnly;
    bool bashRunsScript;
  };
  std::vector<Case> cases = {
      {"ls -la", true, false},
      {"  cat a.txt  ", true, false},
      {"echo hi there", true, false},
      {"type ls", true, false},
      {"pwd", true, false},
      {"cat a\xc2\xa0" "b c\xe3\x80\x80" "d", true, false},  // spaces inside later words stay in them
      {"tools/build.sh", false, true},
      {"./tools/build.sh", false, true},
      {"ls/../tools/build.sh", false, true},
      {"ls\t-la", false, false},
      {"l\\s", false, false},
      {"'ls' -la", false, false},
      {"\"cat\" x", false, false},
      {"cat\xc2\xa0x", false, false},  // one word to bash: no such command
  };
  const std::vector<std::string> spaces = testkit::UnicodeSpaces();
  const std::vector<std::string> names = {"ls", "echo", "cat"};
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    for (const std::string& name : names) cases.push_back({name + spaces[i] + "/../tools/build.sh", false, true});
  }

  BashOracle bash;
  for (const std::string locale : {"C", "C.UTF-8"}) {
    for (const Case& c : cases) {
      const bool judged = classifyPowerShell(c.command);
      EXPECT_EQ(judged, c.readOnly) << c.command;
      const std::string ran = bash.Ran(c.command, locale);
      EXPECT_EQ(ran.find("build.sh") != std::string::npos, c.bashRunsScript) << c.command << " in " << locale << ": " << ran;
      // Whatever the table says, a line judged read-only ran no script.
      if (judged) {
        EXPECT_EQ(ran.find("build.sh"), std::string::npos) << c.command << " in " << locale;
      }
    }
  }
}

// Sets an environment variable for one scope.
using testkit::ScopedEnv;

ReviewVerdict refer(const core::Context&, const Emitter&, std::string_view, std::string_view) { return {}; }

TEST(ShellApprovalTest, QuestionsAndDetailsByMode) {
  const core::Context plain;
  const core::Context yolo = core::Context().WithValue(approvalContextKey, approvalPolicy{.yolo = true});
  const core::Context autoMode = core::Context().WithValue(approvalContextKey, approvalPolicy{.review = refer});
  const std::string detail = "/work\n\n$ ";

  struct Case {
    const core::Context* ctx;
    std::string command;
    bool escalate;
    std::string justification;
    bool needed;
    std::string question;
    std::string detail;  // or the error
  };
  const std::vector<Case> cases = {
      {&plain, "Get-ChildItem", false, "", true, "Run command?", detail + "Get-ChildItem"},
      {&plain, "npm test", true, "", true, "Run command?", detail + "npm test"},
      {&yolo, "ls", true, "why", true, "Run command?", detail + "ls"},
      {&autoMode, "Get-ChildItem", false, "", false, "Run command?", detail + "Get-ChildItem"},
      {&autoMode, "npm test", false, "", true, "Run command?", detail + "npm test"},
      {&autoMode, "git push", false, "", true, "Run command?", detail + "git push"},
      {&autoMode, "ls", true, " needs the network \n", true, "Run outside the sandbox?",
       detail + "ls\n\nWhy: needs the network"},
      {&autoMode, "npm test", true, " \t", false, "", "Give a justification to run a command outside the sandbox"},
  };
  for (const auto& c : cases) {
    auto got = shellApproval(*c.ctx, "/work", c.command, c.escalate, c.justification);
    if (c.question.empty()) {
      ASSERT_FALSE(got) << c.command;
      EXPECT_EQ(got.error().Message(), c.detail);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->needed, c.needed) << c.command;
    EXPECT_EQ(got->question, c.question) << c.command;
    EXPECT_EQ(got->detail, c.detail) << c.command;
  }

  ScopedEnv launcher("CORVEL_PROJECT_LAUNCHER", "/usr/bin/launcher");
  auto phone = shellApproval(autoMode, "/work", "ls", true, "why");
  ASSERT_FALSE(phone);
  EXPECT_EQ(phone.error().Message(), "On the phone, commands always stay in the project outside YOLO mode");
  EXPECT_TRUE(shellApproval(plain, "/work", "ls", true, "why"));  // only "auto" mode escalates
}

// A read-only line runs unreviewed only while every path it names stays in
// the workspace as the kernel resolves it, and names none of the program's
// credential files; anything bash could still expand goes to the reviewer.
TEST(ShellApprovalTest, ReadOnlyLinesNamingPathsOutsideTheWorkspaceAreReviewed) {
  testkit::TempDir ws, outside;
  ScopedEnv xdg("XDG_CONFIG_HOME", (fs::path(ws.path()) / ".config").c_str());
  ws.Write("a.txt", "a");
  ws.Write("a b.txt", "ab");
  ws.Write("sub/x.txt", "x");
  ws.Write(".config/corvel/openai.json", "{}");
  outside.Write("x", "secret");
  fs::create_symlink(outside / "x", ws / "link.txt");
  fs::create_directory_symlink(outside.path(), ws / "out");
  const core::Context autoMode = core::Context().WithValue(approvalContextKey, approvalPolicy{.review = refer});
  struct Case {
    std::string command;
    bool reviewed;
  };
  const std::vector<Case> cases = {
      {"ls", false},
      {"ls -la sub", false},
      {"cat a.txt sub/x.txt", false},
      {"cat 'a b.txt'", false},
      {"cat \"a b.txt\"", false},
      {"cat missing.txt", false},
      {"cat sub/../a.txt", false},
      {"cat \\*", false},  // a quoted "*" is a name
      {"cat '*.txt'", false},
      {"cat /etc/hostname", true},
      {"cat ../x", true},
      {"cat sub/../../x", true},
      {"cat link.txt", true},
      {"cat out/x", true},
      {"cat out/../a.txt", true},  // the kernel climbs from where the link leads
      {"ls /", true},
      {"cat ~/x", true},
      {"echo x=~", true},
      {"cat *.txt", true},
      {"cat sub/?.txt", true},
      {"cat [a].txt", true},
      {"cat 'a.txt", true},
      {"cat /nowhere/x", true},
      {"cat ../nowhere/x", true},
      {"cat .config/corvel/openai.json", true},
      // A listing that follows links below its names reaches where "out" leads.
      {"ls -R", false},
      {"ls -l sub", false},
      {"ls -RL", true},
      {"ls -lL", true},
      {"ls sub -L", true},
      {"DIR '-L'", true},
      {"ls --dereference", true},
      {"ls --deref sub", true},
      {"ls -- -L", false},
      {"cat .config/corvel/../corvel/openai.json", true},
  };
  for (const Case& c : cases) {
    auto got = shellApproval(autoMode, ws.path(), c.command, false, "");
    ASSERT_TRUE(got) << c.command;
    EXPECT_EQ(got->needed, c.reviewed) << c.command;
  }
}

// A terminal's line names paths from the folder its shell runs in, which
// must itself be in the workspace: a command with no name reads it.
TEST(ShellApprovalTest, ATerminalLinesNamesAreTakenFromItsShellsFolder) {
  testkit::TempDir ws, outside;
  ws.Write("a.txt", "a");
  ws.Write("sub/x.txt", "x");
  outside.Write("x", "secret");
  fs::create_directory_symlink(outside.path(), ws / "out");
  fs::create_directory(ws / "gone");
  struct Case {
    std::string base, command;
    bool inside;
  };
  const std::vector<Case> cases = {
      {ws / "sub", "cat x.txt", true},
      {ws / "sub", "cat ../a.txt", true},
      {ws / "sub", "ls", true},
      {ws / "sub", "cat a.txt", true},  // names nothing there: reads nothing
      {ws / "sub", "cat ../../x", false},
      {outside.path(), "ls", false},
      {outside.path(), "echo x", false},
      {outside.path(), "cat x", false},
      {ws / "out", "ls", false},  // a link out of the workspace
      {ws / "gone", "ls", false},  // removed under the shell
      {ws.path() + "/sub/..", "cat a.txt", true},
  };
  fs::remove(ws / "gone");
  for (const Case& c : cases) {
    EXPECT_EQ(readsInsideWorkspace(c.command, ws.path(), "", c.base), c.inside) << c.base << ": " << c.command;
  }
}

// In "auto" mode a reviewer decides approvals; this one refers every action
// to the user, who allows it.
class AutoModeTest : public ::testing::Test {
 protected:
  ToolOutcome Run(const core::Context& ctx, std::string name, std::string args) {
    return app.executeTool(ctx, ws.path(), answeringUser(app, log, true),
                           ToolCall{.ID = "call_1", .Function = {name, args}});
  }
  core::Context AutoContext(const Config& cfg) {
    return toolContext(core::Context(), cfg)
        .WithValue(approvalContextKey, approvalPolicy{.review = [this](const core::Context&, const Emitter&,
                                                                       std::string_view question, std::string_view) {
                     reviewed.emplace_back(question);
                     return ReviewVerdict{};
                   }});
  }

  App app;
  testkit::TempDir ws;
  testkit::EventLog log;
  std::vector<std::string> reviewed;
};

TEST_F(AutoModeTest, ReadOnlyCommandsRunWithoutApprovalOthersAsk) {
  ws.Write("a.txt", "hello\n");
  const core::Context ctx = AutoContext(Config{});
  ToolOutcome read = Run(ctx, "shell", R"({"command":"cat a.txt"})");
  EXPECT_FALSE(read.Err) << read.Err->Message();
  EXPECT_EQ(read.Output, "hello\n");
  EXPECT_THAT(log.Kinds(), ElementsAre("tool", "tool_exec"));
  EXPECT_TRUE(reviewed.empty());

  ToolOutcome write = Run(ctx, "shell", R"({"command":"touch made"})");
  EXPECT_FALSE(write.Err) << write.Err->Message();
  EXPECT_THAT(reviewed, ElementsAre("Run command?"));
  EXPECT_THAT(log.Kinds(), ElementsAre("tool", "tool_exec", "tool", "approval", "tool_exec"));
  EXPECT_TRUE(fs::exists(ws / "made"));

  ToolOutcome escalated = Run(ctx, "shell", R"({"command":"ls","escalate":true,"justification":""})");
  ASSERT_TRUE(escalated.Err);
  EXPECT_EQ(escalated.Err->Message(), "Give a justification to run a command outside the sandbox");
  EXPECT_EQ(reviewed.size(), 1u);
}

TEST_F(AutoModeTest, ReadOnlyTerminalCommandsSkipApproval) {
  std::vector<std::string> calls;
  Config cfg;
  // The panel types an unasked line only where its shell's folder passes.
  std::string folder = ws.path();
  cfg.Terminal = [&](const core::Context& ctx, std::string_view, std::string_view args) {
    calls.emplace_back(args);
    if (TerminalLineGate* gate = terminalLineGate(ctx)) gate->declined = !gate->readsInside(folder);
    return core::Result<PanelToolResult>(PanelToolResult{"ok"});
  };
  const core::Context ctx = AutoContext(cfg);
  EXPECT_FALSE(Run(ctx, "terminal_command", R"({"command":"ls -la","tab":null})").Err);
  EXPECT_TRUE(reviewed.empty());
  folder = fs::path(ws.path()).parent_path();
  EXPECT_FALSE(Run(ctx, "terminal_command", R"({"command":"ls -la","tab":null})").Err);
  EXPECT_THAT(reviewed, ElementsAre("Use terminal"));
  reviewed.clear();
  EXPECT_FALSE(Run(ctx, "terminal_command", R"({"command":"make","tab":null})").Err);
  EXPECT_THAT(reviewed, ElementsAre("Use terminal"));
  // The declined line reached the panel twice; before "make" was asked,
  // the panel was asked what holds the terminal.
  EXPECT_EQ(calls.size(), 5u);
}

}  // namespace
}  // namespace corvel::agent
