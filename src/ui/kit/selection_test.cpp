#include "ui/kit/selection.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "ui/kit/flow_text.h"
#include "ui/kit/markdown.h"
#include "ui/kit/markdown_table.h"
#include "ui/kit/measure.h"
#include "ui/kit/tap_row.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;

// An answer in a window with a selection layer over it, as the chat view
// stacks them.
struct Answer {
  Answer(QWidget* content, int width, SelectionHolder* holder, QWidget* window) {
    layer = new SelectLayer(holder, content);
    stack = new Stack({content, layer}, window);
    const int h = int(heightAt(stack, float(width)));
    stack->setGeometry(0, 0, width, h);
  }
  // A point in layer coordinates at a character boundary of a piece.
  QPoint At(int piece, int offset) const {
    const SelPiece& p = layer->pieces()[size_t(piece)];
    return QPointF(p.at.x() + p.width(offset), p.at.y() + p.size.height() / 2).toPoint();
  }
  // Gathers the pieces without selecting: a hover gathers.
  void Gather() { QTest::mouseMove(layer, QPoint(1, 1)); }
  Stack* stack;
  SelectLayer* layer;
};

struct SelectionWindow {
  SelectionWindow() { window.resize(700, 900); }
  void Show() {
    window.show();
    QTest::mouseMove(&window, QPoint(699, 899));
  }
  SelectionHolder holder;  // outlives the layers in the window
  QWidget window;
};

