// The task list tab: the chat's TODO list with a done count, a progress
// bar, a mark and a running time per task, the chat's background commands
// with "Stop", and the context status at the bottom.
#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>
#include <cmath>
#include <map>

#include "agent/background_tasks.h"
#include "agent/context_budget.h"
#include "ui/chat/composer.h"
#include "ui/chat/context_ring.h"
#include "ui/chat/live_turn.h"
#include "ui/chat/transcript.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/tap_row.h"
#include "ui/panel/panel.h"
#include "ui/panel/panel_widgets.h"
#include "ui/shell/desktop.h"
#include "ui/shell/runs.h"

namespace corvel::ui {

namespace {

// A task's status mark, 20 x 20: an amber ring with a check when done, a
// turning arc with a dot while in progress (still unless `live` holds), a
// grey ring otherwise.
class TaskMark : public kit::Widget {
 public:
  TaskMark(std::string status, std::function<bool()> live) : status_(std::move(status)), live_(std::move(live)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSizeF minSize() const override { return {20, 20}; }
  const std::string& status() const { return status_; }
  // Degrees the arc is turned now.
  double angle() const {
    if (status_ != "in_progress" || !live_ || !live_()) return 0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The angle comes from the clock, not from a counter, so marks turn in step and a late repaint
    // does not slow them. One turn takes 1.1 seconds: 275000000 ns into it gives 90 degrees.
    return double(ns % 1100000000LL) / 1100000000.0 * 360.0;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The art's 120 x 120 drawing space.
    p.scale(width() / 120.0, height() / 120.0);
    if (status_ == "completed") {
      p.setPen(QPen(kit::colorAccent.q(), 12));
      p.drawEllipse(QPointF(60, 60), 46, 46);
      QPainterPath check;
      check.moveTo(38, 62);
      check.lineTo(53, 76);
      check.lineTo(82, 45);
      p.setPen(QPen(kit::colorAccent.q(), 12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawPath(check);
    } else if (status_ == "in_progress") {
      // Rotates about the centre of the drawing space instead of its corner. The dot below is
      // drawn under the same rotation and so stays in the arc's gap.
      p.translate(60, 60);
      p.rotate(angle());
      p.translate(-60, -60);
      QPainterPath arc;
      // This must be the arc's own starting point, or arcTo would draw a line to it first: 60 + 46
      // cos 40° is 95.24 and 60 - 46 sin 40° is 30.43.
      arc.moveTo(95.24, 30.43);
      // Clockwise on screen, the long way round to (67.99, 14.70), radius
      // 46: from 40 degrees to 80 degrees (counter-clockwise from three
      // o'clock), leaving the gap where the dot sits.
      arc.arcTo(QRectF(14, 14, 92, 92), 40, -320);
      p.setPen(QPen(kit::colorAccent.q(), 12, Qt::SolidLine, Qt::RoundCap));
      p.drawPath(arc);
      p.setPen(Qt::NoPen);
      p.setBrush(kit::colorText.q());
      p.drawEllipse(QPointF(83, 20.2), 6, 6);
    } else {
      // A status other than the two above ends here, whatever its text.
      p.setPen(QPen(kit::Opaque(0x3A3A3A).q(), 12));
      p.drawEllipse(QPointF(60, 60), 46, 46);
    }
  }

 private:
  std::string status_;
  std::function<bool()> live_;
};

// The bar: a 3-unit track with the done share filled.
class Progress : public kit::Widget {
 public:
  // The share is expected between 0 and 1 and is not clamped; at 0 only the track is drawn, and
  // 0.4 of a 200-unit bar fills 80.
  explicit Progress(float share) : share_(share) {}
  QSizeF minSize() const override { return {40, 3}; }
  float share() const { return share_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kit::Opaque(0x2A2A2A).q());
    p.drawRoundedRect(QRectF(0, 0, width(), 3), 1.5, 1.5);
    p.setBrush(kit::colorAccent.q());
    if (share_ > 0) p.drawRoundedRect(QRectF(0, 0, width() * share_, 3), 1.5, 1.5);
  }

 private:
  float share_;
};

}  // namespace

// The tab's page: the list above the context status.
class TodoPage : public Border {
 public:
  // `view` and `context` are the lists inside `centre` and `bottom`, kept here so that they can be
  // cleared and refilled without rebuilding the page. The desktop is held by reference and must
  // outlive the page.
  TodoPage(DesktopUI& ui, std::string chat, RowList* view, RowList* context, QWidget* centre, QWidget* bottom)
      : Border(nullptr, bottom, nullptr, nullptr, centre), ui(ui), chat(std::move(chat)), view(view), context(context) {
    spin.setInterval(30);
    QObject::connect(&spin, &QTimer::timeout, this, [this] {
      for (TaskMark* m : marks) {
        // The tick only asks for a repaint, which reads the new angle itself. While the page is
        // out of sight or the chat is idle, the ticks paint nothing.
        if (m->status() == "in_progress" && live()) m->update();
      }
    });
  }
  // Whether in-progress marks turn now.
  bool live() const {
    // A panel without an owner compares unequal to any chat, so it stops here. The remaining
    // checks require the panel to be at least partly open, this page to be in its active tab and
    // the chat to have a run.
    ToolPanel* panel = ui.toolPanel;
    if (!panel || panel->owner != chat || panel->shown <= 0) return false;
    if (panel->active < 0 || panel->active >= int(panel->tabs.size())) return false;
    if (panel->tabs[std::size_t(panel->active)]->content != this) return false;
    SavedChat* saved = ui.runs ? ui.runs->savedChat(chat) : nullptr;
    auto c = saved ? ui.runs->conversation(*saved) : nullptr;
    return c && c->run;
  }

