// A browser whose DevTools answers and events have another shape than the
// protocol gives: each call they reach fails with an error, the tab keeps
// working, and the program goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "browser/tab.h"
#include "kit/fake_browser.h"
#include "kit/scoped_env.h"
#include "kit/temp_dir.h"

namespace corvel::browser {
namespace {

using ::testing::HasSubstr;

class HostileBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string exe = dir_.path() + "/chromium";
    std::ofstream(exe) << testkit::kFakeBrowserScript;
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
  for (const auto& c : testkit::MalformedAnswers()) {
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

// An answer that does not read as JSON (here a byte that is no UTF-8)
// fails its call at once, not when the call runs out of time.
TEST_F(HostileBrowserTest, AnUnreadableAnswerFailsItsCallAtOnce) {
  testkit::ScopedEnv answers("CORVEL_FAKE_ANSWERS", R"({"Runtime.evaluate":"{\"id\":%ID%,\"result\":{\"v\":\"\u00ff\"}}"})");
  auto page = Start();
  ASSERT_EQ(page->Snapshot().Error, "");
  auto got = page->Evaluate(core::Context().WithTimeout(std::chrono::seconds(15)), "1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("malformed DevTools message"));
  EXPECT_TRUE(page->Resize(core::Context(), 640, 480, false, false, std::nullopt));
  page->Close();
}

// A browser that fails to start fails its tab's start; the tab's next
// action starts it again, and so does a new tab's start.
TEST_F(HostileBrowserTest, ATabWhoseBrowserFailedToStartStartsItOnItsNextAction) {
  testkit::ScopedEnv fail("CORVEL_FAKE_FAIL_FIRST", (dir_.path() + "/failed once").c_str());
  auto page = Start();
  EXPECT_EQ(page->Snapshot().Error, "chrome failed to start");
  auto value = page->Evaluate(core::Context(), "6*7");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "42");
  EXPECT_EQ(page->Snapshot().Error, "");
  page->Close();
  engine_->WaitClosed();

  std::filesystem::remove(dir_.path() + "/failed once");
  auto first = Start();
  EXPECT_EQ(first->Snapshot().Error, "chrome failed to start");
  auto second = NewBrowserPage(NewBrowserSession(engine_), Info{.ID = "tab2", .URL = "https://example.test/"});
  second->Start();
  EXPECT_EQ(second->Snapshot().Error, "");
  first->Close();
  second->Close();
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
  testkit::ScopedEnv events("CORVEL_FAKE_EVENTS", testkit::kMalformedEvents);
  auto page = Start();
  ASSERT_EQ(page->Snapshot().Error, "");
  auto value = page->Evaluate(core::Context(), "6*7");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "42");
  page->Close();
}

}  // namespace
}  // namespace corvel::browser
