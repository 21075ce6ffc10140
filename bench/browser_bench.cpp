// The browser engine's cost from nothing to a loaded page and one
// screenshot, beside the same steps driven by a minimal DevTools client
// (launch Chromium, connect, open the page, wait for its load, capture,
// close). Both launch real headless Chromium, so the absolute times follow
// the machine; the reported ratio `x_devtools_client` (engine / minimal
// client, measured in the same iteration) is what to compare. The engine
// launches the browser twice (the first launch reads the user agent), so a
// ratio near 2 is its floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "browser/devtools.h"
#include "browser/engine.h"
#include "browser/tab.h"
#include "kit/temp_dir.h"
#include "platform/process.h"

namespace {

using namespace corvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The minimal client: one launch, one target, the load event, a capture.
bool rawRun(const std::string& exe, const std::string& url) {
  testkit::TempDir profile;
  std::vector<std::string> args = {exe, "--headless=new", "--disable-crashpad-for-testing",
                                   "--enable-features=NetworkServiceInProcess2", "--no-first-run",
                                   "--remote-debugging-pipe", "--user-data-dir=" + profile.path(), "about:blank"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0) return false;
  if (::pipe2(answers, O_CLOEXEC) != 0) {
    ::close(commands[0]);
    ::close(commands[1]);
    return false;
  }
  platform::Command cmd(exe, args);
  cmd.inherit = {commands[0], answers[1]};
  const bool started = cmd.Start().has_value();
  ::close(commands[0]);
  ::close(answers[1]);
  bool ok = false;
  if (started) {
    auto conn = browser::DevToolsConn::Pipe(commands[1], answers[0]);
    core::Context ctx = core::Context().WithTimeout(std::chrono::seconds(30));
    auto made = conn->Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
    std::string target = made ? made->value("targetId", "") : "";
    auto attached = conn->Call(ctx, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
    if (attached) {
      browser::Target t{conn, target, attached->value("sessionId", "")};
      browser::LoadWatch watch;
      conn->Listen(t.sessionID, [&watch](const std::string& m, const core::Json& p) { watch.Event(m, p); });
      (void)t.Call(ctx, "Page.enable");
      (void)t.Call(ctx, "Page.setLifecycleEventsEnabled", {{"enabled", true}});
      auto loaded = browser::NavigateAndWait(ctx, t, watch, url);
      auto shot = t.Call(ctx, "Page.captureScreenshot", {{"format", "png"}});
      ok = loaded && shot && !shot->value("data", "").empty();
      conn->Listen(t.sessionID, nullptr);
    }
    (void)conn->Call(ctx, "Browser.close");
    conn->WaitClosed(std::chrono::seconds(3));
    conn->Close();
  } else {
    ::close(commands[1]);
    ::close(answers[0]);
  }
  (void)cmd.SignalGroup(SIGKILL);
  (void)cmd.Wait();
  return ok;
}

// The engine: a session, a tab on the page, a capture, the close.
bool engineRun(const std::string& url) {
  testkit::TempDir profile;
  browser::profileDirOverride = profile.path() + "/browser";
  auto engine = browser::NewBrowserEngine(core::Context());
  auto page = browser::NewBrowserPage(browser::NewBrowserSession(engine), browser::Info{.URL = url});
  page->Start();
  bool ok = page->Snapshot().Error.empty();
  auto shot = page->Capture(core::Context(), false);
  ok = ok && shot && !shot->data.empty();
  page->Close();
  engine->WaitClosed();
  engine->Cancel();
  page.reset();
  engine.reset();
  browser::profileDirOverride.clear();
  return ok;
}

void BM_StartLoadAndCapture(benchmark::State& state) {
  std::string exe = browser::browserExecutable();
  if (exe.empty()) {
    state.SkipWithError("no Chromium installed");
    return;
  }
  testkit::TempDir pages;
  std::string file = pages.path() + "/page.html";
  std::ofstream(file) << "<title>Bench</title><h1>Benchmark page</h1><p>" << std::string(2000, 'x') << "</p>";
  std::string url = "file://" + file;
  // Warm-up: the first launches bring the browser's files into memory.
  (void)rawRun(exe, url);
  (void)engineRun(url);

  double engineTotal = 0, rawTotal = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool rawOK = rawRun(exe, url);
    auto t1 = Clock::now();
    bool engineOK = engineRun(url);
    auto t2 = Clock::now();
    if (!rawOK || !engineOK) {
      state.SkipWithError(rawOK ? "the engine failed" : "the minimal client failed");
      return;
    }
    double raw = std::chrono::duration<double>(t1 - t0).count();
    double eng = std::chrono::duration<double>(t2 - t1).count();
    rawTotal += raw;
    engineTotal += eng;
    state.SetIterationTime(eng);
  }
  state.counters["raw_ms"] = rawTotal * 1000 / static_cast<double>(state.iterations());
  state.counters["x_devtools_client"] = rawTotal > 0 ? engineTotal / rawTotal : 0;
}
BENCHMARK(BM_StartLoadAndCapture)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
