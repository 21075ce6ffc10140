#include "ui/chat/transcript.h"

#include <QApplication>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

#include "ui/chat/item_boxes.h"
#include "ui/chat/transcript_layout.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/kinetic.h"

namespace corvel::ui {
namespace {

agent::ChatItem Item(std::string kind, std::string text = {}) {
  return agent::ChatItem{.Kind = std::move(kind), .Text = std::move(text)};
}

TEST(TranscriptTexts, PlainSpansKeepLineBreaksWithoutMarkdown) {
  auto spans = PlainSpans("**a**\n\nb");
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].text, "**a**");
  EXPECT_FALSE(spans[0].bold);
  EXPECT_TRUE(spans[1].hard);
  EXPECT_TRUE(spans[2].hard);
  EXPECT_EQ(spans[3].text, "b");
  EXPECT_TRUE(PlainSpans("").empty());
}

TEST(TranscriptTexts, AnswerTextJoinsTheTurnsAnswersWithoutToolOutput) {
  std::vector<agent::ChatItem> items = {Item("assistant", "old turn"), Item("user", "q"),
                                        Item("assistant", "  first  "),  Item("tool", "tool output"),
                                        Item("assistant", " "),          Item("assistant", "second\n")};
  EXPECT_EQ(AnswerText(items, 5), "first\n\nsecond");
  EXPECT_EQ(AnswerText(items, 3), "first");
  EXPECT_EQ(AnswerText(items, 0), "old turn");
}

TEST(TranscriptTexts, CopyRowsOnlyUnderTheLastAnswerOfFinishedTurns) {
  // user, assistant, tool, assistant, user, assistant
  std::vector<agent::ChatItem> items = {Item("user"), Item("assistant"), Item("tool"),
                                        Item("assistant"), Item("user"), Item("assistant")};
  const std::vector<std::pair<int, std::pair<bool, bool>>> cases = {
      // index, (shown while running, shown when idle)
      {1, {false, false}},
      {3, {true, true}},
      {5, {false, true}},
  };
  for (const auto& [index, shown] : cases) {
    EXPECT_EQ(CopyRowShown(items, index, true), shown.first) << index;
    EXPECT_EQ(CopyRowShown(items, index, false), shown.second) << index;
  }
}

TEST(TranscriptTexts, UpgradeItemsMigratesOldToolAndDiffItems) {
  std::vector<agent::ChatItem> items = {
      agent::ChatItem{.ID = "keep0000keep0000", .Kind = "user", .Text = "hi"},
      agent::ChatItem{.ID = "d1", .Kind = "diff", .Text = "+x\n"},
      agent::ChatItem{.Kind = "tool", .Title = "edit_file \u00b7 result", .Text = "edited"},
      agent::ChatItem{.Kind = "tool", .Title = "shell \u00b7 result", .Text = "out"},
      agent::ChatItem{.ID = "c1", .Kind = "tool", .Title = "Context compacted", .Text = "summary"},
      agent::ChatItem{.Kind = "tool", .Title = "read_file", .Tool = ""},
      agent::ChatItem{.Kind = "diff", .Text = "-y\n"},
  };
  auto out = UpgradeItems(items);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].ID, "keep0000keep0000");
  EXPECT_EQ(out[1].Kind, "tool");
  EXPECT_EQ(out[1].Tool, "edit_file");
  EXPECT_EQ(out[1].Diff, "+x\n");
  EXPECT_EQ(out[1].Text, "edited");
  EXPECT_NE(out[1].ID, "d1");
  EXPECT_EQ(out[2].Tool, "shell");
  EXPECT_EQ(out[2].Title, "");
  EXPECT_EQ(out[2].Text, "out");
  EXPECT_EQ(out[3].Kind, "note");
  EXPECT_EQ(out[3].Text, "summary");
  EXPECT_NE(out[3].ID, "c1");
  EXPECT_EQ(out[4].Tool, "read_file");
  EXPECT_EQ(out[5].Diff, "-y\n");
  EXPECT_EQ(out[5].Text, "");
  for (const auto& item : out) EXPECT_EQ(item.ID.size(), 16u) << item.ID;
}

// A child with a fixed height for any width.
class Block : public kit::Widget {
 public:
  explicit Block(float h) : h_(h) {}
  QSizeF minSize() const override { return {50, h_}; }
  float h_;
};

// A transcript of n blocks of 100 in a scroll container 600 high.
struct Band {
  explicit Band(int n) {
    view = new TranscriptView;
    scroll = std::make_unique<kit::KineticScroll>(view);
    view->setScroll(scroll.get());
    scroll->resize(400, 600);
    for (int i = 0; i < n; ++i) view->add(new Block(100));
    scroll->show();
    relayout();
  }
  void relayout() {
    view->layoutItems();
    scroll->relayout();
    view->layoutItems();
  }
  std::vector<int> visible() const {
    std::vector<int> out;
    for (int i = 0; i < int(view->items().size()); ++i) {
      if (!view->items()[std::size_t(i)]->isHidden()) out.push_back(i);
    }
    return out;
  }
  TranscriptView* view;
  std::unique_ptr<kit::KineticScroll> scroll;
};

