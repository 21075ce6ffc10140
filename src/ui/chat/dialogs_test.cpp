/*
 * Tests the handoff dialog and the question sheet, mostly end to end: a desktop talks to a fake
 * model server, replies are queued before the step that uses them, and the tests then check the
 * requests the server got and the chat's items. The sheets are recorded, so a test finds rows,
 * pickers and entries by their text and calls their handlers directly. Runs go on while the test
 * does, so it waits with idle() or WaitFor() before reading results. A few tests call the dialog
 * or its helper functions alone, without a server.
 */
#include "ui/chat/dialogs.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <gtest/gtest.h>
#include <thread>

#include "agent/app.h"
#include "agent/connections.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "ui/chat/handoff_dialog.h"
#include "ui/chat/question_sheet.h"
#include "ui/kit/picker.h"
#include "ui/kit/sheet.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/runs.h"
#include "ui/shell/server_fixture_test.h"

namespace corvel::ui {
namespace {

using namespace shelltest;

using Sheets = RecordedSheets;

// A desktop on the fake server with the dialogs installed; the model menu
// offers two models of one connection. `realSheets` keeps the kit's sheets.
struct DialogDesktop : shelltest::ServerDesktop {
  static agent::Connection Local(const std::string& baseURL) {
    return {.ID = "c1", .Name = "Local", .Provider = "compatible", .BaseURL = baseURL};
  }
  // conn is a member and is initialized after the base class, so the configure callback cannot use
  // it and builds an equal connection through Local().
  explicit DialogDesktop(bool realSheets = false)
      : ServerDesktop({.statePath = "",
                       .realSheets = realSheets,
                       .configure =
                           [](ServerDesktop& d) {
                             d.ui->cfg = agent::ConfigOf(Local(d.fake.BaseURL()), d.ws.path());
                             d.ui->cfg.Model = "model-a";
                           }}),
        conn(Local(fake.BaseURL())) {
    ui->models->menu.choices = {{"Model A", ModelChoice{conn, "model-a", "Model A"}},
                                {"Model B", ModelChoice{conn, "model-b", "Model B"}}};
    InstallDialogs(*ui);
    ui->window->show();
    Settle();
  }
  // A first exchange with model A, then the chat and the menu switched to B.
  void ranWithAThenSwitch() {
    fake.Enqueue(Reply::Text("first answer"));
    send("hello");
    ASSERT_TRUE(idle());
    // RanWith records the model of the last run. The lines below change only the selected model,
    // so the two now differ, and that difference makes the next send ask.
    ASSERT_TRUE(ui->chats[0].Config.RanWith);
    ui->cfg.Model = "model-b";
    ui->chats[0].Config.Model = "model-b";
  }
  Sheets::Sheet* lastSheet() { return sheets.last(); }

  agent::Connection conn;
};

// The messages as one JSON string, so a test can look for a text without knowing which message
// carries it.
std::string Contents(const core::Json& request) { return request["messages"].dump(); }

// --- Handoff ------------------------------------------------------------------------------

TEST(HandoffDialog, ASwitchedChatAsksThenTheChosenSummaryReachesTheNewModel) {
  DialogDesktop d;
  d.ranWithAThenSwitch();
  // Replies are used in the order queued: the summary request comes first, then the run on the new
  // model.
  d.fake.Enqueue(Reply::Text("SUMMARY-OF-HELLO"));
  d.fake.Enqueue(Reply::Text("second answer"));
  d.send("what next?");
  auto* sheet = d.lastSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->width, 640);
  EXPECT_TRUE(sheet->label("This conversation last ran with Model A. Model B starts without its cache"));
  // The send is held back while the dialog is open: there is no run, and the prompt keeps its
  // text.
  EXPECT_FALSE(d.chat()->run);
  EXPECT_EQ(d.ui->prompt->toPlainText(), "what next?");  // nothing sent yet

  sheet->row("Summarize first")->onTap();
  auto pickers = sheet->pickers();
  // The first picker chooses who writes the summary, the second how much of the chat that model
  // reads.
  ASSERT_EQ(pickers.size(), 2u);
  EXPECT_TRUE(pickers[0]->Selected.startsWith("Model A (")) << pickers[0]->Selected.toStdString();
  EXPECT_FALSE(pickers[1]->Selected.isEmpty());
  sheet->row("Continue")->onTap();
  EXPECT_FALSE(sheet->open);
  ASSERT_TRUE(d.idle());

