/*
 * Checks the helpers behind the remote window's task texts, terminal input and browser screen,
 * without opening a window or reaching a server. The text tests compare whole strings, so
 * separators and rounding count too. The queue test has no sender taking commands away, which is
 * what lets the queue fill up. The browser tests go from plain values to chords, positions, sizes
 * and decoded records.
 */
#include "ui/remote/remote_tools.h"

#include <gtest/gtest.h>

#include "ui/remote/remote_browser.h"

namespace corvel::ui {
namespace {

TEST(RemoteTaskTexts, StateOfEachKindOfBackgroundTask) {
  struct Case {
    const char* json;
    std::string want;
  };
  // The running case has an offset of +02:00 and still expects 14:05: the time is cut out, not
  // converted. The stopped case carries exitCode -1 to prove that stopped is tested before the
  // code. 65.4 s rounds down to 1m5s.
  const Case cases[] = {
      {R"({"running":true,"started":"2026-12-15T14:05:09.5+02:00"})", "running since 14:05"},
      {R"({"running":false,"stopped":true,"exitCode":-1})", "stopped"},
      {R"({"running":false,"exitCode":2,"started":"2026-12-15T14:05:00Z","ended":"2026-12-15T14:05:01Z"})",
       "failed with code 2"},
      {R"({"running":false,"exitCode":0,"started":"2026-12-15T14:05:00Z","ended":"2026-12-15T14:06:05.4Z"})",
       "done in 1m5s"},
      {R"({"running":false,"exitCode":0,"started":"2026-12-15T12:00:00Z","ended":"2026-12-15T14:00:07Z"})",
       "done in 2h0m7s"},
      {R"({"running":false,"exitCode":0,"started":"2026-12-15T12:00:00Z","ended":"2026-12-15T12:00:00Z"})",
       "done in 0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(BackgroundTaskState(core::OrderedJson::parse(c.json)), c.want);
  }
}

TEST(RemoteTaskTexts, ATodoItemWithoutAStartEndsWithItsText) {
  remoteapi::Todo item{.ID = "a", .Text = "Write the parser", .Status = "pending"};
  EXPECT_EQ(TodoLine(item, std::chrono::system_clock::now()), "pending \u00b7 Write the parser");
  item.Status = "completed";
  item.Started = 1'000'000;
  // 1,065,000 less 1,000,000 ms is 65 s. With both ends set, the current time does not matter.
  item.Completed = 1'065'000;
  EXPECT_EQ(TodoLine(item, std::chrono::system_clock::now()), "completed \u00b7 Write the parser \u00b7 1 min 05 s");
}

TEST(RemoteTerminalInput, TheQueueHolds128AndRefusesAfterTheTabEnds) {
  core::Context tab = core::Context().WithCancel();
  TerminalInputQueue queue;
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(EnqueueTerminalCommand(tab, queue, {{"action", "write"}}));
  auto full = EnqueueTerminalCommand(tab, queue, {{"action", "write"}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "Terminal input queue is full");
  EXPECT_EQ(queue.commands.size(), 128u);
  // Emptied so that the refusal below can only come from the ended tab.
  queue.commands.clear();
  tab.Cancel();
  EXPECT_FALSE(EnqueueTerminalCommand(tab, queue, {{"action", "write"}}));
  EXPECT_TRUE(queue.commands.empty());
}

TEST(RemoteBrowserLogic, ChordsNameTheHeldModifiersInOrder) {
  EXPECT_EQ(BrowserChord("BackSpace", 0), "BackSpace");
  // The flags stand in another order than the expected names, as the order is the function's and
  // not the caller's.
  EXPECT_EQ(BrowserChord("Left", kControl | kShift), "Control+Shift+Left");
  EXPECT_EQ(BrowserChord("Tab", kShift), "Shift+Tab");
  EXPECT_EQ(BrowserChord("Delete", kSuper | kAlt), "Alt+Meta+Delete");
}

TEST(RemoteBrowserLogic, PositionsMapOntoThePictureAndTheBarsAreOutside) {
  // A tall page (390 x 844) in a wide widget: bars left and right.
  const QSizeF widget(800, 400);
  auto frame = FitPicture(widget, 390, 844);
  EXPECT_DOUBLE_EQ(frame.height, 400);
  EXPECT_NEAR(frame.width, 390.0 / 844.0 * 400, 1e-9);
  // The picture is about 184.8 wide and centred, so it spans x from about 307.6 to 492.4; 10 lies
  // in the left bar.
  EXPECT_FALSE(PictureCoords(widget, 390, 844, QPointF(10, 200)));
  auto centre = PictureCoords(widget, 390, 844, QPointF(400, 200));
  ASSERT_TRUE(centre);
  EXPECT_NEAR(centre->x(), 0.5, 1e-9);
  EXPECT_NEAR(centre->y(), 0.5, 1e-9);
  // Unknown size: the picture fills the widget; the edges are inside.
  auto corner = PictureCoords(widget, 0, 0, QPointF(800, 400));
  ASSERT_TRUE(corner);
  EXPECT_DOUBLE_EQ(corner->x(), 1);
  EXPECT_FALSE(PictureCoords(QSizeF(0, 0), 0, 0, QPointF(0, 0)));
}

TEST(RemoteBrowserLogic, AutomaticViewportSizes) {
  // 150 is below the least width of 160 and 119 below the least height of 120; one side is enough
  // to refuse.
  EXPECT_FALSE(AdaptiveViewport(QSizeF(150, 500)));
  EXPECT_FALSE(AdaptiveViewport(QSizeF(500, 119)));
  EXPECT_EQ(AdaptiveViewport(QSizeF(5000, 3000)), (std::pair{3840, 2160}));
  // Large enough to be resized for, then raised to the lower limits. The next case shows fractions
  // cut, not rounded: 900.7 gives 900.
  EXPECT_EQ(AdaptiveViewport(QSizeF(200, 150)), (std::pair{240, 200}));
  EXPECT_EQ(AdaptiveViewport(QSizeF(900.7, 600.2)), (std::pair{900, 600}));
}

TEST(RemoteBrowserLogic, StateRecordsDecodeOrAreSkipped) {
  auto s = DecodePageState(
      R"({"adaptive":true,"mobile":false,"pixelRatio":2,"url":"http://x/","title":"X","loading":false,)"
      R"("width":390,"height":844,"cursor":{"x":10,"y":20}})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->adaptive);
  EXPECT_EQ(s->width, 390);
  EXPECT_EQ(s->url, "http://x/");
  ASSERT_TRUE(s->cursor);
  EXPECT_EQ(*s->cursor, QPointF(10, 20));
  // Text that is no JSON and JSON that is no object both give no state.
  EXPECT_FALSE(DecodePageState("not json"));
  EXPECT_FALSE(DecodePageState("[1]"));
}

}  // namespace
}  // namespace corvel::ui
