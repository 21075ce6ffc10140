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
#include <cstdint>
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
    return writeRecords(gather(buffers));
  }

  // The bytes written to the socket so far (records and their parts as
  // the socket took them): a client that reads makes it grow.
  std::uint64_t SocketBytes() const { return sent_; }

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  // Moves the stream to `io` (MoveSocket), with no operation pending.
  bool MoveTo(boost::asio::io_context& io) { return MoveSocket(socket_, io); }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    auto shake = [](TlsStream& s) { return s.attempt(kind::handshake, {}); };
    return boost::asio::async_compose<Token, void(error_code)>(op<false, decltype(shake)>{*this, shake, {}}, token,
                                                               socket_);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    auto read = [b = first(buffers)](TlsStream& s) { return s.attempt(kind::read, b); };
    return start(op<true, decltype(read)>{*this, read, {}}, token);
  }

  // Writes records while the socket takes them, up to kWriteBytes. When
  // the first buffer is shorter than a record and more follow, they are
  // joined: an answer's head and its body go out as one record and one
  // send, and the events a stream has queued go out as full records in one
  // write, not a short record and a send of each. The join is made again
  // at every try, in the thread's own scratch (gather), so a write that
  // waits on its client holds no joined copy of its bytes.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto write = [buffers](TlsStream& s) { return s.WriteNow(buffers); };
    return start(op<true, decltype(write)>{*this, write, {}}, token);
  }

 private:
  enum class kind { handshake, read, write };

  // One operation, tried (`attempt`) again each time the socket is ready.
  // Its first try completes through a post when it finishes at once, so
  // that no handler runs inside the call that started it. A handshake
  // completes with an error code alone, reads and writes with a count too.
  template <bool Counted, class Attempt>
  struct op {
    TlsStream& s;
    Attempt attempt;
    step result;
    bool started = false;
    bool finished = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (finished) return complete(self, result.ec, result.n);
      const bool first = !started;
      started = true;
      if (ec) return complete(self, ec, 0);
      result = attempt(s);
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

  template <class Op, class Token>
  auto start(Op o, Token& token) {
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
  // The bytes the next write sends: the first buffer, or a write's worth
  // of the sequence joined in the calling thread's scratch, valid until
  // its next gather. OpenSSL keeps the record a write could not finish
  // and takes the bytes again from wherever they are (a moving write
  // buffer), so the scratch need not outlive the try.
  template <class Buffers>
  static boost::asio::const_buffer gather(const Buffers& buffers) {
    const boost::asio::const_buffer head = first(buffers);
    if (head.size() >= kRecordBytes) return head;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    auto it = boost::asio::buffer_sequence_begin(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    auto next = it == end ? end : std::next(it);
    while (next != end && boost::asio::const_buffer(*next).size() == 0) ++next;
    if (next == end) return head;  // nothing follows it
    std::string& joined = Scratch();
    joined.clear();
    for (; it != end && joined.size() < kWriteBytes; ++it) {
      const boost::asio::const_buffer b(*it);
      joined.append(static_cast<const char*>(b.data()), std::min(b.size(), kWriteBytes - joined.size()));
    }
    return {joined.data(), joined.size()};
  }
  // The calling thread's join buffer, kWriteBytes long once used.
  static std::string& Scratch();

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
  std::uint64_t sent_ = 0;
};

}  // namespace corvel::net::detail
