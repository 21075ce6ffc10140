/*
 * Tests the rendered side of Markdown: text, lists, code cards, tables and the view that holds
 * them. Many cases build a widget and inspect its children and properties directly. Those that
 * depend on geometry, clicks or wheel turns first place it in a real window through Shown, and the
 * golden cases compare a rendered image with a stored one. Expected sizes are written as numbers,
 * so a change of padding or font size in the kit shows up here.
 */
#include "ui/kit/markdown.h"

#include <QApplication>
#include <QClipboard>
#include <QWheelEvent>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/golden.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/markdown_table.h"
#include "ui/kit/measure.h"

namespace corvel::ui::kit {
namespace {

// The plain text of a flow text's spans, hard breaks as "\n".
std::string TextOf(const FlowText* f) {
  std::string out;
  for (const Span& s : f->spans) out += s.hard ? "\n" : s.text;
  return out;
}

template <class T>
T* As(QWidget* w) {
  // A wrong type is reported with the widget's class name, but the null is still returned, so
  // callers that go on to use it need their own ASSERT.
  auto* t = qobject_cast<T*>(w);
  EXPECT_NE(t, nullptr) << (w ? w->metaObject()->className() : "null");
  return t;
}

// A widget shown in a window of the given width, laid out at its height.
struct Shown {
  // The window becomes the parent and deletes the content with itself. The content must therefore
  // be on the heap, with no other owner. Its height is worked out for the given width before the
  // window is sized, so nothing is cut off.
  Shown(QWidget* content, int width) : content(content) {
    content->setParent(&window);
    const int h = int(heightAt(content, float(width)));
    content->setGeometry(0, 0, width, h);
    window.resize(width, h);
    window.show();
  }
  QWidget window;
  QWidget* content;
};

// `content` shown at `width` on the window's background, as a golden holds it.
QImage OnBackground(QWidget* content, int width) {
  Shown shown(content, width);
  shown.window.setAutoFillBackground(true);
  QPalette pal = shown.window.palette();
  // The window is filled with the kit's own background, so the image does not depend on the
  // desktop's palette.
  pal.setColor(QPalette::Window, colorBackground.q());
  shown.window.setPalette(pal);
  return uitest::Render(shown.window);
}

TEST(MarkdownText, ParagraphRuleParagraph) {
  std::unique_ptr<QWidget> w(renderText("first line\n***\nlast line"));
  auto* box = As<VBox>(w.get());
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->items().size(), 3u);
  EXPECT_EQ(TextOf(As<FlowText>(box->items()[0])), "first line");
  auto* rule = As<Padded>(box->items()[1]);
  auto* rect = As<RectWidget>(rule->child());
  EXPECT_EQ(rect->fill(), colorBorder);
  EXPECT_EQ(rect->minSize(), QSizeF(0, 1));
  EXPECT_FLOAT_EQ(rule->heightFor(100), 9);
  EXPECT_EQ(TextOf(As<FlowText>(box->items()[2])), "last line");
}

TEST(MarkdownText, HeadingsAndTheirLookalikes) {
  struct Case {
    std::string in;
    float size;  // 0: a plain paragraph
    std::string text;
  };
  // A row of '=' or '-' turns the lines above it into a heading, and several such lines are joined
  // by spaces. With nothing above it, "=" remains a paragraph.
  const std::vector<Case> cases = {
      {"Title\n===", 22, "Title"},    {"Title\n--", 19, "Title"},       {"Two\nlines\n==", 22, "Two lines"},
      {"# Heading ##", 22, "Heading"}, {"### Third", 16.5f, "Third"},    {"###### Six", 14, "Six"},
      {"#hashtag", 0, "#hashtag"},     {"=", 0, "="},
  };
  for (const auto& c : cases) {
    std::unique_ptr<QWidget> w(renderText(c.in));
    FlowText* f = nullptr;
    if (auto* p = qobject_cast<Padded*>(w.get())) {
      f = qobject_cast<FlowText*>(p->child());
      // Headings come wrapped in a Padded that adds 6 to the height of the text; plain paragraphs
      // come as a bare FlowText.
      EXPECT_FLOAT_EQ(p->heightFor(300) - f->heightForWidth(300), 6) << c.in;
    } else {
      f = qobject_cast<FlowText*>(w.get());
    }
    ASSERT_NE(f, nullptr) << c.in;
    EXPECT_EQ(TextOf(f), c.text) << c.in;
    EXPECT_FLOAT_EQ(f->size, c.size == 0 ? 14 : c.size) << c.in;
    EXPECT_EQ(f->bold, c.size != 0) << c.in;
  }
  // A lone line of dashes is a rule.
  std::unique_ptr<QWidget> rule(renderText("---"));
  EXPECT_NE(qobject_cast<RectWidget*>(As<Padded>(rule.get())->child()), nullptr);
}

TEST(MarkdownText, QuotesDoNotNest) {
  std::unique_ptr<QWidget> w(renderText("> a\n> > b"));
  auto* border = As<BorderBox>(w.get());
  ASSERT_NE(border, nullptr);
  FlowText* f = border->findChild<FlowText*>();
  ASSERT_NE(f, nullptr);
  // One '>' is removed per line, so the second stays as text, and the two lines join with a space.
  EXPECT_EQ(TextOf(f), "a > b");
  EXPECT_EQ(f->ink, colorMuted);
  auto* bar = border->findChild<RectWidget*>();
  EXPECT_EQ(bar->minSize(), QSizeF(3, 0));
  EXPECT_FLOAT_EQ(bar->radius(), 1.5f);
}

TEST(MarkdownText, ListDepthsAndMarkers) {
  struct Case {
    std::vector<std::string_view> lines;
    std::vector<std::pair<int, std::string>> want;  // depth, marker
    std::vector<std::string> texts;
  };
  // One extra space does not nest an item, while two do. Bullets change over the first three
  // depths and then stay the same. Numbers are shown as written, "007." included, but ")" becomes
  // ".". A first item indented by a tab still has depth 0.
  const std::vector<Case> cases = {
      {{"- a", "  - b", "    - c", "      - d"}, {{0, "•"}, {1, "◦"}, {2, "▪"}, {3, "▪"}}, {"a", "b", "c", "d"}},
      {{"- a", " - b"}, {{0, "•"}, {0, "•"}}, {"a", "b"}},
      {{"- [ ] task", "- [x] done", "* [X] also"}, {{0, "☐"}, {0, "☑"}, {0, "☑"}}, {"task", "done", "also"}},
      {{"7) seven", "1. a", "1. b", "007. c"}, {{0, "7."}, {0, "1."}, {0, "1."}, {0, "007."}}, {"seven", "a", "b", "c"}},
      {{"- a", "  more", "", "- b"}, {{0, "•"}, {0, "•"}}, {"a\nmore", "b"}},
      {{"\t- tab", "- back"}, {{0, "•"}, {0, "•"}}, {"tab", "back"}},
  };
  for (const auto& c : cases) {
    auto items = listEntries(c.lines);
    ASSERT_EQ(items.size(), c.want.size()) << c.lines[0];
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].depth, c.want[i].first) << c.lines[i];
      EXPECT_EQ(items[i].marker.toStdString(), c.want[i].second);
      std::string text;
      // Rebuilds the item's text with a newline between its lines, so "- a" followed by "  more"
      // must come out as "a\nmore".
      for (size_t k = 0; k < items[i].lines.size(); ++k) text += (k ? "\n" : "") + items[i].lines[k];
      EXPECT_EQ(text, c.texts[i]);
    }
  }
}

