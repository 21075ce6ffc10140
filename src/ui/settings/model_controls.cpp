/*
 * Runs the model menu and the approval menu and applies what is chosen in them. modelMenu() builds
 * a three-column sheet whose state, menu_, is dropped when the sheet closes. Choices reach the
 * configuration through SelectModel(), after which the columns are marked again from it. Account
 * limits are fetched on worker threads and come back as queued calls, so the cache and menu_ are
 * touched on the UI thread alone. Handlers that may run late therefore check menu_, or that their
 * own sheet is still the open one.
 */
#include "ui/settings/model_controls.h"

#include <QKeyEvent>
#include <QMetaObject>
#include <algorithm>

#include "agent/connections.h"
#include "platform/devlog.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/theme.h"
#include "ui/settings/account_limits.h"
#include "ui/settings/connections.h"
#include "ui/settings/effort_slider.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/widgets.h"
#include "ui/settings/page_kit.h"
#include "ui/shell/desktop.h"
#include "ui/shell/model_lists.h"

namespace corvel::ui {

namespace {

// `base`'s entries, then `over`'s, an entry of `over` replacing one of the
// same key; a new value either way.
core::Json Merged(const core::Json& base, const core::Json& over) {
  core::Json out = core::Json::object();
  // A null or other non-object value adds nothing.
  if (base.is_object()) {
    for (auto it = base.begin(); it != base.end(); ++it) out[it.key()] = it.value();
  }
  if (over.is_object()) {
    // Entries are replaced whole, not merged further down: {"a": {"x": 1}} under {"a": {"y": 2}}
    // gives {"a": {"y": 2}}.
    for (auto it = over.begin(); it != over.end(); ++it) out[it.key()] = it.value();
  }
  // With no entries on either side the result is null, not an empty object.
  return out.empty() ? core::Json() : out;
}

kit::TapRow* OptionRow(const QString& text, const QString& detail, kit::IconPtr icon, std::function<void()> onTap) {
  auto* row = new kit::TapRow;
  row->style = kit::rowOption;
  row->text = text;
  row->detail = detail;
  row->icon = std::move(icon);
  row->size = 14;
  row->alpha = 1;
  row->truncate = true;
  // Starts blank; showAccount() puts the check mark on the chosen row.
  row->badge = kit::blankIcon();
  row->onTap = std::move(onTap);
  row->refresh();
  return row;
}

// A menu column: the heading over the body, with an optional rule on the left.
Holder* MenuColumn(const QString& name, QWidget* body, bool rule) {
  auto* heading = new Padded(new Label(name, kit::colorFaint, 11, true), Insets{0, 8, 9, 9});
  auto* column = new Holder(new Padded(new Border(heading, nullptr, nullptr, nullptr, body), Insets{7, 5, 3, 3}));
  if (rule) column->leftRule = kit::colorDivider;
  return column;
}

// The slider and its labels, each label centred on its step's dot.
QWidget* ReasoningLayout(StepSlider* slider, const std::vector<kit::TapRow*>& rows) {
  // The order matters: the layout below takes child 0 as the slider and child i + 1 as the label
  // of step i.
  std::vector<QWidget*> children{slider};
  children.insert(children.end(), rows.begin(), rows.end());
  return new Placed(children, QSizeF(130, 202), [](QSizeF size, const std::vector<QWidget*>& c) {
    const float w = float(size.width()), h = float(size.height());
    // Labels get what the slider (38) and the gap (18) leave, up to 90, and the group is centred.
    // At width 214 they are 90 wide and x0 is (214 - 56 - 90) / 2 = 34.
    const float labelWidth = std::clamp(w - 38 - 18, 0.f, 90.f);
    const float x0 = (w - 38 - 18 - labelWidth) / 2;
    const float y0 = (h - 202) / 2;
    const float sliderH = 202;
    c[0]->setGeometry(int(x0), int(y0), 38, int(sliderH));
    const std::size_t n = c.size() - 1;
    // Repeats the geometry of StepSlider::centreOf() for height 202, so a change there must be
    // made here too. Three labels are centred at 183, 101 and 19.
    const float s = std::max(1.f, sliderH - 38);
    const float k = std::max(1.f, float(n) - 1);
    // Rows shrink when the steps lie closer than 26 apart, so labels do not overlap: eight levels
    // give 164 / 7, about 23.4.
    const float rowH = std::min(26.f, s / k);
    for (std::size_t i = 0; i < n; ++i) {
      const float centre = n == 1 ? sliderH - 19 : sliderH - 19 - s * float(i) / k;
      c[i + 1]->setGeometry(int(x0 + 38 + 18), int(y0 + centre - rowH / 2), int(labelWidth), int(rowH));
    }
  });
}

}  // namespace

// Being a child of ui ties its lifetime to the UI, and the object name set here is what
// ModelControlsOf() searches for.
ModelControls::ModelControls(DesktopUI& ui) : QObject(&ui), accountLimits(ui.accountLimits), ui_(ui) {
  setObjectName("modelControls");
  fetchLimits = [&app = ui.backend](const core::Context& ctx, const agent::Connection& conn, const std::string& key) {
    return app.ConnectionLimits(ctx, conn, key);
  };
  now = [] { return std::chrono::system_clock::now(); };
  if (ui.model) {
    ui.model->onTap = [this] { modelMenu(); };
    ui.model->icon = kit::icon("chevron");
    ui.model->iconAfter = true;
    ui.model->refresh();
  }
  if (ui.approvalControl) ui.approvalControl->onTap = [this] { approvalMenu(); };
  if (ui.models) ui.models->select = [&ui](const agent::ModelChoice& c) { SelectModel(ui, c); };
}

// The context is cancelled before menu_ goes, because dropping menu_ joins the ticker thread that
// sleeps on it. The sheet may outlive this object, so its handlers, which capture this, are
// cleared first. The fetch threads are joined last, before the members they refer to are
// destroyed.
ModelControls::~ModelControls() {
  if (menu_) {
    menu_->ctx.Cancel();
    if (menu_->sheet) {
      menu_->sheet->onClosed = nullptr;
      menu_->sheet->onKey = nullptr;
    }
    menu_.reset();
  }
  tasks_.clear();  // joins
}

ModelControls* ModelControlsOf(const DesktopUI& ui) {
  return ui.findChild<ModelControls*>("modelControls", Qt::FindDirectChildrenOnly);
}

kit::Sheet* ModelControls::open() const { return menu_ ? menu_->sheet.data() : nullptr; }

// --- Account limits ---------------------------------------------------------------------

void ModelControls::loadAccountLimits(const core::Context& ctx, kit::Sheet* sheet,
                                      std::function<void(const agent::AccountLimits&)> deliver,
                                      const agent::Connection& conn) {
  auto cached = accountLimits.find(conn.ID);
  // Known limits are shown at once and fetched again when they are 60 seconds old: an answer from
  // 45 seconds ago ends here, one from 70 seconds ago is shown while a new one is fetched.
  if (cached != accountLimits.end()) {
    deliver(cached->second);
    if (now() - cached->second.Checked < std::chrono::seconds(60)) return;
  }
  if (!ProviderHasLimits(conn.Provider)) {
    deliver(LimitsNote(kLimitsNotProvided));
    return;
  }
  // Shown when nothing is cached; otherwise the older figures stay in view until the answer comes.
  if (cached == accountLimits.end()) deliver(LimitsNote(kLimitsLoading));
  auto key = ui_.keys.find(conn.ID);
  std::string apiKey = key == ui_.keys.end() ? std::string() : key->second;

  // Erasing a task joins its thread. done is set by the queued delivery, by which time the worker
  // has nothing left but to return, so the UI thread hardly waits.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  // One running fetch per account and sheet. A menu opened anew has another sheet, so it may start
  // its own while the earlier fetch ends.
  if (std::ranges::any_of(tasks_, [&](const Task& t) { return t.account == conn.ID && t.sheet && t.sheet == sheet; })) return;
  // Set on the UI thread once the answer is taken (or dropped), so that a
  // tick between the fetch's end and its delivery starts no other.
  auto done = std::make_shared<std::atomic<bool>>(false);
  QPointer<kit::Sheet> target(sheet);
  // The worker gets copies of the fetch function, clock, connection and key, so it reads no member
  // that the UI thread might change. It uses this as the receiver of the queued call.
  std::jthread thread([this, ctx, conn, apiKey = std::move(apiKey), fetch = fetchLimits, clock = now, target, done,
                       deliver = std::move(deliver)]() mutable {
    agent::LimitsAnswer answer = fetch(ctx, conn, apiKey);
    agent::AccountLimits result = answer.err ? LimitsNote(kLimitsUnavailable) : std::move(answer.limits);
    // Failures are stamped too, so a stored failure also holds off the next fetch for 60 seconds.
    result.Checked = clock();
    QMetaObject::invokeMethod(
        this,
        [this, ctx, id = conn.ID, target, done, result = std::move(result), deliver = std::move(deliver)] {
          *done = true;
          // The menu may have closed, or another may have opened, since the fetch began; such an
          // answer is dropped without being cached.
          if (ctx.Done() || !target || open() != target.data() || target->isClosing()) return;
          auto it = accountLimits.find(id);
          // An answer without windows, such as a failed fetch, does not displace cached windows.
          // The older entry is delivered again and keeps its old Checked, so the next tick tries
          // once more.
          if (!result.Windows.empty() || it == accountLimits.end() || it->second.Windows.empty()) {
            accountLimits[id] = result;
            deliver(result);
          } else {
            deliver(it->second);
          }
        },
        Qt::QueuedConnection);
  });
  tasks_.push_back(Task{std::move(done), conn.ID, sheet, std::move(thread)});
}

// Opening the menu passes false and skips disabled rows; the ticker passes true and asks for them
// as well. enabled and accountRows run in parallel, so the rows must exist before this is called.
void ModelControls::startLimits(bool includeDisabled) {
  if (!menu_) return;
  for (std::size_t i = 0; i < menu_->enabled.size(); ++i) {
    if (!includeDisabled && menu_->accountRows[i]->disabled) continue;
    const std::string id = menu_->enabled[i].ID;
    loadAccountLimits(
        menu_->ctx, menu_->sheet,
        [this, id](const agent::AccountLimits& limits) {
          // Runs at once for a cached value and later for a fetched one, hence the check.
          // refreshStrip() redraws the shown account, whichever account the answer is for.
          if (!menu_) return;
          menu_->limits[id] = limits;
          refreshStrip();
        },
        menu_->enabled[i]);
  }
}

// --- Model menu ---------------------------------------------------------------------------

void ModelControls::modelMenu() {
  if (ui_.modelsLoading) return;
  // A tap while the menu is open closes it.
  if (kit::Sheet* sheet = open()) {
    sheet->dismiss();
    return;
  }
  if (!ui_.models || !ui_.window) return;
  const ModelMenu& lists = ui_.models->menu;
  // Built apart and moved into menu_ once the sheet exists, so the early return below leaves no
  // half-made menu.
  auto state = std::make_unique<ModelMenuState>();
  for (const std::string& key : lists.Options) {
    auto it = lists.choices.find(key);
    // A key without a choice is skipped. Within an account the keys keep the order of Options,
    // which makes the first one the default in tapAccount().
    if (it != lists.choices.end()) state->accounts[it->second.Connection.ID].push_back(key);
  }
  for (const agent::Connection& c : ui_.connectionsList) {
    if (c.Enabled) state->enabled.push_back(c);
  }
  // With no enabled account there is nothing to pick, so the settings open instead.
  if (state->enabled.empty()) {
    OpenSettings(ui_, "");
    return;
  }

  auto* accountBody = new Box(true, 0);
  state->accountScroll = new kit::KineticScroll(accountBody, kit::ScrollDirection::Vertical);
  state->accountScroll->setMinSize(QSizeF(0, 199));
  state->modelBody = new Holder(new Box(true, 0));
  state->modelScroll = new kit::KineticScroll(state->modelBody, kit::ScrollDirection::Vertical);
  state->modelScroll->setMinSize(QSizeF(0, 199));
  state->reasoningBody = new Holder(new Box(true, 0));
  state->strip = new Holder;
  auto* columns = new Placed(
      {MenuColumn("ACCOUNT", state->accountScroll, false), MenuColumn("MODEL", state->modelScroll, true),
       MenuColumn("REASONING", state->reasoningBody, true), state->strip},
      QSizeF(420, 320), [](QSizeF size, const std::vector<QWidget*>& c) {
        // The column widths 240, 220 and 214 add up to 674 and shrink in proportion: at 337 they
        // are 120, 110 and 107. The strip, 460 wide, lies under the first two columns, while the
        // third uses the full height.
        const float scale = float(size.width()) / 674;
        const float h = float(size.height());
        const float a = 240 * scale, m = 220 * scale, r = 214 * scale;
        c[0]->setGeometry(0, 0, int(a), int(h - 77));
        c[1]->setGeometry(int(a), 0, int(m), int(h - 77));
        c[2]->setGeometry(int(a + m), 0, int(r), int(h));
        c[3]->setGeometry(0, int(h - 77), int(460 * scale), 77);
      });

  auto* sheet = new kit::Sheet(ui_.window, columns, true);
  sheet->width = 674;
  sheet->columns = true;
  sheet->anchor = ui_.model;
  sheet->active = -1;
  sheet->deleteWhenHidden = true;
  state->sheet = sheet;
  // A child of the UI's context, so closing this menu can stop its ticker and drop its answers
  // without touching anything else.
  state->ctx = ui_.ctx.WithCancel();
  menu_ = std::move(state);

  for (std::size_t i = 0; i < menu_->enabled.size(); ++i) {
    const agent::Connection& c = menu_->enabled[i];
    auto* row = OptionRow(Q(c.Name), Q(agent::ProviderKind(c.Provider)), ModelAccountBadge(c.Provider),
                          [this, i] { tapAccount(i); });
    agent::AccountLimits seed;
    seed.Note.clear();
    if (auto it = accountLimits.find(c.ID); it != accountLimits.end()) seed = it->second;
    // A default time means these limits were not fetched yet, so the strip says they are loading.
    if (seed.Checked == std::chrono::system_clock::time_point{}) seed = LimitsNote(kLimitsLoading);
    if (auto it = lists.unavailable.find(c.ID); it != lists.unavailable.end()) {
      row->detail = Q(it->second);
      // Only a "vllm" account is disabled when unavailable. Others can still be tapped; with no
      // models listed, showAccount() then gives the reason in the model column.
      if (c.Provider == "vllm") row->Disable();
      row->refresh();
    }
    if (row->disabled) seed = LimitsNote(row->detail.toStdString());
    menu_->limits[c.ID] = seed;
    menu_->accountRows.push_back(row);
    auto* wrapper = new Fixed(row, QSizeF(120, 48));
    menu_->accountWrappers.push_back(wrapper);
    accountBody->add(wrapper);
  }
  sheet->onKey = [this](const QKeyEvent& e) { return onKey(e.key()); };
  sheet->onClosed = [this, sheet] { closed(sheet); };

  // The account in use is shown first, or the first enabled one when the current connection is not
  // among them.
  std::string first = menu_->enabled.front().ID;
  for (const agent::Connection& c : menu_->enabled) {
    if (c.ID == ui_.cfg.ConnectionID) first = c.ID;
  }
  showAccount(first);

  ui_.model->selected = true;
  ui_.model->icon = kit::icon("chevron-up");
  ui_.model->refresh();
  sheet->Show();
  sheet->setFocus();

  startLimits(false);
  // The thread only sleeps and posts; the work happens on the UI thread. Cancelling the context
  // ends the loop, which the join in closed() relies on.
  menu_->ticker = std::jthread([this, ctx = menu_->ctx, period = limitsPeriod, target = QPointer<kit::Sheet>(sheet)] {
    while (ctx.Sleep(period)) {
      QMetaObject::invokeMethod(
          this,
          [this, ctx, target] {
            // A tick can be queued before the menu closes and run after it, so it checks that its
            // own sheet is still open.
            if (ctx.Done() || !target || open() != target.data() || target->isClosing()) return;
            startLimits(true);
          },
          Qt::QueuedConnection);
    }
  });
}

void ModelControls::closed(kit::Sheet* sheet) {
  // A late close of an earlier sheet must not take down the state of the one open now.
  if (!menu_ || menu_->sheet != sheet) return;
  menu_->ctx.Cancel();
  menu_.reset();  // joins the ticker
  // A tooltip shown while the menu was open goes with it.
  if (ui_.window) {
    if (auto* tips = ui_.window->findChild<kit::TipLayer*>(QString(), Qt::FindDirectChildrenOnly)) tips->hide();
  }
  if (ui_.model) {
    ui_.model->selected = false;
    ui_.model->icon = kit::icon("chevron");
    ui_.model->refresh();
  }
}

void ModelControls::showAccount(const std::string& id) {
  if (!menu_) return;
  ModelMenuState& m = *menu_;
  const ModelMenu& lists = ui_.models->menu;
  // The model column is rebuilt for another account alone. Choosing a model within the same
  // account keeps the rows and the scroll position, and just moves the marks below.
  if (id != m.shown) {
    m.shown = id;
    // Setting the new body replaces these rows, so the pointers to them are dropped first.
    m.modelRows.clear();
    auto keys = m.accounts.find(id);
    if (keys != m.accounts.end() && !keys->second.empty()) {
      auto* body = new Box(true, 0);
      for (const std::string& key : keys->second) {
        const agent::ModelChoice& choice = lists.choices.at(key);
        auto* row = OptionRow(Q(choice.Name), Q(choice.ID), nullptr, [this, key] { tapModel(key); });
        m.modelRows.push_back(row);
        body->add(row);
      }
      m.modelBody->set(body);
    } else {
      auto it = lists.unavailable.find(id);
      const QString text = it != lists.unavailable.end() ? Q(it->second) : QString("No models selected in settings.");
      m.modelBody->set(new Padded(WrapText(text, 14, kit::Opaque(0x5C5C5C)), Insets{7, 7, 9, 9}));
    }
    m.modelScroll->relayout();
    m.modelScroll->setOffset(QPointF(0, 0));
  }
  refreshStrip();
  for (std::size_t i = 0; i < m.accountRows.size(); ++i) {
    kit::TapRow* row = m.accountRows[i];
    // A disabled account gets no mark, even when it is the one shown.
    const bool marked = !row->disabled && m.enabled[i].ID == m.shown;
    row->badge = marked ? kit::icon("check") : kit::blankIcon();
    row->selected = marked;
    row->refresh();
  }
  if (auto keys = m.accounts.find(m.shown); keys != m.accounts.end()) {
    for (std::size_t i = 0; i < m.modelRows.size() && i < keys->second.size(); ++i) {
      const bool marked = lists.choices.at(keys->second[i]).ID == ui_.cfg.Model;
      m.modelRows[i]->badge = marked ? kit::icon("check") : kit::blankIcon();
      m.modelRows[i]->selected = marked;
      m.modelRows[i]->refresh();
    }
  }
  rebuildReasoning();
  // Comes last, because it hands the sheet the row pointers rebuilt above.
  focusRows();
}

void ModelControls::refreshStrip() {
  if (!menu_) return;
  for (const agent::Connection& c : menu_->enabled) {
    if (c.ID != menu_->shown) continue;
    auto it = ui_.models->menu.unavailable.find(c.ID);
    const std::string failure = it == ui_.models->menu.unavailable.end() ? std::string() : it->second;
    // A new strip is made for each refresh. An account with no entry in limits gets a default one
    // here, as operator[] adds it.
    menu_->strip->set(new LimitStrip(menu_->limits[c.ID], c, failure));
  }
}

// Builds the third column anew. It uses menu_ unchecked, so the caller must have made sure a menu
// is open, as showAccount() does.
void ModelControls::rebuildReasoning() {
  ModelMenuState& m = *menu_;
  m.effortRows.clear();
  m.chips.clear();
  const agent::ModelChoice* current = CurrentChoice(ui_);
  const bool onAccount = m.shown == ui_.cfg.ConnectionID;
  // The slider is disabled when no model is chosen, when another account than the one in use is
  // shown, or when the model has no effort levels.
  const bool unavailable = current == nullptr || !onAccount || current->Efforts.empty();
  std::vector<std::string> levels;
  if (current && !current->Efforts.empty()) {
    levels = current->Efforts;
  } else {
    // Stands in for the missing levels so that the disabled slider still has steps and labels: the
    // known efforts from the third on.
    levels.assign(agent::kEffortOrder.begin() + 2, agent::kEffortOrder.end());
  }
  // An effort the model does not list leaves the slider at its lowest step; the configuration is
  // not changed by that.
  int step = 0;
  if (!unavailable) {
    auto it = std::ranges::find(levels, ui_.cfg.Effort);
    if (it != levels.end()) step = int(it - levels.begin());
  }

  auto* body = new Box(true, 0);
  m.title = new Label(unavailable ? "None" : Q(agent::EffortLabel(levels[step])),
                      unavailable ? kit::colorFaint : kit::colorAccent, 18, true, true);
  m.description = new Label(unavailable ? "No reasoning" : Q(std::string(agent::EffortAbout(levels[step]))),
                            unavailable ? kit::colorFaint : kit::colorMuted, 12, false, true);
  auto* texts = new Box(true, 3);
  texts->add(m.title);
  texts->add(m.description);
  body->add(new Padded(texts, Insets{10, 3, 6, 6}));

  m.slider = new StepSlider(int(levels.size()), step, unavailable, [this](int s) { effortChanged(s); });
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto* row = new kit::TapRow;
    row->style = kit::rowCompact;
    row->text = Q(agent::EffortLabel(levels[i]));
    row->size = 12;
    row->truncate = true;
    row->accent = !unavailable && int(i) == step;
    row->disabled = unavailable;
    StepSlider* slider = m.slider;
    // Goes through the slider, so a tap on a label glides, clamps and reports just as a drag does.
    // Tapping the current level reports nothing.
    row->onTap = [slider, i] { slider->set(int(i)); };
    row->refresh();
    m.effortRows.push_back(row);
  }
  body->add(new Padded(ReasoningLayout(m.slider, m.effortRows), Insets{14, 9, 5, 5}));
  if (current && onAccount && !current->ServiceTiers.empty()) body->add(speedChips(*current));
  m.reasoningBody->set(body);
}

