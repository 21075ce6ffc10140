// The HTTP(S) server: an io_context per I/O thread, each run by its one
// thread, and a pool of worker threads for handlers.
//
// Each accepted connection is pinned to one I/O context (in turn), so its
// reads, writes, timers and quick handlers all run on one thread and never
// wake another. A connection reads each request head asynchronously, hands
// the request to a worker, and goes back to its I/O thread for every body
// read and every write the handler makes; the worker waits for those with
// the connection's time limits, so a stalled client costs at most one
// worker for one time limit. While a handler runs with the body read, one
// read stays open on the connection to notice the client leaving.
//
// Two kinds of request take no worker: a quick route's handler runs on the
// I/O thread itself and its answer is written from memory; and a handler
// that hands its answer to a StreamSource returns at once, after which the
// I/O thread writes what the source has whenever the source wakes it, one
// write at a time with the write time limit.
#include "net/http_server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <thread>

#include "net/url_path.h"

namespace corvel::net {
namespace {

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
// Connections past the cap that are still answered 503; beyond these a new
// connection is closed at once.
constexpr std::size_t kRefusing = 64;
// Descriptors the connection cap leaves to the rest of the process (files,
// child processes) below its RLIMIT_NOFILE.
constexpr std::size_t kSpareDescriptors = 64;
// How long accepting pauses when the process runs out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Idle workers above kKeepWorkers end after this long.
constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr std::size_t kKeepWorkers = 4;
// Once the connections fall to a quarter of a peak at least this high, the
// allocator gives the memory they used back to the system.
constexpr std::size_t kTrimPeak = 256;

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Header text a handler set, with line breaks that would split the head
// replaced by spaces.
std::string HeaderSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::optional<std::uint64_t> ParseLength(std::string_view v) {
  std::uint64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || res.ec != std::errc{} || res.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string_view ReasonPhrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return "status code";
  return {reason.data(), reason.size()};
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }


// The status line and header fields of an answer, with the blank line.
std::string HeadText(int status, bool http11, const Headers& headers) {
  auto reason = ReasonPhrase(status);
  std::string out = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : headers.Fields()) {
    out += HeaderSafe(k);
    out += ": ";
    out += HeaderSafe(v);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Worker threads for handlers: an idle thread takes the next job, a new one
// starts when none is idle, up to the cap. Threads idle for long end (a few
// stay); every thread is joined, by Run or by Join.
class WorkerPool {
 public:
  ~WorkerPool() { Join(); }

  void SetMax(std::size_t max) { max_ = std::max<std::size_t>(max, 1); }

  // False when the cap is reached or no thread can be made.
  bool Run(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ReapLocked();
    // A thread that is not running a job takes the next one, also one that
    // has just finished its job and is not waiting yet.
    if (busy_ + jobs_.size() < threads_.size()) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
    if (threads_.size() >= max_) return false;
    jobs_.push_back(std::move(job));
    try {
      auto it = threads_.emplace(threads_.end());
      try {
        *it = std::thread([this, it] { Loop(it); });
      } catch (...) {
        threads_.erase(it);
        throw;
      }
    } catch (...) {  // std::system_error (EAGAIN) or std::bad_alloc
      jobs_.pop_back();
      return false;
    }
    return true;
  }

  // Lets queued jobs finish, then joins every thread; Run fails afterwards.
  void Join() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
      ReapLocked();
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  std::size_t Threads() const {
    std::lock_guard lock(mu_);
    return threads_.size() - exited_.size();
  }

 private:
  using Slot = std::list<std::thread>::iterator;

  void Loop(Slot self) {
    std::unique_lock lock(mu_);
    while (true) {
      if (jobs_.empty()) {
        if (stopping_) break;
        ++idle_;
        bool woke = cv_.wait_for(lock, kWorkerIdle, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woke && threads_.size() - exited_.size() > kKeepWorkers) break;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Jobs catch their own failures; nothing may end the thread early.
      }
      job = nullptr;
      lock.lock();
      --busy_;
    }
    if (!stopping_) exited_.push_back(self);
  }

  void ReapLocked() {
    for (auto it : exited_) {
      it->join();
      threads_.erase(it);
    }
    exited_.clear();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<Slot> exited_;  // ended threads not yet joined
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;  // threads running a job
  std::size_t max_ = 1;
  bool stopping_ = false;
};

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

}  // namespace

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
  // Its place in ServerState::order; guarded by conns_mu.
  std::list<ConnBase*>::iterator place;
};

struct ServerState {
  Router router;
  ServerOptions options;
  std::optional<ssl::context> tls;

  // One I/O context per I/O thread. The first also accepts; the others are
  // added at Start.
  std::vector<std::unique_ptr<asio::io_context>> iocs = [] {
    std::vector<std::unique_ptr<asio::io_context>> v;
    v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }();
  asio::io_context& ioc = *iocs.front();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::strand<asio::io_context::executor_type> accept_strand{ioc.get_executor()};
  std::size_t next_ioc = 0;  // the context of the next connection; on accept_strand
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer accept_pause{accept_strand};
  bool accept_failing = false;  // on accept_strand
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
  // Open connections per client address; guarded by conns_mu.
  std::unordered_map<std::string, std::size_t> per_address;
  // Connections at their highest since memory was last given back.
  std::size_t peak_connections = 0;  // guarded by conns_mu
  std::atomic<bool> trimming{false};
  bool started = false;
  bool stopped = false;

  void Accept();
  // Closes the oldest connection that waits on its client and was never
  // named by a guard (of `address`, or of any address when null), so a new
  // one takes its place. False when none may go.
  bool MakeRoom(const std::string* address);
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
};

namespace {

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

// The address part of "ip:port" (or "[v6]:port").
std::string AddressOf(std::string_view remote) {
  auto colon = remote.rfind(':');
  return std::string(colon == std::string_view::npos ? remote : remote.substr(0, colon));
}

template <class Stream>
class Connection;

template <class S>
class Writer final : public ResponseWriter {
 public:
  // An `in_memory` writer keeps the whole answer for the I/O thread to write
  // after the handler returned (handlers that run on the I/O thread itself).
  Writer(Connection<S>& conn, Exchange& ex, bool head, bool in_memory = false)
      : conn_(conn),
        ex_(ex),
        head_(head),
        http11_(ex.http11),
        keep_alive_(ex.keep_alive),
        in_memory_(in_memory) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
  }