TEST(MarkdownText, ListGeometryAndWhereAListEnds) {
  std::unique_ptr<QWidget> w(renderText("- a\n  - b\nplain after"));
  auto* box = As<VBox>(w.get());
  ASSERT_EQ(box->items().size(), 2u);
  auto* list = As<VBox>(box->items()[0]);
  ASSERT_EQ(list->items().size(), 2u);
  auto* second = As<Padded>(list->items()[1]);
  auto* item = As<FlowText>(second->child());
  EXPECT_EQ(item->marker, "◦");
  // The text hangs 24 in, or more when the marker is wide: the marker's measured width plus 10.
  EXPECT_FLOAT_EQ(item->hang, std::max(24.f, measureText("◦", {}, 14).width + 10));
  // The list's last item ends in two newlines, the earlier one in a single newline.
  EXPECT_EQ(item->tail, "\n\n");
  EXPECT_EQ(As<FlowText>(As<Padded>(list->items()[0])->child())->tail, "\n");
  // One level of depth accounts for the 20 extra units of width.
  EXPECT_FLOAT_EQ(second->minWidth() - item->minSize().width(), 20);
  // An unindented plain line right after an item ends the list and becomes a paragraph of its own.
  EXPECT_EQ(TextOf(As<FlowText>(box->items()[1])), "plain after");
}

