// Streamed tokens per second from a model answer through corvel-server's
// chat run and event stream to 1, 10 and 100 clients of /api/events.
//
// The server's handlers run in this process on a plain-HTTP listener on
// 127.0.0.1 (the TLS layer is the net package's own benchmark); the fake
// chat-completions server streams an answer of many small text deltas;
// every client is an HTTP client reading the event stream on a thread of
// its own. One iteration sends a message and lasts until every client has
// read the run's end ("replace"), so the rate covers the engine, the
// emitter under the server's mutex, the 100 ms coalescing and the fan-out.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "agent/connections.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "remoteapi/pairing.h"
#include "server/server.h"

namespace {

using namespace corvel;

constexpr int kTokens = 2000;
constexpr std::string_view kToken = "bench-device-token";

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/corvel-events-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ctx = core::Context().WithCancel();
    server = std::move(*server::newHeadlessServer(ctx, dir, dir, ""));
    {
      std::lock_guard lock(server->mu);
      agent::Connection c{.ID = "conn", .Name = "Fake", .Provider = "compatible", .BaseURL = fake.BaseURL(),
                          .Enabled = true, .AllModels = true};
      server->connections = std::vector<agent::Connection>{c};
      server->cfg = agent::ConfigOf(c, dir);
      server->cfg.Model = "bench-model";
      server->devices.push_back(remoteapi::PairedDevice{"bench", remoteapi::TokenHash(kToken), {}});
      server->loading = false;
    }
    http = std::make_unique<net::Server>(server->routes(), net::ServerOptions{});
    (void)http->Start("127.0.0.1:0");
    base = "http://" + http->Address();
    std::vector<std::string> chunks;
    for (int i = 0; i < kTokens; ++i) chunks.push_back(testkit::chunk::Text("tok "));
    chunks.push_back(testkit::chunk::Finish("stop"));
    fake.SetDefaultReply(testkit::Reply::Stream(std::move(chunks)));
  }
  ~Setup() {
    ctx.Cancel();
    http->Shutdown(std::chrono::seconds(2));
    server->close();
    std::filesystem::remove_all(dir);
  }

  net::ClientRequest Request(std::string method, std::string path, std::string body = "") const {
    net::ClientRequest r;
    r.method = std::move(method);
    r.url = base + path;
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    r.use_environment_proxy = false;
    if (!body.empty()) {
      r.headers.Set("Content-Type", "application/json");
      r.body = std::move(body);
    }
    return r;
  }

  std::string dir;
  core::Context ctx;
  testkit::FakeModelServer fake;
  std::unique_ptr<server::headlessServer> server;
  std::unique_ptr<net::Server> http;
  std::string base;
};

void BM_StreamedTokensToEventClients(benchmark::State& state) {
  Setup setup;
  const int clients = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::latch connected(clients);
    std::atomic<int> finished = 0;
    std::vector<std::jthread> readers;
    for (int i = 0; i < clients; ++i) {
      readers.emplace_back([&] {
        std::string seen;
        bool counted = false;
        (void)net::Stream(
            setup.Request("GET", "/api/events"), {},
            [&](std::string_view piece) {
              if (!counted) {
                counted = true;
                connected.count_down();
              }
              seen.append(piece);
              if (seen.find("event: replace") != std::string::npos) return false;
              if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
              return true;
            });
        ++finished;
      });
    }
    connected.wait();
    // A new chat each time, so that every run starts from the same history.
    core::Json body = {{"text", "stream please"}};
    auto sent = net::Do(setup.Request("POST", "/api/send", body.dump()));
    if (!sent || sent->status != 200) {
      state.SkipWithError("send failed");
      break;
    }
    readers.clear();  // joins: every client has read the run's end
  }
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(kTokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamedTokensToEventClients)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