void ModelControls::tapAccount(std::size_t i) {
  if (!menu_ || i >= menu_->enabled.size() || menu_->accountRows[i]->disabled) return;
  const std::string id = menu_->enabled[i].ID;
  auto keys = menu_->accounts.find(id);
  // An account without models is shown but not selected, so the configuration keeps its present
  // connection.
  if (keys == menu_->accounts.end() || keys->second.empty()) {
    showAccount(id);
    return;
  }
  // Keeps the current model if this account offers it too, and otherwise takes the account's
  // first. Coming from model B to an account listing A, B and C picks B.
  std::string pick = keys->second.front();
  for (const std::string& key : keys->second) {
    if (ui_.models->menu.choices.at(key).ID == ui_.cfg.Model) {
      pick = key;
      break;
    }
  }
  tapModel(pick);
}

void ModelControls::tapModel(const std::string& key) {
  if (!menu_ || (menu_->sheet && menu_->sheet->isClosing())) return;
  ui_.models->choose(key);
  // menu_ is tested again because choose() runs the selection in between. The account to show is
  // taken from the configuration, which that selection may have changed.
  if (menu_) showAccount(ui_.cfg.ConnectionID);
}

void ModelControls::effortChanged(int step) {
  // The slider belongs to the sheet and can still report while the sheet is closing; such a change
  // is ignored.
  if (!menu_ || (menu_->sheet && menu_->sheet->isClosing())) return;
  const agent::ModelChoice* current = CurrentChoice(ui_);
  if (current == nullptr || step < 0 || step >= int(current->Efforts.size())) return;
  // Set before SelectModel(), which takes the effort for the new configuration from ui_.cfg.
  ui_.cfg.Effort = current->Efforts[step];
  const agent::ModelChoice copy = *current;
  SelectModel(ui_, copy);
  // Updates the texts and accents in place. rebuildReasoning() would replace the slider from
  // within its own callback and cut off its glide.
  menu_->title->setText(Q(agent::EffortLabel(ui_.cfg.Effort)));
  menu_->description->setText(Q(std::string(agent::EffortAbout(ui_.cfg.Effort))));
  for (std::size_t i = 0; i < menu_->effortRows.size(); ++i) {
    menu_->effortRows[i]->accent = int(i) == step;
    menu_->effortRows[i]->refresh();
  }
}

