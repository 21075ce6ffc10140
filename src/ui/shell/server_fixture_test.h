// A desktop for widget tests that run chats: the shell's test desktop with
// its configuration pointed at the fake model server (a compatible
// connection "c1" serving "test-model", approval mode), its sheets and
// notifications recorded, and its window made but not yet shown. The
// tests that use it take the fake server's names from here.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/app.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"
#include "ui/shell/desktop.h"
#include "ui/shell/fixture_test.h"
#include "ui/shell/runs.h"

namespace corvel::ui::shelltest {

using namespace std::chrono_literals;
using testkit::FakeModelServer;
using testkit::Reply;
namespace chunk = testkit::chunk;

struct ServerDesktop {
  struct Options {
    // The state file; empty for state.json in the temporary configuration.
    std::string statePath;
    // Keeps the kit's own sheets instead of recording them.
    bool realSheets = false;
    // Runs after the state is loaded and before the window is made.
    std::function<void(ServerDesktop&)> configure;
  };

  ServerDesktop() : ServerDesktop(Options()) {}
  explicit ServerDesktop(Options options)
      : state(options.statePath.empty() ? config.path() + "/corvel/state.json" : options.statePath) {
    ui = std::make_unique<DesktopUI>(app, ws.path(), StateLocation{state, false, {}});
    if (!options.realSheets) ui->modalFactory = sheets.factory();
    ui->notifier = [this](const QString& t, const QString& b) { notes.emplace_back(t, b); };
    ui->load();
    ui->cfg.Provider = "compatible";
    ui->cfg.BaseURL = fake.BaseURL();
    ui->cfg.ConnectionID = "c1";
    ui->cfg.Model = "test-model";
    ui->approvalMode = "approval";
    if (options.configure) options.configure(*this);
    ui->createWindow();
  }
  ~ServerDesktop() { ui.reset(); }

  RunController& runs() { return *ui->runs; }
  // Types `text` into the prompt and sends it.
  void send(const QString& text) {
    ui->prompt->setPlainText(text);
    runs().submit();
  }
  // The live record of the `i`th saved chat.
  std::shared_ptr<Conversation> chat(std::size_t i = 0) { return runs().conversation(ui->chats.at(i)); }
  // Waits until the chat's run has ended.
  bool idle(std::size_t i = 0) { return WaitFor([&] { return !chat(i)->run; }); }
  // The kinds of the chat's items, in order.
  std::vector<std::string> kinds(std::size_t i = 0) {
    std::vector<std::string> out;
    for (auto& item : chat(i)->Items) out.push_back(item.Kind);
    return out;
  }

  testkit::FakeModelServer fake;
  testkit::TempDir ws, config;
  std::string state;
  agent::App app;
  RecordedSheets sheets;
  std::vector<std::pair<QString, QString>> notes;  // notifications: title and text
  std::unique_ptr<DesktopUI> ui;
};

}  // namespace corvel::ui::shelltest
