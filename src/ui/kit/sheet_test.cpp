/*
 * Checks sheets at two levels: sheetLayout() as a pure function over a table of cases, then live
 * Sheet widgets driven by synthetic clicks, keys and focus changes over a small window. The live
 * tests declare a ManualClock first and a Canvas after it, so the clock outlives the widgets.
 * Canvas supplies the window, a row lying under the sheets and builders for the two kinds of
 * sheet. A test shows a sheet, steps the clock past its opening, acts on it, then reads its state
 * and the calls its callbacks recorded.
 */
#include "ui/kit/sheet.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

#include "ui/golden.h"
#include "ui/input.h"
#include "ui/kit/tap_row.h"
#include "ui/manual_clock.h"

namespace corvel::ui::kit {
namespace {

using namespace std::chrono_literals;

// A fixed-size content widget.
class Block : public Widget {
 public:
  explicit Block(QSizeF size) : size_(size) {}
  // The sheet sizes its panel from this: a 300 x 200 block gets a 340 x 240 modal panel, 20 units
  // of padding on each side.
  QSizeF minSize() const override { return size_; }

 private:
  QSizeF size_;
};

// A window whose root widget is the canvas, with a tap row under any sheet.
struct Canvas {
  // The under row's centre, (360, 516), lies outside both the default modal's panel, which ends
  // near y 391, and the default menu's, so a click there tests what a tap outside does.
  Canvas() {
    root.resize(800, 600);
    QPalette pal = root.palette();
    pal.setColor(QPalette::Window, colorBackground.q());
    root.setPalette(pal);
    root.setAutoFillBackground(true);
    under = new TapRow(&root);
    under->style = rowSecondary;
    under->text = "Under";
    under->onTap = [this] { ++underTaps; };
    under->setGeometry(300, 500, 120, 32);
    root.show();
    // Qt gives keyboard focus only inside the active window, so the focus tests rely on this call.
    QApplication::setActiveWindow(&root);
  }
  // A menu of `n` rows anchored to a 100 x 30 widget at `anchorAt`.
  Sheet* Menu(int n, QPoint anchorAt = {100, 100}) {
    // Each call makes a new anchor and points the field at the latest; earlier ones stay children
    // of root and are deleted with it.
    anchor = new QWidget(&root);
    anchor->setGeometry(QRect(anchorAt, QSize(100, 30)));
    anchor->show();
    auto* list = new Block({180, 30.0 * n});
    auto* sheet = new Sheet(&root, list, true);
    sheet->anchor = anchor;
    for (int i = 0; i < n; ++i) {
      // Rows are children of the list, placed in its coordinates. Their fields are set directly,
      // without refresh(), because a row refreshes itself when it is resized or shown.
      auto* row = new TapRow(list);
      row->style = rowMenu;
      row->text = QString("Row %1").arg(i);
      row->onTap = [this, i] { tapped.push_back(i); };
      row->setGeometry(0, 30 * i, 180, 30);
      // The order of items is the order of the keyboard's steps, so `active` and the numbers
      // recorded in `tapped` agree.
      sheet->items.push_back(row);
    }
    return sheet;
  }
  Sheet* Modal() { return new Sheet(&root, new Block({300, 200}), false); }
  // `sheet` shown and run on `clock` for `opening`, its dismissals counted
  // in `dismissed`.
  Sheet* Opened(Sheet* sheet, uitest::ManualClock& clock, std::chrono::milliseconds opening, int& dismissed) {
    // Replaces any onDismiss set before. `dismissed` is held by reference and must outlive the
    // sheet's use, and `opening` must exceed 170 ms for a menu or 200 ms for a modal for the sheet
    // to be fully open on return.
    sheet->onDismiss = [&dismissed] { ++dismissed; };
    sheet->Show();
    clock.Run(opening);
    return sheet;
  }