void ModelControls::focusRows() {
  if (!menu_ || !menu_->sheet) return;
  ModelMenuState& m = *menu_;
  const std::vector<kit::TapRow*>& rows =
      m.column == 0 ? m.accountRows : m.column == 1 ? m.modelRows : m.effortRows;
  m.sheet->items = rows;
  // No row is highlighted until a key moves the selection.
  m.sheet->active = -1;
}

bool ModelControls::onKey(int key) {
  if (!menu_) return false;
  ModelMenuState& m = *menu_;
  // In the third column the slider has first call on Up, Down, Home and End. Tab, Left and Right
  // are declined by it and change the column below.
  if (m.column == 2 && m.slider && m.slider->key(key)) return true;
  switch (key) {
    // May leave the range; the remainder below wraps it. With 5 rows, -1 becomes (-1 + 5) % 5 = 4,
    // the last row.
    case Qt::Key_Up: --m.row; break;
    case Qt::Key_Down: ++m.row; break;
    case Qt::Key_Tab:
    case Qt::Key_Right:
      m.column = (m.column + 1) % 3;
      m.row = 0;
      break;
    case Qt::Key_Left:
      // Adding 2 modulo 3 is one step back without a negative value: column 0 goes to 2.
      m.column = (m.column + 2) % 3;
      m.row = 0;
      break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: {
      // The arrow keys have already applied the effort, so Enter and Space are taken but do
      // nothing here.
      if (m.column == 2) return true;
      const std::vector<kit::TapRow*>& rows = m.column == 0 ? m.accountRows : m.modelRows;
      if (rows.empty()) return true;
      const int n = int(rows.size());
      kit::TapRow* row = rows[std::size_t(((m.row % n) + n) % n)];
      if (!row->disabled && row->onTap) row->onTap();
      return true;
    }
    default: return false;
  }
  if (m.column == 2) {
    m.sheet->items = m.effortRows;
    m.sheet->active = -1;
    return true;
  }
  const std::vector<kit::TapRow*>& rows = m.column == 0 ? m.accountRows : m.modelRows;
  if (rows.empty()) return true;
  const int n = int(rows.size());
  // Stored wrapped, so the next Up or Down counts from the row that is highlighted.
  m.row = ((m.row % n) + n) % n;
  m.sheet->items = rows;
  m.sheet->highlight(m.row);
  kit::KineticScroll* scroll = m.column == 0 ? m.accountScroll : m.modelScroll;
  // Account rows sit inside fixed wrappers, so the wrapper is measured; model rows are measured
  // directly.
  QWidget* target = m.column == 0 ? m.accountWrappers[std::size_t(m.row)] : rows[std::size_t(m.row)];
  const QPoint at = target->mapTo(scroll->content(), QPoint(0, 0));
  const double top = at.y(), bottom = top + target->height();
  const double offset = scroll->offset().y(), view = scroll->viewport()->height();
  // Scrolls just far enough. A row from 240 to 288 in a view of 200 at offset 0 moves the offset
  // to 88; a row already in full view moves nothing.
  if (top < offset) {
    scroll->setOffset(QPointF(0, top));
  } else if (bottom > offset + view) {
    scroll->setOffset(QPointF(0, bottom - view));
  }
  return true;
}

