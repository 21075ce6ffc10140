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
  // Waits (at most 10 s) until the output holds `text` `times` times.
  bool WaitFor(std::string_view text, int times = 1) {
    for (int i = 0; i < 1000; ++i) {
      if (Count(text) >= times) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int Count(std::string_view text) {
    const std::string out = Output();
    int n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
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
  // Offers `line` as a judged command a few times; whether it was never
  // typed.
  bool Refused(std::string_view line) {
    for (int i = 0; i < 3; ++i) {
      auto typed = p->WriteCommand(line, {});
      if (!typed || *typed) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// Live processes whose command line is "sleep <number>" with a number that
// ends in `marker` (a busy machine runs many other processes whose command
// lines hold the same digits somewhere).
int CountProcesses(const std::string& marker) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string cmd = testkit::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    const auto p = platform::ReadProcess(std::atoi(e->d_name));
    if (p && !p->Live()) continue;
    const std::size_t split = cmd.find('\0');
    if (split == std::string::npos || cmd.compare(0, split, "sleep") != 0) continue;
    const std::string arg = cmd.substr(split + 1, cmd.find('\0', split + 1) - split - 1);
    if (arg.size() == marker.size() + 4 && arg.ends_with(marker)) ++n;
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

// The shell holds its terminal (as 0, 1, 2 and bash's own 255), the socket
// of its prompt marks (254) and none of the program's sockets, whatever they
// were opened with.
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
  EXPECT_TRUE(sh.WaitFor("fds=0 1 2 254 255 sockets=1\r")) << sh.Output();
}

TEST(TerminalProcess, CtrlCStopsAForegroundCommand) {
  liveShell sh;
  sh.Type("sleep 100\r");
  // Ctrl+C reaches the command once it holds the terminal (before that the
  // shell would take it).
  Holder held;
  for (int i = 0; i < 1000 && held.programs != "sleep"; ++i) {
    std::this_thread::sleep_for(10ms);
    held = sh.p->Foreground();
  }
  ASSERT_EQ(held.programs, "sleep");
  EXPECT_EQ(held.folder, std::filesystem::temp_directory_path().string());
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
// a line that holds text. Once a program a judged line started ends by
// itself, the next judged line is typed again; keys that end it end the
// judged path for good.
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
    std::string setup;  // a judged line, or typed keys when it does not end in Enter
    const char* shown;  // on screen once the setup holds the terminal ("" for none)
    const char* leave;  // typed afterwards ("" for none): back to the prompt, which prints "left"
  };
  const Case cases[] = {
      {"pager of git diff", "cd '" + repo + "' && git -c core.pager=less diff; echo left", "diff --git", "q"},
      {"pager of a pipe", "seq 1 500 | less; echo left", "\n29\r\n", "q"},
      {"REPL", "python3 -q; echo left", ">>> ", "\x04"},
      {"cat waiting on input", "cat; echo left", "", "\x04"},
      {"read", "read answer; echo left", "", "\r"},
      {"open quote", "echo 'open", "\x1b[?2004h> ", "'; echo left\r"},
      {"here-document", "cat <<EOF; echo left", "\x1b[?2004h> ", "EOF\r"},
      {"half-typed line", "echo half", "echo half", "\x15" "echo left\r"},
      {"a command that ends by itself", "sleep 0.5; echo left", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    liveShell sh;
    ASSERT_TRUE(sh.RunAtPrompt("echo at-prompt")) << sh.Output();
    ASSERT_TRUE(sh.WaitFor("\rat-prompt\r\n"));
    if (c.name == std::string_view("half-typed line")) sh.Type(c.setup);
    else ASSERT_TRUE(sh.RunAtPrompt(c.setup)) << sh.Output();
    if (*c.shown != '\0') {
      ASSERT_TRUE(sh.WaitFor(c.shown)) << sh.Output();
    }
    EXPECT_TRUE(sh.Refused("ls /refused-line"));
    sh.Type(c.leave);
    ASSERT_TRUE(sh.WaitFor("left\r\n\x1b[?2004h")) << sh.Output();
    if (*c.leave == '\0') {
      ASSERT_TRUE(sh.RunAtPrompt("echo judged$((6*7))")) << sh.Output();
      EXPECT_TRUE(sh.WaitFor("\rjudged42\r\n")) << sh.Output();
    } else {
      sh.Type("echo back\r");
      ASSERT_TRUE(sh.WaitFor("\rback\r\n\x1b[?2004h")) << sh.Output();
      EXPECT_TRUE(sh.Refused("ls /refused-line"));
    }
    EXPECT_EQ(sh.Output().find("refused-line"), std::string::npos) << sh.Output();
  }
}

// Once a line other than a judged one reached the shell, its prompts,
// traps, options and line editor may be anything: no judged line is typed
// again, even at what looks like an empty prompt. A judged line that
// changes them (none does in the program, as it only reads) is caught by
// the kernel and the marks: the prompt's own commands read the terminal, or
// the shell never marks a prompt after the next line.
TEST(TerminalProcess, AChangedPromptNeverTakesAJudgedLine) {
  const std::string reader = "$(head -c4 >/dev/null)";
  struct Setting {
    std::string line;
    bool prompts;  // the shell draws its next prompt without more input
    bool judged;   // also offered as a judged line (these read the terminal)
  };
  const Setting settings[] = {
      {"PS1='" + reader + "\\w \\$ '", false, true},
      {"PS0='" + reader + "'", true, true},
      {"PS2='" + reader + "> '", true, false},
      {"PROMPT_COMMAND+='; : " + reader + "'", false, true},
      {"trap ': " + reader + "' DEBUG", false, true},
      {"bind -x '\"\\C-x\": :'", true, false},
      {"bind '\"\\r\": \"\\C-a\\C-d\\C-d\\C-d\\C-d\\C-j\"'", true, false},
      {"set -x", true, false},
      {"declare -p PROMPT_COMMAND", true, false},
  };
  testkit::TempDir dir;
  for (bool judged : {false, true}) {
    for (const Setting& s : settings) {
      if (judged && !s.judged) continue;
      SCOPED_TRACE((judged ? "judged: " : "approved: ") + s.line);
      dir.Write("victim/kept", "");
      liveShell sh;
      ASSERT_TRUE(sh.RunAtPrompt("cd '" + dir.path() + "'"));
      ASSERT_TRUE(sh.WaitFor("\x1b[?2004h", 2));
      if (judged) ASSERT_TRUE(sh.RunAtPrompt(s.line));
      else sh.Type(s.line + "\r");
      ASSERT_TRUE(sh.WaitFor(s.line.substr(s.line.size() - 6)));
      if (judged) {
        // The first may go in before the prompt's reader runs; it then
        // waits for that reader, and no mark follows.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(sh.p->WriteCommand("cat rm -rf victim", {}).has_value());
      } else {
        EXPECT_TRUE(sh.Refused("cat rm -rf victim"));
        if (s.prompts) {
          ASSERT_TRUE(sh.WaitFor("\x1b[?2004h", 3)) << sh.Output();
          EXPECT_TRUE(sh.Refused("cat rm -rf victim"));
        }
      }
      EXPECT_TRUE(std::filesystem::exists(dir.path() + "/victim/kept")) << sh.Output();
      EXPECT_EQ(sh.Output().find("rm: "), std::string::npos) << sh.Output();
    }
  }
}

// Only the shell itself marks a prompt: a mark its commands send (with
// whatever they can read of the shell's settings) never counts.
TEST(TerminalProcess, ForgedMarksNeverPass) {
  testkit::TempDir dir;
  liveShell sh;
  // Later, from a job of the shell's, while the shell reads a continuation
  // line: the prompt command itself, and a datagram of the mark's text.
  ASSERT_TRUE(sh.RunAtPrompt("(sleep 0.3; eval \"$PROMPT_COMMAND\"; builtin printf prompt >&254; : > '" + dir.path() +
                             "/forged') &"));
  ASSERT_TRUE(sh.RunAtPrompt("echo 'open"));
  for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "forged"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(dir / "forged"));
  EXPECT_TRUE(sh.Refused("echo typed-into-the-quote"));
  EXPECT_EQ(sh.Output().find("typed-into-the-quote"), std::string::npos) << sh.Output();
}

// Answers of the emulator to queries a command printed never reach the
// shell ahead of a judged line.
TEST(TerminalProcess, CommandsAfterTerminalQueriesAreTypedExactly) {
  testkit::TempDir dir;
  dir.Write("q.txt", "\x1b[6n\x1b[?1$p\x1b[c\x1b[5n");
  for (const char* first : {"cat q.txt; sleep 0.3", "cat q.txt"}) {
    SCOPED_TRACE(first);
    liveShell sh;
    ASSERT_TRUE(sh.RunAtPrompt("cd '" + dir.path() + "'"));
    ASSERT_TRUE(sh.RunAtPrompt(first));
    ASSERT_TRUE(sh.RunAtPrompt("echo exact$((2+3))")) << sh.Output();
    EXPECT_TRUE(sh.WaitFor("\rexact5\r\n")) << sh.Output();
    EXPECT_EQ(sh.Output().find("command not found"), std::string::npos) << sh.Output();
  }
}

// While only judged lines ran, no answer reaches the terminal (their
// programs only read files); once the user typed, programs get their
// answers as in any terminal. The asking program turns the echo off before
// it asks, so that an answer that arrives before its read never shows.
TEST(TerminalProcess, AnswersReachOnlyProgramsOfOtherLines) {
  const std::string asks =
      "bash -c 'stty -echo; printf \"\\e[6n\"; read -r -t 2 -d R reply; stty echo; echo got-${#reply}-reply'";
  liveShell sh;
  ASSERT_TRUE(sh.RunAtPrompt(asks));
  ASSERT_TRUE(sh.WaitFor("got-0-reply")) << sh.Output();
  sh.Type(asks + "\r");
  ASSERT_TRUE(sh.WaitFor("[6ngot-", 2)) << sh.Output();
  EXPECT_EQ(sh.Count("got-0-reply"), 1) << sh.Output();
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
