// One client connection of the HTTP server, over TCP or TLS. Its members
// are defined by concern:
//   http_server_connection.cpp  handshake, request heads, time limits, closing
//   http_server_handler.cpp     routing, the client's caps and the handler
//   http_server_body.cpp        request bodies and the worker's writes
//   http_server_stream.cpp      answers streamed on the I/O thread
// Each of those sources instantiates, for both kinds of connection, the
// members the others call.
#pragma once

#include <cstdint>
#include <optional>

#include "net/http_server_internal.h"
#include "net/http_server_writer.h"
#include "net/tls_stream.h"

namespace corvel::net::detail {

template <class Stream>
class Connection final : public ConnBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;
  // The connection's I/O context, run by one thread: what runs there runs
  // one at a time. Other threads reach it through Post.
  using Executor = asio::io_context::executor_type;

  template <class... StreamArgs>
  Connection(ServerState& srv, Lane& lane, bool refuse, std::string remote, StreamArgs&&... args)
      : ConnBase(AddressOf(remote)),
        srv_(srv),
        io_(lane.io.get_executor()),
        lane_(&lane),
        home_(&lane),
        stream_(std::forward<StreamArgs>(args)...),
        read_limit_(io_),
        write_limit_(io_),
        stream_timer_(io_),
        refuse_(refuse),
        remote_(std::move(remote)) {}

  ~Connection() override;

  void Start() override;
  void CloseIfIdle() override;
  void Force() override;
  bool Serves(std::string_view client) const override;
  void PumpStream() override;

  bool Closing() const { return srv_.closing.load(); }
  std::uint64_t DefaultLimit() const { return srv_.options.default_max_body_bytes; }

  // Worker side: writes all of `data`, waiting at most the write time limit.
  bool WriteFromWorker(Exchange& ex, std::string_view data);
  // Worker side: the next body bytes, within the body's time limits.
  std::expected<std::size_t, BodyError> ReadBodyFromWorker(Exchange& ex, char* out, std::size_t size);

