// Phone input on a real headless Chromium tab.
#include "remoteapi/browser_input.h"

#include <gtest/gtest.h>

#include <thread>

#include "browser/engine.h"
#include "browser/tab.h"
#include "kit/eventually.h"
#include "kit/recording_writer.h"
#include "kit/temp_dir.h"

namespace corvel::remoteapi {
namespace {

using namespace std::chrono_literals;

using testkit::Eventually;

// A started tab of its own engine on a page of `html`, closed at the end.
struct TabOnPage {
  TabOnPage(const std::string& html, int width, int height) {
    browser::profileDirOverride = dir.path() + "/profile";
    engine = browser::NewBrowserEngine(core::Context());
    page = browser::NewBrowserPage(browser::NewBrowserSession(engine),
                                   browser::Info{.URL = "file://" + dir.Write("page.html", html),
                                                 .Width = width,
                                                 .Height = height});
    page->Start();
  }
  ~TabOnPage() {
    page->Close();
    engine->WaitClosed();
    browser::profileDirOverride.clear();
  }
  std::string eval(std::string_view js) { return page->Evaluate(core::Context(), js).value_or("?"); }

  testkit::TempDir dir;
  std::shared_ptr<browser::Engine> engine;
  std::shared_ptr<browser::DevToolsPage> page;
};

TEST(BrowserInputFromPhone, TapsKeysTextScrollAndNavigation) {
  TabOnPage tab("<title>Input</title><body style='margin:0;height:5000px'>"
          "<form onsubmit=\"event.preventDefault(); document.title = 'sent:' + i.value\">"
          "<input id=i style='position:absolute;left:0;top:0;width:200px;height:40px'></form>"
          "<button style='position:absolute;left:150px;top:350px;width:100px;height:100px'"
          " onclick='clicks.push([event.clientX, event.clientY])'>B</button>"
          "<script>var clicks = [], wheels = [];"
          " addEventListener('wheel', e => wheels.push(e.deltaY));</script></body>",
          400, 800);
  auto& page = tab.page;
  ASSERT_EQ(page->Snapshot().Error, "");
  core::Context ctx;
  auto eval = [&](std::string_view js) { return tab.eval(js); };
  auto input = [&](std::string_view action, std::string_view text, double x = 0, double y = 0, double dy = 0) {
    return BrowserInputFromPhone(ctx, *page, action, text, x, y, dy);
  };

  // The middle of a 400 x 800 viewport is (200, 400).
  ASSERT_TRUE(input("tap", "", 0.5, 0.5).has_value());
  EXPECT_TRUE(Eventually([&] { return eval("JSON.stringify(clicks)") == R"("[[200,400]]")"; }));

  ASSERT_TRUE(input("tap", "", 0.1, 0.02).has_value());  // the field
  ASSERT_TRUE(input("text", "h\u00e9llo w\u00f6rld \u2713").has_value());
  ASSERT_TRUE(input("text", "").has_value());
  ASSERT_TRUE(input("key", "Backspace").has_value());
  ASSERT_TRUE(input("line", "!").has_value());  // types, then Enter submits
  EXPECT_TRUE(Eventually([&] { return eval("document.title") == "\"sent:h\u00e9llo w\u00f6rld !\""; }));
  ASSERT_TRUE(input("line", "").has_value());  // Enter alone
  ASSERT_TRUE(input("key", "Escape").has_value());
  ASSERT_TRUE(input("key", "Tab").has_value());
  EXPECT_TRUE(Eventually([&] { return eval("document.activeElement.tagName") == "\"BUTTON\""; }));

  for (auto [action, text, want] : {std::tuple{"key", "Delete", "Unknown key"},
                                    std::tuple{"key", "enter", "Unknown key"},
                                    std::tuple{"wave", "", "Unknown browser action"},
                                    std::tuple{"navigate", "https://", "Enter a valid URL"}}) {
    auto st = input(action, text);
    ASSERT_FALSE(st.has_value()) << action;
    EXPECT_EQ(st.error().Message(), want);
  }

  // Half the viewport's height upwards is a wheel turn of 400 pixels.
  ASSERT_TRUE(input("scroll", "", 0.5, 0.5, 0.5).has_value());
  EXPECT_TRUE(Eventually([&] { return eval("JSON.stringify(wheels)") == R"("[400]")"; }));
  EXPECT_TRUE(Eventually([&] { return eval("scrollY") == "400"; }));
  ASSERT_TRUE(input("scroll", "", 0.5, 0.5, -0.25).has_value());
  EXPECT_TRUE(Eventually([&] { return eval("scrollY") == "200"; }));

  std::string next = "file://" + tab.dir.Write("next.html", "<title>Next</title>");
  ASSERT_TRUE(input("navigate", next).has_value());
  EXPECT_TRUE(Eventually([&] { return page->Snapshot().Title == "Next"; }));
  ASSERT_TRUE(input("back", "").has_value());
  EXPECT_TRUE(Eventually([&] { return page->Snapshot().URL.ends_with("/page.html"); }));
}

// The remote window sends each key chord after the text typed before it
// was answered: the chord still lands after that text, however slowly the
// page takes the text in.
TEST(BrowserTabInput, AKeyChordLandsAfterTheTextSentBeforeIt) {
  TabOnPage tab("<body style='margin:0'><input id=i autofocus style='width:300px;height:40px'></body>", 400, 300);
  auto& page = tab.page;
  ASSERT_EQ(page->Snapshot().Error, "");
  core::Context ctx;
  auto eval = [&](std::string_view js) { return tab.eval(js); };
  auto send = [&](PanelInput in) {
    testkit::RecordingWriter w;
    BrowserTabInput(ctx, w, *page, in, BrowserKeys::Chord);
    return w.status_;
  };
  ASSERT_EQ(send({.action = "tap", .text = {}, .x = 0.1, .y = 0.05}), 200);
  ASSERT_TRUE(Eventually([&] { return eval("document.activeElement.id") == "\"i\""; }));

  // Many pieces of text, then Left, "X", Shift+Home and "Y": in order,
  // everything before the last comma is selected and replaced.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(send({.action = "text", .text = std::to_string(i) + ","}), 200);
  ASSERT_EQ(send({.action = "key", .text = "Left"}), 200);
  ASSERT_EQ(send({.action = "text", .text = "X"}), 200);
  ASSERT_EQ(send({.action = "key", .text = "Shift+Home"}), 200);
  ASSERT_EQ(send({.action = "text", .text = "Y"}), 200);
  EXPECT_TRUE(Eventually([&] { return eval("i.value") == "\"Y,\""; })) << eval("i.value");
}

}  // namespace
}  // namespace corvel::remoteapi