TEST(TranscriptLayout, OnlyTheBandAroundTheViewIsLaidOut) {
  Band c(300);
  // Every child is measured when first laid out; the height is every
  // stored height plus the gaps.
  for (QWidget* w : c.view->items()) EXPECT_TRUE(c.view->hasSize(w));
  EXPECT_DOUBLE_EQ(c.view->minSize().height(), 300 * 100 + 14 * 299);
  ASSERT_EQ(c.view->height(), 300 * 100 + 14 * 299);
  const int width = c.view->width();

  // At the end: the last screen and one screen (600) above it.
  c.scroll->setOffset(QPointF(0, c.scroll->maxOffset().y()));
  c.view->layoutItems();
  auto shown = c.visible();
  const double o = c.scroll->offset().y();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), 299);
  int expectFirst = 0;
  while (expectFirst * 114.0 + 100 < o - 600) ++expectFirst;
  const int first = shown.front();
  EXPECT_EQ(first, expectFirst);
  EXPECT_EQ(int(shown.size()), 300 - first);
  for (int i : shown) EXPECT_EQ(c.view->items()[std::size_t(i)]->geometry(), QRect(0, i * 114, width, 100));

  // Two screens up: children entering the band are measured, those
  // leaving it are hidden and keep their size.
  const std::size_t before = c.view->measurements();
  c.scroll->setOffset(QPointF(0, o - 1200));
  c.view->layoutItems();
  auto up = c.visible();
  EXPECT_LT(up.front(), first);
  EXPECT_LT(up.back(), 299);
  EXPECT_GT(c.view->measurements(), before);
  EXPECT_LT(c.view->measurements() - before, 3 * up.size());
  EXPECT_DOUBLE_EQ(c.view->minSize().height(), 300 * 100 + 14 * 299);
}

TEST(TranscriptLayout, WidthChangeMeasuresEveryChildAndForgottenOnesAreMeasuredWhileHidden) {
  Band c(50);
  std::size_t before = c.view->measurements();
  c.scroll->resize(500, 600);
  c.relayout();
  EXPECT_GE(c.view->measurements() - before, 50u);

  // A hidden child whose content changed: its new height counts once its
  // size is forgotten.
  auto* far = static_cast<Block*>(c.view->items()[49]);
  ASSERT_TRUE(far->isHidden());
  far->h_ = 300;
  c.relayout();
  EXPECT_DOUBLE_EQ(c.view->minSize().height(), 50 * 100 + 14 * 49);
  EXPECT_TRUE(c.view->forget(far));
  c.relayout();
  EXPECT_DOUBLE_EQ(c.view->minSize().height(), 49 * 100 + 300 + 14 * 49);
  EXPECT_TRUE(far->isHidden());
}

// A child whose height is inversely proportional to its width.
class Wrapping : public kit::Widget {
 public:
  QSizeF minSize() const override { return {50, double(heightForWidth(width()))}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return 60000 / std::max(1, w); }
};

TEST(TranscriptLayout, BuiltItemsLiveNearTheViewAndKeepThePlaceInViewAcrossAWidthChange) {
  auto* view = new TranscriptView;
  kit::KineticScroll scroll(view);
  view->setScroll(&scroll);
  scroll.resize(400, 600);
  int alive = 0;
  std::vector<int> dropped;
  for (int i = 0; i < 300; ++i) {
    view->add(
        [&alive] {
          auto* w = new Wrapping;
          ++alive;
          QObject::connect(w, &QObject::destroyed, [&alive] { --alive; });
          return w;
        },
        [&dropped, i] { dropped.push_back(i); });
  }
  auto relayout = [&] {
    view->layoutItems();
    scroll.relayout();
    view->layoutItems();
  };
  view->itemHeightChanged = [&] { scroll.relayout(); };
  scroll.show();
  relayout();

  // Every item was measured once, and only those near the view stay built.
  const int h = 60000 / view->width();
  EXPECT_DOUBLE_EQ(view->minSize().height(), 300 * h + 14 * 299);
  EXPECT_LT(alive, 40);
  ASSERT_TRUE(view->widgetAt(0));
  EXPECT_EQ(view->widgetAt(299), nullptr);

  // At the end: the first items are gone and the last ones built.
  scroll.setOffset(QPointF(0, scroll.maxOffset().y()));
  view->layoutItems();
  EXPECT_EQ(view->widgetAt(0), nullptr);
  EXPECT_TRUE(std::ranges::find(dropped, 0) != dropped.end());
  ASSERT_TRUE(view->widgetAt(299));
  EXPECT_FALSE(view->widgetAt(299)->isHidden());
  EXPECT_LT(alive, 40);
  EXPECT_DOUBLE_EQ(view->minSize().height(), 300 * h + 14 * 299);

  // A wider view: the items far from the view are not built to be
  // measured again.
  const std::size_t builds = view->builds();
  scroll.resize(600, 600);
  relayout();
  EXPECT_LT(view->builds() - builds, 40u);
  EXPECT_LT(alive, 40);

  // Scrolling up into items measured at the old width: they are measured
  // on coming near, and the items in view stay where the user put them.
  // The first item still built, at the top of the view.
  QWidget* k = nullptr;
  for (QWidget* w : view->items()) {
    if (w) {
      k = w;
      break;
    }
  }
  ASSERT_TRUE(k);
  ASSERT_GT(k->y(), 1000);
  const double want = k->y();
  scroll.setOffset(QPointF(0, want));
  view->layoutItems();
  EXPECT_LT(scroll.offset().y(), want);
  EXPECT_NEAR(k->y() - scroll.offset().y(), 0, 1);
  EXPECT_FALSE(k->isHidden());
}

