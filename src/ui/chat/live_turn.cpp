/*
 * Applies an agent's event stream to a conversation: events arrive in batches, are logged, and
 * change the chat's items, its saved configuration and the activity label. Text deltas collect in
 * one open assistant item whose Markdown is parsed at a limited rate, and tool calls are followed
 * by ID from start to result. Data is updated whether or not the chat is on screen; its widgets
 * only when it is. Timers hold weak references and compare a counter or item index when they fire,
 * so a late one does nothing. finish() must end the turn, closing the open text and the calls left
 * without a result.
 */
#include "ui/chat/live_turn.h"

#include <QTimer>
#include <fmt/format.h>
#include <utility>

#include "agent/background_tasks.h"
#include "agent/endpoints.h"
#include "agent/tool_texts.h"
#include "platform/devlog.h"
#include "ui/chat/tool_row.h"
#include "ui/chat/transcript_layout.h"
#include "ui/kit/brand.h"
#include "ui/kit/markdown.h"
#include "ui/shell/desktop.h"
#include "ui/shell/main_window.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/tasks.h"

namespace corvel::ui {

namespace {
// Shortest time between two unforced parses of the streamed text, since each parse takes the whole
// text again.
constexpr auto kParseEvery = std::chrono::milliseconds(60);
const char* const kEllipsis = "\u2026";
}  // namespace

// Makes the label and the mark for a state. The mark is normally the state's own name; a question
// borrows the approval mark, and "background" returns no label because show() words that case
// itself.
ActivityText ActivityLabel(std::string_view state, std::string_view tool, std::string_view detail) {
  std::string text;
  std::string mark(state);
  if (state == "wait") {
    text = "Waiting for the model";
  } else if (state == "think") {
    text = "Thinking";
  } else if (state == "write") {
    text = "Writing";
  } else if (state == "compact") {
    text = "Compacting the conversation";
  } else if (state == "approval") {
    text = "Waiting for your approval";
    if (!detail.empty()) text += ": " + std::string(detail);
  } else if (state == "question") {
    text = "Waiting for your answer";
    mark = "approval";
  } else if (state == "background") {
    return {"", "wait"};
  } else if (state == "call") {
    const std::string d = agent::FirstLine(detail);
    // Edit and read labels work the detail into the sentence, the others get it after a colon: a
    // shell call with "ls -l" reads "Writing a command: ls -l" plus the ellipsis.
    bool append = true;
    if (tool == "shell") {
      text = "Writing a command";
    } else if (tool == "edit_file") {
      text = d.empty() ? "Preparing an edit" : "Preparing an edit to " + d;
      append = false;
    } else if (tool == "read_file") {
      text = d.empty() ? "Choosing a file to read" : "Preparing to read " + d;
      append = false;
    } else if (tool == "web_search") {
      text = "Searching the web";
    } else if (tool == "tool_search") {
      text = "Loading tools";
    } else if (tool == "list_directory") {
      text = "Preparing to list a directory";
    } else {
      text = "Preparing " + std::string(tool);
    }
    if (append && !d.empty()) text += ": " + d;
  }
  return {text + kEllipsis, mark};
}

// A detail such as "3 background tasks" is already a phrase and passes unchanged; any other is
// taken as one task's name and quoted, first line only.
std::string BackgroundWhat(std::string_view detail) {
  if (detail.size() >= 16 && detail.ends_with("background tasks")) return std::string(detail);
  if (detail.empty()) return "the background task";
  return "the background task \u201c" + agent::FirstLine(detail) + "\u201d";
}

// Words a call that is now executing, where ActivityLabel words one still being written. By this
// time the arguments can be read from the outcome, so paths and commands come from there.
ActivityText RunLabel(const agent::ToolOutcome& outcome) {
  const agent::ToolArgsInfo args = agent::ToolArgs(outcome.Args);
  const std::string& name = outcome.Name;
  if (name == "shell") return {"Running " + agent::FirstLine(args.command) + kEllipsis, "bash"};
  if (name == "edit_file") return {"Applying the edit to " + args.path + kEllipsis, "edit"};
  if (name == "read_file") return {"Reading " + args.path + kEllipsis, "read"};
  if (name == "apply_patch") return {std::string("Applying the patch") + kEllipsis, "edit"};
  if (name == "list_directory") return {"Listing " + args.path + kEllipsis, "list"};
  return {"Using " + name + kEllipsis, "call"};
}

// Seconds are padded once minutes appear: 59 gives "59 s", 125 gives "2 min 05 s".
std::string WaitTime(long long s) {
  if (s < 60) return fmt::format("{} s", s);
  return fmt::format("{} min {:02} s", s / 60, s % 60);
}

// Returns before any formatting when the log is off, as this runs for every event. The line's
// shape follows the type the event holds; a delta is logged by size only, not by its text.
void DevEvent(const agent::Event& e) {
  if (!platform::DevLogOn()) return;
  const std::string& kind = e.kind;
  std::string line;
  if (const auto* text = std::get_if<std::string>(&e.value)) {
    line = kind == "delta" ? fmt::format("delta, {} characters", text->size())
                           : fmt::format("{} {}", kind, platform::DevText(*text, 120));
  } else if (const auto* m = std::get_if<agent::TextMap>(&e.value)) {
    auto it = m->find("title");
    line = fmt::format("{} {}", kind, platform::DevText(it == m->end() ? "" : it->second, 100));
  } else if (const auto* a = std::get_if<agent::Activity>(&e.value)) {
    line = fmt::format("activity {} {} {}", a->State, a->Tool, platform::DevText(a->Detail, 80));
  } else if (const auto* h = std::get_if<agent::History>(&e.value)) {
    line = fmt::format("{}, {} messages", kind, *h ? (*h)->size() : 0);
  } else if (const auto* o = std::get_if<agent::ToolOutcome>(&e.value)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::RoundDuration(o->Elapsed, std::chrono::milliseconds(1)));
    line = fmt::format("{} {} {}, output {} bytes, {}{}", kind, o->Name, platform::DevText(o->Args, 100),
                       o->Output.size(), core::DurationText(ms),
                       o->Err ? ", error: " + platform::DevText(o->Err->Message(), 80) : std::string());
  } else if (const auto* msg = std::get_if<agent::Message>(&e.value)) {
    line = fmt::format("{} {}: {}", kind, msg->Role, platform::DevText(msg->Content, 100));
  } else if (const auto* n = std::get_if<long long>(&e.value)) {
    line = fmt::format("{} {}", kind, *n);
  } else {
    line = kind;
  }
  platform::Devf("run", "{}", line);
}

