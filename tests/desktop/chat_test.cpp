// The chat as a user meets it in the composed window: answers streaming in,
// the model's questions, copying, a new chat during a run, the context ring.
#include <QClipboard>
#include <QFontMetricsF>
#include <QTextDocument>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTextBrowser>
#include <QWheelEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <gtest/gtest.h>

#include <functional>

#include "desktop/program.h"
#include "ui/chat/chat_entry.h"
#include "ui/chat/context_ring.h"
#include "ui/chat/drafts.h"
#include "ui/chat/transcript.h"
#include "ui/kit/flow_text.h"
#include "ui/kit/selection.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/brand.h"
#include "ui/shell/frames.h"
#include "ui/shell/model_lists.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {
namespace {

using desktoptest::Program;
using desktoptest::WaitFor;
using testkit::Reply;
namespace chunk = testkit::chunk;

// A stream of text pieces; `stallAfter` holds the stream open after them.
Reply Pieces(std::vector<std::string> pieces, std::chrono::milliseconds stallAfter = {}) {
  std::vector<std::string> chunks;
  for (const auto& p : pieces) chunks.push_back(chunk::Text(p));
  chunks.push_back(chunk::Finish());
  Reply r = Reply::Stream(chunks);
  if (stallAfter.count() > 0) {
    // The finish chunk waits, so the run stays open with the text shown.
    r.events.back().delay = stallAfter;
  }
  return r;
}

// One question with two options.
constexpr const char* kQuestion =
    R"({"questions":[{"id":"color","header":"Colour","question":"Which colour?",)"
    R"("options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]})";

// Sends a message the model answers with the colour question; `answer` is
// its reply once the question is answered. The question's sheet, once open.
kit::Sheet* AskColour(Program& p, const std::string& answer) {
  p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "request_user_input", kQuestion), chunk::Finish("tool_calls")}));
  p.fake.Enqueue(Reply::Text(answer));
  p.send("pick a colour");
  WaitFor([&] { return p.sheetTitled("corvel has a question") != nullptr; });
  return p.sheetTitled("corvel has a question");
}

TEST(DesktopChat, AStreamedAnswerIsOnScreenWhileItStreamsAndAfter) {
  Program p;
  p.fake.Enqueue(Pieces({"# Plan\n\nFirst paragraph here.\n\n", "- item one\n- item two\n\n",
                         "```\ncode line\n```\n\n", "Closing words."},
                        std::chrono::seconds(4)));
  p.send("go");
  ASSERT_TRUE(WaitFor([&] { return p.shows("Closing words."); })) << p.visibleText().toStdString();
  EXPECT_FALSE(p.idle(std::chrono::milliseconds(0))) << "the answer was meant to be seen while streaming";
  for (const char* text : {"Plan", "First paragraph here.", "item one", "item two"}) {
    EXPECT_TRUE(p.shows(text)) << text;
  }
  ASSERT_TRUE(p.idle());
  desktoptest::Settle();
  for (const char* text : {"Plan", "First paragraph here.", "item two", "Closing words."}) {
    EXPECT_TRUE(p.shows(text)) << text;
  }
}

TEST(DesktopChat, AnglesThatAreNoTagKeepTheMarkupBetweenThem) {
  Program p;
  p.fake.Enqueue(Reply::Text("a < b then `x` and **y** > c"));
  p.send("go");
  ASSERT_TRUE(p.idle());
  desktoptest::Settle();
  bool code = false, bold = false;
  for (auto* f : p.ui->window->findChildren<kit::FlowText*>()) {
    for (const auto& s : f->spans) {
      code = code || (s.code && s.text == "x");
      bold = bold || (s.bold && s.text == "y");
    }
  }
  EXPECT_TRUE(code);
  EXPECT_TRUE(bold);
}

TEST(DesktopChat, TheModelsQuestionOpensTheSheetAndTheAnswerReachesTheModel) {
  Program p;
  ASSERT_NE(AskColour(p, "Blue it is"), nullptr);
  Program::tap(p.row("Blue"));
  Program::tap(p.row("Send answers"));
  ASSERT_TRUE(p.idle());
  EXPECT_EQ(p.sheetTitled("corvel has a question"), nullptr);
  auto requests = p.chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Blue"), std::string::npos);
  EXPECT_TRUE(p.shows("Blue it is"));
}