  // The exchange with model A, the summary and the new run make three, at indexes 0, 1 and 2.
  ASSERT_EQ(d.fake.RequestCount(), 3u);
  const auto requests = d.fake.Requests();
  EXPECT_EQ(requests[1].json["model"], "model-a");  // the previous model writes the summary
  const core::Json& run = requests[2].json;
  EXPECT_EQ(run["model"], "model-b");
  EXPECT_NE(Contents(run).find("SUMMARY-OF-HELLO"), std::string::npos) << Contents(run);
  EXPECT_NE(Contents(run).find("what next?"), std::string::npos);
  EXPECT_FALSE(d.chat()->handoff);
  // Now that model B has run, RanWith names it, so another send on B has no switch to ask about.
  EXPECT_EQ(d.ui->chats[0].Config.RanWith->Model, "model-b");
  // The first two are the opening exchange; the handoff adds a note between the new user message
  // and its answer.
  EXPECT_EQ(d.kinds(), (std::vector<std::string>{"user", "assistant", "user", "note", "assistant"}));
  EXPECT_TRUE(d.ui->prompt->toPlainText().isEmpty());
}

TEST(HandoffDialog, CancelSendsNothingAndAChoiceForAnotherModelIsDropped) {
  DialogDesktop d;
  d.ranWithAThenSwitch();
  // A model of another connection is offered, marked when its list failed.
  agent::Connection other{.ID = "c2", .Name = "Other", .Provider = "compatible", .BaseURL = d.fake.BaseURL()};
  d.ui->models->menu.choices["Other model"] = ModelChoice{other, "model-x", "Other model"};
  // The key is the connection's ID, not the model's name; it puts "(unavailable)" after the
  // option.
  d.ui->models->menu.unavailable["c2"] = "Connection refused.";
  d.send("keep me");
  ASSERT_TRUE(d.lastSheet());
  const QStringList options = d.lastSheet()->pickers().at(0)->Options;
  EXPECT_EQ(options.size(), 3);
  EXPECT_TRUE(options.contains("Other model (unavailable)")) << options.join(", ").toStdString();
  d.lastSheet()->row("Cancel")->onTap();
  EXPECT_FALSE(d.lastSheet()->open);
  EXPECT_EQ(d.ui->prompt->toPlainText(), "keep me");
  EXPECT_FALSE(d.chat()->handoff);

  // The user moves the chat to a third model while the dialog is open.
  d.runs().submit();
  // The cancelled prompt still holds "keep me", so submitting again opens a second sheet.
  auto* sheet = d.lastSheet();
  ASSERT_EQ(d.sheets.sheets.size(), 2u);
  // The open dialog was made for model-b. With the chat now on model-c its choice no longer fits,
  // so Continue must start nothing, and the server still has only the request from the first
  // exchange.
  d.ui->chats[0].Config.Model = "model-c";
  sheet->row("Continue")->onTap();
  Settle();
  EXPECT_FALSE(d.chat()->handoff);
  EXPECT_FALSE(d.chat()->run);
  EXPECT_EQ(d.fake.RequestCount(), 1u);
}

TEST(HandoffDialog, AFailedSummaryStopsTheRunBeforeTheNewModel) {
  DialogDesktop d;
  d.ranWithAThenSwitch();
  // Only the failing reply is queued, and the count of two below (first exchange and summary)
  // shows that model B was not called after it.
  d.fake.Enqueue(Reply::Status(400, R"({"error":{"message":"summary refused"}})"));
  d.send("go on");
  ASSERT_TRUE(d.lastSheet());
  d.lastSheet()->row("Summarize first")->onTap();
  d.lastSheet()->row("Continue")->onTap();
  ASSERT_TRUE(d.idle());
  EXPECT_EQ(d.fake.RequestCount(), 2u);  // the summary only
  EXPECT_EQ(d.kinds().back(), "error");
  EXPECT_NE(d.chat()->Items.back().Text.find("summary refused"), std::string::npos) << d.chat()->Items.back().Text;
  EXPECT_FALSE(d.chat()->handoff);
  EXPECT_EQ(d.ui->chats[0].Config.RanWith->Model, "model-a");  // the next send asks again
}

TEST(HandoffDialog, AWakeRunCarriesTheHistoryOverUnasked) {
  DialogDesktop d;
  d.ranWithAThenSwitch();
  d.fake.Enqueue(Reply::Text("woken"));
  agent::Message wakeMessage{.Internal = true, .Role = "user", .Content = "task finished"};
  d.runs().wake(d.chat(), wakeMessage);
  ASSERT_TRUE(d.idle());
  // Nobody may be at the window when a run is woken, so no sheet may open; the new model gets the
  // earlier messages themselves, without a summary request before them.
  EXPECT_EQ(d.sheets.sheets.size(), 0u);
  ASSERT_EQ(d.fake.RequestCount(), 2u);
  const core::Json run = d.fake.LastRequest()->json;
  EXPECT_EQ(run["model"], "model-b");
  EXPECT_NE(Contents(run).find("hello"), std::string::npos);
  EXPECT_NE(Contents(run).find("first answer"), std::string::npos);
  EXPECT_EQ(d.ui->chats[0].Config.RanWith->Model, "model-b");
}

// A plan built by hand, with one summarizer for each case the dialog words differently: two
// without a cache, one cached and one with a problem. The recommendation sets only the mode, so
// the pickers must open on defaults.
agent::HandoffPlan SamplePlan() {
  agent::HandoffPlan plan;
  plan.Target = agent::RunIdentity{"compatible", "c1", "", "model-b"};
  plan.From = "Model A";
  plan.To = "Model B";
  plan.AsIsNote = "Sent whole.";
  plan.Reason = "it fits.";
  plan.Summarizers = {
      {.ID = "previous", .Name = "Model A", .Window = 100000, .Note = "reads it all"},
      {.ID = "next", .Name = "Model B", .Window = 100000},
      {.ID = "model:c2|m", .Name = "Cached one", .Cached = true, .Note = "has it cached"},
      {.ID = "model:c3|m", .Name = "Broken", .Problem = "Connection refused."},
  };
  plan.Levels = {{.ID = "everything", .Name = "Everything", .Description = "all of it", .Tokens = 1200},
                 {.ID = "no_outputs", .Name = "No outputs", .Description = "no tool outputs", .Tokens = 800}};
  plan.Recommended = agent::HandoffChoice{.Mode = "as_is"};
  return plan;
}

TEST(HandoffDialog, SelectionsNotesAndProblemsFollowTheChoice) {
  Sheets sheets;
  std::optional<agent::HandoffChoice> chosen;
  int cancelled = 0;
  QWidget canvas;
  canvas.resize(800, 600);
  // Called directly with a recording sheet factory, so no desktop, run or server takes part.
  showHandoffDialog(sheets.factory(), &canvas, [&](agent::HandoffChoice c) { chosen = c; }, [&] { ++cancelled; },
                    SamplePlan());
  auto& sheet = *sheets.sheets.back();
  auto pickers = sheet.pickers();
  ASSERT_EQ(pickers.size(), 2u);
  // As is recommended: the summarizer box is hidden, yet opens on the
  // defaults.
  EXPECT_TRUE(sheet.row("Continue as is")->selected);
  // The canvas is never shown, so isVisible() would be false for everything; isVisibleTo() asks
  // whether the box would show if the sheet's body did.
  EXPECT_FALSE(pickers[0]->row()->parentWidget()->isVisibleTo(sheet.body));
  EXPECT_EQ(pickers[0]->Selected, "Model A (no cache)");
  EXPECT_EQ(pickers[1]->Selected, QString::fromUtf8("No outputs \u00b7 ~800 tokens"));
  EXPECT_EQ(pickers[0]->Options,
            (QStringList{"Model A (no cache)", "Model B (no cache)", "Cached one (cached)", "Broken (unavailable)"}));

  sheet.row("Summarize first")->onTap();
  EXPECT_TRUE(sheet.label("reads it all"));
  // A summarizer with a problem: its reason shows and Continue is refused.
  pickers[0]->SetSelected("Broken (unavailable)");
  EXPECT_TRUE(sheet.row("Continue")->disabled);
  EXPECT_TRUE(sheet.label("Connection refused.")->isVisibleTo(sheet.body));
  // Calls the handler although the row is disabled: the refusal must hold there too, with no
  // choice delivered and the sheet left open.
  sheet.row("Continue")->onTap();
  EXPECT_FALSE(chosen);
  EXPECT_TRUE(sheet.open);
  // A cached one hides the level box and keeps the level.
  pickers[0]->SetSelected("Cached one (cached)");
  EXPECT_FALSE(pickers[1]->row()->parentWidget()->isVisibleTo(sheet.body));
  EXPECT_FALSE(sheet.row("Continue")->disabled);
  sheet.row("Continue")->onTap();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->Mode, "summary");
  EXPECT_EQ(chosen->Summarizer, "model:c2|m");
  // The level is still the one the picker opened on, though its box was hidden when the choice was
  // made.
  EXPECT_EQ(chosen->Level, "no_outputs");
  EXPECT_EQ(chosen->Target, SamplePlan().Target);
  // Continue also closes the sheet, and that must not count as a cancel.
  EXPECT_EQ(cancelled, 0);