  DesktopUI& ui;
  std::string chat;
  RowList* view;
  RowList* context;
  // The status text last laid out, compared by RefreshStatus to avoid rebuilding the same lines
  // every second.
  QString contextText;
  // Time labels by task ID. These and the marks are plain pointers to widgets in `view`, so both
  // containers must be emptied whenever the list is cleared.
  std::map<std::string, Line*> times;
  std::vector<TaskMark*> marks;
  QTimer spin;
};

QString TaskElapsed(const agent::TodoItem& task, std::chrono::system_clock::time_point now) {
  if (!task.StartedAt) return {};
  // A finished task's time stands still at its completion; a running one is measured up to `now`.
  const auto end = task.CompletedAt.value_or(now);
  long long s = std::chrono::duration_cast<std::chrono::seconds>(end - *task.StartedAt).count();
  // A system clock that was set back could otherwise give a negative time.
  if (s < 0) s = 0;
  // 3725 seconds read "1 h 02 min", dropping the 5 seconds, while 125 seconds read "2 min 05 s".
  if (s >= 3600) return QString::asprintf("%lld h %02lld min", s / 3600, (s % 3600) / 60);
  return QString::asprintf("%lld min %02lld s", s / 60, s % 60);
}

std::string ShortDuration(long long seconds) {
  // 3605 seconds split into 1, 0 and 5. The zero minutes are still written after an hour, giving
  // "1h0m5s".
  const long long h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(s) + "s";
  return std::to_string(s) + "s";
}

PanelTabPtr TodoTab(DesktopUI& ui, const std::string& chatID) {
  const float pad = kit::Theme::Get().Size("padding");
  auto* view = new RowList(true, pad);
  auto* context = new RowList(true, pad);
  auto* scroll = PanelScroll(new Padded(view, Insets{16, 18, 18, 18}), kit::ScrollDirection::Vertical);
  auto* page = new TodoPage(ui, chatID, view, context, scroll, new Padded(context, Insets{12, 14, 18, 18}));
  auto tab = std::make_shared<PanelTab>();
  tab->kind = "todo";
  tab->title = "Tasks";
  tab->icon = kit::icon("check");
  tab->content = page;
  // The guarded pointer turns null when the page is destroyed, so the tab may outlive it and the
  // hook then does nothing.
  tab->adopted = [page = QPointer<TodoPage>(page)](const std::string& chat) {
    if (page) page->chat = chat;
  };
  return tab;
}

namespace {

// Shared by tasks and background commands, so that their marks, texts and right-hand columns line
// up.
QWidget* TaskRow(QWidget* mark, QWidget* text, QWidget* right) {
  auto* markColumn = new Box(true, 0);
  markColumn->add(mark);
  return new Padded(new Border(nullptr, nullptr, new Padded(markColumn, Insets{0, 0, 0, 12}),
                               new Padded(right, Insets{0, 0, 8, 0}), new Padded(text, Insets{1, 0, 0, 0})),
                    Insets{7, 7, 0, 0});
}

void AddBackground(TodoPage& page, const std::shared_ptr<Conversation>& chat) {
  if (!chat || !chat->tasks) return;
  std::vector<agent::BackgroundTaskInfo> tasks = chat->tasks->Snapshot();
  if (tasks.empty()) return;
  page.view->add(new Padded(new Line("Background", kit::colorText, 16, true), Insets{22, 6, 0, 0}));
  // The Stop buttons hold the task registry weakly: they do not keep it alive, and a tap after it
  // is gone does nothing.
  std::weak_ptr<agent::BackgroundTasks> owner = chat->tasks;
  // Walks backwards, so the last command of the snapshot is listed first.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    const agent::BackgroundTaskInfo& t = *it;
    std::string status;
    QString text;
    if (t.Running) {
      status = "in_progress";
      text = "Running since " + QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(t.Started)).toString("HH:mm");
    } else if (t.Stopped) {
      status = "pending";
      text = "Stopped";
    } else if (t.ExitCode != 0) {
      status = "pending";
      text = QString("Failed with code %1").arg(t.ExitCode);
    } else {
      status = "completed";
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.Ended - t.Started).count();
      // Adding 500 rounds to the nearest second: 1499 ms read "1s" and 1500 ms read "2s".
      text = QString::fromStdString("Done in " + ShortDuration((ms + 500) / 1000));
    }
    // The arc of a running command stands still, and the mark is not added to page.marks, so the
    // spin timer leaves it alone.
    auto* mark = new TaskMark(status, [] { return false; });
    auto* texts = new Box(true, 2);
    texts->add(Wrapped(QString::fromStdString("$ " + t.Command), 13, kit::colorText));
    texts->add(new Line(text, kit::Opaque(0x8C8C8C), 11.5f));
    QWidget* right = nullptr;
    if (t.Running) {
      // The ID is copied because `t` refers into a vector that ends with this function.
      auto* stop = kit::IconRow(kit::rowCompact, 13, "Stop", kit::icon("stop"), [owner, id = t.ID] {
        if (auto tasks = owner.lock()) tasks->Stop(id);
      });
      right = new Center(stop);
    } else {
      // An invisible filler, as TaskRow wraps whatever it is given for the right column.
      auto* gap = new Rect(kit::kTransparent);
      right = gap;
    }
    page.view->add(TaskRow(mark, texts, right));
  }
}

void RefreshStatus(DesktopUI& ui, TodoPage& page) {
  const auto now = std::chrono::system_clock::now();
  if (auto chat = ChatOf(ui, page.chat); chat && chat->todo) {
    for (const agent::TodoItem& task : chat->todo->Snapshot()) {
      auto it = page.times.find(task.ID);
      // A task added since the last rebuild has no label yet and is skipped.
      if (it != page.times.end()) it->second->setText(TaskElapsed(task, now));
    }
  }
  agent::Config cfg = ui.cfg;
  std::string mark;
  if (auto chat = ChatOf(ui, page.chat)) {
    // The chat's own configuration replaces the global one. Using ui.runs unchecked is fine here,
    // since ChatOf gives null without it.
    if (SavedChat* saved = ui.runs->savedChat(page.chat)) cfg = saved->Config;
    if (ChatView* cv = ChatView::of(ui); cv && chat->run) {
      if (auto turn = cv->turnOf(*chat)) mark = turn->mark;
    }
  }
  // Both stay 0 when there is no composer or it has no ring.
  long long used = 0, window = 0;
  if (Composer* composer = ComposerOf(ui); composer && composer->ring) {
    used = composer->ring->used();
    window = composer->ring->window();
  }
  const QString text = QString::fromStdString(agent::TaskContextText(used, window, ui.classicCompaction, mark, cfg));
  if (text == page.contextText) return;
  page.contextText = text;
  page.context->clear();
  auto* line = new Rect(kit::Opaque(0x1E1E1E));
  line->minimum = {0, 1};
  page.context->add(line);
  // Each line of the text becomes its own wrapping widget.
  for (const QString& part : text.split('\n')) page.context->add(Wrapped(part, 12, kit::Opaque(0x8C8C8C)));
  page.context->relayout();
}

}  // namespace

