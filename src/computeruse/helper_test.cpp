/*
 * Drives the helper with JSON-RPC lines against a fake desktop and checks both its answers and the
 * order of what it asks of that desktop. The fixture's call() wraps a tool name and arguments in a
 * request, passes it to Helper::Handle and gives back the first text of the result, parsed, or the
 * error message. FakeDesktop logs input, window and sleep requests in one list, while FakeAccess
 * keeps element actions in its own. Tests of input and windows begin with share(), because the
 * helper refuses them until sharing has started and, for coordinates, until a screenshot was
 * taken.
 */
#include "computeruse/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvel::computeruse {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the helper asks of the desktop, one line per event.
class FakeAccess final : public Accessibility {
 public:
  // Keeps the limit as the helper passed it, after its own clamping, and hands back the full list
  // whatever that limit is.
  core::Result<std::vector<AccessNode>> State(const WindowInfo& w, int maxNodes, bool& truncated) override {
    lastLimit = maxNodes;
    truncated = false;
    return nodes;
  }
  // The index is the place in `nodes` that the helper worked out from the caller's selector, so "0
  // invoke" shows both the element chosen and the action sent.
  core::Status Act(std::size_t index, const std::string& action) override {
    acts.push_back(std::to_string(index) + " " + action);
    return {};
  }
  core::Status SetValue(std::size_t index, const std::string& value) override {
    acts.push_back(std::to_string(index) + " = " + value);
    return {};
  }
  core::Json Doctor() override { return {{"available", true}, {"message", "ok"}}; }

  // Two nodes share the name "OK" and differ in role: the name alone is ambiguous, name plus role
  // is not. The last two have no bounds, which must come out as null.
  std::vector<AccessNode> nodes = {{"OK", "ControlType.Button", "", true, Rect{1, 2, 3, 4}},
                                   {"Name", "ControlType.Edit", "name", true, std::nullopt},
                                   {"OK", "ControlType.Text", "", true, std::nullopt}};
  int lastLimit = 0;
  std::vector<std::string> acts;
};

class FakeDesktop final : public Desktop {
 public:
  core::Status Check() override { return {}; }
  core::Result<std::vector<Monitor>> Monitors() override { return monitors; }
  // The rectangle around both monitors below: from x -1280 to 1920 is 3200 wide, and the taller
  // monitor gives 1080.
  Rect VirtualScreen() override { return {-1280, 0, 3200, 1080}; }
  // The bytes "png" stand in for an image; a test later expects them in base64.
  core::Result<std::string> CapturePNG(const Rect& r) override {
    log.push_back("capture " + std::to_string(r.width) + "x" + std::to_string(r.height));
    return std::string("png");
  }
  core::Status MovePointer(int x, int y) override {
    log.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    return {};
  }
  core::Status Button(MouseButton b, bool down) override {
    const char* n = b == MouseButton::Left ? "left" : b == MouseButton::Right ? "right" : "middle";
    log.push_back(std::string(down ? "down " : "up ") + n);
    return {};
  }
  core::Status Wheel(bool vertical, int notches) override {
    log.push_back(std::string("wheel ") + (vertical ? "v " : "h ") + std::to_string(notches));
    return {};
  }
  core::Status Key(const std::string& keysym, bool down) override {
    log.push_back(std::string(down ? "press " : "release ") + keysym);
    return {};
  }
  core::Status TypeText(const std::string& text) override {
    log.push_back("type " + text);
    return {};
  }
  core::Result<std::vector<WindowInfo>> Windows() override { return windows; }
  core::Result<WindowInfo> Foreground() override { return windows.at(focused); }
  // Reports success even when activateWorks is false and the focus stays put, so the helper can
  // learn of the failure only by asking for the foreground window.
  core::Status Activate(const WindowInfo& w) override {
    log.push_back("activate " + std::to_string(w.id));
    if (activateWorks) {
      for (std::size_t i = 0; i < windows.size(); ++i) {
        if (windows[i].id == w.id) focused = i;
      }
    }
    return {};
  }
  // Logs only: the entries in `windows` keep their rectangles, so a later move or resize still
  // starts from the original geometry.
  core::Status SetBounds(const WindowInfo& w, const Rect& r) override {
    log.push_back("bounds " + std::to_string(w.id) + " " + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
                  std::to_string(r.width) + "x" + std::to_string(r.height));
    return {};
  }
  // Returns at once. Waiting costs the tests no time and shows up as a log entry that they can
  // compare or add up.
  void Sleep(int millis) override { log.push_back("sleep " + std::to_string(millis)); }
  Accessibility& Access() override { return access; }

