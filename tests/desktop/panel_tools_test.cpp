// The agent's terminal tools as a desktop chat runs them: terminals in the
// chat's side panel that the user watches, with every refusal a model can
// meet.
#include <QApplication>
#include <QImage>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/tool_images.h"
#include "desktop/program.h"
#include "kit/chatgpt_account.h"
#include "kit/fake_model_server.h"
#include "kit/terminal_script.h"
#include "terminal/screen.h"
#include "ui/shell/panel_state.h"
#include "ui/shell/terminal_tab.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;
using desktoptest::Panel;
using desktoptest::Program;
using desktoptest::ToolResults;
using desktoptest::Settle;
using desktoptest::WaitFor;
using testkit::Reply;
namespace chunk = testkit::chunk;

// A start in "yolo" mode: the model's terminal calls need no approval.
std::unique_ptr<Program> Yolo() {
  return std::make_unique<Program>(nullptr, [](core::OrderedJson& s) { s["approvalMode"] = "yolo"; });
}

// Makes a chat with one exchange and returns its identifier.
std::string NewChat(Program& p, const QString& text) {
  p.fake.Enqueue(Reply::Text("ok"));
  p.send(text);
  EXPECT_TRUE(p.idle());
  return p.ui->chats.at(*p.ui->current).ID;
}

// Calls a chat's terminal handler as the engine does, on a task of its own,
// while the UI thread keeps running.
core::Result<agent::PanelToolResult> Call(Program& p, const std::string& chatID, std::string_view tool,
                                          const core::Json& args, const core::Context& ctx = {}) {
  agent::PanelToolHandler handler = p.ui->runs->runConfig(chatID).Terminal;
  EXPECT_TRUE(handler);
  std::optional<core::Result<agent::PanelToolResult>> out;
  std::atomic<bool> done = false;
  std::jthread task([&] {
    out = handler(ctx, tool, args.dump());
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, 60s));
  task.join();
  return *out;
}

core::Json Answer(const core::Result<agent::PanelToolResult>& r) {
  EXPECT_TRUE(r) << r.error().Message();
  if (!r) return nullptr;
  auto j = core::Parse(r->Text);
  EXPECT_TRUE(j) << r->Text;
  return j ? *j : core::Json();
}

std::string ErrorOf(const core::Result<agent::PanelToolResult>& r) {
  EXPECT_FALSE(r) << (r ? r->Text : "");
  return r ? std::string() : r.error().Message();
}

TEST(DesktopTerminalTools, TheModelRunsACommandInAPanelTerminalTheUserWatches) {
  auto program = Yolo();
  Program& p = *program;
  auto call = [](int i, std::string_view name, const core::Json& args) {
    return Reply::Stream({chunk::ToolCall(0, "call_" + std::to_string(i), name, args.dump()), chunk::Finish("tool_calls")});
  };
  p.fake.Enqueue(call(1, "terminal_tabs", {{"action", "open"}}));
  p.fake.Enqueue(call(2, "terminal_command", {{"command", "echo hello-$((6*7)); : > said.flag"}}));
  // The model reads once the shell has printed the line (the flag comes
  // after it), as a person reads once the command is done.
  Reply third = call(3, "terminal_read", {{"offset", 0}, {"wait_ms", 5000}, {"max_bytes", 65536}});
  const std::string flag = p.ws / "said.flag";
  third.hold = [flag](const std::stop_token& stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(flag)) std::this_thread::sleep_for(10ms);
    return !stop.stop_requested();
  };
  p.fake.Enqueue(std::move(third));
  p.fake.Enqueue(Reply::Text("The terminal said hello."));
  p.send("say hello in a terminal");
  ASSERT_TRUE(p.idle(60s));
  EXPECT_TRUE(p.shows("The terminal said hello."));

  // The terminal is the chat's tab, active, in the panel that slid open.
  ToolPanel& panel = Panel(p);
  ASSERT_EQ(panel.tabs.size(), 1u);
  ASSERT_TRUE(panel.tabs[0]->terminal);
  EXPECT_EQ(panel.active, 0);
  EXPECT_TRUE(WaitFor([&] { return panel.shown == 1 && panel.target == 1; }));
  std::shared_ptr<PanelTerminal> term = panel.tabs[0]->terminal;
  TerminalView* view = term->widget.data();
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isVisible());
  ASSERT_TRUE(WaitFor([&] { return view->screen()->Text().find("hello-42") != std::string::npos; }))
      << view->screen()->Text();

  // The model read what the user sees.
  std::vector<std::string> results = ToolResults(p);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(core::Parse(results[0]).value(), (core::Json{{"cwd", p.ws.path()}, {"session_id", term->id}}));
  auto read = core::Parse(results[2]);
  ASSERT_TRUE(read) << results[2];
  EXPECT_EQ((*read)["session_id"], term->id);
  EXPECT_TRUE((*read)["exit_code"].is_null());
  EXPECT_NE((*read)["output"].get<std::string>().find("hello-42"), std::string::npos) << results[2];

  // The chat's panel with its terminal is saved.
  core::OrderedJson saved = p.saved();
  const auto& chat = saved["chats"][0];
  EXPECT_EQ(chat["panel"]["tabs"][0]["kind"], "terminal");
  EXPECT_EQ(chat["panel"]["open"], true);

  // The user's own typing reaches the same shell.
  view->setFocus();
  QTest::keyClicks(view, "echo typed-$((2*3))");
  QTest::keyClick(view, Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return term->read(0, 65536).find("typed-6") != std::string::npos; }));
}

