/*
 * Drives drop-down fields and popup menus with synthetic clicks and keys, then checks their rows,
 * sizes and callbacks. Time moves through ManualClock: running it 200 or 250 ms after opening lets
 * a sheet settle, and 150 ms after a choice lets it finish closing. Checks placed before such a
 * run look at the state in between, for example a list that is closing but still set in the
 * picker. The clock is declared ahead of the widgets in each test, so it is destroyed after them.
 */
#include "ui/kit/picker.h"

#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include "ui/kit/kinetic.h"
#include "ui/kit/measure.h"
#include "ui/input.h"
#include "ui/kit/sheet.h"
#include "ui/manual_clock.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;

using uitest::ClickAt;

// A window with one picker field and a record of its onChanged calls. The picker needs no delete
// here: root owns the row and the row owns the picker.
struct Field {
  explicit Field(int options, RowStyle style = rowField) {
    root.resize(800, 600);
    picker = new Picker(&root, "Choose", style, [this](const QString& o) { changes.push_back(o); });
    for (int i = 0; i < options; ++i) picker->Options << QString("Option %1").arg(i);
    picker->row()->setParent(&root);
    // The x of 100 and the width of 260 come back as the expected panel position and width below.
    picker->row()->setGeometry(100, 100, 260, 34);
    root.show();
    QApplication::setActiveWindow(&root);
  }
  void Click() { ClickAt(root, picker->row()->geometry().center()); }
  Sheet* list() { return picker->open(); }

  QWidget root;
  Picker* picker;
  QStringList changes;
};

TEST(Picker, OpensOnlyWithOptionsAndScrollsPastNine) {
  uitest::ManualClock clock;
  Field none(0);
  none.Click();
  EXPECT_EQ(none.list(), nullptr);

  Field nine(9);
  nine.Click();
  ASSERT_NE(nine.list(), nullptr);
  EXPECT_EQ(qobject_cast<KineticScroll*>(nine.list()->content()), nullptr);
  EXPECT_EQ(nine.list()->items.size(), 9u);
  const double rowH = nine.list()->items[0]->minSize().height();
  clock.Run(250ms);
  // Nine rows, eight gaps of 2 and 10 for the panel: rows of 30 would give 270 + 16 + 10 = 296.
  EXPECT_NEAR(nine.list()->panelRect().height(), 9 * rowH + 8 * 2 + 10, 1e-3) << "all rows";

  Field ten(10);
  ten.Click();
  auto* scroll = qobject_cast<KineticScroll*>(ten.list()->content());
  ASSERT_NE(scroll, nullptr);
  clock.Run(250ms);
  EXPECT_NEAR(scroll->height(), 9 * rowH, 1);
  // A positive maximum offset shows that the tenth row is reachable by scrolling.
  EXPECT_GT(scroll->maxOffset().y(), 0);
}

TEST(Picker, TheListMarksTheSelectedOptionAndStartsTheKeyboardThere) {
  uitest::ManualClock clock;
  Field f(4);
  f.picker->Details["Option 1"] = "the second";
  f.picker->SetSelected("Option 2");
  // SetSelected has already reported "Option 2"; dropping that leaves only what the keyboard
  // picks.
  f.changes.clear();
  f.Click();
  Sheet* list = f.list();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(f.picker->row()->icon, icon("chevron-up"));
  EXPECT_TRUE(f.picker->row()->selected);
  EXPECT_EQ(list->active, 2);
  EXPECT_EQ(list->items[2]->icon, icon("check"));
  EXPECT_TRUE(list->items[2]->selected);
  EXPECT_EQ(list->items[0]->icon, blankIcon());
  EXPECT_EQ(list->items[1]->detail, "the second");
  clock.Run(250ms);
  EXPECT_EQ(list->items[2]->hover, 0) << "the starting row is not raised";
  // Style 6: at least as wide as the field, left edges together.
  EXPECT_EQ(list->panelRect().width(), 260);
  EXPECT_EQ(list->panelRect().x(), 100);
  // The keyboard starts at row 2, so one Down reaches row 3 and Return picks "Option 3".
  QTest::keyClick(list, Qt::Key_Down);
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(f.changes, QStringList{"Option 3"}) << "the field shows the choice while the list fades";
  EXPECT_TRUE(list->isClosing());
  QTest::keyClick(list, Qt::Key_Up);
  QTest::keyClick(list, Qt::Key_Return);
  EXPECT_EQ(f.changes.size(), 1) << "a pick while closing is ignored";
  // The end of the closing fires onClosed, which empties the picker's list pointer and puts the
  // chevron and the unselected look back.
  clock.Run(150ms);
  EXPECT_EQ(f.list(), nullptr);
  EXPECT_EQ(f.picker->row()->text, "Option 3");
  EXPECT_EQ(f.picker->row()->icon, icon("chevron"));
  EXPECT_FALSE(f.picker->row()->selected);
}

TEST(Picker, SelectedOutsideTheOptionsShowsNoMark) {
  uitest::ManualClock clock;
  Field f(3);
  // Assigned directly, so neither onChanged nor a refresh of the field takes place.
  f.picker->Selected = "Gone";
  f.Click();
  Sheet* list = f.list();
  EXPECT_EQ(list->active, -1);
  for (TapRow* row : list->items) EXPECT_EQ(row->icon, blankIcon());
  // From -1, no active row, Down goes to the first row.
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(list->active, 0);
}