TEST(MarkdownCode, CardSpansCopyAndLabel) {
  std::unique_ptr<CodeCard> card(static_cast<CodeCard*>(markdownCode("", "a\tb\n\nlast\n")));
  FlowText* code = card->codeText();
  EXPECT_TRUE(code->mono);
  EXPECT_FLOAT_EQ(code->size, 13);
  // The source has four lines, two of them empty, and three hard breaks between them: 4 + 3 = 7
  // spans. Index 5 is the break after "last" and index 6 the empty line behind it.
  ASSERT_EQ(code->spans.size(), 7u);
  EXPECT_TRUE(code->spans[5].hard);
  EXPECT_EQ(code->spans[6].text, "");
  auto* label = card->findChild<LineLabel*>();
  ASSERT_NE(label, nullptr);
  // A fence without a language is labelled "code".
  EXPECT_EQ(label->text().text, "code");
  EXPECT_EQ(label->text().color, colorMuted);

  // The card is released because the window takes ownership; keeping it in the unique_ptr as well
  // would delete it twice.
  Shown shown(card.release(), 400);
  auto* c = static_cast<CodeCard*>(shown.content);
  TapRow* copy = c->copyButton();
  EXPECT_EQ(copy->text, "Copy");
  // Cleared first, so text left over from earlier cannot make the check pass.
  QApplication::clipboard()->clear();
  QTest::mouseClick(copy, Qt::LeftButton, {}, copy->rect().center());
  // The copy is the source itself, with its tab, blank line and final newline, not text rebuilt
  // from the spans.
  EXPECT_EQ(QApplication::clipboard()->text(), "a\tb\n\nlast\n");
  EXPECT_EQ(copy->text, "Copied");
  // The label returns by itself, so the test runs the event loop for up to three seconds until it
  // does.
  EXPECT_TRUE(QTest::qWaitFor([&] { return copy->text == "Copy"; }, 3000));
}