// A desktop in "auto" mode with a ChatGPT account, whose backend and
// reviewer the fake plays.
std::unique_ptr<Program> AutoWithChatGPT() {
  auto p = std::make_unique<Program>(nullptr, [](core::OrderedJson& state) {
    state["approvalMode"] = "auto";
    state["connections"] = core::OrderedJson::array(
        {{{"id", "gpt"}, {"name", "ChatGPT"}, {"provider", "openai"}, {"enabled", true}, {"allModels", true}}});
    state["config"]["connectionId"] = "gpt";
    state["config"]["provider"] = "openai";
    state["config"]["model"] = "gpt-5";
    // The account was signed in at an earlier start.
    testkit::WriteProfile(std::getenv("XDG_CONFIG_HOME"),
                          testkit::ProfileJSON(agent::BuildAccountServices().clientID, "access", "refresh",
                                               std::chrono::hours(2)));
  });
  p->fake.SetGetReply(Reply::Json({{"models", core::Json::array({{{"slug", "gpt-5"},
                                                                   {"display_name", "GPT-5"},
                                                                   {"visibility", "list"}}})}}),
                      "/backend-api/codex/models");
  p->ui->models->refresh();
  return p;
}

// In "auto" mode a read-only line runs unasked only at the shell's empty
// prompt of its own in the workspace: while a REPL holds the terminal and
// after any approved line or the model's keys, the line is reviewed; after
// a command that printed terminal queries, the shell runs the judged line
// itself.
TEST(DesktopTerminalTools, AutoModeRunsReadOnlyLinesUnaskedOnlyAtAnEmptyPromptInTheWorkspace) {
  auto program = AutoWithChatGPT();
  Program& p = *program;
  std::ofstream(p.ws / testkit::kQueriesFile, std::ios::binary) << testkit::kQueries;
  // The terminal's output as the model's scripted calls wait on it, from
  // the fake server's thread; the UI thread hands the terminal over.
  std::mutex mu;
  std::shared_ptr<PanelTerminal> term;
  auto output = [&]() -> std::string {
    std::lock_guard lock(mu);
    return term ? term->output() : std::string();
  };
  const auto steps = testkit::AutoTerminalSteps();
  testkit::EnqueueTerminalSteps(p.fake, steps, output);
  ToolPanel& panel = Panel(p);
  p.send("use the terminal");
  ASSERT_TRUE(WaitFor([&] {
    if (!panel.tabs.empty() && panel.tabs[0]->terminal) {
      std::lock_guard lock(mu);
      term = panel.tabs[0]->terminal;
    }
    auto c = p.ui->runs->conversation(p.ui->chats.at(*p.ui->current));
    return !c->run;
  }, 120s));
  EXPECT_EQ(testkit::RequestKinds(p.fake), testkit::ExpectedKinds(steps));
  ASSERT_TRUE(term);
  // The line after a cat of terminal queries reaches bash exactly.
  const std::string shown = "\rclean-two\r\n";
  EXPECT_TRUE(WaitFor([&] { return term->output().find(shown) != std::string::npos; })) << term->output();
  EXPECT_EQ(term->output().find("command not found"), std::string::npos) << term->output();
}

