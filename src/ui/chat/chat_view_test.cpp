// The chat view inside a whole desktop window, against the fake model
// server under the offscreen platform.
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>

#include "agent/app.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "ui/chat/item_boxes.h"
#include "ui/chat/live_turn.h"
#include "ui/chat/tool_row.h"
#include "ui/chat/transcript.h"
#include "ui/chat/transcript_layout.h"
#include "ui/kit/kinetic.h"
#include "ui/kit/markdown.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/main_window.h"
#include "ui/shell/server_fixture_test.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"

namespace corvel::ui {
namespace {

using namespace shelltest;

// A desktop window with the chat view, pointed at the fake server.
struct ChatDesktop : shelltest::ServerDesktop {
  // InstallChatView comes first because view() dereferences what ChatView::of returns for this
  // desktop. The window gets a fixed size so that wrapping, the band of laid-out items and the
  // scroll range start from the same width and height in each test.
  ChatDesktop() {
    InstallChatView(*ui);
    ui->window->resize(1180, 760);
    ui->window->show();
    Settle();
  }

  ChatView& view() { return *ChatView::of(*ui); }
  TranscriptView& transcript() { return *view().transcript(); }
  kit::KineticScroll& scroll() { return *view().scroll(); }
  // Opens a saved chat holding `items`.
  void open(const std::vector<agent::ChatItem>& items) {
    // Each call uses the same chat ID, so a test that needs two saved chats has to build them
    // itself with distinct IDs, as the sidebar test does.
    SavedChat saved;
    saved.ID = "saved0000chat000";
    saved.Title = "saved";
    saved.Config = ui->cfg;
    saved.Items = items;
    ui->chats.push_back(std::move(saved));
    // The index is taken after push_back, so the list can't be empty here and the subtraction
    // can't wrap. The transcript is shown for whichever chat `current` names, so it is set before
    // the two calls below.
    ui->current = ui->chats.size() - 1;
    ui->showTranscript(true);
    ui->runs->view.chatOpened();
    Settle();
  }
  // An exact comparison, stricter than followTail: at two units above the end followTail is still
  // true while this is false.
  bool atBottom() { return scroll().offset().y() == scroll().maxOffset().y(); }
};

// Joins the source text of the blocks with no separator, so markers such as ** stay in the result.
// A null widget or one of another class gives the marker text instead of a crash, which lets a
// wait poll it before the answer's view exists.
std::string AnswerOf(QWidget* w) {
  auto* md = qobject_cast<kit::MarkdownView*>(w);
  if (!md) return "<not a markdown view>";
  std::string out;
  for (const auto& b : md->blocks()) out += b.text;
  return out;
}

TEST(ChatView, AStreamedAnswerShowsAsItArrivesAndStopEndsIt) {
  ChatDesktop d;
  // The reply stalls after its two pieces, so the turn is still open while the live state is
  // checked and the stop button has something to end.
  d.fake.Enqueue(Reply::Stream({chunk::Text("Hello "), chunk::Text("**world**")}).StallFor(20s));
  d.send("greet me");
  // The key is tested before views[1] is read, since operator[] on a map inserts an empty entry
  // for a missing key. Key 1 is the item's index in the chat: 0 is the user's message, 1 the
  // answer.
  ASSERT_TRUE(WaitFor([&] { return d.view().views.count(1) && AnswerOf(d.view().views[1]).find("world") != std::string::npos; }));
  EXPECT_EQ(AnswerOf(d.view().views[1]), "Hello **world**");
  EXPECT_FALSE(d.ui->scroll->isHidden());
  EXPECT_EQ(d.ui->scroll, d.view().scroll());
  EXPECT_EQ(d.ui->thinkLabel->text(), QString::fromUtf8("Writing\u2026"));
  ASSERT_TRUE(d.view().copyRows.count(1));
  EXPECT_TRUE(d.view().copyRows[1]->isHidden());
  EXPECT_EQ(d.transcript().items().size(), 2u);
  EXPECT_TRUE(d.ui->followTail);
  EXPECT_TRUE(d.atBottom());

  // The tap handler is called directly, so no mouse event or widget position is involved.
  d.ui->stop->onTap();
  ASSERT_TRUE(d.idle());
  // Stopping adds an item rather than changing the answer: question at 0, partial answer at 1, and
  // the error at 2.
  ASSERT_EQ(d.chat()->Items.size(), 3u);
  EXPECT_EQ(d.chat()->Items[2].Kind, "error");
  EXPECT_EQ(d.chat()->Items[2].Text, "Response stopped.");
  EXPECT_EQ(d.transcript().items().size(), 3u);
  // The finished turn's answer shows its copy row; Copy takes its text.
  EXPECT_FALSE(d.view().copyRows[1]->isHidden());
  QString copied;
  // Replacing the hook catches the text in a local variable. The text expected below is the
  // Markdown source, with its ** markers, not the rendered words.
  d.view().copyText = [&](const QString& t) { copied = t; };
  // findChild returns one match, and Copy is the first chip of an answer's row. A chip placed
  // before it would be tapped here instead.
  auto* chip = d.view().copyRows[1]->findChild<kit::TapRow*>();
  ASSERT_TRUE(chip);
  chip->onTap();
  EXPECT_EQ(copied, "Hello **world**");
  EXPECT_EQ(chip->text, "Copied");
}

TEST(ChatView, AToolCallShowsItsLiveRowAndItsFinalState) {
  ChatDesktop d;
  // Two replies are queued because one turn asks the model twice: the first reply ends with a tool
  // call, and the second answers once the command's result is known.
  d.fake.Enqueue(Reply::Stream(
      {chunk::ToolCall(0, "call_1", "shell", R"({"command":"echo approved-run"})"), chunk::Finish("tool_calls")}));
  d.fake.Enqueue(Reply::Text("ran it"));
  d.send("run echo");
  // The approval sheet is the signal that the call is held. Until Allow is tapped the row stays
  // pending, so the checks that follow don't race with the command.
  ASSERT_TRUE(WaitFor([&] { return !d.sheets.sheets.empty(); }));
  ASSERT_TRUE(d.view().views.count(1));
  auto* row = qobject_cast<ToolRow*>(d.view().views[1]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "pending");
  EXPECT_EQ(row->meta().text, "Awaiting approval");
  EXPECT_EQ(d.ui->thinkLabel->text(), QString::fromUtf8("Waiting for your approval: Run command\u2026"));
  // Copied before the approval because the same row object is updated in place; reading it later
  // would give the final verb.
  const QString liveVerb = row->verb().text;

  d.sheets.last()->row("Allow")->onTap();
  ASSERT_TRUE(d.idle());
  // The widget must be the one seen while the call was pending. The `row` pointer is used after
  // the turn ends, so a rebuilt row would also leave it dangling.
  ASSERT_EQ(d.view().views[1], row);
  EXPECT_EQ(row->state, "done");
  EXPECT_NE(row->item.Text.find("approved-run"), std::string::npos);
  EXPECT_NE(row->verb().text, liveVerb);
  EXPECT_GT(row->item.Millis, 0);
  EXPECT_EQ(row->meta().text.toStdString(), Elapsed(row->item.Millis));
  // The tool call holds index 1, so the second reply's text lands at index 2.
  EXPECT_EQ(AnswerOf(d.view().views[2]), "ran it");
  EXPECT_EQ(d.ui->thinkLabel->text(), "Done");
}

TEST(ChatView, ASavedChatLoadsWithItsItemsUpgraded) {
  ChatDesktop d;
  QImage picture(8, 8, QImage::Format_ARGB32);
  picture.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  // The buffer has to be open for writing before the image is saved into it; `png` then holds the
  // encoded bytes that are turned into base64 below.
  buffer.open(QIODevice::WriteOnly);
  picture.save(&buffer, "PNG");
  // One picture, one text that is not base64, one that is not a picture.
  const std::vector<core::ImagePart> images = {
      {.mime = "image/png", .data = png.toBase64().toStdString()},
      {.mime = "image/png", .data = "not base64!"},
      {.mime = "image/png", .data = "aGVsbG8="},
  };
  d.open({
      agent::ChatItem{.ID = "u000000000000001", .Kind = "user", .Text = "please edit", .Images = images},
      agent::ChatItem{.ID = "a000000000000001", .Kind = "assistant", .Text = "Sure, *editing*."},
      agent::ChatItem{.Kind = "diff", .Text = "--- a/x\n+++ b/x\n+new\n"},
      agent::ChatItem{.Kind = "tool", .Title = "edit_file \u00b7 result", .Text = "edited x"},
      agent::ChatItem{.ID = "n000000000000001", .Kind = "note", .Text = "a note"},
      agent::ChatItem{.ID = "e000000000000001", .Kind = "error", .Text = "it failed"},
  });
  auto& items = d.chat()->Items;
  // Six items were saved and five remain: the diff and the tool result after it become one tool
  // item. Its Tool is the part of the old title before the middle dot, and its Text is the
  // result's.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[2].Tool, "edit_file");
  EXPECT_EQ(items[2].Text, "edited x");
  EXPECT_EQ(d.transcript().items().size(), 5u);
  EXPECT_EQ(AnswerOf(d.view().views[1]), "Sure, *editing*.");
  auto* row = qobject_cast<ToolRow*>(d.view().views[2]);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "done");
  // Counts the added lines of the merged diff: "+new" is one, and the "+++ b/x" header is not
  // counted.
  EXPECT_EQ(row->meta().text, "+1");
  // The answer's copy row shows (its turn is over); the user bubble holds
  // its text and its own row with Copy and Edit.
  EXPECT_FALSE(d.view().copyRows[1]->isHidden());
  QStringList texts;
  for (auto* r : d.transcript().items()[0]->findChildren<kit::TapRow*>()) texts << r->text;
  EXPECT_EQ(texts, (QStringList{"Copy", "Edit"}));
  // The bubble holds one tile (the others are left out) and is at least as
  // wide as it.
  auto tiles = d.transcript().items()[0]->findChildren<RoundBox*>();
  EXPECT_EQ(tiles.size(), 2);  // the bubble and one tile
  auto* bubble = d.transcript().items()[0]->findChild<BubbleBox*>();
  ASSERT_TRUE(bubble);
  EXPECT_GE(bubble->child()->width(), 110);
  // The child's right edge meets the box's right edge, so any spare width of the box lies to the
  // left of the bubble.
  EXPECT_EQ(bubble->child()->x() + bubble->child()->width(), bubble->width());
  QStringList answerRow;
  for (auto* r : d.view().copyRows[1]->findChildren<kit::TapRow*>()) answerRow << r->text;
  EXPECT_EQ(answerRow, (QStringList{"Copy", "Retry"}));
  // Every item is laid out; the whole chat fits the window.
  for (QWidget* w : d.transcript().items()) {
    EXPECT_FALSE(w->isHidden());
    EXPECT_GT(w->height(), 0);
  }
}

TEST(ChatView, OpeningAChatFromTheSidebarShowsItsItems) {
  ChatDesktop d;
  // The chat's ID is part of each item's ID and text, so an item left over from the other chat
  // would show up in the comparison below.
  for (const char* id : {"chat0000000000aa", "chat0000000000bb"}) {
    SavedChat saved;
    saved.ID = id;
    saved.Title = id;
    saved.Config = d.ui->cfg;
    saved.Items = std::vector<agent::ChatItem>{
        agent::ChatItem{.ID = std::string("u") + id, .Kind = "user", .Text = std::string("question in ") + id},
        agent::ChatItem{.ID = std::string("a") + id, .Kind = "assistant", .Text = std::string("answer in ") + id}};
    d.ui->chats.push_back(std::move(saved));
  }
  ASSERT_NE(d.ui->side, nullptr);
  // Opened in the reverse of the saved order, one after the other. The second pass also proves
  // replacement: the transcript must hold 2 items again, not 4.
  for (const char* id : {"chat0000000000bb", "chat0000000000aa"}) {
    d.ui->side->reloadChat(id);
    Settle();
    ASSERT_EQ(d.transcript().items().size(), 2u) << id;
    ASSERT_TRUE(d.view().views.count(1)) << id;
    EXPECT_EQ(AnswerOf(d.view().views[1]), std::string("answer in ") + id);
  }
}

TEST(ChatView, ALongChatLaysOutOnlyTheBandAndFollowsTheEnd) {
  ChatDesktop d;
  std::vector<agent::ChatItem> items;
  for (int i = 0; i < 3000; ++i) {
    // Even indexes are the user's and odd ones the assistant's, so items 1 and 2999, looked up in
    // `views` below, are both answers.
    items.push_back(agent::ChatItem{.Kind = i % 2 ? "assistant" : "user", .Text = "message " + std::to_string(i)});
  }
  d.open(items);
  auto& t = d.transcript();
  ASSERT_EQ(t.items().size(), 3000u);
  EXPECT_TRUE(d.atBottom());
  // Only items near the view hold widgets; the others keep their height.
  auto count = [&] {
    // items() keeps one slot per chat item, null while that item has no widget. The first number
    // counts the widgets that exist, the second those not hidden; a built item may be hidden, so
    // the second is never larger.
    std::pair<int, int> builtShown{0, 0};
    for (QWidget* w : t.items()) {
      builtShown.first += w != nullptr;
      builtShown.second += w && !w->isHidden();
    }
    return builtShown;
  };
  auto [built, shown] = count();
  EXPECT_GT(shown, 0);
  EXPECT_LT(shown, 100);
  EXPECT_LT(built, 200);
  ASSERT_TRUE(t.items().back());
  EXPECT_FALSE(t.items().back()->isHidden());
  EXPECT_EQ(t.items().front(), nullptr);
  EXPECT_LT(d.view().views.size(), 200u);

  // At the top: the first items are built and shown, and the last ones
  // are gone again.
  d.scroll().setOffset(QPointF(0, 0));
  // Checked with no pass of the event loop after setOffset, so the band has to be rebuilt within
  // that call.
  ASSERT_TRUE(t.items().front());
  EXPECT_FALSE(t.items().front()->isHidden());
  EXPECT_EQ(AnswerOf(d.view().views.at(1)), "message 1");
  EXPECT_EQ(t.items().back(), nullptr);
  // An item's entry in `views` goes together with its widget. Code that keeps an index must look
  // it up again after a scroll, and must expect to find nothing.
  EXPECT_FALSE(d.view().views.count(2999));
  EXPECT_LT(count().first, 200);
  EXPECT_EQ(d.scroll().offset().y(), 0);
  d.scroll().setOffset(QPointF(0, d.scroll().maxOffset().y()));
  ASSERT_TRUE(t.items().back());

  // A new item follows the end while the view is at the bottom.
  auto chat = d.chat();
  d.view().addItem(*chat, agent::ChatItem{.Kind = "note", .Text = "one more"});
  EXPECT_TRUE(d.atBottom());
  EXPECT_FALSE(t.items().back()->isHidden());

  // Three units up: new items leave the view where it is.
  const double top = d.scroll().offset().y() - 3;
  d.scroll().setOffset(QPointF(0, top));
  EXPECT_FALSE(d.ui->followTail);
  d.view().addItem(*chat, agent::ChatItem{.Kind = "note", .Text = "and another"});
  // The bottom has moved down by the new item's height while the offset stays exactly as set, so
  // atBottom() turns false as well.
  EXPECT_EQ(d.scroll().offset().y(), top);
  EXPECT_FALSE(d.atBottom());

  // Back within two units of the end: it follows again.
  d.scroll().setOffset(QPointF(0, d.scroll().maxOffset().y() - 2));
  EXPECT_TRUE(d.ui->followTail);
  d.view().addItem(*chat, agent::ChatItem{.Kind = "note", .Text = "last"});
  EXPECT_TRUE(d.atBottom());
}

// The live turn, fed events directly on a chat that is on screen.
struct TurnFixture {
  // The opened chat already holds one item, so what the turn adds starts at index 1. The run
  // handed to the turn is an empty weak pointer: events reach it through on() alone. Its clock
  // reads the `clock` member through `this`, so tests move time by adding to that member.
  TurnFixture() {
    d.open({agent::ChatItem{.ID = "u000000000000001", .Kind = "user", .Text = "hi"}});
    chat = d.chat();
    turn = std::make_shared<LiveTurn>(d.view(), chat, std::weak_ptr<ChatRun>(), d.ui->cfg);
    turn->now = [this] { return clock; };
  }
  // The default monostate is for events that carry no payload, such as "message_end" and
  // "session_synced".
  void on(std::string kind, agent::EventValue value = std::monostate{}) {
    agent::Event e{std::move(kind), std::move(value)};
    turn->handle(e);
  }
  agent::ToolOutcome call(std::string id, std::string name = "shell", std::string args = "{}") {
    return agent::ToolOutcome{.ID = std::move(id), .Name = std::move(name), .Args = std::move(args)};
  }
  QString label() { return d.ui->thinkLabel->text(); }