// The sheet's texts take the height their words need at the sheet's width:
// the header, the question and its options follow each other closely and
// the sheet is no taller than what it holds.
TEST(DesktopChat, TheQuestionSheetsTextsSitCloseAboveTheirOptions) {
  Program p;
  kit::Sheet* sheet = AskColour(p, "ok");
  ASSERT_TRUE(sheet);
  desktoptest::Settle();
  QLabel *header = nullptr, *question = nullptr;
  for (QLabel* l : sheet->findChildren<QLabel*>()) {
    if (l->text() == "COLOUR") header = l;
    if (l->text() == "Which colour?") question = l;
  }
  ASSERT_TRUE(header && question);
  kit::TapRow* red = p.row("Red");
  ASSERT_TRUE(red);
  auto top = [&](QWidget* w) { return w->mapTo(sheet, QPoint(0, 0)).y(); };
  for (QLabel* l : {header, question}) {
    EXPECT_LE(l->height(), l->heightForWidth(l->width()) + 1) << l->text().toStdString();
  }
  EXPECT_LE(top(question) - (top(header) + header->height()), 5);
  EXPECT_LE(top(red) - (top(question) + question->height()), 5);
  Program::tap(red);
  Program::tap(p.row("Send answers"));
  ASSERT_TRUE(p.idle());
}

// The header is drawn in its faint grey, not the window's text colour; an
// answer of one's own grows its entry line by line, the sheet with it, and
// reaches the model with its "Other: " prefix.
TEST(DesktopChat, AnAnswerOfOnesOwnGrowsItsEntryAndReachesTheModel) {
  Program p;
  kit::Sheet* sheet = AskColour(p, "Teal then");
  ASSERT_TRUE(sheet);
  desktoptest::Settle();
  QLabel* header = nullptr;
  for (QLabel* l : sheet->findChildren<QLabel*>()) {
    if (l->text() == "COLOUR") header = l;
  }
  ASSERT_TRUE(header);
  EXPECT_GT(desktoptest::PixelsOf(header, kit::Opaque(0x5C5C5C)), 0);
  EXPECT_EQ(desktoptest::PixelsOf(header, kit::colorText, 40), 0);

  auto entries = sheet->findChildren<ChatEntry*>();
  ASSERT_EQ(entries.size(), 1);
  ChatEntry* entry = entries.front();
  const int oneRow = entry->height();
  entry->setFocus();
  QTest::keyClicks(entry, "teal");
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(entry, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(entry, "and more");
  }
  desktoptest::Settle();
  EXPECT_EQ(entry->rows(), 4);
  // Every line shows: the first is not scrolled away.
  EXPECT_EQ(entry->verticalScrollBar()->value(), 0);
  EXPECT_EQ(entry->verticalScrollBar()->maximum(), 0);
  EXPECT_GT(entry->height(), oneRow * 2);
  EXPECT_GE(entry->mapTo(sheet, QPoint(0, entry->height())).y(), 0);
  EXPECT_LE(entry->mapTo(sheet, QPoint(0, entry->height())).y(), sheet->height());
  Program::tap(p.row("Send answers"));
  ASSERT_TRUE(p.idle());
  auto requests = p.chatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Other: teal"), std::string::npos) << requests[1].body;
  EXPECT_TRUE(p.shows("Teal then"));
}

// An empty composer is one row high: its placeholder stays on that row,
// cut with an ellipsis when the column is narrow (the side panel open in a
// smaller window), instead of wrapping into a second line that is cut off.
TEST(DesktopChat, TheComposersPlaceholderStaysOnItsOneRow) {
  Program p;
  auto* entry = qobject_cast<ChatEntry*>(p.ui->prompt);
  ASSERT_TRUE(entry);
  const QString whole = QString::fromUtf8("Describe what you want to build\u2026");
  Program::tap(p.ui->panelToggle);
  QTest::qWait(400);  // the panel's slide
  for (QSize size : {QSize(1180, 760), QSize(900, 700)}) {
    SCOPED_TRACE(size.width());
    p.ui->window->resize(size);
    desktoptest::Settle();
    const double room = entry->width() - 2 * entry->frameWidth() - 2 * entry->document()->documentMargin();
    EXPECT_LE(QFontMetricsF(entry->font()).horizontalAdvance(entry->placeholderText()), room)
        << entry->placeholderText().toStdString();
    EXPECT_TRUE(entry->placeholderText() == whole || entry->placeholderText().endsWith(QChar(0x2026)));
    EXPECT_EQ(entry->placeholder(), whole);
  }
  // A wider column shows the whole text again.
  p.ui->window->resize(1180, 760);
  Program::tap(p.ui->panelToggle);
  QTest::qWait(400);
  EXPECT_TRUE(WaitFor([&] { return entry->placeholderText() == whole; }));
}