QWidget* ModelControls::speedChips(const agent::ModelChoice& choice) {
  const agent::Config& cfg = ui_.cfg;
  std::string selected;
  const bool listed = std::ranges::any_of(choice.ServiceTiers,
                                          [&](const agent::ServiceTier& t) { return t.ID == cfg.ServiceTier; });
  // "default" counts only if the model names a default tier. Next comes the configured tier, if
  // the model lists it, and last the model's own default, which may be empty.
  if (cfg.ServiceTier == "default" && !choice.DefaultServiceTier.empty()) {
    selected = "default";
  } else if (listed) {
    selected = cfg.ServiceTier;
  } else {
    selected = choice.DefaultServiceTier;
  }
  std::vector<std::pair<QString, std::string>> chips;
  // "Standard" stores "default" for a model that names a default tier, and an empty tier for one
  // that does not.
  chips.emplace_back("Standard", choice.DefaultServiceTier.empty() ? std::string() : std::string("default"));
  for (const agent::ServiceTier& t : choice.ServiceTiers) chips.emplace_back(Q(t.Name), t.ID);

  auto* box = new Box(false, 4);
  // Shared, because a tapped chip has to update the accents of the whole row, including chips made
  // after it in this loop.
  auto rows = std::make_shared<std::vector<kit::TapRow*>>();
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const std::string tier = chips[i].second;
    auto* chip = new kit::TapRow;
    chip->style = kit::rowCompact;
    chip->text = chips[i].first;
    chip->size = 12;
    chip->alpha = 1;
    chip->accent = tier == selected || (tier == "default" && selected.empty());
    chip->onTap = [this, rows, i, tier, choice] {
      ui_.cfg.ServiceTier = tier;
      // The open chat keeps its own configuration, so the tier is written there too. current may
      // be unset or past the end of the list.
      if (ui_.current && *ui_.current < ui_.chats.size()) ui_.chats[*ui_.current].Config.ServiceTier = tier;
      for (std::size_t j = 0; j < rows->size(); ++j) {
        (*rows)[j]->accent = j == i;
        (*rows)[j]->refresh();
      }
      if (ui_.model) ui_.model->SetTrailing(Q(ModelTrailing(choice, ui_.cfg)));
      ui_.save();
    };
    chip->refresh();
    rows->push_back(chip);
    box->add(chip);
  }
  if (menu_) menu_->chips = *rows;
  auto* block = new Box(true, Pad());
  block->add(new Label("SPEED", kit::colorFaint, 11, true));
  block->add(box);
  return new Padded(block, Insets{0, 6, 9, 9});
}

