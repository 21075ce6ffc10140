// One streamed answer of 200 words, shown twice in one run: by the remote
// window, connected to a corvel-server process on loopback that holds
// 10,000 chats and a chat of 20,000 items (the window shows that chat and
// the answer streams into it), and by the local desktop, whose own run
// streams the same answer from the same fake model. The fake model runs in
// a process of its own (this program started again) and so does the
// server, so this process's processor time is the window's alone: its UI
// thread, its refresh loop and its event reader, or the desktop's UI
// thread and its run.
// - remote_cpu_ms: this process's processor time from the send in the
//   remote window until the answer's last word is shown and the chat is
//   no longer running there, plus a quiet second after it;
// - local_cpu_ms: the same for the local desktop;
// - x_local: remote_cpu_ms / local_cpu_ms, which fails the benchmark
//   above 2.
// Each is the median of three answers, after one answer each as a warm-up;
// the two windows take turns.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/app.h"
#include "common/beside.h"
#include "common/median.h"
#include "common/model_process.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"
#include "kit/temp_dir.h"
#include "remoteapi/pairing.h"
#include "ui/app/app.h"
#include "ui/remote/remote_client.h"
#include "ui/remote/remote_connect.h"
#include "ui/remote/remote_desktop.h"
#include "ui/shell/desktop.h"
#include "ui/shell/runs.h"
#include "ui/shell/sidebar.h"
#include "ui/shell/state_file.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace ui = corvel::ui;
namespace core = corvel::core;
namespace testkit = corvel::testkit;

constexpr int kWords = 200;
constexpr auto kWordPace = 50ms;
constexpr const char* kLastWord = "finis";
constexpr const char* kModel = "bench-model";
constexpr const char* kLongChat = "longchat00000001";
constexpr std::string_view kToken = "remote-answer-bench-token";
constexpr const char* kModelFd = "CORVEL_BENCH_ANSWER_MODEL_FD";

// Every answer of the fake model: 200 words, one a chunk, 50 ms apart.
testkit::Reply PacedAnswer() {
  testkit::Reply reply;
  for (int i = 1; i <= kWords; ++i) {
    const std::string word = i == kWords ? kLastWord : "word" + std::to_string(i);
    reply.events.push_back({.data = testkit::chunk::Text((i == 1 ? "" : " ") + word), .delay = kWordPace});
  }
  reply.events.push_back({.data = testkit::chunk::Finish("stop")});
  reply.events.push_back({.data = testkit::chunk::Usage(100)});
  return reply;
}

// In the fake model's process, before main: answers every run with the
// paced 200 words.
const bool kModelProcess = corvel::bench::ServeModelIfAsked(kModelFd, [](testkit::FakeModelServer& fake) {
  fake.SetModels({{"data", {{{"id", kModel}}}}});
  fake.SetDefaultReply(PacedAnswer());
});

double ProcessCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Runs the event loop until `done` (false after `limit`), looking every
// 10 ms; `tick`, when given, runs between looks. The loop sleeps while it
// has nothing to do, as the program's does.
bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit,
           const std::function<void()>& tick = {}) {
  const auto until = SteadyClock::now() + limit;
  QEventLoop loop;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, &loop, &QEventLoop::quit);
  look.start(10);
  while (!done()) {
    if (SteadyClock::now() > until) return false;
    loop.exec();
    if (tick) tick();
  }
  return true;
}

