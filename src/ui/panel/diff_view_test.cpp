#include "ui/panel/diff_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetricsF>
#include <QScrollBar>
#include <gtest/gtest.h>

#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"

namespace corvel::ui {
namespace {

std::string Kinds(const std::vector<DiffLine>& rows) {
  std::string out;
  for (const DiffLine& r : rows) out.push_back(r.kind);
  return out;
}

TEST(DiffParse, FilesHunksAndLineNumbers) {
  const std::string diff =
      "diff --git a/x.cpp b/x.cpp\n"
      "index 1111..2222 100644\n"
      "--- a/x.cpp\n"
      "+++ b/x.cpp\n"
      "@@ -40,3 +40,3 @@ int main()\n"
      " keep\n"
      "--- old line that starts like a marker\n"
      "+new\n"
      " tail\n"
      "\\ No newline at end of file\n"
      "diff --git a/gone.txt b/gone.txt\n"
      "deleted file mode 100644\n"
      "--- a/gone.txt\n"
      "+++ /dev/null\n"
      "@@ -1 +0,0 @@\n"
      "-bye\n";
  auto rows = ParseDiff(diff);
  ASSERT_EQ(Kinds(rows), "fh -+ mfmh-");
  EXPECT_EQ(rows[0].text, "x.cpp");
  EXPECT_EQ(rows[0].added, 1);
  EXPECT_EQ(rows[0].removed, 1);
  EXPECT_EQ(rows[1].text, "39 unchanged lines · @@ -40,3 +40,3 @@ int main()");
  EXPECT_EQ(rows[2].old, 40);
  EXPECT_EQ(rows[2].next, 40);
  EXPECT_EQ(rows[3].text, "-- old line that starts like a marker");
  EXPECT_EQ(rows[3].old, 41);
  EXPECT_EQ(rows[3].next, 0);
  EXPECT_EQ(rows[4].old, 0);
  EXPECT_EQ(rows[4].next, 41);
  EXPECT_EQ(rows[6].text, "\\ No newline at end of file");
  // A deleted file keeps the name of its "--- " line.
  EXPECT_EQ(rows[7].text, "gone.txt");
  EXPECT_EQ(rows[7].removed, 1);
  // "@@ -1 +0,0 @@": one old line, no new ones.
  EXPECT_EQ(rows[10].old, 1);
}

TEST(DiffParse, HunkCountsAndPrefixes) {
  // Without counts one line on each side; a hunk right after the last
  // shows no skipped lines.
  auto rows = ParseDiff("--- a/f\n+++ b/f\n@@ -3 +3 @@\n-a\n+b\n@@ -4,1 +4,1 @@\n c\n");
  ASSERT_EQ(Kinds(rows), "fh-+h ");
  EXPECT_EQ(rows[1].text, "2 unchanged lines · @@ -3 +3 @@");
  EXPECT_EQ(rows[4].text, "@@ -4,1 +4,1 @@");
  // A malformed header is not a hunk: the lines after it are meta rows.
  EXPECT_EQ(Kinds(ParseDiff("--- a/f\n+++ b/f\n@@ -x +1 @@\n+a\n")), "fmm");
}

TEST(DiffParse, PatchPaths) {
  struct Case {
    std::string rest;
    bool newSide;
    std::string want;
  } cases[] = {
      {"a/src/x.cpp\t2024-01-01", false, "src/x.cpp"},
      {"b/src/x.cpp", true, "src/x.cpp"},
      {"\"a/with space.txt\"", false, "with space.txt"},
      {"\"b/tab\\there\"", true, "tab\there"},
      // Each side takes off only its own prefix.
      {"b/old.txt", false, "b/old.txt"},
      {"a/new.txt", true, "a/new.txt"},
      {"\"broken", false, "\"broken"},
      {"/dev/null", true, "/dev/null"},
  };
  for (const Case& c : cases) EXPECT_EQ(PatchPath(c.rest, c.newSide), c.want) << c.rest;
  auto rows = ParseDiff("diff --git \"a/my file\" \"b/my file\"\n--- \"a/my file\"\n+++ \"b/my file\"\n@@ -1 +1 @@\n-x\n+y\n");
  EXPECT_EQ(rows[0].text, "my file");
}

TEST(DiffText, TabsAndSizes) {
  EXPECT_EQ(ExpandTabs("a\tb"), "a   b");
  EXPECT_EQ(ExpandTabs("abcd\te"), "abcd    e");
  EXPECT_EQ(ExpandTabs("é\tx"), "é   x");
  EXPECT_EQ(ExpandTabs("plain"), "plain");
  EXPECT_EQ(ParseDiff("--- a/f\n+++ b/f\n@@ -1 +1 @@\n+\tx\n")[2].text, "    x");
  EXPECT_EQ(ByteSize(1023), "1023 B");
  EXPECT_EQ(ByteSize(1024), "1 KB");
  EXPECT_EQ(ByteSize(1536 * 1024 - 1), "1.5 MB");
  EXPECT_EQ(ByteSize(1048576), "1.0 MB");
  EXPECT_EQ(ByteSize(1073741824), "1.0 GB");
}

TEST(Highlighting, TokensCarryMonokaiColours) {
  auto lines = Highlight(core::Context(), "main.cpp", "int main() {\n  return 0; // done\n}\n", LexerChoice::NameOrPlain);
  ASSERT_TRUE(lines) << lines.error().Message();
  ASSERT_TRUE(*lines);
  ASSERT_GE((*lines)->size(), 3u);
  const auto& first = (**lines)[0];
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].text, "int");
  EXPECT_EQ(first[0].color, MonokaiColor("type"));
  bool comment = false;
  for (const Token& t : (**lines)[1]) comment = comment || (t.kind == "comment" && t.text == "// done");
  EXPECT_TRUE(comment);

