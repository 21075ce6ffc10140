// The "Changes" tab: the project's unstaged or staged Git changes in the
// diff view, loaded when the tab is made, on "Refresh" and when the view
// picker changes. Only the latest load's result is shown.
#include <QPointer>
#include <list>
#include <memory>
#include <thread>

#include "agent/workspace_diff.h"
#include "ui/chat/tool_row.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/panel/diff_view.h"
#include "ui/panel/panel.h"
#include "ui/panel/panel_widgets.h"
#include "ui/shell/desktop.h"

namespace corvel::ui {

namespace {

class ChangesView : public Border {
 public:
  ChangesView(DesktopUI& ui, std::string folder, core::Context ctx, QWidget* toolbar, kit::Picker* picker,
              Line* count, kit::TapRow* refresh, Slot* body)
      : Border(toolbar, nullptr, nullptr, nullptr, body),
        folder_(std::move(folder)),
        ctx_(std::move(ctx)),
        picker_(picker),
        count_(count),
        refresh_(refresh),
        body_(body) {
    (void)ui;
  }
  ~ChangesView() override {
    ctx_.Cancel();
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  void load() {
    const int n = ++loads_;
    const bool staged = picker_->Selected == "Staged";
    refresh_->Disable();
    QPointer<ChangesView> self(this);
    workers_.emplace_back([self, n, staged, ctx = ctx_, folder = folder_] {
      auto diff = std::make_shared<core::Result<std::string>>(agent::WorkspaceDiff(ctx, folder, staged));
      if (ctx.Done()) return;
      QMetaObject::invokeMethod(
          self.data(),
          [self, n, ctx, diff] {
            if (!self || ctx.Done() || n != self->loads_) return;
            self->show(*diff);
          },
          Qt::QueuedConnection);
    });
  }

 private:
  void show(const core::Result<std::string>& diff) {
    refresh_->Enable();
    auto [added, removed] = DiffStat(diff ? *diff : std::string());
    count_->setText(QString::fromUtf8("+%1  −%2").arg(added).arg(removed));
    auto label = [](const QString& text) {
      return new Padded(Wrapped(text, 14, kit::colorText), Insets{20, 20, 18, 18});
    };
    if (!diff) {
      body_->set(label(QString::fromStdString(diff.error().Message())));
    } else if (QString::fromStdString(*diff).trimmed().isEmpty()) {
      body_->set(label("No changes in this view."));
    } else {
      body_->set(NewDiffView(*diff));
    }
  }

  std::string folder_;
  core::Context ctx_;
  kit::Picker* picker_;
  Line* count_;
  kit::TapRow* refresh_;
  Slot* body_;
  int loads_ = 0;
  std::list<std::jthread> workers_;
};

}  // namespace

PanelTabPtr ChangesTab(DesktopUI& ui, const std::string& folder) {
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
  auto* view = new ChangesView(ui, folder, ctx, toolbar, picker, count, refresh, body);
  *holder = view;
  refresh->onTap = [view] { view->load(); };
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
