/*
 * Drives runTool against a real temporary folder, real file modes and real shell processes, and
 * compares the exact texts the model would read. The fixture plays the host: it records each
 * approval question, answers it with allow, and counts calls of start. Comparing that count shows
 * on which side of the start a refusal falls. The beforeAnswer hook runs while an approval is
 * pending, which lets a test change the files between the preview and the write.
 */
#include "agent/builtin_tools.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/connections.h"
#include "agent/todo_state.h"
#include "platform/workspace_command.h"
#include "kit/event_log.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"
#include "platform/process.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One approval the tool asked for.
struct Asked {
  std::string title;
  std::string preview;
};

// Runs built-in tools in a temporary workspace and records what they ask
// and when they start.
class BuiltinToolsTest : public ::testing::Test {
 protected:
  // For well-formed arguments; RunRaw takes the text as it is, so a test can also send broken
  // JSON.
  BuiltinResult Run(std::string_view name, const core::Json& args, const core::Context& ctx = core::Context()) {
    return RunRaw(name, core::Marshal(args), ctx);
  }
  BuiltinResult RunRaw(std::string_view name, std::string args, const core::Context& ctx = core::Context()) {
    ToolCall call;
    call.ID = "call_1";
    call.Function = ToolFunction{std::string(name), std::move(args)};
    BuiltinHost host;
    // The question is recorded first, then the hook runs, then the answer is given, so the hook
    // acts after the diff was made and before the tool checks again.
    host.confirm = [this](const core::Context&, const Emitter&, std::string_view title, std::string_view preview) {
      asked.push_back({std::string(title), std::string(preview)});
      if (beforeAnswer) beforeAnswer();
      return allow;
    };
    return runTool(ctx, ws.path(), [this] { ++starts; }, log.Emitter(), call, host);
  }
  // Success gets a text of its own, so tables can hold expected errors and expected successes in
  // one string field.
  static std::string Err(const BuiltinResult& r) { return r.err ? r.err->Message() : "<nil>"; }

  testkit::TempDir ws;
  testkit::EventLog log;
  std::vector<Asked> asked;
  // Stays set for later calls in the same test until it is replaced.
  std::function<void()> beforeAnswer;
  bool allow = true;
  // Adds up over all calls of a test, so the checks compare running totals.
  int starts = 0;
};