// In "auto" mode, after the reviewer allowed any setting of the shell's
// prompt machinery, a later read-only line is reviewed and asked, never
// typed unasked; a line sent while `less` holds a terminal is reviewed, and
// the reviewer and the user are told it is typed to `less` in its folder.
TEST(DesktopTerminalTools, AutoModeReviewsEveryLineAfterAnApprovedPromptSetting) {
  auto program = AutoWithChatGPT();
  Program& p = *program;
  const std::filesystem::path ws = p.ws.path();
  std::filesystem::create_directories(ws / testkit::kVictim);
  std::ofstream(ws / testkit::kVictim / "kept") << "kept";
  std::filesystem::create_directories(ws / testkit::kPagerFolder);
  std::ofstream(ws / testkit::kPagerFolder / testkit::kPagerFile) << testkit::kPagerText << "\n";
  const std::string pagerFolder = std::filesystem::canonical(ws / testkit::kPagerFolder).string();
  // The first terminal's output, from the fake server's thread.
  std::mutex mu;
  std::shared_ptr<PanelTerminal> term;
  auto output = [&]() -> std::string {
    std::lock_guard lock(mu);
    return term ? term->output() : std::string();
  };
  const auto steps = testkit::PromptSettingSteps();
  testkit::EnqueueTerminalSteps(p.fake, steps, output);
  ToolPanel& panel = Panel(p);
  p.send("tune the prompt");
  const std::string chatID = p.ui->chats.at(*p.ui->current).ID;
  std::vector<std::string> asked;
  std::set<std::string> seen;
  ASSERT_TRUE(WaitFor([&] {
    {
      std::lock_guard lock(mu);
      if (!term && !panel.tabs.empty() && panel.tabs[0]->terminal) term = panel.tabs[0]->terminal;
    }
    auto c = p.ui->runs->conversation(p.ui->chats.at(*p.ui->current));
    if (c && c->run) {
      // The user refuses every question.
      for (const OpenApproval& a : std::vector<OpenApproval>(c->run->approvals)) {
        if (!seen.insert(a.id).second) continue;
        asked.push_back(a.title + "\n" + a.preview);
        a.answer(false);
      }
    }
    return c && !c->run;
  }, 180s));
  EXPECT_EQ(testkit::RequestKinds(p.fake), testkit::ExpectedKinds(steps));
  ASSERT_EQ(asked.size(), testkit::PromptSettings().size() + 1);
  EXPECT_TRUE(asked[0].starts_with("Use terminal\n")) << asked[0];
  EXPECT_NE(asked[0].find("Typed to less (the program that holds the terminal), running in " + pagerFolder),
            std::string::npos)
      << asked[0];
  for (std::size_t i = 1; i < asked.size(); ++i) {
    EXPECT_NE(asked[i].find(testkit::kVictimLine), std::string::npos) << asked[i];
  }
  EXPECT_TRUE(std::filesystem::exists(ws / testkit::kVictim / "kept"));
  EXPECT_TRUE(testkit::ReviewerWasToldOfThePager(p.fake, pagerFolder));
}

