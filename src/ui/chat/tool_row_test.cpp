/*
 * Checks the row's helpers as plain functions on strings, then the row itself through its getters
 * after refresh(), without looking at painted pixels. Colours and sizes are written out as numbers
 * instead of taken from the kit's names, so a change to one of them fails here. Time in the hover
 * test comes from a manual clock that the test moves on itself.
 */
#include "ui/chat/tool_row.h"

#include <gtest/gtest.h>

#include "ui/kit/icons.h"
#include "ui/kit/measure.h"
#include "ui/manual_clock.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;

TEST(ToolHelpers, GlyphsByToolName) {
  struct Case {
    const char* tool;
    kit::IconPtr icon;
  };
  const std::vector<Case> cases = {
      {"browser_click", kit::icon("browser")},   {"terminal_read", kit::icon("terminal")},
      {"shell", kit::icon("terminal")},          {"computer_use", kit::toolkitIcon("computer")},
      {"update_todo", kit::icon("check")},       {"mcp__corvel_todo__update_todo", kit::icon("check")},
      {"edit_file", kit::icon("pencil")},        {"checkpoint", kit::icon("compact")},
      {"list_directory", kit::icon("folder")},   {"read_file", kit::icon("document")},
      {"something_else", kit::icon("document")},
  };
  for (const Case& c : cases) {
    // Stops the test at a missing icon, since the next line reads through the pointer.
    ASSERT_TRUE(c.icon) << c.tool;
    EXPECT_EQ(ToolGlyph(c.tool)->name, c.icon->name) << c.tool;
  }
}

TEST(ToolHelpers, DiffStatSkipsFileHeaders) {
  // Two header lines, a hunk line and a context line stand around the changes; counting the
  // headers too would give 4 and 2 instead of 3 and 1.
  const std::string diff = "--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,4 @@\n ctx\n-old\n+new\n+more\n+again\n";
  EXPECT_EQ(DiffStat(diff), std::make_pair(3, 1));
  EXPECT_EQ(DiffStat(""), std::make_pair(0, 0));
}

TEST(ToolHelpers, ShortErrorsAndDurations) {
  // This text matches by its ending; the next one goes on after the phrase and matches by the
  // search inside the text.
  EXPECT_EQ(ShortError("the user denied"), "Denied");
  EXPECT_EQ(ShortError("the user denied this action: no"), "Denied");
  EXPECT_EQ(ShortError("exit status 2"), "Exit 2");
  EXPECT_EQ(ShortError("run: context deadline exceeded"), "Timed out");
  EXPECT_EQ(ShortError("no such file"), "Failed");

  // The values lie on both sides of the limits at 1000 and 60000. 59999 is still below the second
  // one, rounds to "60.0" and loses its ".0".
  const std::vector<std::pair<long long, std::string>> times = {
      {0, "0 ms"},   {999, "999 ms"}, {1000, "1 s"},        {1500, "1.5 s"},
      {59999, "60 s"}, {60000, "1m 00s"}, {61000, "1m 01s"}, {3725000, "62m 05s"},
  };
  for (const auto& [ms, text] : times) EXPECT_EQ(Elapsed(ms), text) << ms;
}