// Chat and run are held weakly, so a turn doesn't prolong their lives. The view is a plain
// reference and must outlive the turn.
LiveTurn::LiveTurn(TurnView& view, std::weak_ptr<Conversation> chat, std::weak_ptr<ChatRun> run, agent::Config c)
    : cfg(std::move(c)), view_(view), chat_(std::move(chat)), run_(std::move(run)) {}

bool LiveTurn::shuttingDown() const { return view_.ui().ctx.Done(); }

void LiveTurn::save() { view_.ui().save(); }

// Handles events strictly in order, since later ones rely on what earlier ones set up, such as a
// call's item index. Batches that take more than 8 ms are logged, because this work holds up the
// thread that draws.
void LiveTurn::apply(std::vector<agent::Event>& batch) {
  const auto start = Clock::now();
  for (agent::Event& e : batch) {
    DevEvent(e);
    handle(e);
  }
  const auto took = Clock::now() - start;
  if (platform::DevLogOn() && took > std::chrono::milliseconds(8) && !batch.empty()) {
    platform::Devf("perf", "slow: handling {} agent events took {} (first: {})", batch.size(),
                   core::DurationText(platform::RoundDuration(took, std::chrono::microseconds(100))),
                   batch.front().kind);
  }
}

// Ignores everything during shutdown or once the chat is gone. An event whose value isn't of the
// type its kind calls for changes nothing.
void LiveTurn::handle(agent::Event& e) {
  if (shuttingDown()) return;
  auto chat = chat_.lock();
  if (!chat) return;
  DesktopUI& ui = view_.ui();
  const std::string& kind = e.kind;
  const auto* text = std::get_if<std::string>(&e.value);
  const auto* outcome = std::get_if<agent::ToolOutcome>(&e.value);
  // ui.cfg mirrors the configuration of the chat on screen, so session changes are copied to it
  // only in that case.
  const bool current = view_.onScreen(*chat);
  SavedChat* saved = ui.runs ? ui.runs->savedChat(chat->ID) : nullptr;

  if (kind == "history") {
    // The history it replaces may be the last reference to a long list:
    // freed off the UI thread.
    if (const auto* h = std::get_if<agent::History>(&e.value); h && *h) {
      Tasks::dropLater(std::exchange(chat->History, *h));
    }
  } else if (kind == "activity") {
    if (const auto* a = std::get_if<agent::Activity>(&e.value)) show(a->State, a->Tool, a->Detail);
  } else if (kind == "delta" && text) {
    // A negative index means no assistant item is open: the first delta creates one and later
    // deltas append to it until message_end.
    if (index < 0) index = view_.addItem(*chat, agent::ChatItem{.Kind = "assistant"});
    chat->Items.edit(std::size_t(index)).Text += *text;
    ui.phoneItem(chat->ID, index);
    render(false);
    show("write");
  } else if ((kind == "note" || kind == "context_note") && text) {
    view_.addItem(*chat, agent::ChatItem{.Kind = "note", .Text = *text});
    save();
  } else if (kind == "notice" && text) {
    // Replaces the label alone; the mark stays as the last activity set it.
    label = *text;
    applyActivity();
  } else if (kind == "session" && text) {
    if (saved) saved->Config.Session = *text;
    if (current) ui.cfg.Session = *text;
    save();
  } else if (kind == "usage") {
    if (const auto* n = std::get_if<long long>(&e.value)) {
      usage = *n;
      ui.phoneMeta(chat->ID);
    }
  } else if (kind == "cache") {
    save();
  } else if (kind == "message_end") {
    // The forced parse must come before the index is reset, since render() does nothing without an
    // open item. It also shows text that the rate limit had held back.
    render(true);
    index = -1;
  } else if (kind == "todo") {
    ui.phoneMeta(chat->ID);
    save();
    // The chat's first tasks open its task list; the list is rebuilt.
    if (chat && view_.ui().toolPanel) view_.ui().toolPanel->todoUpdated(chat->ID);
  } else if (kind == "session_synced") {
    if (saved && !saved->Config.Session.empty()) {
      // Records how many items the chat had when the session was last in step with it; without a
      // session there is nothing to mark.
      saved->Config.SessionMark = static_cast<long long>(chat->Items.size());
      if (current) ui.cfg.SessionMark = saved->Config.SessionMark;
      save();
    }
  } else if (kind == "tool" && outcome) {
    const int at = view_.addItem(
        *chat, agent::ChatItem{.ID = outcome->RecallID, .Kind = "tool", .Tool = outcome->Name, .Args = outcome->Args});
    // Later events name the call by this ID, and the map leads from it to the item's place in the
    // chat.
    calls[outcome->ID] = at;
    // An approval event carries no call ID here, so it is matched to the most recent call.
    lastCall = outcome->ID;
    setRow(at, "running");
  } else if (kind == "tool_exec" && outcome) {
    // Also brings a row back from "pending" once an approved call starts.
    if (auto it = calls.find(outcome->ID); it != calls.end()) setRow(it->second, "running");
    showRun(*outcome);
  } else if (kind == "tool_result" && outcome) {
    auto it = calls.find(outcome->ID);
    // A result for a call this turn never saw has no item to fill and is dropped.
    if (it == calls.end()) return;
    agent::ChatItem& item = chat->Items.edit(std::size_t(it->second));
    item.Text = outcome->Output;
    item.Diff = outcome->Diff;
    item.Millis = std::chrono::duration_cast<std::chrono::milliseconds>(outcome->Elapsed).count();
    item.Images = outcome->Images;
    if (outcome->Err) item.Failed = outcome->Err->Message();
    setRow(it->second, "done");
    // Must follow setRow(), which has just stored "done" under this index. What remains in
    // `states` is then the set of unfinished calls that finish() marks as stopped.
    states.erase(it->second);
    show("wait");
  } else if (kind == "injected") {
    if (const auto* m = std::get_if<agent::Message>(&e.value)) {
      agent::ChatItem item;
      // Internal messages appear as a short note instead of as something the user wrote.
      if (m->Internal) {
        item.Kind = "note";
        item.Text = agent::WakeSummary(*m);
      } else {
        item.Kind = "user";
        item.Text = m->Content;
        item.Images = m->Images;
      }
      view_.addItem(*chat, std::move(item));
      if (current) {
        view_.syncCopies();
        view_.relayoutColumn();
      }
      save();
    }
  } else if (kind == "approval") {
    if (const auto* m = std::get_if<agent::TextMap>(&e.value)) {
      if (auto it = calls.find(lastCall); !lastCall.empty() && it != calls.end()) setRow(it->second, "pending");
      if (ui.runs) ui.runs->showApproval(chat, *m);
      std::string title;
      if (auto t = m->find("title"); t != m->end()) title = t->second;
      // The label ends in an ellipsis, so a title like "Run the tests?" loses its question mark
      // first.
      if (title.ends_with('?')) title.pop_back();
      show("approval", "", title);
    }
  } else if (kind == "question") {
    if (const auto* q = std::get_if<agent::QuestionRequest>(&e.value)) {
      // The run keeps the question too, so that it is available apart from the callback that
      // displays it.
      if (auto run = run_.lock()) {
        run->questionID = q->ID;
        run->questionList = q->Questions;
      }
      if (ui.runs && ui.runs->showQuestions) ui.runs->showQuestions(chat, *q);
      show("question");
    }
  }
}

