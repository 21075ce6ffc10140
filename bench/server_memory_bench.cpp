// What a connection that has not authenticated costs corvel-server in
// resident memory: N TLS clients from many addresses in 127.0.2.0/24 shake
// hands and send the first line of a request head, then wait. The server
// is the corvel-server program beside this benchmark, started as its own
// process; the floor is a minimal Boost.Asio and Beast TLS acceptor outside
// our code (a coroutine per connection reading the head into a flat
// buffer), run as a process of its own and holding the same connections in
// the same run. Each figure is the growth of the process's resident set
// over N, measured after a warm-up round of the same connections;
// `x_floor` is ours over the floor's.
//
// What a filled state leaves behind: 20 chats of 500 items each (250 sends
// of 500 characters through POST /api/send, each answered with 500 by the
// test kit's fake model on loopback) are filled into a corvel-server
// process by one client per chat; the figure is its resident set after the
// fill over that of the same program restarted on the same state, in the
// same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/beside.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"
#include "net/http_client.h"
#include "remoteapi/certificate.h"

namespace {

using namespace corvel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Clients per source address: within the server's cap of connections per
// address.
constexpr int kPerAddress = 100;

// The resident set of a process, in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The sockets a process holds open.
int Sockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(e.path(), rec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// The floor, run in a child process: accepts, shakes hands and reads one
// request head per connection, answering nothing.
[[noreturn]] void RunFloor(const std::string& certPem, const std::string& keyPem, int portPipe) {
  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(certPem));
  tls.use_private_key(asio::buffer(keyPem), ssl::context::pem);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  (void)!::write(portPipe, &port, sizeof port);
  ::close(portPipe);
  auto session = [&tls](tcp::socket sock) -> asio::awaitable<void> {
    beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), tls);
    auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hs) co_return;
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
  };
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(ioc, session(std::move(sock)), asio::detached);
        }
      },
      asio::detached);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ioc.run(); });
  threads.clear();
  std::_Exit(0);
}

// A server under measurement: a child process and its port.
struct Child {
  pid_t pid = -1;
  unsigned short port = 0;
  int errFd = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (errFd >= 0) ::close(errFd);
  }
};