  // Declared first, so destroyed last among the members; the sheets, rows and anchors made on it
  // go with it.
  QWidget root;
  TapRow* under;
  QWidget* anchor = nullptr;
  int underTaps = 0;
  std::vector<int> tapped;
};

using uitest::ClickAt;

// Looks through all descendants, so it also counts animations held by the sheet's rows and
// content.
int RunningAnimations(QObject& o) {
  int n = 0;
  for (auto* a : o.findChildren<QAbstractAnimation*>()) n += a->state() == QAbstractAnimation::Running;
  return n;
}

// Worked by hand from an 800 x 600 canvas. Modal: 300 + 2 * 20 = 340 wide, left (800 - 340) / 2 =
// 230, top 0.42 * (600 - 240) = 151.2. Menu: right edges aligned would put the left at 200 - 200 =
// 0, which is moved to 8; the top is the anchor's bottom plus 6, 136. Above the anchor the top is
// 540 - 6 - 100 = 434.
TEST(SheetLayout, PanelRectangles) {
  struct Case {
    const char* name;
    SheetLayoutInput in;
    QRectF panel, drawn;
  };
  const QSizeF canvas(800, 600);
  const std::vector<Case> cases = {
      // Modal: centred, 0.42 of the free height, rising 12 units while it opens.
      {"modal open", {canvas, {300, 200}, 0, false, false, false, {}, 1}, {230, 0.42 * 360, 340, 240}, {}},
      {"modal start", {canvas, {300, 200}, 0, false, false, false, {}, 0}, {230, 0.42 * 360 + 12, 340, 240}, {}},
      // A wanted width narrower than the content is widened; wider ones are capped at W - 32.
      {"modal width", {canvas, {300, 200}, 100, false, false, false, {}, 1}, {230, 0.42 * 360, 340, 240}, {}},
      {"modal too wide", {canvas, {300, 200}, 1000, false, false, false, {}, 1}, {16, 0.42 * 360, 768, 240}, {}},
      // Taller than the window minus 48: limited to it.
      {"modal tall", {canvas, {300, 900}, 0, false, false, false, {}, 1}, {230, 0.42 * 48, 340, 552}, {}},
      // Menu below its anchor, right edges aligned, 6 units lower while opening.
      {"menu open", {canvas, {190, 90}, 200, true, false, false, QRectF(100, 100, 100, 30), 1},
       {8, 136, 200, 100}, {8, 136, 200, 100}},
      {"menu start", {canvas, {190, 90}, 200, true, false, false, QRectF(100, 100, 100, 30), 0},
       {8, 130, 200, 100}, {8 + 5, 130, 190, 95}},
      {"menu align left", {canvas, {190, 90}, 200, true, true, false, QRectF(100, 100, 100, 30), 1},
       {100, 136, 200, 100}, {100, 136, 200, 100}},
      // Near the right edge it keeps 8 units inside the window.
      {"menu right edge", {canvas, {190, 90}, 200, true, true, false, QRectF(700, 100, 100, 30), 1},
       {592, 136, 200, 100}, {592, 136, 200, 100}},
      // Near the bottom it opens above, growing from its bottom edge.
      {"menu above", {canvas, {190, 90}, 200, true, false, false, QRectF(300, 540, 100, 30), 1},
       {200, 434, 200, 100}, {200, 434, 200, 100}},
      {"menu above start", {canvas, {190, 90}, 200, true, false, false, QRectF(300, 540, 100, 30), 0},
       {200, 440, 200, 100}, {205, 445, 190, 95}},
      // Columns keep fully inside the window.
      {"columns", {canvas, {390, 590}, 400, true, false, true, QRectF(300, 40, 100, 30), 1},
       {8, 8, 400, 552}, {8, 8, 400, 552}},
  };
  // At progress 0 a menu is drawn at 0.95 of its size, 190 x 95 for a 200 x 100 panel. The edge
  // next to the anchor stays put: opening below keeps the top at 130, opening above keeps the
  // bottom at 540.
  for (const auto& c : cases) {
    SheetGeometry g = sheetLayout(c.in);
    EXPECT_EQ(g.panel, c.panel) << c.name;
    // Modal cases leave `drawn` empty, which stands for "same as the panel", since a modal is not
    // scaled.
    EXPECT_EQ(g.drawn, c.drawn.isNull() ? c.panel : c.drawn) << c.name;
    const double pad = c.in.menu ? 5 : 20;
    // The content is inset from the panel, not from the drawn rectangle, so it keeps its size
    // while a menu scales.
    EXPECT_EQ(g.content, c.panel.adjusted(pad, pad, -pad, -pad)) << c.name;
  }
}

TEST(Sheet, ShowOpensOnceAndHideCallsBackInOrder) {
  uitest::ManualClock clock;
  Canvas c;
  Sheet* sheet = c.Modal();
  std::vector<std::string> calls;
  sheet->onClosed = [&] { calls.push_back("closed"); };
  sheet->afterClose = [&] { calls.push_back("after"); };
  sheet->Hide();
  EXPECT_TRUE(calls.empty()) << "hiding a closed sheet calls nothing";

  sheet->Show();
  // The second call must do nothing; a second opening would show up in the animation count below.
  sheet->Show();
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->geometry(), c.root.rect());
  EXPECT_EQ(sheet->progress(), 0) << "the first frame is drawn closed";
  clock.Advance(16ms);
  EXPECT_EQ(RunningAnimations(*sheet), 1);
  clock.Run(200ms);
  EXPECT_EQ(sheet->progress(), 1);
  EXPECT_EQ(sheet->look().dim, WithAlpha(0, 150));
  // Panel corner (230, 151.2) plus 20 of padding gives (250, 171.2), which lands on whole pixels
  // as (250, 171).
  EXPECT_EQ(sheet->content()->geometry(), QRect(250, 171, 300, 200));