// The end of a row by its state and item: status text and colours.
TEST(ToolRow, StatusByStateAndOutcome) {
  const std::string diff = "--- a/x\n+++ b/x\n+a\n+b\n+c\n-d\n";
  struct Case {
    const char* name;
    std::string state;
    agent::ChatItem item;
    QString meta;
    kit::Rgba metaColor;
    QString minus;
  };
  const kit::Rgba faint = kit::Opaque(0x5C5C5C), danger = kit::Opaque(0xE86A5F);
  // The running case has a time set and still expects no status, because refresh() looks at the
  // state before the outcome. The last case has a time of zero, which shows nothing either.
  const std::vector<Case> cases = {
      {"pending", "pending", {.Tool = "shell"}, "Awaiting approval", kit::Opaque(0xFFB000), ""},
      {"running", "running", {.Tool = "shell", .Millis = 1500}, "", faint, ""},
      {"stopped", "done", {.Tool = "shell", .Failed = "Stopped"}, "Stopped", faint, ""},
      {"exit code", "done", {.Tool = "shell", .Failed = "exit status 2"}, "Exit 2", danger, ""},
      {"edit", "done", {.Tool = "edit_file", .Diff = diff}, "+3", kit::Opaque(0x7FC88F), QString::fromUtf8("\u22121")},
      {"shell time", "done", {.Tool = "shell", .Millis = 1500}, "1.5 s", faint, ""},
      {"shell without time", "done", {.Tool = "shell"}, "", faint, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRow row;
    row.resize(500, 32);
    row.item = c.item;
    row.item.Kind = "tool";
    // One argument object serves the whole table: it has both a command and a path.
    row.item.Args = R"({"command":"ls","path":"a.txt"})";
    row.state = c.state;
    row.refresh();
    EXPECT_EQ(row.meta().text, c.meta);
    // The colour of an empty status is not drawn, so it is left unchecked.
    if (!c.meta.isEmpty()) {
      EXPECT_EQ(row.meta().color, c.metaColor);
    }
    EXPECT_EQ(row.minus().text, c.minus);
    if (!c.minus.isEmpty()) {
      EXPECT_EQ(row.minus().color, danger);
      // The removed count follows the added count at the gap of 5 that layout() uses.
      EXPECT_DOUBLE_EQ(row.minus().pos.x(), row.meta().pos.x() + row.meta().size.width() + 5);
    }
    EXPECT_FALSE(row.verb().text.isEmpty());
  }
}

TEST(ToolRow, GeometryCutsTheTargetAndHoverBrightensTheVerb) {
  ToolRow row;
  // At this width the long path cannot fit, so the target has to end in an ellipsis while
  // fullTarget() keeps the file name.
  row.resize(220, 32);
  row.item = agent::ChatItem{.Kind = "tool", .Tool = "read_file",
                             .Args = R"({"path":"some/very/long/path/to/a/deeply/nested/file/name.txt"})"};
  row.item.Millis = 0;
  row.refresh();
  EXPECT_EQ(row.minSize().width(), 120);
  EXPECT_EQ(row.minSize().height(), kit::textSize("Ag", {}, 13.5f).height() + 12);
  EXPECT_EQ(row.verb().pos.x(), 32);
  EXPECT_DOUBLE_EQ(row.target().pos.x(), 32 + row.verb().size.width() + 6);
  EXPECT_TRUE(row.target().text.endsWith(QString::fromUtf8("\u2026"))) << row.target().text.toStdString();
  // The target ends before the right margin of 8, with half a unit allowed for rounding.
  EXPECT_LE(row.target().pos.x() + row.target().size.width(), 220 - 8 + 0.5);
  EXPECT_EQ(row.fullTarget().toStdString().find("name.txt") != std::string::npos, true);
  EXPECT_EQ(row.verb().color, kit::Opaque(0x8C8C8C));
  EXPECT_EQ(row.background(), kit::kTransparent);

  uitest::ManualClock clock;
  row.fadeHover(1);
  // 200 ms is longer than the fade of 130 ms, so the level has reached its end.
  clock.Run(200ms);
  EXPECT_FLOAT_EQ(row.hover, 1);
  // Five steps, at most halfway to the light text.
  EXPECT_EQ(row.verb().color, kit::mix(kit::Opaque(0x8C8C8C), kit::Opaque(0xF4F4F4), 0.5f));
  EXPECT_EQ(row.background(), kit::WithAlpha(0xFFFFFF, 0x0C));
  // The hover level is still 1 here, so refresh() gives the selected background at its strongest,
  // 0x18.
  row.selected = true;
  row.refresh();
  EXPECT_EQ(row.background(), kit::WithAlpha(0xFFFFFF, 0x18));
}

}  // namespace
}  // namespace corvel::ui
