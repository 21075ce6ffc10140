// What the sources of the HTTP server share: the server's state, what a
// request shares between its worker and its connection, and the text of an
// answer's head. Included only by src/net/http_server*.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/http_server_options.h"
#include "net/router.h"
#include "net/worker_pool.h"

namespace corvel::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Body bytes kept before the head goes out: a handler that writes less and
// returns gets a Content-Length answer instead of a chunked one.
constexpr std::size_t kHoldBytes = 4096;
// Body bytes buffered after the head went out before they are pushed.
constexpr std::size_t kOutBytes = 16 * 1024;
// How long a refused request's unread body is drained before closing, so
// the client reads the answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Pipelined bytes read while a handler runs stop the watching read here.
constexpr std::size_t kWatchBytes = 4096;
// The room a connection's read buffer has while a body is read: a read
// takes at most what the buffer has room for, and a TLS record holds up to
// 16 KiB. An idle connection gives the room back.
constexpr std::size_t kBodyReadRoom = 16 * 1024;
// Once the connections fall to a quarter of a peak at least this high, the
// allocator gives the memory they used back to the system.
constexpr std::size_t kTrimPeak = 256;
// The socket send buffer of a connection that serves a stream (Linux
// doubles it): the bytes in flight to a client at most, not what the
// kernel's buffer tuning grows to. Small, so that a client that stops
// reading costs the server little memory and little work before its
// write stalls.
constexpr int kStreamSendBuffer = 32 * 1024;
// The bytes a stream's socket queues beyond what is in flight
// (TCP_NOTSENT_LOWAT): a client that stops reading takes what its own
// window holds and this much more of the server's memory, and its writes
// stall then; a client that reads is sent to as fast as it takes bytes.
constexpr int kStreamUnsentBytes = 16 * 1024;
// How much lower the threads that write streams run than those that read
// and answer requests (a nice value added to theirs): a broadcast to many
// streams takes the CPU the requests leave.
constexpr int kStreamNice = 10;
// An I/O thread's read scratch: a whole TLS record's plaintext, or a good
// part of a request head.
constexpr std::size_t kScratchBytes = 16 * 1024;

std::string EndpointText(const tcp::endpoint& ep);
std::string HttpDate();
std::string HeaderSafe(std::string_view s);
std::optional<std::uint64_t> ParseLength(std::string_view v);
std::string_view ReasonPhrase(int status);
inline bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }
std::string HeadText(int status, bool http11, const Headers& headers);
std::string AddressOf(std::string_view remote);

// An answer built in memory: the refusals the server gives on its I/O
// threads, where nothing may block.
class Collector final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status < 100 || status > 999 ? 500 : status;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (body_.size() + data.size() > 64 * 1024) return false;
    body_.append(data);
    return true;
  }
  bool Flush() override { return true; }
  bool HeaderWritten() const override { return status_ != 0; }

  // The whole answer, closing the connection.
  std::string Text() {
    if (status_ == 0) status_ = 500;
    headers_.Remove("Transfer-Encoding");
    headers_.Set("Content-Length", std::to_string(BodyAllowed(status_) ? body_.size() : 0));
    headers_.Set("Connection", "close");
    if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
    std::string out = HeadText(status_, true, headers_);
    if (BodyAllowed(status_)) out += body_;
    return out;
  }

 private:
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  explicit ConnBase(std::string address) : address(std::move(address)) {}
  virtual ~ConnBase() = default;
  virtual void Start() = 0;
  // Closes the connection when it waits for its next request.
  virtual void CloseIfIdle() = 0;
  // Requests the running handler's stop and closes the connection.
  virtual void Force() = 0;
  // Whether the request in flight was named `client` by its guard.
  virtual bool Serves(std::string_view client) const = 0;

  // The client address the connection counts against.
  const std::string address;
  // Where the connection stands for making room at a cap; written on its
  // I/O thread (named on a worker), read on the accept strand. A connection
  // waits on its client during the handshake, while it reads a head and
  // while it reads the body of a request no guard named.
  std::atomic<bool> waiting{true};
  std::atomic<bool> named{false};  // a guard named its client once
  std::atomic<bool> evicted{false};
  // When its client last sent bytes (steady clock ticks), 0 while it has
  // sent none; written on its I/O thread, read on the accept strand.
  std::atomic<Clock::rep> heard{0};
  // Its place in ServerState::order, and in ServerState::silent while
  // `in_silent`; guarded by conns_mu.
  std::list<ConnBase*>::iterator place;
  std::list<ConnBase*>::iterator silent_place;
  bool in_silent = false;

  // On its I/O thread: sends what its stream has now (StreamTurns).
  virtual void PumpStream() {}
};

