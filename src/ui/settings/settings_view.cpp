/*
 * Keeps the settings screen as a stack of frames shown in place of the chat. The constructor
 * builds it hidden in the desktop's slots, `openOn` swaps the chat out, and `showNow` replaces the
 * stack with a section page over which editors are pushed. Steps the user takes go through
 * `confirmLeave`, which runs them or hands them to a page's guard; `showNow`, `closeNow` and
 * `drop` ask nobody. Code that changes the stack calls `present` to show the new top, unless the
 * screen closes. Slow work goes through `startTask`, and the destructor waits for it.
 */
#include "ui/settings/settings_view.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>

#include "agent/app.h"
#include "agent/openai_auth.h"
#include "browser/engine.h"
#include "computeruse/session.h"
#include "platform/devlog.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/settings/pages.h"
#include "ui/settings/page_kit.h"
#include "ui/settings/widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/layout.h"
#include "ui/shell/modal.h"

namespace corvel::ui {

namespace {

// Adds `child` over the other children of a shell slot.
void AddToSlot(QWidget* slot, QWidget* child) {
  if (auto* stack = qobject_cast<Stack*>(slot)) {
    stack->add(child);
  } else if (slot) {
    child->setParent(slot);
  }
}

}  // namespace

// The names are also the keys of `rows` and `pages`, so a renamed section needs the same new name
// where its page builder is registered; otherwise it gets General's page.
const std::vector<SettingsSection>& settingsSections() {
  static const std::vector<SettingsSection> sections = {
      {"General", "sliders"}, {"Connections", "plug"}, {"Instructions", "document"},
      {"Phone remote", "phone"}, {"Updates", "arrow-turn"},
  };
  return sections;
}

SettingsView::SettingsView(DesktopUI& ui) : QObject(&ui), ui(ui) {
  setObjectName("settingsView");
  // Side column.
  auto* sideBox = new Box(true, Pad());
  sideBox->add(kit::IconRow(kit::rowList, 14, "Back to corvel", kit::icon("chevron-left"), [this] { close(); }));
  sideBox->add(new Padded(new Label("Settings", kit::Opaque(0x5C5C5C), 13), Insets{14, 6, 12, 0}));
  auto* sectionBox = new Box(true, 1);
  for (const SettingsSection& s : settingsSections()) {
    const std::string name = s.name;
    kit::TapRow* row = kit::IconRow(kit::rowList, 14, QString::fromUtf8(s.name), kit::icon(s.icon), [this, name] { show(name); });
    rows[name] = row;
    sectionBox->add(row);
  }
  sideBox->add(sectionBox);
  side = new Stack({new Rect(kit::colorSidebar), new Padded(sideBox, Insets{Pad(), Pad(), Pad(), Pad()})});
  side->hide();
  AddToSlot(ui.sidebar, side);

  // Page area.
  column_ = new Deck;
  scroll = new kit::KineticScroll(new Column(column_, 760, 28), kit::ScrollDirection::Vertical);
  barRow_ = new Deck;
  auto* rule = new Rect(kit::Opaque(0x1E1E1E));
  rule->minimum = QSizeF(0, 1);
  auto* barBox = new Box(true, Pad());
  barBox->add(rule);
  barBox->add(new Column(barRow_, 760, 12));
  bar = new Padded(barBox, Insets{Pad(), Pad(), Pad(), Pad()});
  bar->hide();
  view = new Stack({new Rect(kit::colorBackground), new Border(nullptr, bar, nullptr, nullptr, scroll)});
  view->hide();
  AddToSlot(ui.prefs, view);

  pages["Connections"] = [this] { return connectionSettings(*this); };
  pages["Instructions"] = [this] { return instructionSettings(*this); };
  pages["General"] = [this] { return generalSettings(*this); };
  // Pages with a title alone. Builders are looked up when a section is shown, so one assigned
  // later, as `InstallSettings` does for Updates, replaces these. Capturing the bare pointer works
  // because the names are string literals.
  for (const char* name : {"Phone remote", "Updates"}) {
    pages[name] = [this, name] { return pageTitle(*this, name, "", nullptr); };
  }
  openFile = openWithSystem;
  disconnect = [&app = ui.backend](const core::Context& ctx, const std::string& profile) {
    return app.DisconnectOpenAI(ctx, profile);
  };
  beginSignIn = [&app = ui.backend](const core::Context& ctx, const std::string& profile) {
    return app.BeginOpenAI(ctx, profile);
  };
  accountEmail = [&app = ui.backend](const std::string& profile) -> core::Result<std::string> {
    auto auth = app.GetOpenAI(profile);
    if (!auth) return core::Unexpected(auth.error());
    std::lock_guard lock((*auth)->Mu);
    return (*auth)->Account.Email;
  };
  clearBrowserData = [this](std::function<void(core::Status)> done) {
    QPointer<SettingsView> self(this);
    // The agents' browser, when one runs, is closed before its profile goes;
    // with none running, clearing removes the profile folder.
    std::shared_ptr<browser::Engine> engine = this->ui.browser;
    // The worker holds its own share of the engine, so the engine outlives a change of
    // `ui.browser`. The outcome is posted to the view's thread; a call still queued when the view
    // is destroyed is dropped, and `done` then does not run.
    startTask([self, engine, done = std::move(done)] {
      core::Status result = browser::ClearData(engine);
      if (self) QMetaObject::invokeMethod(self.data(), [done, result] { done(result); }, Qt::QueuedConnection);
    });
  };
  // The screen is chosen and forgotten through the desktop's one sharing
  // session, the one the chats' computer-use tools act through.
  chooseComputerScreen = [this](std::function<void(core::Status)> done) {
    this->ui.chooseComputerScreen([done = std::move(done)](std::optional<core::Error> err) {
      core::Status result;
      if (err) result = core::Unexpected(*err);
      done(result);
    });
  };
  forgetComputerScreen = [this] { return this->ui.forgetComputerScreen(); };
  qApp->installEventFilter(this);
}

// Joining blocks the thread that destroys the view, so a task must not wait for that thread;
// results are posted with a queued call instead.
SettingsView::~SettingsView() {
  if (qApp) qApp->removeEventFilter(this);
  tasks_.clear();  // joins; their contexts end with the desktop's
}

void SettingsView::startTask(std::function<void()> work) {
  // Finished tasks are removed at the next start, so the list does not keep growing. Joining them
  // is brief, because the flag is set after `work` has returned.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([work = std::move(work), done] {
    work();
    *done = true;
  });
  tasks_.push_back(Task{std::move(done), std::move(thread)});
}

