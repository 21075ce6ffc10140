#include "terminal/process.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kit/descriptors.h"
#include "kit/temp_dir.h"
#include "platform/process.h"
#include "terminal/output_window.h"
#include "terminal/screen.h"

namespace corvel::terminal {
namespace {

using namespace std::chrono_literals;

// A shell with its owner's reader: output into a window and a screen.
struct liveShell {
  std::unique_ptr<Process> p;
  std::unique_ptr<Screen> screen;
  std::mutex mu;
  OutputWindow out;
  bool ended = false;
  std::jthread reader;

  explicit liveShell(const core::Context& ctx = core::Context()) {
    auto started = NewTerminalProcess(ctx, std::filesystem::temp_directory_path().string());
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    p = std::move(*started);
    screen = std::make_unique<Screen>(kStartColumns, kStartRows, [this](std::string_view r) { (void)p->Answer(r); });
    reader = std::jthread([this] {
      char buf[8192];
      for (;;) {
        auto n = p->Read(buf);
        if (!n) break;
        screen->Write({buf, *n});
        std::lock_guard lock(mu);
        out.Append({buf, *n});
      }
      std::lock_guard lock(mu);
      ended = true;
    });
  }
  ~liveShell() {
    (void)p->Close();
    if (reader.joinable()) reader.join();
  }
  std::string Output() {
    std::lock_guard lock(mu);
    return out.Bytes();
  }
  // Waits (at most 10 s) until the output holds `text`.
  bool WaitFor(std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void Type(std::string_view s) { ASSERT_TRUE(p->Write(s).has_value()); }
  // Offers `line` as a judged command until the shell takes it (at most
  // 10 s); whether it did.
  bool RunAtPrompt(std::string_view line) {
    for (int i = 0; i < 1000; ++i) {
      auto typed = p->WriteCommand(line, {});
      if (!typed) return false;
      if (*typed) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Processes whose command line holds `marker`.
int CountProcesses(const std::string& marker) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmd = testkit::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    const auto p = platform::ReadProcess(std::atoi(e->d_name));
    if (p && !p->Live()) continue;
    for (char& c : cmd) if (c == '\0') c = ' ';
    if (cmd.find(marker) != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

// Waits up to 30 s (a loaded machine) for `marker`'s processes to number `n`.
bool WaitCount(const std::string& marker, int n) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (CountProcesses(marker) == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return CountProcesses(marker) == n;
}

bool WaitGone(const std::string& marker) { return WaitCount(marker, 0); }

TEST(TerminalProcess, RunsCommandsAndResizes) {
  liveShell sh;
  sh.Type("echo $TERM; stty size\r");
  EXPECT_TRUE(sh.WaitFor("xterm-256color\r\n30 100"));
  ASSERT_TRUE(sh.p->Resize(120, 40).has_value());
  sh.Type("stty size\r");
  EXPECT_TRUE(sh.WaitFor("40 120"));
}

TEST(TerminalProcess, CommandsStartWithNoSignalIgnored) {
  // As the server ignores them for itself: a file-size limit must still end
  // a command that passes it, as it would in any other terminal.
  auto* pipe = ::signal(SIGPIPE, SIG_IGN);
  auto* size = ::signal(SIGXFSZ, SIG_IGN);
  liveShell sh;
  ::signal(SIGPIPE, pipe);
  ::signal(SIGXFSZ, size);
  // The ignored-signal mask's bits of SIGPIPE (13) and SIGXFSZ (25).
  sh.Type("echo ignored=$(( 0x$(awk '/SigIgn/{print $2}' /proc/self/status) & 0x1001000 ))\r");
  EXPECT_TRUE(sh.WaitFor("ignored=0\r")) << sh.Output();
}

// The shell holds its terminal (as 0, 1, 2 and bash's own 255) and none of
// the program's sockets, whatever they were opened with.
TEST(TerminalProcess, TheShellHoldsOnlyItsTerminal) {
  testkit::LeakySockets leaky;
  ASSERT_TRUE(leaky.ok());
  testkit::TempDir dir;
  const std::string listed = dir.path() + "/fds";
  liveShell sh;
  // Listed by a child with its own redirection: the shell itself opens
  // nothing for it.
  sh.Type("ls -l /proc/$$/fd > " + listed + "; echo fds=$(awk '/-> /{print $9}' " + listed +
          ") sockets=$(grep -c socket: " + listed + ")\r");
  EXPECT_TRUE(sh.WaitFor("fds=0 1 2 255 sockets=0\r")) << sh.Output();
}

TEST(TerminalProcess, CtrlCStopsAForegroundCommand) {
  liveShell sh;
  sh.Type("sleep 100\r");
  std::this_thread::sleep_for(200ms);
  sh.Type("\x03");
  sh.Type("echo after$((40+2))\r");
  EXPECT_TRUE(sh.WaitFor("after42"));
}

TEST(TerminalProcess, CloseEndsJobsHangupIgnorersSetsidChildrenAndDaemons) {
  const std::string tag = std::to_string(::getpid());
  liveShell sh;
  // The last one a daemon: out of the session, its streams closed, its
  // environment cleared and its parent gone.
  sh.Type("sleep 1001" + tag + " & nohup sleep 1002" + tag + " >/dev/null 2>&1 & (trap '' HUP; exec sleep 1003" +
          tag + ") & setsid sleep 1004" + tag + " & (env -i setsid sleep 1005" + tag +
          " </dev/null >/dev/null 2>&1 &); echo started\r");
  ASSERT_TRUE(sh.WaitFor("started"));
  ASSERT_TRUE(WaitCount(tag, 5)) << CountProcesses(tag) << " of the five jobs started";
  ASSERT_TRUE(sh.p->Close().has_value());
  sh.reader.join();  // the reader is not left blocked
  EXPECT_TRUE(sh.ended);
  EXPECT_TRUE(WaitGone(tag));
  EXPECT_EQ(sh.p->Wait(), 128 + SIGKILL);
  EXPECT_TRUE(sh.p->Done().stop_requested());
  // Later calls return the first result and do not act again.
  EXPECT_TRUE(sh.p->Close().has_value());
  EXPECT_FALSE(sh.p->Write("x").has_value());
}

TEST(TerminalProcess, ShellThatExitsReportsItsCode) {
  liveShell sh;
  sh.Type("exit 3\r");
  EXPECT_EQ(sh.p->Wait(), 3);
  EXPECT_TRUE(sh.p->Done().stop_requested());
  EXPECT_TRUE(sh.p->Close().has_value());
}

TEST(TerminalProcess, EndingTheContextClosesIt) {
  core::Context ctx = core::Context().WithCancel();
  liveShell sh(ctx);
  sh.Type("echo up\r");
  ASSERT_TRUE(sh.WaitFor("up"));
  ctx.Cancel();
  EXPECT_EQ(sh.p->Wait(), 128 + SIGKILL);
}

TEST(TerminalProcess, FullScreenProgramDrawsTheScreen) {
  liveShell sh;
  sh.Type("printf 'first line\\nsecond line\\n' | less\r");
  for (int i = 0; i < 1000 && sh.screen->Text().find("(END)") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  const std::string text = sh.screen->Text();
  // less owns the whole screen: the command line it was started from is gone.
  EXPECT_EQ(text.find("printf"), std::string::npos) << text;
  EXPECT_NE(text.find("\nfirst line\nsecond line\n(END)"), std::string::npos) << text;
  sh.Type("q");
}

// A judged line is typed only at the shell's empty primary prompt: never
// into a program that holds the terminal, a line the shell still reads, or
// a line that holds text.
TEST(TerminalProcess, CommandsAreTypedOnlyAtAnEmptyPrompt) {
  testkit::TempDir dir;
  const std::string repo = dir.path() + "/repo";
  std::string lines;
  for (int i = 0; i < 120; ++i) lines += "line " + std::to_string(i) + "\n";
  dir.Write("repo/notes.txt", lines);
  ASSERT_EQ(std::system(("cd '" + repo + "' && git init -q && git add notes.txt && git -c user.name=t -c user.email=t@t "
                         "commit -qm one && sed -i 's/^line/x; touch M-n/' notes.txt")
                            .c_str()),
            0);
  struct Case {
    const char* name;
    std::string setup;  // typed unjudged
    const char* shown;  // on screen once the setup holds the terminal ("" for none)
    const char* leave;  // typed afterwards: back to the prompt, which prints "left"
  };
  const Case cases[] = {
      {"pager of git diff", "cd '" + repo + "' && git -c core.pager=less diff; echo left\r", "diff --git", "q"},
      {"pager of a pipe", "seq 1 500 | less; echo left\r", "\n29\r\n", "q"},
      {"REPL", "python3 -q; echo left\r", ">>> ", "\x04"},
      {"cat waiting on input", "cat; echo left\r", "", "\x04"},
      {"read", "read answer; echo left\r", "", "\r"},
      {"open quote", "echo 'open\r", "\x1b[?2004h> ", "'; echo left\r"},
      {"here-document", "cat <<EOF; echo left\r", "\x1b[?2004h> ", "EOF\r"},
      {"half-typed line", "echo half", "echo half", "\x15" "echo left\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    liveShell sh;
    ASSERT_TRUE(sh.RunAtPrompt("echo at-prompt")) << sh.Output();
    ASSERT_TRUE(sh.WaitFor("\rat-prompt\r\n"));
    sh.Type(c.setup);
    if (*c.shown != '\0') {
      ASSERT_TRUE(sh.WaitFor(c.shown)) << sh.Output();
    }
    for (int i = 0; i < 3; ++i) {
      auto typed = sh.p->WriteCommand("ls /refused-line", {});
      ASSERT_TRUE(typed.has_value());
      EXPECT_FALSE(*typed);
      std::this_thread::sleep_for(20ms);
    }
    sh.Type(c.leave);
    // Once the shell prompts again (its mark comes before the prompt), a
    // line typed there and run makes the prompt empty again.
    ASSERT_TRUE(sh.WaitFor("left\r\n\x1b[?2004h")) << sh.Output();
    sh.Type("echo back\r");
    ASSERT_TRUE(sh.RunAtPrompt("echo judged$((6*7))")) << sh.Output();
    EXPECT_TRUE(sh.WaitFor("\rjudged42\r\n")) << sh.Output();
    EXPECT_EQ(sh.Output().find("refused-line"), std::string::npos) << sh.Output();
  }
}

// Answers of the emulator to queries a command printed never reach the
// shell ahead of a judged line; marks stay out of the output.
TEST(TerminalProcess, CommandsAfterTerminalQueriesAreTypedExactly) {
  testkit::TempDir dir;
  dir.Write("q.txt", "\x1b[6n\x1b[?1$p\x1b[c\x1b[5n");
  // Answers to a program that holds the terminal are read away at the next
  // prompt; answers that reach the terminal as the shell takes it back
  // leave the prompt not empty, and then nothing is typed (the line goes to
  // review). Which of the two happens depends on when the emulator answers;
  // either way a line that is typed reaches bash exactly, and bash runs no
  // answer as a command.
  for (const char* first : {"cat q.txt; sleep 0.3", "cat q.txt"}) {
    SCOPED_TRACE(first);
    liveShell sh;
    ASSERT_TRUE(sh.RunAtPrompt("cd '" + dir.path() + "'"));
    ASSERT_TRUE(sh.RunAtPrompt(first));
    if (sh.RunAtPrompt("echo exact$((2+3))")) {
      EXPECT_TRUE(sh.WaitFor("\rexact5\r\n")) << sh.Output();
    }
    const std::string out = sh.Output();
    EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b]7701;"), std::string::npos) << out;
  }
}

// A program that reads its own answers leaves the shell fewer than were
// written: the next prompt is not taken for empty (whatever of them could
// still wait in the line), until a line of the user's runs.
TEST(TerminalProcess, APromptAfterAProgramReadItsAnswersIsNotEmpty) {
  liveShell sh;
  // A program of its own: the shell's own queries are never answered.
  ASSERT_TRUE(sh.RunAtPrompt("bash -c 'printf \"\\e[6n\"; read -r -s -d R reply; echo got-${#reply}-reply'"));
  ASSERT_TRUE(sh.WaitFor("[6ngot-")) << sh.Output();
  bool typed = false;
  for (int i = 0; i < 100 && !typed; ++i) {
    auto t = sh.p->WriteCommand("echo unasked", {});
    ASSERT_TRUE(t.has_value());
    typed = *t;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(typed) << sh.Output();
  sh.Type("echo typed-by-the-user\r");
  ASSERT_TRUE(sh.WaitFor("\rtyped-by-the-user\r\n")) << sh.Output();
  ASSERT_TRUE(sh.RunAtPrompt("echo judged-$((3*3))"));
  EXPECT_TRUE(sh.WaitFor("\rjudged-9\r\n")) << sh.Output();
}

// A judged line is offered the folder the shell runs it in, as the kernel
// names it; refused there, nothing of it is typed.
TEST(TerminalProcess, AJudgedLineSeesTheShellsFolder) {
  testkit::TempDir dir;
  dir.Write("sub/x", "");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
  liveShell sh;
  ASSERT_TRUE(sh.RunAtPrompt("cd '" + dir.path() + "/link'"));
  const std::string real = std::filesystem::canonical(dir / "sub").string();
  std::string seen;
  bool typed = false;
  for (int i = 0; i < 1000 && seen != real; ++i) {
    auto t = sh.p->WriteCommand("echo refused-$((1+1))", [&](const std::string& cwd) {
      seen = cwd;
      return false;
    });
    ASSERT_TRUE(t.has_value());
    typed = typed || *t;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, real);
  EXPECT_FALSE(typed);
  ASSERT_TRUE(sh.RunAtPrompt("echo admitted-$((1+1))"));
  EXPECT_TRUE(sh.WaitFor("\radmitted-2\r\n")) << sh.Output();
  EXPECT_EQ(sh.Output().find("refused-"), std::string::npos) << sh.Output();
}

TEST(TerminalProcess, MissingFolderFails) {
  auto p = NewTerminalProcess(core::Context(), "/nonexistent/folder");
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("/nonexistent/folder"), std::string::npos);
}

}  // namespace
}  // namespace corvel::terminal
