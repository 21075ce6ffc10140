/*
 * Drives the model menu, the account limits and the approval control through their tap and key
 * handlers, then checks the rows, the limit strip and `cfg`. The menu tests mostly build a
 * MenuDesktop, whose fake `fetchLimits` counts requests and succeeds or fails on demand. Fetched
 * limits reach the menu later on the UI thread, so the limits tests wait for a state before they
 * check it. Where age matters they replace `now` with a local time point, and moving it 61 seconds
 * makes a cached answer stale without a real wait.
 */
#include "ui/settings/model_controls.h"

#include <QKeyEvent>
#include <gtest/gtest.h>

#include "ui/kit/sheet.h"
#include "ui/manual_clock.h"
#include "ui/settings/account_limits.h"
#include "ui/settings/connections.h"
#include "ui/settings/effort_slider.h"
#include "ui/settings/test_desktop.h"
#include "ui/settings/widgets.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::Model;
using testing::SettingsDesktop;
using testing::Settle;

std::vector<QString> Texts(const std::vector<kit::TapRow*>& rows) {
  std::vector<QString> out;
  for (auto* r : rows) out.push_back(r->text);
  return out;
}

// Two enabled accounts and a disabled one; the second offers tiers.
struct MenuDesktop : SettingsDesktop {
  MenuDesktop() {
    ui->connectionsList = {Conn("a", "Alpha"), Conn("b", "Beta", "openai"), Conn("off", "Off")};
    ui->connectionsList[2].Enabled = false;
    catalogue["a"] = {Model("m1", "One"), Model("m2", "Two", {"low", "medium", "high"})};
    // Shares the identifier "m2" with Alpha's second model, so switching accounts can keep the
    // model. Its efforts leave out "medium", so only "low" or "high" can carry over from Alpha.
    catalogue["b"] = {Model("m2", "Beta Two", {"low", "high"}, {{"priority", "Fast", ""}}, "")};
    controls->fetchLimits = [this](const core::Context&, const agent::Connection& c, const std::string&) {
      // Counted on entry, before an answer exists: a test that sees the count rise knows a fetch
      // has started, not that its result was delivered. Fetches run on task threads, hence the
      // atomic.
      ++requests;
      agent::LimitsAnswer a;
      if (fail) {
        a.err = core::Error("down");
      } else {
        a.limits.Windows = {agent::AccountLimitWindow{"5h", 30, {}}};
        a.limits.Note.clear();
      }
      (void)c;
      return a;
    };
    EXPECT_TRUE(Load());
  }
  // Valid only while the menu is open. The state is dropped on close, so a reference taken from
  // here must not be used after that.
  ModelMenuState& menu() { return *controls->menu(); }
  // Calls the sheet's handler directly, so the test needs no keyboard focus; the menu must be
  // open.
  void key(int k) { controls->open()->onKey(QKeyEvent(QEvent::KeyPress, k, Qt::NoModifier)); }
  std::atomic<int> requests{0};
  bool fail = false;
};