 private:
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
    // Where the rest of the answer comes from once the handler returned.
    std::shared_ptr<StreamSource> source;
  };

  // Runs on a worker: the Around middleware, routing and the guard, then

  std::shared_ptr<Connection> Self() { return std::static_pointer_cast<Connection>(shared_from_this()); }

  // Any thread: runs `f` on the connection's thread, following it when it
  // moved meanwhile.
  template <class F>
  void Post(F f) {
    Lane* at = home_.load(std::memory_order_acquire);
    asio::post(at->io, [self = Self(), at, f = std::move(f)]() mutable {
      if (self->home_.load(std::memory_order_acquire) != at) return self->Post(std::move(f));
      f();
    });
  }
  // On the thread of `lane`, in a handler of an operation started there:
  // the connection moved away since, which ended the operation.
  bool Moved(const Lane* lane) const { return lane != lane_; }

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
    Post([&ex, op = std::move(op)]() mutable {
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

  void Arm(Limit& limit, Clock::time_point deadline);
  void Disarm(Limit& limit) { limit.armed = false; }
  void Wait(Limit& limit);

  void ArmRead(Clock::time_point deadline) {
    read_timed_out_ = false;
    Arm(read_limit_, deadline);
  }
  void DisarmRead() { Disarm(read_limit_); }
  void ArmWrite() { Arm(write_limit_, Clock::now() + srv_.options.write_timeout); }
  // I/O thread: when the client last took bytes of the pending stream
  // write, counting what its socket took since the last look (a TLS
  // record goes out in parts as a slow client reads); none without one.
  std::optional<Clock::time_point> StreamMoved();
  // I/O thread: resets a stream whose client took no bytes for `stall`.
  void ResetIfStalled(Clock::duration stall);
  void DisarmWrite() { Disarm(write_limit_); }

  void Close();
  void Reset();

  // The connection's life: handshake, request heads, hang-ups, refusals.
  void Begin();
  void AfterHandshake();
  void ReadHead(bool first);
  void ReadHeadRest();
  void ReadHeadMore();
  void OnHead(beast::error_code ec);
  void OnHandlerDone(bool keep);
  void StartWatch();
  void OnWatch(beast::error_code ec, std::size_t n);
  // The buffer holds a whole request head, pipelined behind the current one.
  bool HeadBuffered() const;
  void Refuse(int status, std::shared_ptr<Request> req);
  void Linger();
  void Drain();
  // Appends the first `n` bytes of the lane's scratch to the read buffer.
  void KeepScratch(std::size_t n);
  // Whether the body bytes in the read buffer may go to the parser now.
  bool BodyParsable();
  // TLS: reads the client's first record as it comes, then shakes hands.
  void ReadHello();

  // Waits until the client sent something, then reads up to `max` bytes
  // of it into the lane's scratch space, where `then(ec, n)` finds them.
  // While it waits the connection holds no buffer.
  template <class F>
  void ReadReady(std::size_t max, F then) {
    if constexpr (kTls) {
      if (stream_.Pending()) {
        asio::post(io_, [self = Self(), lane = lane_, max, then = std::move(then)]() mutable {
          if (self->Moved(lane)) return;
          self->ReadNow(max, std::move(then));
        });
        return;
      }
    }
    ReadWhen(tcp::socket::wait_read, max, std::move(then));
  }
  template <class F>
  void ReadWhen(tcp::socket::wait_type w, std::size_t max, F then) {
    Socket().async_wait(w, asio::bind_executor(io_, [self = Self(), lane = lane_, max, then = std::move(then)](
                                                        beast::error_code ec) mutable {
                          if (self->Moved(lane)) return;
                          if (ec) return then(ec, 0);
                          self->ReadNow(max, std::move(then));
                        }));
  }
  template <class F>
  void ReadNow(std::size_t max, F then) {
    const auto into = asio::buffer(lane_->scratch.get(), std::min(max, kScratchBytes));
    if constexpr (kTls) {
      const auto r = stream_.ReadNow(into);
      if (r.until == TlsStream::wait::read) return ReadWhen(tcp::socket::wait_read, max, std::move(then));
      if (r.until == TlsStream::wait::write) return ReadWhen(tcp::socket::wait_write, max, std::move(then));
      then(r.ec, r.n);
    } else {
      beast::error_code ec;
      const std::size_t n = stream_.read_some(into, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return ReadWhen(tcp::socket::wait_read, max, std::move(then));
      }
      then(ec, n);
    }
  }
  // ReadReady on the socket itself, under TLS too (the bytes before the
  // handshake, and those drained before closing).
  template <class F>
  void ReadRaw(F then) {
    Socket().async_wait(tcp::socket::wait_read,
                        asio::bind_executor(io_, [self = Self(), lane = lane_, then = std::move(then)](
                                                     beast::error_code ec) mutable {
                          if (self->Moved(lane)) return;
                          if (ec) return then(ec, 0);
                          const std::size_t n = self->Socket().read_some(
                              asio::buffer(self->lane_->scratch.get(), kScratchBytes), ec);
                          if (ec == asio::error::would_block || ec == asio::error::try_again) {
                            return self->ReadRaw(std::move(then));
                          }
                          then(ec, n);
                        }));
  }

  // Routing and the handler.
  void AdmitOnWorker(std::shared_ptr<Handling> h);
  void HandleHere(std::shared_ptr<Handling> h);
  static std::array<asio::const_buffer, 2> Rest(std::string_view head, std::string_view body, std::size_t sent);
  bool WriteNow(std::string_view head, std::string_view body, std::size_t& sent);
  bool Enter(Handling& h);
  void HandleOnWorker(std::shared_ptr<Handling> h);
  void Complete(const std::shared_ptr<Handling>& h, const std::string& failure);
  void Leave(Handling& h);

  // A whole body read on the I/O thread.
  void ReadWhole(std::shared_ptr<Handling> h);
  void ReadWholeStep(std::shared_ptr<Handling> h, std::uint64_t cap);
  bool ParseWhole(const std::shared_ptr<Handling>& h, std::uint64_t cap);
  void Resume(std::shared_ptr<Handling> h);
  void Abandon(const std::shared_ptr<Handling>& h);

  // Streams served on the I/O thread.
  void StartStream(std::shared_ptr<Handling> h, std::string head);
  void MoveTo(Lane& to);
  void Wake();
  void Pump();
  void WaitStream(Clock::time_point next);
  void StreamWrite();
  void EndStream();
  void StopStream();

  ServerState& srv_;
  // The lane whose thread serves the connection, and its executor: written
  // once, by that thread, when a stream moves the connection to a lane of
  // its own (MoveTo); read on the connection's thread.
  Executor io_;
  Lane* lane_;
  // The same lane, for other threads (Post).
  std::atomic<Lane*> home_;
  Stream stream_;
  Limit read_limit_;
  Limit write_limit_;
  asio::steady_timer stream_timer_;  // the stream's next Pull without a wake
  bool refuse_;
  std::string remote_;

  // State of the I/O thread.
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  // The parser was given the start of the request's chunked body.
  bool chunk_fed_ = false;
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
  Clock::time_point stream_due_ = Clock::time_point::max();  // stream_timer_'s wait ends
  std::string stream_head_;                 // the answer's head, sent with the first bytes
  std::vector<SharedPiece> stream_pieces_;  // pulled; held until their write is done
  std::vector<asio::const_buffer> stream_bufs_;
  std::atomic<bool> wake_posted_{false};
  // A stream write is pending: wakes wait for its end instead of a turn.
  std::atomic<bool> write_blocked_{false};
  // When the client last took bytes of the pending stream write (steady
  // clock ticks; its start at first).
  std::atomic<Clock::rep> write_moved_{0};
  // The TLS stream's socket bytes when the pending stream write was last
  // looked at (I/O thread).
  std::uint64_t socket_bytes_ = 0;
  // The client the running request's guard named; guarded by
  // srv_.clients_mu.
  std::string client_;
};

using PlainConnection = Connection<tcp::socket>;
using TlsConnection = Connection<TlsStream>;

}  // namespace corvel::net::detail
