// A request's way through the router: the guard and the client's caps on
// the head, then the handler on a worker (or on the I/O thread, for a quick
// route), then the answer finished or handed to a stream.
#include <array>

#include "net/http_server_connection.h"

namespace corvel::net::detail {
namespace {

// What the exception being handled says, for the log.
std::string FailureText() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Runs on a worker: the Around middleware, routing and the guard, then
// the client's cap. The handler follows on this worker when the body is
// streamed or already read; otherwise the I/O thread reads the body first.
template <class Stream>
void Connection<Stream>::AdmitOnWorker(std::shared_ptr<Handling> h) {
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
  } catch (...) {
    failure = FailureText();
  }
  if (!go_on) return Complete(h, failure);
  const RouteOptions& options = Router::OptionsOf(h->route);
  if (options.body_timeout.count() > 0) {
    ex.body_deadline = std::min(ex.body_deadline, ex.head_done + options.body_timeout);
  }
  if (!options.stream_body && !ex.body_done.load()) {
    req.body_source = nullptr;
    Post([self = Self(), h] { self->ReadWhole(h); });
    return;
  }
  HandleOnWorker(h);
}

// On the I/O thread, for a route whose handler never waits and a request
// without a body to read: routing, the guard, the caps and the handler
// run here, without a worker, and the answer kept in memory is written.
template <class Stream>
void Connection<Stream>::HandleHere(std::shared_ptr<Handling> h) {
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
  } catch (...) {
    failure = FailureText();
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
  // A shared body goes out from its own bytes, after the head.
  SharedPiece body = writer.TakeSharedBody();
  h.reset();
  if (answer->empty()) return OnHandlerDone(false);
  const std::string_view tail = body ? body->Body() : std::string_view();
  // What the socket takes at once goes out here; the rest is written with
  // the write time limit.
  std::size_t sent = 0;
  if (WriteNow(*answer, tail, sent)) return Close();
  if (sent == answer->size() + tail.size()) {
    // A request the client sent behind this one is read in a turn of its
    // own, not inside this call.
    if (buf_.size() == 0) return OnHandlerDone(keep);
    asio::post(io_, [self = Self(), keep] { self->OnHandlerDone(keep); });
    return;
  }
  ArmWrite();
  auto done = asio::bind_executor(io_, [self = Self(), answer, body, keep](beast::error_code ec, std::size_t) {
    self->DisarmWrite();
    if (ec) return self->Close();
    self->OnHandlerDone(keep);
  });
  asio::async_write(stream_, Rest(*answer, tail, sent), std::move(done));
}

// The head and body of an answer from byte `sent` on.
template <class Stream>
std::array<asio::const_buffer, 2> Connection<Stream>::Rest(std::string_view head, std::string_view body,
                                                           std::size_t sent) {
  if (sent < head.size()) return {asio::buffer(head.substr(sent)), asio::buffer(body)};
  return {asio::const_buffer(), asio::buffer(body.substr(sent - head.size()))};
}

// Writes what the socket takes of the head and body now, without waiting,
// and counts it in `sent`; true when the connection failed.
template <class Stream>
bool Connection<Stream>::WriteNow(std::string_view head, std::string_view body, std::size_t& sent) {
  while (sent < head.size() + body.size()) {
    beast::error_code ec;
    std::size_t n = 0;
    if constexpr (kTls) {
      const auto r = stream_.WriteNow(Rest(head, body, sent));
      if (r.until != TlsStream::wait::none) return false;
      ec = r.ec;
      n = r.n;
    } else {
      n = stream_.write_some(Rest(head, body, sent), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
    }
    if (ec) return true;
    sent += n;
  }
  return false;
}

// Counts the request against its client: the device its guard named, or
// its address. Answers 429 itself past the cap. A request no guard named
// counts once its whole body is in: a client slow to send it holds no
// worker, and does not keep others of its address out meanwhile.
template <class Stream>
bool Connection<Stream>::Enter(Handling& h) {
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
template <class Stream>
void Connection<Stream>::HandleOnWorker(std::shared_ptr<Handling> h) {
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
  } catch (...) {
    failure = FailureText();
  }
  Complete(h, failure);
}

// Runs on a worker: finishes the answer and hands the connection back.
template <class Stream>
void Connection<Stream>::Complete(const std::shared_ptr<Handling>& h, const std::string& failure) {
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
      Post([self = Self()] { self->OnHandlerDone(false); });
      return;
    }
    std::string head;
    try {
      head = writer.BeginStream();
    } catch (...) {
      source->Stop();
      Leave(*h);
      Post([self = Self()] { self->OnHandlerDone(false); });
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
    Post([self = Self(), h, head = std::move(head)]() mutable {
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
  Post([self = Self(), keep] { self->OnHandlerDone(keep); });
}

// The request no longer counts against its client or the long-running
// share.
template <class Stream>
void Connection<Stream>::Leave(Handling& h) {
  h.slot.Release();
  if (h.long_slot) {
    h.long_slot = false;
    srv_.long_handlers.fetch_sub(1);
  }
  std::lock_guard lock(srv_.clients_mu);
  client_.clear();
}

// The members the other sources of a connection call, for both kinds of
// connection.
template void PlainConnection::AdmitOnWorker(std::shared_ptr<Handling>);
template void PlainConnection::HandleHere(std::shared_ptr<Handling>);
template void PlainConnection::HandleOnWorker(std::shared_ptr<Handling>);
template void PlainConnection::Leave(Handling&);
template void TlsConnection::AdmitOnWorker(std::shared_ptr<Handling>);
template void TlsConnection::HandleHere(std::shared_ptr<Handling>);
template void TlsConnection::HandleOnWorker(std::shared_ptr<Handling>);
template void TlsConnection::Leave(Handling&);

}  // namespace corvel::net::detail