// Items whose estimates (50) are half their height (100): opening at the
// end builds only the end, which stays at the end as it is measured;
// scrolling up measures items as they come near without moving what is in
// view; the top is reached with every item above it measured.
TEST(TranscriptLayout, EstimatedItemsAreMeasuredNearTheViewAndTheViewKeepsItsPlace) {
  auto* view = new TranscriptView;
  kit::KineticScroll scroll(view);
  view->setScroll(&scroll);
  scroll.resize(400, 600);
  bool follow = true;
  view->followsEnd = [&] { return follow; };
  view->itemHeightChanged = [&] {
    scroll.relayout();
    if (follow) scroll.setOffset(QPointF(0, scroll.maxOffset().y()));
  };
  constexpr int kItems = 1000;
  for (int i = 0; i < kItems; ++i) {
    view->add([] { return new Block(100); }, {}, [](float) { return 50.0; });
  }
  scroll.show();
  view->layoutItems();
  scroll.relayout();
  scroll.setOffset(QPointF(0, scroll.maxOffset().y()));
  view->layoutItems();

  EXPECT_LT(view->builds(), 60u);
  EXPECT_TRUE(view->estimated(0));
  EXPECT_FALSE(view->estimated(kItems - 1));
  EXPECT_EQ(scroll.offset().y(), scroll.maxOffset().y());
  QWidget* last = view->widgetAt(kItems - 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->geometry().bottom() + 1 - scroll.offset().y(), scroll.viewport()->height());

  // Up by steps: the item at the top of the view stays there while the
  // items above it are measured.
  follow = false;
  for (int step = 0; step < 20; ++step) {
    scroll.setOffset(scroll.offset() - QPointF(0, 300));
    QWidget* top = nullptr;
    for (std::size_t i = 0; i < view->count() && !top; ++i) {
      QWidget* w = view->widgetAt(i);
      if (w && !w->isHidden() && w->y() >= scroll.offset().y()) top = w;
    }
    ASSERT_TRUE(top);
    const double at = top->y() - scroll.offset().y();
    view->layoutItems();
    EXPECT_EQ(top->y() - scroll.offset().y(), at);
  }

  // At the top: the first item at 0, measured.
  while (scroll.offset().y() > 0) {
    scroll.setOffset(QPointF(0, 0));
    view->layoutItems();
  }
  ASSERT_TRUE(view->widgetAt(0));
  EXPECT_EQ(view->widgetAt(0)->y(), 0);
  EXPECT_FALSE(view->estimated(0));
  EXPECT_LT(view->builds(), 200u);
}

