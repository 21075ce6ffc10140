// The corvel program as a whole: its command line, and a start under Xvfb
// that waits for the window and ends with SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "kit/temp_dir.h"
#include "platform/process.h"

extern char** environ;

namespace corvel::ui {
namespace {

using testkit::TempDir;
using namespace std::chrono_literals;

std::string Program() {
  const char* dir = std::getenv("CORVEL_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/corvel";
}

// This process's environment with the given entries replaced or added.
std::vector<std::string> Env(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                [&](const std::string& o) { return o.substr(0, o.find('=')) == name; });
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

struct Outcome {
  int code;
  std::string err;
};

Outcome RunProgram(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), Program());
  platform::Command cmd(Program(), args);
  cmd.env = Env(env);
  cmd.capture_stderr = true;
  cmd.capture_stdout = true;
  auto status = cmd.Run();
  EXPECT_TRUE(status) << status.error().Message();
  return {status ? status->code : -1, cmd.Stderr()};
}

TEST(Program, CommandLine) {
  TempDir dir;
  std::string file = dir.Write("plain.txt", "x");
  Outcome help = RunProgram({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("-workspace string"), std::string::npos);
  Outcome bad = RunProgram({"-nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad.err.find("Usage of"), std::string::npos);
  Outcome notDir = RunProgram({"-workspace", file});
  EXPECT_EQ(notDir.code, 1);
  EXPECT_NE(notDir.err.find("The workspace must be a directory"), std::string::npos);
}

bool WindowShown(const std::string& display) {
  platform::Command probe("xwininfo", {"xwininfo", "-display", display, "-root", "-tree"});
  probe.capture_stdout = true;
  auto st = probe.Run();
  return st && st->Success() && probe.Stdout().find("\"corvel\"") != std::string::npos;
}

TEST(Program, StartsUnderXvfbAndSavesOnSigterm) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  int number = 300 + int(::getpid() % 600);
  while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  const std::string display = ":" + std::to_string(number);
  platform::Command xvfb("/usr/bin/Xvfb", {"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ASSERT_TRUE(xvfb.Start());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }

  TempDir ws, home;
  platform::Command app(Program(), {Program(), "-workspace", ws.path(), "-dev"});
  app.env = Env({"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + home.path() + "/config",
                 "XDG_CACHE_HOME=" + home.path() + "/cache", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
  app.capture_stderr = true;
  ASSERT_TRUE(app.Start());
  deadline = std::chrono::steady_clock::now() + 90s;
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    shown = WindowShown(display);
  }
  EXPECT_TRUE(shown) << "no window named corvel appeared";
  ASSERT_TRUE(app.Signal(SIGTERM));
  auto status = app.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << status->String() << "\n" << app.Stderr();
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/config/corvel/state.json"));
  EXPECT_NE(app.Stderr().find("state saved: 0 chats"), std::string::npos) << app.Stderr();
  xvfb.Signal(SIGTERM);
  (void)xvfb.Wait();
}

}  // namespace
}  // namespace corvel::ui
