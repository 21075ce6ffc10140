/*
 * Checks the launcher rewrite both as data and by running a real script, then the context flag,
 * PowerShell encoding, shell commands and the per-user folders. Tests that depend on environment
 * variables set them through ScopedEnv, where a null value stands for an unset variable.
 */
#include "platform/workspace_command.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/folders.h"
#include "platform/powershell.h"
#include "kit/scoped_env.h"

namespace corvel::platform {
namespace {

// Sets or clears an environment variable for one scope.
using testkit::ScopedEnv;

TEST(WorkspaceCommand, RewritesThroughTheLauncher) {
  struct Case {
    const char* launcher;
    std::optional<bool> yolo;
    std::string path;
    std::vector<std::string> args;
  };
  const std::vector<std::string> shell = {"bash", "-c", "ls -la"};
  // An unset and an empty launcher must both leave the shell command as it was, and a mode of
  // false must give the same arguments as none.
  const std::vector<Case> cases = {
      {nullptr, true, "/bin/bash", shell},
      {"", true, "/bin/bash", shell},
      {"/opt/launch", true, "/opt/launch", {"/opt/launch", "--yolo", "/w", "/bin/bash", "-c", "ls -la"}},
      {"/opt/launch", false, "/opt/launch", {"/opt/launch", "/w", "/bin/bash", "-c", "ls -la"}},
      {"/opt/launch", std::nullopt, "/opt/launch", {"/opt/launch", "/w", "/bin/bash", "-c", "ls -la"}},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CORVEL_PROJECT_LAUNCHER", c.launcher);
    Command cmd;
    ShellCommand(cmd, "ls -la");
    WorkspaceCommand(cmd, "/w", c.yolo);
    EXPECT_EQ(cmd.dir, "/w");
    EXPECT_EQ(cmd.path, c.path);
    EXPECT_EQ(cmd.args, c.args) << (c.launcher ? c.launcher : "(unset)");
  }
}

TEST(WorkspaceCommand, LauncherRunsTheCommand) {
  char tmpl[] = "/tmp/corvel-ws-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string launcher = dir + "/launch";
  {
    FILE* f = std::fopen(launcher.c_str(), "w");
    // The script receives --yolo, the folder, /bin/bash, -c and the shell text. It reports and
    // drops the flag, enters the folder, then replaces itself with the rest, so the command's exit
    // code 4 comes straight through.
    std::fputs("#!/bin/bash\n[ \"$1\" = --yolo ] && { echo yolo; shift; }\ncd \"$1\" && shift && exec \"$@\"\n", f);
    std::fclose(f);
  }
  ::chmod(launcher.c_str(), 0755);
  ScopedEnv env("CORVEL_PROJECT_LAUNCHER", launcher.c_str());
  Command cmd;
  ShellCommand(cmd, "pwd; exit 4");
  WorkspaceCommand(cmd, dir, true);
  cmd.capture_stdout = true;
  auto st = cmd.Run();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(st->code, 4);
  EXPECT_EQ(cmd.Stdout(), "yolo\n" + dir + "\n");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(WorkspaceMode, TravelsInTheContext) {
  core::Context background;
  EXPECT_EQ(WorkspaceMode(background), std::nullopt);
  EXPECT_EQ(WorkspaceMode(WithWorkspaceMode(background, true)), true);
  // A stored false must stay distinct from no flag at all, and must still be found from a context
  // derived further down.
  EXPECT_EQ(WorkspaceMode(WithWorkspaceMode(background, false).WithCancel()), false);
}

TEST(EncodePowerShell, Utf16LittleEndianBase64) {
  EXPECT_EQ(EncodePowerShell("Get-ChildItem -Force"), "RwBlAHQALQBDAGgAaQBsAGQASQB0AGUAbQAgAC0ARgBvAHIAYwBlAA==");
  EXPECT_EQ(EncodePowerShell("ä€😀"), "5ACsID3YAN4=");  // a surrogate pair for the emoji
  // The literal is split because "\xffb" would read the b as another hex digit.
  EXPECT_EQ(EncodePowerShell("a\xff" "b"), "YQD9/2IA");  // an invalid byte becomes U+FFFD
  EXPECT_EQ(EncodePowerShell(""), "");
}

TEST(Shell, RunsScripts) {
  Command cmd;
  ShellCommand(cmd, "echo \"$0 ran\"; exit 2");
  cmd.capture_stdout = true;
  auto st = cmd.Run();
  ASSERT_TRUE(st.has_value());
  // The script sees argv[0], "bash", as $0, not the program path /bin/bash.
  EXPECT_EQ(cmd.Stdout(), "bash ran\n");
  EXPECT_EQ(st->code, 2);
}

TEST(Folders, FollowXdgAndHome) {
  struct Case {
    const char* home;
    const char* xdgConfig;
    const char* xdgCache;
    std::string config, cache, homeDir;  // "!" + message for an error
  };
  // A relative XDG path is an error, not a reason to fall back to HOME, while an empty variable
  // counts as unset. In the last row the configuration folder therefore resolves without a home,
  // but the cache folder does not.
  const std::vector<Case> cases = {
      {"/home/u", nullptr, nullptr, "/home/u/.config", "/home/u/.cache", "/home/u"},
      {"/home/u", "/x/conf", "/x/cache", "/x/conf", "/x/cache", "/home/u"},
      {"/home/u", "rel", "rel", "!path in $XDG_CONFIG_HOME is relative", "!path in $XDG_CACHE_HOME is relative",
       "/home/u"},
      {nullptr, nullptr, nullptr, "!neither $XDG_CONFIG_HOME nor $HOME are defined",
       "!neither $XDG_CACHE_HOME nor $HOME are defined", "!$HOME is not defined"},
      {"", "/x/conf", "", "/x/conf", "!neither $XDG_CACHE_HOME nor $HOME are defined", "!$HOME is not defined"},
  };
  // Folds value and error into one string, so a single comparison checks either outcome.
  auto text = [](const core::Result<std::string>& r) { return r ? *r : "!" + r.error().Message(); };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.xdgConfig);
    ScopedEnv cache("XDG_CACHE_HOME", c.xdgCache);
    EXPECT_EQ(text(UserConfigDir()), c.config);
    EXPECT_EQ(text(UserCacheDir()), c.cache);
    EXPECT_EQ(text(UserHomeDir()), c.homeDir);
  }
  ScopedEnv tmp("TMPDIR", nullptr);
  EXPECT_EQ(TempDir(), "/tmp");
}

}  // namespace
}  // namespace corvel::platform
