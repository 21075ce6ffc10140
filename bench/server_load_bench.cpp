// corvel-server over HTTPS under keep-alive load: requests per second and
// the 99th-percentile latency at 1, 16 and 64 connections.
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
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "remoteapi/certificate.h"
#include "remoteapi/pairing.h"
#include "server/server.h"
#include "server_chats.h"

namespace {

using namespace corvel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

// nginx, when installed, serving one body at every path over keep-alive
// TLS with the server's certificate, on the machine's cores; started for
// one measurement and stopped after it.
class Nginx {
 public:
  static const char* Binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return nullptr;
  }

  Nginx(const std::string& certPem, const std::string& keyPem, const std::string& body, const std::string& type) {
    const char* bin = Binary();
    if (bin == nullptr) return;
    char tmpl[] = "/tmp/corvel-load-nginx-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/cert.pem") << certPem;
    std::ofstream(dir_ + "/key.pem") << keyPem;
    std::ofstream(dir_ + "/body", std::ios::binary) << body;
    port_ = FreePort();
    std::ofstream conf(dir_ + "/nginx.conf");
    if (::geteuid() == 0) conf << "user root;\n";
    conf << "daemon off;\nworker_processes auto;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_
         << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
         << "  keepalive_requests 10000000;\n  keepalive_timeout 60s;\n"
         << "  client_body_temp_path " << dir_ << "/tmp;\n  proxy_temp_path " << dir_ << "/tmp;\n"
         << "  fastcgi_temp_path " << dir_ << "/tmp;\n  uwsgi_temp_path " << dir_ << "/tmp;\n"
         << "  scgi_temp_path " << dir_ << "/tmp;\n  types { }\n  default_type \"" << type << "\";\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
         << "    ssl_certificate " << dir_ << "/cert.pem;\n    ssl_certificate_key " << dir_ << "/key.pem;\n"
         << "    root " << dir_ << ";\n    location / { try_files /body =404; }\n  }\n}\n";
    conf.close();
    std::string confPath = dir_ + "/nginx.conf";
    std::vector<char*> argv{const_cast<char*>(bin), const_cast<char*>("-c"), confPath.data(),
                            const_cast<char*>("-p"), dir_.data(), nullptr};
    if (::posix_spawn(&pid_, bin, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      asio::io_context ioc;
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }
  ~Nginx() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool Running() const { return pid_ > 0; }
  int Port() const { return port_; }

 private:
  static int FreePort() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/corvel-load-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ctx = core::Context().WithCancel();
    server = std::move(*server::newHeadlessServer(ctx, dir, dir, ""));
    bench::FillChats(*server, dir, kToken, kChats, kMessages);
    {
      std::lock_guard lock(server->mu);
      server->loading = false;
    }
    auto cert = remoteapi::Certificate(dir, "", "");
    if (!cert) std::abort();
    certPem = cert->CertPEM;
    keyPem = cert->KeyPEM;
    net::Router router = server->routes();
    peer = std::make_unique<Responder>(cert->CertPEM, cert->KeyPEM);
    net::ServerOptions options;
    options.cert_pem = cert->CertPEM;
    options.key_pem = cert->KeyPEM;
    // CORVEL_LOAD_IO_THREADS=<n> sets the server's I/O threads, to compare
    // thread counts in one run; unset, the server picks its own.
    if (const char* n = std::getenv("CORVEL_LOAD_IO_THREADS"); n != nullptr && *n != '\0') {
      options.io_threads = std::strtoul(n, nullptr, 10);
    }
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
  core::Context ctx;
  std::unique_ptr<server::headlessServer> server;
  std::unique_ptr<net::Server> https;
  std::unique_ptr<Responder> peer;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

struct Load {
  double rps = 0;
  double p99_us = 0;
  bool ok = true;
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
  auto p99 = all.begin() + static_cast<std::ptrdiff_t>(all.size() * 99 / 100);
  std::nth_element(all.begin(), p99, all.end());
  out.p99_us = *p99;
  return out;
}

// Run, with the clients in a process of their own: this program again,
// with --load-client, which prints its figures on one line.
Load RunApart(int port, const std::string& path, int conns) {
  Load out;
  out.ok = false;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string portText = std::to_string(port), connsText = std::to_string(conns);
  std::vector<char*> argv{const_cast<char*>("server_load_bench"), const_cast<char*>("--load-client"),
                          portText.data(), const_cast<char*>(path.c_str()), connsText.data(), nullptr};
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
    return out;
  }
  int ok = 0;
  if (std::sscanf(text.c_str(), "%lf %lf %d", &out.rps, &out.p99_us, &ok) != 3) return out;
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

}  // namespace

// `server_load_bench --load-client PORT PATH CONNS` is the clients' process:
// it prints "<requests per second> <p99 in microseconds> <1 when every
// request succeeded>".
int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--load-client") {
    Load load = Run(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
    std::printf("%.3f %.3f %d\n", load.rps, load.p99_us, load.ok ? 1 : 0);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