void RefreshTodoStatus(DesktopUI& ui) {
  ToolPanel* panel = ui.toolPanel;
  if (!panel || panel->target == 0 || panel->active < 0 || panel->active >= int(panel->tabs.size())) return;
  const PanelTab& tab = *panel->tabs[std::size_t(panel->active)];
  if (tab.kind != "todo") return;
  if (auto* page = dynamic_cast<TodoPage*>(tab.content.data())) RefreshStatus(ui, *page);
}

void TodoChanged(DesktopUI& ui, const std::string& chatID) {
  ToolPanel* panel = ui.toolPanel;
  // A missing owner counts as the empty identifier, so a call with an empty one reaches a panel
  // without a chat; ChatOf then gives null and the list shows no tasks.
  if (!panel || panel->owner.value_or("") != chatID) return;
  auto chat = ChatOf(ui, chatID);
  for (const PanelTabPtr& tab : panel->tabs) {
    if (tab->kind != "todo") continue;
    auto* page = dynamic_cast<TodoPage*>(tab->content.data());
    if (!page) continue;
    page->chat = chatID;
    // The pointers are dropped and the timer stopped before the list is cleared, so that nothing
    // refers to the removed widgets.
    page->times.clear();
    page->marks.clear();
    page->spin.stop();
    page->view->clear();
    std::vector<agent::TodoItem> tasks;
    if (chat && chat->todo) tasks = chat->todo->Snapshot();
    const auto done = std::count_if(tasks.begin(), tasks.end(), [](const agent::TodoItem& t) { return t.Status == "completed"; });
    auto* title = new Line("Tasks", kit::colorText, 16, true);
    if (tasks.empty()) {
      page->view->add(title);
      page->view->add(new Padded(Wrapped("No tasks yet. The agent lists them here when it plans your request, and "
                                         "ticks them off as it goes.",
                                         13, kit::Opaque(0x8C8C8C)),
                                 Insets{8, 0, 0, 0}));
    } else {
      page->view->add(new Border(nullptr, nullptr, nullptr,
                                 new Center(new Line(QString("%1 of %2 done").arg(done).arg(tasks.size()),
                                                     kit::Opaque(0x8C8C8C), 12.5f)),
                                 title));
      // The division is safe from zero because this branch has at least one task; 2 done of 5 give
      // 0.4.
      page->view->add(new Padded(new Progress(float(done) / float(tasks.size())), Insets{10, 12, 0, 0}));
      // The marks keep this closure, and the guard makes it answer false once the page is
      // destroyed.
      QPointer<TodoPage> guard(page);
      auto live = [guard] { return guard && guard->live(); };
      bool spinning = false;
      for (const agent::TodoItem& task : tasks) {
        auto* mark = new TaskMark(task.Status, live);
        page->marks.push_back(mark);
        spinning = spinning || task.Status == "in_progress";
        auto* text = Wrapped(QString::fromStdString(task.Text), 13.5f,
                             task.Status == "completed" ? kit::Opaque(0x8C8C8C) : kit::colorText,
                             task.Status == "in_progress");
        auto* time = new Line(TaskElapsed(task, std::chrono::system_clock::now()), kit::Opaque(0x8C8C8C), 11.5f);
        page->times[task.ID] = time;
        // The time sits right-aligned in a column at least 56 wide.
        auto* right = new Border(nullptr, nullptr, nullptr, time, nullptr);
        auto* column = new Rect(kit::kTransparent);
        column->minimum = {56, 0};
        page->view->add(TaskRow(mark, text, new Stack({column, right})));
      }
      // The timer runs only while some task is in progress; it was stopped above, so a list
      // without one stays still.
      if (spinning) page->spin.start();
    }
    // Added after either branch, so background commands show even when there are no tasks.
    AddBackground(*page, chat);
    page->view->relayout();
  }
  // Brings the context status up to date at once instead of at the next tick.
  RefreshTodoStatus(ui);
}

}  // namespace corvel::ui