// Raising the counter first stops a running wait display, whose next tick finds a different
// number. Without it the old seconds would overwrite the new label.
void LiveTurn::show(const std::string& state, const std::string& tool, const std::string& detail) {
  ++waiting;
  if (state == "background") {
    countWait(BackgroundWhat(detail), std::chrono::milliseconds(0));
    return;
  }
  ActivityText a = ActivityLabel(state, tool, detail);
  label = a.label;
  mark = a.mark;
  applyActivity();
}

void LiveTurn::showRun(const agent::ToolOutcome& outcome) {
  ActivityText a = RunLabel(outcome);
  label = a.label;
  mark = a.mark;
  applyActivity();
  if (outcome.Name == "shell") {
    // Short commands keep the "Running" label; after two seconds it turns into a wait with a
    // running time.
    countWait(agent::FirstLine(agent::ToolArgs(outcome.Args).command), std::chrono::seconds(2));
  }
}

void LiveTurn::countWait(const std::string& what, std::chrono::milliseconds delay) {
  // The number identifies this wait. Starting another, or showing another state, raises the
  // counter and so makes this one stale.
  const std::uint64_t generation = ++waiting;
  const Clock::time_point start = now();
  // Without a delay the label appears at once, still without a time, and the first tick follows a
  // second later.
  if (delay.count() == 0) {
    label = "Waiting for " + what + kEllipsis;
    mark = "wait";
    applyActivity();
    delay = std::chrono::seconds(1);
  }
  scheduleTick(generation, start, what, delay);
}