  bool Write(std::string_view data) override {
    if (Gone()) return false;
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return true;
    if (head_) {
      held_ += data.size();
      return true;
    }
    if (!head_sent_) {
      hold_.append(data);
      auto declared = ParseLength(headers_.Get("Content-Length"));
      if (declared && hold_.size() > *declared) {
        hold_.resize(*declared);
        overflow_ = true;
      }
      if (hold_.size() <= kHoldBytes || in_memory_) return !overflow_;
      SendHead(false);
      return Push() && !overflow_;
    }
    Append(data);
    if (out_.size() >= kOutBytes) return Push() && !overflow_;
    return !overflow_;
  }

  bool Flush() override {
    if (Gone()) return false;
    if (in_memory_) return true;
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) SendHead(false);
    return Push();
  }

  bool HeaderWritten() const override { return status_ != 0; }
  bool HeadSent() const { return head_sent_; }

  void Stream(std::shared_ptr<StreamSource> source) override {
    if (stream_) stream_->Stop();
    stream_ = std::move(source);
  }

  // The source a handler handed the rest of its answer to, taken.
  std::shared_ptr<StreamSource> TakeStream() { return std::move(stream_); }
  bool IsHead() const { return head_; }
  // The answer an in-memory writer kept, taken.
  std::string TakeAnswer() { return std::exchange(out_, {}); }

  // For a stream served on the connection's I/O thread once the handler
  // returned (the worker no longer touches the writer): the head and what
  // the handler wrote before, then each piece framed, then the end.
  std::string BeginStream() {
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) SendHead(false);
    return std::exchange(out_, {});
  }
  // A piece of a stream, framed for the wire. A chunk is framed without
  // copying its bytes: its size line and its end go around them.
  std::vector<std::string> StreamBytes(std::string data) {
    std::vector<std::string> parts;
    if (chunked_ && !declared_length_ && !data.empty()) {
      written_ += data.size();
      char size[20];
      auto res = std::to_chars(size, size + sizeof size, data.size(), 16);
      std::string line(size, res.ptr);
      line += "\r\n";
      parts.push_back(std::move(line));
      parts.push_back(std::move(data));
      parts.emplace_back("\r\n");
      return parts;
    }
    Append(data);
    parts.push_back(std::exchange(out_, {}));
    return parts;
  }
  std::string StreamEnd() const { return chunked_ ? "0\r\n\r\n" : ""; }

  // Starts over after a handler failed before anything went out.
  void Reset() {
    headers_ = Headers{};
    status_ = 0;
    hold_.clear();
    held_ = 0;
    overflow_ = false;
  }

  // Completes the answer after the handler returned; false when the
  // connection cannot carry another request.
  bool Finish() {
    if (Gone()) return false;
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) SendHead(true);
    if (chunked_) out_ += "0\r\n\r\n";
    if (!Push()) return false;
    if (declared_length_ && written_ != *declared_length_ && !head_ && BodyAllowed(status_)) {
      return false;  // the body did not match its Content-Length
    }
    return !close_;
  }

 private:
  bool Gone() const { return failed_ || ex_.stop.stop_requested(); }

  void Append(std::string_view data) {
    if (declared_length_ && written_ + data.size() > *declared_length_) {
      // More than the handler's Content-Length: the rest is dropped and the
      // write reports failure.
      data = data.substr(0, *declared_length_ - written_);
      overflow_ = true;
    }
    if (data.empty()) return;
    written_ += data.size();
    if (chunked_) {
      char size[20];
      auto res = std::to_chars(size, size + sizeof size, data.size(), 16);
      out_.append(size, res.ptr);
      out_ += "\r\n";
      out_.append(data);
      out_ += "\r\n";
    } else {
      out_.append(data);
    }
  }

  void SendHead(bool final) {
    head_sent_ = true;
    headers_.Remove("Transfer-Encoding");
    if (headers_.Has("Content-Length")) {
      declared_length_ = ParseLength(headers_.Get("Content-Length"));
      if (!declared_length_) headers_.Remove("Content-Length");
    }
    if (!BodyAllowed(status_)) {
      headers_.Remove("Content-Length");
    } else if (declared_length_) {
      // The handler framed the body itself.
    } else if (final) {
      std::size_t n = head_ ? held_ : hold_.size();
      if (!head_ || n > 0) headers_.Set("Content-Length", std::to_string(n));
    } else if (head_) {
      // No body follows a HEAD answer, not even a chunked one.
    } else if (http11_) {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // the end of the body is the end of the connection
    }
    for (const auto& v : headers_.Values("Connection")) {
      if (v.find("close") != std::string::npos) close_ = true;
    }
    // A body left unread (a refusal on the head) ends the connection: the
    // next request would start somewhere inside it.
    if (!keep_alive_ || conn_.Closing() || !ex_.body_done.load()) close_ = true;
    if (close_) {
      headers_.Set("Connection", "close");
    } else if (!http11_) {
      headers_.Set("Connection", "keep-alive");
    }
    if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());
    out_ = HeadText(status_, http11_, headers_);
    std::string held = std::move(hold_);
    hold_.clear();
    if (!head_) Append(held);
  }

  bool Push() {
    if (failed_) return false;
    if (out_.empty() || in_memory_) return true;
    if (!conn_.WriteFromWorker(ex_, out_)) {
      failed_ = true;
      return false;
    }
    out_.clear();
    return true;
  }

  Connection<S>& conn_;
  Exchange& ex_;
  bool head_;
  bool http11_;
  bool keep_alive_;
  bool in_memory_;

  Headers headers_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
  bool overflow_ = false;
  std::string hold_;       // body before the head went out
  std::size_t held_ = 0;   // body bytes a HEAD handler wrote
  std::string out_;        // bytes ready for the socket
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> declared_length_;
  std::shared_ptr<StreamSource> stream_;
};

template <class Stream>
class BodyReader final : public BodySource {
 public:
  BodyReader(Connection<Stream>& conn, Exchange& ex) : conn_(conn), ex_(ex) {}
  std::expected<std::size_t, BodyError> Read(char* out, std::size_t size) override {
    return conn_.ReadBodyFromWorker(ex_, out, size);
  }
  std::uint64_t Limit(std::uint64_t max_bytes) override {
    ex_.limit = max_bytes == 0 ? conn_.DefaultLimit() : max_bytes;
    return ex_.limit;
  }
  std::optional<std::uint64_t> DeclaredLength() const override { return ex_.content_length; }

 private:
  Connection<Stream>& conn_;
  Exchange& ex_;
};

