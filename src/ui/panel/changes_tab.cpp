// The "Changes" tab: the project's unstaged or staged Git changes in the
// diff view, loaded when the tab is made, on "Refresh" and when the view
// picker changes. Only the latest load's result is shown.
#include <QPointer>
#include <memory>

#include "agent/workspace_diff.h"
#include "ui/chat/tool_row.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/panel/diff_view.h"
#include "ui/panel/panel.h"
#include "ui/panel/panel_widgets.h"
#include "ui/shell/tasks.h"
#include "ui/shell/desktop.h"

namespace corvel::ui {

namespace {

// One load's outcome, prepared off the UI thread.
struct Loaded {
  // Starts as a failure with an empty message and stays so when the diff is blank, so `empty` must
  // be tested before `diff`.
  core::Result<ParsedDiff> diff = core::Failure("");
  bool empty = false;
  std::pair<int, int> stat;
};

// Widgets are read and changed only in load and show; the work between them runs on copies of the
// folder and the choice.
class ChangesView : public Border {
 public:
  ChangesView(std::string folder, core::Context ctx, QWidget* toolbar, kit::Picker* picker, Line* count,
              kit::TapRow* refresh, Slot* body)
      : Border(toolbar, nullptr, nullptr, nullptr, body),
        folder_(std::move(folder)),
        picker_(picker),
        count_(count),
        refresh_(refresh),
        body_(body),
        tasks_(this, ctx) {}

  // Loads the picked view; a load still running is stopped and its result
  // dropped.
  void load() {
    const bool staged = picker_->Selected == "Staged";
    // Refresh stays disabled until show enables it. The cancel must come before the new run, or it
    // would stop that one too.
    refresh_->Disable();
    tasks_.cancel();
    tasks_.run<Loaded>(
        [staged, folder = folder_](const core::Context& ctx) {
          Loaded out;
          auto text = agent::WorkspaceDiff(ctx, folder, staged);
          if (!text) {
            out.diff = std::unexpected(text.error());
            return out;
          }
          // The counts and the blank test come before the parse, which takes the text over by
          // move. Text of nothing but blanks and line ends counts as no changes.
          out.stat = DiffStat(*text);
          out.empty = text->find_first_not_of(" \t\r\n") == std::string::npos;
          if (!out.empty) out.diff = ParseDiffView(std::move(*text));
          return out;
        },
        [this](Loaded got) { show(std::move(got)); });
  }
  const Tasks& tasks() const { return tasks_; }

 private:
  void show(Loaded got) {
    refresh_->Enable();
    // Three added and one removed line show as "+3  −1". After a failed load the counts are still
    // zero, so it reads "+0  −0" above the error text.
    count_->setText(QString::fromUtf8("+%1  −%2").arg(got.stat.first).arg(got.stat.second));
    auto label = [](const QString& text) {
      return new Padded(Wrapped(text, 14, kit::colorText), Insets{20, 20, 18, 18});
    };
    if (got.empty) {
      body_->set(label("No changes in this view."));
    } else if (!got.diff) {
      body_->set(label(QString::fromStdString(got.diff.error().Message())));
    } else {
      body_->set(NewDiffView(std::move(*got.diff)));
    }
  }

  std::string folder_;
  kit::Picker* picker_;
  Line* count_;
  kit::TapRow* refresh_;
  Slot* body_;
  Tasks tasks_;
};

}  // namespace

PanelTabPtr ChangesTab(DesktopUI& ui, const std::string& folder) {
  // The tab has a context of its own, so its cancel hook ends this tab's loads and not other work
  // under the UI's context.
  core::Context ctx = ui.ctx.WithCancel();
  auto* refresh = new kit::TapRow;
  refresh->style = kit::rowSecondary;
  refresh->size = 13;
  refresh->text = "Refresh";
  refresh->center = true;
  refresh->refresh();
  auto* count = new Line("", kit::Opaque(0x8C8C8C), 12);
  auto* body = new Slot(new Padded(Wrapped(QString::fromUtf8("Loading changes…"), 14, kit::colorText),
                                   Insets{20, 20, 18, 18}));
  // The picker's callback needs the view, but the view's constructor needs the picker, so the
  // callback gets a holder that is filled once the view exists. The QPointer turns null when the
  // view is destroyed, and a later choice then does nothing.
  auto holder = std::make_shared<QPointer<ChangesView>>();
  auto* picker = new kit::Picker(ui.window, "Changes", kit::rowCompact, [holder](const QString&) {
    if (*holder) (*holder)->load();
  });
  picker->Options = {"Unstaged", "Staged"};
  picker->Selected = "Unstaged";
  picker->refresh();
  auto* toolbar = new Padded(new Border(nullptr, nullptr, new Center(picker->row()), new Center(refresh),
                                        new Center(count)),
                             Insets{10, 10, 12, 12});
  auto* view = new ChangesView(folder, ctx, toolbar, picker, count, refresh, body);
  *holder = view;
  refresh->onTap = [view] { view->load(); };
  // Needs the picker's "Unstaged" choice, set above. The "Loading changes…" text stays until this
  // first load ends; later loads leave the previous diff up while they run.
  view->load();

  auto tab = std::make_shared<PanelTab>();
  tab->kind = "changes";
  tab->title = "Changes";
  tab->icon = ToolGlyph("edit_file");
  tab->cancel = [ctx] { ctx.Cancel(); };
  tab->workspace = folder;
  tab->content = view;
  return tab;
}

}  // namespace corvel::ui