TEST(ModelMenu, ListsEnabledAccountsAndTheirModels) {
  uitest::ManualClock clock;
  MenuDesktop d;
  EXPECT_EQ(d.ui->cfg.ConnectionID, "a");  // the load chose the first model
  d.ui->model->onTap();
  ASSERT_NE(d.controls->open(), nullptr);
  auto& m = d.menu();
  EXPECT_EQ(Texts(m.accountRows), (std::vector<QString>{"Alpha", "Beta"}));
  EXPECT_EQ(m.accountRows[0]->detail, "OpenAI-compatible API");
  EXPECT_EQ(m.accountRows[1]->detail, "ChatGPT account");
  EXPECT_TRUE(m.accountRows[0]->selected);
  EXPECT_EQ(Texts(m.modelRows), (std::vector<QString>{"One", "Two"}));
  EXPECT_EQ(m.modelRows[1]->detail, "m2");
  EXPECT_TRUE(m.modelRows[0]->selected);
  EXPECT_TRUE(d.ui->model->selected);
  // "One" lists no efforts: the six levels, greyed, "None".
  EXPECT_EQ(Texts(m.effortRows),
            (std::vector<QString>{"Minimal", "Low", "Medium", "High", "Extra high", "Max"}));
  EXPECT_TRUE(m.effortRows[0]->disabled);
  EXPECT_EQ(m.title->text(), "None");
  EXPECT_EQ(m.description->text(), "No reasoning");
  EXPECT_TRUE(m.slider->disabled);

  // Choosing "Two" sets the next run's model and leaves the menu open.
  m.modelRows[1]->onTap();
  // Rows are read through `m` again after each tap, because a choice can rebuild them and a saved
  // row pointer could go stale.
  EXPECT_EQ(d.ui->cfg.Model, "m2");
  EXPECT_EQ(d.ui->cfg.Effort, "medium");
  ASSERT_EQ(d.controls->open(), m.sheet.data());
  EXPECT_EQ(Texts(m.effortRows), (std::vector<QString>{"Low", "Medium", "High"}));
  EXPECT_TRUE(m.effortRows[1]->accent);
  EXPECT_EQ(m.title->text(), "Medium");
  EXPECT_EQ(m.description->text(), "Balanced");
  EXPECT_EQ(d.ui->model->trailing, "Medium");

  // The effort slider sets the effort.
  m.effortRows[2]->onTap();
  EXPECT_EQ(d.ui->cfg.Effort, "high");
  EXPECT_EQ(m.title->text(), "High");
  EXPECT_TRUE(m.effortRows[2]->accent);
  EXPECT_FALSE(m.effortRows[1]->accent);
  EXPECT_EQ(d.ui->model->trailing, "High");

  // Choosing the other account picks its model with the same identifier.
  m.accountRows[1]->onTap();
  EXPECT_EQ(d.ui->cfg.ConnectionID, "b");
  EXPECT_EQ(d.ui->cfg.Model, "m2");
  // The effort chosen on Alpha survives the switch because Beta's model also lists "high".
  EXPECT_EQ(d.ui->cfg.Effort, "high");
  EXPECT_EQ(Texts(m.modelRows), (std::vector<QString>{"Beta Two"}));
  EXPECT_TRUE(m.modelRows[0]->selected);
  EXPECT_TRUE(m.accountRows[1]->selected);
  EXPECT_FALSE(m.accountRows[0]->selected);
  // Its tiers: "Standard" writes an empty tier; "Fast" its own.
  ASSERT_EQ(Texts(m.chips), (std::vector<QString>{"Standard", "Fast"}));
  EXPECT_TRUE(m.chips[0]->accent);
  m.chips[1]->onTap();
  EXPECT_EQ(d.ui->cfg.ServiceTier, "priority");
  EXPECT_TRUE(m.chips[1]->accent);
  EXPECT_FALSE(m.chips[0]->accent);
  EXPECT_EQ(d.ui->model->trailing, QString::fromUtf8("High \u00b7 Fast"));

  // A second tap of the button closes it.
  d.ui->model->onTap();
  // The tap only begins the dismissal; the manual clock has to advance and the events settle
  // before the menu counts as closed.
  clock.Run(200ms);
  Settle();
  EXPECT_EQ(d.controls->open(), nullptr);
  EXPECT_FALSE(d.ui->model->selected);
}

TEST(ModelMenu, OpensOnTheFirstAccountWhenTheCurrentOneIsGone) {
  MenuDesktop d;
  // "off" is still in the connection list but disabled, so the menu falls back to "a". Alpha also
  // has an "m2" with efforts, so the title "None" below shows that the current model is matched by
  // account as well as by identifier.
  d.ui->cfg.ConnectionID = "off";
  d.ui->cfg.Model = "m2";
  d.ui->model->onTap();
  auto& m = d.menu();
  EXPECT_EQ(m.shown, "a");
  EXPECT_EQ(m.title->text(), "None");  // not the configuration's account
  EXPECT_TRUE(m.slider->disabled);
}

TEST(ModelMenu, WithoutAnEnabledConnectionTheSettingsOpen) {
  SettingsDesktop d;
  d.ui->connectionsList = {};
  ASSERT_TRUE(d.Load());
  d.ui->model->onTap();
  EXPECT_EQ(d.controls->open(), nullptr);
  EXPECT_TRUE(d.view->open);
}