  // An unknown name: plain text for a diff, the content's language (a
  // shebang) for a file, and nothing when neither tells.
  auto plain = Highlight(core::Context(), "notes.zzz", "hello\n", LexerChoice::NameOrPlain);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((**plain)[0][0].text, "hello");
  EXPECT_FALSE((**plain)[0][0].color);
  auto script = Highlight(core::Context(), "run", "#!/bin/bash\necho hi\n", LexerChoice::NameOrContent);
  ASSERT_TRUE(script && *script);
  EXPECT_EQ((**script)[0][0].kind, "comment");
  auto none = Highlight(core::Context(), "README", "just words\n", LexerChoice::NameOrContent);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Highlighting, MarkerBytesAndLongLinesKeepTheirText) {
  // Bytes 1 to 3 in the text lose nothing of what follows them.
  const std::string text = "int a; /* \x01 and \x02\x03 */ int b;\nint c;\n";
  auto lines = Highlight(core::Context(), "x.c", text, LexerChoice::NameOrPlain);
  ASSERT_TRUE(lines && *lines);
  ASSERT_GE((*lines)->size(), 2u);
  std::string first, second;
  for (const Token& t : (**lines)[0]) first += t.text;
  for (const Token& t : (**lines)[1]) second += t.text;
  EXPECT_EQ(first, "int a; /* \x01 and \x02\x03 */ int b;");
  EXPECT_EQ(second, "int c;");
  EXPECT_EQ((**lines)[1][0].color, MonokaiColor("type"));

  // A line past the bound stays plain; the lines around it are coloured.
  std::vector<DiffLine> rows = CodeRows("int a;\n" + std::string(kMaxHighlightLine + 1, 'x') + "\nint b;\n");
  HighlightCode(core::Context(), "x.c", rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].tokens.empty());
  EXPECT_TRUE(rows[1].tokens.empty());
  ASSERT_FALSE(rows[2].tokens.empty());
  EXPECT_EQ(rows[2].tokens[0].text, "int");
}

TEST(Highlighting, ADiffIsTokenisedPerSideAcrossLines) {
  auto rows = ParseDiff(
      "--- a/x.c\n+++ b/x.c\n@@ -1,3 +1,3 @@\n /* a comment\n-old */ int a;\n+new */ int b;\n");
  HighlightDiff(core::Context(), rows);
  ASSERT_EQ(Kinds(rows), "fh -+");
  // The comment opened on the context line goes on into both sides.
  ASSERT_FALSE(rows[3].tokens.empty());
  EXPECT_EQ(rows[3].tokens[0].color, MonokaiColor("comment"));
  ASSERT_FALSE(rows[4].tokens.empty());
  EXPECT_EQ(rows[4].tokens[0].color, MonokaiColor("comment"));
}

TEST(Views, TheCodeViewKeeps50000LinesAndCopiesAll) {
  std::string text;
  for (int i = 1; i <= 60000; ++i) text += "line " + std::to_string(i) + "\n";
  RowsView* view = NewCodeView("big.txt", text);
  EXPECT_EQ(view->list()->rows().size(), 50000u);
  EXPECT_EQ(view->list()->rows().back().next, 50000);
  EXPECT_EQ(view->countText(), "50000 line(s)");
  view->copyButton()->onTap();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), text);
  delete view;

  const std::string diff = "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\ndiff --git a/b b/b\n--- a/b\n+++ b/b\n@@ -1 +1 @@\n-x\n+y\n";
  RowsView* d = NewDiffView(diff);
  EXPECT_EQ(d->countText(), "2 file(s)");
  d->copyButton()->onTap();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), diff);
  delete d;
}