TEST(Picker, ClickingTheFieldAgainClosesWithoutAChoice) {
  uitest::ManualClock clock;
  Field f(3);
  f.picker->Selected = "Option 1";
  f.Click();
  clock.Run(250ms);
  f.Click();
  // The picker still holds the list here; it lets go when the closing has ended.
  EXPECT_TRUE(f.list()->isClosing());
  clock.Run(150ms);
  EXPECT_EQ(f.list(), nullptr);
  EXPECT_TRUE(f.changes.isEmpty());
  EXPECT_EQ(f.picker->Selected, "Option 1");
}

TEST(Picker, PickingTheSameOptionNotifiesAgainAndClearingDoesNot) {
  uitest::ManualClock clock;
  Field f(3);
  // The second round picks what is already selected, and SetSelected reports it again because it
  // does not compare.
  for (int i = 0; i < 2; ++i) {
    f.Click();
    clock.Run(250ms);
    QTest::mouseClick(f.list()->items[1], Qt::LeftButton);
    clock.Run(150ms);
  }
  EXPECT_EQ(f.changes, (QStringList{"Option 1", "Option 1"}));
  int relayouts = 0;
  // Installed after the picks, so the count covers ClearSelected alone.
  f.picker->relayout = [&] { ++relayouts; };
  f.picker->ClearSelected();
  EXPECT_EQ(f.picker->row()->text, "Choose");
  EXPECT_EQ(f.changes.size(), 2);
  EXPECT_EQ(relayouts, 1);
}

TEST(Picker, ADisabledFieldNeitherOpensNorHighlights) {
  uitest::ManualClock clock;
  Field f(3);
  f.picker->Disable();
  QTest::mouseMove(&f.root, f.picker->row()->geometry().center());
  f.Click();
  clock.Run(200ms);
  EXPECT_EQ(f.list(), nullptr);
  EXPECT_EQ(f.picker->row()->hover, 0);
}

struct MenuFixture {
  MenuFixture() {
    root.resize(800, 600);
    anchor = new QWidget(&root);
    // Only 70 units remain below the anchor (600 - 530), which makes the menu open upwards.
    anchor->setGeometry(600, 500, 40, 30);
    root.show();
  }
  QWidget root;
  QWidget* anchor;
};

TEST(ShowMenu, AnActionRunsOnceTheMenuIsGone) {
  uitest::ManualClock clock;
  MenuFixture m;
  std::vector<std::string> ran;
  // A weak pointer, so that the end of the test can see the menu's deletion.
  QPointer<Sheet> menu = showMenu(&m.root, m.anchor,
                                  {{"Rename", "", icon("rename"), false, false, [&] { ran.push_back("rename"); }},
                                   {"Delete", "", icon("trash"), false, true, [&] { ran.push_back("delete"); }}});
  EXPECT_EQ(menu->active, -1);
  clock.Run(200ms);
  EXPECT_LT(menu->panelRect().bottom(), 500) << "near the bottom it opens above its anchor";
  EXPECT_TRUE(menu->items[1]->danger);
  QTest::keyClick(menu, Qt::Key_Down);
  QTest::keyClick(menu, Qt::Key_Return);
  // "Rename" has already started the closing, so the row callback returns early and "delete" must
  // not show up in ran.
  QTest::mouseClick(menu->items[1], Qt::LeftButton);
  clock.Run(100ms);
  EXPECT_TRUE(ran.empty()) << "still closing";
  EXPECT_TRUE(menu->isOpen());
  // Together 140 ms after the choice: the closing ends somewhere between 100 and 140 ms, and the
  // action runs with it.
  clock.Run(40ms);
  EXPECT_EQ(ran, std::vector<std::string>{"rename"});
  // Deferred deletions wait for an event loop, which the test does not run, so they are delivered
  // by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(menu.isNull()) << "a menu deletes itself once hidden";
}

TEST(ShowMenu, CheckedRowsAndWidths) {
  uitest::ManualClock clock;
  MenuFixture m;
  Sheet* narrow = showMenu(&m.root, m.anchor, {{"Copy", "", nullptr, true, false, {}}});
  clock.Run(200ms);
  // The short label needs less than 190, so the lower bound of 200 decides the width.
  EXPECT_EQ(narrow->panelRect().width(), 200);
  TapRow* row = narrow->items[0];
  EXPECT_TRUE(row->selected);
  EXPECT_EQ(row->badge, icon("check"));
  EXPECT_EQ(row->icon, blankIcon());
  EXPECT_EQ(row->rendered().fill, WithAlpha(0xFFFFFF, 9));
  EXPECT_EQ(row->rendered().badgeTinted, tinted(icon("check"), colorAccent));
  // The first menu deletes itself after this, so narrow and row are not used again.
  narrow->Hide();

  // A label long enough that its row needs more than 190 units.
  const QString label = "Move this chat to another project folder";
  Sheet* wide = showMenu(&m.root, m.anchor, {{label, "", nullptr, false, false, {}}});
  const double need = wide->items[0]->minSize().width();
  ASSERT_GT(need, 190);
  clock.Run(200ms);
  // Above 190 the width follows the row: a need of 250 would give a panel of 260.
  EXPECT_NEAR(wide->panelRect().width(), need + 10, 1e-3);
}

}  // namespace
}  // namespace corvel::ui::kit