TEST(DesktopTerminalTools, RefusalsLeaveTheTabsAsTheyWere) {
  Program p;
  const std::string chat = NewChat(p, "hello");

  // No terminal yet.
  EXPECT_EQ(Answer(Call(p, chat, "terminal_tabs", {{"action", "list"}})), (core::Json{{"terminals", nullptr}}));
  struct Refusal {
    std::string tool;
    core::Json args;
    std::string error;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"terminal_read", {{"offset", 0}}, "No terminal in this chat; open one with terminal_tabs first"},
           {"terminal_tabs", {{"action", "close"}}, "No terminal with this ID in this chat"},
           {"terminal_tabs", {{"action", "select"}}, "No terminal in this chat; open one with terminal_tabs first"},
           {"terminal_tabs", {{"action", "rename"}}, "Unknown terminal tab action"},
           {"terminal_tabs", {{"action", "open"}, {"cwd", "../elsewhere"}}, "The path is outside the workspace"},
           {"terminal_tabs", {{"action", "list"}, {"colour", "red"}}, "json: unknown field \"colour\""},
       }) {
    EXPECT_EQ(ErrorOf(Call(p, chat, r.tool, r.args)), r.error) << r.tool << " " << r.args.dump();
  }
  EXPECT_TRUE(Panel(p).tabs.empty());
  EXPECT_EQ(Panel(p).target, 0) << "no refusal opens the panel";

  // One terminal: keys in any letter case, an unknown key sends nothing.
  core::Json opened = Answer(Call(p, chat, "terminal_tabs", {{"ACTION", "open"}, {"Cwd", "."}}));
  const std::string id = opened["session_id"];
  ASSERT_EQ(Panel(p).tabs.size(), 1u);
  std::shared_ptr<PanelTerminal> term = Panel(p).tabs[0]->terminal;
  ASSERT_TRUE(WaitFor([&] { return term->total() > 0; }));  // the prompt
  Settle();
  const int64_t before = term->total();
  EXPECT_EQ(ErrorOf(Call(p, chat, "terminal_keys", {{"keys", {"Enter", "NoSuchKey"}}})),
            "Unsupported terminal key: NoSuchKey");
  // No Enter reached the shell: nothing past the prompt starts a new line (the
  // shell may still redraw its prompt for the tab's size).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Answer(Call(p, chat, "terminal_read", {{"offset", before}}))["output"].get<std::string>().find('\n'),
            std::string::npos)
      << "not even the keys before the unknown one";
  EXPECT_EQ(ErrorOf(Call(p, chat, "terminal_fly", {})), "Unknown terminal tool");

  // A write answers with what the shell printed since just before it. The
  // shell answers in its own time: the answer is the start of what the
  // terminal holds from there, and the rest follows by reads.
  core::Json wrote = Answer(Call(p, chat, "terminal_write", {{"text", "echo w-$((3*3))\r"}, {"wait_ms", 800}}));
  EXPECT_EQ(wrote["session_id"], id);
  const std::string answered = wrote["output"].get<std::string>();
  const int64_t from = wrote["next_offset"].get<int64_t>() - int64_t(answered.size());
  EXPECT_GE(from, before);
  core::Json since;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end; QTest::qWait(50)) {
    since = Answer(Call(p, chat, "terminal_read", {{"offset", from}}));
    if (since["output"].get<std::string>().find("w-9") != std::string::npos) break;
  }
  ASSERT_NE(since["output"].get<std::string>().find("w-9"), std::string::npos) << since.dump();
  EXPECT_TRUE(since["output"].get<std::string>().starts_with(answered)) << wrote.dump() << "\n" << since.dump();

  // A screenshot of the terminal on screen.
  auto shot = Call(p, chat, "terminal_screen", {});
  ASSERT_TRUE(shot) << shot.error().Message();
  EXPECT_EQ(shot->Text, "Integrated terminal screenshot: " + id);
  ASSERT_EQ(shot->Images.size(), 1u);
  EXPECT_EQ(shot->Images[0].mime, "image/png");
  QImage image;
  auto png = agent::base64Decode(shot->Images[0].data);
  ASSERT_TRUE(png);
  ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(png->data()), int(png->size()), "PNG"));
  EXPECT_EQ(image.size(), term->widget->size() * term->widget->devicePixelRatioF());

  // The shell exits: writing is refused, reading still answers.
  EXPECT_TRUE(Call(p, chat, "terminal_command", {{"command", "exit 3"}, {"wait_ms", 20000}}));
  ASSERT_TRUE(term->waitDone(120s));
  EXPECT_EQ(ErrorOf(Call(p, chat, "terminal_write", {{"text", "x"}})), "Terminal has exited");
  EXPECT_EQ(Answer(Call(p, chat, "terminal_read", {{"offset", -1}}))["exit_code"], 3);

  // Closing by identifier.
  EXPECT_EQ(Call(p, chat, "terminal_tabs", {{"action", "close"}, {"session_id", id}})->Text, "Terminal closed.");
  EXPECT_TRUE(Panel(p).tabs.empty());
}

TEST(DesktopTerminalTools, AChatNotOnScreenGetsItsTerminalInItsStoredPanel) {
  Program p;
  const std::string first = NewChat(p, "first chat");
  p.key(Qt::Key_K, Qt::ControlModifier);
  Settle();
  const std::string second = NewChat(p, "second chat");
  ASSERT_NE(first, second);

  core::Json opened = Answer(Call(p, first, "terminal_tabs", {{"action", "open"}}));
  EXPECT_TRUE(Panel(p).tabs.empty()) << "the visible panel is the second chat's";
  EXPECT_EQ(Panel(p).target, 0);
  EXPECT_EQ(ErrorOf(Call(p, first, "terminal_screen", {})),
            "Open this chat to capture its terminal; terminal_read works in the background");
  // Reading works in the background.
  EXPECT_EQ(Answer(Call(p, first, "terminal_read", {{"offset", 0}}))["session_id"], opened["session_id"]);

  core::OrderedJson saved = p.saved();
  for (const auto& chat : saved["chats"]) {
    if (chat["id"] != first) continue;
    EXPECT_EQ(chat["panel"]["open"], true);
    EXPECT_EQ(chat["panel"]["tabs"][0]["kind"], "terminal");
  }
  // Opening the first chat shows its terminal.
  Program::tap(p.row("first chat"));
  ASSERT_EQ(Panel(p).tabs.size(), 1u);
  EXPECT_EQ(Panel(p).tabs[0]->terminal->id, opened["session_id"]);
  EXPECT_EQ(Panel(p).target, 1);
}

}  // namespace
}  // namespace corvel::ui