template <class Stream>
class Connection final : public ConnBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
  // The connection's I/O context, run by one thread: what runs there runs
  // one at a time.
  using Executor = asio::io_context::executor_type;

  template <class... StreamArgs>
  Connection(ServerState& srv, Executor io, bool refuse, std::string remote, StreamArgs&&... args)
      : ConnBase(AddressOf(remote)),
        srv_(srv),
        io_(io),
        stream_(std::forward<StreamArgs>(args)...),
        read_limit_(io),
        write_limit_(io),
        stream_timer_(io),
        refuse_(refuse),
        remote_(std::move(remote)) {}

  ~Connection() override {
    bool trim = false;
    {
      std::lock_guard lock(srv_.conns_mu);
      if (srv_.conns.erase(this) > 0) {
        srv_.order.erase(place);
        auto it = srv_.per_address.find(address);
        if (it != srv_.per_address.end() && --it->second == 0) srv_.per_address.erase(it);
      }
      trim = srv_.conns.size() * 4 <= srv_.peak_connections && srv_.peak_connections >= kTrimPeak;
      if (trim) srv_.peak_connections = srv_.conns.size();
    }
    if (trim) srv_.TrimAfterLoad();
  }

  void Start() override {
    asio::dispatch(io_, [self = Self()] { self->Begin(); });
  }
  void CloseIfIdle() override {
    asio::post(io_, [self = Self()] {
      if (self->idle_ && !self->ex_) self->Close();
    });
  }
  void Force() override {
    asio::post(io_, [self = Self()] { self->Close(); });
  }
  bool Serves(std::string_view client) const override {
    std::lock_guard lock(srv_.clients_mu);
    return !client_.empty() && client_ == client;
  }

  bool Closing() const { return srv_.closing.load(); }
  std::uint64_t DefaultLimit() const { return srv_.options.default_max_body_bytes; }

  // Worker side: writes all of `data`, waiting at most the write time limit.
  bool WriteFromWorker(Exchange& ex, std::string_view data) {
    auto [ec, n] = Await(ex, [this, data](auto done) {
      if (closed_) return done(asio::error::not_connected, 0);
      ArmWrite();
      asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                        asio::bind_executor(io_, [this, done](beast::error_code ec, std::size_t n) {
                          DisarmWrite();
                          if (ec) Close();
                          done(ec, n);
                        }));
    });
    if (ec) ex.stop.request_stop();
    return !ec;
  }

  // Worker side: the next body bytes, within the body's time limits.
  std::expected<std::size_t, BodyError> ReadBodyFromWorker(Exchange& ex, char* out, std::size_t size) {
    auto too_large = [] {
      return std::unexpected(BodyError{BodyError::Kind::TooLarge, "the request body is too large"});
    };
    if (ex.over_limit) return too_large();
    if (ex.body_done.load() || size == 0) return 0;
    // One byte past the cap is read to learn that the body is longer.
    // (Saturating: an uncapped body's limit is the largest value.)
    std::uint64_t room = ex.limit - std::min(ex.limit, ex.body_read);
    if (room < std::numeric_limits<std::uint64_t>::max()) ++room;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, room));
    if (ex.expect_continue && !ex.sent_continue) {
      ex.sent_continue = true;
      if (!WriteFromWorker(ex, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return std::unexpected(BodyError{BodyError::Kind::Broken, "the client went away"});
      }
    }
    while (true) {
      auto [ec, n] = Await(ex, [this, &ex, out, size](auto done) {
        if (closed_ || !parser_) return done(asio::error::not_connected, 0);
        auto& body = parser_->get().body();
        body.data = out;
        body.size = size;
        body.more = true;
        ArmRead(std::min(ex.body_deadline, Clock::now() + srv_.options.idle_timeout));
        http::async_read_some(
            stream_, buf_, *parser_,
            asio::bind_executor(io_, [this, &ex, size, done](beast::error_code ec, std::size_t) {
              DisarmRead();
              if (ec == http::error::need_buffer) ec = {};
              std::size_t got = size - parser_->get().body().size;
              if (!ec && parser_->is_done()) {
                ex.body_done.store(true);
                StartWatch();
              }
              if (ec) {
                if (read_timed_out_) ec = beast::error::timeout;
                Close();
              }
              done(ec, got);
            }));
      });
      if (ec) {
        if (ec == beast::error::timeout) {
          return std::unexpected(BodyError{BodyError::Kind::TimedOut, "the request body came too slowly"});
        }
        return std::unexpected(BodyError{BodyError::Kind::Broken, "the request body was cut off"});
      }
      if (n == 0 && !ex.body_done.load()) continue;
      ex.body_read += n;
      if (ex.body_read > ex.limit) {
        ex.over_limit = true;
        std::size_t keep = n - static_cast<std::size_t>(ex.body_read - ex.limit);
        if (keep == 0) return too_large();
        return keep;
      }
      return n;
    }
  }

 private:
  struct Handling;

  std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  tcp::socket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // Runs `op(done)` on the I/O thread and waits for done(ec, n). Every operation
  // started this way has a time limit or fails at once, so the wait ends.
  template <class Op>
  std::pair<beast::error_code, std::size_t> Await(Exchange& ex, Op op) {
    {
      std::lock_guard lock(ex.mu);
      ex.done = false;
    }
    asio::post(io_, [&ex, op = std::move(op)]() mutable {
      op([&ex](beast::error_code ec, std::size_t n) {
        std::lock_guard lock(ex.mu);
        ex.ec = ec;
        ex.n = n;
        ex.done = true;
        ex.cv.notify_all();
      });
    });
    std::unique_lock lock(ex.mu);
    ex.cv.wait(lock, [&ex] { return ex.done; });
    return {ex.ec, ex.n};
  }

  // A time limit for the pending read (or write): past it the connection
  // closes, which ends the operation. An operation that ends in time only
  // disarms its limit: the timer keeps its wait and, when it expires, waits
  // again for the limit now in force, if any. A busy connection so moves a
  // deadline instead of setting a timer for every request.
  struct Limit {
    explicit Limit(const Executor& io) : timer(io) {}
    asio::steady_timer timer;
    Clock::time_point deadline;
    bool armed = false;
    bool waiting = false;  // a wait is pending, until timer.expiry()
    std::uint64_t wait_gen = 0;
  };

  void Arm(Limit& limit, Clock::time_point deadline) {
    if (closed_) return;
    limit.deadline = deadline;
    limit.armed = true;
    if (limit.waiting && limit.timer.expiry() <= deadline) return;
    limit.timer.expires_at(deadline);  // ends a later wait
    Wait(limit);
  }
  void Disarm(Limit& limit) { limit.armed = false; }
  void Wait(Limit& limit) {
    limit.waiting = true;
    limit.timer.async_wait([self = Self(), &limit, gen = ++limit.wait_gen](beast::error_code ec) {
      if (gen != limit.wait_gen) return;  // a later wait took over
      limit.waiting = false;
      if (ec || !limit.armed || self->closed_) return;
      if (Clock::now() < limit.deadline) {
        limit.timer.expires_at(limit.deadline);
        return self->Wait(limit);
      }
      limit.armed = false;
      if (&limit == &self->read_limit_) self->read_timed_out_ = true;
      self->Close();
    });
  }

  void ArmRead(Clock::time_point deadline) {
    read_timed_out_ = false;
    Arm(read_limit_, deadline);
  }
  void DisarmRead() { Disarm(read_limit_); }
  void ArmWrite() { Arm(write_limit_, Clock::now() + srv_.options.write_timeout); }
  void DisarmWrite() { Disarm(write_limit_); }

  void Close() {
    if (ex_) ex_->stop.request_stop();
    if (closed_) return;
    closed_ = true;
    for (Limit* limit : {&read_limit_, &write_limit_}) {
      limit->armed = false;
      limit->timer.cancel();
    }
    beast::error_code ignored;
    Socket().close(ignored);
    StopStream();
  }

  // ---- streams served on the I/O thread ----

  // On the I/O thread: the handler returned with a StreamSource; the head goes
  // out, then whatever the source has, whenever it wakes the connection.
  void StartStream(std::shared_ptr<Handling> h, std::string head) {
    if (closed_) {
      h->source->Stop();
      return Abandon(h);
    }
    streaming_ = std::move(h);
    stream_ended_ = false;
    srv_.streams.fetch_add(1);
    std::weak_ptr<Connection> weak = Self();
    try {
      streaming_->source->Start([weak] {
        if (auto self = weak.lock()) self->Wake();
      });
    } catch (...) {
      return Close();
    }
    if (head.empty()) return Pump();
    StreamWrite(std::move(head));
  }

  // Any thread: has Pump run on the I/O thread; wakes that come before it runs
  // are one.
  void Wake() {
    if (wake_posted_.exchange(true)) return;
    asio::post(io_, [self = Self()] {
      self->wake_posted_.store(false);
      self->Pump();
    });
  }

  // On the I/O thread: sends what the source has now; one write at a time.
  void Pump() {
    if (closed_ || !streaming_ || stream_ended_ || stream_writing_) return;
    std::string out;
    auto next = Clock::time_point::max();
    bool alive = false;
    try {
      alive = streaming_->source->Pull(out, next);
    } catch (const std::exception& e) {
      srv_.Log(std::string("net: a stream failed: ") + e.what());
      out.clear();
    } catch (...) {
      out.clear();
    }
    std::vector<std::string> bytes;
    try {
      if (!out.empty()) bytes = streaming_->writer->StreamBytes(std::move(out));
      if (!alive) bytes.push_back(streaming_->writer->StreamEnd());
      std::erase_if(bytes, [](const std::string& b) { return b.empty(); });
    } catch (...) {
      return Close();
    }
    if (!alive) stream_ended_ = true;
    if (alive && next != Clock::time_point::max()) {
      stream_timer_.expires_at(next);
      stream_timer_.async_wait([self = Self()](beast::error_code ec) {
        if (!ec) self->Pump();
      });
    }
    if (!bytes.empty()) return StreamWrite(std::move(bytes));
    if (stream_ended_) EndStream();
  }

  void StreamWrite(std::string bytes) {
    std::vector<std::string> parts;
    parts.push_back(std::move(bytes));
    StreamWrite(std::move(parts));
  }
  void StreamWrite(std::vector<std::string> parts) {
    auto data = std::make_shared<std::vector<std::string>>(std::move(parts));
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(data->size());
    for (const auto& part : *data) buffers.emplace_back(part.data(), part.size());
    stream_writing_ = true;
    ArmWrite();
    asio::async_write(stream_, buffers,
                      asio::bind_executor(io_, [self = Self(), data](beast::error_code ec, std::size_t) {
                        self->DisarmWrite();
                        self->stream_writing_ = false;
                        if (ec) return self->Close();
                        if (self->stream_ended_) return self->EndStream();
                        self->Pump();
                      }));
  }

  // The source ended the stream: the connection closes after it.
  void EndStream() {
    StopStream();
    OnHandlerDone(false);
  }

  // Whatever ended it, the source stops once and the request no longer
  // counts against its client.
  void StopStream() {
    if (!streaming_) return;
    auto h = std::move(streaming_);
    streaming_.reset();
    stream_timer_.cancel();
    srv_.streams.fetch_sub(1);
    try {
      h->source->Stop();
    } catch (...) {
    }
    Leave(*h);
    ex_.reset();
  }

  void Begin() {
    beast::error_code ignored;
    Socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      ArmRead(Clock::now() + srv_.options.header_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              asio::bind_executor(io_, [self = Self()](beast::error_code ec) {
                                self->DisarmRead();
                                if (ec) return self->Close();
                                self->AfterHandshake();
                              }));
    } else {
      AfterHandshake();
    }
  }

  void AfterHandshake() {
    if (refuse_) return Refuse(503, nullptr);
    ReadHead(true);
  }

  void ReadHead(bool first) {
    if (closed_) return;
    if (Closing()) return Close();
    waiting.store(true);
    if (buf_.size() > 0) return ReadHeadRest();
    idle_ = true;
    ArmRead(Clock::now() + (first ? srv_.options.header_timeout : srv_.options.idle_timeout));
    stream_.async_read_some(buf_.prepare(4096), asio::bind_executor(io_, [self = Self()](
                                                                              beast::error_code ec,
                                                                              std::size_t n) {
                              self->idle_ = false;
                              self->DisarmRead();
                              if (ec) return self->Close();
                              self->buf_.commit(n);
                              self->ReadHeadRest();
                            }));
  }

  void ReadHeadRest() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_.options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(boost::none);
    // A whole head already read (the usual case) is parsed here, without
    // another read.
    beast::error_code ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec != http::error::need_more) return OnHead(ec);
    ArmRead(Clock::now() + srv_.options.header_timeout);
    http::async_read_header(stream_, buf_, *parser_,
                            asio::bind_executor(io_, [self = Self()](beast::error_code ec, std::size_t) {
                              self->DisarmRead();
                              self->OnHead(ec);
                            }));
  }

  void OnHead(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit) return Refuse(431, nullptr);
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return Refuse(400, nullptr);
      }
      return Close();
    }
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (req->target.empty() || req->target.front() != '/') return Refuse(400, nullptr);
    auto qpos = req->target.find('?');
    std::string_view raw_path = std::string_view(req->target).substr(0, qpos);
    req->path = DecodePath(raw_path);
    if (qpos != std::string::npos) req->query = req->target.substr(qpos + 1);
    for (const auto& field : msg) {
      req->headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req->remote_addr = remote_;
    req->tls = kTls;
    if (Closing()) return Close();
    waiting.store(false);

    auto ex = std::make_shared<Exchange>();
    ex->http11 = msg.version() >= 11;
    ex->keep_alive = msg.keep_alive();
    ex->expect_continue = ex->http11 && beast::iequals(msg[http::field::expect], "100-continue");
    if (auto len = parser_->content_length()) ex->content_length = *len;
    ex->head_done = Clock::now();
    ex->body_deadline = ex->head_done + srv_.options.body_timeout;
    ex->body_done.store(parser_->is_done());
    ex->limit = srv_.options.default_max_body_bytes;
    ex_ = ex;
    auto h = std::make_shared<Handling>();
    h->ex = ex;
    h->req = req;
    if (ex->body_done.load() && srv_.router.Quick(req->method, raw_path)) return HandleHere(h);
    bool started = srv_.pool.Run([self = Self(), h] { self->AdmitOnWorker(h); });
    if (!started) {
      ex_.reset();
      if (!srv_.pool_warned.exchange(true)) {
        srv_.Log("net: no worker thread for a request (" + std::to_string(srv_.pool.Threads()) +
                 " running); answering 503");
      }
      return Refuse(503, req);
    }
    if (ex->body_done.load()) StartWatch();
  }

  // One request on its way through the two steps of routing: the head
  // (guard, caps) and the handler, with a whole body read in between on
  // the I/O thread, where a slow client holds no worker.
  struct Handling {
    std::shared_ptr<Exchange> ex;
    std::shared_ptr<Request> req;
    std::optional<Writer<Stream>> writer;
    std::optional<BodyReader<Stream>> body;
    const Router::Route* route = nullptr;
    ClientSlot slot;
    std::string key;  // what the request counts against
    std::size_t cap = 1;
    bool count_after_body = false;
    bool long_slot = false;
    bool too_large = false;  // the body was refused for its size
    std::vector<char> chunk;  // the I/O thread's read buffer for a whole body
    // Where the rest of the answer comes from once the handler returned.
    std::shared_ptr<StreamSource> source;
  };

  // Runs on a worker: the Around middleware, routing and the guard, then
  // the client's cap. The handler follows on this worker when the body is
  // streamed or already read; otherwise the I/O thread reads the body first.
  void AdmitOnWorker(std::shared_ptr<Handling> h) {
    auto& ex = *h->ex;
    auto& req = *h->req;
    h->body.emplace(*this, ex);
    if (!ex.body_done.load()) req.body_source = &*h->body;
    req.stop = ex.stop.get_token();
    h->writer.emplace(*this, ex, req.method == "HEAD");
    bool go_on = false;
    std::string failure;
    try {
      h->route = srv_.router.Admit(*h->writer, req);
      if (h->route != nullptr) go_on = Enter(*h);
    } catch (const std::bad_alloc&) {
      failure = "out of memory";
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!go_on) return Complete(h, failure);
    const RouteOptions& options = Router::OptionsOf(h->route);
    if (options.body_timeout.count() > 0) {
      ex.body_deadline = std::min(ex.body_deadline, ex.head_done + options.body_timeout);
    }
    if (!options.stream_body && !ex.body_done.load()) {
      req.body_source = nullptr;
      asio::post(io_, [self = Self(), h] { self->ReadWhole(h); });
      return;
    }
    HandleOnWorker(h);
  }

  // On the I/O thread, for a route whose handler never waits and a request
  // without a body to read: routing, the guard, the caps and the handler
  // run here, without a worker, and the answer kept in memory is written.
  void HandleHere(std::shared_ptr<Handling> h) {
    auto& ex = *h->ex;
    auto& req = *h->req;
    req.stop = ex.stop.get_token();
    h->writer.emplace(*this, ex, req.method == "HEAD", true);
    auto& writer = *h->writer;
    std::string failure;
    bool keep = false;
    try {
      h->route = srv_.router.Admit(writer, req);
      if (h->route != nullptr && Enter(*h)) srv_.router.Run(h->route, writer, req);
      if (auto source = writer.TakeStream()) source->Stop();
      keep = writer.Finish();
    } catch (const std::bad_alloc&) {
      failure = "out of memory";
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      srv_.Log("net: handler of " + req.method + " " + req.path + " failed: " + failure);
      keep = false;
      try {
        writer.Reset();
        srv_.router.Refuse(writer, req, 500);
        writer.Finish();
      } catch (...) {
      }
    }
    Leave(*h);
    auto answer = std::make_shared<std::string>(writer.TakeAnswer());
    h.reset();
    if (answer->empty()) return OnHandlerDone(false);
    ArmWrite();
    asio::async_write(stream_, asio::buffer(*answer),
                      asio::bind_executor(io_, [self = Self(), answer, keep](beast::error_code ec, std::size_t) {
                        self->DisarmWrite();
                        if (ec) return self->Close();
                        self->OnHandlerDone(keep);
                      }));
  }

  // Counts the request against its client: the device its guard named, or
  // its address. Answers 429 itself past the cap. A request no guard named
  // counts once its whole body is in: a client slow to send it holds no
  // worker, and does not keep others of its address out meanwhile.
  bool Enter(Handling& h) {
    auto& req = *h.req;
    const bool by_client = !req.client.empty();
    h.key = by_client ? "client " + req.client : "address " + AddressOf(remote_);
    h.cap = std::max<std::size_t>(
        by_client ? srv_.options.max_requests_per_client : srv_.options.max_requests_per_address, 1);
    if (by_client) named.store(true);
    if (!by_client && !Router::OptionsOf(h.route).stream_body && !h.ex->body_done.load()) {
      h.count_after_body = true;
      return true;
    }
    if (!h.slot.Take(srv_, h.key, h.cap)) {
      h.writer->Header().Set("Connection", "close");
      srv_.router.Refuse(*h.writer, req, 429);
      return false;
    }
    if (by_client) {
      std::lock_guard lock(srv_.clients_mu);
      client_ = req.client;
    }
    return true;
  }

  // Runs on a worker: the route's middleware and handler.
  void HandleOnWorker(std::shared_ptr<Handling> h) {
    std::string failure;
    try {
      const RouteOptions& options = Router::OptionsOf(h->route);
      if (options.long_running || options.stream_body) {
        // The share kept for short requests is at most half of the workers.
        std::size_t cap = srv_.options.max_handlers -
                          std::min(srv_.options.max_handlers / 2, srv_.options.reserved_handlers);
        std::size_t now = srv_.long_handlers.fetch_add(1) + 1;
        h->long_slot = true;
        if (now > std::max<std::size_t>(cap, 1)) {
          h->writer->Header().Set("Connection", "close");
          srv_.router.Refuse(*h->writer, *h->req, 503);
          return Complete(h, failure);
        }
      }
      if (h->too_large) {
        Router::TooLarge(*h->writer);
      } else {
        srv_.router.Run(h->route, *h->writer, *h->req);
      }
    } catch (const std::bad_alloc&) {
      failure = "out of memory";
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    Complete(h, failure);
  }

  // Runs on a worker: finishes the answer and hands the connection back.
  void Complete(const std::shared_ptr<Handling>& h, const std::string& failure) {
    auto& ex = *h->ex;
    auto& req = *h->req;
    auto& writer = *h->writer;
    auto source = writer.TakeStream();
    if (source && failure.empty() && !writer.IsHead() && !ex.stop.stop_requested()) {
      // A stream counts apart from its client's requests in flight, which
      // stay free for everything else the client asks.
      h->slot.Release();
      if (!h->slot.Take(srv_, "streams " + h->key, std::max<std::size_t>(srv_.options.max_streams_per_client, 1))) {
        source->Stop();
        try {
          if (!writer.HeadSent()) {
            writer.Reset();
            writer.Header().Set("Connection", "close");
            srv_.router.Refuse(writer, req, 429);
            writer.Finish();
          }
        } catch (...) {
        }
        Leave(*h);
        asio::post(io_, [self = Self()] { self->OnHandlerDone(false); });
        return;
      }
      std::string head;
      try {
        head = writer.BeginStream();
      } catch (...) {
        source->Stop();
        Leave(*h);
        asio::post(io_, [self = Self()] { self->OnHandlerDone(false); });
        return;
      }
      // The stream waits on the I/O thread: the handler's worker and its share
      // of long-running work are free, while the request still counts
      // against its client (and Disconnect finds it) until the stream ends.
      if (h->long_slot) {
        h->long_slot = false;
        srv_.long_handlers.fetch_sub(1);
      }
      req.body_source = nullptr;
      h->source = std::move(source);
      asio::post(io_, [self = Self(), h, head = std::move(head)]() mutable {
        self->StartStream(std::move(h), std::move(head));
      });
      return;
    }
    if (source) source->Stop();
    bool keep = false;
    try {
      if (failure.empty()) {
        keep = writer.Finish();
      } else {
        srv_.Log("net: handler of " + req.method + " " + req.path + " failed: " + failure);
        // A handler that failed midway leaves its answer cut off.
        if (!writer.HeaderWritten()) {
          writer.Reset();
          srv_.router.Refuse(writer, req, 500);
          writer.Finish();
        }
      }
    } catch (...) {
      keep = false;
    }
    keep = keep && ex.body_done.load();
    req.body_source = nullptr;
    Leave(*h);
    asio::post(io_, [self = Self(), keep] { self->OnHandlerDone(keep); });
  }

  // The request no longer counts against its client or the long-running
  // share.
  void Leave(Handling& h) {
    h.slot.Release();
    if (h.long_slot) {
      h.long_slot = false;
      srv_.long_handlers.fetch_sub(1);
    }
    std::lock_guard lock(srv_.clients_mu);
    client_.clear();
  }

  // On the I/O thread: reads a whole body into the request within the route's
  // cap and the body's time limits, then hands the request to a worker.
  void ReadWhole(std::shared_ptr<Handling> h) {
    auto& ex = *h->ex;
    const RouteOptions& options = Router::OptionsOf(h->route);
    std::uint64_t cap = options.max_body_bytes == 0 ? DefaultLimit() : options.max_body_bytes;
    if (ex.content_length && *ex.content_length > cap && options.over_limit == OverLimit::Refuse) {
      h->too_large = true;
      return Resume(h);
    }
    // The body of a request no guard named: the connection waits on a
    // client that may be made to give way at a cap.
    if (h->req->client.empty()) waiting.store(true);
    if (ex.content_length) {
      h->req->body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*ex.content_length, cap)));
    }
    if (ex.expect_continue && !ex.sent_continue) {
      ex.sent_continue = true;
      if (closed_) return Abandon(h);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ArmWrite();
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        asio::bind_executor(io_, [self = Self(), h, cap](beast::error_code ec, std::size_t) {
                          self->DisarmWrite();
                          if (ec) {
                            self->Close();
                            return self->Abandon(h);
                          }
                          self->ReadWholeStep(h, cap);
                        }));
      return;
    }
    ReadWholeStep(h, cap);
  }

  void ReadWholeStep(std::shared_ptr<Handling> h, std::uint64_t cap) {
    if (closed_ || !parser_) return Abandon(h);
    auto& req = *h->req;
    if (h->chunk.empty()) h->chunk.resize(16 * 1024);
    // One byte past the cap is read to learn that the body is longer.
    std::uint64_t room = cap - std::min<std::uint64_t>(cap, req.body.size()) + 1;
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(h->chunk.size(), room));
    auto& body = parser_->get().body();
    body.data = h->chunk.data();
    body.size = size;
    body.more = true;
    ArmRead(std::min(h->ex->body_deadline, Clock::now() + srv_.options.idle_timeout));
    http::async_read_some(
        stream_, buf_, *parser_,
        asio::bind_executor(io_, [self = Self(), h, cap, size](beast::error_code ec, std::size_t) {
          self->DisarmRead();
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            self->Close();
            return self->Abandon(h);
          }
          auto& req = *h->req;
          std::size_t got = size - self->parser_->get().body().size;
          req.body.append(h->chunk.data(), got);
          if (req.body.size() > cap) {
            req.body.resize(static_cast<std::size_t>(cap));
            if (Router::OptionsOf(h->route).over_limit == OverLimit::Refuse) {
              h->too_large = true;
            } else {
              req.body_cut = true;
            }
            return self->Resume(h);
          }
          if (self->parser_->is_done()) {
            h->ex->body_done.store(true);
            self->StartWatch();
            return self->Resume(h);
          }
          self->ReadWholeStep(h, cap);
        }));
  }

  // On the I/O thread: the body is in; the handler runs on a worker.
  void Resume(std::shared_ptr<Handling> h) {
    h->chunk = {};
    waiting.store(false);
    if (h->count_after_body && !h->slot.Take(srv_, h->key, h->cap)) {
      Leave(*h);
      ex_.reset();
      return Refuse(429, h->req);
    }
    if (srv_.pool.Run([self = Self(), h] { self->HandleOnWorker(h); })) return;
    Leave(*h);
    ex_.reset();
    Refuse(503, h->req);
  }

  // On the I/O thread: the client went away or was too slow with its body; the
  // request ends unanswered.
  void Abandon(const std::shared_ptr<Handling>& h) {
    Leave(*h);
    OnHandlerDone(false);
  }

  void OnHandlerDone(bool keep) {
    ex_.reset();
    if (closed_) return;
    if (!keep || peer_eof_ || Closing()) return Linger();
    if (watching_) {
      // The read that watched for a hang-up waits for the next request.
      await_next_ = true;
      idle_ = true;
      waiting.store(true);
      ArmRead(Clock::now() + srv_.options.idle_timeout);
      return;
    }
    ReadHead(false);
  }

  // While a handler runs with the body read, or a stream is served, one
  // read notices the client leaving. Bytes it reads (a pipelined request)
  // stay in the buffer.
  void StartWatch() {
    if (watching_ || closed_ || buf_.size() > 0) return;
    watching_ = true;
    stream_.async_read_some(buf_.prepare(kWatchBytes),
                            asio::bind_executor(io_, [self = Self()](beast::error_code ec, std::size_t n) {
                              self->OnWatch(ec, n);
                            }));
  }

  void OnWatch(beast::error_code ec, std::size_t n) {
    watching_ = false;
    if (n > 0) buf_.commit(n);
    if (await_next_) {
      await_next_ = false;
      idle_ = false;
      DisarmRead();
      if (ec) return Close();
      return ReadHead(false);
    }
    if (ec) {
      peer_eof_ = true;
      if (ex_) ex_->stop.request_stop();
      if (streaming_) Close();
      return;
    }
    // A stream's client has nothing more to ask: what it sends is dropped
    // and the watch goes on. Bytes that come while a handler runs are the
    // next request, read once the answer is out.
    if (streaming_) {
      buf_.consume(buf_.size());
      StartWatch();
    }
  }

  // Answers `status` itself, through the router's Around middleware, then
  // closes the connection.
  void Refuse(int status, std::shared_ptr<Request> req) {
    std::string text;
    try {
      Collector c;
      Request blank;
      srv_.router.Refuse(c, req ? *req : blank, status);
      text = c.Text();
    } catch (...) {
      text = "HTTP/1.1 " + std::to_string(status) + " \r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    }
    auto bytes = std::make_shared<std::string>(std::move(text));
    ArmWrite();
    asio::async_write(stream_, asio::buffer(*bytes),
                      asio::bind_executor(io_, [self = Self(), bytes](beast::error_code ec, std::size_t) {
                        self->DisarmWrite();
                        if (ec) return self->Close();
                        self->Linger();
                      }));
  }

  // Ends the sending side, then reads what the client still sends for a
  // short while, so it reads the answer instead of a reset.
  void Linger() {
    if (closed_) return;
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    ArmRead(Clock::now() + kLinger);
    Drain();
  }
  void Drain() {
    if (closed_) return;
    Socket().async_read_some(asio::buffer(scratch_),
                             asio::bind_executor(io_, [self = Self()](beast::error_code ec, std::size_t) {
                               if (ec) return self->Close();
                               self->Drain();
                             }));
  }

  ServerState& srv_;
  Executor io_;
  Stream stream_;
  Limit read_limit_;
  Limit write_limit_;
  asio::steady_timer stream_timer_;  // the stream's next Pull without a wake
  bool refuse_;
  std::string remote_;

  // State of the I/O thread.
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::shared_ptr<Exchange> ex_;
  bool read_timed_out_ = false;
  bool closed_ = false;
  bool idle_ = false;        // waiting for the next request
  bool watching_ = false;    // a watching read is pending
  bool await_next_ = false;  // the watching read now waits for the next request
  bool peer_eof_ = false;
  std::shared_ptr<Handling> streaming_;  // the request whose answer streams
  bool stream_writing_ = false;
  bool stream_ended_ = false;  // the source ended; its last bytes go out
  std::atomic<bool> wake_posted_{false};
  std::array<char, 512> scratch_{};
  // The client the running request's guard named; guarded by
  // srv_.clients_mu.
  std::string client_;
};

