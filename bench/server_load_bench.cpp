// corvel-server over HTTPS under keep-alive load: requests per second and
// the 99th-percentile latency at 1, 16 and 64 connections; then a paired
// device's latency and share of requests served while hostile clients
// load the server, against the same device on the quiet server (the
// BM_Device* cases, described where they start below).
//
// The server's own routes run in this process on a TLS listener on
// 127.0.0.1, with 20 chats of 500 messages. The peer is a minimal
// Boost.Asio TLS responder outside our code (coroutines on a thread per
// core, the server's own certificate) that answers every GET with the very
// bytes our route gave. When nginx is installed (scripts/install-deps
// --bench) it serves the same bytes with the same certificate as a second
// peer; without it the nginx figures are left out.
//
// The clients run in a process of their own (this program, started again
// with --load-client), so that they share no memory map, allocator or
// threads with the server they load; every client connects, shakes hands
// and warms up before its clock starts. These machines are shared and
// noisy, so each case runs kRounds rounds, each measuring the peer, nginx
// and our server in turn, and reports the medians over the rounds: `x_peer`
// is our time per request over the peer's, `x_nginx` over nginx's, and
// `p99_x_peer`, `p99_x_nginx` the same for the 99th percentile.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "common/nginx.h"
#include "common/run.h"
#include "kit/fake_model_server.h"
#include "net/http_server.h"
#include "remoteapi/certificate.h"
#include "remoteapi/pairing.h"
#include "remoteapi/serving.h"
#include "server/server.h"
#include "server_chats.h"
#include "served_server.h"