// --- Approval -------------------------------------------------------------------------

std::string EffectiveApprovalMode(const DesktopUI& ui) {
  // Changes the answer, not the stored mode: with "auto" stored, a provider without it acts as
  // "approval", and going back to one that has it brings "auto" back.
  if (ui.approvalMode == "auto" && ui.cfg.Provider != "openai" && ui.cfg.Provider != "claudecode") return "approval";
  return ui.approvalMode;
}

void UpdateApprovalControl(DesktopUI& ui) {
  if (ModelControls* controls = ModelControlsOf(ui)) controls->updateApprovalControl();
}

void ModelControls::updateApprovalControl() {
  // Called before the null check, so it runs even when there is no approval control.
  ui_.phoneSettings();
  kit::TapRow* control = ui_.approvalControl;
  if (!control) return;
  const std::string mode = EffectiveApprovalMode(ui_);
  // Starts from the "approval" look; the branches below replace it for the other two modes, and
  // danger is set for "yolo" alone.
  control->icon = kit::icon("shield");
  control->danger = mode == "yolo";
  control->text = "Approval required";
  if (mode == "auto") {
    control->icon = kit::icon("shield-check");
    control->text = "Auto mode";
  } else if (mode == "yolo") {
    control->icon = kit::icon("bolt");
    control->text = "YOLO mode";
  }
  control->refresh();
  if (ui_.controls) {
    ui_.controls->updateGeometry();
    ui_.controls->update();
  }
}