// The server's saved state: 10,000 chats of two items and the long chat,
// 20,000 items of which every other one is a shell result of 3.5 KB, on
// the fake model, and the paired device.
void SeedServer(testkit::ServerProcess& s, const std::string& baseURL) {
  const core::OrderedJson config = {{"provider", "compatible"}, {"baseURL", baseURL}, {"model", kModel},
                                    {"workspace", s.workspace.string()}};
  core::OrderedJson chats = core::OrderedJson::array();
  const std::string shellOutput(3500, 'o');
  core::OrderedJson items = core::OrderedJson::array();
  for (int i = 0; i < 20000; ++i) {
    if (i % 2 == 1) {
      items.push_back({{"id", "i" + std::to_string(i)}, {"kind", "tool"}, {"tool", "shell"},
                       {"args", R"({"command":"ls -la"})"}, {"text", shellOutput}});
    } else {
      items.push_back({{"id", "i" + std::to_string(i)}, {"kind", i % 4 == 0 ? "user" : "assistant"},
                       {"text", "message " + std::to_string(i)}});
    }
  }
  chats.push_back({{"id", kLongChat}, {"title", "Long"}, {"config", config},
                   {"history", core::OrderedJson::array()}, {"items", std::move(items)}});
  for (int c = 0; c < 10000; ++c) {
    char id[24];
    std::snprintf(id, sizeof id, "listchat%08d", c);
    chats.push_back({{"id", id},
                     {"title", "Chat " + std::to_string(c)},
                     {"config", core::OrderedJson::object()},
                     {"history", core::OrderedJson::array()},
                     {"items", core::OrderedJson::array({{{"id", "a"}, {"kind", "user"}, {"text", "hello"}},
                                                         {{"id", "b"}, {"kind", "assistant"}, {"text", "hi"}}})}});
  }
  const core::OrderedJson state = {
      {"chats", std::move(chats)},
      {"devices", core::OrderedJson::array({{{"name", "bench"}, {"tokenHash", corvel::remoteapi::TokenHash(kToken)}}})}};
  std::filesystem::create_directories(s.data);
  std::ofstream(s.data / "state.json") << state.dump();
}

// The desktop as the program builds it, with one connection to the fake
// model and one chat, which the benchmark's local answers stream into.
struct Desktop {
  explicit Desktop(const std::string& baseURL) {
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
    std::filesystem::create_directories(home.path() + "/config/corvel");
    const core::OrderedJson conn = {{"id", "fake"},          {"name", "Fake"},  {"provider", "compatible"},
                                    {"baseURL", baseURL},    {"enabled", true}, {"allModels", true}};
    const core::OrderedJson cfg = {{"connectionId", "fake"}, {"provider", "compatible"}, {"baseURL", baseURL},
                                   {"model", kModel},        {"workspace", ws.path()}};
    const core::OrderedJson chat = {
        {"id", "localchat0000001"},
        {"title", "Local"},
        {"config", cfg},
        {"history", core::OrderedJson::array()},
        {"items", core::OrderedJson::array({{{"id", "a"}, {"kind", "user"}, {"text", "hello"}},
                                            {{"id", "b"}, {"kind", "assistant"}, {"text", "hi"}}})}};
    const core::OrderedJson state = {{"claudeOffered", true},
                                     {"approvalMode", "approval"},
                                     {"connections", core::OrderedJson::array({conn})},
                                     {"config", cfg},
                                     {"chats", core::OrderedJson::array({chat})}};
    std::ofstream(home.path() + "/config/corvel/state.json") << state.dump(2);
    ui = std::make_unique<ui::DesktopUI>(app, ws.path(), ui::ResolveStatePath(ws.path(), home.path() + "/config"));
    ui->load();
    ui::ComposeDesktop(*ui, ui::DesktopParts());
    ui->inForeground = true;
    ui->window->resize(1180, 760);
    ui->window->show();
    ui->started();
  }
  ~Desktop() {
    ui->release();
    ui.reset();
  }

  testkit::TempDir home, ws;
  corvel::agent::App app;
  std::unique_ptr<ui::DesktopUI> ui;
};

// The chat's last item is an answer that holds the answer's last word.
bool EndsWithAnswer(const std::string& kind, const std::string& text) {
  return kind == "assistant" && text.find(kLastWord) != std::string::npos;
}