  // Closing any other way cancels.
  showHandoffDialog(sheets.factory(), &canvas, [&](agent::HandoffChoice) {}, [&] { ++cancelled; }, SamplePlan());
  sheets.sheets.back()->dismiss();
  EXPECT_EQ(cancelled, 1);
}

// --- Questions ------------------------------------------------------------------------------

constexpr const char* twoQuestions =
    R"({"questions":[{"id":"style","header":"Format","question":"Tabs or spaces?","options":[)"
    R"({"label":"Tabs","description":"one per level"},{"label":"Spaces","description":"four"}]},)"
    R"({"id":"name","header":"","question":"Project name?","options":[]}]})";

// The content of the request's first tool message, or an empty string when it has none.
std::string ToolResult(const core::Json& request) {
  for (const auto& m : request["messages"]) {
    if (m["role"] == "tool") return m["content"].get<std::string>();
  }
  return {};
}

TEST(QuestionSheet, AnswersGoBackToTheWaitingRun) {
  DialogDesktop d;
  // The first reply calls the question tool, which leaves the run waiting for answers; the second
  // is used once they are sent back to the model.
  d.fake.Enqueue(Reply::Stream(
      {chunk::ToolCall(0, "call_q", "request_user_input", twoQuestions), chunk::Finish("tool_calls")}));
  d.fake.Enqueue(Reply::Text("thanks"));
  d.send("set it up");
  ASSERT_TRUE(WaitFor([&] { return d.lastSheet() != nullptr; }));
  auto& sheet = *d.lastSheet();
  EXPECT_EQ(sheet.width, 640);
  EXPECT_TRUE(sheet.hasLabel("FORMAT"));
  ASSERT_TRUE(d.chat()->run);
  // The run points at its open sheet, and the pointer is cleared when the sheet closes.
  EXPECT_EQ(d.chat()->run->questions, &sheet);
  EXPECT_EQ(d.chat()->run->questionList.size(), 2u);
  auto* send = sheet.row("Send answers");
  auto entries = sheet.entries();
  ASSERT_TRUE(send);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]->placeholderText(), "Other: your own answer");
  EXPECT_TRUE(send->disabled);

  sheet.row("Tabs")->onTap();
  EXPECT_TRUE(sheet.row("Tabs")->selected);
  EXPECT_TRUE(send->disabled);  // the second question has no answer yet
  // Blank text is no answer, so the button stays disabled and a tap on it leaves the sheet open.
  entries[1]->setPlainText("   ");
  EXPECT_TRUE(send->disabled);
  send->onTap();
  EXPECT_TRUE(sheet.open);
  entries[1]->setPlainText("  corvel ");
  EXPECT_FALSE(send->disabled);
  // Writing unselects the option; picking one again empties the entry.
  entries[0]->setPlainText("mixed");
  EXPECT_FALSE(sheet.row("Tabs")->selected);
  // Clearing the entry does not bring back the option chosen before, so the question is unanswered
  // again.
  entries[0]->clear();
  EXPECT_TRUE(send->disabled);
  sheet.row("Spaces")->onTap();
  EXPECT_TRUE(sheet.row("Spaces")->selected);
  EXPECT_TRUE(entries[0]->toPlainText().isEmpty());
  send->onTap();
  EXPECT_FALSE(sheet.open);
  // By now the run may have ended or may still be reading the last reply; both are fine as long as
  // no run points at the closed sheet.
  EXPECT_EQ(d.chat()->run ? d.chat()->run->questions : nullptr, nullptr);
  ASSERT_TRUE(d.idle());
  ASSERT_EQ(d.fake.RequestCount(), 2u);
  // Answers are keyed by question ID. An option goes back as its label; the user's own text is
  // trimmed and marked, so "  corvel " becomes "Other: corvel".
  EXPECT_EQ(ToolResult(d.fake.LastRequest()->json), R"({"answers":{"name":"Other: corvel","style":"Spaces"}})");
}