// Arms a single tick; each tick arms the next, so a wait ends simply by not continuing. The timer
// neither keeps the turn alive nor fires after its owner is destroyed.
void LiveTurn::scheduleTick(std::uint64_t generation, Clock::time_point start, const std::string& what,
                            std::chrono::milliseconds delay) {
  std::weak_ptr<LiveTurn> weak = weak_from_this();
  QTimer::singleShot(delay, view_.timerOwner(), [weak, generation, start, what] {
    if (auto self = weak.lock()) self->tick(generation, start, what);
  });
}

void LiveTurn::tick(std::uint64_t generation, Clock::time_point start, const std::string& what) {
  if (generation != waiting || shuttingDown()) return;
  // Time is taken from the start and not counted in ticks, so late timers don't make it drift.
  // After the two-second delay of a shell command the first value is therefore about 2 s.
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(now() - start).count();
  label = "Waiting for " + what + kEllipsis + " " + WaitTime(s);
  mark = "wait";
  applyActivity();
  scheduleTick(generation, start, what, std::chrono::seconds(1));
}

// Passes the activity to the run and the phone even when the chat is off screen; the label and
// mark widgets belong to the chat shown. An empty mark means no activity has been set yet, and the
// widgets are left alone.
void LiveTurn::applyActivity() {
  auto chat = chat_.lock();
  if (auto run = run_.lock(); run && !mark.empty()) run->activity = mark;
  if (chat) view_.ui().phoneMeta(chat->ID);
  if (!chat || !view_.onScreen(*chat) || mark.empty()) return;
  DesktopUI& ui = view_.ui();
  if (ui.thinkLabel && ui.thinkLabel->text() != QString::fromStdString(label)) {
    ui.thinkLabel->SetText(QString::fromStdString(label));
  }
  if (ui.workMark) ui.workMark->setState(mark);
}