TEST(MarkdownCode, LongLinesScrollSideways) {
  std::string longLine(200, 'x');
  Shown shown(markdownCode("go", QString::fromStdString("short\n" + longLine)), 300);
  auto* card = static_cast<CodeCard*>(shown.content);
  EXPECT_GT(card->codeText()->width(), 300);
  HScroll* scroller = card->scroller();
  EXPECT_LE(scroller->width(), 300 - 24);
  EXPECT_TRUE(scroller->barShown());
  // The furthest offset is the part of the code that does not fit in the scroller.
  EXPECT_FLOAT_EQ(scroller->maxOffset(), float(card->codeText()->width() - scroller->width()));
  // The scroller is as high as the code: the bar takes no room of its own.
  EXPECT_EQ(scroller->height(), card->codeText()->height());
  // Sideways wheel turns scroll it; upright ones are left to the page.
  QWheelEvent side(QPointF(5, 5), scroller->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(-120, 0), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(scroller, &side);
  // An angle delta of -120, one usual wheel notch, moves the offset by 40, and the code shifts
  // left by the same amount.
  EXPECT_FLOAT_EQ(scroller->offset(), 40);
  EXPECT_EQ(card->codeText()->x(), -40);
  QWheelEvent down(QPointF(5, 5), scroller->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(scroller, &down);
  // Leaving the event unaccepted is what lets it travel on to the page.
  EXPECT_FALSE(down.isAccepted());
  EXPECT_FLOAT_EQ(scroller->offset(), 40);
  // A target far past the end is clamped to the largest offset.
  scroller->scrollTo(1e6);
  EXPECT_FLOAT_EQ(scroller->offset(), scroller->maxOffset());
}

TEST(MarkdownView, RerendersOnlyChangedBlocks) {
  MarkdownView view("intro\n\n```\ncode\n```\n\nlast");
  ASSERT_EQ(view.blocks().size(), 3u);
  // A copy of the pointers: comparing them later shows whether a block's widget was kept or
  // replaced, which equal content alone would not reveal.
  const auto before = view.objects();
  view.ParseMarkdown("intro\n\n```\ncode\n```\n\nlast");
  EXPECT_EQ(view.objects(), before);
  view.ParseMarkdown("intro\n\n```\ncode\n```\n\nlast words");
  // Just the last block's text differs, so the first two widgets must be the same objects as
  // before.
  ASSERT_EQ(view.objects().size(), 3u);
  EXPECT_EQ(view.objects()[0], before[0]);
  EXPECT_EQ(view.objects()[1], before[1]);
  EXPECT_NE(view.objects()[2], before[2]);
  view.ParseMarkdown("");
  EXPECT_TRUE(view.objects().empty());
  EXPECT_EQ(view.heightFor(300), 0);
}

TEST(MarkdownView, BlocksRenderByKind) {
  // The first formula is closed and the second is not, so the table below it is swallowed as
  // formula text and no third block appears.
  MarkdownView view("$$\n\\frac{1}{2}\n$$\n\n$$\nopen\n\n| a | b |\n|---|---|\n| 1 | 2 |");
  ASSERT_EQ(view.blocks().size(), 2u);  // the open formula takes the rest
  EXPECT_EQ(view.blocks()[1].lang, "open");
  auto* open = qobject_cast<CodeCard*>(view.objects()[1]);
  ASSERT_NE(open, nullptr);
  // An unfinished formula is shown as its source in a code card instead of being typeset.
  EXPECT_EQ(open->findChild<LineLabel*>()->text().text, "latex");
  view.ParseMarkdown("$$x$$\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\ntext");
  ASSERT_EQ(view.objects().size(), 3u);
  auto* math = As<Padded>(view.objects()[0]);
  auto* f = As<FlowText>(math->child());
  EXPECT_TRUE(f->center);
  EXPECT_EQ(f->spans[0].math, "x");
  EXPECT_NE(qobject_cast<MarkdownTable*>(view.objects()[1]), nullptr);
  EXPECT_NE(qobject_cast<FlowText*>(view.objects()[2]), nullptr);
}

TEST(MarkdownTable, CellsColumnsAndRules) {
  // Backticks do not protect a bar, so the code span is cut in two.
  EXPECT_EQ(splitRow("| a | `b|c` |"), (std::vector<std::string>{"a", "`b", "c`"}));
  EXPECT_EQ(splitRow("a|b"), (std::vector<std::string>{"a", "b"}));

  // The rows have three, two and four cells; the header's three decide, so the second row gains an
  // empty cell and the third loses its "4".
  MarkdownTable t("| h1 | h2 | h3 |\n| x | y |\n| 1 | 2 | 3 | 4 |");
  ASSERT_EQ(t.cells().size(), 3u);
  for (const auto& row : t.cells()) EXPECT_EQ(row.size(), 3u);
  EXPECT_TRUE(t.cells()[1][2]->spans.empty());
  EXPECT_TRUE(t.cells()[0][0]->bold);
  EXPECT_FALSE(t.cells()[1][0]->bold);
  EXPECT_EQ(t.cells()[0][2]->tail, "\n");
  EXPECT_EQ(t.cells()[0][1]->tail, "\t");

  // Plenty of room: every column is its weight + 24 wide.
  auto cols = t.columns(2000);
  float total = 0;
  for (size_t j = 0; j < cols.size(); ++j) {
    // The 24 is the padding of 12 on both sides of a cell.
    EXPECT_FLOAT_EQ(cols[j], t.weights()[j] + 24);
    total += cols[j];
  }
  // Confirms that the natural widths fit, so the shrinking branch was not the one under test.
  EXPECT_LT(total, 2000);

  Shown shown(new MarkdownTable("| h1 | h2 | h3 |\n| x | y |\n| 1 | 2 | 3 | 4 |"), 600);
  auto* table = static_cast<MarkdownTable*>(shown.content);
  ASSERT_EQ(table->rules().size(), 2u);
  const auto heights = table->rowHeights(600);
  EXPECT_FLOAT_EQ(float(table->rules()[0].y()), heights[0]);
  EXPECT_FLOAT_EQ(float(table->frameRect().height()), heights[0] + heights[1] + heights[2]);
  // The offsets come from the other table, laid out for 2000. They hold here because the text is
  // the same and the columns also fit in 600, so no width is scaled.
  EXPECT_EQ(table->cells()[1][1]->pos(), QPoint(int(std::lround(12 + cols[0])), int(std::lround(8 + heights[0]))));
}

TEST(MarkdownTable, HeaderOnlyLongWordsAndNarrowViews) {
  MarkdownTable header("| only | header |");
  header.resize(400, 100);
  // A hidden widget does not get its resize event until it is shown, so the event is sent by hand
  // to run the layout.
  QResizeEvent ev(QSize(400, 100), QSize());
  QCoreApplication::sendEvent(&header, &ev);
  EXPECT_TRUE(header.rules().empty());
  const QRectF frame = header.frameRect();
  // With one row the frame is as high as the header, so the head's height is the frame's less the
  // inset of 1 at the top.
  EXPECT_EQ(header.headRect(), QRectF(1, 1, frame.width() - 2, frame.height() - 1));

  MarkdownTable wide("| a | b |\n| " + std::string(300, 'w') + " | short words here and there |");
  EXPECT_LE(wide.weights()[0], 320);
  // The cap of 320 applies before 4 is added, hence 324 here and 320 for the weight.
  EXPECT_LE(wide.minimum()[0], 324);
  EXPECT_FLOAT_EQ(wide.weights()[0], 320);
  // Two columns with 24 of padding each add 48.
  const float sum = wide.weights()[0] + wide.weights()[1] + 48;
  auto cols = wide.columns(300);
  for (size_t j = 0; j < 2; ++j) {
    EXPECT_FLOAT_EQ(cols[j], std::max((wide.weights()[j] + 24) * 300 / sum, wide.minimum()[j] + 24));
    EXPECT_GE(cols[j], wide.minimum()[j] + 24);
  }
  // The long word's column alone needs more than 300, so the table is wider than the view instead
  // of squeezing it further.
  EXPECT_GT(cols[0] + cols[1], 300);  // the minimums overflow the view
  EXPECT_EQ(wide.minSize().width(), 0);
}

TEST(MarkdownTable, LinksInCells) {
  Shown shown(new MarkdownTable("| name | site |\n| x | [home](https://x.org) |"), 500);
  auto* table = static_cast<MarkdownTable*>(shown.content);
  FlowText* cell = table->cells()[1][1];
  ASSERT_EQ(cell->links().size(), 1u);
  // Link rectangles are relative to the cell, so the cell's position is added to get a point in
  // the table.
  const QPointF inside = QPointF(cell->pos()) + cell->links()[0].rect.center();
  EXPECT_EQ(table->linkAt(inside), "https://x.org");
  // Cells start 12 across and 8 down, so this point lies in the padding and belongs to no link.
  EXPECT_EQ(table->linkAt(QPointF(2, 2)), "");
  std::vector<QString> opened;
  // Records the URL in place of opening it; returning true reports it as handled.
  table->linkOpener = [&](const QUrl& u) {
    opened.push_back(u.toString());
    return true;
  };
  QTest::mouseClick(table, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_TRUE(opened.empty());
  QTest::mouseClick(table, Qt::LeftButton, {}, inside.toPoint());
  EXPECT_EQ(opened, std::vector<QString>{"https://x.org"});
}

TEST(MarkdownGolden, AnswerWithEveryBlock) {
  MarkdownView* view = new MarkdownView(
      "## Plan\n\nThe **parser** reads `lines` and keeps [links](https://x.org); ~~old~~ *new*.\n\n"
      "- first item\n  - nested [x]\n- [x] done\n\n> quoted words\n\n---\n\n"
      "```cpp\nint main() {\n\treturn 0;\n}\n```\n\n| Name | Value |\n|------|------:|\n| a | 1 |\n| **b** | `2` |");
  // CompareGolden returns an empty string on a match, so a failure prints its message.
  EXPECT_EQ(uitest::CompareGolden(OnBackground(view, 480), "markdown_answer.png"), "");
}

TEST(MarkdownGolden, ListAndQuoteAtNarrowWidth) {
  // At a width of 220 both texts must wrap, which brings the hanging indent and the quote's bar
  // over several lines into the image.
  QWidget* w = renderText(
      "1. a numbered item whose text wraps over more than one line\n2) second\n\n> a quote that also wraps "
      "across lines in a narrow column");
  EXPECT_EQ(uitest::CompareGolden(OnBackground(w, 220), "markdown_list_quote.png"), "");
}

}  // namespace
}  // namespace corvel::ui::kit