  sheet->Hide();
  sheet->Hide();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(calls, (std::vector<std::string>{"closed", "after"}));
  sheet->Show();
  sheet->Hide();
  // Two calls from the first closing plus one "closed" from the second; afterClose was cleared
  // when it ran.
  EXPECT_EQ(calls.size(), 3u) << "afterClose runs once per setting";
}

TEST(Sheet, OverlaysAboveAHiddenSheetKeepTheirOrder) {
  uitest::ManualClock clock;
  Canvas c;
  Sheet* lower = c.Modal();
  lower->Show();
  // The tooltip is raised between the two sheets, so the expected stacking is lower, tip, upper.
  // Hiding the lower sheet must not disturb the other two.
  auto* tip = new QWidget(&c.root);
  tip->setGeometry(10, 10, 50, 20);
  tip->show();
  tip->raise();
  Sheet* upper = c.Modal();
  upper->Show();
  lower->Hide();
  EXPECT_TRUE(tip->isVisible());
  EXPECT_TRUE(upper->isVisible());
  // Qt keeps child widgets in stacking order, with the topmost last, so a larger index means
  // nearer the viewer.
  const auto order = c.root.children();
  EXPECT_LT(order.indexOf(tip), order.indexOf(upper)) << "the upper sheet stays above the tooltip";
  EXPECT_EQ(c.root.childAt(400, 300), upper->content());
}

// A modal is gone as soon as Escape is handled, while a menu stays open and reports isClosing()
// until its fade ends. onDismiss is counted separately because it runs on every Escape, even
// during the fade.
TEST(Sheet, EscapeClosesModalAtOnceAndMenuOverTheClosing) {
  uitest::ManualClock clock;
  Canvas c;
  int dismissed = 0;
  Sheet* modal = c.Opened(c.Modal(), clock, 250ms, dismissed);
  QTest::keyClick(modal, Qt::Key_Escape);
  EXPECT_FALSE(modal->isOpen());
  EXPECT_EQ(dismissed, 1);

  Sheet* menu = c.Opened(c.Menu(3), clock, 200ms, dismissed);
  QTest::keyClick(menu, Qt::Key_Escape);
  EXPECT_EQ(dismissed, 2) << "onDismiss runs when the closing starts";
  EXPECT_TRUE(menu->isClosing());
  // Stops about halfway through the 120 ms fade, so that the second Escape arrives while the menu
  // is still closing.
  clock.Run(64ms);
  const float mid = menu->progress();
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 1);
  QTest::keyClick(menu, Qt::Key_Escape);
  EXPECT_EQ(dismissed, 3);
  clock.Advance(16ms);
  EXPECT_LT(menu->progress(), mid) << "the closing was not restarted";
  // 64 + 16 + 48 = 128 ms since the first Escape, enough for one fade. Had the second Escape
  // restarted it, only 64 ms would have passed and the menu would still be open.
  clock.Run(48ms);
  EXPECT_FALSE(menu->isOpen()) << "hidden 120 ms after the first Escape";
}

