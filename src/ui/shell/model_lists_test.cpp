/*
 * Checks how the model menu is built and how its background loading behaves. The first test feeds
 * fixed slots to BuildModelMenu and needs neither threads nor a window. The others run a desktop
 * through ListDesktop and call refresh, all but the last with a scripted lister. Results arrive as
 * queued calls, so a test must process events through waitApplied before it looks at the menu. The
 * lister runs on worker threads, so the state it changes or waits on is atomic or behind a mutex.
 */
#include "ui/shell/model_lists.h"

#include <QApplication>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "agent/app.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "ui/kit/tap_row.h"
#include "ui/shell/desktop.h"

namespace corvel::ui {
namespace {

using namespace std::chrono_literals;

// Gives an enabled connection that offers all its models; with `all` false only those named in
// `models` should reach the menu.
agent::Connection Conn(std::string id, std::string name, std::string provider = "compatible", bool all = true,
                       std::vector<std::string> models = {}) {
  agent::Connection c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Provider = std::move(provider);
  c.Enabled = true;
  c.AllModels = all;
  c.Models = std::move(models);
  return c;
}

ModelSlot Slot(const agent::Connection& c, std::vector<std::pair<std::string, std::string>> models) {
  ModelSlot s;
  for (auto& [id, name] : models) s.choices.push_back(ModelChoice{c, id, name});
  return s;
}

ModelSlot Failed(core::Error err) { return ModelSlot{{}, std::move(err)}; }

TEST(ModelMenu, LabelsDetailsAndReasons) {
  // One name over the 38-character limit and one exactly on it, to pin both sides of the cut.
  const std::string forty(40, 'n'), thirtyEight(38, 'e');
  auto work = Conn("w", "Work"), home = Conn("h", "Home"), picky = Conn("p", "Picky", "compatible", false, {"b", "a"});
  auto claude = Conn("cc", "Claude", "claudecode");
  auto vllm = Conn("v", "GPU", "vllm"), slow = Conn("s", "Slow"), broken = Conn("x", "Broken");
  std::vector<agent::Connection> conns = {work, home, picky, claude, vllm, slow, broken};
  std::vector<ModelSlot> results = {
      Slot(work, {{"gpt", "GPT"}, {"long", forty}, {"exact", thirtyEight}, {"gpt-2", "GPT"}}),
      Slot(home, {{"gpt", "GPT"}}),
      Slot(picky, {{"a", "A"}, {"c", "C"}, {"b", "B"}}),
      Slot(claude, {{"opus", "Opus"}}),
      Failed(core::Error("connection refused", core::ErrorKind::Network)),
      Failed(core::Error("Connection timed out after 20000 milliseconds", core::ErrorKind::Network)),
      Failed(core::Error("401 Unauthorized")),
  };
  agent::Config selected;
  selected.ConnectionID = "h";
  selected.Model = "gpt";
  ModelMenu m = BuildModelMenu(conns, results, selected);
  const std::string dot = " \u00b7 ";
  // The 40 letters are cut to 38 plus an ellipsis, while exactly 38 stay whole. The second GPT of
  // Work is the fourth entry and gets "4". Picky drops "c" and keeps the answer's order a, b, not
  // the order b, a of its own list.
  EXPECT_EQ(m.Options, (std::vector<std::string>{
                           "GPT" + dot + "Work", std::string(38, 'n') + "\u2026" + dot + "Work",
                           thirtyEight + dot + "Work", "GPT" + dot + "Work" + dot + "4", "GPT" + dot + "Home",
                           "A" + dot + "Picky", "B" + dot + "Picky", "Opus" + dot + "Claude"}));
  EXPECT_EQ(m.Details["GPT" + dot + "Work"], "Work" + dot + "gpt");
  EXPECT_EQ(m.Details["GPT" + dot + "Home"], "Home" + dot + "gpt");
  EXPECT_EQ(m.Details["Opus" + dot + "Claude"], "Runs in Claude Code's own harness" + dot + "opus");
  EXPECT_EQ(m.choices["GPT" + dot + "Work" + dot + "4"].ID, "gpt-2");
  // Work offers "gpt" too, so the model ID alone would not settle the selection; the connection ID
  // must match as well.
  EXPECT_EQ(m.select, "GPT" + dot + "Home");
  // The "vllm" reason is fixed whatever the error; the time-out is recognised by its text, and the
  // 401 matches no such text and gets the general reason.
  EXPECT_EQ(m.unavailable, (std::map<std::string, std::string>{
                               {"v", "Unavailable"}, {"s", "Network timeout"}, {"x", "Models unavailable"}}));
}

// A desktop whose connections are answered by a scripted lister.
struct ListDesktop {
  ListDesktop() {
    ui = std::make_unique<DesktopUI>(app, ws.path(), StateLocation{config.path() + "/state.json", false, {}});
    ui->createWindow();
    ui->models->onApplied.push_back([this] { ++applied; });
  }
  ~ListDesktop() {
    // Ends the root context first, because destroying the desktop joins the loads and ModelLists
    // does not cancel them itself.
    ui->ctx.Cancel();
    ui.reset();
  }
  // Processes events while waiting, because apply is queued to this thread and a bare sleep would
  // not let it run. Gives up after 10 seconds and returns false.
  bool waitApplied(int n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (applied < n && std::chrono::steady_clock::now() < until) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(2ms);
    }
    return applied >= n;
  }
  testkit::TempDir ws, config;
  agent::App app;
  std::unique_ptr<DesktopUI> ui;
  int applied = 0;
};

TEST(ModelLists, ConnectionsLoadInParallelAndAFailureStaysWithItsConnection) {
  ListDesktop d;
  d.ui->connectionsList = {Conn("a", "Alpha"), Conn("b", "Beta"), Conn("off", "Off")};
  d.ui->connectionsList[2].Enabled = false;
  // Each answer waits until both requests are under way: serial loading
  // would end in the time-out and fail Beta.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> calls{0};
  d.ui->models->lister = [&](const core::Context&, const std::string&,
                             const agent::Connection& c) -> core::Result<std::vector<ModelChoice>> {
    ++calls;
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    // wait_for gives up the mutex while it waits, so the second ask can enter and raise `started`
    // to 2.
    if (!cv.wait_for(lock, 5s, [&] { return started >= 2; })) return core::Failure("not parallel");
    if (c.ID == "b") return core::Failure("boom");
    return std::vector<ModelChoice>{{c, "m1", "One"}, {c, "m2", "Two"}};
  };
  d.ui->models->refresh();
  // refresh sets both before it returns, and no events have been processed since that could undo
  // them.
  EXPECT_TRUE(d.ui->modelsLoading);
  EXPECT_TRUE(d.ui->send->disabled);
  ASSERT_TRUE(d.waitApplied(1));
  // One ask for Alpha and one for Beta: Off is skipped, and Beta's failure is not retried.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(d.ui->modelsLoading);
  const auto& menu = d.ui->models->menu;
  EXPECT_EQ(menu.Options, (std::vector<std::string>{"One \u00b7 Alpha", "Two \u00b7 Alpha"}));
  EXPECT_EQ(menu.unavailable, (std::map<std::string, std::string>{{"b", "Models unavailable"}}));
  // Nothing was chosen before: the first model becomes the current one.
  EXPECT_EQ(d.ui->cfg.ConnectionID, "a");
  EXPECT_EQ(d.ui->cfg.Model, "m1");
  EXPECT_FALSE(d.ui->send->disabled);
}

TEST(ModelLists, AReloadKeepsTheSelectionAndAPassingFailureDoesNotRebindTheChat) {
  ListDesktop d;
  d.ui->connectionsList = {Conn("a", "Alpha"), Conn("b", "Beta")};
  std::atomic<bool> betaFails{false};
  d.ui->models->lister = [&](const core::Context&, const std::string&,
                             const agent::Connection& c) -> core::Result<std::vector<ModelChoice>> {
    // A network error saying "timed out" counts as a time-out, but the retry is kept for the
    // "openai" provider, so Beta is asked once per load.
    if (c.ID == "b" && betaFails) return core::Unexpected(core::Error("timed out", core::ErrorKind::Network));
    return std::vector<ModelChoice>{{c, "m1", "One"}, {c, "m2", "Two"}};
  };
  d.ui->models->refresh();
  ASSERT_TRUE(d.waitApplied(1));
  d.ui->models->choose("Two \u00b7 Beta");
  EXPECT_EQ(d.ui->cfg.ConnectionID, "b");

  // The reload takes the configuration just chosen as its selection and must find the same label
  // again.
  d.ui->models->refresh();
  ASSERT_TRUE(d.waitApplied(2));
  EXPECT_EQ(d.ui->models->menu.select, "Two \u00b7 Beta");
  EXPECT_EQ(d.ui->cfg.Model, "m2");

  betaFails = true;
  d.ui->models->refresh();
  ASSERT_TRUE(d.waitApplied(3));
  EXPECT_EQ(d.ui->models->menu.unavailable.at("b"), "Network timeout");
  // Alpha still lists models, yet the chat stays on Beta: apply keeps a selected model whose
  // connection failed to list.
  EXPECT_EQ(d.ui->cfg.ConnectionID, "b");
  EXPECT_EQ(d.ui->cfg.Model, "m2");
}

TEST(ModelLists, OnlyTheNewestOfOverlappingLoadsIsApplied) {
  ListDesktop d;
  d.ui->connectionsList = {Conn("a", "Alpha")};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Each load keeps the lister it started with: the first one is slow.
  d.ui->models->lister = [&](const core::Context&, const std::string&,
                             const agent::Connection& c) -> core::Result<std::vector<ModelChoice>> {
    std::unique_lock lock(mu);
    // Holds the first load until `release`, or 5 seconds at most, so that the second one overtakes
    // it.
    cv.wait_for(lock, 5s, [&] { return release; });
    return std::vector<ModelChoice>{{c, "old", "Old"}};
  };
  d.ui->models->refresh();
  d.ui->models->lister = [&](const core::Context&, const std::string&,
                             const agent::Connection& c) -> core::Result<std::vector<ModelChoice>> {
    return std::vector<ModelChoice>{{c, "new", "New"}};
  };
  d.ui->models->refresh();
  ASSERT_TRUE(d.waitApplied(1));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Gives the slow load time to end and queue its result, which the events then deliver. Its
  // number is one behind modelLoad, so apply returns before the callbacks and `applied` stays 1.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(d.applied, 1);
  EXPECT_EQ(d.ui->models->menu.Options, (std::vector<std::string>{"New \u00b7 Alpha"}));
  EXPECT_EQ(d.ui->cfg.Model, "new");
}

TEST(ModelLists, TheEngineListerReadsTheServersCatalogue) {
  testkit::FakeModelServer fake;
  fake.SetModels({{"data", {{{"id", "m1"}}, {{"id", "m2"}, {"name", "Second"}}}}});
  ListDesktop d;
  auto conn = Conn("a", "Local");
  conn.BaseURL = fake.BaseURL();
  d.ui->connectionsList = {conn};
  d.ui->models->refresh();
  ASSERT_TRUE(d.waitApplied(1));
  // m1 has no name in the catalogue and is labelled with its ID.
  EXPECT_EQ(d.ui->models->menu.Options, (std::vector<std::string>{"m1 \u00b7 Local", "Second \u00b7 Local"}));

  // With no connections the load still runs and is applied, but with an empty menu: the model is
  // cleared and Send stays disabled.
  d.ui->connectionsList = {};
  d.ui->models->refresh();
  ASSERT_TRUE(d.waitApplied(2));
  EXPECT_TRUE(d.ui->cfg.Model.empty());
  EXPECT_EQ(d.ui->model->text, "No model available");
  EXPECT_TRUE(d.ui->send->disabled);
}

}  // namespace
}  // namespace corvel::ui