SettingsView* SettingsOf(const DesktopUI& ui) {
  return ui.findChild<SettingsView*>("settingsView", Qt::FindDirectChildrenOnly);
}

void OpenSettings(DesktopUI& ui, const std::string& section) {
  if (SettingsView* view = SettingsOf(ui)) view->openOn(section);
}

void SettingsView::openOn(const std::string& name) {
  const std::string target = name.empty() ? section : name;
  // The shell hides the settings slot itself when it leaves for a chat.
  if (open && ui.prefs && ui.prefs->isHidden()) closeNow();
  if (!open) {
    platform::Devf("ui", "settings opened");
    open = true;
    ui.clearSelection();
    // Noted before the button is hidden below, so `closeNow` brings it back only if it was there.
    panelOn = ui.panelToggle && !ui.panelToggle->isHidden();
    if (ui.panelToggle) ui.panelToggle->hide();
    if (ui.split) ui.split->hide();
    if (ui.prefs) ui.prefs->show();
    side->show();
    view->show();
    ui.updateHeader();
    // The composer is out of sight: what the user types is not for it.
    if (ui.prompt && ui.prompt->hasFocus()) ui.prompt->clearFocus();
  }
  confirmLeave(0, [this, target] { showNow(target); });
}

void SettingsView::show(const std::string& name) {
  confirmLeave(0, [this, name] { showNow(name); });
}

// Empties the stack from the top down, running the leave callbacks, then builds the section's page
// anew so that it shows the present data. An unknown name is still kept in `section`, but marks no
// row.
void SettingsView::showNow(const std::string& name) {
  while (!frames.empty()) drop();
  section = name;
  for (auto& [rowName, row] : rows) {
    row->selected = rowName == name;
    row->refresh();
  }
  auto builder = pages.find(name);
  if (builder == pages.end()) builder = pages.find("General");
  SettingsFrame frame;
  frame.content = builder->second();
  frames.push_back(std::move(frame));
  present();
}

void SettingsView::close() {
  if (!open) return;
  confirmLeave(0, [this] { closeNow(); });
}

