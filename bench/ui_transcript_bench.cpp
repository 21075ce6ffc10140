// The chat view's transcript with a long chat, offscreen, in a whole
// desktop window: one wheel step of the transcript (the band follows the
// view and the window repaints), and appending an item while the view
// follows the end. Each reports `x_short`: its time divided by a floor, the
// same step in a chat of 40 items, the two timed alternately in the same
// run: how much of a step's cost grows with the length of the chat. The
// floor is a lower bound of the work: a step in any chat measures and
// draws the same band of items in the same window, and only the walk over
// every child's stored height grows with the chat.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "agent/app.h"
#include "common/alternate.h"
#include "kit/temp_dir.h"
#include "ui/chat/transcript.h"
#include "ui/chat/transcript_layout.h"
#include "ui/kit/kinetic.h"
#include "ui/shell/desktop.h"
#include "ui/shell/runs.h"

namespace {

namespace ui = corvel::ui;
namespace agent = corvel::agent;

std::vector<agent::ChatItem> Chat(int n) {
  std::vector<agent::ChatItem> items;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        items.push_back({.Kind = "user", .Text = "Please look at part " + std::to_string(i) + " of the parser."});
        break;
      case 1:
        items.push_back({.Kind = "tool", .Tool = "read_file", .Args = R"({"path":"src/parser.cpp"})"});
        break;
      case 2:
        items.push_back({.Kind = "assistant",
                         .Text = "The parser **splits** the input at each `;` and then:\n\n- reads a name\n- reads a "
                                 "value\n\nwhich keeps every step small."});
        break;
      default:
        items.push_back({.Kind = "note", .Text = "Context compacted"});
    }
  }
  return items;
}

// A window showing a saved chat of n items, scrolled to its end.
struct Desktop {
  explicit Desktop(int n) {
    ui = std::make_unique<ui::DesktopUI>(app, ws.path(),
                                         ui::StateLocation{config.path() + "/corvel/state.json", false, {}});
    ui->createWindow();
    ui::InstallChatView(*ui);
    ui->window->resize(1180, 760);
    ui->window->show();
    QCoreApplication::processEvents();
    ui::SavedChat saved;
    saved.ID = "bench000chat0000";
    saved.Config = ui->cfg;
    saved.Items = Chat(n);
    ui->chats.push_back(std::move(saved));
    ui->current = 0;
    ui->showTranscript(true);
    ui->runs->view.chatOpened();
    Flush();
    view = ui::ChatView::of(*ui);
  }
  void Flush() {
    QEvent update(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(ui->window, &update);
    QCoreApplication::processEvents();
  }
  // One wheel step up or down and the repaint.
  void Step(double dy) {
    view->scroll()->scrollBy({0, dy});
    Flush();
  }
  void Append() {
    auto chat = ui->runs->currentChat();
    view->addItem(*chat, agent::ChatItem{.Kind = "note", .Text = "one more"});
    Flush();
  }

  corvel::testkit::TempDir ws, config;
  agent::App app;
  std::unique_ptr<ui::DesktopUI> ui;
  ui::ChatView* view = nullptr;
};

// Argument: the number of items in the chat.
void BM_ScrollStep(benchmark::State& state) {
  Desktop shortChat(40);
  Desktop d(int(state.range(0)));
  // Warm up one screen each way in both, then step to and fro.
  for (int i = 0; i < 40; ++i) {
    d.Step(i < 20 ? 40 : -40);
    shortChat.Step(i < 20 ? 40 : -40);
  }
  // Each steps down, then up, in turn.
  int i = 0, k = 0;
  state.counters["x_short"] = corvel::bench::Alternate(
      state, [&] { d.Step(i++ % 2 ? -40 : 40); }, [&] { shortChat.Step(k++ % 2 ? -40 : 40); });
}
BENCHMARK(BM_ScrollStep)->Arg(4000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AppendAtTheEnd(benchmark::State& state) {
  Desktop shortChat(40);
  Desktop d(int(state.range(0)));
  for (int i = 0; i < 20; ++i) {
    d.Append();
    shortChat.Append();
  }
  state.counters["x_short"] = corvel::bench::Alternate(state, [&] { d.Append(); }, [&] { shortChat.Append(); });
}
// A fixed count, so that the short chat stays short beside the long one.
BENCHMARK(BM_AppendAtTheEnd)->Arg(4000)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
