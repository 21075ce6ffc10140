#include "agent/browser_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "kit/fake_page.h"

namespace corvel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FakePage;

BrowserToolResult run(FakePage& page, std::string_view tool, std::string_view args) {
  auto decoded = DecodeBrowserToolArgs(args);
  EXPECT_TRUE(decoded) << args;
  return ExecuteBrowserTool(core::Context(), page, tool, decoded.value_or(BrowserToolArgs{}));
}

TEST(BrowserToolArgs, KeysInAnyCaseUnknownKeysRefused) {
  auto a = DecodeBrowserToolArgs(
      R"({"Action":"click","TAB_ID":"t","x":1.5,"y":2,"delta_x":0,"delta_y":-3,"width":0,"after":7,"full_page":true})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (BrowserToolArgs{.Action = "click", .TabID = "t", .X = 1.5, .Y = 2, .DeltaY = -3, .After = 7,
                                 .FullPage = true}));
  auto unknown = DecodeBrowserToolArgs(R"({"action":"click","button":"left"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(json: unknown field "button")");
  EXPECT_FALSE(DecodeBrowserToolArgs(R"({"x":"1"})"));
  EXPECT_FALSE(DecodeBrowserToolArgs("[]"));
}

TEST(BrowserTools, NavigateAndInteractAnswerWithTheTabState) {
  FakePage page;
  auto nav = run(page, "browser_navigate", R"({"tab_id":"","action":"navigate","url":"https://example.com/"})");
  EXPECT_FALSE(nav.Err);
  EXPECT_EQ(nav.Text,
            R"({"id":"tab1","url":"https://example.com/","title":"Example","width":800,"height":600,"pixelRatio":2,)"
            R"("adaptive":false,"mobile":false})");

  auto bad = run(page, "browser_navigate", R"({"action":"navigate","url":"ftp://x"})");
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Message(), "Use an http, https, file, data or about URL");
  EXPECT_THAT(bad.Text, HasSubstr(R"("url":"https://example.com/")")) << "the state comes with the error";

  auto click = run(page, "browser_interact",
                   R"({"action":"scroll","selector":"#list","text":"","x":10,"y":20.5,"delta_x":0,"delta_y":300})");
  EXPECT_FALSE(click.Err);
  EXPECT_EQ(page.calls.back(), FakePage::fmt("scroll", "#list", "", 10, 20.5, 0, 300));
  EXPECT_THAT(click.Text, StartsWith(R"({"id":"tab1")"));

  auto outside = run(page, "browser_interact", R"({"action":"click","x":800,"y":1})");
  ASSERT_TRUE(outside.Err);
  EXPECT_EQ(outside.Err->Message(), "Coordinates are outside the viewport");
  EXPECT_THAT(outside.Text, StartsWith(R"({"id":"tab1")"));
}

TEST(BrowserTools, ResizeChecksTheModeAndKeepsThePixelRatio) {
  FakePage page;
  auto mobile = run(page, "browser_resize", R"({"mode":"mobile","width":390,"height":844,"mobile":true})");
  ASSERT_TRUE(mobile.Err);
  EXPECT_EQ(mobile.Err->Message(), "Use fixed or adaptive viewport mode");
  EXPECT_EQ(mobile.Text, "");
  EXPECT_TRUE(page.calls.empty()) << "nothing changes";

  auto fixed = run(page, "browser_resize", R"({"mode":"adaptive","width":390,"height":844,"mobile":true})");
  EXPECT_FALSE(fixed.Err);
  EXPECT_EQ(page.resize_ratio, std::nullopt);
  EXPECT_THAT(fixed.Text, HasSubstr(R"("width":390,"height":844,"pixelRatio":2,"adaptive":true,"mobile":true)"));

  auto tiny = run(page, "browser_resize", R"({"mode":"fixed","width":100,"height":844})");
  ASSERT_TRUE(tiny.Err);
  EXPECT_EQ(tiny.Err->Message(), "Viewport must be 240–3840 × 200–2160 CSS pixels");
  EXPECT_THAT(tiny.Text, HasSubstr(R"("width":390)"));
}

TEST(BrowserTools, EvaluateLogsCommandAndOutcome) {
  FakePage page;
  page.eval_result = std::string(R"({"ok":true})");
  auto ok = run(page, "browser_evaluate", R"j({"expression":"({ok: true})"})j");
  EXPECT_FALSE(ok.Err);
  EXPECT_EQ(ok.Text, R"({"ok":true})");

  page.eval_result = core::Failure("JavaScript: ReferenceError: nope is not defined");
  auto thrown = run(page, "browser_evaluate", R"j({"expression":"nope()"})j");
  ASSERT_TRUE(thrown.Err);
  EXPECT_EQ(thrown.Err->Message(), "JavaScript: ReferenceError: nope is not defined");
  EXPECT_EQ(thrown.Text, "");

  const auto log = page.LogSnapshot(0);
  ASSERT_EQ(log.size(), 4u);
  const std::pair<std::string, std::string> want[] = {{"command", "({ok: true})"},
                                                      {"result", R"({"ok":true})"},
                                                      {"command", "nope()"},
                                                      {"error", "JavaScript: ReferenceError: nope is not defined"}};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].Level, want[i].first);
    EXPECT_EQ(log[i].Text, want[i].second);
    EXPECT_EQ(log[i].Source, "JavaScript");
  }

  page.eval_result = "\"" + std::string(10000, 'a') + "\"";
  auto cut = run(page, "browser_evaluate", R"j({"expression":"'a'.repeat(10000)"})j");
  EXPECT_EQ(cut.Text, core::TruncateText(*page.eval_result, 8192));
  EXPECT_THAT(cut.Text, HasSubstr("chars skipped"));
  // The log entry holds the model's text, cut again to the log's 4000.
  EXPECT_EQ(page.LogSnapshot(0).back().Text, core::TruncateText(cut.Text, 4000));
}

TEST(BrowserTools, ReadLogsPagesFiftyAtATime) {
  FakePage page;
  for (int i = 1; i <= 70; ++i) page.AddLog("log", "line " + std::to_string(i), i % 2 ? "console" : "");

  auto first = run(page, "browser_read", R"({"action":"logs","after":0})");
  ASSERT_FALSE(first.Err);
  auto j = core::Parse(first.Text);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["logs"].size(), 50u);
  EXPECT_EQ((*j)["logs"][0]["text"], "line 1");
  EXPECT_EQ((*j)["next_after"], 50);
  EXPECT_THAT(first.Text, StartsWith(R"({"logs":[{"index":1,"time":"12:00:00.000","level":"log","text":"line 1",)"
                                     R"("source":"console"},{"index":2,"time":"12:00:00.000","level":"log",)"
                                     R"("text":"line 2"},)"));

  auto rest = run(page, "browser_read", R"({"action":"logs","after":50})");
  j = core::Parse(rest.Text);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["logs"].size(), 20u);
  EXPECT_EQ((*j)["next_after"], 70);

  auto none = run(page, "browser_read", R"({"action":"logs","after":70})");
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Text, R"({"logs":null,"next_after":70})");
}