void SettingsView::closeNow() {
  while (!frames.empty()) drop();
  open = false;
  side->hide();
  view->hide();
  if (ui.prefs) ui.prefs->hide();
  if (ui.split) ui.split->show();
  if (ui.panelToggle && panelOn) ui.panelToggle->show();
  ui.updateHeader();
  if (ui.prompt) ui.prompt->setFocus();
}

void SettingsView::back() {
  if (frames.size() > 1) {
    // Asks only the top page: with 3 frames `lowest` is 2, so the guard of the page at index 1 is
    // left alone, as that page stays.
    confirmLeave(frames.size() - 1, [this] {
      drop();
      present();
    });
  } else if (open) {
    confirmLeave(0, [this] { closeNow(); });
  }
}

// Searches from the top frame down to `lowest` and gives the step to the first guard found; guards
// below it are not asked. The guard may run the step at once, later or not at all, so a caller
// must not rely on it having run when this returns.
void SettingsView::confirmLeave(std::size_t lowest, std::function<void()> step) {
  for (std::size_t i = frames.size(); i-- > lowest;) {
    if (frames[i].beforeLeave) {
      // Copied out first: the step may drop the frame, which would destroy the function while it
      // runs.
      auto guard = frames[i].beforeLeave;
      guard(std::move(step));
      return;
    }
  }
  step();
}

// Clearing both callbacks lets the saved page leave without a question and without its leave
// callback. From an editor directly over the section page, the section is rebuilt to show the
// change; with 3 frames the page below comes back as it was, its unsaved edits included.
void SettingsView::done() {
  if (frames.size() > 1) {
    frames.back().leave = nullptr;
    frames.back().beforeLeave = nullptr;
  }
  if (frames.size() == 2) {
    confirmLeave(0, [this] { showNow(section); });
  } else {
    back();
  }
}

void SettingsView::present() {
  if (frames.empty()) return;
  SettingsFrame& top = frames.back();
  column_->show(top.content);
  // The row of buttons is made once and kept in the frame, so a page that returns to the top shows
  // the same row. A page without actions keeps a null row and hides the bar.
  if (!top.bar && !top.actions.empty()) {
    top.bar = new ActionRow(top.actions, 8);
  }
  barRow_->show(top.bar);
  bar->setVisible(!top.actions.empty());
  scroll->relayout();
  scroll->setOffset(QPointF(0, 0));
  view->update();
}

void SettingsView::push(SettingsFrame frame) {
  frames.push_back(std::move(frame));
  present();
}

QWidget* SettingsView::shownContent() const { return frames.empty() ? nullptr : frames.back().content; }

void SettingsView::drop() {
  if (frames.empty()) return;
  // The frame is off the stack before its leave callback runs, so the callback sees the stack
  // without it.
  SettingsFrame top = std::move(frames.back());
  frames.pop_back();
  if (top.leave) top.leave();
  column_->drop(top.content);
  if (top.bar) {
    barRow_->drop(top.bar);
  } else {
    for (QWidget* a : top.actions) a->deleteLater();
  }
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
  if (!open || event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Escape || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w || w->window() != ui.window) return false;
  // A sheet over the window takes its own Escape.
  for (QWidget* p = w; p; p = p->parentWidget()) {
    if (auto* sheet = qobject_cast<kit::Sheet*>(p); sheet && sheet->isOpen()) return false;
  }
  // The focus can be outside a sheet that is open, so the walk over the parents alone would miss
  // it.
  for (auto* sheet : ui.window->findChildren<kit::Sheet*>()) {
    if (sheet->isOpen()) return false;
  }
  back();
  return true;
}

QWidget* pageTitle(SettingsView& view, const QString& title, const QString& backLabel, QWidget* trailing) {
  auto* head = new Border(nullptr, nullptr, nullptr, trailing, new Label(title, kit::colorText, 26));
  if (backLabel.isEmpty()) return new Padded(head, Insets{8, 14, 0, 0});
  auto* back = new kit::TapRow;
  back->style = kit::rowCompact;
  back->text = backLabel;
  back->size = 13;
  back->icon = kit::icon("chevron-left");
  back->onTap = [&view] { view.back(); };
  back->refresh();
  auto* backRow = new Box(false, 0);
  backRow->add(back);
  backRow->addSpacer();
  auto* box = new Box(true, Pad());
  box->add(backRow);
  box->add(new Padded(head, Insets{4, 14, 0, 0}));
  return box;
}

}  // namespace corvel::ui