void ModelControls::approvalMenu() {
  if (!ui_.window || !ui_.approvalControl) return;
  // Uses the mode in effect, so the check mark falls on an entry that is offered, even when the
  // stored "auto" does not apply.
  const std::string mode = EffectiveApprovalMode(ui_);
  const bool autoOffered = ui_.cfg.Provider == "openai" || ui_.cfg.Provider == "claudecode";
  std::vector<kit::MenuAction> actions;
  auto add = [&](const std::string& value, const char* label, const char* detail, const char* icon) {
    actions.push_back(kit::MenuAction{label, detail, kit::icon(icon), mode == value, false,
                                      [this, value] { setApprovalMode(value); }});
  };
  add("approval", "Approval required", "Ask before each command and edit", "shield");
  if (autoOffered) {
    add("auto", "Auto mode",
        ui_.cfg.Provider == "claudecode" ? "Claude Code runs what it judges safe"
                                         : "Codex's review approves safe actions, asks you for risky ones",
        "shield-check");
  }
  add("yolo", "YOLO mode", "Run commands and edits automatically", "bolt");
  kit::showMenu(ui_.window, ui_.approvalControl, actions);
}

void ModelControls::setApprovalMode(const std::string& mode) {
  platform::Devf("ui", "approval mode {}", mode);
  // Must come before the update, which reads the mode back from ui_.
  ui_.approvalMode = mode;
  updateApprovalControl();
  ui_.save();
}