struct Setup {
  Setup() {
    // Both servers and this process hold a descriptor per connection.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    char tmpl[] = "/tmp/corvel-memory-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto cert = remoteapi::Certificate(dir + "/floor", "", "");
    if (!cert) std::abort();

    // Forked while this process has no thread but its own.
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    floor.pid = ::fork();
    if (floor.pid == 0) {
      ::close(ends[0]);
      RunFloor(cert->CertPEM, cert->KeyPEM, ends[1]);
    }
    ::close(ends[1]);
    if (::read(ends[0], &floor.port, sizeof floor.port) != sizeof floor.port) std::abort();
    ::close(ends[0]);

    fs::create_directories(dir + "/work");
    fs::create_directories(dir + "/config");
    if (::pipe(ends) != 0) std::abort();
    const std::string program = bench::Beside("corvel-server");
    const std::string data = dir + "/data", work = dir + "/work", config = "XDG_CONFIG_HOME=" + dir + "/config";
    ours.pid = ::fork();
    if (ours.pid == 0) {
      ::dup2(ends[1], 2);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::close_range(3, ~0U, 0);
      ::putenv(const_cast<char*>(config.c_str()));
      ::execl(program.c_str(), program.c_str(), "-data-dir", data.c_str(), "-workspace", work.c_str(), "-listen",
              "127.0.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[1]);
    ours.errFd = ends[0];
    // The banner names the address.
    std::string out;
    const std::regex banner(R"(listening on https://127\.0\.0\.1:(\d+))");
    std::smatch m;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!std::regex_search(out, m, banner)) {
      pollfd p{ours.errFd, POLLIN, 0};
      if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 1000) < 0) {
        std::fprintf(stderr, "%s: no banner:\n%s\n", program.c_str(), out.c_str());
        std::abort();
      }
      char buf[4096];
      const ssize_t n = p.revents ? ::read(ours.errFd, buf, sizeof buf) : 0;
      if (p.revents && n <= 0) {
        std::fprintf(stderr, "%s ended:\n%s\n", program.c_str(), out.c_str());
        std::abort();
      }
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    ours.port = static_cast<unsigned short>(std::stoi(m[1]));
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string dir;
  Child floor, ours;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// `count` TLS clients to `port`, each from 127.0.2.x, handshaken and with
// the first line of a GET sent; they stay open until destroyed.
class Clients {
 public:
  Clients(unsigned short port, int count) {
    tls_.set_verify_mode(ssl::verify_none);  // the servers' own certificates on loopback
    streams_.resize(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::jthread> openers;
    for (int t = 0; t < 8; ++t) {
      openers.emplace_back([&] {
        for (int i = next++; i < count; i = next++) {
          try {
            auto c = std::make_unique<Client>(tls_);
            auto& sock = beast::get_lowest_layer(c->stream).socket();
            sock.open(tcp::v4());
            sock.bind(tcp::endpoint(asio::ip::make_address("127.0.2." + std::to_string(1 + i / kPerAddress)), 0));
            sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            c->stream.handshake(ssl::stream_base::client);
            const std::string_view line = "GET /api/state HTTP/1.1\r\n";
            asio::write(c->stream, asio::buffer(line.data(), line.size()));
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
  ssl::context tls_{ssl::context::tls_client};
  std::vector<std::unique_ptr<Client>> streams_;
  std::atomic<bool> failed_{false};
};

// The resident set's growth while `count` clients are open, per client, in
// KiB; negative when a client failed or the server no longer held them all
// when measured (the server's time limit for a head is 10 s).
double PerConnection(const Child& server, int count) {
  const long before = RssKiB(server.pid);
  const int sockets = Sockets(server.pid);
  const auto start = std::chrono::steady_clock::now();
  Clients clients(server.port, count);
  const double opening = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!clients.ok()) {
    std::fprintf(stderr, "a client failed to connect (after %.1f s of opening)\n", opening);
    return -1;
  }
  // Every connection the clients opened is the server's (accepted) before
  // its memory is read.
  while (Sockets(server.pid) - sockets < count) {
    if (std::chrono::steady_clock::now() - start > 10s) {
      std::fprintf(stderr, "the server held %d of %d connections %.1f s after the first (opening took %.1f s)\n",
                   Sockets(server.pid) - sockets, count,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), opening);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  const long after = RssKiB(server.pid);
  return static_cast<double>(after - before) / count;
}

void BM_PreAuthConnection(benchmark::State& state) {
  auto& s = Shared();
  const int count = static_cast<int>(state.range(0));
  // A small warm-up round each, so that thread pools and TLS state are made
  // before the measured round (a round as large as the measured one would
  // leave freed memory for it to reuse).
  (void)PerConnection(s.floor, 16);
  (void)PerConnection(s.ours, 16);
  std::this_thread::sleep_for(500ms);
  for (auto _ : state) {
    const double floor = PerConnection(s.floor, count);
    const double ours = PerConnection(s.ours, count);
    if (floor < 0 || ours < 0) {
      state.SkipWithError("a client failed to connect, or the server closed some before the measure");
      return;
    }
    state.counters["kib_per_conn"] = ours;
    state.counters["floor_kib_per_conn"] = floor;
    state.counters["x_floor"] = ours / floor;
  }
}
BENCHMARK(BM_PreAuthConnection)->Arg(2000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kFillChats = 20;
constexpr int kFillSends = 250;  // a user item and an answer each

// A request to the server under `s` as its paired device (the server's own
// certificate on loopback).
net::ClientRequest DeviceRequest(const testkit::ServerProcess& s, const std::string& token, std::string method,
                                 const std::string& path, std::string body = "") {
  net::ClientRequest r;
  r.method = std::move(method);
  r.url = "https://" + s.address + path;
  r.headers.Set("Authorization", "Bearer " + token);
  if (!body.empty()) r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  r.verify_tls = false;
  r.use_environment_proxy = false;
  r.timeout = 60s;
  return r;
}

// Fills one chat: sends one after another, each once the last one's run
// ended. False when a request failed.
bool FillChat(const testkit::ServerProcess& s, const std::string& token, int chatNo) {
  std::string chat;
  for (int i = 0; i < kFillSends; ++i) {
    core::Json body = {{"text", std::string(500, static_cast<char>('a' + (chatNo + i) % 26))}};
    if (!chat.empty()) body["chat"] = chat;
    auto sent = net::Do(DeviceRequest(s, token, "POST", "/api/send", body.dump()));
    if (!sent || sent->status != 200) return false;
    chat = core::Parse(sent->body).value_or(core::Json::object()).value("chat", "");
    for (;;) {
      auto page = net::Do(DeviceRequest(s, token, "GET", "/api/chats/" + chat + "?limit=1"));
      if (!page || page->status != 200) return false;
      if (core::Parse(page->body).value_or(core::Json::object())["meta"].value("running", true) == false) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  return true;
}

void BM_ResidentAfterFillOverRestart(benchmark::State& state) {
  testkit::FakeModelServer fake;
  fake.SetModels(core::Json{{"data", core::Json::array({{{"id", "m"}}})}});
  fake.SetDefaultReply(testkit::Reply::Text(std::string(500, 'r')));
  testkit::ServerProcess s;
  s.program = bench::Beside("corvel-server");
  const std::vector<std::string> flags = {"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m",
                                          "-api-key-env", "CORVEL_BENCH_KEY"};
  const std::vector<std::string> env = {"CORVEL_BENCH_KEY=sk-bench"};
  s.Start(flags, env);
  s.WaitReady();
  const std::string token = testkit::PairDevice(s, "bench");
  double filled = 0, restarted = 0, saved = 0;
  for (auto _ : state) {
    std::atomic<bool> failed = false;
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < kFillChats; ++c) {
        clients.emplace_back([&, c] {
          if (!FillChat(s, token, c)) failed = true;
        });
      }
    }
    if (failed) {
      state.SkipWithError("a send or a chat read failed");
      return;
    }
    // The last answers' save (it waits at most 2 s after a change).
    std::this_thread::sleep_for(3s);
    filled = static_cast<double>(RssKiB(s.Pid()));
    s.Stop(SIGTERM);
    saved = static_cast<double>(fs::file_size(s.data / "state.json"));
    s.ForgetOutput();
    s.Start(flags, env);
    s.WaitReady();
    // The restarted server answers a state request, as for a phone's first look.
    (void)net::Do(DeviceRequest(s, token, "GET", "/api/state"));
    restarted = static_cast<double>(RssKiB(s.Pid()));
  }
  state.counters["filled_MiB"] = filled / 1024;
  state.counters["restarted_MiB"] = restarted / 1024;
  state.counters["state_json_MB"] = saved / 1e6;
  state.counters["filled/restarted"] = filled / restarted;
}
BENCHMARK(BM_ResidentAfterFillOverRestart)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