// Drags across the shown answer that begins with `start`; the layer that
// holds the selection (null when the answer is not on screen).
kit::SelectLayer* SelectAnswer(Program& p, const std::string& start) {
  desktoptest::Settle();
  QWidget* flow = nullptr;
  WaitFor([&] {
    for (auto* f : p.ui->window->findChildren<kit::FlowText*>()) {
      if (f->isVisible() && !f->spans.empty() && f->spans.front().text.starts_with(start)) flow = f;
    }
    return flow != nullptr;
  });
  if (!flow) return nullptr;
  const QPoint global = flow->mapToGlobal(QPoint(8, flow->height() / 2));
  kit::SelectLayer* layer = nullptr;
  for (auto* l : p.ui->window->findChildren<kit::SelectLayer*>()) {
    if (l->isVisible() && l->rect().contains(l->mapFromGlobal(global))) layer = l;
  }
  if (!layer) return nullptr;
  const QPoint from = layer->mapFromGlobal(global);
  const QPoint to = layer->mapFromGlobal(flow->mapToGlobal(QPoint(flow->width() - 2, flow->height() / 2)));
  QTest::mouseMove(layer, from);
  QTest::mousePress(layer, Qt::LeftButton, {}, from);
  QMouseEvent move(QEvent::MouseMove, QPointF(to), layer->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QCoreApplication::sendEvent(layer, &move);
  QTest::mouseRelease(layer, Qt::LeftButton, {}, to);
  desktoptest::Settle();
  return layer;
}

TEST(DesktopChat, CtrlCInTheComposerCopiesTheTranscriptSelection) {
  Program p;
  p.fake.Enqueue(Reply::Text("Copy this answer"));
  p.send("go");
  ASSERT_TRUE(p.idle());
  kit::SelectLayer* layer = SelectAnswer(p, "Copy");
  ASSERT_NE(layer, nullptr);
  ASSERT_FALSE(layer->selectedText().isEmpty());
  QGuiApplication::clipboard()->setText("before");
  p.ui->prompt->setFocus();
  QTest::keyClick(p.ui->prompt, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), layer->selectedText());

  // Text selected in the composer is the composer's to copy.
  QTest::keyClicks(p.ui->prompt, "draft");
  p.ui->prompt->selectAll();
  QTest::keyClick(p.ui->prompt, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "draft");
}

// A selection ends with the transcript it was made in, and with Escape in
// the composer: Ctrl+C afterwards leaves the clipboard alone.
TEST(DesktopChat, TheSelectionEndsWhenItsTranscriptGoesAndOnEscape) {
  Program p;
  p.fake.Enqueue(Reply::Text("Older answer"));
  p.send("first chat");
  ASSERT_TRUE(p.idle());
  p.key(Qt::Key_K, Qt::ControlModifier);
  p.fake.Enqueue(Reply::Text("Copy this answer"));
  p.send("second chat");
  ASSERT_TRUE(p.idle());
  const struct {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"Ctrl+K", [&] { p.key(Qt::Key_K, Qt::ControlModifier); }},
      {"another chat", [&] { Program::tap(p.row("first chat")); }},
      {"the settings",
       [&] {
         Program::tap(p.row("Settings"));
         Program::tap(p.row("Back to corvel"));
       }},
      {"Escape in the composer", [&] { p.key(Qt::Key_Escape); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program::tap(p.row("second chat"));
    QPointer<kit::SelectLayer> layer = SelectAnswer(p, "Copy");
    ASSERT_NE(layer, nullptr);
    ASSERT_FALSE(layer->selectedText().isEmpty());
    p.ui->prompt->setFocus();
    c.leave();
    desktoptest::Settle();
    // The answer's widgets may have gone with their transcript.
    EXPECT_TRUE(!layer || layer->selectedText().isEmpty());
    QGuiApplication::clipboard()->setText("before");
    p.ui->prompt->setFocus();
    QTest::keyClick(p.ui->prompt, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  }
}

// A terminal with the keyboard gets the keys the window otherwise takes:
// Ctrl+B moves its cursor back, Ctrl+K cuts the rest of the line, and
// neither folds the sidebar nor leaves the chat.
TEST(DesktopChat, CtrlBAndCtrlKReachAFocusedTerminal) {
  Program p;
  p.fake.Enqueue(Reply::Text("done"));
  p.send("a chat");
  ASSERT_TRUE(p.idle());
  const auto chat = p.ui->current;
  ToolPanel& panel = Panel(p);
  Program::tap(p.ui->panelToggle);
  ASSERT_TRUE(WaitFor([&] { return panel.shown == 1 && panel.target == 1; }));
  Program::tap(panel.plusButton());
  Program::tap(p.row("Terminal"));
  ASSERT_TRUE(WaitFor([&] { return panel.tabs.size() == 1u; }));
  std::shared_ptr<PanelTerminal> term = panel.tabs[0]->terminal;
  ASSERT_TRUE(term);
  ASSERT_TRUE(WaitFor([&] { return QApplication::focusWidget() == term->widget.data(); }));
  ASSERT_TRUE(WaitFor([&] { return !term->output().empty(); }));
  p.type("echo keys-$((6*7))9");
  p.key(Qt::Key_B, Qt::ControlModifier);
  EXPECT_FALSE(p.ui->side->sliding()) << "the sidebar stays";
  p.key(Qt::Key_K, Qt::ControlModifier);
  EXPECT_EQ(p.ui->current, chat) << "the chat stays";
  p.key(Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return term->output().find("keys-42\r\n") != std::string::npos; })) << term->output();
  EXPECT_EQ(term->output().find("keys-429"), std::string::npos);
  EXPECT_EQ(QApplication::focusWidget(), term->widget.data());
}