namespace {

using namespace corvel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using bench::Nginx;
using bench::NginxSettings;

constexpr std::string_view kToken = "bench-device-token";
constexpr auto kDuration = std::chrono::milliseconds(1500);
constexpr int kWarmup = 50;
constexpr int kChats = 20;
constexpr int kMessages = 500;
constexpr int kRounds = 3;

// The peer: a minimal TLS responder on Boost.Asio and Beast, a coroutine
// per connection on a pool of one thread per core, answering each GET
// with one fixed body (no copy) over keep-alive.
class Responder {
 public:
  Responder(const std::string& certPem, const std::string& keyPem) : tls_(ssl::context::tls_server), acceptor_(ioc_) {
    tls_.use_certificate_chain(asio::buffer(certPem));
    tls_.use_private_key(asio::buffer(keyPem), ssl::context::pem);
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    asio::co_spawn(ioc_, accept(), asio::detached);
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Responder() {
    ioc_.stop();
    threads_.clear();
  }
  // Set between loads only, while no client is connected.
  void SetAnswer(std::string body, std::string type) {
    body_ = std::move(body);
    type_ = std::move(type);
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(ioc_, session(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> session(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), tls_);
    try {
      co_await stream.async_handshake(ssl::stream_base::server, asio::use_awaitable);
      beast::flat_buffer buf;
      for (;;) {
        http::request<http::empty_body> req;
        co_await http::async_read(stream, buf, req, asio::use_awaitable);
        http::response<http::span_body<const char>> res{http::status::ok, req.version()};
        res.set(http::field::content_type, type_);
        res.keep_alive(req.keep_alive());
        res.body() = http::span_body<const char>::value_type(body_.data(), body_.size());
        res.prepare_payload();
        co_await http::async_write(stream, res, asio::use_awaitable);
      }
    } catch (...) {
      // The client went.
    }
  }

  asio::io_context ioc_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::string body_ = "ok", type_ = "text/plain";
  std::vector<std::jthread> threads_;
};

// CORVEL_LOAD_IO_THREADS=<n> sets the server's I/O threads, to compare
// thread counts; unset, the server picks its own.
std::size_t IoThreads() {
  const char* n = std::getenv("CORVEL_LOAD_IO_THREADS");
  return n != nullptr && *n != '\0' ? std::strtoul(n, nullptr, 10) : 0;
}

// A model's answer of kAnswerBytes, streamed in 1 KiB text deltas over
// about two seconds, as a long answer comes.
constexpr std::size_t kAnswerBytes = 400 * 1024;
testkit::Reply LongAnswer() {
  testkit::Reply r;
  const std::string piece(1024, 'w');
  for (std::size_t sent = 0; sent < kAnswerBytes; sent += piece.size()) {
    r.events.push_back(testkit::SseEvent{testkit::chunk::Text(piece), std::chrono::milliseconds(5)});
  }
  r.events.push_back(testkit::SseEvent{testkit::chunk::Finish("stop")});
  return r;
}

struct Setup {
  explicit Setup(int chats = kChats, int messages = kMessages) {
    char tmpl[] = "/tmp/corvel-load-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ctx = core::Context().WithCancel();
    server = std::move(*server::newHeadlessServer(ctx, dir, dir, ""));
    bench::FillChats(*server, dir, kToken, chats, messages);
    bench::ConnectFakeModel(*server, model.BaseURL(), dir, kToken);
    model.SetDefaultReply(LongAnswer());
    {
      std::lock_guard lock(server->mu);
      server->loading = false;
    }
    auto cert = remoteapi::Certificate(dir, "", "");
    if (!cert) std::abort();
    tls = *cert;
    certPem = cert->CertPEM;
    keyPem = cert->KeyPEM;
    net::Router router = server->routes();
    peer = std::make_unique<Responder>(cert->CertPEM, cert->KeyPEM);
    net::ServerOptions options;
    options.cert_pem = cert->CertPEM;
    options.key_pem = cert->KeyPEM;
    options.io_threads = IoThreads();
    https = std::make_unique<net::Server>(std::move(router), options);
    if (!https->Start("127.0.0.1:0")) std::abort();
  }
  ~Setup() {
    ctx.Cancel();
    https->Shutdown(std::chrono::seconds(2));
    server->close();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::string certPem, keyPem;
  remoteapi::TlsCertificate tls;
  core::Context ctx;
  std::unique_ptr<server::headlessServer> server;
  std::unique_ptr<net::Server> https;
  std::unique_ptr<Responder> peer;
  // The model every run asks: it streams a long answer (LongAnswer).
  testkit::FakeModelServer model;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

struct Load {
  double rps = 0;
  double p99_us = 0;
  bool ok = true;
  double requests = 0;  // every request sent, the warm-up's included
};

// `conns` keep-alive clients, each on a thread of its own, send GETs of
// `path` to `port` for kDuration once all are connected and warm.
Load Run(int port, const std::string& path, int conns) {
  std::latch ready(conns + 1);
  std::atomic<bool> go{false};
  std::atomic<bool> failed{false};
  std::atomic<Clock::rep> stop_at{0};
  std::vector<std::vector<double>> latencies(conns);
  std::vector<std::jthread> clients;
  for (int i = 0; i < conns; ++i) {
    clients.emplace_back([&, i] {
      asio::io_context ioc;
      ssl::context tls(ssl::context::tls_client);
      tls.set_verify_mode(ssl::verify_none);  // our own certificate on loopback
      beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
      http::request<http::empty_body> req{http::verb::get, path, 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::authorization, "Bearer " + std::string(kToken));
      beast::flat_buffer buf;
      auto once = [&] {
        http::write(stream, req);
        http::response<http::string_body> res;
        http::read(stream, buf, res);
        if (res.result_int() != 200) failed = true;
      };
      try {
        // Each client comes from an address of its own, as real clients
        // do, so that no address reaches the server's cap of requests in
        // flight per address.
        auto& sock = beast::get_lowest_layer(stream).socket();
        sock.open(tcp::v4());
        sock.bind(tcp::endpoint(asio::ip::make_address("127.0.2." + std::to_string(1 + i)), 0));
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        stream.handshake(ssl::stream_base::client);
        for (int w = 0; w < kWarmup; ++w) once();
      } catch (...) {
        failed = true;
      }
      ready.count_down();
      while (!go.load()) std::this_thread::yield();
      auto& lat = latencies[i];
      lat.reserve(1 << 16);
      try {
        while (!failed.load() && Clock::now().time_since_epoch().count() < stop_at.load()) {
          auto t0 = Clock::now();
          once();
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      } catch (...) {
        failed = true;
      }
    });
  }
  ready.arrive_and_wait();
  auto start = Clock::now();
  stop_at = (start + kDuration).time_since_epoch().count();
  go = true;
  clients.clear();  // joins
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Load out;
  out.ok = !failed.load() && !all.empty();
  if (!out.ok) return out;
  out.rps = static_cast<double>(all.size()) / secs;
  out.requests = static_cast<double>(all.size() + static_cast<std::size_t>(kWarmup) * static_cast<std::size_t>(conns));
  auto p99 = all.begin() + static_cast<std::ptrdiff_t>(all.size() * 99 / 100);
  std::nth_element(all.begin(), p99, all.end());
  out.p99_us = *p99;
  return out;
}

// This program again, with `args`, until it exits; what it printed, or
// nothing when it failed.
std::optional<std::string> RunSelf(std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv{const_cast<char*>("server_load_bench")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

// Run, with the clients in a process of their own: this program again,
// with --load-client, which prints its figures on one line.
Load RunApart(int port, const std::string& path, int conns) {
  Load out;
  out.ok = false;
  auto text = RunSelf({"--load-client", std::to_string(port), path, std::to_string(conns)});
  int ok = 0;
  if (!text || std::sscanf(text->c_str(), "%lf %lf %d %lf", &out.rps, &out.p99_us, &ok, &out.requests) != 4) return out;
  out.ok = ok == 1;
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Our answer to GET `path`, for the peer to give back byte for byte.
std::pair<std::string, std::string> Answer(Setup& s, const std::string& path) {
  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_none);  // our own certificate on loopback
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  beast::get_lowest_layer(stream).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.https->Port())));
  stream.handshake(ssl::stream_base::client);
  http::request<http::empty_body> req{http::verb::get, path, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + std::string(kToken));
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1ull << 30);
  http::read(stream, buf, parser);
  auto res = parser.release();
  if (res.result_int() != 200) std::abort();
  return {res.body(), std::string(res[http::field::content_type])};
}

void Measure(benchmark::State& state, const std::string& path) {
  auto& s = Shared();
  int conns = static_cast<int>(state.range(0));
  auto [body, type] = Answer(s, path);
  Nginx nginx(s.certPem, s.keyPem, body, type);
  s.peer->SetAnswer(std::move(body), std::move(type));
  for (auto _ : state) {
    std::vector<double> rps, p99, peerRps, peerP99, ngxRps, xPeer, xNginx, p99xPeer, p99xNginx;
    for (int round = 0; round < kRounds; ++round) {
      Load peer = RunApart(s.peer->Port(), path, conns);
      Load ngx;
      if (nginx.Running()) ngx = RunApart(nginx.Port(), path, conns);
      Load load = RunApart(s.https->Port(), path, conns);
      if (!peer.ok || !load.ok || !ngx.ok) {
        state.SkipWithError("a request failed");
        return;
      }
      rps.push_back(load.rps);
      p99.push_back(load.p99_us);
      peerRps.push_back(peer.rps);
      peerP99.push_back(peer.p99_us);
      xPeer.push_back(peer.rps / load.rps);
      p99xPeer.push_back(load.p99_us / peer.p99_us);
      if (nginx.Running()) {
        ngxRps.push_back(ngx.rps);
        xNginx.push_back(ngx.rps / load.rps);
        p99xNginx.push_back(load.p99_us / ngx.p99_us);
      }
    }
    if (nginx.Running()) {
      state.counters["nginx_rps"] = Median(ngxRps);
      state.counters["x_nginx"] = Median(xNginx);
      state.counters["p99_x_nginx"] = Median(p99xNginx);
    }
    state.counters["rps"] = Median(rps);
    state.counters["p99_us"] = Median(p99);
    state.counters["peer_rps"] = Median(peerRps);
    state.counters["peer_p99_us"] = Median(peerP99);
    state.counters["x_peer"] = Median(xPeer);
    state.counters["p99_x_peer"] = Median(p99xPeer);
  }
}

// The unguarded info route and the device-guarded state snapshot.
void BM_Info(benchmark::State& state) { Measure(state, "/api/info"); }
void BM_State(benchmark::State& state) { Measure(state, "/api/state"); }
BENCHMARK(BM_Info)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_State)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// GET /api/state's CPU time per request: this process's (the server's;
// the clients run apart and the peer is idle meanwhile) against nginx's
// (its master and workers, as many as our I/O threads) serving the same
// bytes with the same certificate, at 20 chats of 500 messages and at
// 1,000 chats of 20 messages. `x_nginx_cpu` is ours over nginx's (the
// median over the rounds); `load_1m` is the machine's load average as the
// case ends.
Setup& Thousand() {
  static Setup setup(1000, 20);
  return setup;
}

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of a process and its children (nginx's workers, each of one
// thread), in seconds, counted in nanoseconds: /proc's ticks of 10 ms
// would blur a round's figure by that much per worker.
double TreeCpuSeconds(pid_t root) {
  double total = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string text;
    std::getline(in, text);
    // The fields after the command's closing parenthesis: state, ppid, ...
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long long ppid = 0;
    rest >> state >> ppid;
    if (std::stoll(name) != root && ppid != root) continue;
    // The first field: nanoseconds on a CPU.
    std::ifstream sched(e.path() / "schedstat");
    unsigned long long ns = 0;
    sched >> ns;
    total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

void BM_StateCpuPerRequest(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  Setup& s = state.range(1) == kChats ? Shared() : Thousand();
  const std::string path = "/api/state";
  auto [body, type] = Answer(s, path);
  // As many workers as our server has I/O threads, each serving many
  // connections alike; the body's file kept open, as our answer is kept.
  Nginx nginx(s.certPem, s.keyPem, body, type, {.workers = s.https->Current().io_threads, .keep_file_open = true});
  if (!nginx.Running()) return state.SkipWithError("nginx is not installed (scripts/install-deps --bench)");
  for (auto _ : state) {
    std::vector<double> ours, theirs, ratio;
    for (int round = 0; round < kRounds; ++round) {
      const double n0 = TreeCpuSeconds(nginx.Pid());
      const Load ngx = RunApart(nginx.Port(), path, conns);
      const double n1 = TreeCpuSeconds(nginx.Pid());
      const double o0 = SelfCpuSeconds();
      const Load load = RunApart(s.https->Port(), path, conns);
      const double o1 = SelfCpuSeconds();
      if (!ngx.ok || !load.ok) return state.SkipWithError("a request failed");
      const double ngxUs = (n1 - n0) * 1e6 / ngx.requests;
      const double ourUs = (o1 - o0) * 1e6 / load.requests;
      ours.push_back(ourUs);
      theirs.push_back(ngxUs);
      ratio.push_back(ourUs / ngxUs);
    }
    state.counters["cpu_us_per_request"] = Median(ours);
    state.counters["nginx_cpu_us_per_request"] = Median(theirs);
    state.counters["x_nginx_cpu"] = Median(ratio);
    state.counters["answer_KiB"] = static_cast<double>(body.size()) / 1024;
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) == 1) state.counters["load_1m"] = load[0];
}
BENCHMARK(BM_StateCpuPerRequest)
    ->ArgNames({"conns", "chats"})
    ->Args({1, kChats})
    ->Args({16, kChats})
    ->Args({1, 1000})
    ->Args({16, 1000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// `count` unpaired clients, each holding a pairing request whose 2 MB
// body came one byte so far. They come from addresses of their own in
// 127.0.1.0/24 (within each address's cap of requests in flight), so that
// every one of them stays open.
class SlowBodies {
 public:
  SlowBodies(Setup& s, int count) {
    constexpr int kPerAddress = 16;
    constexpr int kThreads = 8;
    std::vector<std::jthread> openers;
    std::atomic<int> next{0};
    streams_.resize(static_cast<std::size_t>(count));
    for (int t = 0; t < kThreads; ++t) {
      openers.emplace_back([&] {
        for (int i = next++; i < count; i = next++) {
          try {
            auto c = std::make_unique<Client>(tls_);
            auto& sock = beast::get_lowest_layer(c->stream).socket();
            sock.open(tcp::v4());
            sock.bind(tcp::endpoint(asio::ip::make_address("127.0.1." + std::to_string(1 + i / kPerAddress)), 0));
            sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<unsigned short>(s.https->Port())));
            c->stream.handshake(ssl::stream_base::client);
            std::string head = "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000000\r\n\r\n{";
            asio::write(c->stream, asio::buffer(head));
            streams_[static_cast<std::size_t>(i)] = std::move(c);
          } catch (...) {
            failed_ = true;
          }
        }
      });
    }
  }
  bool ok() const { return !failed_.load(); }

 private:
  struct Client {
    explicit Client(ssl::context& tls) : stream(ioc, tls) {}
    asio::io_context ioc;
    beast::ssl_stream<beast::tcp_stream> stream;
  };
  ssl::context tls_{[] {
    ssl::context c(ssl::context::tls_client);
    c.set_verify_mode(ssl::verify_none);
    return c;
  }()};
  std::vector<std::unique_ptr<Client>> streams_;
  std::atomic<bool> failed_{false};
};

// GET /api/info at 1, 16 and 64 connections, then the same with 1,000
// slow-body connections open: the ratios of throughput and of the 99th
// percentile latency under attack to those without it.
void BM_InfoWithSlowBodies(benchmark::State& state) {
  auto& s = Shared();
  int conns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Load calm = RunApart(s.https->Port(), "/api/info", conns);
    SlowBodies attack(s, 1000);
    Load attacked = RunApart(s.https->Port(), "/api/info", conns);
    if (!calm.ok || !attacked.ok || !attack.ok()) {
      state.SkipWithError("a request failed");
      return;
    }
    state.counters["rps"] = calm.rps;
    state.counters["p99_us"] = calm.p99_us;
    state.counters["attacked_rps"] = attacked.rps;
    state.counters["attacked_p99_us"] = attacked.p99_us;
    state.counters["rps_ratio"] = attacked.rps / calm.rps;
    state.counters["p99_ratio"] = attacked.p99_us / calm.p99_us;
  }
}
BENCHMARK(BM_InfoWithSlowBodies)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- a paired device under hostile loads ----
//
// A paired device opens a new connection (TCP and TLS) for each GET
// /api/state and waits at most kProbeLimit for the answer; the figures are
// its 99th-percentile latency, with a failed or late attempt counted at
// the time it took, and the share of attempts answered 200. Each case
// runs the device quiet and then with one hostile load running, against
// a listener with the real server's limits (remoteapi::ServingOptions) on
// the shared server, and reports `p99_ratio` (under load over quiet) and
// `served` (under load) beside the quiet figures, `server_cpu_s`, the
// CPU time the server's process spent while the load ran, and
// `server_rss_mib`, its resident memory with the load in place
// (`rss_over_quiet`: over the same before the load), and
// `kernel_tcp_mib`, the kernel's TCP buffers machine-wide at their
// highest while the device was probed.
//
// The device and the attackers each run in a process of their own (this
// program with --device or --hostile); an attacker whose connection the
// server closes comes back a second later, as a persistent one does. The
// loads:
//   parked_info    8 clients that pipeline GET /api/info and never read
//                  the answers; in place once their answers wait on them
//                  (a write of more requests stuck for half a second).
//   idle_same_addr 255 connections from the device's own address that
//                  shake hands and then send nothing.
//   at_cap         a listener whose connection cap is lowered to
//                  kLoweredCap (the 10,000 of a real server would take
//                  twice that many descriptors, server and attackers
//                  together, beyond what these shared machines allow one
//                  run), filled by connections from 8 addresses, half of
//                  them idle after the handshake and half raw TCP that
//                  never starts one.
//   streams        another device holding 64 event streams (its cap),
//                  fed a 64 KiB event every 50 ms as a browser stream's
//                  frames come; event streams stand in for browser
//                  streams, which would need Chromium.
//   event_streams  3,840 event streams of 60 devices (64 each, one
//                  address each), all fed a 1 KiB broadcast every second
//                  (/1000) or, as a chat's run sends its changes, every
//                  100 ms (/100): 38,400 events a second to deliver.
//   trickle        4,000 plain-TCP clients from 16 addresses, each
//                  sending a request head a byte a second.
//   stalled_streams 3,840 event streams as above that read nothing after
//                  the answer's head, while long answers (400 KiB, 1 KiB
//                  deltas over about two seconds, from the test kit's fake
//                  model) stream through chat runs one after another.
//   raw_idle       10,000 raw TCP connections from 40 addresses that send
//                  nothing (`rss_kib_per_attacker`: what each costs).
// Under load the device sends from the attackers' (first) address
// (`p99_ms`, `served`) and then from an address of its own (`own_p99_ms`,
// `own_served`).

constexpr int kProbes = 200;
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr auto kProbeSpan = std::chrono::seconds(30);
constexpr std::size_t kLoweredCap = 2'048;
constexpr std::string_view kStreamToken = "bench-stream-device-";
constexpr int kStreamDevices = 60;
constexpr const char* kOwnAddress = "127.0.9.1";

ssl::context ClientTls() {
  ssl::context c(ssl::context::tls_client);
  c.set_verify_mode(ssl::verify_none);  // our own certificate on loopback
  return c;
}

tcp::endpoint Loopback(int port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
}

// The device's side: `--device PORT FROM TOKEN` prints "<p99 in
// microseconds> <attempts answered 200> <attempts>".
void DeviceProbes(int port, const std::string& from, const std::string& token) {
  asio::io_context ioc;
  ssl::context tls = ClientTls();
  const std::string request =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  std::vector<double> took;
  int served = 0;
  const auto until = Clock::now() + kProbeSpan;
  for (int i = 0; i < kProbes && Clock::now() < until; ++i) {
    bool ok = false, done = false;
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
    const auto t0 = Clock::now();
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto& sock = beast::get_lowest_layer(stream).socket();
          sock.open(tcp::v4());
          sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
          co_await sock.async_connect(Loopback(port), asio::use_awaitable);
          co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
          co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
          beast::flat_buffer buf;
          http::response<http::string_body> res;
          co_await http::async_read(stream, buf, res, asio::use_awaitable);
          ok = res.result_int() == 200;
        },
        [&](std::exception_ptr) { done = true; });
    ioc.restart();
    ioc.run_for(kProbeLimit);
    if (!done) {
      beast::get_lowest_layer(stream).close();
      ioc.restart();
      ioc.run();
    }
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    served += ok ? 1 : 0;
  }
  auto p99 = took.begin() + static_cast<std::ptrdiff_t>(took.size() * 99 / 100);
  std::nth_element(took.begin(), p99, took.end());
  std::printf("%.3f %d %zu\n", *p99, served, took.size());
}

// The attackers' side: `--hostile KIND PORT COUNT PER_ADDRESS PREFIX`
// opens COUNT connections, PER_ADDRESS from each address PREFIX<n> (n from
// 1); event streams use the token kStreamToken<n-1> of their address's
// device. It prints "ready <connections in place>" once all are in place
// (or after a minute), then holds them until its standard input closes,
// and then prints "reopened <connections the server ended>".
struct Attack {
  std::string kind;
  tcp::endpoint to;
  int count = 0, per_address = 1;
  std::string prefix;
  ssl::context tls = ClientTls();
  std::atomic<int> ready{0};
  std::atomic<int> reopened{0};  // connections the server ended and were opened again
};

asio::awaitable<void> Attacker(Attack& a, int i) {
  auto ex = co_await asio::this_coro::executor;
  const int group = i / a.per_address;
  const auto from = asio::ip::make_address(a.prefix + std::to_string(1 + group));
  const bool raw = (a.kind == "at_cap" && i % 2 == 1) || a.kind == "raw_idle";
  // Set once this attacker counts as in place (from two coroutines).
  auto counted = std::make_shared<std::atomic<bool>>(false);
  auto inPlace = [&a, counted] {
    if (!counted->exchange(true)) ++a.ready;
  };
  std::vector<char> scratch(4096);
  for (;;) {
    // When the write of a parked_info attacker began; 0 while none runs,
    // -1 once the connection is gone.
    auto writing = std::make_shared<std::atomic<Clock::rep>>(0);
    try {
      tcp::socket sock(ex);
      sock.open(tcp::v4());
      sock.bind(tcp::endpoint(from, 0));
      co_await sock.async_connect(a.to, asio::use_awaitable);
      if (a.kind == "trickle") {
        // A request head, a byte a second, over plain TCP.
        static const std::string head =
            "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n\r\n";
        inPlace();
        asio::steady_timer tick(ex);
        for (std::size_t at = 0;; at = (at + 1) % head.size()) {
          co_await asio::async_write(sock, asio::buffer(head.data() + at, 1), asio::use_awaitable);
          tick.expires_after(std::chrono::seconds(1));
          co_await tick.async_wait(asio::use_awaitable);
        }
      }
      if (raw) {
        inPlace();
        for (;;) co_await sock.async_read_some(asio::buffer(scratch), asio::use_awaitable);
      }
      ssl::stream<tcp::socket> stream(std::move(sock), a.tls);
      co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      if (a.kind == "parked_info") {
        std::string many;
        for (int n = 0; n < 256; ++n) many += "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // In place once its answers wait on it: a write of more requests
        // has not gone out for half a second.
        asio::co_spawn(
            ex,
            [writing, inPlace]() -> asio::awaitable<void> {
              asio::steady_timer tick(co_await asio::this_coro::executor);
              for (;;) {
                tick.expires_after(std::chrono::milliseconds(100));
                co_await tick.async_wait(asio::use_awaitable);
                const auto since = writing->load();
                if (since < 0) co_return;
                if (since > 0 && Clock::now() - Clock::time_point(Clock::duration(since)) > std::chrono::milliseconds(500)) {
                  inPlace();
                  co_return;
                }
              }
            },
            asio::detached);
        for (;;) {
          writing->store(Clock::now().time_since_epoch().count());
          co_await asio::async_write(stream, asio::buffer(many), asio::use_awaitable);
          writing->store(0);
        }
      }
      if (a.kind == "streams" || a.kind == "event_streams" || a.kind == "stalled_streams") {
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    std::string(kStreamToken) + std::to_string(group) + "\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
        std::string head;
        co_await asio::async_read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
        if (head.starts_with("HTTP/1.1 200 ")) inPlace();
        if (a.kind == "stalled_streams") {
          // Reads nothing more: the server's writes to it stall once the
          // socket buffers are full.
          asio::steady_timer forever(ex, Clock::time_point::max());
          co_await forever.async_wait(asio::use_awaitable);
        }
      } else {
        inPlace();
      }
      for (;;) co_await stream.async_read_some(asio::buffer(scratch), asio::use_awaitable);
    } catch (...) {
      // The server closed or refused it.
    }
    writing->store(-1);
    asio::steady_timer pause(ex, std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
    ++a.reopened;
  }
}

[[noreturn]] void HostileClients(Attack& a) {
  asio::io_context ioc;
  for (int i = 0; i < a.count; ++i) asio::co_spawn(ioc, Attacker(a, i), asio::detached);
  std::vector<std::jthread> threads;
  for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency() / 2); ++t) {
    threads.emplace_back([&] { ioc.run(); });
  }
  const auto until = Clock::now() + std::chrono::minutes(1);
  while (a.ready.load() < a.count && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("ready %d\n", a.ready.load());
  std::fflush(stdout);
  char c;
  for (ssize_t n; (n = ::read(STDIN_FILENO, &c, 1)) != 0;) {
    if (n < 0 && errno != EINTR) break;
  }
  std::printf("reopened %d\n", a.reopened.load());
  std::fflush(stdout);
  std::_Exit(0);  // every connection closes with the process
}

// A hostile load in a process of its own, held from construction (once
// its connections are in place) until destruction.
class HostileLoad {
 public:
  explicit HostileLoad(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>("server_load_bench"), const_cast<char*>("--hostile")};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = out[0];
    std::sscanf(Line().c_str(), "ready %d", &ready_);
  }
  ~HostileLoad() { Stop(); }
  int Ready() const { return ready_; }
  // Ends the load; the connections the server ended while it ran.
  int Stop() {
    if (stdin_ >= 0) {
      ::close(std::exchange(stdin_, -1));
      std::sscanf(Line().c_str(), "reopened %d", &reopened_);
      ::close(std::exchange(out_, -1));
    }
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    return reopened_;
  }

