// Requests per second of the HTTP server on loopback: keep-alive GETs of a
// small JSON answer, served on the I/O thread as the programs serve
// /api/info and again from a worker thread, from 1, 4 and 16 synchronous clients (a thread and a
// connection each), beside nginx serving the very bytes our route gave over
// plain keep-alive HTTP to the same clients in the same run.
//
// Each iteration is one round: every client connects and warms up, then
// sends kRequests requests to our server, and the same to nginx. The
// clients run in this process for both. `x_nginx` is our time per request
// over nginx's (the median over the rounds), `rps` and `nginx_rps` the
// requests per second of each. Without nginx the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <barrier>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/median.h"
#include "common/nginx.h"
#include "net/http_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kWarmup = 50;
constexpr int kRequests = 2000;

corvel::net::Server& SharedServer() {
  static std::once_flag once;
  static std::unique_ptr<corvel::net::Server> server;
  std::call_once(once, [] {
    corvel::net::Router router;
    auto info = [](corvel::net::ResponseWriter& w, corvel::net::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"name":"bench","protocol":1,"headless":true,"secure":false})"
              "\n");
    };
    // As the servers serve /api/info: on the I/O thread that read the head.
    corvel::net::RouteOptions quick;
    quick.quick = true;
    router.Handle("GET /api/info", info, quick);
    // The same answer from a handler on a worker thread, the path of every
    // route that may wait.
    router.Handle("GET /api/worker/info", info);
    router.Handle("GET /api/chats/{id}", [](corvel::net::ResponseWriter& w, corvel::net::Request& r) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"id":")" + r.PathValue("id") + "\"}\n");
    });
    server = std::make_unique<corvel::net::Server>(std::move(router), corvel::net::ServerOptions{});
    if (!server->Start("127.0.0.1:0")) std::abort();
  });
  return *server;
}

// One client's connection: GETs `target` and checks the answer.
class Client {
 public:
  Client(int port, const char* target) : socket_(ioc_), req_{http::verb::get, target, 11} {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    socket_.set_option(tcp::no_delay(true));
    req_.set(http::field::host, "127.0.0.1");
  }
  std::string Get() {
    http::write(socket_, req_);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    if (res.result_int() != 200) std::abort();
    return std::move(res.body());
  }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  http::request<http::empty_body> req_;
  beast::flat_buffer buffer_;
};

// Seconds for `clients` connections to send kRequests GETs each, timed from
// when all have connected and warmed up until the last is done.
double Load(int port, const char* target, int clients) {
  Clock::time_point start;
  std::barrier ready(clients + 1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      Client c(port, target);
      for (int k = 0; k < kWarmup; ++k) c.Get();
      ready.arrive_and_wait();
      for (int k = 0; k < kRequests; ++k) benchmark::DoNotOptimize(c.Get());
    });
  }
  ready.arrive_and_wait();
  start = Clock::now();
  threads.clear();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BesideNginx(benchmark::State& state, const char* target) {
  const int clients = static_cast<int>(state.range(0));
  const int port = SharedServer().Port();
  // nginx serves the bytes our route gives at this path.
  const std::string body = Client(port, target).Get();
  corvel::bench::Nginx nginx("", "", body, "application/json");
  if (!nginx.Running()) return state.SkipWithError("nginx is not installed (scripts/install-deps --bench)");
  std::vector<double> ours, theirs, ratio;
  for (auto _ : state) {
    const double o = Load(port, target, clients);
    const double t = Load(nginx.Port(), target, clients);
    ours.push_back(o);
    theirs.push_back(t);
    ratio.push_back(o / t);
    state.SetIterationTime(o);
  }
  const double requests = double(clients) * kRequests;
  state.counters["rps"] = requests / corvel::bench::Median(ours);
  state.counters["nginx_rps"] = requests / corvel::bench::Median(theirs);
  state.counters["x_nginx"] = corvel::bench::Median(ratio);
}

// Argument: clients.
void BM_KeepAliveGet(benchmark::State& state) { BesideNginx(state, "/api/info"); }
BENCHMARK(BM_KeepAliveGet)->Arg(1)->Arg(4)->Arg(16)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same answer from a worker thread.
void BM_KeepAliveGetOnAWorker(benchmark::State& state) { BesideNginx(state, "/api/worker/info"); }
BENCHMARK(BM_KeepAliveGetOnAWorker)->Arg(1)->Arg(4)->Arg(16)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same with a path parameter, so routing with a wildcard is on the path.
void BM_KeepAliveGetWithParameter(benchmark::State& state) { BesideNginx(state, "/api/chats/0123456789abcdef"); }
BENCHMARK(BM_KeepAliveGetWithParameter)->Arg(1)->Arg(4)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
