#include "ui/shell/layout.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <gtest/gtest.h>

#include "ui/kit/tap_row.h"
#include "ui/shell/fit_label.h"
#include "ui/shell/main_window.h"

namespace corvel::ui {
namespace {

TEST(Layout, ShareRoomGrowsTowardsPreferredLengths) {
  struct Case {
    const char* name;
    std::vector<qreal> mins, prefs;
    qreal room;
    std::vector<qreal> want;
  };
  const std::vector<Case> cases = {
      {"all fit", {10, 20}, {30, 40}, 100, {30, 40}},
      {"not even the minimums fit", {10, 20}, {30, 40}, 25, {10, 20}},
      {"the smaller shortfall is met first", {10, 10}, {20, 100}, 60, {20, 40}},
      {"equal shortfalls grow evenly", {0, 0}, {100, 100}, 50, {25, 25}},
      {"a preference below the minimum", {10, 0}, {5, 30}, 100, {10, 30}},
      {"nothing to share", {}, {}, 40, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ShareRoom(c.mins, c.prefs, c.room), c.want) << c.name;
}

kit::TapRow* Field(const QString& text) {
  auto* row = new kit::TapRow;
  row->style = kit::rowField;
  row->text = text;
  row->icon = kit::icon("chevron");
  row->iconAfter = true;
  row->refresh();
  return row;
}

// A row of a label, a select and a spacer, and a line of a label beside an
// entry: where there is room each text is drawn whole; where there is not,
// the children shrink towards their minimums and cut their texts.
TEST(Layout, BoxesGiveTextsTheirWholeWidthWhereThereIsRoom) {
  QWidget host;
  auto* label = new FitLabel("Server tools", kit::colorMuted, 14);
  auto* field = Field("fake-model-with-a-long-name");
  auto* row = new Box(false, 8, &host);
  row->add(label);
  row->add(field);
  row->addSpacer();
  host.show();

  row->setGeometry(0, 0, 800, 40);
  EXPECT_EQ(label->label().text, "Server tools");
  EXPECT_EQ(field->rendered().main.text, field->text);
  EXPECT_GE(row->prefSize().width(), label->prefSize().width() + 8 + field->prefSize().width());

  row->setGeometry(0, 0, 120, 40);
  EXPECT_GE(label->width(), int(label->minSize().width()));
  EXPECT_LE(label->width() + 8 + field->width(), 121);
  EXPECT_NE(field->rendered().main.text, field->text);

  // A side of a border line takes its label's width; the entry the rest.
  auto* viewport = new FitLabel("Viewport", kit::colorMuted, 12);
  auto* entry = new QLineEdit("1280 x 800");
  auto* line = new Border(nullptr, nullptr, new Center(viewport), nullptr, entry, &host);
  line->show();
  line->setGeometry(0, 50, 500, 30);
  EXPECT_EQ(viewport->label().text, "Viewport");
  EXPECT_EQ(entry->geometry().left() + entry->width(), 500);
  EXPECT_GE(entry->geometry().left(), int(viewport->prefSize().width()));
}

// A column of rows gives a word-wrapped text the height of its lines at
// the column's width, not at its narrowest, and a new set of rows keeps
// the rows it still lists.
TEST(Layout, RowListsGiveWrappedTextsTheHeightOfTheirWidth) {
  QWidget host;
  auto* list = new RowList(true, 8, &host);
  auto* first = new QLabel("pending \u00b7 Write the parser");
  auto* second = new QLabel("in_progress \u00b7 Read the tests");
  for (QLabel* l : {first, second}) l->setWordWrap(true);
  list->add(first);
  list->add(second);
  host.show();
  list->setGeometry(0, 0, 600, 400);
  EXPECT_EQ(first->height(), first->heightForWidth(600));
  EXPECT_EQ(second->y(), first->height() + 8);
  EXPECT_EQ(list->minSize().height(), first->height() + 8 + second->height());

  QPointer<QLabel> dropped(first);
  auto* third = new QLabel("third");
  list->setRows({second, third});
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dropped.isNull());
  EXPECT_EQ(second->parentWidget(), list);
  EXPECT_EQ(second->y(), 0);
  EXPECT_EQ(third->y(), second->height() + 8);
}

}  // namespace
}  // namespace corvel::ui