 private:
  std::string Line() {
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, out_ = -1;
  int ready_ = 0, reopened_ = 0;
};

// Events broadcast to every stream of the server, `bytes` each, every
// `period`, while it lives.
class Broadcasts {
 public:
  Broadcasts(server::headlessServer& s, std::size_t bytes, std::chrono::milliseconds period)
      : thread_([&s, bytes, period](std::stop_token stop) {
          core::OrderedJson payload = core::OrderedJson::object();
          payload["text"] = std::string(bytes, 'x');
          while (!stop.stop_requested()) {
            {
              std::lock_guard lock(s.mu);
              s.broadcastLocked("bench", payload);
            }
            std::this_thread::sleep_for(period);
          }
        }) {}

 private:
  std::jthread thread_;
};

// CPU time of this process (the server), user and system.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory of this process (the server), in MiB.
double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The kernel's memory for TCP buffers, machine-wide, in MiB: what stalled
// clients make it hold (past its pressure mark every socket's traffic
// suffers).
double KernelTcpMiB() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" mem ");
    if (!line.starts_with("TCP:") || at == std::string::npos) continue;
    return std::strtod(line.c_str() + at + 5, nullptr) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
  }
  return 0;
}

struct Probe {
  double p99_us = 0;
  double served = 0;  // share of attempts answered 200
  bool ok = false;
};