TEST(Sheet, MenuRowsFadeInOverTheLastThreeQuarters) {
  uitest::ManualClock clock;
  Canvas c;
  Sheet* menu = c.Menu(2);
  menu->Show();
  // Read straight after Show, before any time passes: the rows and the panel's fill are fully
  // transparent at progress 0.
  EXPECT_EQ(menu->items[0]->alpha, 0);
  EXPECT_EQ(menu->look().fill.a, 0);
  clock.Run(200ms);
  EXPECT_EQ(menu->items[0]->alpha, 1);
  EXPECT_EQ(menu->look().fill, colorMenu);
  EXPECT_EQ(menu->look().border, colorMenuBorder);
  EXPECT_EQ(menu->look().dim.a, 0) << "menus do not dim";
  EXPECT_EQ(menu->look().shadow[0], 61);
  // Changed while the menu is open: look() works from the current fields, so the colours and
  // radius follow without another Show.
  menu->columns = true;
  EXPECT_EQ(menu->look().fill, colorSurface);
  EXPECT_EQ(menu->look().radius, 14);
}

// Follows `active` through both wraps of a three-row menu: -1, 2, 0, 2, 0, 1. Activation is then
// checked by which row's onTap ran.
TEST(Sheet, KeyboardMovesTheHighlightAndActivates) {
  uitest::ManualClock clock;
  Canvas c;
  Sheet* menu = c.Menu(3);
  menu->Show();
  clock.Run(200ms);
  QTest::keyClick(menu, Qt::Key_Return);
  EXPECT_TRUE(c.tapped.empty()) << "Return with nothing highlighted";
  QTest::keyClick(menu, Qt::Key_Up);
  EXPECT_EQ(menu->active, 2) << "Up from nothing starts at the last row";
  QTest::keyClick(menu, Qt::Key_Down);
  EXPECT_EQ(menu->active, 0) << "Down on the last row wraps to the first";
  QTest::keyClick(menu, Qt::Key_Up);
  EXPECT_EQ(menu->active, 2) << "Up on the first row wraps to the last";
  QTest::keyClick(menu, Qt::Key_Down);
  QTest::keyClick(menu, Qt::Key_Down);
  EXPECT_EQ(menu->active, 1);
  // A row's hover fades over 130 ms, so 200 ms lets the raised row reach 1 and the dropped ones
  // reach 0.
  clock.Run(200ms);
  EXPECT_EQ(menu->items[1]->hover, 1);
  EXPECT_EQ(menu->items[0]->hover, 0);
  EXPECT_EQ(menu->items[2]->hover, 0);

  // The pointer over row 2 does not move the keyboard position.
  QTest::mouseMove(menu->items[2], QPoint(20, 10));
  // Both Enter on the keypad and Space must press row 1, hence two entries of 1 even with the
  // pointer over row 2.
  QTest::keyClick(menu, Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keyClick(menu, Qt::Key_Space);
  EXPECT_EQ(c.tapped, (std::vector<int>{1, 1}));
  menu->items[1]->Disable();
  QTest::keyClick(menu, Qt::Key_Return);
  EXPECT_EQ(c.tapped.size(), 2u) << "a disabled row is not activated";

  // onKey sees keys first.
  menu->onKey = [](const QKeyEvent& e) { return e.key() == Qt::Key_Down; };
  // The handler claims Down, so the highlight stays on row 1; unhandled, the key would have moved
  // it to row 2.
  QTest::keyClick(menu, Qt::Key_Down);
  EXPECT_EQ(menu->active, 1);
}

// A modal's rows answer only once it has opened and Up or Down has reached
// one: keys typed as it appears were meant for what lay under it.
TEST(Sheet, AModalTakesNoRowKeyWhileOpeningAndPressesNoneUnhighlighted) {
  uitest::ManualClock clock;
  Canvas c;
  auto* buttons = new Block({300, 40});
  Sheet* sheet = new Sheet(&c.root, buttons, false);
  for (int i = 0; i < 2; ++i) {
    auto* row = new TapRow(buttons);
    row->onTap = [&c, i] { c.tapped.push_back(i); };
    row->setGeometry(150 * i, 0, 140, 40);
    sheet->items.push_back(row);
  }
  sheet->Show();
  // No clock time has passed since Show, so these keys reach a modal that is still opening; both
  // the arrows and the pressing keys must be without effect.
  for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Return, Qt::Key_Space}) QTest::keyClick(sheet, key);
  EXPECT_EQ(sheet->active, -1) << "arrows while opening move nothing";
  EXPECT_TRUE(c.tapped.empty());
  clock.Run(250ms);
  ASSERT_EQ(sheet->progress(), 1);
  // The modal is open now, but `active` is still -1. Return, Enter and Space have no row to press,
  // and a letter key is no shortcut for one.
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Y}) QTest::keyClick(sheet, key);
  EXPECT_TRUE(c.tapped.empty()) << "no row is highlighted";
  EXPECT_TRUE(sheet->isOpen());
  // Down from -1 lands on row 0, which Return then presses.
  QTest::keyClick(sheet, Qt::Key_Down);
  QTest::keyClick(sheet, Qt::Key_Return);
  EXPECT_EQ(c.tapped, (std::vector<int>{0}));
}