// Whatever closes the sheet, the run gets exactly one answer.
TEST(QuestionSheet, ClosingStoppingAndAPhoneAnswerEachEndTheSheetOnce) {
  struct Case {
    const char* name;
    std::function<void(DialogDesktop&, Sheets::Sheet&)> act;
    std::string toolResult;  // empty: the run was stopped
  };
  const std::vector<Case> cases = {
      {"closed", [](DialogDesktop&, Sheets::Sheet& s) { s.dismiss(); },
       "The user closed the questions without answering"},
      {"phone",
       [](DialogDesktop& d, Sheets::Sheet&) {
         // Answers the run without touching the sheet, which must then close by itself.
         d.chat()->run->answerQuestions(agent::TextMap{{"q1", "from the phone"}});
       },
       R"({"answers":{"q1":"from the phone"}})"},
      {"stopped", [](DialogDesktop& d, Sheets::Sheet&) { d.runs().stopCurrent(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop and server for each case, so the request counts below start from zero.
    DialogDesktop d;
    d.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_q", "request_user_input",
                                                  R"({"questions":[{"question":"Go on?","options":[]}]})"),
                                  chunk::Finish("tool_calls")}));
    d.fake.Enqueue(Reply::Text("done"));
    d.send("ask me");
    ASSERT_TRUE(WaitFor([&] { return d.lastSheet() != nullptr; }));
    auto& sheet = *d.lastSheet();
    c.act(d, sheet);
    // The sheet need not close within the call that ended it, so wait before trying the late tap.
    ASSERT_TRUE(WaitFor([&] { return !sheet.open; }));
    // A later tap does nothing.
    sheet.entries()[0]->setPlainText("late");
    sheet.row("Send answers")->onTap();
    ASSERT_TRUE(d.idle());
    if (c.toolResult.empty()) {
      EXPECT_EQ(d.chat()->Items.back().Text, "Response stopped.");
      // A stopped run sends no tool result, so the queued "done" stays unused and only the first
      // request was made.
      EXPECT_EQ(d.fake.RequestCount(), 1u);
    } else {
      ASSERT_EQ(d.fake.RequestCount(), 2u);
      // Looks for a part of the result, so the closed case does not fix the whole wording.
      EXPECT_NE(ToolResult(d.fake.LastRequest()->json).find(c.toolResult), std::string::npos)
          << ToolResult(d.fake.LastRequest()->json);
    }
  }
}

