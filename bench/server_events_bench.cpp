// Streamed tokens per second from a model answer through corvel-server's
// chat run and event stream to 1, 10 and 100 clients of /api/events.
//
// The server's handlers run in this process on a plain-HTTP listener on
// 127.0.0.1 (the TLS layer is the net package's own benchmark); the fake
// chat-completions server streams an answer of many small text deltas
// ending in a marker. Every client reads the event stream on a thread of
// its own and is connected before the clock starts. One iteration sends a
// message and lasts until every client has received the item that holds
// the whole answer (the flush after the run's end included), so the rate
// counts tokens delivered to every subscriber: the engine, the emitter
// under the server's mutex, the 100 ms coalescing and the fan-out.
//
// The floor, timed after each iteration in the same run: a bare client
// (a socket and a hand-written request) reading the same answer's event
// stream straight from the fake server to its end, which no delivery
// through the server can beat. `x_floor` is the median iteration over the
// median floor; one untimed run of each warms up first.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "agent/connections.h"
#include "common/headless_server.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "remoteapi/pairing.h"
#include "server/server.h"
#include "served_server.h"

namespace {

using namespace corvel;

constexpr int kTokens = 2000;
constexpr std::string_view kToken = "bench-device-token";
constexpr std::string_view kEndMarker = "answer-complete";

struct Setup : bench::HeadlessServer {
  Setup() : HeadlessServer("events-bench") {
    bench::ConnectFakeModel(*server, fake.BaseURL(), dir, kToken);
    // The benchmark's clients share one device token: the cap of requests
    // per client is raised past its 100 streams and a send.
    net::ServerOptions options;
    options.max_requests_per_client = 256;
    Listen(std::move(options));
    base = "http://" + http->Address();
    std::vector<std::string> chunks;
    for (int i = 0; i < kTokens; ++i) chunks.push_back(testkit::chunk::Text("tok "));
    chunks.push_back(testkit::chunk::Text(kEndMarker));
    chunks.push_back(testkit::chunk::Finish("stop"));
    fake.SetDefaultReply(testkit::Reply::Stream(std::move(chunks)));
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

  testkit::FakeModelServer fake;
  std::string base;
};

// One client of the event stream: remembers every chat whose answer it has
// received whole (an "item" event carrying the end marker).
class EventReader {
 public:
  EventReader(const Setup& setup, std::latch& connected) {
    thread_ = std::jthread([this, &setup, &connected](std::stop_token stop) {
      auto req = setup.Request("GET", "/api/events");
      req.stop = stop;
      bool counted = false;
      std::string pending;
      (void)net::Stream(req, {}, [&](std::string_view piece) {
        if (!counted) {
          counted = true;
          connected.count_down();
        }
        pending.append(piece);
        for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos; pending.erase(0, end + 2)) {
          std::string_view block(pending.data(), end);
          if (!block.starts_with("event: item") || block.find(kEndMarker) == std::string_view::npos) continue;
          auto at = block.find("\"chat\":\"");
          if (at == std::string_view::npos) continue;
          at += 8;
          std::string chat(block.substr(at, block.find('"', at) - at));
          std::lock_guard lock(mu_);
          done_.insert(std::move(chat));
          cv_.notify_all();
        }
        return !stop.stop_requested();
      });
    });
  }

  // Waits until this client holds the chat's whole answer.
  bool WaitFor(const std::string& chat) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_.contains(chat); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> done_;
  std::jthread thread_;
};

// Reads the fake server's streamed answer on a socket of its own, from the
// request to the end of the stream; returns the seconds it took, or a
// negative number when the answer did not arrive whole.
double BareAnswerSeconds(int port) {
  const std::string body =
      R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"stream please"}]})";
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool whole = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string got;
    char buf[1 << 16];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      if (got.find("[DONE]", got.size() > std::size_t(n) + 8 ? got.size() - std::size_t(n) - 8 : 0) !=
          std::string::npos) {
        whole = got.find(kEndMarker) != std::string::npos;
        break;
      }
    }
  }
  ::close(fd);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return whole ? seconds : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_StreamedTokensToEventClients(benchmark::State& state) {
  Setup setup;
  const int clients = static_cast<int>(state.range(0));
  std::latch connected(clients);
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < clients; ++i) readers.push_back(std::make_unique<EventReader>(setup, connected));
  connected.wait();

  // One message through the server to every client; its seconds, or a
  // negative number on a failure (reported on the state).
  auto once = [&]() -> double {
    const auto start = std::chrono::steady_clock::now();
    // A new chat each time, so that every run starts from the same history.
    core::Json body = {{"text", "stream please"}};
    auto sent = net::Do(setup.Request("POST", "/api/send", body.dump()));
    if (!sent || sent->status != 200) {
      const std::string why = sent ? std::to_string(sent->status) + " " + sent->body : sent.error().message;
      state.SkipWithError(("send failed: " + why).c_str());
      return -1;
    }
    const std::string chat = core::Parse(sent->body).value_or(core::Json::object()).value("chat", "");
    for (auto& r : readers) {
      if (!r->WaitFor(chat)) {
        state.SkipWithError("a client never received the whole answer");
        return -1;
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const int port = setup.fake.Port();
  if (once() < 0) return;
  if (BareAnswerSeconds(port) < 0) {
    state.SkipWithError("the bare client did not read the whole answer");
    return;
  }
  std::vector<double> ours, floor;
  for (auto _ : state) {
    const double s = once();
    if (s < 0) return;
    state.SetIterationTime(s);
    ours.push_back(s);
    state.PauseTiming();
    floor.push_back(BareAnswerSeconds(port));
    state.ResumeTiming();
  }
  state.counters["x_floor"] = Median(ours) / Median(floor);
  state.counters["floor_ms"] = Median(floor) * 1000;
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(kTokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["deliveries/s"] = benchmark::Counter(
      static_cast<double>(kTokens) * static_cast<double>(state.iterations()) * clients, benchmark::Counter::kIsRate);
  // The server stops the streams; the readers end with them.
  setup.ctx.Cancel();
}
BENCHMARK(BM_StreamedTokensToEventClients)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
