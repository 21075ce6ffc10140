// The fake model server of the engine benchmarks: the configuration that
// reaches it, its streamed answer of many small deltas, and the floor: the
// engine's last request posted again by a bare client that reads the
// answer to its end.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"
#include "kit/fake_model_server.h"
#include "net/http_client.h"

namespace corvel::bench {

// A chat-completions configuration of the fake server.
inline agent::Config FakeModelConfig(const testkit::FakeModelServer& server) {
  agent::Config cfg;
  cfg.Provider = "compatible";
  cfg.BaseURL = server.BaseURL();
  cfg.Model = "bench-model";
  cfg.Workspace = "/tmp";
  return cfg;
}

// An answer of `tokens` text deltas of " tok", then its end and usage.
inline testkit::Reply StreamedTokens(int tokens) {
  std::vector<std::string> chunks;
  chunks.reserve(tokens + 2);
  for (int i = 0; i < tokens; ++i) chunks.push_back(testkit::chunk::Text(" tok"));
  chunks.push_back(testkit::chunk::Finish("stop"));
  chunks.push_back(testkit::chunk::Usage(100));
  return testkit::Reply::Stream(std::move(chunks));
}

// The bare client's wall time in seconds; aborts when the request fails.
inline double BareRequestSeconds(const testkit::FakeModelServer& server) {
  auto last = server.LastRequest();
  if (!last) std::abort();
  net::ClientRequest req;
  req.method = "POST";
  req.url = server.Origin() + std::string(testkit::FakeModelServer::kChatPath);
  req.use_environment_proxy = false;
  for (const char* name : {"Content-Type", "Content-Encoding", "Accept"}) {
    if (auto v = last->headers.Get(name); !v.empty()) req.headers.Set(name, std::string(v));
  }
  req.body = last->raw_body;
  std::size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = net::Stream(req, {}, [&](std::string_view chunk) {
    bytes += chunk.size();
    return true;
  });
  const auto t = std::chrono::steady_clock::now() - t0;
  if (!r || r->status != 200 || bytes == 0) std::abort();
  return std::chrono::duration<double>(t).count();
}

}  // namespace corvel::bench