void SelectModel(DesktopUI& ui, const agent::ModelChoice& choice) {
  // Switches the UI and the open chat to a model. The new configuration starts from the model's
  // connection, then takes over what should survive a switch: workspace, session, nearest effort
  // and, where possible, the service tier. The old one is copied first because ui.cfg is
  // overwritten before the end. It also serves to apply a changed effort to the same model.
  const agent::Config old = ui.cfg;
  const std::string display = choice.Display();
  platform::Devf("ui", "model {} ({})", choice.ID, display);

  agent::Config next = agent::ConfigOf(choice.Connection, old.Workspace);
  next.Model = choice.ID;
  next.ReasoningMode = choice.ReasoningMode;
  next.Effort = NearestModelEffort(old.Effort, choice);
  const bool listed = std::ranges::any_of(choice.ServiceTiers,
                                          [&](const agent::ServiceTier& t) { return t.ID == old.ServiceTier; });
  // Keeps "default" if the new model names a default tier, or a tier the model lists by the same
  // ID. A tier the model does not know is not carried over.
  if (old.ServiceTier == "default" && !choice.DefaultServiceTier.empty()) {
    next.ServiceTier = "default";
  } else if (listed) {
    next.ServiceTier = old.ServiceTier;
  }
  core::Json modelRouting, modelParameters;
  if (auto it = choice.Connection.ModelOptions.find(choice.ID); it != choice.Connection.ModelOptions.end()) {
    modelRouting = it->second.Provider;
    modelParameters = it->second.Parameters;
  }
  // The options of the single model win over those of its connection.
  next.Routing = Merged(choice.Connection.Routing, modelRouting);
  next.Parameters = Merged(choice.Connection.Parameters, modelParameters);
  next.Session = old.Session;
  next.SessionMark = old.SessionMark;
  next.RanWith = old.RanWith;
  // Filled when nothing is recorded yet, otherwise carried over as it is. Going from A to B to C
  // therefore still names A, not B. An empty provider or model gives nothing to record.
  if (!old.RanWith && !old.Provider.empty() && !old.Model.empty()) {
    next.RanWith = agent::RunIdentity{.Provider = old.Provider,
                                      .ConnectionID = old.ConnectionID,
                                      .AuthProfile = old.AuthProfile,
                                      .Model = old.Provider == "claudecode" ? std::string() : old.Model};
  }
  ui.cfg = next;

  QString text = QString::fromStdString(display);
  // Longer names are cut to 32 characters and an ellipsis; a name of exactly 32 stays whole.
  if (text.size() > 32) text = text.left(32) + QString::fromUtf8("\u2026");
  if (ui.model) ui.model->SetText(text);
  if (ui.current && *ui.current < ui.chats.size()) {
    // Chats hold their own copy of the configuration, so the open one is updated along with
    // ui.cfg.
    ui.chats[*ui.current].Config = next;
    ui.phoneMeta(ui.chats[*ui.current].ID);
  }
  ui.phoneSettings();
  if (ui.model) ui.model->SetTrailing(QString::fromStdString(ModelTrailing(choice, next)));
  UpdateApprovalControl(ui);
  // The new text can change the button's width, so the layout around it is told to measure again.
  if (ui.model && ui.model->parentWidget()) ui.model->parentWidget()->updateGeometry();
  ui.updateHeader();
  ui.save();
}

// Finds the listed choice that matches both connection and model of ui.cfg and puts it through
// SelectModel(), which refreshes the controls. The model ID alone would not do, as two accounts
// can offer the same one.
void ShowChatModel(DesktopUI& ui) {
  if (!ui.models) return;
  for (const auto& [key, choice] : ui.models->menu.choices) {
    if (choice.Connection.ID == ui.cfg.ConnectionID && choice.ID == ui.cfg.Model) {
      ui.models->menu.select = key;
      const agent::ModelChoice copy = choice;
      SelectModel(ui, copy);
      return;
    }
  }
  // No match: the list is loaded again, unless a load is already under way.
  if (!ui.modelsLoading) ui.models->refresh();
}

}  // namespace corvel::ui