  // The second monitor lies to the left of the first, at a negative x, so a missing shift from
  // screen to desktop coordinates would show.
  std::vector<Monitor> monitors = {{"DP-1", {0, 0, 1920, 1080}}, {"HDMI-1", {-1280, 0, 1280, 1024}}};
  // Windows 12 and 13 have titles that differ only in case, which makes that title ambiguous;
  // their ids and pids still tell them apart.
  std::vector<WindowInfo> windows = {{11, "Editor", 100, "gedit", "gedit.Gedit", {0, 0, 800, 600}},
                                     {12, "Terminal", 200, "xterm", "xterm.XTerm", {50, 50, 640, 480}},
                                     {13, "terminal", 201, "xterm", "", {60, 60, 640, 480}}};
  std::size_t focused = 0;
  bool activateWorks = true;
  std::vector<std::string> log;
  FakeAccess access;
};

class ComputerHelper : public ::testing::Test {
 protected:
  // The consent callback reads `consent` when it is called, so a test can change the user's answer
  // between two starts. The counter shows whether a dialog was asked for at all.
  ComputerHelper() : helper(desktop, [this](const std::vector<Monitor>& m) {
    ++consents;
    return consent;
  }) {}

  // The tool call's answer: its result's first text parsed, or the error.
  core::Result<core::Json> call(const std::string& name, core::Json args = core::Json::object()) {
    // Each request takes the next id, and the answer must carry the same one.
    core::Json req = {{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"},
                      {"params", {{"name", name}, {"arguments", args}}}};
    auto line = helper.Handle(core::Marshal(req));
    if (!line) return core::Failure("no answer");
    core::Json ans = *core::Parse(*line);
    EXPECT_EQ(ans["id"], id);
    if (ans.contains("error")) {
      // Tool failures all use this one code, so the tests tell them apart by message.
      EXPECT_EQ(ans["error"]["code"], -32000);
      return core::Failure(ans["error"]["message"].get<std::string>());
    }
    // Kept whole so that a test can check the exact text, key order included, and the image that
    // may follow it.
    lastContent = ans["result"]["content"];
    return *core::Parse(lastContent[0]["text"].get<std::string>());
  }
  void share() {
    // The token names an existing monitor, so no dialog is needed. DP-1 starts at 0,0, which makes
    // tool coordinates equal to desktop coordinates in the tests that use this.
    ASSERT_TRUE(call("start", {{"restore_token", "x11:DP-1"}}));
    ASSERT_TRUE(call("screenshot"));
    // Drops the entries made by the setup, so a test can compare the whole log with what its own
    // calls caused.
    desktop.log.clear();
  }

  FakeDesktop desktop;
  // Approval, the chosen screen and whether to remember it. The screen is an index into the
  // monitors, and the index just past the last one means the whole desktop.
  Consent consent{true, 0, false};
  int consents = 0;
  Helper helper;
  int id = 0;
  core::Json lastContent;
};

// A request without an id is a notification and gets no answer, even when it is a tool call. With
// an id there is always an answer here: a string id comes back as a string, and a line that can't
// be parsed is answered with a null id.
TEST_F(ComputerHelper, ProtocolMethodsAndMalformedLines) {
  auto init = helper.Handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},)"
                   R"("serverInfo":{"name":"corvel-x11-computer","version":"1"}}})");
  EXPECT_FALSE(helper.Handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_FALSE(helper.Handle(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"stop"}})"));
  EXPECT_EQ(*helper.Handle(R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})"),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32000,"message":"Unknown protocol method."}})");
  auto junk = core::Parse(*helper.Handle("{oops"));
  EXPECT_TRUE((*junk)["id"].is_null());
  EXPECT_EQ((*junk)["error"]["code"], -32000);
  auto list = core::Parse(*helper.Handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})"));
  // The list leaves out tools the helper serves all the same, such as start, screenshot and click,
  // so a tool's absence here doesn't mean that calling it fails.
  std::vector<std::string> names;
  for (const auto& t : (*list)["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ElementsAre("get_app_state", "list_windows", "focused_window", "activate_window", "perform_action",
                                 "set_value", "move_window", "resize_window", "doctor", "setup_accessibility"));
  EXPECT_EQ((*list)["result"]["tools"][0]["inputSchema"]["properties"]["max_nodes"]["type"], "integer");
}

