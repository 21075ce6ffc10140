// The server side of a TLS connection straight over its TCP socket.
//
// OpenSSL reads and writes the socket itself through a small BIO, with no
// buffers between it and the socket: an idle connection holds its SSL
// object alone, whose record buffers are given back while empty
// (SSL_MODE_RELEASE_BUFFERS on the context). The SSL object is made by
// Begin, once the client's first bytes came (read off the socket by the
// caller), so a connection that sends nothing holds none. The stream
// meets Asio's AsyncReadStream and AsyncWriteStream requirements, for one
// pending read and one pending write at a time, both on the socket's
// executor.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <string>

namespace corvel::net::detail {

// Moves a connected socket to the I/O context `io`: what waited on it
// ends with operation_aborted on its old context. False when it could not
// be moved; the socket is then closed.
bool MoveSocket(boost::asio::ip::tcp::socket& socket, boost::asio::io_context& io);

class TlsStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using error_code = boost::system::error_code;

  TlsStream(socket_type socket, boost::asio::ssl::context& context);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Makes the SSL object; OpenSSL reads `received`, the bytes the client
  // sent so far, before the socket. False when it cannot be made (every
  // operation then fails).
  bool Begin(std::string received);

  // What one SSL call came to: done (with `ec` and `n`), or a wait for
  // the socket before it is tried again.
  enum class wait { none, read, write };
  struct step {
    wait until = wait::none;
    error_code ec;
    std::size_t n = 0;
  };
  // One read into `buffer` without waiting.
  step ReadNow(boost::asio::mutable_buffer buffer);
  // Whether a read can return bytes without the socket: OpenSSL holds some.
  bool Pending() const;
  // One write of `buffers` (as async_write_some gathers it) without
  // waiting. One that waits for the socket is tried again with the same
  // bytes.
  template <class Buffers>
  step WriteNow(const Buffers& buffers) {
    const step r = writeRecords(gather(buffers));
    if (r.until == wait::none) written();
    return r;
  }

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  // Moves the stream to `io` (MoveSocket), with no operation pending.
  bool MoveTo(boost::asio::io_context& io) { return MoveSocket(socket_, io); }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(op<false>{*this, kind::handshake, {}, {}}, token,
                                                               socket_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start(op<true>{*this, kind::read, first(buffers), {}}, token);
  }

  // Writes records while the socket takes them, up to kWriteBytes. When
  // the first buffer is shorter than a record and more follow, they are
  // joined (copied into `joined_`): an answer's head and its body go out as
  // one record and one send, and the events a stream has queued go out as
  // full records in one write, not a short record and a send of each.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const boost::asio::const_buffer b = gather(buffers);
    return start(op<true>{*this, kind::write, {const_cast<void*>(b.data()), b.size()}, {}}, token);
  }

 private:
  enum class kind { handshake, read, write };

  // One operation, tried again each time the socket is ready. Its first
  // try completes through a post when it finishes at once, so that no
  // handler runs inside the call that started it. A handshake completes
  // with an error code alone, reads and writes with a count too.
  template <bool Counted>
  struct op {
    TlsStream& s;
    kind what;
    boost::asio::mutable_buffer buffer;
    step result;
    bool started = false;
    bool finished = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (finished) return complete(self, result.ec, result.n);
      const bool first = !started;
      started = true;
      if (ec) return complete(self, ec, 0);
      result = what == kind::write ? s.writeRecords(buffer) : s.attempt(what, buffer);
      if (result.until == wait::none && what == kind::write) s.written();
      if (result.until == wait::none) {
        if (!first) return complete(self, result.ec, result.n);
        finished = true;
        return boost::asio::post(s.socket_.get_executor(), std::move(self));
      }
      s.socket_.async_wait(result.until == wait::read ? socket_type::wait_read : socket_type::wait_write,
                           std::move(self));
    }

    template <class Self>
    static void complete(Self& self, error_code ec, std::size_t n) {
      if constexpr (Counted) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }
  };

  template <class Token>
  auto start(op<true> o, Token& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(std::move(o), token, socket_);
  }

  // The first buffer of a sequence that is not empty (or an empty one).
  template <class Buffers>
  static auto first(const Buffers& buffers) {
    using buffer = std::conditional_t<boost::asio::is_mutable_buffer_sequence<Buffers>::value,
                                      boost::asio::mutable_buffer, boost::asio::const_buffer>;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      buffer b(*it);
      if (b.size() > 0) return b;
    }
    return buffer();
  }

  // The plaintext of one TLS record at most.
  static constexpr std::size_t kRecordBytes = 16 * 1024;
  // The plaintext one write sends at most.
  static constexpr std::size_t kWriteBytes = 4 * kRecordBytes;
  // What `joined_` keeps between writes; a larger join is given back.
  static constexpr std::size_t kJoinKept = 4 * 1024;

  // The bytes the next write sends: the first buffer, or a write's worth
  // of the sequence joined.
  template <class Buffers>
  boost::asio::const_buffer gather(const Buffers& buffers) {
    const boost::asio::const_buffer head = first(buffers);
    if (head.size() >= kRecordBytes) return head;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    auto it = boost::asio::buffer_sequence_begin(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    auto next = it == end ? end : std::next(it);
    while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
    if (next == end) return head;  // nothing follows it
    joined_.clear();
    for (; it != end && joined_.size() < kWriteBytes; ++it) {
      const boost::asio::const_buffer b(*it);
      joined_.append(static_cast<const char*>(b.data()), std::min(b.size(), kWriteBytes - joined_.size()));
    }
    return {joined_.data(), joined_.size()};
  }
  // A write ended: a large join is given back.
  void written() {
    if (joined_.capacity() > kJoinKept) joined_ = std::string();
  }

  step attempt(kind what, boost::asio::mutable_buffer buffer);
  // Records of `buffer`, one SSL_write each, while the socket takes them,
  // up to kWriteBytes; what went out, or the first record's wait or error.
  step writeRecords(boost::asio::const_buffer buffer);

  struct freeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // The BIO's ends: the bytes received before Begin, then the socket.
  static int bioRead(BIO* b, char* out, int size);
  static int bioWrite(BIO* b, const char* data, int size);

  socket_type socket_;
  SSL_CTX* context_;
  std::unique_ptr<SSL, freeSsl> ssl_;
  std::string received_;
  std::size_t received_at_ = 0;
  // The joined bytes of the pending write (gather); untouched until it ends.
  std::string joined_;
};

}  // namespace corvel::net::detail