// A name the check passed that a concurrent swap makes a link to a
// credential file: read_file judges the file it opened, so the token never
// comes back, however the swap and the read interleave.
TEST_F(BuiltinToolsTest, ReadFileJudgesTheFileItOpened) {
  testkit::TempDir config;
  // Makes the temporary folder the configuration home, so that the file written next counts as one
  // of the program's credential files.
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  const std::string openai = config.Write("corvel/openai.json", "TOKEN-TEXT\n");
  ws.Write("notes.txt", "notes\n");
  // The link sits inside the workspace but leads to the credential file outside it.
  fs::create_symlink(openai, ws / "link.txt");
  // Between the start of the thread and done = true only EXPECT checks may stand. An ASSERT that
  // failed would return while the swapper still loops, and the jthread would wait for it without
  // end.
  std::atomic<bool> done = false;
  std::jthread swapper([&] {
    // The exchange is atomic: notes.txt is at each moment either the plain file or the link, and
    // never missing.
    const std::string a = ws / "notes.txt", b = ws / "link.txt";
    while (!done) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int refused = 0;
  for (int i = 0; i < 400; ++i) {
    auto r = Run("read_file", {{"path", "notes.txt"}});
    EXPECT_EQ(r.output.find("TOKEN-TEXT"), std::string::npos) << i;
    // Adds one when the comparison holds. Other outcomes are allowed, as the swap may fall before,
    // between or after the tool's steps.
    refused += Err(r) == "notes.txt holds credentials of corvel; the agent's tools never open it";
  }
  done = true;
  // Without at least one refusal the loop would have proved nothing, as it may have read only the
  // plain file.
  EXPECT_GT(refused, 0) << "the swap was never seen";
}

TEST_F(BuiltinToolsTest, ReadFileWindowsAndErrors) {
  ws.Write("notes.txt", "one\ntwo\nthree\n");
  auto whole = Run("read_file", {{"path", "notes.txt"}});
  EXPECT_EQ(Err(whole), "<nil>");
  EXPECT_EQ(whole.output, "one\ntwo\nthree\n");
  EXPECT_EQ(Run("read_file", {{"path", "notes.txt"}, {"offset", 2}, {"limit", nullptr}}).output,
            "[Lines 2-3 of 3.]\ntwo\nthree\n");
  EXPECT_EQ(starts, 2);

  // Resolution fails before the tool starts; reading fails after.
  EXPECT_EQ(Err(Run("read_file", {{"path", "../etc/passwd"}})), "The path is outside the workspace");
  EXPECT_EQ(Err(Run("read_file", {{"path", ""}})), "Missing path");
  EXPECT_EQ(starts, 2);
  // The workspace folder itself resolves, so the call starts, and only the read finds that it is
  // no regular file.
  EXPECT_EQ(Err(Run("read_file", {{"path", "."}})), "Expected a regular text file");
  EXPECT_EQ(starts, 3);
  // Reading asks for no approval, whether it succeeds or fails.
  EXPECT_TRUE(asked.empty());
}

TEST_F(BuiltinToolsTest, ListDirectoryMarksFoldersAndStopsAt2000) {
  ws.Write("b.txt", "");
  ws.Write("A/x", "");
  fs::create_symlink(ws / "A", ws / "link");
  // The link leads to a folder but gets no slash, and the capital letter sorts first because names
  // are compared by bytes.
  EXPECT_EQ(Run("list_directory", {{"path", "."}}).output, "A/\nb.txt\nlink\n");
  fs::create_directory(ws / "empty");
  auto empty = Run("list_directory", {{"path", "empty"}});
  EXPECT_EQ(Err(empty), "<nil>");
  // An empty folder is a success with empty output, not an error.
  EXPECT_EQ(empty.output, "");
  EXPECT_NE(Err(Run("list_directory", {{"path", "b.txt"}})).find("not a directory"), std::string::npos);

  fs::create_directory(ws / "many");
  // Padding to four digits makes byte order match number order, so f1999 is the 2000th name.
  for (int i = 0; i < 2000; ++i) std::ofstream(ws / fmt::format("many/f{:04}", i)).put('x');
  auto exact = Run("list_directory", {{"path", "many"}});
  EXPECT_EQ(std::count(exact.output.begin(), exact.output.end(), '\n'), 2000);
  EXPECT_EQ(exact.output.find("limited"), std::string::npos);
  // One entry more than the limit. It sorts last, so it is the one cut off and f1999 remains the
  // last name shown.
  std::ofstream(ws / "many/f2000").put('x');
  auto over = Run("list_directory", {{"path", "many"}});
  EXPECT_TRUE(over.output.ends_with("f1999\n… listing limited to 2000 entries\n")) << over.output.substr(over.output.size() - 80);
}

TEST_F(BuiltinToolsTest, EditFileAsksWithTheDiffThenReplacesKeepingTheMode) {
  std::string file = ws.Write("src/main.c", "int a;\nint b;\n");
  // The execute bits matter: a file created afresh as plain text would not have them, so the check
  // below fails if the mode is not carried over.
  ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  auto r = Run("edit_file", {{"path", "src/main.c"}, {"old_text", "int b;"}, {"new_text", "long b;"}});
  ASSERT_EQ(Err(r), "<nil>");
  const std::string diff =
      "--- a/src/main.c\n+++ b/src/main.c\n@@ -1,2 +1,2 @@\n int a;\n-int b;\n+long b;\n";
  // The same diff must reach the result, the output for the model and the approval preview.
  EXPECT_EQ(r.diff, diff);
  EXPECT_EQ(r.output, "Changes applied: src/main.c\n" + diff);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Apply changes to src/main.c?");
  EXPECT_EQ(asked[0].preview, diff);
  EXPECT_EQ(ws.Read("src/main.c"), "int a;\nlong b;\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The replacement went through a sibling file that is gone again.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws / "src"), fs::directory_iterator()), 1);
  EXPECT_EQ(starts, 1);
}

TEST_F(BuiltinToolsTest, EditFileHonoursPermissions) {
  // The superuser may write whatever the mode says, so both halves would fail for the wrong
  // reason.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  // A read-only file stays as it is, though its folder would allow a rename.
  std::string locked = ws.Write("locked.txt", "a\n");
  // Only the file is locked; its folder still takes new names.
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  auto refused = Run("edit_file", {{"path", "locked.txt"}, {"old_text", "a"}, {"new_text", "b"}});
  EXPECT_NE(Err(refused).find("permission denied"), std::string::npos) << Err(refused);
  EXPECT_EQ(ws.Read("locked.txt"), "a\n");
  // A writable file in a folder that takes no new names is rewritten in place.
  std::string open = ws.Write("ro/open.txt", "a\n");
  ASSERT_EQ(::chmod((ws / "ro").c_str(), 0555), 0);
  // The folder's mode is put back before any check, since files cannot be removed from a folder
  // without write permission.
  auto inPlace = Run("edit_file", {{"path", "ro/open.txt"}, {"old_text", "a"}, {"new_text", "b"}});
  ::chmod((ws / "ro").c_str(), 0755);
  EXPECT_EQ(Err(inPlace), "<nil>");
  EXPECT_EQ(ws.Read("ro/open.txt"), "b\n");
}

TEST_F(BuiltinToolsTest, EditFileRefusalsBeforeAnyPreview) {
  ws.Write("twice.txt", "x\nx\n");
  struct Case {
    core::Json args;
    // An exact message, with two exceptions: "<nil>" means success and "<not found>" compares only
    // the kind of error.
    std::string want;
  };
  // The first three cases meet the same rule with two matches, no match and an empty old_text. The
  // big text is one byte over the limit. The text with the NUL passes its length, 5 + 1 + 6 = 12,
  // because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {{{"path", "twice.txt"}, {"old_text", "x"}, {"new_text", "y"}}, "old_text must match exactly one occurrence"},
      {{{"path", "twice.txt"}, {"old_text", "zzz"}, {"new_text", "y"}}, "old_text must match exactly one occurrence"},
      {{{"path", "twice.txt"}, {"old_text", ""}, {"new_text", "y"}}, "old_text must match exactly one occurrence"},
      {{{"path", "new.txt"}, {"old_text", "x"}, {"new_text", "y"}}, "The file does not exist"},
      {{{"path", "big.txt"}, {"old_text", ""}, {"new_text", std::string(1024 * 1024 + 1, 'b')}}, "Content exceeds 1 MiB"},
      {{{"path", "nul.txt"}, {"old_text", ""}, {"new_text", std::string("shown\0hidden", 12)}},
       "The new text holds a NUL byte: the file tools write text only"},
      {{{"path", "no/such/folder.txt"}, {"new_text", "y"}}, "<not found>"},
      {{{"path", "../escape.txt"}, {"new_text", "y"}}, "The path is outside the workspace"},
      {{{"path", "twice.txt"}, {"old_text", "x\nx"}, {"new_text", "x\nx"}}, "<nil>"},  // "No changes"
  };
  for (const auto& c : cases) {
    auto r = Run("edit_file", c.args);
    if (c.want == "<not found>") {
      // An ASSERT, because the next line reads the error and must not run without one.
      ASSERT_TRUE(r.err.has_value());
      EXPECT_TRUE(r.err->Is(core::ErrorKind::NotFound)) << Err(r);
    } else {
      EXPECT_EQ(Err(r), c.want) << c.args.dump();
    }
  }
  // The table compares only errors, so the output of the unchanged edit is checked here.
  EXPECT_EQ(Run("edit_file", {{"path", "twice.txt"}, {"old_text", "x\nx"}, {"new_text", "x\nx"}}).output, "No changes");
  EXPECT_TRUE(asked.empty());
  // Covers the whole table and the call above: none of them got as far as a question or a start.
  EXPECT_EQ(starts, 0);
  EXPECT_FALSE(fs::exists(ws / "big.txt"));
}

TEST_F(BuiltinToolsTest, EditFileDeniedKeepsTheDiffAndTheFile) {
  ws.Write("a.txt", "old\n");
  allow = false;
  auto r = Run("edit_file", {{"path", "a.txt"}, {"old_text", "old"}, {"new_text", "new"}});
  EXPECT_EQ(Err(r), "Edit denied");
  // The diff is returned with the denial, so the refused change can still be shown.
  EXPECT_EQ(r.diff, "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-old\n+new\n");
  EXPECT_EQ(ws.Read("a.txt"), "old\n");
  EXPECT_EQ(starts, 0);
}

TEST_F(BuiltinToolsTest, EditFileRechecksAfterApproval) {
  // Someone else edits the file while the user looks at the preview.
  ws.Write("a.txt", "old\n");
  // The write lands after the diff was made from "old", so the content check must stop the edit.
  beforeAnswer = [&] { ws.Write("a.txt", "theirs\n"); };
  auto stale = Run("edit_file", {{"path", "a.txt"}, {"old_text", "old"}, {"new_text", "new"}});
  EXPECT_EQ(Err(stale), "The file has changed since the preview; read it again");
  EXPECT_FALSE(stale.diff.empty());
  EXPECT_EQ(ws.Read("a.txt"), "theirs\n");

  // A new file that appears meanwhile is not overwritten.
  beforeAnswer = [&] { ws.Write("fresh.txt", "theirs\n"); };
  // The file is absent when the preview is made, so the edit is planned as a creation; by the time
  // of the answer something stands at the path.
  auto raced = Run("edit_file", {{"path", "fresh.txt"}, {"new_text", "mine\n"}});
  EXPECT_EQ(Err(raced), "The file has changed since the preview; read it again");
  EXPECT_EQ(ws.Read("fresh.txt"), "theirs\n");

  // A link that is pointed elsewhere after the preview.
  ws.Write("one.txt", "1\n");
  // Both files hold the same text on purpose: comparing content alone would let the edit through,
  // and only the comparison of resolved paths catches the switch.
  ws.Write("two.txt", "1\n");
  fs::create_symlink("one.txt", ws / "current");
  beforeAnswer = [&] {
    fs::remove(ws / "current");
    fs::create_symlink("two.txt", ws / "current");
  };
  auto moved = Run("edit_file", {{"path", "current"}, {"old_text", "1"}, {"new_text", "2"}});
  EXPECT_EQ(Err(moved), "The path has changed since the preview");
  EXPECT_EQ(ws.Read("one.txt"), "1\n");
  EXPECT_EQ(ws.Read("two.txt"), "1\n");
  EXPECT_EQ(starts, 3);  // each started after its approval, then stopped
}

TEST_F(BuiltinToolsTest, EditFileCreatesANewFile) {
  // A null old_text reads as empty, which for a missing file means to create it.
  auto r = Run("edit_file", {{"path", "made.txt"}, {"old_text", nullptr}, {"new_text", "hi\n"}});
  ASSERT_EQ(Err(r), "<nil>");
  EXPECT_EQ(ws.Read("made.txt"), "hi\n");
  EXPECT_EQ(asked.at(0).title, "Apply changes to made.txt?");
  // One entry in the workspace means that no helper file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws.path()), fs::directory_iterator()), 1);
}

TEST_F(BuiltinToolsTest, ShellRunsInTheWorkspaceAfterApproval) {
  // Writes to both streams and then fails, to show that a nonzero exit still returns the output.
  auto r = Run("shell", {{"command", "pwd; echo err >&2; exit 3"}});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Run command?");
  // The preview names the folder the command runs in, then the command after a dollar sign.
  EXPECT_EQ(asked[0].preview, ws.path() + "\n\n$ pwd; echo err >&2; exit 3");
  EXPECT_EQ(Err(r), "exit status 3");
  // Both streams, each line whole; their order across the two pipes is the
  // order of arrival.
  EXPECT_TRUE(r.output == ws.path() + "\nerr\n" || r.output == "err\n" + ws.path() + "\n") << r.output;
  EXPECT_EQ(starts, 1);

  allow = false;
  EXPECT_EQ(Err(Run("shell", {{"command", "touch denied"}})), "Command denied");
  EXPECT_FALSE(fs::exists(ws / "denied"));
  EXPECT_EQ(Err(Run("shell", {{"command", " \t\n"}})), "Empty command");
  // Still the one start from the first command: neither the denied nor the blank one began.
  EXPECT_EQ(starts, 1);
}

TEST_F(BuiltinToolsTest, ShellGoesThroughTheProjectLauncherWithTheWorkspaceMode) {
  // The launcher only prints its arguments, so the output shows how it was called without the
  // command being run.
  std::string launcher = ws.Write("launcher.sh", "#!/bin/sh\necho \"$@\"\n");
  ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
  ::setenv("CORVEL_PROJECT_LAUNCHER", launcher.c_str(), 1);
  // The workspace mode travels in the context, and setting it to true is what puts --yolo first in
  // the launcher's arguments.
  core::Context yolo = platform::WithWorkspaceMode(core::Context(), true);
  auto r = Run("shell", {{"command", "echo hi"}}, yolo);
  ::unsetenv("CORVEL_PROJECT_LAUNCHER");
  // The variable belongs to the whole process and is already removed here, so later tests run
  // without the launcher.
  EXPECT_EQ(Err(r), "<nil>");
  EXPECT_EQ(r.output, "--yolo " + ws.path() + " /bin/bash -c echo hi\n");
}

TEST_F(BuiltinToolsTest, ShellKeepsHeadAndTailOfLargeOutput) {
  // 3 MiB of numbered lines: the model sees the first and last 20,000 bytes.
  auto r = Run("shell", {{"command", "seq -f '%07g' 1 393216"}});  // 8 bytes a line
  ASSERT_EQ(Err(r), "<nil>");
  // The buffer keeps 512 KiB of each end around its marker; of that, the
  // first and last 20,000 bytes (2,500 lines each) reach the model.
  const long long kept = 2 * 512 * 1024 + std::string("\n…[2097152 bytes not kept]…\n").size();
  std::string head, tail;
  for (int i = 1; i <= 2500; ++i) head += fmt::format("{:07}\n", i);
  // The last 2,500 lines start at 390,717, and at 8 bytes a line they fill the 20,000 bytes of the
  // tail.
  for (int i = 393216 - 2499; i <= 393216; ++i) tail += fmt::format("{:07}\n", i);
  // The number reported is 1,048,608 - 40,000 = 1,008,608. The buffer's own marker lies in the
  // omitted middle and does not show.
  EXPECT_EQ(r.output, head + fmt::format("\n…[{} bytes omitted; filter the output or raise max_output_tokens]…\n",
                                         kept - 40'000) + tail);

  auto wider = Run("shell", {{"command", "seq -f '%07g' 1 393216"}, {"max_output_tokens", 1'000'000}});
  // The bounds sit around 200,000 bytes, which is four bytes for each of the 50,000 tokens.
  EXPECT_GT(wider.output.size(), 190'000u);  // clamped to 50,000 tokens
  EXPECT_LT(wider.output.size(), 210'000u);
}

TEST_F(BuiltinToolsTest, ShellTimeLimitIsClampedAndReported) {
  // 5 ms becomes one second: the command is not ended before it.
  const auto start = std::chrono::steady_clock::now();
  auto clamped = Run("shell", {{"command", "sleep 30"}, {"timeout_ms", 5}});
  // Only the lower bound is checked, as a busy machine may take longer to end the command.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(clamped.err.has_value());
  EXPECT_TRUE(clamped.err->Is(core::ErrorKind::DeadlineExceeded)) << Err(clamped);
  // What the command printed before its limit is reported with the error
  // (a limit long enough for a busy machine to start the shell).
  auto slow = Run("shell", {{"command", "echo begun; sleep 300"}, {"timeout_ms", 10'000}});
  ASSERT_TRUE(slow.err.has_value());
  EXPECT_TRUE(slow.err->Is(core::ErrorKind::DeadlineExceeded)) << Err(slow);
  // The partial output comes back along with the deadline error.
  EXPECT_EQ(slow.output, "begun\n");
}

TEST_F(BuiltinToolsTest, CancelKillsTheCommandsProcessTree) {
  core::Context run = core::Context().WithCancel();
  std::string pidFile = ws / "child.pid";
  // Run blocks until the command ends, so the cancel has to come from another thread.
  std::thread canceller([&] {
    // Waits at most 500 times 10 ms, about 5 seconds, for the command to get going. The shell
    // creates the file before echo writes the number, hence the short extra pause.
    for (int i = 0; i < 500 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    run.Cancel();
  });
  // The sleep is a child of the shell, and wait keeps the shell running. Ending only the shell
  // would leave the sleep behind, which is what this test looks for.
  auto r = Run("shell", {{"command", "sleep 300 & echo $! > child.pid; wait"}}, run);
  // Joined before the first ASSERT: returning with a thread still joinable would end the whole
  // test program.
  canceller.join();
  ASSERT_TRUE(r.err.has_value());
  EXPECT_TRUE(r.err->Is(core::ErrorKind::Canceled)) << Err(r);
  pid_t child = std::stoi(ws.Read("child.pid"));
  bool gone = false;
  // The end of the process may show with a delay, so it is polled for up to 200 times 10 ms. A
  // process that is still listed but no longer live counts as gone.
  for (int i = 0; i < 200 && !gone; ++i) {
    const auto p = platform::ReadProcess(child);
    gone = !p || !p->Live();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the background sleep survived the cancel";
}

TEST_F(BuiltinToolsTest, CheckpointTodoAndDispatchErrors) {
  const std::string ack = "Checkpoint recorded. corvel will compact after this tool batch if context pressure warrants it.";
  const std::string refuse = "Provide a concise checkpoint note, between 1 and 2000 characters";
  struct Case {
    std::string name;
    std::string args;
    // "<decoder>" accepts any error, so the wording of the JSON decoder is not tied down here.
    std::string wantErr;
  };
  // The notes of 2000 and 2001 letters sit on the two sides of the limit. The offset "two" shows
  // that a wrong type is refused, not treated as missing.
  const std::vector<Case> cases = {
      {"checkpoint", R"({"note":"parser done"})", "<nil>"},
      {"checkpoint", R"({"note":"  "})", refuse},
      {"checkpoint", R"({"note":")" + std::string(2000, 'n') + "\"}", "<nil>"},
      {"checkpoint", R"({"note":")" + std::string(2001, 'n') + "\"}", refuse},
      {"checkpoint", R"({"note":7})", "<decoder>"},
      {"update_todo", R"({"add":["x"]})", "TODO is not attached to a conversation"},
      {"read_file", "{not json", "<decoder>"},
      {"read_file", R"({"offset":"two"})", "<decoder>"},
      {"frobnicate", "{}", "Unknown tool: frobnicate"},
  };
  for (const auto& c : cases) {
    // Sent as raw text because one case is not valid JSON at all.
    auto r = RunRaw(c.name, c.args);
    if (c.wantErr == "<decoder>") {
      EXPECT_TRUE(r.err.has_value()) << c.name << " " << c.args;
    } else {
      EXPECT_EQ(Err(r), c.wantErr) << c.name << " " << c.args.substr(0, 40);
      // Each successful case in this table is a checkpoint, so its output must be the
      // acknowledgement; a successful case for another tool would need its own check.
      if (c.wantErr == "<nil>") { EXPECT_EQ(r.output, ack); }
    }
  }
}

TEST_F(BuiltinToolsTest, UpdateTodoUpdatesTheRunsListAndSaysSo) {
  auto todo = std::make_shared<TodoState>();
  // The context and the test share one list, so the test can look at what the tool changed.
  core::Context ctx = core::Context().WithValue(todoContextKey, todo);
  auto r = Run("update_todo", core::Json::parse(R"({"add":["Write the parser"]})"), ctx);
  ASSERT_EQ(Err(r), "<nil>");
  // The tool builds its answer from the items the update returned; it must read the same as the
  // list's own JSON.
  EXPECT_EQ(r.output, todo->MarshalJSON());
  EXPECT_EQ(todo->Snapshot().size(), 1u);
  // Exactly one event, so a single update is announced once.
  EXPECT_EQ(log.Kinds(), std::vector<std::string>{"todo"});
  EXPECT_EQ(starts, 1);
}

}  // namespace
}  // namespace corvel::agent