// A long column whose items change one at a time, as a chat's do: each
// change moves exactly the items after it, whether it is an item added at
// the end, a height that changed in the middle or items taken away.
TEST(TranscriptLayout, EveryItemKeepsItsPlaceAsItemsAreAddedChangedAndRemoved) {
  auto* view = new TranscriptView;
  kit::KineticScroll scroll(view);
  view->setScroll(&scroll);
  scroll.resize(400, 600);
  std::vector<Block*> blocks;  // by item, while built
  auto add = [&](float h) {
    const std::size_t i = blocks.size();
    blocks.push_back(nullptr);
    view->add(
        [&blocks, i, h] {
          blocks[i] = new Block(h);
          return blocks[i];
        },
        [&blocks, i] { blocks[i] = nullptr; }, [h](float) { return double(h); });
  };
  bool follow = true;
  view->followsEnd = [&] { return follow; };
  auto relayout = [&] {
    view->layoutItems();
    scroll.relayout();
    if (follow) scroll.setOffset(QPointF(0, scroll.maxOffset().y()));
    view->layoutItems();
  };
  view->itemHeightChanged = relayout;
  for (int i = 0; i < 2000; ++i) add(100);
  scroll.show();
  relayout();
  // Every built item sits where the heights before it put it, and the
  // column ends after the last.
  auto expectPlaces = [&](const std::vector<double>& heights) {
    double y = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
      if (blocks[i] && !blocks[i]->isHidden()) {
        EXPECT_EQ(blocks[i]->y(), int(std::lround(y))) << i;
        EXPECT_EQ(blocks[i]->height(), int(heights[i])) << i;
      }
      y += heights[i] + TranscriptView::kGap;
    }
    EXPECT_DOUBLE_EQ(view->minSize().height(), y - TranscriptView::kGap);
  };
  std::vector<double> heights(2000, 100);

  // Added at the end while the view follows it.
  for (const float h : {40.f, 250.f, 70.f}) {
    add(h);
    heights.push_back(h);
    relayout();
    ASSERT_TRUE(blocks.back());
    EXPECT_FALSE(blocks.back()->isHidden());
    expectPlaces(heights);
  }

  // An item in the middle grows: the items after it move down by as much.
  follow = false;
  scroll.setOffset(QPointF(0, 1000 * 114));
  view->layoutItems();
  std::size_t mid = 1000;
  while (!blocks[mid] || blocks[mid]->isHidden()) ++mid;
  blocks[mid]->h_ = 300;
  ASSERT_TRUE(view->forget(blocks[mid]));
  heights[mid] = 300;
  relayout();
  expectPlaces(heights);

  // Items taken from the end.
  view->truncate(1500);
  blocks.resize(1500);
  heights.resize(1500);
  scroll.setOffset(QPointF(0, 1400 * 114));
  relayout();
  expectPlaces(heights);
}

// A child that is shorter once shown than measured while hidden.
class Settling : public kit::Widget {
 public:
  QSizeF minSize() const override { return {50, isVisible() ? 100.0 : 130.0}; }
};

TEST(TranscriptLayout, AViewThatFollowsTheEndStaysThereWhenItemsChangeOnComingNear) {
  auto* view = new TranscriptView;
  kit::KineticScroll scroll(view);
  view->setScroll(&scroll);
  scroll.resize(400, 600);
  for (int i = 0; i < 100; ++i) view->add([] { return new Settling; }, {});
  // The owner keeps the view at the end.
  view->followsEnd = [] { return true; };
  view->itemHeightChanged = [&] {
    scroll.relayout();
    scroll.setOffset(QPointF(0, scroll.maxOffset().y()));
  };
  scroll.show();
  view->layoutItems();
  scroll.relayout();
  scroll.setOffset(QPointF(0, scroll.maxOffset().y()));
  view->layoutItems();
  EXPECT_EQ(scroll.offset().y(), scroll.maxOffset().y());
  ASSERT_TRUE(view->widgetAt(99));
  EXPECT_EQ(view->widgetAt(99)->height(), 100);
}

TEST(TranscriptLayout, EmptyAndZeroWidth) {
  TranscriptView view;
  EXPECT_EQ(view.minSize(), QSizeF(120, 0));
  auto* b = new Block(40);
  view.add(b);
  view.resize(0, 10);
  view.layoutItems();
  EXPECT_FALSE(view.hasSize(b));
  // Without a scroll container everything is in the band.
  view.resize(300, 40);
  view.layoutItems();
  EXPECT_FALSE(b->isHidden());
  EXPECT_EQ(b->geometry(), QRect(0, 0, 300, 40));
}

TEST(UserBubble, ShortTextHugsItsTextAndLongTextWrapsAt78Percent) {
  const float chrom = 2 * 8 + 4;
  for (const auto& [text, wraps] : std::vector<std::pair<std::string, bool>>{
           {"short", false}, {std::string(400, 'x') + " and more words to wrap the line", true}}) {
    auto* flow = new kit::FlowText(PlainSpans(text), 14, kit::Opaque(0xF4F4F4));
    BubbleBox bubble(new RoundBox(flow, kit::Opaque(0x242424), std::nullopt, 14, 2), flow, nullptr, chrom);
    bubble.resize(1000, 200);
    kit::FlowText probe(PlainSpans(text), 14, kit::Opaque(0xF4F4F4));
    probe.flow(100000);
    const float expect = wraps ? 780.f : probe.natural() + chrom + 2;
    EXPECT_FLOAT_EQ(bubble.bubbleWidth(1000), expect) << text;
    bubble.relayout();
    EXPECT_EQ(bubble.child()->x() + bubble.child()->width(), 1000);
  }
}

}  // namespace
}  // namespace corvel::ui