void LiveTurn::render(bool force) {
  if (index < 0) return;
  const Clock::time_point t = now();
  // After a parse at 0 ms, a delta at 20 ms arms a timer for about 80 ms and one at 40 ms finds it
  // armed and returns. The timer's parse then covers both, so the last words appear even if no
  // further delta comes.
  if (!force && t - lastParse < kParseEvery) {
    if (parseDue) return;
    parseDue = true;
    std::weak_ptr<LiveTurn> weak = weak_from_this();
    // If the message has ended by then, the index differs and the parse is skipped; message_end
    // has already forced one.
    const int armed = index;
    QTimer::singleShot(kParseEvery, view_.timerOwner(), [weak, armed] {
      auto self = weak.lock();
      if (!self) return;
      // Cleared even when the parse is skipped, or no later timer could be armed.
      self->parseDue = false;
      if (!self->shuttingDown() && self->index == armed) self->render(true);
    });
    return;
  }
  lastParse = t;
  auto chat = chat_.lock();
  // Skipping an off-screen chat loses nothing, because the text is already in its item.
  if (!chat || !view_.onScreen(*chat) || std::size_t(index) >= chat->Items.size()) return;
  auto* md = qobject_cast<kit::MarkdownView*>(view_.itemView(index));
  if (!md) return;
  ++parses;
  md->ParseMarkdown(chat->Items[std::size_t(index)].Text);
  view_.transcript()->forget(md);
  view_.relayoutColumn();
}

// Records the call's state and passes it to the side panel, the phone and the visible row. Callers
// change the chat item first, since the row takes a copy of it here.
void LiveTurn::setRow(int at, const std::string& state) {
  states[at] = state;
  auto chat = chat_.lock();
  // The side panel shows the call's new state when its tab is the one open.
  if (chat && view_.ui().toolPanel) view_.ui().toolPanel->changed(chat->ID, at);
  if (chat) view_.ui().phoneItem(chat->ID, at);
  if (!chat || !view_.onScreen(*chat) || std::size_t(at) >= chat->Items.size()) return;
  if (auto* row = qobject_cast<ToolRow*>(view_.itemView(at))) {
    row->item = chat->Items[std::size_t(at)];
    row->state = state;
    row->refresh();
  }
}

// Stops the wait display, shows the remaining text and closes the item, so a parse timer still
// pending finds another index and does nothing.
void LiveTurn::finish() {
  ++waiting;
  render(true);
  index = -1;
  auto chat = chat_.lock();
  std::map<int, std::string> open;
  // setRow() writes to `states`, so the loop runs over a map taken out of it.
  open.swap(states);
  for (auto& [at, state] : open) {
    if (state == "done") continue;
    // A call without a result gets a failure text before its row is set to "done", so the
    // refreshed row already carries it.
    if (chat && std::size_t(at) < chat->Items.size()) chat->Items.edit(std::size_t(at)).Failed = "Stopped";
    setRow(at, "done");
  }
  // Removes the "done" entries that setRow() has just added.
  states.clear();
}

}  // namespace corvel::ui