Probe ProbeDevice(int port, const std::string& from) {
  Probe out;
  auto text = RunSelf({"--device", std::to_string(port), from, std::string(kToken)});
  int served = 0, tried = 0;
  if (!text || std::sscanf(text->c_str(), "%lf %d %d", &out.p99_us, &served, &tried) != 3 || tried == 0) return out;
  out.served = static_cast<double>(served) / tried;
  out.ok = true;
  return out;
}

// A listener on the shared server with the real server's limits.
std::unique_ptr<net::Server> Guarded(Setup& s, std::size_t max_connections) {
  net::ServerOptions options = remoteapi::ServingOptions(s.tls);
  if (max_connections != 0) options.max_connections = max_connections;
  options.io_threads = IoThreads();
  auto https = std::make_unique<net::Server>(s.server->routes(), options);
  if (!https->Start("127.0.0.1:0")) std::abort();
  return https;
}

void StreamDevices(Setup& s) {
  std::lock_guard lock(s.server->mu);
  const std::string first = remoteapi::TokenHash(std::string(kStreamToken) + "0");
  for (const auto& d : s.server->devices) {
    if (d.TokenHash == first) return;
  }
  for (int d = 0; d < kStreamDevices; ++d) {
    s.server->devices.push_back(remoteapi::PairedDevice{
        "streams " + std::to_string(d), remoteapi::TokenHash(std::string(kStreamToken) + std::to_string(d)), {}});
  }
  s.server->publishDevicesLocked();
}

