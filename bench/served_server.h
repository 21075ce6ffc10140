// A server for the send benchmarks: its handlers in this process on a
// plain-HTTP listener on 127.0.0.1, one paired device, and one connection
// to the test kit's fake chat-completions server on loopback, which
// answers every run with a short text. The fake runs in a process of its
// own (this program started again), so that the requests it keeps do not
// count in this process's memory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/connections.h"
#include "common/headless_server.h"
#include "common/model_process.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "remoteapi/pairing.h"
#include "server/server.h"

namespace corvel::bench {

inline constexpr const char* kModelFdVariable = "CORVEL_BENCH_MODEL_FD";

// In the fake model's process, before main: answers every run with "seen".
inline const bool kModelProcess = ServeModelIfAsked(
    kModelFdVariable, [](testkit::FakeModelServer& fake) { fake.SetDefaultReply(testkit::Reply::Text("seen")); });

// Gives the server one connection, to a fake model at `baseURL`, and one
// paired device whose token is `token`.
inline void ConnectFakeModel(server::headlessServer& s, const std::string& baseURL, const std::string& workspace,
                             std::string_view token) {
  std::lock_guard lock(s.mu);
  agent::Connection c{.ID = "conn", .Name = "Fake", .Provider = "compatible", .BaseURL = baseURL,
                      .Enabled = true, .AllModels = true};
  s.connections = std::vector<agent::Connection>{c};
  s.cfg = agent::ConfigOf(c, workspace);
  s.cfg.Model = "bench-model";
  s.devices.push_back(remoteapi::PairedDevice{"bench", remoteapi::TokenHash(token), {}});
  s.loading = false;
}

// The fake model's process, made before the server so that the fork comes
// before any of the server's threads.
struct WithModelProcess {
  ModelProcess fake{kModelFdVariable};
};

class ServedServer : private WithModelProcess, public HeadlessServer {
 public:
  static constexpr std::string_view kToken = "bench-device-token";

  // `dir` is the workspace; the data folder is its "data" folder.
  ServedServer() : HeadlessServer("served-bench", {.data = true, .config = true}) {
    ConnectFakeModel(*server, fake.BaseURL(), dir, kToken);
    Listen(net::ServerOptions{});
  }

  // POSTs `body` to /api/send and waits for the run it starts to end. The
  // answer's milliseconds (negative on a failure) and the chat.
  std::pair<double, std::string> Send(const core::Json& body) {
    net::ClientRequest r;
    r.method = "POST";
    r.url = "http://" + http->Address() + "/api/send";
    r.headers.Set("Authorization", "Bearer " + std::string(kToken));
    r.headers.Set("Content-Type", "application/json");
    r.body = body.dump();
    r.use_environment_proxy = false;
    const auto t0 = std::chrono::steady_clock::now();
    auto sent = net::Do(r);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!sent || sent->status != 200) return {-1, ""};
    std::string chat = core::Parse(sent->body).value_or(core::Json::object()).value("chat", "");
    for (;;) {
      {
        std::lock_guard lock(server->mu);
        auto c = server->chatLocked(chat);
        if (!c || !c->run) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return {ms, std::move(chat)};
  }
};

}  // namespace corvel::bench