TEST(BrowserTools, ScreenshotCarriesTheImageAndTheTabState) {
  FakePage page;
  run(page, "browser_navigate", R"({"action":"navigate","url":"http://localhost:8080/"})");
  auto shot = run(page, "browser_read", R"({"action":"screenshot","full_page":true})");
  ASSERT_FALSE(shot.Err);
  EXPECT_EQ(page.calls.back(), "capture full");
  ASSERT_EQ(shot.Images.size(), 1u);
  EXPECT_EQ(shot.Images[0], (core::ImagePart{.mime = "image/png", .data = "iVBORw0KGgo="}));
  EXPECT_EQ(shot.Text, "Browser screenshot · " + std::string(R"({"id":"tab1","url":"http://localhost:8080/",)") +
                           R"("title":"Example","width":800,"height":600,"pixelRatio":2,"adaptive":false,"mobile":false})");

  page.capture_error = "Browser tab is closed";
  auto closed = run(page, "browser_read", R"({"action":"screenshot"})");
  ASSERT_TRUE(closed.Err);
  EXPECT_EQ(closed.Err->Message(), "Browser tab is closed");
  EXPECT_EQ(closed.Text, "");
  EXPECT_TRUE(closed.Images.empty());
}

TEST(BrowserTools, SnapshotRunsTheFixedScriptAndReturnsItsValue) {
  FakePage page;
  page.eval_result = std::string(R"({"url":"about:blank","title":"","viewport":{"width":800,"height":600}})");
  auto snap = run(page, "browser_read", R"({"action":"snapshot"})");
  EXPECT_FALSE(snap.Err);
  EXPECT_EQ(snap.Text, *page.eval_result);
  ASSERT_EQ(page.expressions.size(), 1u);
  const std::string& script = page.expressions[0];
  for (const char* part : {R"(a,button,input,textarea,select,[role="button"],[contenteditable="true"])",
                           "\"[redacted]\"", "slice(0, 16000)", "slice(0, 160)", ">= 120"}) {
    EXPECT_THAT(script, HasSubstr(part));
  }
  EXPECT_TRUE(page.LogSnapshot(0).empty()) << "a snapshot is not a console command";
}

TEST(BrowserTools, UnknownToolsAndActionsFail) {
  FakePage page;
  struct Case {
    const char* tool;
    const char* args;
    const char* message;
  };
  for (const Case& c : {Case{"browser_read", R"({"action":"html"})", "Unknown browser read action"},
                        Case{"browser_tabs", R"({"action":"list"})", "Unknown browser tool"},
                        Case{"browser_frobnicate", "{}", "Unknown browser tool"}}) {
    auto r = run(page, c.tool, c.args);
    ASSERT_TRUE(r.Err) << c.tool;
    EXPECT_EQ(r.Err->Message(), c.message);
  }
}

}  // namespace
}  // namespace corvel::agent