// The refusal comes before the desktop is touched, hence the empty log. Stop succeeds without a
// running share, so a caller may send it at any time.
TEST_F(ComputerHelper, NothingButStopWorksBeforeSharing) {
  EXPECT_EQ(call("screenshot").error().Message(), "Approve Computer Use sharing first.");
  EXPECT_EQ(call("click", {{"x", 1}, {"y", 1}}).error().Message(), "Approve Computer Use sharing first.");
  EXPECT_EQ(*call("stop"), (core::Json{{"sharing", false}}));
  EXPECT_TRUE(desktop.log.empty());
}

TEST_F(ComputerHelper, ConsentChoosesTheScreenAndRestoreTokensSkipIt) {
  // Index 1 is HDMI-1, and the choice is to be remembered, so the answer must carry a token naming
  // that monitor.
  consent = {true, 1, true};
  auto started = call("start");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(consents, 1);
  EXPECT_EQ(lastContent[0]["text"],
            R"({"started":true,"screen":{"width":1280,"height":1024,"x":-1280,"y":0},"restore_token":"x11:HDMI-1"})");
  // A second start while sharing neither asks again nor hands out a token; the answer has no
  // "started" field by which a caller could take it for a new share.
  EXPECT_EQ(*call("start"), (core::Json{{"sharing", true}}));
  EXPECT_EQ(*call("status"),
            (core::Json{{"sharing", true}, {"screen", {{"width", 1280}, {"height", 1024}, {"x", -1280}, {"y", 0}}}}));

  call("stop");
  consent = {true, 2, false};  // "Whole desktop", not remembered
  ASSERT_TRUE(call("start"));
  // An empty token tells the caller that there is nothing to keep. ComputerSession removes its
  // saved grant on seeing it.
  EXPECT_EQ((*core::Parse(lastContent[0]["text"].get<std::string>()))["restore_token"], "");
  EXPECT_EQ((*call("status"))["screen"]["width"], 3200);

  call("stop");
  ASSERT_TRUE(call("start", {{"restore_token", "x11:desktop"}}));
  EXPECT_EQ((*call("status"))["screen"]["x"], -1280);
  call("stop");
  // A restored start returns the token it was given. ComputerSession saves the token of each new
  // share, so an empty one here would make it forget the choice.
  auto restored = call("start", {{"restore_token", "x11:DP-1"}});
  EXPECT_EQ((*restored)["restore_token"], "x11:DP-1");
  // Only the two starts without a token asked the user; both restored ones went through without a
  // dialog.
  EXPECT_EQ(consents, 2);

  // A monitor that is gone asks again; a refusal is an error.
  call("stop");
  consent = {false, 0, false};
  EXPECT_EQ(call("start", {{"restore_token", "x11:DP-9"}}).error().Message(), "Computer Use permission denied.");
  EXPECT_EQ(consents, 3);
}