// A still window leaves the UI thread asleep: the frame hook turns on
// every frame only while something moves (the sidebar sliding, a run's
// mark and stream) and sleeps again once all is still.
TEST(DesktopChat, TheFrameHookTurnsOnlyWhileSomethingMoves) {
  Program p;
  ASSERT_NE(p.ui->frames, nullptr);
  EXPECT_TRUE(p.ui->frames->running());
  ASSERT_TRUE(WaitFor([&] { return !p.ui->frames->turning(); })) << "the still window";

  p.key(Qt::Key_B, Qt::ControlModifier);
  ASSERT_TRUE(p.ui->side->sliding());
  EXPECT_TRUE(p.ui->frames->turning()) << "the sidebar slides";
  EXPECT_TRUE(WaitFor([&] { return !p.ui->side->sliding() && !p.ui->frames->turning(); }));

  p.fake.Enqueue(Pieces({"working"}, std::chrono::seconds(4)));
  p.send("go");
  ASSERT_TRUE(WaitFor([&] { return p.shows("working"); }));
  EXPECT_TRUE(p.ui->frames->turning()) << "a run streams";
  ASSERT_TRUE(p.idle(std::chrono::seconds(60)));
  EXPECT_TRUE(WaitFor([&] { return !p.ui->frames->turning(); })) << "the run ended";
}

TEST(DesktopChat, CtrlKDuringARunShowsSendOnTheNewChatScreen) {
  Program p;
  p.fake.Enqueue(Pieces({"working"}, std::chrono::seconds(4)));
  p.send("go");
  ASSERT_TRUE(WaitFor([&] { return p.shows("working"); }));
  ASSERT_TRUE(p.ui->stop->isVisible());
  p.key(Qt::Key_K, Qt::ControlModifier);
  desktoptest::Settle();
  EXPECT_FALSE(p.ui->current.has_value());
  EXPECT_TRUE(p.ui->send->isVisible());
  EXPECT_FALSE(p.ui->stop->isVisible());
  ASSERT_TRUE(WaitFor([&] { return p.ui->runs->waitIdle(std::chrono::milliseconds(0)); }, std::chrono::seconds(15)));
  desktoptest::Settle();
  EXPECT_TRUE(p.ui->send->isVisible());
  EXPECT_FALSE(p.ui->stop->isVisible());
}

TEST(DesktopChat, TheContextRingFollowsTheRunsUsage) {
  Program p;
  // The run waits on a question after a reply that used 50,000 tokens.
  p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "request_user_input", kQuestion), chunk::Usage(50000),
                                chunk::Finish("tool_calls")}));
  p.fake.Enqueue(Reply::Text("ok"));
  p.send("go");
  ASSERT_TRUE(WaitFor([&] { return p.sheetTitled("corvel has a question") != nullptr; }));
  auto* ring = static_cast<ContextRing*>(p.ui->contextRing);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->used(), 50000);
  Program::tap(p.row("Red"));
  Program::tap(p.row("Send answers"));
  ASSERT_TRUE(p.idle());
}