// What is fed to every stream while a load runs: an event of `bytes`
// every `period`, or (`answers`) long answers streamed through chat runs.
struct Feed {
  std::size_t bytes = 0;
  std::chrono::milliseconds period{0};
  bool answers = false;
};

// A TLS connection to the listener at `port`, from the address `from`.
std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> Connect(asio::io_context& ioc, ssl::context& tls, int port,
                                                              const std::string& from) {
  auto stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(ioc, tls);
  auto& sock = beast::get_lowest_layer(*stream).socket();
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  sock.connect(Loopback(port));
  stream->handshake(ssl::stream_base::client);
  return stream;
}

// Long answers, one after another while it lives: each a message to a new
// chat, sent to the listener at `port`, and the run it starts awaited.
// Notes when each run ended, by its chat.
class Answers {
 public:
  Answers(Setup& s, int port)
      : thread_([this, &s, port](std::stop_token stop) {
          asio::io_context ioc;
          ssl::context tls = ClientTls();
          const std::string body = R"({"text":"answer at length"})";
          const std::string request = "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                      std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body;
          while (!stop.stop_requested()) {
            std::string chat;
            try {
              auto stream = Connect(ioc, tls, port, "127.0.9.3");
              asio::write(*stream, asio::buffer(request));
              beast::flat_buffer buf;
              http::response<http::string_body> res;
              http::read(*stream, buf, res);
              chat = core::Parse(res.body()).value_or(core::Json::object()).value("chat", "");
            } catch (...) {
            }
            if (chat.empty()) {
              failed_ = true;
              return;
            }
            for (;;) {
              {
                std::lock_guard lock(s.server->mu);
                auto c = s.server->chatLocked(chat);
                if (!c || !c->run) break;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            std::lock_guard lock(mu_);
            ended_.emplace_back(std::move(chat), Clock::now());
          }
        }) {}
  // Waits for the run in progress to end; the runs and when they ended.
  std::vector<std::pair<std::string, Clock::time_point>> Stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mu_);
    return ended_;
  }
  bool Failed() const { return failed_.load(); }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> ended_;
  std::atomic<bool> failed_{false};
  std::jthread thread_;
};