void BM_RemoteAnswer(benchmark::State& state) {
  corvel::bench::ModelProcess model(kModelFd);
  testkit::ServerProcess server;
  server.program = corvel::bench::Beside("corvel-server");
  SeedServer(server, model.BaseURL());
  server.Start({"-provider", "compatible", "-base-url", model.BaseURL(), "-model", kModel});
  server.WaitReady();
  if (server.fingerprint.empty()) {
    state.SkipWithError("corvel-server did not start");
    return;
  }
  // The server's standard error is read away, so that it never waits on a
  // full pipe.
  auto drain = [&] {
    while (server.ReadSome(0ms)) {
    }
    server.ForgetOutput();
  };

  Desktop desktop(model.BaseURL());
  if (!Until([&] { return !desktop.ui->modelsLoading; }, 60s, drain)) {
    state.SkipWithError("the desktop's model list never loaded");
    return;
  }
  desktop.ui->side->reloadChat("localchat0000001");
  auto client = ui::RemoteClient::New("https://" + server.address, server.fingerprint, std::string(kToken));
  if (!client) {
    state.SkipWithError("the server's address was refused");
    return;
  }
  ui::RemoteDesktop* w = ui::RemoteConnectionsOf(*desktop.ui)->openRemoteDesktop(*client);
  QPointer<ui::RemoteDesktop> window(w);
  if (!Until([&] { return window && w->chats.size() == 10001; }, 120s, drain)) {
    state.SkipWithError("the remote window never listed the server's chats");
    return;
  }
  w->selectChat(kLongChat);
  if (!Until([&] { return w->firstItem + std::int64_t(w->renderedItems.size()) == 20000; }, 120s, drain)) {
    state.SkipWithError("the remote window never showed the long chat");
    return;
  }

  // One answer in the remote window; its processor time, or -1.
  int sent = 0;
  auto remoteAnswer = [&]() -> double {
    const std::int64_t before = w->firstItem + std::int64_t(w->renderedItems.size());
    const double cpu0 = ProcessCpuMs();
    w->post(kLongChat, "Tell me a story " + std::to_string(++sent), "send", std::nullopt, {}, w->draftKey());
    auto shown = [&] {
      if (!window || w->meta.Running || w->renderedItems.empty()) return false;
      if (w->firstItem + std::int64_t(w->renderedItems.size()) < before + 2) return false;
      return EndsWithAnswer(w->renderedItems.back().Kind, w->renderedItems.back().Text);
    };
    if (!Until(shown, 120s, drain)) {
      if (window) std::fprintf(stderr, "remote window: %s\n", w->statusText().toStdString().c_str());
      return -1;
    }
    Until([] { return false; }, 1s, drain);
    return ProcessCpuMs() - cpu0;
  };
  // One answer in the local desktop; its processor time, or -1.
  auto localAnswer = [&]() -> double {
    auto& runs = *desktop.ui->runs;
    auto chat = runs.currentChat();
    if (!chat) return -1;
    const std::size_t before = chat->Items.size();
    const double cpu0 = ProcessCpuMs();
    desktop.ui->prompt->setPlainText(QString::fromStdString("Tell me a story " + std::to_string(++sent)));
    runs.submit();
    auto shown = [&] {
      if (chat->run || chat->Items.size() < before + 2) return false;
      return EndsWithAnswer(chat->Items.back().Kind, chat->Items.back().Text);
    };
    if (!Until(shown, 120s, drain)) return -1;
    Until([] { return false; }, 1s, drain);
    return ProcessCpuMs() - cpu0;
  };

  std::vector<double> remote, local;
  std::string failed;
  for (auto _ : state) {
    for (int round = 0; round < 4 && failed.empty(); ++round) {
      const double r = remoteAnswer();
      const double l = r < 0 ? -1 : localAnswer();
      if (r < 0) failed = "the remote window never showed the whole answer";
      else if (l < 0) failed = "the local desktop never showed the whole answer";
      if (round == 0) continue;  // the warm-up
      remote.push_back(r);
      local.push_back(l);
    }
  }
  if (window) w->close();
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  const double r = corvel::bench::Median(remote), l = corvel::bench::Median(local);
  state.counters["remote_cpu_ms"] = r;
  state.counters["local_cpu_ms"] = l;
  state.counters["x_local"] = l > 0 ? r / l : 0;
  // Above twice the local desktop's, the run fails, with the figures.
  if (l <= 0 || r / l > 2) {
    const std::string why = "the remote window took " + std::to_string(r) + " ms of processor time, the local desktop " +
                            std::to_string(l) + " ms: more than twice";
    state.SkipWithError(why.c_str());
  }
}
BENCHMARK(BM_RemoteAnswer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