// Small services of the main window: a model list gives the ring its
// model's window, typing warms the model's connection, the side panel's
// toggle names itself while the pointer is over it, and the model menu's
// closing takes a tooltip with it.
TEST(DesktopChat, TheWindowsSmallServices) {
  Program p;
  ASSERT_TRUE(p.loadModels({{{"id", Program::kModel}, {"context_length", 64000}}}));
  auto* ring = static_cast<ContextRing*>(p.ui->contextRing);
  EXPECT_TRUE(WaitFor([&] { return ring->window() == 64000; })) << ring->window();

  p.ui->prompt->setFocus();
  p.type("h");
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& r : p.fake.Requests()) {
      if (r.method == "HEAD") return true;
    }
    return false;
  })) << "no warming request";

  auto* tips = p.ui->window->findChild<kit::TipLayer*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(tips, nullptr);
  const QPointF inside = QRectF(p.ui->panelToggle->rect()).center();
  QEnterEvent enter(inside, p.ui->panelToggle->mapTo(p.ui->window, inside),
                    p.ui->panelToggle->mapToGlobal(inside));
  QApplication::sendEvent(p.ui->panelToggle, &enter);
  ASSERT_TRUE(WaitFor([&] { return tips->anchor() == p.ui->panelToggle; }));
  ASSERT_EQ(tips->lines().size(), 1u);
  EXPECT_EQ(tips->lines().front().text, "Toggle side panel");

  Program::tap(p.ui->model);
  ASSERT_FALSE(p.sheets().empty());
  tips->place(p.ui->model, "a tip");
  p.key(Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return p.sheets().empty(); }));
  EXPECT_EQ(tips->anchor(), nullptr);
}

// Picks a model in the footer's model menu.
void PickModel(Program& p, const QString& model) {
  ASSERT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  Program::tap(p.ui->model);
  ASSERT_NE(p.row(model), nullptr) << p.visibleText().toStdString();
  Program::tap(p.row(model));
  p.key(Qt::Key_Escape);
  desktoptest::Settle();
}

TEST(DesktopChat, SendingOnAChatSwitchedToAnotherModelAsksHowToHandOff) {
  Program p;
  ASSERT_TRUE(p.loadModels({{{"id", Program::kModel}}, {{"id", "other-model"}}}));
  p.fake.Enqueue(Reply::Text("first answer"));
  p.send("hi");
  ASSERT_TRUE(p.idle());
  PickModel(p, "other-model");
  p.send("and now?");
  ASSERT_NE(p.sheetTitled("Continue with"), nullptr) << "the handoff question";
  EXPECT_EQ(p.chatRequests().size(), 1u);
  EXPECT_EQ(p.ui->prompt->toPlainText(), "and now?");

  p.fake.Enqueue(Reply::Text("second answer"));
  Program::tap(p.row("Continue"));
  ASSERT_TRUE(WaitFor([&] { return p.chatRequests().size() >= 2; }));
  ASSERT_TRUE(p.idle());
  EXPECT_EQ(p.chatRequests().back().json.value("model", ""), "other-model");
  EXPECT_TRUE(p.shows("second answer"));
}

// The handoff plan weighs the model the chat last ran with as it ran: its
// account's exhausted limits make it unavailable as the summarizer, and the
// summary it writes is asked at its own default effort.
TEST(DesktopChat, AHandoffWeighsThePreviousModelsLimitsAndEffort) {
  Program p(nullptr, [](core::OrderedJson& state) {
    core::OrderedJson other = state["connections"][0];
    other["id"] = "other";
    other["name"] = "Other";
    state["connections"].push_back(other);
  });
  ASSERT_TRUE(p.loadModels(
      {{{"id", Program::kModel}, {"supported_reasoning_efforts", {"low", "high"}}, {"default_reasoning_effort", "high"}}}));
  p.fake.Enqueue(Reply::Text("first answer"));
  p.send("hi");
  ASSERT_TRUE(p.idle());
  // The same model under the other connection.
  Program::tap(p.ui->model);
  Program::tap(p.row("Other"));
  p.key(Qt::Key_Escape);
  desktoptest::Settle();
  ASSERT_EQ(p.ui->cfg.ConnectionID, "other");

  agent::AccountLimits spent;
  spent.Windows.push_back({.Label = "5h", .used = 100});
  p.ui->accountLimits["fake"] = spent;
  p.send("and now?");
  ASSERT_NE(p.sheetTitled("Continue with"), nullptr);
  Program::tap(p.row("Summarize first"));
  EXPECT_TRUE(p.shows("The account's 5h usage limit is exhausted.")) << p.visibleText().toStdString();
  ASSERT_NE(p.row("Continue"), nullptr);
  EXPECT_TRUE(p.row("Continue")->disabled);
  Program::tap(p.row("Cancel"));
  ASSERT_EQ(p.sheetTitled("Continue with"), nullptr);

  p.ui->accountLimits.erase("fake");
  p.fake.Enqueue(Reply::Text("The summary."));
  p.fake.Enqueue(Reply::Text("second answer"));
  p.ui->prompt->setFocus();
  p.key(Qt::Key_Return);
  ASSERT_NE(p.sheetTitled("Continue with"), nullptr);
  Program::tap(p.row("Summarize first"));
  ASSERT_FALSE(p.row("Continue")->disabled) << p.visibleText().toStdString();
  Program::tap(p.row("Continue"));
  ASSERT_TRUE(WaitFor([&] { return p.chatRequests().size() >= 3; }));
  ASSERT_TRUE(p.idle());
  auto requests = p.chatRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].json.value("reasoning_effort", ""), "high") << "the summary, by the previous model";
  EXPECT_TRUE(p.shows("second answer"));
}

