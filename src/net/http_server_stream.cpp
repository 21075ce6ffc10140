// Answers a handler handed to a StreamSource: the connection moves to an
// I/O thread that serves streams only, where the answer is written one
// write at a time, whenever the source wakes it. A broadcast to thousands
// of streams so never queues ahead of other clients' handshakes and
// requests, nor takes the CPU time of the threads that read them; woken
// streams are pumped in turns (StreamTurns), and the bytes a source
// shares with other streams are written from the shared pieces
// themselves.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <charconv>
#include <cstring>

#include "net/http_server_connection.h"

namespace corvel::net {

namespace {

// The size line of a chunk of `size` bytes, written to end right before
// `end`; returns where it starts.
char* SizeLine(std::size_t size, char* end) {
  char digits[16];
  auto res = std::to_chars(digits, digits + sizeof digits, size, 16);
  const std::size_t n = static_cast<std::size_t>(res.ptr - digits);
  char* start = end - n - 2;
  std::memcpy(start, digits, n);
  start[n] = '\r';
  start[n + 1] = '\n';
  return start;
}

// `body` after `room` free bytes, with space for the chunk's end.
std::string WithRoom(std::string_view body, std::size_t room) {
  std::string buf;
  buf.reserve(room + body.size() + 2);
  buf.assign(room, '\0');
  buf.append(body);
  return buf;
}

}  // namespace

SharedBytes::SharedBytes(std::string_view body) : SharedBytes(WithRoom(body, kRoom), kRoom) {}

SharedBytes::SharedBytes(std::string buf, std::size_t room) : framed_(std::move(buf)) {
  room_ = std::max(room, kRoom);
  if (framed_.size() < room_) framed_.resize(room_);
  size_ = framed_.size() - room_;
  framed_ += "\r\n";
  start_ = static_cast<std::size_t>(SizeLine(size_, framed_.data() + room_) - framed_.data());
}

bool StreamSource::PullShared(std::vector<SharedPiece>& out, Clock::time_point& next) {
  std::string bytes(SharedBytes::kRoom, '\0');
  const bool alive = Pull(bytes, next);
  if (bytes.size() > SharedBytes::kRoom) {
    out.push_back(std::make_shared<const SharedBytes>(std::move(bytes), SharedBytes::kRoom));
  }
  return alive;
}

namespace detail {
namespace {

// Streams pumped in one turn before the rest of the I/O context's work.
constexpr std::size_t kStreamsPerTurn = 16;
// The most one step of a stream's write hands the socket.
constexpr std::size_t kStreamWriteStep = 64 * 1024;

}  // namespace

void StreamTurns::Wake(std::weak_ptr<ConnBase> conn) {
  {
    std::lock_guard lock(mu_);
    due_.push_back(std::move(conn));
    if (posted_) return;
    posted_ = true;
  }
  asio::post(io_, [this] { Turn(); });
}

void StreamTurns::Turn() {
  std::array<std::weak_ptr<ConnBase>, kStreamsPerTurn> now;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    while (n < now.size() && !due_.empty()) {
      now[n++] = std::move(due_.front());
      due_.pop_front();
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (auto conn = now[i].lock()) conn->PumpStream();
  }
  {
    std::lock_guard lock(mu_);
    if (due_.empty()) {
      posted_ = false;
      return;
    }
  }
  // The next turn queues behind whatever came meanwhile.
  asio::post(io_, [this] { Turn(); });
}

// On the I/O thread: the handler returned with a StreamSource. The
// connection moves to a lane that serves streams, where the head goes out
// with the source's first bytes, then whatever the source has, whenever it
// wakes the connection.
template <class Stream>
void Connection<Stream>::StartStream(std::shared_ptr<Handling> h, std::string head) {
  if (closed_ || !Socket().is_open()) {
    Close();
    h->source->Stop();
    return Abandon(h);
  }
  if (Lane* to = srv_.StreamLane(*lane_)) {
    MoveTo(*to);
    asio::post(io_, [self = Self(), h = std::move(h), head = std::move(head)]() mutable {
      self->StartStream(std::move(h), std::move(head));
    });
    return;
  }
  streaming_ = std::move(h);
  lane_->streams.fetch_add(1);
  stream_ended_ = false;
  beast::error_code ignored;
  Socket().set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  Socket().set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>(kStreamUnsentBytes),
                      ignored);
  stream_head_ = std::move(head);
  srv_.streams.fetch_add(1);
  std::weak_ptr<Connection> weak = Self();
  std::weak_ptr<StreamSource> source = streaming_->source;
  // The read that notices the client leaving, on this lane.
  StartWatch();
  try {
    const auto stall = streaming_->source->ResetWhenStalled() ? srv_.options.stream_stall : Clock::duration::max();
    streaming_->source->Start([weak, source, stall] {
      auto self = weak.lock();
      if (!self) return;
      // A stream whose client takes no more is not visited until its
      // write is done, unless its source gave up on it or the client has
      // taken nothing of that write for the stall time: then the
      // connection is reset without waiting for the write, and what the
      // source has is dropped with it.
      if (self->write_blocked_.load()) {
        const auto moved = Clock::time_point(Clock::duration(self->write_moved_.load()));
        if (auto src = source.lock(); src && src->Abandoned()) {
          self->Post([self] { self->Reset(); });
        } else if (Clock::now() - moved >= stall) {
          // Its socket may have taken bytes meanwhile: the I/O thread looks.
          self->Post([self, stall] { self->ResetIfStalled(stall); });
        }
      }
      self->Wake();
    });
  } catch (...) {
    return Close();
  }
  Pump();
}

// On the I/O thread, before the stream starts: the connection leaves its
// lane for `to`, whose thread serves it from now on. What waited on this
// lane (the read watching for a hang-up, the time limits' waits) ends here
// and finds the connection moved; the limits wait again on `to` and the
// stream starts the watch there. A socket that could not move is closed.
template <class Stream>
void Connection<Stream>::MoveTo(Lane& to) {
  watching_ = false;
  for (Limit* limit : {&read_limit_, &write_limit_}) {
    limit->timer.cancel();
    limit->timer = asio::steady_timer(to.io);
    limit->waiting = false;
  }
  stream_timer_.cancel();
  stream_timer_ = asio::steady_timer(to.io);
  if constexpr (kTls) {
    stream_.MoveTo(to.io);
  } else {
    MoveSocket(stream_, to.io);
  }
  io_ = to.io.get_executor();
  lane_ = &to;
  home_.store(&to, std::memory_order_release);
  asio::post(io_, [self = Self()] {
    for (Limit* limit : {&self->read_limit_, &self->write_limit_}) {
      if (limit->armed) self->Arm(*limit, limit->deadline);
    }
  });
}

// Any thread: has Pump run on the I/O thread in a coming turn; wakes that
// come before it runs are one. While a write is pending the wake waits
// for it: its end pumps the stream.
template <class Stream>
void Connection<Stream>::Wake() {
  if (wake_posted_.exchange(true) || write_blocked_.load()) return;
  home_.load(std::memory_order_acquire)->turns.Wake(weak_from_this());
}

template <class Stream>
void Connection<Stream>::PumpStream() {
  wake_posted_.store(false);
  try {
    Pump();
  } catch (...) {
    Close();
  }
}

// On the I/O thread: sends what the source has now; one write at a time.
// A source that is behind hands over all it holds, so a slow turn sends
// several events in one write.
template <class Stream>
void Connection<Stream>::Pump() {
  if (closed_ || !streaming_ || stream_ended_ || stream_writing_) return;
  stream_pieces_.clear();
  auto next = Clock::time_point::max();
  bool alive = false;
  try {
    alive = streaming_->source->PullShared(stream_pieces_, next);
  } catch (const std::exception& e) {
    srv_.Log(std::string("net: a stream failed: ") + e.what());
    stream_pieces_.clear();
  } catch (...) {
    stream_pieces_.clear();
  }
  if (!alive) stream_ended_ = true;
  WaitStream(alive ? next : Clock::time_point::max());
  StreamWrite();
}

// The stream's next Pull without a wake: the timer is set only when that
// time changes, not at every Pull.
template <class Stream>
void Connection<Stream>::WaitStream(Clock::time_point next) {
  if (next == stream_due_) return;
  stream_due_ = next;
  if (next == Clock::time_point::max()) {
    stream_timer_.cancel();
    return;
  }
  stream_timer_.expires_at(next);
  stream_timer_.async_wait([self = Self()](beast::error_code ec) {
    // A wait that ended as a later one was set is not the stream's due.
    if (ec || Clock::now() < self->stream_timer_.expiry()) return;
    self->stream_due_ = Clock::time_point::max();
    self->Pump();
  });
}

// Writes the head (at first), the pulled pieces as the answer frames them,
// and the end once the source ended.
template <class Stream>
void Connection<Stream>::StreamWrite() {
  stream_bufs_.clear();
  auto add = [&](std::string_view bytes) {
    if (!bytes.empty()) stream_bufs_.emplace_back(bytes.data(), bytes.size());
  };
  add(stream_head_);
  for (const auto& piece : stream_pieces_) {
    if (piece) add(streaming_->writer->StreamView(*piece));
  }
  if (stream_ended_) add(streaming_->writer->StreamEnd());
  if (stream_bufs_.empty()) {
    if (stream_ended_) EndStream();
    return;
  }
  stream_writing_ = true;
  write_moved_.store(Clock::now().time_since_epoch().count());
  if constexpr (kTls) socket_bytes_ = stream_.SocketBytes();
  write_blocked_.store(true);
  ArmWrite();
  auto done = asio::bind_executor(io_, [self = Self()](beast::error_code ec, std::size_t) {
    self->DisarmWrite();
    self->stream_writing_ = false;
    self->write_blocked_.store(false);
    self->wake_posted_.store(false);
    self->stream_head_.clear();
    self->stream_pieces_.clear();
    if (ec) return self->Close();
    if (self->stream_ended_) return self->EndStream();
    self->Pump();
  });
  // Every part of the write the socket takes is the client's progress.
  auto progress = [this](const beast::error_code& ec, std::size_t) -> std::size_t {
    if (ec) return 0;
    write_moved_.store(Clock::now().time_since_epoch().count());
    return kStreamWriteStep;
  };
  if (stream_bufs_.size() == 1) {
    asio::async_write(stream_, stream_bufs_.front(), progress, std::move(done));
  } else {
    asio::async_write(stream_, stream_bufs_, progress, std::move(done));
  }
}

template <class Stream>
std::optional<Clock::time_point> Connection<Stream>::StreamMoved() {
  if (closed_ || !streaming_ || !stream_writing_) return std::nullopt;
  if constexpr (kTls) {
    if (const std::uint64_t sent = stream_.SocketBytes(); sent != socket_bytes_) {
      socket_bytes_ = sent;
      write_moved_.store(Clock::now().time_since_epoch().count());
    }
  }
  return Clock::time_point(Clock::duration(write_moved_.load()));
}

template <class Stream>
void Connection<Stream>::ResetIfStalled(Clock::duration stall) {
  const auto moved = StreamMoved();
  if (moved && Clock::now() - *moved >= stall) Reset();
}

// The source ended the stream: the connection closes after it.
template <class Stream>
void Connection<Stream>::EndStream() {
  StopStream();
  OnHandlerDone(false);
}

// Whatever ended it, the source stops once and the request no longer
// counts against its client; what it had pulled is let go.
template <class Stream>
void Connection<Stream>::StopStream() {
  if (!streaming_) return;
  auto h = std::move(streaming_);
  streaming_.reset();
  stream_timer_.cancel();
  stream_due_ = Clock::time_point::max();
  if (!stream_writing_) {
    stream_pieces_.clear();
    stream_head_.clear();
  }
  srv_.streams.fetch_sub(1);
  lane_->streams.fetch_sub(1);
  try {
    h->source->Stop();
  } catch (...) {
  }
  Leave(*h);
  ex_.reset();
}

// The members the other sources of a connection call, for both kinds of
// connection.
template std::optional<Clock::time_point> PlainConnection::StreamMoved();
template std::optional<Clock::time_point> TlsConnection::StreamMoved();
template void PlainConnection::StartStream(std::shared_ptr<Handling>, std::string);
template void PlainConnection::StopStream();
template void PlainConnection::PumpStream();
template void TlsConnection::StartStream(std::shared_ptr<Handling>, std::string);
template void TlsConnection::StopStream();
template void TlsConnection::PumpStream();

}  // namespace detail
}  // namespace corvel::net