TEST(Views, OnlyTheRowsInSightArePainted) {
  std::string diff = "--- a/x.txt\n+++ b/x.txt\n@@ -1,20000 +1,20000 @@\n";
  for (int i = 0; i < 20000; ++i) diff += " row " + std::to_string(i) + "\n";
  RowsView* view = NewDiffView(diff);
  view->resize(600, 400);
  view->show();
  QApplication::processEvents();
  view->list()->viewport()->repaint();
  EXPECT_GT(view->list()->painted(), 0u);
  EXPECT_LT(view->list()->painted(), 30u);
  delete view;
}

TEST(Views, OfALongLineOnlyTheCharactersInSightArePainted) {
  const std::string line(300000, 'x');
  RowsView* view = NewCodeView("long.txt", line + "\n");
  view->resize(600, 400);
  view->show();
  QApplication::processEvents();
  DiffRows* list = view->list();
  EXPECT_GT(list->extent().width(), 300000 * 5.0);
  for (double at : {0.0, 0.5, 1.0}) {
    list->setOffset({list->maxOffset().x() * at, 0});
    list->viewport()->repaint();
    EXPECT_EQ(list->painted(), 1u);
    EXPECT_GT(list->paintedChars(), 20u) << at;
    EXPECT_LT(list->paintedChars(), 200u) << at;
  }
  delete view;
}

TEST(Views, ADiffTallerThanAWidgetCanBeScrolledToItsEnd) {
  // 800,000 rows of 24 units: more than the 16,777,215 a widget can be.
  constexpr int kRows = 800000;
  std::string diff = "--- a/x.txt\n+++ b/x.txt\n@@ -1," + std::to_string(kRows) + " +1," + std::to_string(kRows) + " @@\n";
  for (int i = 0; i < kRows; ++i) diff += " r\n";
  RowsView* view = NewDiffView(diff);
  view->resize(600, 400);
  view->show();
  QApplication::processEvents();
  DiffRows* list = view->list();
  ASSERT_EQ(list->rows().size(), std::size_t(kRows) + 2);
  EXPECT_GT(list->extent().height(), 16777215.0);
  list->setOffset({0, list->maxOffset().y()});
  EXPECT_GT(list->offset().y(), 16777215.0);
  list->viewport()->repaint();
  EXPECT_GT(list->painted(), 10u);
  EXPECT_LT(list->painted(), 30u);
  // The scroll bar reaches the end as well.
  EXPECT_EQ(list->verticalScrollBar()->value(), list->verticalScrollBar()->maximum());
  delete view;
}

// Line numbers get the columns they need: up to five digits in the usual
// columns, seven digits in wider ones that the code moves right for.
TEST(Views, LineNumbersOfAnyLengthAreDrawnWhole) {
  kit::TextStyle mono;
  mono.monospace = true;
  const QFontMetricsF metrics(kit::Theme::Get().Font(mono, 12.5f));
  const struct {
    int start;
    float oldRight, newRight, codeLeft;  // 0: beyond the usual columns
  } cases[] = {{1, 42, 86, 102}, {99990, 42, 86, 102}, {1999970, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string at = std::to_string(c.start);
    DiffRows list(std::make_shared<RowSet>(
        ParseDiff("--- a/x\n+++ b/x\n@@ -" + at + ",4 +" + at + ",4 @@\n a\n-b\n+c\n d\n e\n")));
    const QString last = QString::number(c.start + 3);
    EXPECT_GE(list.codeLeft(), list.newRight() + 16);
    if (c.oldRight > 0) {
      EXPECT_EQ(list.oldRight(), c.oldRight);
      EXPECT_EQ(list.newRight(), c.newRight);
      EXPECT_EQ(list.codeLeft(), c.codeLeft);
    } else {
      // A longer number ends at its column's right edge: it has the room
      // from the row's edge mark (old) or from the old column (new).
      EXPECT_GE(list.oldRight() - 3, metrics.horizontalAdvance(last));
      EXPECT_GE(list.newRight() - list.oldRight(), metrics.horizontalAdvance(last));
    }
    EXPECT_GE(list.rowWidth(), list.codeLeft() + 2 * metrics.horizontalAdvance('M'));
  }
}

}  // namespace
}  // namespace corvel::ui