TEST(DesktopChat, OpeningAChatShowsItsOwnModel) {
  Program p;
  ASSERT_TRUE(p.loadModels({{{"id", Program::kModel}}, {{"id", "other-model"}}}));
  p.fake.Enqueue(Reply::Text("one"));
  p.send("first chat");
  ASSERT_TRUE(p.idle());
  const std::string firstTitle = p.ui->chats.at(*p.ui->current).Title;
  p.key(Qt::Key_K, Qt::ControlModifier);
  PickModel(p, "other-model");
  p.fake.Enqueue(Reply::Text("two"));
  p.send("second chat");
  ASSERT_TRUE(p.idle());
  EXPECT_EQ(p.ui->model->text, "other-model");

  Program::tap(p.row(QString::fromStdString(firstTitle)));
  ASSERT_EQ(p.ui->chats.at(*p.ui->current).Title, firstTitle);
  EXPECT_EQ(p.ui->model->text, Program::kModel);
  p.fake.Enqueue(Reply::Text("three"));
  p.send("again");
  ASSERT_TRUE(p.idle());
  EXPECT_EQ(p.chatRequests().back().json.value("model", ""), Program::kModel);
}

TEST(DesktopChat, TheFolderRowOpensTheProjectMenu) {
  Program p;
  Program::tap(p.ui->folder);
  EXPECT_NE(p.row(QString::fromUtf8("Add folder\u2026")), nullptr);
}

TEST(DesktopChat, EditingAQueuedMessageKeepsTheRealDraft) {
  Program p;
  p.fake.Enqueue(Pieces({"working"}, std::chrono::seconds(2)));
  p.send("go");
  ASSERT_TRUE(WaitFor([&] { return p.shows("working"); }));
  p.send("queued one");
  p.type("my draft");
  const std::string chatID = p.ui->chats.at(*p.ui->current).ID;
  auto* entry = static_cast<ChatEntry*>(p.ui->prompt);
  ASSERT_EQ(entry->drafts()->get(chatID), "my draft");
  Program::tap(p.row("queued one"));
  ASSERT_EQ(p.ui->prompt->toPlainText(), "queued one");
  p.type(" more");
  EXPECT_EQ(entry->drafts()->get(chatID), "my draft");
  p.key(Qt::Key_Escape);
  EXPECT_EQ(p.ui->prompt->toPlainText(), "my draft");
  EXPECT_EQ(entry->drafts()->get(chatID), "my draft");
  ASSERT_TRUE(p.idle());
}

TEST(DesktopChat, EnterOnAnIdleChatSendsItsSteeringMessages) {
  Program p;
  p.fake.Enqueue(Pieces({"working"}, std::chrono::seconds(3)));
  p.send("go");
  ASSERT_TRUE(WaitFor([&] { return p.shows("working"); }));
  p.type("steer me");
  p.key(Qt::Key_Return, Qt::ControlModifier);
  Program::tap(p.ui->stop);
  ASSERT_TRUE(p.idle());
  desktoptest::Settle();
  EXPECT_TRUE(p.shows("press Enter to send")) << p.visibleText().toStdString();
  p.fake.Enqueue(Reply::Text("steered"));
  p.ui->prompt->setFocus();
  p.key(Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return p.chatRequests().size() >= 2; }));
  ASSERT_TRUE(p.idle());
  EXPECT_NE(p.chatRequests().back().body.find("steer me"), std::string::npos);
  EXPECT_TRUE(p.shows("steered"));
}