bool OutOfDescriptors(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category() && ec.category() != beast::system_category()) {
    return false;
  }
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

struct Server::Impl : ServerState {};

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->options = std::move(options);
}

Server::~Server() {
  if (impl_->started && !impl_->stopped) Shutdown(std::chrono::milliseconds(0));
}

void ServerState::Accept() {
  // The new connection's socket belongs to the next I/O context in turn.
  asio::io_context& home = *iocs[next_ioc++ % iocs.size()];
  acceptor->async_accept(
      home, asio::bind_executor(accept_strand, [this, &home](beast::error_code ec, tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open() || closing.load()) return;
        if (ec) {
          if (OutOfDescriptors(ec)) {
            // Out of descriptors or memory: the connections already open
            // keep working; accepting pauses briefly instead of spinning.
            if (!accept_failing) {
              accept_failing = true;
              Log("net: accepting connections failed: " + ec.message() + "; pausing new connections");
            }
            accept_pause.expires_after(kAcceptPause);
            accept_pause.async_wait([this](beast::error_code wait_ec) {
              if (!wait_ec && !closing.load()) Accept();
            });
            return;
          }
          Accept();
          return;
        }
        accept_failing = false;
        try {
          std::string address;
          std::string remote;
          beast::error_code addr_ec;
          auto peer = sock.remote_endpoint(addr_ec);
          if (!addr_ec) {
            remote = EndpointText(peer);
            address = AddressOf(remote);
          }
          // At a cap, the oldest connection that waits on a client no guard
          // named makes room: clients behind one address (or a crowd at the
          // server's cap) never keep a paired device out.
          bool over = ConnCount() >= max_connections && !MakeRoom(nullptr);
          std::size_t open = ConnCount();
          bool crowded = false;
          if (options.max_connections_per_address > 0) {
            std::size_t mine = 0;
            {
              std::lock_guard lock(conns_mu);
              auto it = per_address.find(address);
              if (it != per_address.end()) mine = it->second;
            }
            crowded = mine >= options.max_connections_per_address && !MakeRoom(&address);
          }
          if (crowded || (over && open >= max_connections + kRefusing)) {
            // Past its share an address's new connection is closed at
            // once, before any TLS work.
            beast::error_code ignored;
            sock.close(ignored);
          } else {
            auto io = home.get_executor();
            std::shared_ptr<ConnBase> conn;
            if (tls) {
              conn = std::make_shared<Connection<ssl::stream<tcp::socket>>>(*this, io, over, std::move(remote),
                                                                            std::move(sock), *tls);
            } else {
              conn = std::make_shared<Connection<tcp::socket>>(*this, io, over, std::move(remote), std::move(sock));
            }
            {
              std::lock_guard lock(conns_mu);
              conns.emplace(conn.get(), conn);
              conn->place = order.insert(order.end(), conn.get());
              ++per_address[conn->address];
              peak_connections = std::max(peak_connections, conns.size());
            }
            conn->Start();
          }
        } catch (const std::exception& e) {
          Log(std::string("net: a connection could not be set up: ") + e.what());
        }
        Accept();
      }));
}
bool ServerState::MakeRoom(const std::string* address) {
  std::shared_ptr<ConnBase> victim;
  {
    std::lock_guard lock(conns_mu);
    for (ConnBase* c : order) {
      if (address != nullptr && c->address != *address) continue;
      if (c->named.load() || !c->waiting.load() || c->evicted.load()) continue;
      // Null while its destructor waits for this lock: it is going anyway.
      victim = c->weak_from_this().lock();
      if (victim) {
        c->evicted.store(true);
        break;
      }
    }
  }
  if (!victim) return false;
  victim->Force();
  return true;
}