void Drag(QWidget* w, QPoint from, QPoint to) {
  QTest::mousePress(w, Qt::LeftButton, {}, from);
  QMouseEvent move(QEvent::MouseMove, QPointF(to), w->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(w, &move);
  QTest::mouseRelease(w, Qt::LeftButton, {}, to);
}

TEST(SelPiece, OffsetsAndWidths) {
  SelPiece p;
  p.runes = U"abcd";
  p.size = QSizeF(measureText("abcd", {}, 14).width, 17);
  const float wa = p.width(1), wb = p.width(2);
  EXPECT_EQ(p.width(0), 0);
  EXPECT_FLOAT_EQ(p.width(9), float(p.size.width()));
  EXPECT_EQ(p.offsetAt(-3), 0);
  EXPECT_EQ(p.offsetAt(float(p.size.width())), 4);
  EXPECT_EQ(p.offsetAt(wa), 1);
  EXPECT_EQ(p.offsetAt(wa + (wb - wa) * 0.4f), 1);
  EXPECT_EQ(p.offsetAt(wa + (wb - wa) * 0.6f), 2);
  p.solid = true;
  EXPECT_EQ(p.offsetAt(float(p.size.width()) / 2), 0);
  EXPECT_EQ(p.offsetAt(float(p.size.width()) / 2 + 0.1f), 4);
  EXPECT_FLOAT_EQ(p.width(2), float(p.size.width()));
}

TEST(Selection, DragAcrossParagraphCodeAndTableCopiesTheirText) {
  SelectionWindow w;
  auto* view = new MarkdownView(
      "Hello brave world\n\n```\nint x;\n```\n\n| A | B |\n|---|---|\n| c | d |");
  Answer a(view, 500, &w.holder, &w.window);
  view->setLayer(a.layer);
  w.Show();
  a.Gather();
  ASSERT_EQ(a.layer->pieces().size(), 6u);
  Drag(a.layer, a.At(0, 6), a.At(4, 1));
  EXPECT_EQ(a.layer->selectedText(), "brave world\n\nint x;\n\nA\tB\nc");
  EXPECT_EQ(a.layer->marks().size(), 5u);
  QApplication::clipboard()->setText("before");
  EXPECT_TRUE(w.holder.copySelection(QApplication::clipboard()));
  EXPECT_EQ(QApplication::clipboard()->text(), "brave world\n\nint x;\n\nA\tB\nc");

  // Dragging backwards gives the same text; a drag above everything ends on
  // the nearest piece at the offset nearest the pointer.
  Drag(a.layer, a.At(4, 1), a.At(0, 6));
  EXPECT_EQ(a.layer->selectedText(), "brave world\n\nint x;\n\nA\tB\nc");
  Drag(a.layer, a.At(1, 3), QPoint(a.At(0, 11).x(), -40));
  EXPECT_EQ(a.layer->selectedText(), " world\n\nint");

  // A click on the code card's copy button reaches the button.
  auto* copy = view->findChild<TapRow*>();
  ASSERT_NE(copy, nullptr);
  QApplication::clipboard()->clear();
  QTest::mouseClick(a.layer, Qt::LeftButton, {}, copy->mapTo(view, copy->rect().center()));
  EXPECT_EQ(QApplication::clipboard()->text(), "int x;");
  EXPECT_EQ(a.layer->selectedText(), "");

  // A new parse that keeps the blocks keeps the selection; one that drops
  // them moves the points to the end of what is left.
  Drag(a.layer, a.At(1, 3), a.At(0, 11));
  view->ParseMarkdown("Hello brave world");
  EXPECT_TRUE(a.layer->active());
  EXPECT_EQ(a.layer->from(), (SelPoint{0, 17}));
  EXPECT_EQ(a.layer->point(), (SelPoint{0, 11}));
}

TEST(Selection, WheelTurnsReachTheCodeScrollerBeneath) {
  SelectionWindow w;
  auto* view = new MarkdownView("```\n" + std::string(300, 'x') + "\n```");
  Answer a(view, 300, &w.holder, &w.window);
  w.Show();
  auto* scroller = view->findChild<HScroll*>();
  ASSERT_NE(scroller, nullptr);
  const QPointF at = QPointF(scroller->mapTo(view, QPoint(10, 5)));
  QWheelEvent side(at, a.layer->mapToGlobal(at), QPoint(), QPoint(-120, 0), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(a.layer, &side);
  EXPECT_FLOAT_EQ(scroller->offset(), 40);
  QWheelEvent down(at, a.layer->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(a.layer, &down);
  EXPECT_FALSE(down.isAccepted());  // left to the transcript's scroller
  EXPECT_FLOAT_EQ(scroller->offset(), 40);
}

TEST(Selection, DoubleClickSelectsAWord) {
  struct Case {
    int offset;
    std::string want;
  };
  const std::vector<Case> cases = {{4, "cd"}, {2, "ab"}, {3, ""}, {0, "ab"}};
  for (const auto& c : cases) {
    SelectionWindow w;
    auto* text = new FlowText({textSpan("ab, cd")}, 14, colorText);
    Answer a(text, 300, &w.holder, &w.window);
    w.Show();
    a.Gather();
    const QPoint at = a.At(0, c.offset);
    QTest::mouseClick(a.layer, Qt::LeftButton, {}, at);
    QTest::mouseClick(a.layer, Qt::LeftButton, {}, at);
    EXPECT_EQ(a.layer->selectedText().toStdString(), c.want) << c.offset;
    EXPECT_TRUE(a.layer->active());
  }
}

TEST(Selection, ClicksReachLinksButDoubleClicksDoNot) {
  SelectionWindow w;
  std::vector<Span> spans = {textSpan("go to "), textSpan("home")};
  spans[1].link = "https://x.org";
  auto* text = new FlowText(spans, 14, colorText);
  int opened = 0;
  text->linkOpener = [&](const QUrl&) {
    ++opened;
    return true;
  };
  Answer a(text, 300, &w.holder, &w.window);
  w.Show();
  a.Gather();
  const QPoint onLink = a.At(1, 2);
  QTest::mouseMove(a.layer, onLink);
  EXPECT_TRUE(a.layer->hand());
  EXPECT_EQ(a.layer->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(a.layer, a.At(0, 1));
  EXPECT_FALSE(a.layer->hand());

  auto clock = std::chrono::steady_clock::now();
  a.layer->now = [&] { return clock; };
  QTest::mouseClick(a.layer, Qt::LeftButton, {}, onLink);
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(a.layer->active());
  EXPECT_EQ(a.layer->selectedText(), "");
  clock += 1s;  // not a double click
  QTest::mouseClick(a.layer, Qt::LeftButton, {}, onLink);
  EXPECT_EQ(opened, 2);
  clock += 100ms;  // a double click selects the word and passes no tap
  QTest::mouseClick(a.layer, Qt::LeftButton, {}, onLink);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(a.layer->selectedText(), "home");
}

TEST(Selection, OneSelectionPerWindowAndCopyRules) {
  SelectionWindow w;
  auto* first = new FlowText({textSpan("first answer")}, 14, colorText);
  auto* second = new FlowText({textSpan("second answer")}, 14, colorText);
  Answer a(first, 300, &w.holder, &w.window);
  Answer b(second, 300, &w.holder, &w.window);
  b.stack->move(0, 100);
  w.Show();
  a.Gather();
  b.Gather();
  QApplication::clipboard()->setText("kept");
  EXPECT_FALSE(w.holder.copySelection(QApplication::clipboard()));

  Drag(a.layer, a.At(0, 0), a.At(0, 5));
  EXPECT_EQ(w.holder.selected(), a.layer);
  EXPECT_FALSE(a.layer->marks().empty());
  // A plain click starts an empty selection: Copy leaves the clipboard alone.
  QTest::mouseClick(b.layer, Qt::LeftButton, {}, b.At(0, 3));
  EXPECT_FALSE(a.layer->active());
  EXPECT_TRUE(a.layer->marks().empty());
  EXPECT_EQ(w.holder.selected(), b.layer);
  EXPECT_FALSE(w.holder.copySelection(QApplication::clipboard()));
  EXPECT_EQ(QApplication::clipboard()->text(), "kept");
  Drag(b.layer, b.At(0, 0), b.At(0, 6));
  EXPECT_TRUE(w.holder.copySelection(QApplication::clipboard()));
  EXPECT_EQ(QApplication::clipboard()->text(), "second");

  // A change of width ends the selection; a change of height keeps it.
  b.stack->resize(300, b.stack->height() + 10);
  EXPECT_TRUE(b.layer->active());
  b.stack->resize(280, b.stack->height());
  EXPECT_FALSE(b.layer->active());
  w.holder.clearSelection();
  EXPECT_EQ(w.holder.selected(), nullptr);
}

TEST(Selection, PieceEndsSolidPiecesAndAfterTexts) {
  SelectionWindow w;
  auto* box = new VBox(12);
  auto* p1 = new FlowText({textSpan("one")}, 14, colorText);
  p1->tail = "\n\n";
  auto* p2 = new FlowText({textSpan("two")}, 14, colorText);
  p2->marker = "•";
  p2->hang = 24;
  p2->tail = "\n";
  box->setItems({p1, p2});
  Answer a(box, 300, &w.holder, &w.window);
  w.Show();
  a.Gather();
  ASSERT_EQ(a.layer->pieces().size(), 3u);  // "one", the marker, "two"
  // Starting exactly at the end of a piece copies none of its after text.
  Drag(a.layer, a.At(0, 3), a.At(2, 2));
  EXPECT_EQ(a.layer->selectedText(), "• tw");
  // The marker is solid: past its middle it is left out.
  const SelPiece& marker = a.layer->pieces()[1];
  const QPoint pastMiddle = QPointF(marker.at.x() + marker.size.width() * 0.75, marker.at.y() + 2).toPoint();
  Drag(a.layer, pastMiddle, a.At(2, 3));
  EXPECT_EQ(a.layer->selectedText(), "two");
  Drag(a.layer, a.At(0, 1), a.At(2, 3));
  EXPECT_EQ(a.layer->selectedText(), "ne\n\n• two");
}

}  // namespace
}  // namespace corvel::ui::kit