// The title "x" is left out for the chat on screen; only a background chat is named, after the
// dot.
TEST(QuestionSheet, TitleCountsQuestionsAndNamesABackgroundChat) {
  EXPECT_EQ(QuestionsTitle(1, true, "x"), "corvel has a question");
  EXPECT_EQ(QuestionsTitle(3, true, "x"), "corvel has questions");
  EXPECT_EQ(QuestionsTitle(2, false, "fix the build"), QString::fromUtf8("corvel has questions \u00b7 fix the build"));
}

// The "Other:" mark alone is no answer: "Other:   " is blank after it and fails, while "Other: x"
// passes. A blank answer without the mark fails as well.
TEST(QuestionSheet, AnswersCompleteNeedsTextForEveryQuestion) {
  const std::vector<agent::Question> qs = {{.ID = "a", .Question = "A?"}, {.ID = "b", .Question = "B?"}};
  struct Case {
    std::map<std::string, std::string> answers;
    bool complete;
  };
  for (const auto& c : std::vector<Case>{{{}, false},
                                         {{{"a", "Yes"}}, false},
                                         {{{"a", "Yes"}, {"b", "Other:   "}}, false},
                                         {{{"a", "Yes"}, {"b", "Other: x"}}, true},
                                         {{{"a", "  "}, {"b", "No"}}, false}}) {
    EXPECT_EQ(AnswersComplete(qs, c.answers), c.complete) << core::Json(c.answers).dump();
  }
}

// Closing the window with both dialogs open on the kit's real sheets.
TEST(Dialogs, CloseCleanlyWhenTheWindowCloses) {
  // With the kit's own sheets the test watches the run's questions pointer instead of a recorded
  // sheet.
  DialogDesktop d(true);
  d.ranWithAThenSwitch();
  d.send("switch");  // the handoff dialog opens
  d.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_q", "request_user_input",
                                                R"({"questions":[{"question":"Go on?"}]})"),
                                chunk::Finish("tool_calls")}));
  // Puts the chat back on the model it last ran with and drops the pending handoff, so the submit
  // below starts a run instead of asking again. The handoff dialog is not closed, so both dialogs
  // end up open.
  d.ui->chats[0].Config.Model = "model-a";
  d.ui->cfg.Model = "model-a";
  d.chat()->handoff.reset();
  d.ui->prompt->setPlainText("ask");
  d.runs().submit();
  ASSERT_TRUE(WaitFor([&] { return d.chat()->run && d.chat()->run->questions; }));
  // The run is still waiting for its answers here. There is nothing to compare afterwards: the
  // test passes when release() and then the destruction of the desktop finish without a crash or a
  // hang.
  d.ui->release();
  d.ui.reset();
}

}  // namespace
}  // namespace corvel::ui