// A modal whose frames were held up (no animation tick since it started
// opening) takes the keyboard once its opening time has passed.
TEST(Sheet, AModalHeldUpMidOpeningTakesKeysAfterItsOpeningTime) {
  uitest::ManualClock clock;
  Canvas c;
  auto* buttons = new Block({300, 40});
  Sheet* sheet = new Sheet(&c.root, buttons, false);
  auto* row = new TapRow(buttons);
  row->onTap = [&c] { c.tapped.push_back(0); };
  row->setGeometry(0, 0, 140, 40);
  sheet->items.push_back(row);
  sheet->Show();
  QCoreApplication::processEvents();  // the opening starts
  clock.Advance(16ms);
  ASSERT_LT(sheet->progress(), 1);
  // A real wait, longer than the modal's 200 ms opening; the manual clock cannot stand in for it.
  std::this_thread::sleep_for(250ms);
  ASSERT_LT(sheet->progress(), 1) << "no frame was drawn meanwhile";
  // Down sets the highlight and Return presses it; both have to get through while progress() is
  // still below 1.
  QTest::keyClick(sheet, Qt::Key_Down);
  QTest::keyClick(sheet, Qt::Key_Return);
  EXPECT_EQ(c.tapped, (std::vector<int>{0}));
}

TEST(Sheet, TapOutsideDismissesMenuOnlyAndReachesNothingBelow) {
  uitest::ManualClock clock;
  Canvas c;
  int dismissed = 0;
  Sheet* modal = c.Opened(c.Modal(), clock, 250ms, dismissed);
  ClickAt(c.root, c.under->geometry().center());
  EXPECT_TRUE(modal->isOpen()) << "a modal ignores taps outside";
  EXPECT_EQ(c.underTaps, 0);
  modal->Hide();

  Sheet* menu = c.Opened(c.Menu(3), clock, 200ms, dismissed);
  const QRectF panel = menu->panelRect();
  // The panel spans x 10 to 200 and y 136 to 236, so this clicks exactly its bottom right corner,
  // (200, 236).
  ClickAt(c.root, QPointF(panel.right(), panel.bottom()).toPoint());
  EXPECT_FALSE(menu->isClosing()) << "the panel's edge counts as inside";
  ClickAt(c.root, c.under->geometry().center());
  EXPECT_TRUE(menu->isClosing());
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(c.underTaps, 0) << "the tap that dismissed goes nowhere else";
  // Longer than the 120 ms fade. Once the menu is hidden it no longer covers the canvas, and the
  // same click reaches the row below.
  clock.Run(150ms);
  EXPECT_FALSE(menu->isVisible());
  ClickAt(c.root, c.under->geometry().center());
  EXPECT_EQ(c.underTaps, 1);
}

TEST(Sheet, TabStaysInsideTheSheetAndFocusReturnsAfter) {
  uitest::ManualClock clock;
  Canvas c;
  auto* outside = new QLineEdit(&c.root);
  outside->setGeometry(10, 10, 100, 24);
  outside->show();
  // Focused before Show, so this is the widget that must have the focus again once the sheet is
  // closed.
  outside->setFocus();
  auto* box = new Block({300, 80});
  auto* first = new QLineEdit(box);
  auto* second = new QLineEdit(box);
  first->setGeometry(0, 0, 300, 24);
  second->setGeometry(0, 40, 300, 24);
  // Declared after the canvas, so it is destroyed first and leaves root's children; root would
  // otherwise delete an object on the stack.
  Sheet sheet(&c.root, box, false);
  sheet.Show();
  first->setFocus();
  // With two fields, Tab from the first gives second, first, second, first. Backtab then wraps
  // from the first field back to the second, never reaching `outside`.
  for (int i = 0; i < 4; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), i % 2 == 0 ? second : first) << i;
  }
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), second);
  QTest::keyClick(second, Qt::Key_Escape);
  EXPECT_FALSE(sheet.isOpen());
  EXPECT_EQ(QApplication::focusWidget(), outside);
}

