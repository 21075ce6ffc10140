/*
 * Drives chat runs end to end: a desktop sends composer text to a fake model server, and the tests
 * check the transcript, the history, the sheets and the saved state that result. A server-backed
 * test queues its replies first, since the server hands them out in order, then sends, waits until
 * the run is idle and compares. Checks placed before that wait cover what must already hold while
 * the run is in progress. Timing is forced by delayed, stalled or held replies, so that a message,
 * a stop or an approval lands in mid-run. The last tests exercise the title and command helpers,
 * the event pump and the hand-over of calls to the UI thread, the pump ones with a bare QObject
 * instead of a desktop.
 */
#include "ui/shell/runs.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "agent/app.h"
#include "agent/background_tasks.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/panel_tools.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/main_window.h"
#include "ui/shell/server_fixture_test.h"

namespace corvel::ui {
namespace {

using namespace shelltest;

using Sheets = RecordedSheets;

// A desktop whose configuration points at the fake server, on a temporary
// workspace, with its sheets and notifications recorded.
struct RunDesktop : shelltest::ServerDesktop {
  RunDesktop() {
    ui->window->show();
    Settle();
  }
  // Collects the text of every recorded sheet, open or closed, because the recorder keeps closed
  // ones too. A test that compares the whole list therefore also proves that no other sheet was
  // shown before.
  std::vector<std::string> noticeTexts() const {
    std::vector<std::string> out;
    for (auto& s : sheets.sheets) out.push_back(s->text().toStdString());
    return out;
  }
};

// Keeps the order of the request's messages and skips user messages whose content is not a plain
// string, so an index into the result counts text messages only, not positions in the request.
std::vector<std::string> UserTexts(const core::Json& request) {
  std::vector<std::string> out;
  for (const auto& m : request["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) out.push_back(m["content"]);
  }
  return out;
}

TEST(RunController, AStreamedAnswerReachesTheChatRecordAndTheStateFile) {
  RunDesktop d;
  d.fake.Enqueue(Reply::Stream({chunk::Text("Hel"), chunk::Text("lo "), chunk::Text("there"), chunk::Finish()}));
  // The mixed blanks, line breaks and tab must collapse to single blanks in the title and vanish
  // at both ends, which gives "say hello to me".
  d.send("  say\n\n hello   to\tme  ");
  // The checks down to the wait run while the answer is still outstanding: sending must create the
  // chat, select it, empty the composer and swap the send control for stop before it returns.
  ASSERT_EQ(d.ui->chats.size(), 1u);
  EXPECT_EQ(d.ui->chats[0].Title, "say hello to me");
  EXPECT_EQ(d.ui->current, 0u);
  EXPECT_TRUE(d.ui->prompt->toPlainText().isEmpty());
  EXPECT_FALSE(d.ui->stop->isHidden());
  EXPECT_TRUE(d.ui->send->isHidden());
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(d.kinds(), (std::vector<std::string>{"user", "assistant"}));
  // The three deltas "Hel", "lo " and "there" must end up in one assistant item, and the history
  // must hold the same joined text as a single message.
  EXPECT_EQ(d.chat()->Items[1].Text, "Hello there");
  ASSERT_EQ(d.chat()->History->size(), 2u);
  EXPECT_EQ(d.chat()->History->at(1).Content, "Hello there");
  // A finished run leaves behind the identity it ran with, so that a later run can be compared
  // against it.
  ASSERT_TRUE(d.ui->chats[0].Config.RanWith);
  EXPECT_EQ(d.ui->chats[0].Config.RanWith->Model, "test-model");
  EXPECT_EQ(d.ui->thinkLabel->text(), "Done");
  EXPECT_TRUE(d.ui->stop->isHidden());

  // The state file is opened as soon as this call returns, so the test depends on the write being
  // complete by then.
  d.ui->persist(true);
  std::ifstream in(d.config.path() + "/corvel/state.json");
  auto saved = core::OrderedJson::parse(in);
  EXPECT_EQ(saved["chats"][0]["items"][1]["text"], "Hello there");
  EXPECT_EQ(saved["chats"][0]["history"].size(), 2u);
}

TEST(RunController, AChatsFirstUseTakesOverItsSavedListsWithoutACopy) {
  RunDesktop d;
  SavedChat saved;
  saved.ID = "savedchat0000001";
  saved.Config = d.ui->cfg;
  saved.History = std::make_shared<const std::vector<agent::Message>>(
      std::vector<agent::Message>{agent::Message{.Role = "user", .Content = "hi"}});
  saved.Items = agent::SharedItems::List{agent::ChatItem{.ID = "i000000000000001", .Kind = "user", .Text = "hi"}};
  // Handles to both lists are kept before the record is moved into the desktop. The later
  // comparisons are about identity: a History compares as a pointer, so a copy with equal contents
  // would fail.
  const agent::History history = saved.History;
  const agent::SharedItems items = saved.Items;
  d.ui->chats.push_back(std::move(saved));
  auto live = d.ui->runs->conversation(d.ui->chats.back());
  EXPECT_EQ(live->History, history);
  EXPECT_TRUE(live->Items.sharesWith(items));
  // The saved record lets go of them: the live chat's first change copies nothing.
  EXPECT_TRUE(d.ui->chats.back().History->empty());
  EXPECT_TRUE(d.ui->chats.back().Items.empty());
  // Its snapshot is the live chat's.
  const DesktopState snap = d.ui->snapshot();
  ASSERT_EQ(snap.Chats.size(), 1u);
  EXPECT_EQ(snap.Chats[0].History, history);
  EXPECT_TRUE(snap.Chats[0].Items.sharesWith(items));
}

TEST(RunController, ASnapshotSharesTheChatsListsAndKeepsThemAsTaken) {
  RunDesktop d;
  d.fake.Enqueue(Reply::Text("first answer"));
  d.send("first");
  ASSERT_TRUE(d.idle());
  // Taken between the two sends, so the second run has to put new lists in place of the shared
  // ones instead of changing them.
  const DesktopState snap = d.ui->snapshot();
  ASSERT_EQ(snap.Chats.size(), 1u);
  // Shared, not copied: the same lists as the live chat's.
  EXPECT_EQ(snap.Chats[0].History, d.chat()->History);
  EXPECT_TRUE(snap.Chats[0].Items.sharesWith(d.chat()->Items));

  // The next send and its streamed answer leave the snapshot as it was.
  d.fake.Enqueue(Reply::Stream({chunk::Text("second "), chunk::Text("answer"), chunk::Finish()}));
  d.send("second");
  ASSERT_TRUE(d.idle());
  // Two sends with one answer apiece make four entries in the live chat, while the snapshot below
  // must still count the two it was taken with.
  EXPECT_EQ(d.chat()->Items.size(), 4u);
  EXPECT_EQ(d.chat()->History->size(), 4u);
  ASSERT_EQ(snap.Chats[0].Items.size(), 2u);
  EXPECT_EQ(snap.Chats[0].Items[1].Text, "first answer");
  EXPECT_EQ(snap.Chats[0].History->size(), 2u);
  // Encoding reads nothing but the snapshot, so the written state must show the first round only,
  // although the live chat has moved on.
  auto text = EncodeState(snap);
  ASSERT_TRUE(text);
  auto saved = core::OrderedJson::parse(*text);
  EXPECT_EQ(saved["chats"][0]["items"].size(), 2u);
  EXPECT_EQ(saved["chats"][0]["history"][1]["content"], "first answer");
}

TEST(RunController, NotReadyKeepsTheTextAndPutsAQueuedMessageBack) {
  RunDesktop d;
  d.ui->modelsLoading = true;
  d.send("typed");
  // The refusal must come before anything is created: no chat appears, and the typed text stays in
  // the composer for another try.
  EXPECT_TRUE(d.ui->chats.empty());
  EXPECT_EQ(d.ui->prompt->toPlainText(), "typed");
  EXPECT_EQ(d.noticeTexts(), (std::vector<std::string>{"The models are still loading."}));

  // An empty composer takes the queue's first message; not ready, it goes back.
  d.ui->modelsLoading = false;
  d.fake.Enqueue(Reply::Text("one"));
  d.send("first");
  ASSERT_TRUE(d.idle());
  // Put into the queue directly, because an idle chat would start a run for a message sent the
  // normal way.
  d.chat()->queue.push_back(agent::Message{.Role = "user", .Content = "queued"});
  d.ui->modelsLoading = true;
  d.send("");
  ASSERT_EQ(d.chat()->queue.size(), 1u);
  EXPECT_EQ(d.chat()->queue[0].Content, "queued");
  // Checked together with the queue: the message must be back in its place and no run may have
  // been started for it.
  EXPECT_FALSE(d.chat()->run);

  d.ui->modelsLoading = false;
  d.ui->cfg.Model.clear();
  EXPECT_EQ(d.runs().notReady(), "Choose a connection and a model.");
  // The model is restored before the workspace is broken, so that the missing folder is the only
  // reason left for not being ready. Its wording is not compared, only that there is one.
  d.ui->cfg.Model = "m";
  d.ui->cfg.Workspace = d.ws.path() + "/missing";
  EXPECT_FALSE(d.runs().notReady().empty());
}

TEST(RunController, QueueAndSteerReachTheRunningTurnAsOnTheServer) {
  RunDesktop d;
  // The first answer is slow, so that both messages arrive while it runs.
  d.fake.Enqueue(Reply::Stream({chunk::Text("first answer"), chunk::Finish()}).HeadAfter(600ms));
  d.fake.Enqueue(Reply::Text("steered answer"));
  d.fake.Enqueue(Reply::Text("queued answer"));
  d.send("start");
  // Once the server has the first request, its contents are fixed, so neither of the next two
  // messages can slip into it. The delayed head then leaves 600 ms to send both.
  ASSERT_TRUE(WaitFor([&] { return d.fake.RequestCount() >= 1; }));
  d.send("/compact later");  // queued as an ordinary message while running
  d.ui->prompt->setPlainText("turn left");
  d.runs().steerNow();
  // The first answer is still held back here, so neither list has been taken yet: one message was
  // sent during the run and queued, the other was steered.
  EXPECT_EQ(d.chat()->queue.size(), 1u);
  EXPECT_EQ(d.chat()->steer.size(), 1u);
  ASSERT_TRUE(d.idle());

  auto requests = d.fake.Requests();
  // One request for "start", one for the round that carries the steered message and one for the
  // queued message. A different count would mean that messages were merged or sent twice.
  ASSERT_EQ(requests.size(), 3u);
  auto has = [](const core::Json& request, const std::string& text) {
    auto texts = UserTexts(request);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  // The steered message joins the turn at its next round; the queued one
  // follows once the turn has nothing more to do.
  EXPECT_TRUE(has(requests[1].json, "turn left"));
  EXPECT_FALSE(has(requests[1].json, "/compact later"));
  EXPECT_TRUE(has(requests[2].json, "/compact later"));
  EXPECT_TRUE(d.chat()->queue.empty());
  EXPECT_TRUE(d.chat()->steer.empty());
  // Steered and queued messages both become user items, and each stands directly before the answer
  // it got.
  EXPECT_EQ(d.kinds(), (std::vector<std::string>{"user", "assistant", "user", "assistant", "user", "assistant"}));
  EXPECT_EQ(d.chat()->Items.back().Text, "queued answer");

  // Steering an idle chat sends normally.
  d.fake.Enqueue(Reply::Text("direct"));
  d.ui->prompt->setPlainText("idle steer");
  d.runs().steerNow();
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(d.chat()->Items.back().Text, "direct");
}

TEST(RunController, StopEndsTheRunWithResponseStoppedAndAFailureWithItsText) {
  RunDesktop d;
  // The stream sends one delta and then stalls without a finish, so the run can end in time only
  // through the stop control.
  d.fake.Enqueue(Reply::Stream({chunk::Text("partial")}).StallFor(20s));
  d.send("long job");
  // Two items mean that the partial answer has reached the transcript. Stopping earlier could
  // leave no assistant item to check.
  ASSERT_TRUE(WaitFor([&] { return d.chat()->Items.size() == 2; }));
  d.ui->stop->onTap();
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(d.chat()->Items.back().Kind, "error");
  EXPECT_EQ(d.chat()->Items.back().Text, "Response stopped.");
  // Stopping adds an error item after the partial answer and does not remove or overwrite what had
  // already arrived.
  EXPECT_EQ(d.chat()->Items[1].Text, "partial");
  EXPECT_EQ(d.ui->thinkLabel->text(), "Stopped");

  d.fake.Enqueue(Reply::Status(400, R"({"error":{"message":"bad model"}})"));
  d.send("again");
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(d.chat()->Items.back().Kind, "error");
  // A failed request also ends in an error item and the "Stopped" label, but its text must differ
  // from the one for a stop by the user.
  EXPECT_NE(d.chat()->Items.back().Text, "Response stopped.");
  EXPECT_EQ(d.ui->thinkLabel->text(), "Stopped");
}

// The message joins the chat's history off the UI thread; a run stopped in
// the same turn as Enter keeps it, and the next run sends it to the model.
TEST(RunController, AMessageStoppedAtOnceStaysInTheHistory) {
  RunDesktop d;
  d.send("first question");
  // No event loop turn lies between the send and this tap, so the run is cancelled before the UI
  // thread has handled anything from its worker.
  d.ui->stop->onTap();
  ASSERT_TRUE(d.idle());
  // A separate wait, because the message may reach the history after the run itself has ended.
  ASSERT_TRUE(WaitFor([&] { return !d.chat()->History->empty(); }));
  EXPECT_EQ(d.chat()->History->back().Content, "first question");

  d.fake.Enqueue(Reply::Text("answer"));
  d.send("second question");
  ASSERT_TRUE(d.idle());
  const auto requests = d.fake.Requests();
  ASSERT_FALSE(requests.empty());
  // The last request is used, and the number of requests is left open, because the stopped run may
  // or may not have reached the server.
  const auto texts = UserTexts(requests.back().json);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], "first question");
  EXPECT_EQ(texts[1], "second question");
  EXPECT_EQ(d.chat()->History->back().Content, "answer");
}

TEST(ApprovalDialog, AToolCallRunsAfterAllow) {
  RunDesktop d;
  // The first reply asks for a shell command and ends with "tool_calls", which makes the engine
  // run the tool and ask again. The second reply answers that follow-up request.
  d.fake.Enqueue(Reply::Stream(
      {chunk::ToolCall(0, "call_1", "shell", R"({"command":"echo approved-run"})"), chunk::Finish("tool_calls")}));
  d.fake.Enqueue(Reply::Text("ran it"));
  d.send("run echo");
  ASSERT_TRUE(WaitFor([&] { return !d.sheets.sheets.empty(); }));
  auto& sheet = *d.sheets.sheets.back();
  EXPECT_EQ(sheet.width, 680);
  EXPECT_EQ(sheet.text(), "corvel needs your approval to perform this action.");
  ASSERT_TRUE(sheet.row("Deny") && sheet.row("Allow"));
  EXPECT_EQ(sheet.row("Deny")->style, kit::rowSecondary);
  EXPECT_EQ(sheet.row("Allow")->style, kit::rowPrimary);
  // The run stays alive while it waits for the user, and its list of approvals mirrors the open
  // sheet, so an answer can also be given without touching the sheet.
  ASSERT_TRUE(d.chat()->run);
  ASSERT_EQ(d.chat()->run->approvals.size(), 1u);
  EXPECT_FALSE(d.chat()->run->approvals[0].id.empty());
  EXPECT_EQ(d.chat()->run->approvals[0].title, "Run command?");
  sheet.row("Allow")->onTap();
  // Closing the sheet and dropping the approval happen within the tap itself. Both are checked
  // before the event loop gets another turn.
  EXPECT_FALSE(sheet.open);
  EXPECT_TRUE(d.chat()->run->approvals.empty());
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(d.kinds(), (std::vector<std::string>{"user", "tool", "assistant"}));
  EXPECT_NE(d.chat()->Items[1].Text.find("approved-run"), std::string::npos) << d.chat()->Items[1].Text;
  EXPECT_TRUE(d.chat()->Items[1].Failed.empty());
}

// Every way a dialog ends gives the engine exactly one answer.
TEST(ApprovalDialog, ClosingDeniesAndARunEndingDismissesTheSheet) {
  // `ran` says whether the command must have been executed once the run is over, whichever way the
  // dialog ended.
  struct Case {
    const char* name;
    std::function<void(RunDesktop&, Sheets::Sheet&)> act;
    bool ran;
  };
  const std::vector<Case> cases = {
      {"close without a choice", [](RunDesktop&, Sheets::Sheet& s) { s.dismiss(); }, false},
      {"allow, then close", [](RunDesktop&, Sheets::Sheet& s) {
         // The dismissal after Allow must not count as a second answer: a late denial would keep
         // the command from running.
         s.row("Allow")->onTap();
         s.dismiss();
       }, true},
      {"the phone's answer", [](RunDesktop& d, Sheets::Sheet&) { d.chat()->run->approvals.at(0).answer(true); }, true},
      {"stop while open", [](RunDesktop& d, Sheets::Sheet&) { d.ui->stop->onTap(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDesktop d;
    d.fake.Enqueue(Reply::Stream(
        {chunk::ToolCall(0, "call_1", "shell", R"({"command":"echo approved-run"})"), chunk::Finish("tool_calls")}));
    d.fake.Enqueue(Reply::Text("after"));
    d.send("run echo");
    ASSERT_TRUE(WaitFor([&] { return !d.sheets.sheets.empty(); }));
    c.act(d, *d.sheets.sheets.back());
    ASSERT_TRUE(d.idle());
    EXPECT_FALSE(d.sheets.sheets.back()->open);
    // A lower bound, because the number of items depends on the case: a stopped run, for one, ends
    // with an error item. The tool item is the second in all of them.
    ASSERT_GE(d.chat()->Items.size(), 2u);
    const auto& tool = d.chat()->Items[1];
    EXPECT_EQ(tool.Kind, "tool");
    // Compares two truths: the tool item has no failure and shows the command's output exactly
    // when the case expects the command to have run.
    EXPECT_EQ(tool.Failed.empty() && tool.Text.find("approved-run") != std::string::npos, c.ran)
        << tool.Text << " / " << tool.Failed;
  }
}

TEST(ApprovalDialog, ABackgroundChatNamesItselfAndNotifies) {
  RunDesktop d;
  d.fake.Enqueue(Reply::Stream(
      {chunk::ToolCall(0, "call_1", "shell", R"({"command":"echo x"})"), chunk::Finish("tool_calls")}).HeadAfter(300ms));
  d.fake.Enqueue(Reply::Text("after"));
  d.send("background job");
  d.ui->startNew();  // the chat leaves the screen before its approval comes
  ASSERT_TRUE(WaitFor([&] { return !d.sheets.sheets.empty(); }));
  ASSERT_TRUE(d.chat()->run);
  ASSERT_EQ(d.chat()->run->approvals.size(), 1u);
  // With its chat off the screen, the approval title gets the chat's title appended, so the user
  // can tell which chat is asking. The notification below repeats the same title.
  EXPECT_EQ(d.chat()->run->approvals[0].title, "Run command? \u00b7 background job");
  ASSERT_FALSE(d.notes.empty());
  EXPECT_EQ(d.notes.back().second, QString::fromUtf8("Waiting for your approval: Run command? \u00b7 background job"));
  d.sheets.sheets.back()->row("Deny")->onTap();
  ASSERT_TRUE(d.idle());
}

// Approvals asked once for several waiters: one sheet a key, its answer
// for every waiter and every later one of the run; a few open at once, any
// other key refused unasked; a key nobody waits on any more withdrawn; the
// run's end answers the rest and closes their sheets.
TEST(ApprovalDialog, ASharedApprovalAsksOnceForEveryWaiter) {
  RunDesktop d;
  Reply held = Reply::Text("held");
  // Holds the answer back until the server asks it to stop, so the chat keeps a live run for as
  // long as the approvals are tried out.
  held.hold = [](const std::stop_token& st) {
    while (!st.stop_requested()) std::this_thread::sleep_for(10ms);
    return false;
  };
  d.fake.Enqueue(std::move(held));
  d.send("hold");
  ASSERT_TRUE(WaitFor([&] { return d.chat() && d.chat()->run; }));
  const std::string chat = d.chat()->ID;
  std::map<std::string, std::vector<SharedAnswer>> got;
  // Records the answers by key in the order they arrive. The default waiter context is never
  // cancelled, so only a waiter with a context of its own can drop out. The key is captured by
  // value because an answer may come long after this call.
  auto ask = [&](const std::string& key, const core::Context& waiter = core::Context()) {
    d.ui->runs->askShared(chat, key, "Open a file?", key, waiter, [&got, key](SharedAnswer a) { got[key].push_back(a); });
  };
  // Counts sheets that are open now, since closed ones stay in the recorded list.
  auto open = [&] {
    return std::ranges::count_if(d.sheets.sheets, [](const auto& s) { return s->open; });
  };
  using enum SharedAnswer;

  for (int i = 0; i < 3; ++i) ask("a");
  EXPECT_EQ(open(), 1);
  ASSERT_EQ(d.chat()->run->approvals.size(), 1u);
  EXPECT_EQ(d.chat()->run->approvals[0].preview, "a");
  // Copied out first, because answering removes the approval, and with it the stored action, from
  // the run's list.
  auto answer = d.chat()->run->approvals[0].answer;
  answer(false);  // as the phone answers
  EXPECT_EQ(got["a"], std::vector<SharedAnswer>(3, Denied));
  EXPECT_EQ(open(), 0);
  // The key was answered before in this run, so the fourth waiter gets Denied at once and no new
  // sheet opens.
  ask("a");
  EXPECT_EQ(got["a"].size(), 4u);
  EXPECT_EQ(got["a"].back(), Denied) << "the run's answer stands";

  core::Context tab = core::Context().WithCancel();
  // "a" is answered and takes no room any more, so "b", "c" and "d" fill the kMaxSharedOpen limit
  // of 3, and "e" is turned away with Busy instead of being shown or kept waiting.
  ask("b", tab);
  ask("c");
  ask("d");
  ask("e");
  EXPECT_EQ(open(), 3);
  EXPECT_EQ(got["e"], std::vector<SharedAnswer>{Busy});
  EXPECT_EQ(d.chat()->run->approvals.size(), 3u) << "each open one reaches the phone";
  // The only waiter of "b" goes: its sheet closes unanswered, and room is
  // made for another.
  tab.Cancel();
  // Waits because the withdrawal need not happen inside Cancel. Of the three open sheets two are
  // left, and the waiter that went away gets no answer at all.
  ASSERT_TRUE(WaitFor([&] { return open() == 2; }));
  EXPECT_TRUE(got["b"].empty());
  EXPECT_EQ(d.chat()->run->approvals.size(), 2u);
  // Busy is not remembered as an answer: the same key may ask again and now takes the place "b"
  // gave up.
  ask("e");
  EXPECT_EQ(open(), 3);

  d.ui->stop->onTap();
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(open(), 0);
  for (const char* key : {"c", "d"}) EXPECT_EQ(got[key], std::vector<SharedAnswer>{Ended}) << key;
  // The two results come from two separate requests: the refused one, then the one that was open
  // when the run was stopped.
  EXPECT_EQ(got["e"], (std::vector<SharedAnswer>{Busy, Ended}));
  ask("f");
  EXPECT_EQ(got["f"], std::vector<SharedAnswer>{NoRun});
}

TEST(Compaction, ShowsItsNoticeOrItsResult) {
  RunDesktop d;
  // Without a chat there is nothing to condense, so the command shows a sheet and creates neither
  // a chat nor a run.
  d.send("/compact");
  EXPECT_EQ(d.noticeTexts(), (std::vector<std::string>{"Nothing to compact yet."}));
  EXPECT_TRUE(d.ui->chats.empty());

  // A short chat: the engine finds nothing to compact; the end is "Stopped".
  d.fake.Enqueue(Reply::Text("hi"));
  d.send("hello");
  ASSERT_TRUE(d.idle());
  // With a chat present the command starts a compaction, and the engine's refusal arrives as an
  // error item in the transcript, not as a sheet.
  d.send("/compact   keep the tests  ");
  EXPECT_TRUE(d.ui->prompt->toPlainText().isEmpty());
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(d.chat()->Items.back().Kind, "error");
  EXPECT_EQ(d.chat()->Items.back().Text, "Nothing to compact yet");
  EXPECT_EQ(d.ui->thinkLabel->text(), "Stopped");

  // A long one is condensed: the summary request carries the instructions.
  auto& history = d.chat()->History;
  // Adds 24 messages whose answers come to 12 x 30,000 = 360,000 characters, enough for the engine
  // to condense the earlier rounds. AppendHistory puts a new list in place each time, which is why
  // the loop works on a reference to the chat's own member.
  for (int i = 0; i < 12; ++i) {
    agent::AppendHistory(history, agent::Message{.Role = "user", .Content = "question " + std::to_string(i)});
    agent::AppendHistory(history, agent::Message{.Role = "assistant", .Content = std::string(30000, 'a' + i % 26)});
  }
  const std::size_t before = history->size();
  d.fake.Enqueue(Reply::Text("summary of the work"));
  d.send("/compact keep the tests");
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(d.chat()->Items.back().Kind, "note") << d.chat()->Items.back().Text;
  EXPECT_EQ(d.chat()->Items.back().Text, "Context compacted: the earlier rounds were condensed");
  EXPECT_LT(d.chat()->History->size(), before);
  // The summary request is the last one sent, so its body must contain the text typed after
  // "/compact".
  EXPECT_NE(d.fake.LastRequest()->body.find("keep the tests"), std::string::npos);
  EXPECT_EQ(d.ui->thinkLabel->text(), "Done");
}

TEST(RunController, ClosingTheWindowStopsTheRunAndSavesWhatArrived) {
  RunDesktop d;
  // Two deltas and then a stall, so the answer is incomplete when the window closes and no finish
  // event can flush it.
  d.fake.Enqueue(Reply::Stream({chunk::Text("half an ans"), chunk::Text("wer")}).StallFor(30s));
  d.send("write a lot");
  ASSERT_TRUE(WaitFor([&] { return d.fake.RequestCount() == 1; }));
  std::this_thread::sleep_for(200ms);  // the deltas are queued in the pump, not yet delivered
  // Must cancel the stalled run, apply the deltas still held in the pump and save, all before
  // returning: the file is read straight afterwards.
  d.ui->release();
  std::ifstream in(d.config.path() + "/corvel/state.json");
  auto saved = core::OrderedJson::parse(in);
  const auto& items = saved["chats"][0]["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();  // no "Response stopped." after shutdown began
  EXPECT_EQ(items[1]["text"], "half an answer");
  // Gives anything still posted a chance to arrive. The cancelled run must not add an item after
  // the state has been saved.
  Settle();
  EXPECT_EQ(d.chat()->Items.size(), 2u);
}

TEST(RunController, AWakeMessageSteersARunningChatAndStartsAnIdleOne) {
  RunDesktop d;
  d.fake.Enqueue(Reply::Text("first"));
  d.send("one");
  ASSERT_TRUE(d.idle());
  d.ui->startNew();  // the chat is no longer on screen
  agent::Message wakeMessage{.Internal = true, .Role = "user", .Content = "Background task finished."};

  // Idle: a run of its own, whose item is a note.
  d.fake.Enqueue(Reply::Stream({chunk::Text("woken"), chunk::Finish()}).HeadAfter(500ms));
  d.runs().wake(d.chat(), wakeMessage);
  ASSERT_TRUE(d.chat()->run);
  // Items 0 and 1 are the first question and its answer, so index 2 is the wake message. It
  // appears as a note with a summary, not as a user item.
  EXPECT_EQ(d.chat()->Items[2].Kind, "note");
  EXPECT_EQ(d.chat()->Items[2].Text, agent::WakeSummary(wakeMessage));
  // Running: steered into the turn.
  d.runs().wake(d.chat(), wakeMessage);
  EXPECT_EQ(d.chat()->steer.size(), 1u);
  ASSERT_TRUE(d.idle());
  EXPECT_TRUE(d.chat()->steer.empty());

  // While the models load it waits in the queue; a removed chat drops it.
  d.ui->modelsLoading = true;
  d.runs().wake(d.chat(), wakeMessage);
  EXPECT_EQ(d.chat()->queue.size(), 1u);
  // Built by hand and unknown to the desktop, it stands for a chat that was removed while its
  // background task was still going. The wake must neither start it nor register it.
  auto removed = std::make_shared<Conversation>();
  removed->ID = "gone";
  d.runs().wake(removed, wakeMessage);
  EXPECT_FALSE(d.runs().conversation(std::string("gone")));
}

TEST(RunConfiguration, TakesTheChatsObjectsAndTheDesktopsSettings) {
  RunDesktop d;
  d.ui->keys["c1"] = "sk-test";
  d.ui->userInstructions = "be brief";
  d.fake.Enqueue(Reply::Text("a"));
  d.send("one");
  ASSERT_TRUE(d.idle());
  // Leaves the first chat, so that the next send creates a second one and objects per chat can be
  // told apart from shared ones.
  d.ui->startNew();
  d.fake.Enqueue(Reply::Text("b"));
  d.send("two");
  ASSERT_TRUE(d.idle());
  ASSERT_EQ(d.ui->chats.size(), 2u);
  const std::string id = d.ui->chats[1].ID;
  agent::Config a = d.runs().runConfig(id);
  agent::Config b = d.runs().runConfig(id);
  EXPECT_EQ(a.Todo, b.Todo);
  EXPECT_EQ(a.Tasks, b.Tasks);
  EXPECT_EQ(a.Cache, b.Cache);
  EXPECT_EQ(a.Grants, b.Grants);
  EXPECT_EQ(a.Review, b.Review);
  EXPECT_TRUE(a.Todo && a.Tasks && a.Cache && a.Grants && a.Review && a.Recall);
  // The side panel's terminals and the one computer-use session for every chat.
  EXPECT_TRUE(a.Terminal && a.Computer);
  ASSERT_TRUE(d.ui->computer);
  const ComputerUse* session = d.ui->computer.get();
  (void)d.runs().runConfig(d.ui->chats[0].ID);
  EXPECT_EQ(d.ui->computer.get(), session);
  EXPECT_EQ(a.APIKey, "sk-test");
  EXPECT_EQ(a.UserInstructions, "be brief");
  // The key is the chat's ID, a colon and the saved "version" value. Without a version it ends in
  // the colon; with "v2" it becomes the ID followed by ":v2".
  EXPECT_EQ(a.ContextKey, id + ":");
  EXPECT_NE(d.runs().runConfig(d.ui->chats[0].ID).ContextKey, a.ContextKey);
  d.ui->chats[1].Rest["version"] = "v2";
  EXPECT_EQ(d.runs().runConfig(id).ContextKey, id + ":v2");
  // The recall reader copies the transcript on the UI thread.
  std::vector<agent::ChatItem> recalled;
  // Called from a second thread because the reader needs the UI thread to do the copying, and this
  // thread has to keep handling events in WaitFor meanwhile.
  std::jthread reader([&] { recalled = a.Recall(d.ui->ctx).value(); });
  ASSERT_TRUE(WaitFor([&] { return !recalled.empty(); }));
  EXPECT_EQ(recalled.size(), 2u);
  // The last request carried the key.
  EXPECT_EQ(d.fake.LastRequest()->headers.Get("Authorization"), "Bearer sk-test");
}

TEST(RunConfiguration, AutoApprovalOnlyForChatGPTAndClaudeCode) {
  // Only "auto" depends on the provider. The last two rows show that "yolo" and "approval" come
  // back unchanged.
  struct Case {
    std::string mode, provider, want;
  };
  for (const Case& c : std::vector<Case>{{"auto", "compatible", "approval"},
                                         {"auto", "openrouter", "approval"},
                                         {"auto", "vllm", "approval"},
                                         {"auto", "openai", "auto"},
                                         {"auto", "claudecode", "auto"},
                                         {"yolo", "vllm", "yolo"},
                                         {"approval", "openai", "approval"}}) {
    EXPECT_EQ(EffectiveApprovalMode(c.mode, c.provider), c.want) << c.mode << " " << c.provider;
  }
}

TEST(RunController, TitlesAndCompactRequests) {
  EXPECT_EQ(ChatTitle("  a\t\tb \n c "), "a b c");
  EXPECT_EQ(ChatTitle(""), "[image]");
  EXPECT_EQ(ChatTitle(std::string(40, 'x')), std::string(36, 'x'));
  // The cut after 36 characters leaves 35 letters and the one blank that stands for three. That
  // trailing blank is dropped, so 35 remain.
  EXPECT_EQ(ChatTitle(std::string(35, 'x') + "   yz"), std::string(35, 'x'));
  // Characters, not bytes: 40 two-byte letters keep 36 letters.
  std::string umlauts;
  for (int i = 0; i < 40; ++i) umlauts += "\u00e4";
  // 36 letters of two bytes each make 72 bytes. A cut by bytes would give 36 and could split a
  // letter elsewhere.
  EXPECT_EQ(ChatTitle(umlauts).size(), 72u);
  // A long message of four-byte letters: its first 36 characters, the
  // lines joined by blanks, less the blank the cut ends on.
  std::string lines, title;
  for (int i = 0; i < 100000; ++i) lines += "\U0001F600\U0001F600\U0001F600\n";
  // Three letters and a joining blank make 4 characters a line, so 36 characters cover 9 lines and
  // end on a blank, which is removed below.
  for (int i = 0; i < 9; ++i) title += "\U0001F600\U0001F600\U0001F600 ";
  title.pop_back();
  EXPECT_EQ(ChatTitle(lines), title);

  // An empty string means a compaction without instructions, whereas nullopt means that the text
  // is an ordinary message. "/compactx" is one too, since the command must end at a word boundary.
  EXPECT_EQ(CompactRequest("/compact"), std::string());
  EXPECT_EQ(CompactRequest("/compact   focus on x  "), std::string("focus on x"));
  EXPECT_EQ(CompactRequest("/compactx"), std::nullopt);
  EXPECT_EQ(CompactRequest("hello"), std::nullopt);

  agent::Config claude{.Provider = "claudecode", .Model = "opus"};
  EXPECT_TRUE(RunIdentityOf(claude).Model.empty());
  agent::Config other{.ConnectionID = "c", .Provider = "compatible", .Model = "m"};
  // The fields are provider, connection, profile and model. The profile is empty because the
  // configuration sets none.
  EXPECT_EQ(RunIdentityOf(other), (agent::RunIdentity{"compatible", "c", "", "m"}));
}

TEST(RunController, AClaudeCodeConfigurationSendsCompactAsText) {
  RunDesktop d;
  d.ui->cfg.Provider = "claudecode";
  d.ui->modelsLoading = true;  // so that nothing starts: the text meets the readiness check
  d.send("/compact");
  // This sheet proves that the text took the ordinary path: treated as a command with no chat
  // present, it would have shown "Nothing to compact yet." instead.
  EXPECT_EQ(d.noticeTexts(), (std::vector<std::string>{"The models are still loading."}));
}

TEST(EventPump, MergesDeltasAndPostsOncePerBatch) {
  QObject target;
  std::vector<agent::Event> got;
  std::size_t batches = 0;
  auto pump = EventPump::Make(&target, [&](std::vector<agent::Event>& batch) {
    ++batches;
    for (auto& e : batch) got.push_back(e);
  });
  agent::Emitter emitter = pump->Emitter();
  std::jthread worker([&] {
    // Consecutive deltas merge into one event, but not across another kind: the 1000 "x" become
    // one, "message_end" stays in between, and "y" starts a new one, which makes 3 events.
    for (int i = 0; i < 1000; ++i) emitter("delta", std::string("x"));
    emitter("message_end", std::monostate{});
    emitter("delta", std::string("y"));
  });
  worker.join();
  // This thread was blocked in join and delivered nothing, so all 1002 events had to share a
  // single post.
  EXPECT_EQ(pump->Posts(), 1u);
  Settle();
  EXPECT_EQ(batches, 1u);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(std::get<std::string>(got[0].value), std::string(1000, 'x'));
  EXPECT_EQ(got[1].kind, "message_end");
  EXPECT_EQ(std::get<std::string>(got[2].value), "y");
  // A later event starts a new batch.
  emitter("note", std::string("n"));
  // Delivers the waiting event directly, without a turn of the event loop. The count of posts
  // still rises to 2, because the first event after a delivery posts again.
  pump->Flush();
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(pump->Posts(), 2u);
}

TEST(EventPump, OnUIRunsOnTheUIThreadAndIsAbandonedWhenItsContextEnds) {
  QObject target;
  core::Context ctx = core::Context().WithCancel();
  std::atomic<bool> ran{false}, returned{false}, result{true};
  QThread* seen = nullptr;
  std::jthread worker([&] {
    result = onUI(ctx, &target, [&] {
      seen = QThread::currentThread();
      ran = true;
    });
    returned = true;
  });
  // WaitFor keeps handling events on this thread, which is what lets the worker's call run and
  // return.
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  EXPECT_TRUE(result);
  EXPECT_EQ(seen, target.thread());

  // The UI thread does not pump: cancelling frees the worker, and the call never runs.
  ran = false;
  returned = false;
  std::jthread blocked([&] {
    result = onUI(ctx, &target, [&] { ran = true; });
    returned = true;
  });
  // A plain sleep handles no events, so the posted call cannot run and the worker must still be
  // waiting afterwards.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  ctx.Cancel();
  blocked.join();
  EXPECT_FALSE(result);
  // The abandoned call may still sit in the event queue. Handling it now must not run the
  // function, whose captures may be gone once the worker has returned.
  Settle();
  EXPECT_FALSE(ran);
  // With a context that has already ended the call is refused without running anything, even when
  // made from the UI thread itself.
  EXPECT_FALSE(onUI(ctx, &target, [&] { ran = true; }));
}

}  // namespace
}  // namespace corvel::ui