TEST(DesktopChat, TheActivityRowDocksBesideTheComposerInAWideWindow) {
  Program p;
  p.fake.Enqueue(Pieces({"working"}, std::chrono::seconds(2)));
  p.send("go");
  ASSERT_TRUE(WaitFor([&] { return p.shows("working"); }));
  EXPECT_TRUE(p.ui->inlineRow->isVisible());
  EXPECT_EQ(p.ui->workMark->minSize().width(), 40);

  p.ui->window->resize(1700, 900);
  ASSERT_TRUE(WaitFor([&] { return p.ui->docked; }));
  desktoptest::Settle();
  EXPECT_TRUE(p.ui->dockRow->isVisible());
  EXPECT_FALSE(p.ui->inlineRow->isVisible());
  EXPECT_EQ(p.ui->thinking->parentWidget(), p.ui->dockRow);
  EXPECT_EQ(p.ui->workMark->minSize().width(), 64);
  EXPECT_GE(p.ui->dockRow->width(), 200);
  // Beside the composer: the same height band.
  const QRect composer(p.ui->composer->mapTo(p.ui->window, QPoint()), p.ui->composer->size());
  const QRect dock(p.ui->dockRow->mapTo(p.ui->window, QPoint()), p.ui->dockRow->size());
  EXPECT_EQ(dock.bottom(), composer.bottom());
  EXPECT_LT(dock.right(), composer.left());

  p.ui->window->resize(1180, 760);
  ASSERT_TRUE(WaitFor([&] { return !p.ui->docked; }));
  desktoptest::Settle();
  EXPECT_TRUE(p.ui->inlineRow->isVisible());
  EXPECT_FALSE(p.ui->dockRow->isVisible());
  EXPECT_EQ(p.ui->workMark->minSize().width(), 40);
  ASSERT_TRUE(p.idle());
}

TEST(DesktopChat, AFormulaTypesetAfterTheAnswerGetsItsRoomInTheTranscript) {
  Program p;
  p.fake.Enqueue(Reply::Text("Before\n\n$$\\frac{a}{b} + \\int_0^1 \\frac{x^2}{2} \\, dx$$\n\nAfter the formula"));
  p.send("go");
  ASSERT_TRUE(p.idle());
  kit::FlowText* formula = nullptr;
  kit::FlowText* after = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto* f : p.ui->window->findChildren<kit::FlowText*>()) {
          for (const auto& s : f->spans) {
            if (!s.math.empty()) formula = f;
            if (s.text == "After the formula") after = f;
          }
        }
        return formula && after && !formula->waiting();
      },
      std::chrono::seconds(60)));
  desktoptest::Settle();
  ASSERT_GT(formula->width(), 0);
  EXPECT_GE(formula->height(), formula->heightForWidth(formula->width()));
  EXPECT_GE(after->mapTo(p.ui->window, QPoint()).y(),
            formula->mapTo(p.ui->window, QPoint()).y() + formula->heightForWidth(formula->width()));
}

// The approval sheet shows the whole change and answers only a button the
// user chose: with the arrows, or with a click.
TEST(DesktopChat, TheApprovalDialogShowsTheChangeAndOnlyAChosenButtonAnswers) {
  Program p;
  std::string patch = "*** Begin Patch\n*** Add File: notes.txt\n";
  for (int i = 1; i <= 40; ++i) patch += "+line " + std::to_string(i) + "\n";
  patch += "*** End Patch\n";
  const std::string args = core::Json{{"patch", patch}}.dump();
  p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_1", "apply_patch", args), chunk::Finish("tool_calls")}));
  p.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "call_2", "apply_patch", args), chunk::Finish("tool_calls")}));
  p.fake.Enqueue(Reply::Text("written"));
  const std::string notes = p.ws.path() + "/notes.txt";
  p.send("write the notes");
  ASSERT_TRUE(WaitFor([&] { return !p.sheets().empty(); }));
  desktoptest::Settle();
  kit::Sheet* sheet = p.sheets().back();
  auto* preview = sheet->findChild<QTextBrowser*>();
  ASSERT_NE(preview, nullptr);
  EXPECT_GE(preview->height(), 300) << "the changed lines, not only the file's header";
  EXPECT_TRUE(preview->toPlainText().contains("line 1"));

  QScrollBar* bar = preview->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  const QPointF at(preview->viewport()->rect().center());
  QWheelEvent wheel(at, preview->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(preview->viewport(), &wheel);
  EXPECT_GT(bar->value(), 0);

  // Neither button holds the keyboard's place: what a user types on, as
  // the sheet opens or after, answers nothing.
  ASSERT_TRUE(WaitFor([&] { return sheet->progress() == 1; }));
  auto* allow = p.row("Allow");
  auto* deny = p.row("Deny");
  ASSERT_TRUE(allow && deny);
  EXPECT_EQ(sheet->active, -1);
  const struct {
    const char* name;
    std::function<void()> press;
  } stray[] = {
      {"Space", [&] { p.key(Qt::Key_Space); }},
      {"Enter", [&] { p.key(Qt::Key_Return); }},
      {"keypad Enter", [&] { p.key(Qt::Key_Enter, Qt::KeypadModifier); }},
      {"typed text", [&] { p.type("yes please "); }},
      // Code that gives the composer the focus while the sheet shows (a
      // start-up step ending late) leaves the keyboard with the sheet.
      {"text after the composer took the focus",
       [&] {
         p.ui->prompt->setFocus();
         p.type("yes");
       }},
      // An inactive window moves its focus widget without a focus change,
      // and its keys go to that widget.
      {"text in an inactive window whose composer took the focus",
       [&] {
         QApplication::setActiveWindow(nullptr);
         p.ui->prompt->setFocus();
         for (QChar ch : QString("yes")) QTest::keyClicks(p.ui->window->focusWidget(), QString(ch));
         QApplication::setActiveWindow(p.ui->window);
       }},
  };
  for (const auto& c : stray) {
    SCOPED_TRACE(c.name);
    c.press();
    desktoptest::Settle();
    EXPECT_EQ(p.sheets().size(), 1u) << "the sheet stays";
    EXPECT_TRUE(sheet->isOpen());
    EXPECT_FALSE(std::filesystem::exists(notes));
    EXPECT_EQ(p.chatRequests().size(), 1u) << "the engine got no answer";
    EXPECT_TRUE(p.ui->prompt->toPlainText().isEmpty()) << "the keys went to the composer";
  }
  EXPECT_EQ(allow->hover, 0);

  // Tab takes the keyboard into the preview, which keeps its text and its
  // scrolling, while Down still reaches the first button, "Deny", and Enter
  // answers with it.
  p.key(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), preview);
  const int caret = preview->textCursor().position();
  p.key(Qt::Key_Down);
  EXPECT_EQ(sheet->active, 0);
  EXPECT_EQ(preview->textCursor().position(), caret);
  p.key(Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return p.chatRequests().size() == 2u; }));
  EXPECT_FALSE(std::filesystem::exists(notes));

  // The model asks again; a click on "Allow" writes the file.
  ASSERT_TRUE(WaitFor([&] { return p.row("Allow") != nullptr; }));
  Program::tap(p.row("Allow"));
  ASSERT_TRUE(p.idle());
  EXPECT_TRUE(std::filesystem::exists(notes));
  EXPECT_TRUE(p.shows("written"));
}