// Coordinates count from the corner of the shared screen, not of the desktop. The permission to
// point that a screenshot gives ends with the share, so a new start needs a new screenshot.
TEST_F(ComputerHelper, PointingNeedsAFreshScreenshotAndStaysOnTheSharedScreen) {
  consent = {true, 1, false};
  ASSERT_TRUE(call("start"));
  EXPECT_EQ(call("move", {{"x", 5}, {"y", 5}}).error().Message(), "Inspect a fresh screenshot before coordinate input.");
  ASSERT_TRUE(call("screenshot"));
  EXPECT_EQ(lastContent[0]["text"],
            R"({"screen":{"width":1280,"height":1024,"x":-1280,"y":0},"scale_x":1,"scale_y":1,"coordinate_width":1280,"coordinate_height":1024})");
  // "cG5n" is the base64 form of the three bytes that FakeDesktop returns as its capture.
  EXPECT_EQ(lastContent[1], (core::Json{{"type", "image"}, {"mimeType", "image/png"}, {"data", "cG5n"}}));
  // A number sent as a string is accepted. The shared screen starts at x -1280, so 5 becomes -1280
  // + 5 = -1275, while y stays 0 + 7 = 7.
  EXPECT_TRUE(call("move", {{"x", "5"}, {"y", 7}}));
  EXPECT_EQ(desktop.log.back(), "move -1275,7");
  // The far edges are exclusive: on a 1280x1024 screen the last valid point is 1279,1023. The
  // first pair is spelled out so that the compiler can deduce the type of the list.
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {1280, 0}, {0, 1024}}) {
    EXPECT_EQ(call("move", {{"x", x}, {"y", y}}).error().Message(), "Coordinates are outside the shared screen.");
  }
  call("stop");
  ASSERT_TRUE(call("start"));
  EXPECT_EQ(call("move", {{"x", 5}, {"y", 5}}).error().Message(), "Inspect a fresh screenshot before coordinate input.");
}

TEST_F(ComputerHelper, ClicksDragsAndScrolls) {
  share();
  // Five clicks are asked for and three are made: the count is capped at 3. The pointer moves
  // once, and each press and release is followed by a pause of 50 ms.
  ASSERT_TRUE(call("click", {{"x", 10}, {"y", 20}, {"click_count", 5}, {"button", "right"}}));
  EXPECT_THAT(desktop.log, ElementsAre("move 10,20", "down right", "up right", "sleep 50", "down right", "up right",
                                       "sleep 50", "down right", "up right", "sleep 50"));
  desktop.log.clear();
  ASSERT_TRUE(call("click", {{"x", 1}, {"y", 2}}));
  EXPECT_THAT(desktop.log, ElementsAre("move 1,2", "down left", "up left", "sleep 50"));
  EXPECT_EQ(call("click", {{"x", 1}, {"y", 2}, {"button", "fourth"}}).error().Message(),
            "Unknown mouse button. Use left, right or middle.");

  desktop.log.clear();
  // The first step after the press covers a twentieth of the way: 200 / 20 = 10 and 100 / 20 = 5.
  // The third entry from the end must be the exact end point, reached before the button is
  // released.
  ASSERT_TRUE(call("drag", {{"start_x", 0}, {"start_y", 0}, {"end_x", 200}, {"end_y", 100}}));
  EXPECT_EQ(desktop.log[1], "down left");
  EXPECT_EQ(desktop.log[2], "move 10,5");
  EXPECT_EQ(desktop.log[desktop.log.size() - 3], "move 200,100");
  EXPECT_EQ(desktop.log.back(), "up left");
  desktop.log.clear();
  // A step off the screen still lets the button go.
  EXPECT_EQ(call("drag", {{"start_x", 0}, {"start_y", 0}, {"end_x", 5000}, {"end_y", 0}}).error().Message(),
            "Coordinates are outside the shared screen.");
  EXPECT_EQ(desktop.log.back(), "up left");

  // One page is three wheel notches, and zero pages count as one. 2.5 pages make 7.5 notches,
  // rounded to 8; 100 pages stop at 60. Down and left are negative, up and right positive.
  struct Case {
    core::Json args;
    std::string wheel;
  } cases[] = {
      {{{"direction", "down"}}, "wheel v -3"},
      {{{"direction", "up"}, {"pages", 0}}, "wheel v 3"},
      {{{"direction", "left"}, {"pages", 0.05}}, "wheel h -1"},  // 0.1 page, at least one notch
      {{{"direction", "right"}, {"pages", 2.5}}, "wheel h 8"},
      {{{"direction", "down"}, {"pages", 100}}, "wheel v -60"},
  };
  for (const auto& c : cases) {
    desktop.log.clear();
    ASSERT_TRUE(call("scroll", c.args)) << c.args;
    EXPECT_EQ(desktop.log.back(), c.wheel) << c.args;
  }
  desktop.log.clear();
  // Given a point, the pointer goes there before the wheel turns, since the wheel acts on what
  // lies under the pointer.
  ASSERT_TRUE(call("scroll", {{"direction", "up"}, {"x", 3}, {"y", 4}}));
  EXPECT_THAT(desktop.log, ElementsAre("move 3,4", "wheel v 3"));
  EXPECT_EQ(call("scroll", {{"direction", "sideways"}}).error().Message(), "Unknown scroll direction.");
}