// A device's event stream on the listener at `port` that reads everything:
// notes when each chat's "replace" (the end of its run) arrived.
class NormalReader {
 public:
  explicit NormalReader(int port) {
    stream_ = Connect(ioc_, tls_, port, "127.0.9.2");
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                std::string(kToken) + "\r\n\r\n";
    asio::write(*stream_, asio::buffer(request));
    thread_ = std::jthread([this] {
      static constexpr std::string_view kMark = "event: replace\ndata: {\"chat\":\"";
      std::string text;
      std::vector<char> buf(1 << 16);
      try {
        for (;;) {
          const std::size_t n = stream_->read_some(asio::buffer(buf));
          text.append(buf.data(), n);
          std::size_t done = 0;
          for (std::size_t at; (at = text.find(kMark, done)) != std::string::npos;) {
            const std::size_t from = at + kMark.size();
            const std::size_t end = text.find('"', from);
            if (end == std::string::npos) break;
            std::lock_guard lock(mu_);
            seen_.emplace(text.substr(from, end - from), Clock::now());
            done = end;
          }
          // What may still hold the start of a mark is kept.
          const std::size_t keep = std::max(done, text.size() > kMark.size() + 64 ? text.size() - kMark.size() - 64 : 0);
          text.erase(0, keep);
        }
      } catch (...) {
        closed_ = true;
      }
    });
  }
  ~NormalReader() {
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    thread_.join();
  }
  // When the end of `chat`'s run arrived, waiting until `until` for it.
  std::optional<Clock::time_point> Seen(const std::string& chat, Clock::time_point until) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto it = seen_.find(chat); it != seen_.end()) return it->second;
      }
      if (closed_.load() || Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  asio::io_context ioc_;
  ssl::context tls_ = ClientTls();
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
  std::atomic<bool> closed_{false};
  std::jthread thread_;
};