TEST(DesktopChat, TheFootersRowsGetTheRoomTheirTextsNeed) {
  Program p;
  ASSERT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  desktoptest::Settle();
  // The texts change after the first layout (the model's name, the
  // workspace's folder): each row grows to show its whole text.
  for (kit::TapRow* row : {p.ui->model, p.ui->folder}) {
    EXPECT_GE(row->width() + 1, row->minSize().width()) << row->text.toStdString();
  }
  p.fake.SetModels({{"data", core::Json::array()}});
  p.ui->models->refresh();
  ASSERT_TRUE(WaitFor([&] { return !p.ui->modelsLoading; }));
  desktoptest::Settle();
  EXPECT_EQ(p.ui->model->text, "No model available");
  EXPECT_GE(p.ui->model->width() + 1, p.ui->model->minSize().width());
}

// The footer's controls and a dialog's words keep their room: in a narrow
// window the composer's controls go to two rows inside the card, the ring
// stays beside the model's name, and a long confirmation wraps.
TEST(DesktopChat, NothingOfTheComposerOrADialogIsCutInANarrowWindow) {
  Program p;
  p.fake.Enqueue(Pieces({"An answer."}));
  p.send("A first message whose words make a chat title long enough to wrap");
  ASSERT_TRUE(p.idle());
  auto rectIn = [&](QWidget* w) { return QRect(w->mapTo(p.ui->window, QPoint(0, 0)), w->size()); };
  for (QSize size : {QSize(1180, 760), QSize(640, 480)}) {
    SCOPED_TRACE(size.width());
    p.ui->window->resize(size);
    // The layout settles over a few rounds of the event loop.
    auto fits = [&] {
      const QRect card = rectIn(p.ui->composer);
      for (QWidget* w : std::initializer_list<QWidget*>{p.ui->send, p.ui->model, p.ui->contextRing}) {
        if (!card.contains(rectIn(w))) return false;
      }
      return rectIn(p.ui->contextRing).right() <= rectIn(p.ui->model).left();
    };
    EXPECT_TRUE(WaitFor(fits));
  }
  p.ui->side->deleteChat(p.ui->chats.at(0).ID);
  desktoptest::Settle();
  kit::Sheet* sheet = p.sheetTitled("Delete chat?");
  ASSERT_TRUE(sheet);
  QLabel* words = nullptr;
  for (QLabel* l : sheet->findChildren<QLabel*>()) {
    if (l->text().contains("permanently")) words = l;
  }
  ASSERT_TRUE(words);
  EXPECT_GE(words->height(), words->heightForWidth(words->width()));
}

}  // namespace
}  // namespace corvel::ui