// The streams of one I/O context that have news, sent in turns of a few:
// a broadcast that wakes thousands of streams posts one task, not one per
// stream, and what else the context has to do (streams starting, write
// completions, time limits, hang-ups) runs between turns instead of behind
// every stream.
class StreamTurns {
 public:
  explicit StreamTurns(asio::io_context& io) : io_(io) {}
  // Any thread: `conn` pumps its stream in a coming turn.
  void Wake(std::weak_ptr<ConnBase> conn);

 private:
  void Turn();  // on the I/O thread

  asio::io_context& io_;
  std::mutex mu_;
  std::deque<std::weak_ptr<ConnBase>> due_;  // guarded by mu_
  bool posted_ = false;                      // a Turn is queued; guarded by mu_
};

// What one I/O thread owns: its context, its streams' turns, its own
// acceptor on the server's listening socket (a lane that serves streams
// only has none), and the scratch space the reads of its connections land
// in. A connection that waits for bytes holds no buffer; a read borrows
// the scratch and the connection keeps only what came.
struct Lane {
  explicit Lane(asio::io_context& ctx) : io(ctx), turns(ctx), accept_pause(ctx) {}
  asio::io_context& io;
  StreamTurns turns;
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer accept_pause;
  // Used by one read at a time, on the lane's thread only.
  std::unique_ptr<char[]> scratch{new char[kScratchBytes]};
  // Streams served on the lane now.
  std::atomic<std::size_t> streams{0};
};

// A server's shortage of descriptors for new connections, as its log tells
// it: the first failed accept starts a shortage and is logged; it is over
// once no accept failed for kQuiet, which is logged with the number of
// accepts that failed during it. Any thread.
class AcceptShortage {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(5);
  struct Step {
    std::string line;                        // to log; empty for nothing
    std::optional<Clock::time_point> check;  // when to call Check
  };
  // An accept failed at `now` for `why`.
  Step Failed(Clock::time_point now, std::string_view why);
  // Whether the shortage is over at `now`.
  Step Check(Clock::time_point now);

 private:
  std::mutex mu_;
  bool on_ = false;
  bool checking_ = false;  // a Check is due
  std::uint64_t failed_ = 0;
  Clock::time_point began_, last_;
};

struct ServerState {
  Router router;
  ServerOptions options;
  std::optional<ssl::context> tls;

  // One I/O context per I/O thread; the first is made here, for binding,
  // the others at Start.
  std::vector<std::unique_ptr<asio::io_context>> iocs = [] {
    std::vector<std::unique_ptr<asio::io_context>> v;
    v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }();
  asio::io_context& ioc = *iocs.front();
  // One lane per I/O context, by its index in iocs; made at Start. The
  // first `request_lanes` accept on the one listening socket, so a new
  // connection is taken by a thread that is free to take it, and it stays
  // there until its answer becomes a stream: it then moves to one of the
  // lanes after them, which serve streams only. Writing a broadcast to
  // thousands of streams so never holds up a request, its TLS handshake
  // or its answer, on the lanes that read them.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::size_t request_lanes = 0;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The shortage of descriptors, and the timer on `ioc` that looks for its
  // end.
  AcceptShortage shortage;
  asio::steady_timer shortage_timer{ioc};
  std::size_t max_connections = 0;  // options.max_connections within the descriptor limit
  tcp::endpoint bound;
  std::vector<std::thread> io_threads;
  WorkerPool pool;