// The device is probed on the loaded listener before the load (`quiet_*`)
// and under it (`p99_ms`, `served`, `own_*`), and, under the same load, on
// a second listener of the same server that no attacker reaches: the
// control (`control_p99_ms`); `x_control` is the loaded p99 over the
// control's. With answers fed, `answers` runs ended while the load ran,
// `end_lag_ms` is the longest time from a run's end to its "replace" event
// at a device's event stream on the loaded listener that reads
// everything, and `ends_missed` the runs whose end never reached it.
void Hostile(benchmark::State& state, const std::string& kind, int count, int per_address, std::string prefix,
             std::size_t cap = 0, Feed fed = {}) {
  auto& s = Shared();
  StreamDevices(s);
  auto https = Guarded(s, cap);
  auto control = Guarded(s, cap);
  const std::string from = prefix + "1";
  for (auto _ : state) {
    ProbeDevice(https->Port(), from);  // warms the server's caches up
    ProbeDevice(control->Port(), from);
    Probe quiet = ProbeDevice(https->Port(), from);
    Probe loaded, elsewhere, controlled;
    int inPlace = 0, reopened = 0;
    double cpu0 = 0, cpu = 0;
    const double rss0 = ResidentMiB();
    double rss = 0, tcp = 0;
    std::size_t answered = 0, missed = 0;
    double lag_ms = 0;
    bool answers_failed = false;
    {
      std::unique_ptr<Broadcasts> feed;
      if (fed.bytes != 0) feed = std::make_unique<Broadcasts>(*s.server, fed.bytes, fed.period);
      cpu0 = CpuSeconds();
      HostileLoad attack({kind, std::to_string(https->Port()), std::to_string(count), std::to_string(per_address),
                          prefix});
      inPlace = attack.Ready();
      std::unique_ptr<NormalReader> reader;
      std::unique_ptr<Answers> answers;
      if (fed.answers) {
        reader = std::make_unique<NormalReader>(https->Port());
        answers = std::make_unique<Answers>(s, s.https->Port());
        // The probes start with the first answer under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      rss = ResidentMiB();
      tcp = KernelTcpMiB();
      controlled = ProbeDevice(control->Port(), from);
      tcp = std::max(tcp, KernelTcpMiB());
      loaded = ProbeDevice(https->Port(), from);
      tcp = std::max(tcp, KernelTcpMiB());
      elsewhere = ProbeDevice(https->Port(), kOwnAddress);
      rss = std::max(rss, ResidentMiB());
      tcp = std::max(tcp, KernelTcpMiB());
      if (answers) {
        answers_failed = answers->Failed();
        const auto until = Clock::now() + std::chrono::seconds(60);
        for (const auto& [chat, ended] : answers->Stop()) {
          ++answered;
          auto seen = reader->Seen(chat, until);
          if (!seen) {
            ++missed;
            continue;
          }
          lag_ms = std::max(lag_ms, std::chrono::duration<double, std::milli>(*seen - ended).count());
        }
      }
      reopened = attack.Stop();
      cpu = CpuSeconds() - cpu0;
    }
    if (!quiet.ok || !loaded.ok || !elsewhere.ok || !controlled.ok) {
      state.SkipWithError("the device's process failed");
      return;
    }
    if (answers_failed) {
      state.SkipWithError("a message could not be sent");
      return;
    }
    state.counters["quiet_p99_ms"] = quiet.p99_us / 1000;
    state.counters["quiet_served"] = quiet.served;
    state.counters["p99_ms"] = loaded.p99_us / 1000;
    state.counters["served"] = loaded.served;
    state.counters["p99_ratio"] = loaded.p99_us / quiet.p99_us;
    state.counters["control_p99_ms"] = controlled.p99_us / 1000;
    state.counters["x_control"] = loaded.p99_us / controlled.p99_us;
    state.counters["own_p99_ms"] = elsewhere.p99_us / 1000;
    state.counters["own_served"] = elsewhere.served;
    state.counters["attackers"] = inPlace;
    state.counters["attackers_reopened"] = reopened;
    state.counters["server_cpu_s"] = cpu;
    state.counters["server_rss_mib"] = rss;
    state.counters["rss_over_quiet"] = rss0 > 0 ? rss / rss0 : 0;
    state.counters["rss_kib_per_attacker"] = inPlace > 0 ? (rss - rss0) * 1024 / inPlace : 0;
    state.counters["kernel_tcp_mib"] = tcp;
    if (fed.answers) {
      state.counters["answers"] = static_cast<double>(answered);
      state.counters["end_lag_ms"] = lag_ms;
      state.counters["ends_missed"] = static_cast<double>(missed);
    }
  }
  https->Shutdown(std::chrono::seconds(2));
  control->Shutdown(std::chrono::seconds(2));
}

void BM_DeviceWithParkedInfo(benchmark::State& state) { Hostile(state, "parked_info", 8, 8, "127.0.3."); }
void BM_DeviceWithIdleOnItsAddress(benchmark::State& state) { Hostile(state, "idle_same_addr", 255, 255, "127.0.4."); }
void BM_DeviceAtConnectionCap(benchmark::State& state) {
  Hostile(state, "at_cap", static_cast<int>(kLoweredCap), static_cast<int>(kLoweredCap / 8), "127.0.5.", kLoweredCap);
}
void BM_DeviceWithStreams(benchmark::State& state) {
  Hostile(state, "streams", 64, 64, "127.0.6.", 0, {64 * 1024, std::chrono::milliseconds(50)});
}
// The argument: milliseconds between broadcasts.
void BM_DeviceWithEventStreams(benchmark::State& state) {
  Hostile(state, "event_streams", 64 * kStreamDevices, 64, "127.0.7.", 0,
          {1024, std::chrono::milliseconds(state.range(0))});
}
// 4,000 plain-TCP clients trickling a request head, a byte a second.
void BM_DeviceWithTrickledHeads(benchmark::State& state) { Hostile(state, "trickle", 4000, 250, "127.0.10."); }
// 3,840 event streams (60 devices, 64 each) that stop reading after the
// head, while long answers stream through chat runs.
void BM_DeviceWithStalledStreams(benchmark::State& state) {
  Hostile(state, "stalled_streams", 64 * kStreamDevices, 64, "127.0.11.", 0, {.answers = true});
}
// 10,000 raw TCP connections that send nothing: `rss_kib_per_attacker`.
void BM_DeviceWithIdleRawConnections(benchmark::State& state) { Hostile(state, "raw_idle", 10000, 250, "127.0.12."); }
BENCHMARK(BM_DeviceWithTrickledHeads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceWithStalledStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceWithIdleRawConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceWithParkedInfo)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceWithIdleOnItsAddress)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceAtConnectionCap)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceWithStreams)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceWithEventStreams)->Arg(1000)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// CORVEL_LOAD_CLIENT_CPUS=<list> ("5-7", "5,6,7") runs the clients'
// processes on those cores, so that they and the server (pinned by the
// caller, e.g. with taskset) do not share cores.
void PinClient() {
  const char* list = std::getenv("CORVEL_LOAD_CLIENT_CPUS");
  if (list == nullptr || *list == '\0') return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    int from = 0, to = 0;
    const int n = std::sscanf(part.c_str(), "%d-%d", &from, &to);
    if (n < 1) continue;
    if (n == 1) to = from;
    for (int c = from; c <= to && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  }
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

// `server_load_bench --load-client PORT PATH CONNS` is the clients' process:
// it prints "<requests per second> <p99 in microseconds> <1 when every
// request succeeded> <requests sent, the warm-up's included>".
int main(int argc, char** argv) {
  // The clients' processes keep none of the server's sockets open: a
  // connection the server closes closes.
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--load-client" || mode == "--device" || mode == "--hostile") {
    ::close_range(3, ~0U, 0);
    PinClient();
  }
  if (argc == 5 && std::string_view(argv[1]) == "--load-client") {
    Load load = Run(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    std::printf("%.3f %.3f %d %.0f\n", load.rps, load.p99_us, load.ok ? 1 : 0, load.requests);
    return 0;
  }
  if (argc == 5 && std::string_view(argv[1]) == "--device") {
    DeviceProbes(std::atoi(argv[2]), argv[3], argv[4]);
    return 0;
  }
  if (argc == 7 && std::string_view(argv[1]) == "--hostile") {
    static Attack attack;
    attack.kind = argv[2];
    attack.to = Loopback(std::atoi(argv[3]));
    attack.count = std::atoi(argv[4]);
    attack.per_address = std::max(1, std::atoi(argv[5]));
    attack.prefix = argv[6];
    HostileClients(attack);
  }
  return corvel::bench::RunBenchmarks(&argc, argv);
}