void ServerState::TrimAfterLoad() {
  if (trimming.exchange(true)) return;
  // On a worker: giving a large heap back takes a while.
  if (!pool.Run([this] {
        ::malloc_trim(0);
        trimming.store(false);
      })) {
    trimming.store(false);
  }
}

namespace {

std::expected<tcp::endpoint, std::string> ResolveListen(asio::io_context& ioc, std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned short port_num = 0;
  auto res = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty() || res.ec != std::errc{} || res.ptr != port.data() + port.size()) {
    return std::unexpected("invalid port \"" + port + "\"");
  }
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), port_num);
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, port_num);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return std::unexpected("lookup " + host + ": " + ec.message());
  return results.begin()->endpoint();
}

}  // namespace

std::expected<void, std::string> Server::Start(
    std::string_view listen_address, const std::function<std::expected<void, std::string>()>& before_serving) {
  auto& s = *impl_;
  if (s.started) return std::unexpected("the server is already started");
  auto fail = [&](const std::string& why) {
    return std::unexpected("listen tcp " + std::string(listen_address) + ": " + why);
  };
  if (!s.options.cert_pem.empty() || !s.options.key_pem.empty()) {
    s.tls.emplace(ssl::context::tls_server);
    auto& ctx = *s.tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // An idle connection gives its record buffers back until it reads or
    // writes again.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    beast::error_code ec;
    ctx.use_certificate_chain(asio::buffer(s.options.cert_pem), ec);
    if (ec) {
      s.tls.reset();
      return std::unexpected("the TLS certificate cannot be used: " + ec.message());
    }
    ctx.use_private_key(asio::buffer(s.options.key_pem), ssl::context::pem, ec);
    if (ec) {
      s.tls.reset();
      return std::unexpected("the TLS key cannot be used: " + ec.message());
    }
  }
  auto ep = ResolveListen(s.ioc, listen_address);
  if (!ep) return fail(ep.error());
  beast::error_code ec;
  tcp::acceptor acc(s.accept_strand);
  auto open_bind = [&](const tcp::endpoint& e) {
    ec.clear();
    if (acc.is_open()) acc.close(ec);
    acc.open(e.protocol(), ec);
    if (ec) return;
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (e.protocol() == tcp::v6() && e.address().is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    ec.clear();
    acc.bind(e, ec);
    if (ec) return;
    acc.listen(asio::socket_base::max_listen_connections, ec);
  };
  open_bind(*ep);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified() &&
      ec != asio::error::address_in_use) {
    // No IPv6 here: every IPv4 address instead.
    open_bind(tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  }
  if (ec) return fail(ec.message());
  s.bound = acc.local_endpoint(ec);
  if (before_serving) {
    if (auto ready = before_serving(); !ready) {
      acc.close(ec);
      return std::unexpected(ready.error());
    }
  }
  s.acceptor.emplace(std::move(acc));
  s.pool.SetMax(s.options.max_handlers);
  // Connections (with the refused ones still being answered) stay within
  // the descriptor limit, so the rest of the process keeps descriptors for
  // its own files.
  s.max_connections = std::max<std::size_t>(s.options.max_connections, 1);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    std::size_t limit = static_cast<std::size_t>(files.rlim_cur);
    std::size_t budget = limit > 2 * kSpareDescriptors ? limit - kSpareDescriptors : limit / 2;
    budget = budget > 2 * kRefusing ? budget - kRefusing : budget / 2;
    s.max_connections = std::clamp<std::size_t>(budget, 1, s.max_connections);
  }
  std::size_t io_threads = s.options.io_threads;
  if (io_threads == 0) io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  try {
    while (s.iocs.size() < io_threads) s.iocs.push_back(std::make_unique<asio::io_context>(1));
    for (auto& ctx : s.iocs) s.work.emplace_back(ctx->get_executor());
    for (std::size_t i = 0; i < io_threads; ++i) {
      s.io_threads.emplace_back([&s, &ctx = *s.iocs[i]] {
        while (true) {
          try {
            ctx.run();
            return;
          } catch (const std::exception& e) {
            // A failure inside one connection's I/O (out of memory) ends
            // that connection, never the server.
            s.Log(std::string("net: ") + e.what());
          } catch (...) {
            s.Log("net: unknown failure in the I/O loop");
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    s.work.clear();
    for (auto& ctx : s.iocs) ctx->stop();
    for (auto& t : s.io_threads) t.join();
    s.io_threads.clear();
    s.acceptor.reset();
    return fail(std::string("no thread for the server: ") + e.what());
  }
  s.started = true;
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  return {};
}

std::string Server::Address() const { return EndpointText(impl_->bound); }

int Server::Port() const { return impl_->bound.port(); }

Server::Counts Server::Current() const {
  return {impl_->ConnCount(), impl_->pool.Threads(), impl_->long_handlers.load(), impl_->streams.load()};
}

void Server::Disconnect(std::string_view client) {
  if (client.empty()) return;
  for (auto& c : impl_->Live()) {
    if (c->Serves(client)) c->Force();
  }
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  auto& s = *impl_;
  if (!s.started || s.stopped) return true;
  s.stopped = true;
  auto until = Clock::now() + deadline;
  s.closing.store(true);
  asio::post(s.accept_strand, [&s] {
    beast::error_code ignored;
    s.acceptor->close(ignored);
    s.accept_pause.cancel();
  });

  bool in_time = true;
  while (true) {
    auto live = s.Live();
    if (live.empty()) break;
    if (Clock::now() >= until) {
      in_time = false;
      break;
    }
    for (auto& c : live) c->CloseIfIdle();
    live.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Past the deadline: every handler is told to stop and every connection
  // closes; then the handlers are waited for.
  for (auto& c : s.Live()) c->Force();
  s.pool.Join();
  while (s.ConnCount() > 0) {
    for (auto& c : s.Live()) c->Force();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.work.clear();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  return in_time;
}

}  // namespace corvel::net
