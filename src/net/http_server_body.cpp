// Request bodies: read on the worker's behalf within the body's limits, or
// read whole on the I/O thread before the handler runs; and the worker's
// writes of its answer.
#include "net/http_server_connection.h"

namespace corvel::net::detail {

namespace {

// The shortest whole chunked body: its last chunk and the empty trailer
// ("0\r\n\r\n").
constexpr std::size_t kShortestChunkedBody = 5;

}  // namespace

// A chunked body's start goes to the parser only once the buffer holds at
// least the shortest whole chunked body: Beast's parser, given the last
// chunk's line alone, fails an assertion when it is given it again with
// fewer than those bytes. Every later chunk line comes after the end of
// the chunk before it, so the parser sees at least that many once it has
// begun.
template <class Stream>
bool Connection<Stream>::BodyParsable() {
  if (chunk_fed_ || !parser_->chunked()) return true;
  if (buf_.size() < kShortestChunkedBody) return false;
  chunk_fed_ = true;
  return true;
}

// Worker side: writes all of `data`, waiting at most the write time limit.
template <class Stream>
bool Connection<Stream>::WriteFromWorker(Exchange& ex, std::string_view data) {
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
template <class Stream>
std::expected<std::size_t, BodyError> Connection<Stream>::ReadBodyFromWorker(Exchange& ex, char* out, std::size_t size) {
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
      const auto deadline = std::min(ex.body_deadline, Clock::now() + srv_.options.idle_timeout);
      if (!BodyParsable()) {
        // More of the body's start first, into the buffer.
        ArmRead(deadline);
        return ReadReady(kScratchBytes, [this, done](beast::error_code ec, std::size_t got) {
          DisarmRead();
          if (ec) {
            if (read_timed_out_) ec = beast::error::timeout;
            Close();
          } else {
            KeepScratch(got);
          }
          done(ec, 0);
        });
      }
      auto& body = parser_->get().body();
      body.data = out;
      body.size = size;
      body.more = true;
      buf_.reserve(kBodyReadRoom);
      ArmRead(deadline);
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

// On the I/O thread: reads a whole body into the request within the route's
// cap and the body's time limits, then hands the request to a worker.
template <class Stream>
void Connection<Stream>::ReadWhole(std::shared_ptr<Handling> h) {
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

// The body so far is parsed from the read buffer; while more is awaited
// the connection holds only the bytes that came and the body itself.
template <class Stream>
void Connection<Stream>::ReadWholeStep(std::shared_ptr<Handling> h, std::uint64_t cap) {
  if (closed_ || !parser_) return Abandon(h);
  if (buf_.size() > 0 && ParseWhole(h, cap)) return;
  ArmRead(std::min(h->ex->body_deadline, Clock::now() + srv_.options.idle_timeout));
  ReadReady(kScratchBytes, [self = Self(), h, cap](beast::error_code ec, std::size_t n) {
    self->DisarmRead();
    if (ec || self->closed_) {
      self->Close();
      return self->Abandon(h);
    }
    self->KeepScratch(n);
    if (!self->ParseWhole(h, cap)) self->ReadWholeStep(h, cap);
  });
}

// Parses what the read buffer holds into the body, through the lane's
// scratch; true when the request went on (whole, too large, or broken).
template <class Stream>
bool Connection<Stream>::ParseWhole(const std::shared_ptr<Handling>& h, std::uint64_t cap) {
  auto& req = *h->req;
  auto& body = parser_->get().body();
  while (buf_.size() > 0) {
    // One byte past the cap is taken to learn that the body is longer.
    const std::uint64_t room = cap - std::min<std::uint64_t>(cap, req.body.size()) + 1;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kScratchBytes, room));
    if (!BodyParsable()) break;
    body.data = lane_->scratch.get();
    body.size = size;
    body.more = true;
    beast::error_code ec;
    const std::size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = size - body.size;
    req.body.append(lane_->scratch.get(), got);
    if (ec && ec != http::error::need_more) {
      Close();
      Abandon(h);
      return true;
    }
    if (req.body.size() > cap) {
      req.body.resize(static_cast<std::size_t>(cap));
      if (Router::OptionsOf(h->route).over_limit == OverLimit::Refuse) {
        h->too_large = true;
      } else {
        req.body_cut = true;
      }
      Resume(h);
      return true;
    }
    if (parser_->is_done()) {
      h->ex->body_done.store(true);
      StartWatch();
      Resume(h);
      return true;
    }
    if (ec == http::error::need_more || (used == 0 && got == 0)) break;
  }
  if (buf_.size() == 0) buf_.shrink_to_fit();
  return false;
}

// On the I/O thread: the body is in; the handler runs on a worker.
template <class Stream>
void Connection<Stream>::Resume(std::shared_ptr<Handling> h) {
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
template <class Stream>
void Connection<Stream>::Abandon(const std::shared_ptr<Handling>& h) {
  Leave(*h);
  OnHandlerDone(false);
}

// The members the other sources of a connection call, for both kinds of
// connection.
template bool PlainConnection::WriteFromWorker(Exchange&, std::string_view);
template std::expected<std::size_t, BodyError> PlainConnection::ReadBodyFromWorker(Exchange&, char*, std::size_t);
template void PlainConnection::ReadWhole(std::shared_ptr<Handling>);
template void PlainConnection::Abandon(const std::shared_ptr<Handling>&);
template bool TlsConnection::WriteFromWorker(Exchange&, std::string_view);
template std::expected<std::size_t, BodyError> TlsConnection::ReadBodyFromWorker(Exchange&, char*, std::size_t);
template void TlsConnection::ReadWhole(std::shared_ptr<Handling>);
template void TlsConnection::Abandon(const std::shared_ptr<Handling>&);

}  // namespace corvel::net::detail