TEST(ModelMenu, KeyboardMovesOverColumnsAndRows) {
  MenuDesktop d;
  d.ui->model->onTap();
  auto& m = d.menu();
  kit::Sheet* sheet = d.controls->open();
  // Nothing is highlighted yet, but movement counts from the menu's own row 0, so the first Down
  // lands on 1. With two accounts, the two Ups then go 1 to 0 and wrap back to 1.
  EXPECT_EQ(sheet->active, -1);
  d.key(Qt::Key_Down);
  EXPECT_EQ(sheet->active, 1);  // the second account row
  d.key(Qt::Key_Up);
  d.key(Qt::Key_Up);
  EXPECT_EQ(sheet->active, 1);  // wrapped to the last
  d.key(Qt::Key_Tab);
  EXPECT_EQ(m.column, 1);
  EXPECT_EQ(sheet->items, m.modelRows);
  EXPECT_EQ(sheet->active, 0);
  d.key(Qt::Key_Down);
  d.key(Qt::Key_Return);  // chooses "Two"
  EXPECT_EQ(d.ui->cfg.Model, "m2");
  d.key(Qt::Key_Tab);
  EXPECT_EQ(m.column, 2);
  // "Two" was just chosen and starts at "medium", so one step up gives "high".
  d.key(Qt::Key_Up);  // the slider takes it
  EXPECT_EQ(d.ui->cfg.Effort, "high");
  d.key(Qt::Key_Return);  // nothing in REASONING
  EXPECT_EQ(d.controls->open(), sheet);
  d.key(Qt::Key_Tab);
  EXPECT_EQ(m.column, 0);
  // A key the menu has no use for is reported as not handled.
  EXPECT_FALSE(sheet->onKey(QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier)));
}

TEST(AccountLimits, CachedForAMinuteAndNeverHiddenByAFailure) {
  MenuDesktop d;
  auto clock = std::chrono::system_clock::now();
  d.controls->now = [&] { return clock; };
  d.ui->cfg.ConnectionID = "b";
  d.ui->model->onTap();
  // Beta (ChatGPT) is asked; Alpha (compatible) never is.
  EXPECT_EQ(d.menu().limits["b"].Note, kLimitsLoading);
  // Waits for the windows themselves, since the request count rises before the answer is
  // delivered.
  ASSERT_TRUE(d.WaitFor([&] { return !d.menu().limits["b"].Windows.empty(); }));
  EXPECT_EQ(d.requests, 1);
  EXPECT_EQ(d.menu().limits["a"].Note, kLimitsNotProvided);
  auto* strip = qobject_cast<LimitStrip*>(d.menu().strip->child());
  ASSERT_NE(strip, nullptr);
  EXPECT_NE(strip->body(), nullptr);

  // Reopened within a minute: the cache answers and nothing is asked.
  d.controls->open()->Hide();
  Settle();
  d.ui->model->onTap();
  Settle();
  EXPECT_EQ(d.requests, 1);
  EXPECT_EQ(d.menu().limits["b"].Windows.size(), 1u);

  // A minute later a failure keeps the windows and their check time.
  const auto checked = d.controls->accountLimits["b"].Checked;
  d.controls->open()->Hide();
  clock += 61s;
  d.fail = true;
  d.ui->model->onTap();
  ASSERT_TRUE(d.WaitFor([&] { return d.requests == 2; }));
  // The count reaches 2 while the failing fetch may still be running; this gives its result time
  // to arrive before the cache is checked.
  Settle(10);
  EXPECT_EQ(d.controls->accountLimits["b"].Windows.size(), 1u);
  EXPECT_EQ(d.controls->accountLimits["b"].Checked, checked);
}

TEST(AccountLimits, AFirstFailureShowsUnavailableWithItsCheckTime) {
  MenuDesktop d;
  d.fail = true;
  d.ui->cfg.ConnectionID = "b";
  d.ui->model->onTap();
  ASSERT_TRUE(d.WaitFor([&] { return d.menu().limits["b"].Note == kLimitsUnavailable; }));
  // With no earlier windows to keep, the failure itself is recorded and stamped, unlike a failure
  // after a success.
  EXPECT_NE(d.menu().limits["b"].Checked, std::chrono::system_clock::time_point{});
  auto* strip = qobject_cast<LimitStrip*>(d.menu().strip->child());
  ASSERT_NE(strip, nullptr);
  EXPECT_EQ(strip->note(), kLimitsUnavailable);
  EXPECT_TRUE(strip->header().checked.text.startsWith("Checked at "));
}