  // Declared first so that it is built before the chat and the turn that come from it, and
  // destroyed after them.
  ChatDesktop d;
  std::shared_ptr<Conversation> chat;
  std::shared_ptr<LiveTurn> turn;
  LiveTurn::Clock::time_point clock = LiveTurn::Clock::now();
};

TEST(LiveTurn, DeltasStreamIntoOneAnswerParsedAtMostEvery60ms) {
  TurnFixture f;
  f.on("delta", std::string("Hel"));
  ASSERT_EQ(f.chat->Items.size(), 2u);
  EXPECT_EQ(f.chat->Items[1].Kind, "assistant");
  EXPECT_EQ(f.turn->parses, 1);
  EXPECT_EQ(f.label(), QString::fromUtf8("Writing\u2026"));
  // These pieces arrive 10, 20 and 30 ms after the first parse, inside the 60 ms gap. Their text
  // is added to the item at once, but the parse is only marked as due.
  for (const char* piece : {"lo", " wor", "ld"}) {
    f.clock += 10ms;
    f.on("delta", std::string(piece));
  }
  EXPECT_EQ(f.chat->Items[1].Text, "Hello world");
  EXPECT_EQ(f.turn->parses, 1);
  EXPECT_TRUE(f.turn->parseDue);
  // The clock now stands 130 ms after the first parse. One parse takes in the three waiting
  // pieces, so the count goes from 1 to 2, not to 4.
  f.clock += 100ms;
  ASSERT_TRUE(WaitFor([&] { return !f.turn->parseDue; }));
  EXPECT_EQ(f.turn->parses, 2);
  EXPECT_EQ(AnswerOf(f.d.view().views[1]), "Hello world");

  // The clock has not moved since the last parse, so this piece has to wait; "message_end" then
  // parses without waiting for the gap, which brings the count to 3.
  f.on("delta", std::string("!"));
  EXPECT_EQ(f.turn->parses, 2);
  f.on("message_end");
  EXPECT_EQ(f.turn->parses, 3);
  EXPECT_EQ(AnswerOf(f.d.view().views[1]), "Hello world!");
  // The ended message is closed, so a later delta opens a new item instead of growing the old one.
  f.on("delta", std::string("next"));
  ASSERT_EQ(f.chat->Items.size(), 3u);
  EXPECT_EQ(f.chat->Items[2].Text, "next");
}

TEST(LiveTurn, ToolRowsFollowTheirCallsAndFinishStopsOpenOnes) {
  TurnFixture f;
  f.on("tool", f.call("a", "read_file", R"({"path":"x.txt"})"));
  f.on("tool", f.call("b"));
  ASSERT_EQ(f.chat->Items.size(), 3u);
  EXPECT_EQ(f.chat->Items[1].ID.size(), 16u);  // no recall reference: a fresh identifier
  EXPECT_EQ(f.turn->states, (std::map<int, std::string>{{1, "running"}, {2, "running"}}));

  // The approval's id matches neither call; the state changes on the later open call, b at index
  // 2. The title's question mark is dropped before the ellipsis is added to the label.
  agent::TextMap approval{{"id", "ap1"}, {"title", "Run command?"}, {"preview", "ls"}};
  f.on("approval", approval);
  EXPECT_EQ(f.turn->states[2], "pending");
  EXPECT_EQ(f.label(), QString::fromUtf8("Waiting for your approval: Run command\u2026"));
  EXPECT_EQ(qobject_cast<ToolRow*>(f.d.view().views[2])->meta().text, "Awaiting approval");

  // A result for an unknown call changes nothing.
  auto stray = f.call("zzz");
  stray.Output = "stray";
  f.on("tool_result", stray);
  for (const auto& item : f.chat->Items) EXPECT_NE(item.Text, "stray");

  // Both open calls are closed the same way, the running one and the one still waiting for
  // approval, and `states` is emptied.
  f.turn->finish();
  EXPECT_TRUE(f.turn->states.empty());
  for (int i : {1, 2}) {
    EXPECT_EQ(f.chat->Items[std::size_t(i)].Failed, "Stopped");
    auto* row = qobject_cast<ToolRow*>(f.d.view().views[i]);
    EXPECT_EQ(row->state, "done");
    EXPECT_EQ(row->meta().text, "Stopped");
  }
}

TEST(LiveTurn, NoticesNotesSessionsAndInjectedMessages) {
  TurnFixture f;
  f.turn->show("think");
  EXPECT_EQ(f.label(), QString::fromUtf8("Thinking\u2026"));
  f.on("notice", std::string("Retrying in 2 s"));
  EXPECT_EQ(f.label(), "Retrying in 2 s");
  // A notice replaces the label but leaves the mark, so the kind of activity set by show("think")
  // is still known.
  EXPECT_EQ(f.turn->mark, "think");

  f.on("session_synced");  // no Claude Code session: nothing
  EXPECT_EQ(f.d.ui->chats.back().Config.SessionMark, 0);
  f.on("session", std::string("sess-1"));
  // The session is written to two places, the saved chat's own configuration and the window's
  // current one. chats.back() is the right chat because open() appended it last.
  EXPECT_EQ(f.d.ui->chats.back().Config.Session, "sess-1");
  EXPECT_EQ(f.d.ui->cfg.Session, "sess-1");
  f.on("session_synced");
  EXPECT_EQ(f.d.ui->chats.back().Config.SessionMark, 1);

  f.on("note", std::string("compacted"));
  f.on("injected", agent::Message{.Role = "user", .Content = "steered"});
  ASSERT_EQ(f.chat->Items.size(), 3u);
  EXPECT_EQ(f.chat->Items[1].Kind, "note");
  EXPECT_EQ(f.chat->Items[2].Kind, "user");
  EXPECT_EQ(f.chat->Items[2].Text, "steered");
  EXPECT_EQ(f.d.transcript().items().size(), 3u);
  // The suffix makes the payload a long long rather than an int, which matters because the event
  // value picks its alternative by the type it is given.
  f.on("usage", 1234LL);
  EXPECT_EQ(f.turn->usage, 1234);
}

TEST(LiveTurn, AShellCommandCountsItsWaitUntilTheNextActivity) {
  TurnFixture f;
  // The leading spaces and the second line are there to be cut: labels show the first line,
  // trimmed, "make all".
  auto exec = f.call("a", "shell", R"({"command":"  make all\nmake test"})");
  f.on("tool", exec);
  f.on("tool_exec", exec);
  EXPECT_EQ(f.label(), QString::fromUtf8("Running make all\u2026"));
  EXPECT_EQ(f.turn->mark, "bash");
  // Both values are kept from the start of the wait. tick() is called by hand with them, so 75 s
  // of the test's clock become "1 min 15 s" without real waiting.
  const auto generation = f.turn->waiting;
  const auto start = f.clock;
  f.clock += 75s;
  f.turn->tick(generation, start, "make all");
  EXPECT_EQ(f.label(), QString::fromUtf8("Waiting for make all\u2026 1 min 15 s"));
  EXPECT_EQ(f.turn->mark, "wait");
  f.on("activity", agent::Activity{.State = "think"});
  // The new activity has made the old generation stale, so this late tick must leave the
  // "Thinking" label alone.
  f.turn->tick(generation, start, "make all");
  EXPECT_EQ(f.label(), QString::fromUtf8("Thinking\u2026"));
}

TEST(LiveTurn, ActivityLabels) {
  struct Case {
    const char* state;
    const char* tool;
    const char* detail;
    const char* label;
    const char* mark;
  };
  const std::vector<Case> cases = {
      {"wait", "", "", "Waiting for the model\u2026", "wait"},
      {"compact", "", "", "Compacting the conversation\u2026", "compact"},
      {"call", "shell", " ls -l\nmore", "Writing a command: ls -l\u2026", "call"},
      {"call", "edit_file", "a.go", "Preparing an edit to a.go\u2026", "call"},
      {"call", "read_file", "", "Choosing a file to read\u2026", "call"},
      {"call", "read_file", "b.go", "Preparing to read b.go\u2026", "call"},
      {"call", "web_search", "", "Searching the web\u2026", "call"},
      {"call", "browser_open", "x", "Preparing browser_open: x\u2026", "call"},
      {"approval", "", "", "Waiting for your approval\u2026", "approval"},
      {"question", "", "", "Waiting for your answer\u2026", "approval"},
      {"strange", "", "", "\u2026", "strange"},
  };
  // An unknown state doesn't fail: its label is the bare ellipsis and the state itself becomes the
  // mark. "question" shares the mark of "approval".
  for (const Case& c : cases) {
    ActivityText a = ActivityLabel(c.state, c.tool, c.detail);
    EXPECT_EQ(a.label, c.label) << c.state << " " << c.tool;
    EXPECT_EQ(a.mark, c.mark) << c.state;
  }
  EXPECT_EQ(BackgroundWhat(""), "the background task");
  EXPECT_EQ(BackgroundWhat("npm run dev\nmore"), "the background task \u201cnpm run dev\u201d");
  // A text that already counts tasks is returned as it is, while the bare word "tasks" has no
  // number and is quoted like a command.
  EXPECT_EQ(BackgroundWhat("3 background tasks"), "3 background tasks");
  EXPECT_EQ(BackgroundWhat("tasks"), "the background task \u201ctasks\u201d");
  // Below a minute the seconds stand alone; 75 splits into 60 + 15.
  EXPECT_EQ(WaitTime(59), "59 s");
  EXPECT_EQ(WaitTime(75), "1 min 15 s");
  EXPECT_EQ(RunLabel(agent::ToolOutcome{.Name = "read_file", .Args = R"({"path":"a.txt"})"}).label,
            "Reading a.txt\u2026");
  EXPECT_EQ(RunLabel(agent::ToolOutcome{.Name = "mcp_x"}).label, "Using mcp_x\u2026");
}

TEST(EventPump, MergesAdjacentActivitiesAtThePlaceOfTheFirst) {
  QObject target;
  std::vector<agent::Event> got;
  // Batches are appended to `got`, so the result doesn't depend on how many deliveries the events
  // are split into.
  auto pump = EventPump::Make(&target, [&](std::vector<agent::Event>& batch) {
    for (auto& e : batch) got.push_back(e);
  });
  pump->Emit("delta", std::string("a"));
  pump->Emit("activity", agent::Activity{.State = "think"});
  pump->Emit("delta", std::string("b"));
  pump->Emit("activity", agent::Activity{.State = "call"});
  pump->Emit("activity", agent::Activity{.State = "wait"});
  pump->Emit("delta", std::string("c"));
  pump->Emit("delta", std::string("d"));
  pump->Flush();
  // Seven events become five: a, think, b, wait, cd. "call" and "wait" are neighbours, so the
  // later state wins; "think" survives because the delta b stands between them. Neighbouring
  // deltas are joined, not replaced.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(std::get<agent::Activity>(got[1].value).State, "think");
  EXPECT_EQ(got[3].kind, "activity");
  EXPECT_EQ(std::get<agent::Activity>(got[3].value).State, "wait");
  EXPECT_EQ(std::get<std::string>(got[4].value), "cd");
}

}  // namespace
}  // namespace corvel::ui
