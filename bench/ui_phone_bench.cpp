// Phone event fan-out while the desktop streams an answer: the UI thread's
// time per streamed token (the chat view applying the delta, the change
// mark, and every tenth token the flush that encodes the item and header
// once and offers them to every open event stream) with 1, 10 and 50 phones
// reading their streams over loopback HTTPS. Each reports `x_alone`: that
// time divided by a floor, the same stream with no phone listening (where
// nothing is encoded), measured in the same run. The floor is a lower bound
// of the work: with phones or without, the UI thread applies every token to
// the chat view, and the fan-out only adds to that.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/app.h"
#include "core/core.h"
#include "kit/temp_dir.h"
#include "net/http_client.h"
#include "remoteapi/pairing.h"
#include "ui/chat/transcript.h"
#include "ui/phone/phone_pairing.h"
#include "ui/phone/phone_server.h"
#include "ui/shell/desktop.h"
#include "ui/shell/event_pump.h"
#include "ui/shell/runs.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace ui = corvel::ui;
namespace agent = corvel::agent;
namespace core = corvel::core;
namespace net = corvel::net;

// A desktop window with the chat view, its phone server, and one chat whose
// run streams into an assistant item.
struct Desktop {
  Desktop() {
    setenv("XDG_CONFIG_HOME", (config.path()).c_str(), 1);
    ui = std::make_unique<ui::DesktopUI>(app, ws.path(),
                                         ui::StateLocation{config.path() + "/corvel/state.json", false, {}});
    ui->createWindow();
    ui::InstallChatView(*ui);
    ui::InstallPhone(*ui);
    ui::StartRemote(*ui);
    ui->window->resize(1180, 760);
    ui->window->show();
    QCoreApplication::processEvents();
    token = core::Identifier();
    ui->devices.push_back({{"name", "Bench"}, {"tokenHash", corvel::remoteapi::TokenHash(token)}, {"added", ""}});
    ui::SavedChat saved;
    saved.ID = "bench000phone000";
    saved.Title = "Streaming";
    saved.Config = ui->cfg;
    saved.Items = std::vector<agent::ChatItem>{{.Kind = "user", .Text = "Tell me a story."}};
    ui->chats.push_back(std::move(saved));
    ui->current = 0;
    ui->showTranscript(true);
    ui->runs->view.chatOpened();
    chat = ui->runs->currentChat();
    run = std::make_shared<ui::ChatRun>();
    run->ctx = ui->ctx.WithCancel();
    chat->run = run;
    run->turn = ui->runs->view.makeTurn(chat, run);
    QCoreApplication::processEvents();
  }
  ~Desktop() {
    for (auto& r : readers) r.request_stop();
    readers.clear();
    chat->run.reset();
    ui->release();
  }
  ui::PhoneServer* phone() const { return ui::PhoneServerOf(*ui); }

  // Opens n event streams and waits until the server holds them.
  void Listen(int n) {
    for (int i = 0; i < n; ++i) {
      readers.emplace_back([this](std::stop_token stop) {
        net::ClientRequest req;
        req.url = "https://127.0.0.1:" + std::to_string(phone()->port()) + "/api/events";
        req.pinned_sha256 = phone()->fingerprint();
        req.use_environment_proxy = false;
        req.headers.Set("Authorization", "Bearer " + token);
        req.stop = stop;
        (void)net::Stream(req, nullptr, [this](std::string_view chunk) {
          received += chunk.size();
          return true;
        });
      });
    }
    // Every guard waits for the UI thread: run the loop meanwhile.
    const auto until = SteadyClock::now() + 30s;
    while (phone()->subscribers() < std::size_t(n) && SteadyClock::now() < until) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

  // One streamed token as the run's pump hands it to the UI thread, and
  // every tenth token the flush that the 100 ms timer would run. Answers
  // end every 400 tokens (about 2 KB), as a run's messages do. Returns the
  // UI thread's time for it; the pause that lets the phones read before the
  // next flush (a real stream has 100 ms there) is not counted.
  std::chrono::nanoseconds Token(int i) {
    const auto start = SteadyClock::now();
    std::vector<agent::Event> batch{agent::Event{"delta", std::string("word ")}};
    if (i % 400 == 399) batch.push_back(agent::Event{"message_end", std::string()});
    run->turn->apply(batch);
    if (i % 10 != 9) return SteadyClock::now() - start;
    phone()->flush();
    const auto took = SteadyClock::now() - start;
    std::this_thread::sleep_for(10ms);
    QCoreApplication::processEvents();
    return took;
  }

  corvel::testkit::TempDir ws, config;
  agent::App app;
  std::unique_ptr<ui::DesktopUI> ui;
  std::shared_ptr<ui::Conversation> chat;
  std::shared_ptr<ui::ChatRun> run;
  std::string token;
  std::atomic<std::size_t> received{0};
  std::vector<std::jthread> readers;
};

// The UI thread's nanoseconds per token after a warm-up, over 2,000 tokens.
double PerToken(Desktop& d, int& n) {
  for (int i = 0; i < 200; ++i) d.Token(n++);
  std::chrono::nanoseconds total{0};
  for (int i = 0; i < 2000; ++i) total += d.Token(n++);
  return std::chrono::duration<double, std::nano>(total).count() / 2000;
}

// Argument: the number of phones listening.
void BM_PhoneFanOut(benchmark::State& state) {
  double alone = 0;
  {
    Desktop quiet;
    int n = 0;
    alone = PerToken(quiet, n);
  }
  Desktop d;
  d.Listen(int(state.range(0)));
  int n = 0;
  double per = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    per += PerToken(d, n);
    ++rounds;
  }
  per /= double(std::max<std::int64_t>(1, rounds));
  state.counters["ui_ns_per_token"] = per;
  state.counters["x_alone"] = per / alone;
  // Phones still listening at the end (a phone that fell 256 events behind
  // would have been dropped).
  state.counters["phones"] = double(d.phone()->subscribers());
}
BENCHMARK(BM_PhoneFanOut)->Arg(1)->Arg(10)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