TEST_F(ComputerHelper, KeyChords) {
  // The keys are X keysym names in the order in which they are pressed. Names are matched without
  // regard to case, and everyday names are translated, so "PageUp" becomes "Prior".
  struct Case {
    const char* chord;
    std::vector<std::string> keys;
  } cases[] = {
      {"ctrl+shift+t", {"Control_L", "Shift_L", "t"}},
      {"Enter", {"Return"}},
      {"Super", {"Super_L"}},
      {"ArrowDown", {"Down"}},
      {"Alt+F4", {"Alt_L", "F4"}},
      {"F24", {"F24"}},
      {"PageUp", {"Prior"}},
      {"Control+7", {"Control_L", "7"}},
  };
  for (const auto& c : cases) {
    auto keys = parseChord(c.chord);
    ASSERT_TRUE(keys) << c.chord;
    EXPECT_EQ(*keys, c.keys) << c.chord;
  }
  // Function keys run from F1 to F24, so both neighbours fail. An empty chord, a chord ending in a
  // plus and a word that is no key name fail as well.
  for (const char* bad : {"Ctrl+Foo", "F25", "F0", "", "Ctrl+", "ab"}) EXPECT_FALSE(parseChord(bad)) << bad;

  share();
  // Keys are released in the reverse order of pressing, so the modifiers are held for as long as
  // "t" is down.
  ASSERT_TRUE(call("press_key", {{"key", "ctrl+shift+t"}}));
  EXPECT_THAT(desktop.log, ElementsAre("press Control_L", "press Shift_L", "press t", "release t", "release Shift_L",
                                       "release Control_L", "sleep 100"));
  desktop.log.clear();
  // The whole chord is parsed before the first key goes down. Otherwise Control would have been
  // pressed by the time "Foo" turned out to be unknown.
  EXPECT_EQ(call("press_key", {{"key", "Ctrl+Foo"}}).error().Message(), "Unknown key: Foo");
  EXPECT_TRUE(desktop.log.empty());
  ASSERT_TRUE(call("type_text", {{"text", "é ✓"}}));
  EXPECT_THAT(desktop.log, ElementsAre("type é ✓", "sleep 150"));
}

