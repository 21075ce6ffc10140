/*
 * Checks how the output view wraps and colours text, which heading and sections a call's state
 * produces, how the copy row's label changes over time, and how durations are worded. The pages
 * are built but not shown, and their texts are read back from the child widgets. Widgets,
 * clipboard and timers need a running QApplication, so one must exist before these tests start.
 */
#include "ui/panel/tool_details.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/kit/tap_row.h"
#include "ui/panel/panel.h"
#include "ui/panel/panel_widgets.h"

namespace corvel::ui {
namespace {

// Sees Line widgets only: section titles, status texts and placeholders, but not the rows of an
// OutputView. Titles appear in capitals because Section converts them.
QStringList Lines(QWidget* w) {
  QStringList out;
  for (auto* l : w->findChildren<Line*>()) out << l->text();
  return out;
}

TEST(OutputView, WrapsCleansAndColours) {
  // Five rows: 130 letters make 52 + 52 + 26, then the blank line, then "red" without its colour
  // codes and carriage return.
  OutputView view(std::string(130, 'x') + "\n\n" + "\x1b[31mred\x1b[0m\r");
  ASSERT_EQ(view.columns(), 52);
  ASSERT_EQ(view.rows().size(), 5u);
  EXPECT_EQ(view.rows()[0].text.size(), 52);
  EXPECT_EQ(view.rows()[2].text.size(), 26);
  EXPECT_EQ(view.rows()[3].text, "");
  EXPECT_EQ(view.rows()[4].text, "red");
  // Below the minimum, so the view settles on 12 columns.
  view.wrap(5);
  EXPECT_EQ(view.columns(), 12);

  OutputView diff("diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\n");
  ASSERT_TRUE(diff.isDiff());
  EXPECT_EQ(diff.rows()[1].ink, kit::Opaque(0x5C5C5C));
  EXPECT_EQ(diff.rows()[2].ink, kit::Opaque(0xE86A5F));
  EXPECT_EQ(diff.rows()[3].ink, kit::Opaque(0x7FC88F));
  // The leading newline keeps the text from starting as a diff.
  EXPECT_FALSE(OutputView("\ndiff --git a/x b/x\n+b\n").isDiff());
}

TEST(ToolDetails, HeadingsAndSectionsFollowTheCallsState) {
  agent::ChatItem shell{.Kind = "tool", .Tool = "shell", .Args = R"({"command":"make all"})"};
  std::unique_ptr<QWidget> running(ToolDetails("running", shell));
  QStringList lines = Lines(running.get());
  EXPECT_TRUE(lines.contains(QString::fromUtf8("Running…")));
  EXPECT_TRUE(lines.contains("COMMAND"));
  EXPECT_TRUE(lines.contains(QString::fromUtf8("Waiting for the result…")));

  shell.Failed = "The user denied this action";
  std::unique_ptr<QWidget> denied(ToolDetails("done", shell));
  lines = Lines(denied.get());
  // The heading shows the shortened form of the failure, while the full text gets its own section.
  EXPECT_TRUE(lines.contains("Denied"));
  EXPECT_TRUE(lines.contains("ERROR"));
  EXPECT_TRUE(lines.contains("No output"));

  shell.Failed = "Stopped";
  std::unique_ptr<QWidget> stopped(ToolDetails("done", shell));
  lines = Lines(stopped.get());
  EXPECT_TRUE(lines.contains("Stopped before it finished"));
  EXPECT_FALSE(lines.contains("ERROR"));

  // A picture that does not decode is left out.
  agent::ChatItem shot{.Kind = "tool", .Text = "ok", .Tool = "browser"};
  shot.Images = {{.mime = "image/png", .data = "not base64!"}};
  std::unique_ptr<QWidget> page(ToolDetails("done", shot));
  EXPECT_TRUE(Lines(page.get()).contains("Done"));
}

TEST(ToolDetails, CopyTwiceStillEndsOnCopy) {
  agent::ChatItem read{.Kind = "tool", .Text = "body\n", .Tool = "read_file"};
  std::unique_ptr<QWidget> page(ToolDetails("done", read));
  kit::TapRow* copy = nullptr;
  for (auto* r : page->findChildren<kit::TapRow*>()) {
    if (r->text == "Copy") copy = r;
  }
  ASSERT_TRUE(copy);
  copy->onTap();
  EXPECT_EQ(QApplication::clipboard()->text(), "body\n");
  EXPECT_EQ(copy->text, "Copied");
  QTest::qWait(700);
  copy->onTap();
  // The waits add up to at least 1600 ms: past the first tap's reset at 1400, before the second's
  // at about 2100.
  QTest::qWait(900);
  EXPECT_EQ(copy->text, "Copy");
}

TEST(TaskList, TimesAndDurations) {
  using namespace std::chrono;
  const auto t0 = system_clock::time_point(hours(24 * 365 * 50));
  agent::TodoItem task;
  EXPECT_EQ(TaskElapsed(task, t0), "");
  task.StartedAt = t0;
  EXPECT_EQ(TaskElapsed(task, t0 + seconds(59)), "0 min 59 s");
  task.CompletedAt = t0 + hours(1) + minutes(2) + seconds(30);
  // Once the task is completed, the later "now" is ignored, and from an hour up the seconds are
  // dropped: 1:02:30 reads "1 h 02 min".
  EXPECT_EQ(TaskElapsed(task, t0 + hours(5)), "1 h 02 min");
  struct {
    long long s;
    const char* want;
  } cases[] = {{0, "0s"}, {45, "45s"}, {65, "1m5s"}, {3605, "1h0m5s"}};
  for (const auto& c : cases) EXPECT_EQ(ShortDuration(c.s), c.want);
}

}  // namespace
}  // namespace corvel::ui
