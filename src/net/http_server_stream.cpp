// Answers a handler handed to a StreamSource: served on the connection's
// I/O thread, one write at a time, whenever the source wakes it.
#include "net/http_server_connection.h"

namespace corvel::net::detail {

// On the I/O thread: the handler returned with a StreamSource; the head goes
// out, then whatever the source has, whenever it wakes the connection.
template <class Stream>
void Connection<Stream>::StartStream(std::shared_ptr<Handling> h, std::string head) {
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
template <class Stream>
void Connection<Stream>::Wake() {
  if (wake_posted_.exchange(true)) return;
  asio::post(io_, [self = Self()] {
    self->wake_posted_.store(false);
    self->Pump();
  });
}

// On the I/O thread: sends what the source has now; one write at a time.
template <class Stream>
void Connection<Stream>::Pump() {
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

template <class Stream>
void Connection<Stream>::StreamWrite(std::string bytes) {
  std::vector<std::string> parts;
  parts.push_back(std::move(bytes));
  StreamWrite(std::move(parts));
}

template <class Stream>
void Connection<Stream>::StreamWrite(std::vector<std::string> parts) {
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
template <class Stream>
void Connection<Stream>::EndStream() {
  StopStream();
  OnHandlerDone(false);
}

// Whatever ended it, the source stops once and the request no longer
// counts against its client.
template <class Stream>
void Connection<Stream>::StopStream() {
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

// The members the other sources of a connection call, for both kinds of
// connection.
template void PlainConnection::StartStream(std::shared_ptr<Handling>, std::string);
template void PlainConnection::StopStream();
template void TlsConnection::StartStream(std::shared_ptr<Handling>, std::string);
template void TlsConnection::StopStream();

}  // namespace corvel::net::detail
