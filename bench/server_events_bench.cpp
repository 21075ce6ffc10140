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
//
// BM_BroadcastToReadingStreams/<streams>: the same server on a TLS listener
// with the real server's limits, `streams` event streams (64 per device,
// each device from an address of its own) read whole by clients on two
// threads of this process, while a 30 kB event is broadcast ten times a
// second for three seconds, as a long answer's flushes come. Beside it in
// the same run:
//   - the bytes' TLS cost: the same bytes (streams x event) written through
//     one TLS connection on loopback in whole records and read by another
//     thread; `x_tls` is the server's CPU per broadcast (the process's CPU
//     less what the clients' and the probe's threads used) over that
//     writer's CPU for the same bytes;
//   - an idle control server (a second server with nothing subscribed): a
//     paired device's GET /api/info p99 on the loaded server during the
//     broadcasts (`p99_ms`) over the same on the control (`x_control`).
//
// BM_StreamedAnswerToStalledStreams/<streams>: a model answer streamed while
// `streams` event streams stall, beside the same idle control (see below).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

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
#include "common/nginx.h"
#include "core/json.h"
#include "kit/fake_model_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "remoteapi/certificate.h"
#include "remoteapi/pairing.h"
#include "remoteapi/serving.h"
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

// ---- a broadcast over TLS to many reading streams ----

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEventBytes = 30 * 1024;
constexpr int kStreamsPerDevice = 64;
constexpr auto kBroadcastPeriod = std::chrono::milliseconds(100);
constexpr int kBroadcasts = 30;

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

ssl::context ClientTls() {
  ssl::context c(ssl::context::tls_client);
  c.set_verify_mode(ssl::verify_none);  // the server's own certificate on loopback
  return c;
}

// A TLS connection from `from` to the listener at `port`, blocking.
std::unique_ptr<ssl::stream<tcp::socket>> Dial(asio::io_context& ioc, ssl::context& tls, int port,
                                               const std::string& from) {
  auto s = std::make_unique<ssl::stream<tcp::socket>>(ioc, tls);
  s->next_layer().open(tcp::v4());
  s->next_layer().bind(tcp::endpoint(asio::ip::make_address(from), 0));
  s->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  s->handshake(ssl::stream_base::client);
  return s;
}

// The token of the `device`th device whose event streams a benchmark opens.
std::string ReaderToken(int device) { return "bench-reader-" + std::to_string(device); }

// The `i`th event stream of the readers' devices (kStreamsPerDevice each,
// each device from an address of its own), asked for.
std::unique_ptr<ssl::stream<tcp::socket>> OpenEventStream(asio::io_context& ioc, ssl::context& tls, int port, int i) {
  const int device = i / kStreamsPerDevice;
  auto s = Dial(ioc, tls, port, "127.0.20." + std::to_string(1 + device));
  const std::string ask =
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + ReaderToken(device) + "\r\n\r\n";
  asio::write(*s, asio::buffer(ask));
  return s;
}

// Both ends of every stream are in this process: as many descriptors as
// it may have.
void RaiseDescriptorLimit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// Pairs the readers' devices for `streams` streams with `s`, and the
// probe's device when `probe`.
void PairDevices(bench::HeadlessServer& s, int streams, bool probe) {
  std::lock_guard lock(s.server->mu);
  if (probe) s.server->devices.push_back({"probe", remoteapi::TokenHash(std::string(kToken)), {}});
  for (int d = 0; d * kStreamsPerDevice < streams; ++d) {
    s.server->devices.push_back({"reader", remoteapi::TokenHash(ReaderToken(d)), {}});
  }
  s.server->publishDevicesLocked();
}

// Event streams read whole, on two threads that count their own CPU.
class StreamReaders {
 public:
  StreamReaders(int port, int streams) {
    for (int t = 0; t < 2; ++t) ioc_.emplace_back(std::make_unique<asio::io_context>());
    for (int i = 0; i < streams; ++i) streams_.push_back(OpenEventStream(*ioc_[i % 2], tls_, port, i));
    buffers_.resize(streams_.size(), std::vector<char>(64 * 1024));
    for (std::size_t i = 0; i < streams_.size(); ++i) Read(i);
    for (int t = 0; t < 2; ++t) {
      threads_.emplace_back([this, t] {
        const double cpu0 = ThreadCpuSeconds();
        ioc_[t]->run();
        cpu_[t].store(ThreadCpuSeconds() - cpu0);
      });
    }
  }
  ~StreamReaders() { Stop(); }
  // Ends the reading; the seconds of CPU the readers used.
  double Stop() {
    for (auto& ioc : ioc_) ioc->stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return cpu_[0].load() + cpu_[1].load();
  }
  std::uint64_t Bytes() const { return bytes_.load(); }

