// The remote window's "Server tools": the tabs kept in step with the
// server's panel list of the chat, and the views of its tasks, changes and
// terminals. Every tab has a context of its own under the window's; the
// tab's tasks end with it and their answers land nowhere afterwards.
#include <QDateTime>
#include <QFont>
#include <QLabel>
#include <QTabWidget>
#include <QUrl>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/core.h"
#include "core/text.h"
#include "ui/panel/panel_widgets.h"
#include "core/timefmt.h"
#include "terminal/screen.h"
#include "ui/chat/tool_row.h"
#include "ui/kit/icons.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/kit/theme.h"
#include "ui/panel/diff_view.h"
#include "ui/panel/panel.h"
#include "ui/remote/remote_desktop.h"
#include "ui/remote/remote_tools.h"
#include "ui/shell/layout.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {

namespace {

using namespace std::chrono_literals;

// Takes the first string whose key matches without regard to ASCII case; a matching key that holds
// another type is passed over. Anything that is not an object, or has no such string, gives "".
// The object test sits in the loop condition so that key() is not called on an array or a plain
// value.
std::string TextOf(const core::OrderedJson& j, std::string_view key) {
  for (auto it = j.begin(); j.is_object() && it != j.end(); ++it) {
    if (core::EqualFoldAscii(it.key(), key) && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Gives the first match whatever its type, or null. The pointer leads into j, so it is good only
// while j lives and stays unchanged.
const core::OrderedJson* MemberOf(const core::OrderedJson& j, std::string_view key) {
  for (auto it = j.begin(); j.is_object() && it != j.end(); ++it) {
    if (core::EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Only a real JSON true counts: a missing member, the number 1 or the string "true" reads as
// false.
bool FlagOf(const core::OrderedJson& j, std::string_view key) {
  const auto* v = MemberOf(j, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The stop icon: a rounded square in the text colour.
kit::IconPtr StopIcon() {
  // Built on first use and then shared, since renderTasks makes new Stop buttons each time it
  // rebuilds its list.
  static const kit::IconPtr icon = std::make_shared<const kit::Icon>(kit::Icon{
      "corvel-stop-square.svg",
      R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16"><rect x="4.5" y="4.5" width="7" height="7" rx="1.4" fill="currentColor"/></svg>)",
      {}});
  return icon;
}

}  // namespace

namespace {

// A wrapped label that keeps its height at the last width it was asked
// for: each layout pass of the window asks every tab's labels again, also
// those of tabs not shown, while their texts stay the same.
class WrappedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // Only the last answer is held: asking for 300 twice measures once, while 300, 200, 300 measures
  // three times. Width, text and font together are the key, so anything else that changes the
  // height must be added to it. The members are mutable because the override is const.
  int heightForWidth(int w) const override {
    if (w != width_ || text() != text_ || font() != font_) {
      height_ = QLabel::heightForWidth(w);
      width_ = w;
      text_ = text();
      font_ = font();
    }
    return height_;
  }

 private:
  mutable int width_ = -1, height_ = 0;
  mutable QString text_;
  mutable QFont font_;
};

}  // namespace

// Plain text is set because the texts come from chats and the server: a "<b>" in them must show as
// typed and not be read as markup. The label has no parent yet; the caller has to place it.
QLabel* MutedLabel(const QString& text) {
  auto* l = new WrappedLabel(text);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  kit::SetTextColor(l, kit::colorMuted);
  return l;
}

// The order of the checks decides the text. A running task is never called done, and "stopped"
// comes before the exit code, so that a stopped task with exitCode -1 does not read as failed. A
// missing or non-integer code counts as no failure.
std::string BackgroundTaskState(const core::OrderedJson& task) {
  if (FlagOf(task, "running")) {
    // In "2026-12-15T14:05:09.5+02:00" the character at 13 is the first colon and the five from 11
    // on are "14:05". A text that is too short or has no colon there gives "--:--".
    const std::string started = TextOf(task, "started");
    // The clock time as the server wrote it, in its own offset.
    const std::string hm = started.size() >= 16 && started[13] == ':' ? started.substr(11, 5) : std::string("--:--");
    return "running since " + hm;
  }
  if (FlagOf(task, "stopped")) return "stopped";
  const auto* code = MemberOf(task, "exitCode");
  if (code != nullptr && code->is_number_integer() && code->get<long long>() != 0) {
    return "failed with code " + std::to_string(code->get<long long>());
  }
  auto start = core::ParseTime(TextOf(task, "started"));
  auto end = core::ParseTime(TextOf(task, "ended"));
  // Stays 0 when a time is missing or unreadable, or the end is not after the start; the text is
  // then "done in 0s".
  long long seconds = 0;
  if (start && end && *end > *start) {
    // Rounds to the nearest second: 65.4 s is 65400 ms, plus 500 makes 65900, cut to 65; 65.5 s
    // would give 66.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*end - *start).count();
    seconds = (ms + 500) / 1000;
  }
  return "done in " + ShortDuration(seconds);
}

// Started and Completed are milliseconds since the epoch, and 0 or less means not set: the
// matching time point then keeps its default, by which TaskElapsed can tell that there is nothing
// to count.
std::string TodoLine(const remoteapi::Todo& item, std::chrono::system_clock::time_point now) {
  agent::TodoItem t;
  t.Status = item.Status;
  t.Text = item.Text;
  if (item.Started > 0) t.StartedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(item.Started));
  if (item.Completed > 0) {
    t.CompletedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(item.Completed));
  }
  // An item that has not started has no elapsed time, and no separator
  // left dangling for it.
  const std::string elapsed = TaskElapsed(t, now).toStdString();
  return item.Status + " \u00b7 " + item.Text + (elapsed.empty() ? "" : " \u00b7 " + elapsed);
}

// --- Bookkeeping -------------------------------------------------------------------

void RemoteDesktop::syncTabs(const std::vector<remoteapi::Tab>& list) {
  // The "files" tab stays even when the server's list does not name it.
  std::set<std::string> stay = {"files"};
  for (const auto& t : list) stay.insert(t.Key);
  // The keys are collected first because forgetTab erases from tabViews, which must not happen
  // while the loop walks it.
  std::vector<std::string> gone;
  for (const auto& [key, view] : tabViews) {
    if (!stay.contains(key)) gone.push_back(key);
  }
  for (const std::string& key : gone) forgetTab(key);
  for (const auto& t : list) {
    // A tab already held keeps its view and its running tasks. One the user closed is in
    // hiddenTabs and stays away, though the server may still list it, until showAddMenu lifts the
    // mark.
    if (t.Key.starts_with("tool-") || hiddenTabs.contains(t.Key) || tabViews.contains(t.Key)) continue;
    TabParts parts = panelContent(t.Key, t.Kind, t.URL);
    tabViews[t.Key] = parts.view;
    tabCancel[t.Key] = parts.cancel;
    tabActivate[t.Key] = parts.activate ? parts.activate : [](bool) {};
    tabs->addTab(parts.view, Q(t.Title));
  }
  // tabToKeep selects a rebuilt tab without touching the focus. showTab below also moves the focus
  // and, coming second, wins when both are set.
  if (!tabToKeep.empty() && tabViews.contains(tabToKeep) && tabViews[tabToKeep]) {
    tabs->setCurrentWidget(tabViews[tabToKeep]);
    tabToKeep.clear();
  }
  if (!tabToShow.empty() && tabViews.contains(tabToShow)) showTab(tabToShow);
  // These two come last: a tab just added has to learn whether it is selected, and a new task view
  // is empty until renderTasks fills it.
  activateTabs();
  renderTasks();
}

// A tab that is not there yet is remembered in tabToShow; syncTabs calls here again once the
// server's list has brought it.
void RemoteDesktop::showTab(const std::string& key) {
  auto it = tabViews.find(key);
  if (it == tabViews.end() || !it->second) {
    tabToShow = key;
    return;
  }
  tabToShow.clear();
  tabs->setCurrentWidget(it->second);
  it->second->setFocus(Qt::OtherFocusReason);
}

// Drops a tab on this side only: the server is not told and the key is not hidden, so the next
// syncTabs builds the tab anew if it is still listed. Its context is cancelled before the view
// goes. removeTab does not delete the page, hence the deleteLater.
void RemoteDesktop::forgetTab(const std::string& key) {
  auto it = tabViews.find(key);
  if (it == tabViews.end()) return;
  QPointer<QWidget> view = it->second;
  if (auto c = tabCancel.find(key); c != tabCancel.end() && c->second) c->second();
  tabCancel.erase(key);
  tabActivate.erase(key);
  tabViews.erase(it);
  if (view) {
    if (int index = tabs->indexOf(view); index >= 0) tabs->removeTab(index);
    view->deleteLater();
  }
}

// Ends the browser and terminal tabs so that the next syncTabs makes them again with new contexts.
// A terminal then starts with a fresh screen and reads from offset 0. The task and change tabs
// keep their views.
void RemoteDesktop::restartStreamingTabs() {
  std::vector<std::string> streaming;
  for (const auto& [key, view] : tabViews) {
    if (!key.starts_with("browser-") && !key.starts_with("terminal-")) continue;
    streaming.push_back(key);
    // The tab shown is shown again when the tab list brings it back.
    if (view && view == tabs->currentWidget()) tabToKeep = key;
  }
  for (const std::string& key : streaming) forgetTab(key);
  activateTabs();
}

// Clears everything tied to the tabs, cancelling the contexts while their functions are still
// held. hiddenTabs is emptied too, so tabs closed earlier may appear again when a list is next
// applied.
void RemoteDesktop::dropTabs() {
  for (auto& [key, cancel] : tabCancel) {
    if (cancel) cancel();
  }
  tabCancel.clear();
  tabActivate.clear();
  tabViews.clear();
  hiddenTabs.clear();
  tabToShow.clear();
  tabToKeep.clear();
  todoRows.clear();
  todoSignature.clear();
  // Goes by the tab widget and not by tabViews, since the pages showTool adds have no key there.
  while (tabs && tabs->count() > 0) {
    QWidget* page = tabs->widget(0);
    tabs->removeTab(0);
    if (page) page->deleteLater();
  }
}

// Tells each tab whether it is the selected one; the terminal's poll rests on this. The null test
// on the view matters because currentWidget() is null without tabs, and a deleted view would
// otherwise equal it.
void RemoteDesktop::activateTabs() {
  QWidget* shown = tabs->currentWidget();
  for (auto& [key, activate] : tabActivate) {
    auto view = tabViews.find(key);
    if (activate) activate(view != tabViews.end() && view->second && view->second == shown);
  }
}

// The page and its key are looked up before removeTab, after which the index means another tab or
// none.
void RemoteDesktop::closeTab(int index) {
  QWidget* page = tabs->widget(index);
  std::string key;
  for (const auto& [k, view] : tabViews) {
    if (view && view == page) key = k;
  }
  tabs->removeTab(index);
  if (page) page->deleteLater();
  if (key == tabToKeep) tabToKeep.clear();
  if (key.empty()) return;  // a tool's details: nothing on the server
  if (auto c = tabCancel.find(key); c != tabCancel.end() && c->second) c->second();
  tabCancel.erase(key);
  tabActivate.erase(key);
  tabViews.erase(key);
  // Without this mark the next syncTabs would add the tab again. Browsers and terminals are also
  // closed on the server, while tasks and changes are only hidden here.
  hiddenTabs.insert(key);
  if ((key.starts_with("browser-") || key.starts_with("terminal-")) && !current.empty()) {
    action("/api/chats/" + Segment(current) + "/panel", core::OrderedJson{{"action", "close"}, {"key", key}});
  }
}

// Tasks and changes are views of what the chat already has, so their entries only lift the hidden
// mark and call notify; the tab returns with a later syncTabs if the list names it. Browser and
// terminal go through addTab instead.
void RemoteDesktop::showAddMenu() {
  std::vector<kit::MenuAction> entries;
  entries.push_back({"Tasks", "", kit::icon("check"), false, false, [this] {
                       hiddenTabs.erase("todo");
                       notify();
                     }});
  entries.push_back({"Git changes", "", ToolGlyph("edit_file"), false, false, [this] {
                       hiddenTabs.erase("changes");
                       notify();
                     }});
  entries.push_back({"Browser", "", kit::icon("browser"), false, false, [this] { addTab("browser"); }});
  entries.push_back({"Terminal", "", ToolGlyph("shell"), false, false, [this] { addTab("terminal"); }});
  entries.push_back({"Files", "", kit::icon("folder"), false, false, [this] { openFiles(); }});
  kit::showMenu(canvas, addRow, entries);
}

// Gives the tab a cancellable context under ctx and a path with the chat of this moment, so its
// requests stay with that chat when current changes later. A kind not named here gets the changes
// view.
RemoteDesktop::TabParts RemoteDesktop::panelContent(const std::string& key, const std::string& kind,
                                                    const std::string& url) {
  const core::Context tab = ctx.WithCancel();
  const std::string path = "/api/chats/" + Segment(current) + "/panel/" + Segment(key);
  if (kind == "browser") return browserTab(tab, path, url);
  if (kind == "terminal") return terminalTab(tab, path);
  if (kind == "todo") return tasksTab(tab);
  return changesTab(tab, path);
}

// --- Terminal ---------------------------------------------------------------------------

core::Status EnqueueTerminalCommand(const core::Context& tab, TerminalInputQueue& queue, core::OrderedJson command) {
  // The ended tab is tested first, so its error is returned even when the queue is full. The size
  // is tested before the push: with 127 waiting a command is taken, with 128 it is refused. The
  // sender tests the queue under the same mutex, so a command pushed just before it starts to wait
  // is not missed.
  if (auto err = tab.Err()) return std::unexpected(*err);
  std::lock_guard lock(queue.mu);
  if (queue.commands.size() >= TerminalInputQueue::kCapacity) return core::Failure("Terminal input queue is full");
  queue.commands.push_back(std::move(command));
  queue.cv.notify_all();
  return {};
}

// Keys and sizes go from the view through the input queue to the sender task, which posts them;
// the poll task fetches output and writes it to the screen. The queue, the flag and the screen are
// held by shared pointers because the tasks may still be running when the view is deleted; neither
// task touches the view itself.
RemoteDesktop::TabParts RemoteDesktop::terminalTab(const core::Context& tab, const std::string& path) {
  auto* view = new TerminalView("");
  view->setObjectName("remoteTerminal");
  auto input = std::make_shared<TerminalInputQueue>();
  auto active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<terminal::Screen> screen = view->screen();

  // Size: every change of the widget's columns and rows.
  view->onSize = [tab, input](int columns, int rows) {
    (void)EnqueueTerminalCommand(tab, *input,
                                 core::OrderedJson{{"action", "resize"}, {"width", columns}, {"height", rows}});
  };
  // Keys are written to the server's shell; the server's own emulator
  // answers the queries printed there, so this view's answers are dropped.
  // A paste goes in pieces that each stay far below the server's limit on
  // a request's body, cut between characters.
  view->setInput([tab, input](std::string bytes) {
    // A paste of 300 KiB goes out as pieces of 128, 128 and 44 KiB, provided no cut falls inside a
    // character.
    constexpr std::size_t kPiece = 128 * 1024;
    for (std::size_t at = 0; at < bytes.size();) {
      // The cut moves back while the byte after it continues a UTF-8 character: a three-byte one
      // starting at 131071 moves the end from 131072 to 131071 and opens the next piece. The bound
      // at + 1 keeps each piece at least one byte long, so the loop advances even on bytes that
      // are not UTF-8.
      std::size_t end = std::min(bytes.size(), at + kPiece);
      while (end < bytes.size() && end > at + 1 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
      // A full queue takes no later piece either: nothing goes out of order.
      if (!EnqueueTerminalCommand(tab, *input,
                                  core::OrderedJson{{"action", "write"},
                                                    {"text", core::ValidUTF8(std::string_view(bytes).substr(at, end - at))}})) {
        return;
      }
      at = end;
    }
  });

  // The sender: one command at a time, in order.
  startTask([this, tab, input, path] {
    for (;;) {
      core::OrderedJson command;
      {
        // The lock covers only the taking of a command. Held during the request, it would make the
        // next key press wait for the network.
        std::unique_lock lock(input->mu);
        // False comes back only when the tab has ended and the queue is empty. Commands still
        // waiting at that moment are taken first, and as nothing more is queued for an ended tab,
        // the loop comes to its end.
        if (!input->cv.wait(lock, tab.StopToken(), [&] { return !input->commands.empty(); })) return;
        command = std::move(input->commands.front());
        input->commands.pop_front();
      }
      // A command that fails is reported and not sent again; the loop goes on with the next. After
      // the tab has ended the failure is expected and stays silent.
      auto sent = client->json(tab.WithTimeout(10s), "POST", path + "/input", command, nullptr);
      if (!sent && !tab.Done()) {
        const QString text = Q(Said(sent.error(), 10s));
        later([this, text] { setStatus(text); });
      }
    }
  });

  // The poll: only while the tab is selected, from the last offset on. A
  // shell that ended is read on until its output is all fetched.
  startTask([this, tab, active, path, screen] {
    // Belongs to this task alone and moves only after an answer was written to the screen.
    long long offset = 0;
    while (tab.Sleep(100ms)) {
      // An unselected tab asks nothing but keeps its offset, so once selected it goes on from
      // where it stopped reading.
      if (!active->load()) continue;
      core::Json answer;
      auto got = client->json(tab, "GET", path + "?raw=1&offset=" + std::to_string(offset), std::nullopt, &answer);
      if (!got) {
        // After a failure the same offset is asked again, a second later, so no output is skipped.
        if (!tab.Sleep(1s)) return;
        continue;
      }
      const core::Json* output = core::Field(answer, "output");
      if (output != nullptr && output->is_string() && !output->get_ref<const std::string&>().empty()) {
        screen->Write(output->get_ref<const std::string&>());
      }
      // An answer without these numbers leaves next at offset and total at 0, which counts as
      // nothing new.
      long long next = offset, total = 0;
      if (const core::Json* n = core::Field(answer, "next_offset"); n != nullptr && n->is_number_integer()) {
        next = n->get<long long>();
      }
      if (const core::Json* t = core::Field(answer, "total"); t != nullptr && t->is_number_integer()) {
        total = t->get<long long>();
      }
      // With an exit code and offset 0, an answer with next 4000 of total 9000 is read on from
      // 4000; one with next 9000 ends the task.
      const core::Json* code = core::Field(answer, "exit_code");
      const bool ended = code != nullptr && code->is_number_integer();
      // An ended shell whose window has nothing more to give, or that gives
      // nothing new, is not asked again.
      if (ended && (next >= total || next <= offset)) return;
      offset = next;
    }
  });

  TabParts parts;
  parts.view = view;
  // One cancel ends both tasks: it wakes the sender's wait and stops the poll at its next Sleep or
  // request.
  parts.cancel = [tab] { tab.Cancel(); };
  parts.activate = [active](bool selected) { active->store(selected); };
  return parts;
}

// --- Changes ------------------------------------------------------------------------------

RemoteDesktop::TabParts RemoteDesktop::changesTab(const core::Context& tab, const std::string& path) {
  // "Loading" stands until the first answer replaces it. The slot is watched through a QPointer,
  // as the tab may be closed while a request is under way.
  auto* content = new Slot(MutedLabel(QString::fromUtf8("Loading\u2026")));
  content->setObjectName("remoteChanges");
  QPointer<Slot> area(content);
  // One function serves the first load, the selector and the Refresh button; it is shared because
  // the callbacks outlive this method.
  auto refresh = std::make_shared<std::function<void(bool)>>();
  *refresh = [this, tab, path, area](bool staged) {
    startTask([this, tab, path, area, staged] {
      core::Json answer;
      auto got = client->json(tab, "GET", staged ? path + "?staged=1" : path, std::nullopt, &answer);
      // An answer without a diff text is shown as an empty diff, not as an error.
      std::string diff;
      if (got) {
        if (const core::Json* d = core::Field(answer, "diff"); d != nullptr && d->is_string()) diff = d->get<std::string>();
      }
      std::optional<std::string> error;
      if (!got) error = Said(got.error(), 0s);
      later([tab, area, error, diff] {
        // Tested here and not in the task, because the tab can end between the answer and this
        // call. The widgets are also made here, since Qt allows them only on the GUI thread.
        if (tab.Done() || !area) return;
        QWidget* shown = error ? static_cast<QWidget*>(MutedLabel(Q(*error))) : static_cast<QWidget*>(NewDiffView(diff));
        shown->setObjectName(error ? "remoteChangesError" : "remoteDiff");
        area->set(new kit::KineticScroll(shown));
      });
    });
  };
  auto* selector = new kit::Picker(canvas, "(Select one)", kit::rowField, [refresh](const QString& option) {
    (*refresh)(option == "Staged");
  });
  // The choice is compared by its text: "Staged" asks for the staged diff and everything else for
  // the unstaged one. A new wording has to be changed in both callbacks too.
  selector->Options = {"Unstaged and new files", "Staged"};
  selector->Selected = "Unstaged and new files";
  selector->refresh();
  selector->setObjectName("remoteChangesSelect");
  auto* bar = new Box(false, 8);
  bar->add(selector->row());
  bar->addSpacer();
  QPointer<kit::Picker> pick(selector);
  bar->add(kit::IconRow(kit::rowCompact, 13, "Refresh", nullptr, [refresh, pick] {
    if (pick) (*refresh)(pick->Selected == "Staged");
  }));
  selector->relayout = [bar] { bar->relayout(); };
  (*refresh)(false);

  TabParts parts;
  parts.view = new Border(new Padded(bar, Insets{4, 8, 0, 0}), nullptr, nullptr, nullptr, content);
  parts.cancel = [tab] { tab.Cancel(); };
  return parts;
}

// --- Tasks ----------------------------------------------------------------------------------

RemoteDesktop::TabParts RemoteDesktop::tasksTab(const core::Context& tab) {
  auto* rows = new RowList(true, 8);
  rows->setObjectName("remoteTodo");
  auto* footer = MutedLabel("");
  footer->setObjectName("remoteTodoFooter");
  todoTasks = rows;
  todoFooter = footer;
  // The old labels belong to an earlier view. With the old signature kept, renderTasks would see
  // no change and leave the new list empty.
  todoRows.clear();
  todoSignature.clear();
  TabParts parts;
  parts.view = new Border(nullptr, new Padded(footer, Insets{8, 8, 12, 12}), nullptr, nullptr,
                          new kit::KineticScroll(new Padded(rows, Insets{12, 12, 12, 12})));
  parts.cancel = [tab] { tab.Cancel(); };
  return parts;
}

void RemoteDesktop::renderTasks() {
  if (!tabViews.contains("todo") || !todoTasks) return;
  // Both lists go into one signature, so a change in either rebuilds the whole view.
  core::OrderedJson lists = core::OrderedJson::array();
  lists.push_back(meta.Todo);
  lists.push_back(meta.Tasks);
  const std::string signature = core::Marshal(lists);
  if (signature != todoSignature) {
    todoSignature = signature;
    todoTasks->clear();
    todoRows.clear();
    if (meta.Todo.empty()) todoTasks->add(MutedLabel("No tasks yet."));
    // The labels start empty; the loop at the end finds them by ID and sets their texts, so IDs
    // must differ within the list.
    for (const auto& item : meta.Todo) {
      QLabel* label = MutedLabel("");
      label->setObjectName("remoteTodoItem");
      todoTasks->add(label);
      todoRows[item.ID] = label;
    }
    if (!meta.Tasks.empty()) {
      auto* title = new QLabel("Background");
      QFont f = title->font();
      f.setBold(true);
      f.setPixelSize(16);
      title->setFont(f);
      todoTasks->add(title);
    }
    // Copied for the Stop buttons: a press must reach the chat the task was listed for, even if
    // the window shows another by then.
    const std::string chat = meta.Chat;
    // Walks backwards, so the last task in the list stands at the top.
    for (auto it = meta.Tasks.rbegin(); it != meta.Tasks.rend(); ++it) {
      const core::OrderedJson& task = *it;
      QLabel* text = MutedLabel(Q("$ " + TextOf(task, "command") + " \u00b7 " + BackgroundTaskState(task)));
      text->setObjectName("remoteBackgroundTask");
      QWidget* right = nullptr;
      if (FlagOf(task, "running")) {
        const std::string id = TextOf(task, "id");
        right = kit::IconRow(kit::rowCompact, 13, "Stop", StopIcon(), [this, chat, id] {
          action("/api/chats/" + Segment(chat) + "/tasks/" + Segment(id) + "/stop", core::OrderedJson::object());
        });
      } else {
        right = new Rect(kit::kTransparent);
      }
      todoTasks->add(new Border(nullptr, nullptr, nullptr, right, text));
    }
  }
  // Taken once, so all rows count up to the same moment.
  const auto now = std::chrono::system_clock::now();
  for (const auto& item : meta.Todo) {
    auto row = todoRows.find(item.ID);
    if (row != todoRows.end() && row->second) row->second->setText(Q(TodoLine(item, now)));
  }
  if (todoFooter) todoFooter->setText(Q(meta.ContextStatus));
}

}  // namespace corvel::ui
