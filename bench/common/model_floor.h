// The floor of the engine benchmarks: the engine's last request to the fake
// model server posted again by a bare client that reads the answer to its
// end.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kit/fake_model_server.h"
#include "net/http_client.h"

namespace corvel::bench {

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
