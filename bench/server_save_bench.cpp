// How long a save of a large state.json holds up other requests.
//
// The server holds 20 chats of 500 messages (about 10 MB of state) and
// runs its handlers in this process on a plain-HTTP listener on 127.0.0.1.
// While one chat changes and the state is saved over and over (as during a
// streaming run), a client on a connection opened before the clock starts
// asks for GET /api/state back to back. The figures are the slowest and the
// median answer during the saves, as ratios to the median answer of the
// same client without saves (the floor, measured in the same run) and to
// the slowest answer without saves (the machine's noise), and the
// slowest answer while the whole state is encoded and written under the
// server's lock (the peer: what a save cost before snapshots). The longest
// time a save holds the lock is reported beside them.
//
// A short send beside one 60 MiB chat: the median and slowest answers of
// POST /api/send to a small chat while the large one sits in the state,
// as ratios to the median answer of the same sends on the same kind of
// server without it (the quiet case, in the same run).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "core/json.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/files.h"
#include "remoteapi/pairing.h"
#include "server/server.h"
#include "served_server.h"
#include "server_chats.h"

namespace {

using namespace corvel;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "bench-device-token";
constexpr int kChats = 20;
constexpr int kMessages = 500;

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/corvel-save-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", (std::filesystem::path(dir) / "config").c_str(), 1);
    ctx = core::Context().WithCancel();
    server = std::move(*server::newHeadlessServer(ctx, dir, dir, ""));
    bench::FillChats(*server, dir, kToken, kChats, kMessages);
    // routes() takes the server's lock itself.
    http = std::make_unique<net::Server>(server->routes(), net::ServerOptions{});
    if (!http->Start("127.0.0.1:0")) std::abort();
  }

  ~Setup() {
    ctx.Cancel();
    http->Shutdown(std::chrono::seconds(2));
    server->close();
    std::filesystem::remove_all(dir);
  }

  net::ClientRequest State() const {
    net::ClientRequest r;
    r.url = "http://" + http->Address() + "/api/state";
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    r.use_environment_proxy = false;
    return r;
  }

  // Answer times of back-to-back requests while `busy` runs beside them.
  std::vector<double> Latencies(int requests, const std::function<void(std::stop_token)>& busy) const {
    std::vector<double> ms;
    std::jthread beside;
    if (busy) beside = std::jthread(busy);
    for (int i = 0; i < requests; ++i) {
      auto t0 = Clock::now();
      (void)net::Do(State());
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return ms;
  }

  std::string dir;
  core::Context ctx;
  std::unique_ptr<server::headlessServer> server;
  std::unique_ptr<net::Server> http;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_RequestsDuringSavesOf10MB(benchmark::State& state) {
  Setup setup;
  // Warm up: connections, allocator, the first full save.
  (void)setup.Latencies(50, nullptr);
  (void)setup.server->save();

  double floor = 0, idleSlowest = 0, during = 0, slowest = 0, legacy = 0, held = 0;
  for (auto _ : state) {
    auto idle = setup.Latencies(200, nullptr);
    floor = Median(idle);
    idleSlowest = Max(idle);
    auto saving = setup.Latencies(200, [&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        server::stateSnapshot snap;
        {
          std::lock_guard lock(setup.server->mu);
          auto t0 = Clock::now();
          setup.server->chats.front()->Items.back().Text += "x";
          setup.server->chats.front()->touch();
          snap = setup.server->snapshotLocked();
          held = std::max(held, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        (void)setup.server->writeSnapshot(std::move(snap));
      }
    });
    during = Median(saving);
    slowest = Max(saving);
    auto whole = setup.Latencies(10, [&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::lock_guard lock(setup.server->mu);
        (void)platform::WriteFileAtomic(setup.dir + "/legacy.json",
                                        core::MarshalIndent(setup.server->stateJSONLocked()));
      }
    });
    legacy = Max(whole);
  }
  state.counters["floor_ms"] = floor;
  state.counters["slowest_ms"] = slowest;
  state.counters["slowest/floor"] = slowest / floor;
  // The machine's own noise: the slowest answer without saves.
  state.counters["slowest/idle_slowest"] = slowest / idleSlowest;
  state.counters["median/floor"] = during / floor;
  state.counters["whole_state_under_lock_ms"] = legacy;
  // How long a save itself holds the lock (the snapshot).
  state.counters["snapshot_lock_ms"] = held;
  state.counters["snapshot_lock/whole_under_lock"] = held / legacy;
  state.counters["slowest/whole_under_lock"] = slowest / legacy;
}
BENCHMARK(BM_RequestsDuringSavesOf10MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers of `count` short sends into one small chat, after a warm-up.
std::vector<double> ShortSends(bench::ServedServer& s, int count) {
  auto [first, chat] = s.Send({{"text", "warm up"}});
  for (int i = 0; i < 3; ++i) (void)s.Send({{"chat", chat}, {"text", "warm up"}});
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) ms.push_back(s.Send({{"chat", chat}, {"text", "short"}}).first);
  return ms;
}

void BM_ShortSendBesideA60MiBChat(benchmark::State& state) {
  double quiet = 0, median = 0, slowest = 0;
  for (auto _ : state) {
    {
      bench::ServedServer plain;
      quiet = Median(ShortSends(plain, 40));
    }
    bench::ServedServer big;
    {
      // 120 messages of 256 KiB, in the history and as items: 60 MiB.
      auto chat = std::make_shared<server::serverChat>();
      chat->ID = "bigchat000000001";
      chat->Title = "big";
      chat->Config.Workspace = big.dir;
      std::vector<agent::Message> history;
      for (int m = 0; m < 120; ++m) {
        std::string text(256 * 1024, static_cast<char>('a' + m % 26));
        chat->Items.push_back(agent::ChatItem{.ID = std::to_string(m), .Kind = m % 2 ? "assistant" : "user", .Text = text});
        history.push_back(agent::Message{.Role = m % 2 ? "assistant" : "user", .Content = std::move(text)});
      }
      chat->History = std::make_shared<const std::vector<agent::Message>>(std::move(history));
      std::lock_guard lock(big.server->mu);
      big.server->chats.push_back(std::move(chat));
    }
    (void)big.server->save();
    auto ms = ShortSends(big, 40);
    median = Median(ms);
    slowest = Max(ms);
  }
  state.counters["quiet_send_ms"] = quiet;
  state.counters["beside_60MiB_median_ms"] = median;
  state.counters["beside_60MiB_slowest_ms"] = slowest;
  state.counters["median/quiet"] = median / quiet;
  state.counters["slowest/quiet"] = slowest / quiet;
}
BENCHMARK(BM_ShortSendBesideA60MiBChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