// Code that gives a widget under an open modal the focus (a start-up step
// ending late, a chat's screen shown) does not take the keyboard from it:
// the topmost modal keeps it, a menu over it takes it, and the widget gets
// it once the modals close.
TEST(Sheet, AnOpenModalKeepsTheKeyboardFromTheWindowUnderIt) {
  uitest::ManualClock clock;
  Canvas c;
  auto* outside = new QLineEdit(&c.root);
  outside->setGeometry(10, 10, 100, 24);
  outside->show();
  int dismissed = 0;
  Sheet* lower = c.Opened(c.Modal(), clock, 250ms, dismissed);
  Sheet* upper = c.Opened(c.Modal(), clock, 250ms, dismissed);
  // The focus is asked for while two modals are open. It has to go to the upper one at once, and
  // then down the stack as each closes: upper, lower, outside.
  outside->setFocus();
  EXPECT_EQ(QApplication::focusWidget(), upper);
  QTest::keyClicks(QApplication::focusWidget(), "yes");
  EXPECT_TRUE(outside->text().isEmpty());

  Sheet* menu = c.Opened(c.Menu(2), clock, 200ms, dismissed);
  EXPECT_EQ(QApplication::focusWidget(), menu) << "a menu over the modal takes the keyboard";
  menu->Hide();

  upper->Hide();
  EXPECT_EQ(QApplication::focusWidget(), lower) << "the other modal is still open";
  lower->Hide();
  EXPECT_EQ(QApplication::focusWidget(), outside);

  // An inactive window changes its focus widget without a focus change, and
  // its keys still go to that widget: they reach the modal instead.
  Sheet* modal = c.Opened(c.Modal(), clock, 250ms, dismissed);
  // In an inactive window setFocus() changes only the window's own focusWidget(), with no
  // application-wide focus change. The modal can then notice only the keys themselves.
  QApplication::setActiveWindow(nullptr);
  outside->setFocus();
  ASSERT_EQ(c.root.focusWidget(), outside);
  // focusWidget() is read again for every letter: the first goes to `outside`, and once the modal
  // has taken the focus the rest go to the modal.
  for (char key : std::string("yes")) QTest::keyClick(c.root.focusWidget(), key);
  EXPECT_TRUE(outside->text().isEmpty()) << outside->text().toStdString();
  EXPECT_EQ(c.root.focusWidget(), modal);
  modal->Hide();
  EXPECT_EQ(c.root.focusWidget(), outside);
}

TEST(Sheet, DeleteWhenHiddenAndFollowsTheCanvasSize) {
  uitest::ManualClock clock;
  Canvas c;
  QPointer<Sheet> sheet = c.Modal();
  sheet->deleteWhenHidden = true;
  sheet->Show();
  // Resized while the sheet is open: it must grow with the canvas, or the new margin would take
  // taps.
  c.root.resize(900, 700);
  EXPECT_EQ(sheet->geometry(), QRect(0, 0, 900, 700));
  sheet->Hide();
  // No event loop runs here to carry out a deferred deletion, so the posted delete event is
  // delivered by hand; the QPointer then reads null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(sheet.isNull());
}

TEST(Sheet, MenuGolden) {
  uitest::ManualClock clock;
  Canvas c;
  Sheet* menu = c.Menu(3, {500, 60});
  menu->alignLeft = true;
  menu->Show();
  menu->highlight(1);
  // Long enough for both the menu's 170 ms opening and the row's 130 ms hover fade, so the picture
  // does not catch either midway.
  clock.Run(250ms);
  // The panel is 190 x 100 at (500, 96). The margins, larger below, make the compared area 222 x
  // 140, so what is drawn around the panel is compared too.
  const QRect area = menu->panelRect().toAlignedRect().adjusted(-16, -16, 16, 24);
  EXPECT_EQ(uitest::CompareGolden(uitest::Render(c.root).copy(area), "sheet-menu.png"), "");
}

}  // namespace
}  // namespace corvel::ui::kit