 private:
  void Read(std::size_t i) {
    streams_[i]->async_read_some(asio::buffer(buffers_[i]), [this, i](boost::system::error_code ec, std::size_t n) {
      bytes_ += n;
      if (!ec) Read(i);
    });
  }

  ssl::context tls_ = ClientTls();
  std::vector<std::unique_ptr<asio::io_context>> ioc_;
  std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> streams_;
  std::vector<std::vector<char>> buffers_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<double> cpu_[2] = {0.0, 0.0};
  std::vector<std::thread> threads_;
};

// A paired device's GET /api/info over one keep-alive TLS connection, again
// and again until `stop`: the 99th percentile in milliseconds, and the CPU
// its thread used.
struct ProbeResult {
  double p99_ms = 0;
  double cpu = 0;
};
ProbeResult ProbeInfo(int port, const std::string& token, const std::atomic<bool>& stop,
                      const std::string& path = "/api/info") {
  asio::io_context ioc;
  ssl::context tls = ClientTls();
  const double cpu0 = ThreadCpuSeconds();
  std::vector<double> took;
  try {
    auto s = Dial(ioc, tls, port, "127.0.21.1");
    const std::string ask = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    std::string got;
    char buf[16384];
    while (!stop.load()) {
      const auto t0 = Clock::now();
      asio::write(*s, asio::buffer(ask));
      got.clear();
      // The answer's head and its body (by its Content-Length).
      std::size_t need = std::string::npos;
      while (need == std::string::npos || got.size() < need) {
        got.append(buf, s->read_some(asio::buffer(buf)));
        const auto end = got.find("\r\n\r\n");
        const auto at = got.find("Content-Length: ");
        if (end != std::string::npos && at != std::string::npos) need = end + 4 + std::stoul(got.substr(at + 16));
      }
      took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } catch (...) {
  }
  ProbeResult r;
  r.cpu = ThreadCpuSeconds() - cpu0;
  if (took.empty()) return r;
  auto p99 = took.begin() + static_cast<std::ptrdiff_t>(took.size() * 99 / 100);
  std::nth_element(took.begin(), p99, took.end());
  r.p99_ms = *p99;
  return r;
}

// The TLS cost of `bytes`: written through one TLS connection on loopback
// in whole records, read by another thread; the writer's CPU seconds.
double TlsFloorSeconds(const remoteapi::TlsCertificate& cert, std::uint64_t bytes) {
  asio::io_context ioc;
  ssl::context server(ssl::context::tls_server);
  server.use_certificate_chain(asio::buffer(cert.CertPEM));
  server.use_private_key(asio::buffer(cert.KeyPEM), ssl::context::pem);
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  std::jthread reader([port] {
    asio::io_context rio;
    ssl::context tls = ClientTls();
    try {
      auto s = Dial(rio, tls, port, "127.0.0.1");
      char buf[64 * 1024];
      for (;;) s->read_some(asio::buffer(buf));
    } catch (...) {
    }
  });
  ssl::stream<tcp::socket> s(acceptor.accept(), server);
  s.handshake(ssl::stream_base::server);
  const std::string record(16 * 1024, 'x');
  const double cpu0 = ThreadCpuSeconds();
  for (std::uint64_t sent = 0; sent < bytes; sent += record.size()) asio::write(s, asio::buffer(record));
  const double cpu = ThreadCpuSeconds() - cpu0;
  boost::system::error_code ignored;
  s.next_layer().close(ignored);
  return cpu;
}

void BM_BroadcastToReadingStreams(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  RaiseDescriptorLimit();
  bench::HeadlessServer loaded("events-tls-bench"), control("events-control-bench");
  auto cert = remoteapi::Certificate(loaded.dir, "", "");
  if (!cert) {
    state.SkipWithError("no certificate");
    return;
  }
  PairDevices(loaded, streams, true);
  PairDevices(control, streams, true);
  loaded.Listen(remoteapi::ServingOptions(*cert));
  control.Listen(remoteapi::ServingOptions(*cert));
  core::OrderedJson payload = core::OrderedJson::object();
  payload["text"] = std::string(kEventBytes, 'x');
  const std::size_t framed = remoteapi::FramedEvent("item", core::Marshal(payload)).data->Body().size();
  for (auto _ : state) {
    StreamReaders readers(loaded.http->Port(), streams);
    // Every stream is open and greeted before the clock starts.
    while (loaded.http->Current().streams < static_cast<std::size_t>(streams)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::atomic<bool> stop{false};
    ProbeResult controlled, probed;
    const double cpu0 = ProcessCpuSeconds();
    const std::uint64_t bytes0 = readers.Bytes();
    double broadcasterCpu = 0;
    {
      // The device probes both servers at once, as the broadcasts go.
      std::jthread probe([&] { probed = ProbeInfo(loaded.http->Port(), std::string(kToken), stop); });
      std::jthread probeControl([&] { controlled = ProbeInfo(control.http->Port(), std::string(kToken), stop); });
      const double own0 = ThreadCpuSeconds();
      for (int i = 0; i < kBroadcasts; ++i) {
        {
          std::lock_guard lock(loaded.server->mu);
          loaded.server->broadcastLocked("item", payload);
        }
        std::this_thread::sleep_for(kBroadcastPeriod);
      }
      // Until every stream has the last one.
      const std::uint64_t want = bytes0 + static_cast<std::uint64_t>(kBroadcasts) * framed * streams;
      const auto until = Clock::now() + std::chrono::seconds(60);
      while (readers.Bytes() < want && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      broadcasterCpu = ThreadCpuSeconds() - own0;
      stop = true;
    }
    const double readersCpu = readers.Stop();
    // The control server's share is the probe's answers alone: left in.
    const double serverCpu = ProcessCpuSeconds() - cpu0 - readersCpu - probed.cpu - controlled.cpu - broadcasterCpu;
    const double floor = TlsFloorSeconds(*cert, static_cast<std::uint64_t>(framed) * streams);
    state.counters["server_ms_per_broadcast"] = serverCpu * 1000 / kBroadcasts;
    state.counters["tls_floor_ms"] = floor * 1000;
    state.counters["x_tls"] = serverCpu / kBroadcasts / floor;
    state.counters["p99_ms"] = probed.p99_ms;
    state.counters["control_p99_ms"] = controlled.p99_ms;
    state.counters["x_control"] = controlled.p99_ms > 0 ? probed.p99_ms / controlled.p99_ms : 0;
  }
}
BENCHMARK(BM_BroadcastToReadingStreams)->Arg(480)->Arg(3840)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A request over its own TLS connection from `from`: the whole answer as
// the server sent it until it closed ("" when it could not be sent).
std::string TlsExchange(int port, const std::string& from, const std::string& request) {
  asio::io_context ioc;
  ssl::context tls = ClientTls();
  std::string got;
  try {
    auto s = Dial(ioc, tls, port, from);
    asio::write(*s, asio::buffer(request));
    char buf[16384];
    boost::system::error_code ec;
    for (std::size_t n; (n = s->read_some(asio::buffer(buf), ec)) > 0 || !ec;) got.append(buf, n);
  } catch (...) {
  }
  return got;
}

// POSTs a message to /api/send as the probe's device and waits for the
// run it starts to end; false when it could not be sent.
bool SendAndWait(bench::HeadlessServer& s, std::string_view text) {
  const std::string body = core::Json{{"text", text}}.dump();
  const std::string answer =
      TlsExchange(s.http->Port(), "127.0.21.2",
                  "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                      std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto at = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 200") || at == std::string::npos) return false;
  const std::string chat = core::Parse(answer.substr(at + 4)).value_or(core::Json::object()).value("chat", "");
  if (chat.empty()) return false;
  for (const auto until = Clock::now() + std::chrono::minutes(2); Clock::now() < until;) {
    {
      std::lock_guard lock(s.server->mu);
      auto c = s.server->chatLocked(chat);
      if (!c || !c->run) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// BM_StreamedAnswerToStalledStreams/<streams>: the server on a TLS listener
// with the real server's limits, `streams` event streams (64 per device,
// each device from an address of its own) that were opened and are never
// read, while a model answer of 400 kB streams in 200 deltas of 2 kB, one
// every 20 ms: every flush of it is offered to every stalled stream, whose
// socket soon takes nothing more. Beside it in the same run, on the same
// cores:
//   - an idle control server;
//   - nginx, whose `streams` TLS connections ask for the answer's 400 kB
//     as the answer starts and never read it.
// A paired device's GET /api/info p99 on the loaded server during the
// answer (`p99_ms`) over the same on the control (`x_control`) and over a
// small file's GET from nginx (`x_nginx`). The server's CPU seconds for the
// answer (`server_cpu_s`: the process's CPU less what the probes' threads
// and this one used; the fake model's share is left in) over the TLS cost
// of the bytes the stalled streams were actually sent (`x_tls`; those
// bytes, `sent_MB`, are what their clients' sockets received), and the
// same for what the answer cost beyond the same answer with no stream open
// (`quiet_cpu_s`, timed before the streams open: `streams_x_tls`); beside
// them nginx's CPU seconds over the TLS cost of what its stalled
// connections received (`nginx_cpu_s`, `nginx_sent_MB`, `nginx_x_tls`). One
// answer before the streams open warms the path up. Each stream takes three
// descriptors of this process (both ends, and nginx's client): fewer
// streams are opened when the descriptor limit is lower (`streams`).
void BM_StreamedAnswerToStalledStreams(benchmark::State& state) {
  RaiseDescriptorLimit();
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const int streams = static_cast<int>(
      std::min<rlim_t>(static_cast<rlim_t>(state.range(0)), files.rlim_cur > 1024 ? (files.rlim_cur - 512) / 3 : 0));
  if (streams < kStreamsPerDevice) {
    state.SkipWithError("too few descriptors");
    return;
  }
  constexpr std::size_t kAnswerBytes = 200 * 2048;
  testkit::FakeModelServer fake;
  std::vector<std::string> chunks;
  for (int i = 0; i < 200; ++i) chunks.push_back(testkit::chunk::Text(std::string(2048, 'a' + i % 26)));
  chunks.push_back(testkit::chunk::Finish("stop"));
  auto reply = testkit::Reply::Stream(std::move(chunks));
  for (auto& e : reply.events) e.delay = std::chrono::milliseconds(20);
  fake.SetDefaultReply(std::move(reply));
  bench::HeadlessServer loaded("events-stalled-bench"), control("events-stalled-control-bench");
  auto cert = remoteapi::Certificate(loaded.dir, "", "");
  if (!cert) {
    state.SkipWithError("no certificate");
    return;
  }
  bench::Nginx nginx(cert->CertPEM, cert->KeyPEM, std::string(kAnswerBytes, 'n'), "text/plain",
                     {.small = R"({"name":"bench","protocol":1,"headless":true,"secure":true,"consolePairing":true})"});
  if (!nginx.Running()) {
    state.SkipWithError("nginx is not installed (scripts/install-deps --bench)");
    return;
  }
  // The model's connection pairs the probe's device with the loaded server.
  bench::ConnectFakeModel(*loaded.server, fake.BaseURL(), loaded.dir, kToken);
  PairDevices(loaded, streams, false);
  PairDevices(control, streams, true);
  loaded.Listen(remoteapi::ServingOptions(*cert));
  control.Listen(remoteapi::ServingOptions(*cert));
  if (!SendAndWait(loaded, "warm up")) {
    state.SkipWithError("the warm-up answer failed");
    return;
  }
  // The same answer with no stream open: what the answer costs by itself.
  double quietCpu = ProcessCpuSeconds();
  {
    const double own0 = ThreadCpuSeconds();
    if (!SendAndWait(loaded, "stream please")) {
      state.SkipWithError("the quiet answer failed");
      return;
    }
    quietCpu = ProcessCpuSeconds() - quietCpu - (ThreadCpuSeconds() - own0);
  }
  for (auto _ : state) {
    // Streams asked for and never read; nginx's connections, shaken hands.
    asio::io_context ioc;
    ssl::context tls = ClientTls();
    std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> stalled, nginxStalled;
    for (int i = 0; i < streams; ++i) stalled.push_back(OpenEventStream(ioc, tls, loaded.http->Port(), i));
    for (int i = 0; i < streams; ++i) {
      nginxStalled.push_back(Dial(ioc, tls, nginx.Port(), "127.0.22." + std::to_string(1 + i / kStreamsPerDevice)));
    }
    while (loaded.http->Current().streams < static_cast<std::size_t>(streams)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::atomic<bool> stop{false};
    ProbeResult controlled, probed, peer;
    const double cpu0 = ProcessCpuSeconds(), nginxCpu0 = nginx.CpuSeconds();
    double ownCpu = 0, askCpu = 0;
    bool answered = false;
    {
      std::jthread probe([&] { probed = ProbeInfo(loaded.http->Port(), std::string(kToken), stop); });
      std::jthread probeControl([&] { controlled = ProbeInfo(control.http->Port(), std::string(kToken), stop); });
      std::jthread probeNginx([&] { peer = ProbeInfo(nginx.Port(), std::string(kToken), stop, "/small"); });
      // nginx is asked for the answer's bytes on every connection as the
      // answer starts.
      std::jthread ask([&] {
        const double cpu = ThreadCpuSeconds();
        const std::string get = "GET /body HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (auto& s : nginxStalled) {
          boost::system::error_code ignored;
          asio::write(*s, asio::buffer(get), ignored);
        }
        askCpu = ThreadCpuSeconds() - cpu;
      });
      const double own0 = ThreadCpuSeconds();
      answered = SendAndWait(loaded, "stream please");
      ownCpu = ThreadCpuSeconds() - own0;
      stop = true;
    }
    const double serverCpu = ProcessCpuSeconds() - cpu0 - probed.cpu - controlled.cpu - peer.cpu - ownCpu - askCpu;
    const double nginxCpu = nginx.CpuSeconds() - nginxCpu0;
    if (!answered) {
      state.SkipWithError("the answer did not end");
      return;
    }
    // What reached the stalled streams' sockets (a socket the server reset
    // still counts what it received).
    auto received = [](const std::vector<std::unique_ptr<ssl::stream<tcp::socket>>>& clients) {
      std::uint64_t bytes = 0;
      for (auto& s : clients) {
        int queued = 0;
        if (::ioctl(s->next_layer().native_handle(), FIONREAD, &queued) == 0 && queued > 0) bytes += queued;
      }
      return bytes;
    };
    const std::uint64_t sent = received(stalled), nginxSent = received(nginxStalled);
    const double floor = TlsFloorSeconds(*cert, sent);
    // The floor is linear in the bytes.
    const double nginxFloor = sent > 0 ? floor * static_cast<double>(nginxSent) / static_cast<double>(sent) : 0;
    state.counters["streams"] = streams;
    state.counters["server_cpu_s"] = serverCpu;
    state.counters["sent_MB"] = static_cast<double>(sent) / 1e6;
    state.counters["tls_floor_s"] = floor;
    state.counters["x_tls"] = floor > 0 ? serverCpu / floor : 0;
    state.counters["nginx_cpu_s"] = nginxCpu;
    state.counters["nginx_sent_MB"] = static_cast<double>(nginxSent) / 1e6;
    state.counters["nginx_x_tls"] = nginxFloor > 0 ? nginxCpu / nginxFloor : 0;
    state.counters["quiet_cpu_s"] = quietCpu;
    state.counters["streams_x_tls"] = floor > 0 ? (serverCpu - quietCpu) / floor : 0;
    state.counters["p99_ms"] = probed.p99_ms;
    state.counters["control_p99_ms"] = controlled.p99_ms;
    state.counters["nginx_p99_ms"] = peer.p99_ms;
    state.counters["x_control"] = controlled.p99_ms > 0 ? probed.p99_ms / controlled.p99_ms : 0;
    state.counters["x_nginx"] = peer.p99_ms > 0 ? probed.p99_ms / peer.p99_ms : 0;
  }
}
BENCHMARK(BM_StreamedAnswerToStalledStreams)->Arg(3840)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