  std::atomic<bool> closing{false};
  std::atomic<bool> pool_warned{false};
  // Long-running handlers running now; at most max_handlers less the
  // reserved ones.
  std::atomic<std::size_t> long_handlers{0};
  // Streams served on the I/O side now.
  std::atomic<std::size_t> streams{0};
  // Requests in flight per client key.
  mutable std::mutex clients_mu;
  std::unordered_map<std::string, std::size_t> in_flight;
  mutable std::mutex conns_mu;
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  // Open connections, oldest first; guarded by conns_mu. An entry leaves in
  // its connection's destructor, so a pointer here is alive while the lock
  // is held.
  std::list<ConnBase*> order;
  // Those of them that have sent nothing yet, oldest first; guarded by
  // conns_mu.
  std::list<ConnBase*> silent;
  // Open connections per client address; guarded by conns_mu.
  std::unordered_map<std::string, std::size_t> per_address;
  // Connections at their highest since memory was last given back.
  std::size_t peak_connections = 0;  // guarded by conns_mu
  std::atomic<bool> trimming{false};
  bool started = false;
  bool stopped = false;

  // Takes the next connection on `lane`'s acceptor; on the lane's thread.
  void Accept(Lane& lane);
  // The lane a stream starting on `from` moves to: the stream lane serving
  // the fewest streams; null when `from` serves streams only.
  Lane* StreamLane(const Lane& from) const;
  // Closes a connection that waits on its client and was never named by a
  // guard (of `address`, or of any address when null), so a new one takes
  // its place: the oldest of those that sent nothing, else the one quiet
  // longest among the oldest few. False when none may go.
  bool MakeRoom(const std::string* address);
  // On `conn`'s I/O thread: its client sent its first bytes.
  void Heard(ConnBase& conn);
  // Any thread: looks at `at` whether the descriptor shortage is over.
  void CheckShortage(Clock::time_point at);
  // After a load ends, the allocator gives freed memory back to the system.
  void TrimAfterLoad();
  void Log(std::string_view line) const {
    try {
      if (options.on_error) {
        options.on_error(line);
      } else {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      }
    } catch (...) {
    }
  }
  std::vector<std::shared_ptr<ConnBase>> Live() const {
    std::vector<std::shared_ptr<ConnBase>> out;
    std::lock_guard lock(conns_mu);
    for (auto& [p, w] : conns) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  std::size_t ConnCount() const {
    std::lock_guard lock(conns_mu);
    return conns.size();
  }
  std::size_t WaitingCount() const {
    std::lock_guard lock(conns_mu);
    return static_cast<std::size_t>(
        std::count_if(order.begin(), order.end(), [](const ConnBase* c) { return c->waiting.load(); }));
  }
};

// What one request shares between its worker and its connection's I/O thread.
struct Exchange {
  std::stop_source stop;
  bool http11 = true;
  bool keep_alive = true;
  bool expect_continue = false;
  std::optional<std::uint64_t> content_length;
  Clock::time_point head_done;
  Clock::time_point body_deadline;
  std::atomic<bool> body_done{false};

  // The worker's side of the body; touched by the worker only.
  std::uint64_t limit = 0;
  std::uint64_t body_read = 0;
  bool over_limit = false;
  bool sent_continue = false;

  // One operation on the I/O thread the worker waits for.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  std::size_t n = 0;
};

// A request's place in its client's count of requests in flight.
class ClientSlot {
 public:
  ClientSlot() = default;
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  ~ClientSlot() { Release(); }

  // False when the client already has `cap` requests in flight.
  bool Take(ServerState& srv, std::string key, std::size_t cap) {
    Release();
    std::lock_guard lock(srv.clients_mu);
    auto& n = srv.in_flight[key];
    if (n >= cap) {
      if (n == 0) srv.in_flight.erase(key);
      return false;
    }
    ++n;
    srv_ = &srv;
    key_ = std::move(key);
    return true;
  }
  void Release() {
    if (srv_ == nullptr) return;
    std::lock_guard lock(srv_->clients_mu);
    auto it = srv_->in_flight.find(key_);
    if (it != srv_->in_flight.end() && --it->second == 0) srv_->in_flight.erase(it);
    srv_ = nullptr;
  }

 private:
  ServerState* srv_ = nullptr;
  std::string key_;
};

// A new connection on `lane`, whose socket belongs to the lane's context;
// after the TLS handshake when `tls` is set; `refuse` answers its first
// request 503.
std::shared_ptr<ConnBase> MakeConnection(ServerState& srv, Lane& lane, bool refuse, std::string remote,
                                         tcp::socket sock, ssl::context* tls);

}  // namespace corvel::net::detail
