// A connection's life on its I/O thread: the TLS handshake, reading each
// request head, the read that notices a hang-up, time limits, refusals and
// closing.
#include "net/http_server_connection.h"

#include "net/url_path.h"

namespace corvel::net::detail {

template <class Stream>
Connection<Stream>::~Connection() {
  bool trim = false;
  {
    std::lock_guard lock(srv_.conns_mu);
    if (srv_.conns.erase(this) > 0) {
      srv_.order.erase(place);
      if (in_silent) srv_.silent.erase(silent_place);
      auto it = srv_.per_address.find(address);
      if (it != srv_.per_address.end() && --it->second == 0) srv_.per_address.erase(it);
    }
    trim = srv_.conns.size() * 4 <= srv_.peak_connections && srv_.peak_connections >= kTrimPeak;
    if (trim) srv_.peak_connections = srv_.conns.size();
  }
  if (trim) srv_.TrimAfterLoad();
}

template <class Stream>
void Connection<Stream>::Start() {
  asio::dispatch(io_, [self = Self()] { self->Begin(); });
}

template <class Stream>
void Connection<Stream>::CloseIfIdle() {
  Post([self = Self()] {
    if (self->idle_ && !self->ex_) self->Close();
  });
}

template <class Stream>
void Connection<Stream>::Force() {
  Post([self = Self()] { self->Close(); });
}

template <class Stream>
bool Connection<Stream>::Serves(std::string_view client) const {
  std::lock_guard lock(srv_.clients_mu);
  return !client_.empty() && client_ == client;
}

template <class Stream>
void Connection<Stream>::Arm(Limit& limit, Clock::time_point deadline) {
  if (closed_) return;
  limit.deadline = deadline;
  limit.armed = true;
  if (limit.waiting && limit.timer.expiry() <= deadline) return;
  limit.timer.expires_at(deadline);  // ends a later wait
  Wait(limit);
}

template <class Stream>
void Connection<Stream>::Wait(Limit& limit) {
  limit.waiting = true;
  limit.timer.async_wait([self = Self(), lane = lane_, &limit, gen = ++limit.wait_gen](beast::error_code ec) {
    if (self->Moved(lane) || gen != limit.wait_gen) return;  // moved, or a later wait took over
    limit.waiting = false;
    if (ec || !limit.armed || self->closed_) return;
    if (Clock::now() < limit.deadline) {
      limit.timer.expires_at(limit.deadline);
      return self->Wait(limit);
    }
    limit.armed = false;
    if (&limit == &self->read_limit_) self->read_timed_out_ = true;
    if (&limit == &self->write_limit_) {
      // A stream's write lasts while its client goes on taking bytes.
      const auto timeout = self->srv_.options.write_timeout;
      if (const auto moved = self->StreamMoved(); moved && Clock::now() - *moved < timeout) {
        return self->Arm(limit, *moved + timeout);
      }
      // A client that took nothing for a whole write's time gets none of
      // what its socket still queues.
      return self->Reset();
    }
    self->Close();
  });
}

// Closes with a reset: the kernel lets go of the bytes still queued for
// the client at once instead of holding them for a client that does not
// read.
template <class Stream>
void Connection<Stream>::Reset() {
  if (closed_) return;
  beast::error_code ignored;
  Socket().set_option(asio::socket_base::linger(true, 0), ignored);
  Close();
}

template <class Stream>
void Connection<Stream>::Close() {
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

template <class Stream>
void Connection<Stream>::Begin() {
  beast::error_code ignored;
  Socket().set_option(tcp::no_delay(true), ignored);
  // Reads take what the socket has without waiting (ReadNow).
  Socket().non_blocking(true, ignored);
  if constexpr (kTls) {
    ArmRead(Clock::now() + srv_.options.header_timeout);
    ReadHello();
  } else {
    AfterHandshake();
  }
}

// Until the client's first TLS record is whole, the connection keeps the
// bytes that came and no TLS state; a client that sends nothing, or a
// byte now and then, holds its socket, a timer and those bytes.
template <class Stream>
void Connection<Stream>::ReadHello() {
  if constexpr (kTls) {
    ReadRaw([self = Self()](beast::error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->Close();
      self->KeepScratch(n);
      const auto* p = static_cast<const unsigned char*>(self->buf_.data().data());
      const std::size_t have = self->buf_.size();
      // A handshake record (type 22) of at most 2^14 bytes, or no TLS.
      constexpr std::size_t kRecordHead = 5;
      constexpr std::size_t kMaxRecord = 16 * 1024;
      if (p[0] != 22) return self->Close();
      if (have < kRecordHead) return self->ReadHello();
      const std::size_t length = static_cast<std::size_t>(p[3]) << 8 | p[4];
      if (length > kMaxRecord) return self->Close();
      if (have < kRecordHead + length) return self->ReadHello();
      std::string received(static_cast<const char*>(self->buf_.data().data()), have);
      self->buf_.consume(have);
      self->buf_.shrink_to_fit();
      if (!self->stream_.Begin(std::move(received))) return self->Close();
      self->stream_.async_handshake(ssl::stream_base::server,
                                    asio::bind_executor(self->io_, [self](beast::error_code ec) {
                                      self->DisarmRead();
                                      if (ec) return self->Close();
                                      self->AfterHandshake();
                                    }));
    });
  }
}

template <class Stream>
void Connection<Stream>::AfterHandshake() {
  if (refuse_) return Refuse(503, nullptr);
  ReadHead(true);
}

template <class Stream>
void Connection<Stream>::ReadHead(bool first) {
  if (closed_) return;
  if (Closing()) return Close();
  waiting.store(true);
  if (buf_.size() > 0) return ReadHeadRest();
  // An idle connection holds no read buffer: the first bytes of the next
  // request land in the lane's scratch space.
  buf_.shrink_to_fit();
  idle_ = true;
  ArmRead(Clock::now() + (first ? srv_.options.header_timeout : srv_.options.idle_timeout));
  ReadReady(kScratchBytes, [self = Self()](beast::error_code ec, std::size_t n) {
    self->idle_ = false;
    self->DisarmRead();
    if (ec || self->closed_) return self->Close();
    self->KeepScratch(n);
    self->ReadHeadRest();
  });
}

template <class Stream>
void Connection<Stream>::KeepScratch(std::size_t n) {
  if (n == 0) return;
  if (heard.exchange(Clock::now().time_since_epoch().count()) == 0) srv_.Heard(*this);
  buf_.commit(asio::buffer_copy(buf_.prepare(n), asio::buffer(lane_->scratch.get(), n)));
}

template <class Stream>
void Connection<Stream>::ReadHeadRest() {
  if (closed_) return;
  parser_.emplace();
  chunk_fed_ = false;
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(srv_.options.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  // A whole head already read (the usual case) is parsed here, without
  // another read.
  beast::error_code ec;
  buf_.consume(parser_->put(buf_.data(), ec));
  if (ec != http::error::need_more) return OnHead(ec);
  ArmRead(Clock::now() + srv_.options.header_timeout);
  ReadHeadMore();
}

// The rest of a head, within the time limit armed at its start: the
// buffer grows by what each read brought.
template <class Stream>
void Connection<Stream>::ReadHeadMore() {
  ReadReady(kScratchBytes, [self = Self()](beast::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->DisarmRead();
      return self->Close();
    }
    self->KeepScratch(n);
    self->buf_.consume(self->parser_->put(self->buf_.data(), ec));
    if (ec == http::error::need_more) return self->ReadHeadMore();
    self->DisarmRead();
    self->OnHead(ec);
  });
}

template <class Stream>
void Connection<Stream>::OnHead(beast::error_code ec) {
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
  // A Transfer-Encoding whose last coding is not chunked, or one in an
  // HTTP/1.0 request, leaves the body's end unknown: whatever is read as
  // its end, the rest would be taken for the next request.
  if (msg.count(http::field::transfer_encoding) > 0 && (msg.version() < 11 || !parser_->chunked())) {
    return Refuse(400, nullptr);
  }
  auto req = std::make_shared<Request>();
  req->method = std::string(msg.method_string());
  req->target = std::string(msg.target());
  if (req->target.empty() || req->target.front() != '/') return Refuse(400, nullptr);
  if (srv_.options.accept_host) {
    // One Host, or the request names no one server.
    if (msg.count(http::field::host) != 1) return Refuse(400, nullptr);
    const auto host = msg[http::field::host];
    if (!srv_.options.accept_host(std::string_view(host.data(), host.size()))) return Refuse(421, nullptr);
  }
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

template <class Stream>
void Connection<Stream>::OnHandlerDone(bool keep) {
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
// read notices the client leaving. It reads into the scratch space; bytes
// it reads (a pipelined request) are kept in the buffer, and the watch
// goes on until they hold a whole request head (which is read once the
// answer is out) or kWatchBytes. A stream's client has nothing more to
// ask: what it sends is dropped, and it holds no read buffer.
template <class Stream>
void Connection<Stream>::StartWatch() {
  if (streaming_) buf_.consume(buf_.size());
  if (buf_.size() == 0) buf_.shrink_to_fit();
  if (watching_ || closed_ || buf_.size() >= kWatchBytes || (!streaming_ && HeadBuffered())) return;
  watching_ = true;
  ReadReady(kWatchBytes - buf_.size(), [self = Self()](beast::error_code ec, std::size_t n) { self->OnWatch(ec, n); });
}

template <class Stream>
void Connection<Stream>::OnWatch(beast::error_code ec, std::size_t n) {
  watching_ = false;
  if (n > 0 && !streaming_) KeepScratch(n);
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
  // While a stream lasts the watch goes on. Bytes that come while a
  // handler runs are the next request, read once the answer is out.
  if (streaming_ || ex_) StartWatch();
}

template <class Stream>
bool Connection<Stream>::HeadBuffered() const {
  const std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.size());
  return held.find("\r\n\r\n") != std::string_view::npos;
}

// Answers `status` itself, through the router's Around middleware, then
// closes the connection.
template <class Stream>
void Connection<Stream>::Refuse(int status, std::shared_ptr<Request> req) {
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
template <class Stream>
void Connection<Stream>::Linger() {
  if (closed_) return;
  beast::error_code ignored;
  Socket().shutdown(tcp::socket::shutdown_send, ignored);
  ArmRead(Clock::now() + kLinger);
  Drain();
}

template <class Stream>
void Connection<Stream>::Drain() {
  if (closed_) return;
  ReadRaw([self = Self()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->Drain();
  });
}

std::shared_ptr<ConnBase> MakeConnection(ServerState& srv, Lane& lane, bool refuse, std::string remote,
                                         tcp::socket sock, ssl::context* tls) {
  if (tls != nullptr) {
    return std::make_shared<TlsConnection>(srv, lane, refuse, std::move(remote), std::move(sock), *tls);
  }
  return std::make_shared<PlainConnection>(srv, lane, refuse, std::move(remote), std::move(sock));
}

// The members the other sources of a connection call, for both kinds of
// connection.
template void PlainConnection::Close();
template void PlainConnection::Arm(Limit&, Clock::time_point);
template void PlainConnection::OnHandlerDone(bool);
template void PlainConnection::StartWatch();
template void PlainConnection::Refuse(int, std::shared_ptr<Request>);
template void PlainConnection::KeepScratch(std::size_t);
template void TlsConnection::Close();
template void TlsConnection::Arm(Limit&, Clock::time_point);
template void TlsConnection::OnHandlerDone(bool);
template void TlsConnection::StartWatch();
template void TlsConnection::Refuse(int, std::shared_ptr<Request>);
template void TlsConnection::KeepScratch(std::size_t);

}  // namespace corvel::net::detail