// A selector must fit exactly one window; none and several are refused with the same message.
// Titles and app ids are compared without regard to case.
TEST_F(ComputerHelper, WindowsAreChosenBySelector) {
  share();
  auto list = call("list_windows");
  ASSERT_TRUE(list);
  // Compares raw text because the form matters: window_id is a string and pid a number.
  EXPECT_TRUE(lastContent[0]["text"].get<std::string>().starts_with(
      R"({"windows":[{"window_id":"11","title":"Editor","pid":100,"x":0,"y":0,"width":800,"height":600},{"wi)"));
  EXPECT_EQ((*call("focused_window"))["window_id"], "11");

  // The id is accepted as a number here and as a string further down.
  auto act = call("activate_window", {{"window_id", 12}});
  ASSERT_TRUE(act);
  EXPECT_EQ((*act)["window"]["title"], "Terminal");
  // One pause is enough when the window is found in front at the first check.
  EXPECT_THAT(desktop.log, ElementsAre("activate 12", "sleep 120"));
  desktop.log.clear();
  EXPECT_EQ(call("activate_window", {{"title", "TERMINAL"}}).error().Message(),
            "Window selector must match exactly one visible window.");
  EXPECT_EQ(call("activate_window", {{"title", "nothing"}}).error().Message(),
            "Window selector must match exactly one visible window.");
  // "xterm" fits window 12 through "xterm.XTerm" and passes over window 13, whose string there is
  // empty.
  EXPECT_EQ((*call("activate_window", {{"wm_class", "xterm"}}))["window"]["window_id"], "12");
  EXPECT_EQ((*call("activate_window", {{"app_id", "GEDIT"}}))["window"]["window_id"], "11");
  EXPECT_EQ((*call("activate_window", {{"pid", 201}}))["window"]["window_id"], "13");
  // The focus is on window 13 from the call before and now can't change, so the check for "Editor"
  // keeps failing.
  desktop.activateWorks = false;
  desktop.log.clear();
  EXPECT_EQ(call("activate_window", {{"title", "editor"}}).error().Message(),
            "Could not verify target focus. Ask the user to activate the window.");
  // It gave the window manager a second before saying so.
  int slept = 0;
  // Adds up the pauses instead of counting them, so the total wait is what is checked and not the
  // number of tries.
  for (const std::string& line : desktop.log)
    if (line.starts_with("sleep ")) slept += std::stoi(line.substr(6));
  EXPECT_EQ(slept, 1000);

  desktop.log.clear();
  // The desktop takes whole rectangles, so a move carries over the size 800x600 and a resize the
  // corner 60,60. Neither needs the focus: both work while activation is still broken.
  ASSERT_TRUE(call("move_window", {{"title", "Editor"}, {"x", -10}, {"y", 20}}));
  ASSERT_TRUE(call("resize_window", {{"window_id", "13"}, {"width", 300}, {"height", 200}}));
  EXPECT_THAT(desktop.log, ElementsAre("bounds 11 -10,20 800x600", "bounds 13 60,60 300x200"));
  EXPECT_EQ(call("resize_window", {{"window_id", "13"}, {"width", 0}, {"height", 200}}).error().Message(),
            "Window size must be positive.");
}

TEST_F(ComputerHelper, AccessibilityStateAndSelectors) {
  share();
  // An element index has a meaning only within the tree last read, so without one even index 0 is
  // refused.
  EXPECT_EQ(call("perform_action", {{"element_index", 0}}).error().Message(),
            "Read get_app_state before using accessibility selectors.");
  // Zero means the default of 500, larger values stop at 2000, negative ones are raised to 1, and
  // values between pass unchanged.
  for (auto [given, limit] : {std::pair{0, 500}, {5000, 2000}, {-3, 1}, {42, 42}}) {
    ASSERT_TRUE(call("get_app_state", {{"app_name_or_bundle_identifier", "gedit"}, {"max_nodes", given}}));
    EXPECT_EQ(desktop.access.lastLimit, limit) << given;
  }
  // Without a selector the focused window is described, which is still the first one.
  auto state = call("get_app_state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["window"]["title"], "Editor");
  EXPECT_EQ((*state)["elements"][0], (core::Json{{"element_index", 0},
                                                  {"name", "OK"},
                                                  {"role", "ControlType.Button"},
                                                  {"automation_id", ""},
                                                  {"enabled", true},
                                                  {"bounds", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}}));
  EXPECT_TRUE((*state)["elements"][1]["bounds"].is_null());
  EXPECT_EQ((*state)["truncated"], false);

  // The role fits without its "ControlType." prefix and in lower case. Together with the name it
  // leaves only element 0, and a missing action means invoke.
  ASSERT_TRUE(call("perform_action", {{"name", "OK"}, {"role", "button"}}));
  ASSERT_TRUE(call("perform_action", {{"element_index", 1}, {"action", "focus"}}));
  // A role alone will do when a single element has it; the edit field is element 1.
  ASSERT_TRUE(call("set_value", {{"role", "ControlType.Edit"}, {"value", "Ada"}}));
  EXPECT_THAT(desktop.access.acts, ElementsAre("0 invoke", "1 focus", "1 = Ada"));
  EXPECT_EQ(call("perform_action", {{"name", "OK"}}).error().Message(),
            "Accessibility selector must match exactly one element.");
  // Three elements have the indexes 0 to 2, so 3 is the first invalid one.
  EXPECT_EQ(call("perform_action", {{"element_index", 3}}).error().Message(), "Invalid element index.");
  EXPECT_EQ(call("perform_action", {{"element_index", 0}, {"action", "wiggle"}}).error().Message(),
            "Unsupported accessibility action. Use invoke, focus, toggle, select, expand or collapse.");
  // Stopping discards the tree that was read, and a new share doesn't bring it back.
  call("stop");
  call("start", {{"restore_token", "x11:DP-1"}});
  EXPECT_EQ(call("set_value", {{"element_index", 0}, {"value", "x"}}).error().Message(),
            "Read get_app_state before using accessibility selectors.");
  EXPECT_EQ(call("dance").error().Message(), "Unknown Computer Use action: dance");
}

}  // namespace
}  // namespace corvel::computeruse
