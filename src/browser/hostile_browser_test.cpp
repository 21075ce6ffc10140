// A browser whose DevTools answers and events have another shape than the
// protocol gives: each call they reach fails with an error, the tab keeps
// working, and the program goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "browser/tab.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"

namespace corvel::browser {
namespace {

using ::testing::HasSubstr;

template <class T>
core::Status Done(const core::Result<T>& r) {
  if (!r) return core::Unexpected(r.error());
  return {};
}

// A stand-in for Chromium on the DevTools pipe (descriptors 3 and 4): sane
// answers, except that a method named in $CORVEL_FAKE_ANSWERS gets the
// message given there (its id and session added), and the events in
// $CORVEL_FAKE_EVENTS follow a tab's last start step (Page.getFrameTree),
// in its session or, for Target and Fetch events, the browser's.
constexpr const char* kFakeBrowser = R"PY(#!/usr/bin/python3
import json, os
answers = json.loads(os.environ.get("CORVEL_FAKE_ANSWERS", "{}"))
events = json.loads(os.environ.get("CORVEL_FAKE_EVENTS", "[]"))
out = os.fdopen(4, "wb", buffering=0)
def send(msg):
    out.write(json.dumps(msg).encode() + b"\0")
def good(method, params):
    if method == "Target.getTargets":
        return {"targetInfos": [{"type": "page", "targetId": "first"}]}
    if method == "Target.createTarget":
        return {"targetId": "t1"}
    if method == "Target.attachToTarget":
        return {"sessionId": "s-" + params.get("targetId", "")}
    if method == "Page.navigate":
        return {"frameId": "t1"}
    if method == "Runtime.evaluate":
        if "userAgentData" in params.get("expression", ""):
            return {"result": {"type": "object", "value": {"userAgent": "Fake/1", "metadata": None}}}
        return {"result": {"type": "number", "value": 42}}
    if method == "Page.captureScreenshot":
        return {"data": "iVBORw0KGgo="}
    if method == "Page.getNavigationHistory":
        return {"currentIndex": 0, "entries": [{"id": 1}]}
    return {}
buf = b""
inp = os.fdopen(3, "rb", buffering=0)
while True:
    chunk = inp.read(65536)
    if not chunk:
        break
    buf += chunk
    while b"\0" in buf:
        raw, buf = buf.split(b"\0", 1)
        msg = json.loads(raw)
        method, params = msg.get("method", ""), msg.get("params", {})
        if method in answers and "userAgentData" not in params.get("expression", ""):
            reply = dict(answers[method])
        else:
            reply = {"result": good(method, params)}
        reply["id"] = msg["id"]
        if "sessionId" in msg:
            reply["sessionId"] = msg["sessionId"]
        send(reply)
        if method == "Page.getFrameTree":
            for ev in events:
                browser = ev["method"].startswith(("Target.", "Fetch."))
                send(ev if browser else dict(ev, sessionId=msg["sessionId"]))
        if method == "Browser.close":
            os._exit(0)
)PY";

class HostileBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string exe = dir_.path() + "/chromium";
    std::ofstream(exe) << kFakeBrowser;
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    path_.emplace("PATH", (dir_.path() + ":" + (path ? path : "")).c_str());
    config_.emplace("XDG_CONFIG_HOME", (dir_.path() + "/config").c_str());
  }

  // A tab of a new engine, started.
  std::shared_ptr<DevToolsPage> Start() {
    engine_ = NewBrowserEngine(core::Context());
    auto page = NewBrowserPage(NewBrowserSession(engine_), Info{.ID = "tab", .URL = "https://example.test/"});
    page->Start();
    return page;
  }
  void TearDown() override {
    if (engine_) {
      engine_->Cancel();
      engine_->WaitClosed();
    }
  }

  testkit::TempDir dir_;
  std::optional<testkit::ScopedEnv> path_, config_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(HostileBrowserTest, AMalformedAnswerFailsItsCallAndTheTabKeepsServing) {
  const struct {
    const char* name;
    const char* answers;  // method -> the whole answer
    std::function<core::Status(DevToolsPage&)> call;
    const char* error;
  } cases[] = {
      {"result not an object", R"({"Runtime.evaluate":{"result":"x"}})",
       [](DevToolsPage& p) { return Done(p.Evaluate(core::Context(), "1")); },
       "malformed DevTools message: the answer to Runtime.evaluate is not an object"},
      {"empty answer", R"({"Runtime.evaluate":{"result":{}}})",
       [](DevToolsPage& p) { return Done(p.Evaluate(core::Context(), "1")); }, "malformed DevTools message: "},
      {"member of another type", R"({"Runtime.evaluate":{"result":{"result":{"type":5}}}})",
       [](DevToolsPage& p) { return Done(p.Evaluate(core::Context(), "1")); },
       "malformed DevTools message: type must be string, but is number"},
      {"exception details not an object", R"({"Runtime.evaluate":{"result":{"exceptionDetails":"x"}}})",
       [](DevToolsPage& p) { return Done(p.Evaluate(core::Context(), "1")); },
       "malformed DevTools message: "},
      {"history index of another type",
       R"({"Page.getNavigationHistory":{"result":{"currentIndex":"a","entries":[]}}})",
       [](DevToolsPage& p) { return p.Navigate(core::Context(), "back", ""); }, "malformed DevTools message: "},
      {"screenshot data of another type", R"({"Page.captureScreenshot":{"result":{"data":[1]}}})",
       [](DevToolsPage& p) { return Done(p.Capture(core::Context(), false)); },
       "malformed DevTools message: "},
      {"error not an object", R"({"Page.reload":{"error":7}})",
       [](DevToolsPage& p) { return p.Navigate(core::Context(), "reload", ""); }, "DevTools error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv answers("CORVEL_FAKE_ANSWERS", c.answers);
    auto page = Start();
    ASSERT_EQ(page->Snapshot().Error, "");
    auto got = c.call(*page);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
    // The tab still answers what it is asked.
    EXPECT_TRUE(page->Resize(core::Context(), 640, 480, false, false, std::nullopt));
    page->Close();
    engine_->WaitClosed();
  }
}

TEST_F(HostileBrowserTest, AMalformedAnswerToTheTabsStartIsItsError) {
  const struct {
    const char* answers;
    const char* error;
  } cases[] = {
      {R"({"Target.createTarget":{"result":{"targetId":5}}})", "the new target has no identifier"},
      {R"({"Target.attachToTarget":{"result":{"sessionId":7}}})", "the attached target has no session"},
      {R"({"Page.navigate":{"result":[]}})", "the answer to Page.navigate is not an object"},
      {R"({"Page.getFrameTree":{"result":{"frameTree":{"childFrames":[5]}}}})", "malformed DevTools message: "},
      {R"({"Target.setDiscoverTargets":{"result":null}})", "the answer to Target.setDiscoverTargets is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    testkit::ScopedEnv answers("CORVEL_FAKE_ANSWERS", c.answers);
    auto page = Start();
    EXPECT_THAT(page->Snapshot().Error, HasSubstr(c.error));
    page->Close();
    engine_->WaitClosed();
  }
}

// Events of another shape are dropped: none ends the program, and the tab
// works on.
TEST_F(HostileBrowserTest, MalformedEventsAreDropped) {
  testkit::ScopedEnv events("CORVEL_FAKE_EVENTS", R"([
    {"method":"Page.frameNavigated","params":{"frame":"x"}},
    {"method":"Page.frameNavigated","params":{"frame":{"parentId":5,"id":[],"url":1}}},
    {"method":"Runtime.consoleAPICalled","params":{"args":5,"type":[]}},
    {"method":"Runtime.consoleAPICalled","params":{"args":[5,"x",{"value":{}}]}},
    {"method":"Runtime.exceptionThrown","params":{"exceptionDetails":7}},
    {"method":"Log.entryAdded","params":{"entry":{"level":1}}},
    {"method":"Network.responseReceived","params":{"response":{"status":"500"}}},
    {"method":"Page.lifecycleEvent","params":{"name":"load","loaderId":5}},
    {"method":"Page.screencastFrame","params":7},
    {"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"t1","url":5}}},
    {"method":"Target.targetCreated","params":{"targetInfo":[]}},
    {"method":"Runtime.bindingCalled","params":{"name":"x","payload":{}}},
    {"method":"Fetch.requestPaused","params":{"request":"x","requestId":4}}
  ])");
  auto page = Start();
  ASSERT_EQ(page->Snapshot().Error, "");
  auto value = page->Evaluate(core::Context(), "6*7");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "42");
  page->Close();
}

}  // namespace
}  // namespace corvel::browser