TEST(AccountLimits, TheOpenMenuRefreshesAndStopsWhenClosed) {
  MenuDesktop d;
  // Ticks come in real time, but freshness is judged by `now`. While that stands still, ticks find
  // the cached answer fresh and ask nothing.
  d.controls->limitsPeriod = 30ms;
  auto clock = std::chrono::system_clock::now();
  d.controls->now = [&] { return clock; };
  d.ui->cfg.ConnectionID = "b";
  d.ui->model->onTap();
  // The first answer is taken (and stamped with the clock) before the clock
  // moves on: stamped after, it would count as fresh.
  ASSERT_TRUE(d.WaitFor([&] {
    auto it = d.controls->accountLimits.find("b");
    return it != d.controls->accountLimits.end() && !it->second.Windows.empty();
  }));
  clock += 61s;  // stale: the next tick asks again
  ASSERT_TRUE(d.WaitFor([&] { return d.requests >= 2; }));
  d.controls->open()->Hide();  // joins the timer; requests count when they start
  const int after = d.requests;
  clock += 61s;  // stale again, but the menu is closed: no tick asks
  // Spans about five 30 ms periods, enough for a ticker that was still running to ask again.
  std::this_thread::sleep_for(150ms);
  Settle();
  EXPECT_EQ(d.requests, after);
}

TEST(AccountLimits, GaugeColoursAndGeometry) {
  struct Case {
    double used;
    kit::Rgba fill;
    QString share;
  };
  // The colour changes at 20 % left: 80 used leaves 20 and gets the first colour, 79 leaves 21 and
  // gets the other. Use above 100 counts as 100, so 130 shows 0 % left.
  for (const Case& c : std::vector<Case>{{80, kit::Opaque(0xE86A5F), "20 % left"},
                                         {79, kit::Opaque(0xFFB000), "21 % left"},
                                         {130, kit::Opaque(0xE86A5F), "0 % left"}}) {
    LimitGauge g(agent::AccountLimitWindow{QString::fromUtf8("Sonnet \u00b7 7d").toStdString(), c.used, {}});
    g.resize(200, 38);
    const auto d = g.drawn();
    EXPECT_EQ(d.fillColor, c.fill);
    EXPECT_EQ(d.share.text, c.share);
    EXPECT_EQ(d.label.text.left(6), "Sonnet");
    EXPECT_EQ(d.reset.text, "Reset not provided");
    EXPECT_EQ(d.track, QRectF(0, 18, 200, 4));
    // The bar shows what remains, not what is used: on the 200-wide track, 80 used gives 40, 79
    // gives 42 and 130 gives 0.
    EXPECT_NEAR(d.fill.width(), (100 - std::min(c.used, 100.0)) * 200 / 100, 1e-9);
  }
}

TEST(ApprovalControl, ShowsTheEffectiveModeAndOffersAutoOnlyWhereItWorks) {
  SettingsDesktop d;
  d.ui->cfg.Provider = "compatible";
  d.controls->setApprovalMode("auto");
  EXPECT_EQ(d.ui->approvalControl->text, "Approval required");
  // Only the displayed mode falls back; the stored one stays "auto", which lets it return once the
  // provider supports it.
  EXPECT_EQ(d.ui->approvalMode, "auto");
  d.ui->approvalControl->onTap();
  // `open()` covers the model menu only, so the approval menu is looked up among the window's
  // sheets, taking the last one found.
  auto menus = d.ui->window->findChildren<kit::Sheet*>();
  ASSERT_FALSE(menus.isEmpty());
  std::vector<QString> rows;
  for (auto* r : menus.last()->items) rows.push_back(r->text);
  EXPECT_EQ(rows, (std::vector<QString>{"Approval required", "YOLO mode"}));
  menus.last()->Hide();

  // A ChatGPT-account model brings "Auto mode" back by itself.
  auto choice = Model("m", "M");
  // The choice carries its connection, and with it the "openai" provider that makes "auto"
  // effective again.
  choice.Connection = Conn("b", "Beta", "openai");
  SelectModel(*d.ui, choice);
  EXPECT_EQ(d.ui->approvalControl->text, "Auto mode");
  d.controls->setApprovalMode("yolo");
  EXPECT_EQ(d.ui->approvalControl->text, "YOLO mode");
  EXPECT_TRUE(d.ui->approvalControl->danger);
}

}  // namespace
}  // namespace corvel::ui
