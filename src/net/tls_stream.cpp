/*
 * Runs server-side TLS by giving OpenSSL a custom BIO whose data pointer is the stream, and moves
 * sockets between I/O contexts. Begin has to succeed first; until then attempt answers
 * bad_descriptor. Afterwards attempt makes one OpenSSL call, which comes back through bioRead and
 * bioWrite to the socket, and turns the outcome into a step: done, failed, or waiting for the
 * socket. The caller does the waiting and repeats the call, so nothing here blocks on the peer.
 */
#include "net/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace corvel::net::detail {
namespace {

namespace asio = boost::asio;

// OpenSSL flushes its BIO during a handshake and takes 0 for failure. Nothing is buffered here, so
// a flush succeeds at once.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO without the init flag.
  BIO_set_init(b, 1);
  return 1;
}

template <auto Write, auto Read>
const BIO_METHOD* socketMethod() {
  // Made at the first call and kept for the life of the process. A null from BIO_meth_new is kept
  // too, and Begin then fails.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvel socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, Write);
    BIO_meth_set_read(m, Read);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

// The BIO's data is its stream. It reads the bytes received before Begin
// first, then the non-blocking socket; it writes with MSG_NOSIGNAL, so that
// a peer gone away is an error and no signal.
int TlsStream::bioRead(BIO* b, char* out, int size) {
  BIO_clear_retry_flags(b);
  auto& s = *static_cast<TlsStream*>(BIO_get_data(b));
  if (s.received_at_ < s.received_.size()) {
    // With 300 bytes received and 5 asked for, this copies 5 and leaves received_at_ at 5, where
    // the next call goes on.
    const std::size_t n = std::min(s.received_.size() - s.received_at_, static_cast<std::size_t>(size));
    std::memcpy(out, s.received_.data() + s.received_at_, n);
    s.received_at_ += n;
    if (s.received_at_ == s.received_.size()) {
      // A new string gives the memory back, which clear() need not do. With size and position both
      // 0, later reads go to the socket.
      s.received_ = std::string();
      s.received_at_ = 0;
    }
    return static_cast<int>(n);
  }
  ssize_t n;
  do n = ::recv(s.socket_.native_handle(), out, static_cast<std::size_t>(size), 0);
  while (n < 0 && errno == EINTR);
  // The retry flag makes SSL_get_error answer WANT_READ; without it an empty socket would count as
  // a failed call.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int TlsStream::bioWrite(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  auto& s = *static_cast<TlsStream*>(BIO_get_data(b));
  ssize_t n;
  do n = ::send(s.socket_.native_handle(), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n > 0) s.sent_ += static_cast<std::uint64_t>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

bool MoveSocket(asio::ip::tcp::socket& socket, asio::io_context& io) {
  boost::system::error_code ec;
  // Asked before release, since assign needs the protocol and a released socket has no endpoint to
  // tell it.
  const auto local = socket.local_endpoint(ec);
  const int fd = ec ? -1 : socket.release(ec);
  if (ec || fd < 0) {
    socket.close(ec);
    return false;
  }
  asio::ip::tcp::socket moved(io);
  moved.assign(local.protocol(), fd, ec);
  // After a failed assign no socket object owns the descriptor, so it is closed by hand.
  if (ec) {
    ::close(fd);
    return false;
  }
  moved.non_blocking(true, ec);
  socket = std::move(moved);
  return true;
}

TlsStream::TlsStream(socket_type socket, asio::ssl::context& context)
    : socket_(std::move(socket)), context_(context.native_handle()) {
  error_code ec;
  socket_.non_blocking(true, ec);
}

bool TlsStream::Begin(std::string received) {
  if (ssl_ || !socket_.is_open()) return false;
  const BIO_METHOD* method = socketMethod<&TlsStream::bioWrite, &TlsStream::bioRead>();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return false;
  BIO_set_data(bio, this);
  ssl_.reset(SSL_new(context_));
  if (!ssl_) {
    // The SSL object would have taken the BIO over; without one it is still ours to free.
    BIO_free(bio);
    return false;
  }
  // One BIO serves both directions, and SSL_free releases it with the SSL object.
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl_.get());
  received_ = std::move(received);
  received_at_ = 0;
  return true;
}

std::string& TlsStream::Scratch() {
  thread_local std::string joined;
  return joined;
}

TlsStream::step TlsStream::ReadNow(asio::mutable_buffer buffer) { return attempt(kind::read, buffer); }

bool TlsStream::Pending() const { return ssl_ && SSL_has_pending(ssl_.get()) == 1; }

TlsStream::step TlsStream::writeRecords(asio::const_buffer buffer) {
  const auto* data = static_cast<const char*>(buffer.data());
  // A 40 KiB buffer goes out as records of 16, 16 and 8 KiB. If the socket fills after the first,
  // the result is done with n = 16384.
  const std::size_t size = std::min(buffer.size(), kWriteBytes);
  std::size_t done = 0;
  do {
    const step r = attempt(kind::write, {const_cast<char*>(data) + done, size - done});
    // What went out is reported; the rest is tried again with the same
    // bytes, by the next write.
    if (r.until != wait::none || r.ec) return done > 0 ? step{wait::none, {}, done} : r;
    done += r.n;
  } while (done < size);
  return {wait::none, {}, done};
}

TlsStream::step TlsStream::attempt(kind what, asio::mutable_buffer buffer) {
  // A closed socket's descriptor may already be another connection's.
  if (!ssl_ || !socket_.is_open()) return {wait::none, asio::error::bad_descriptor, 0};
  if (what != kind::handshake && buffer.size() == 0) return {};
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
  // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
  // would be taken for this one's failure. errno is cleared for the same reason.
  ERR_clear_error();
  errno = 0;
  int r = 0;
  switch (what) {
    case kind::handshake: r = SSL_do_handshake(ssl_.get()); break;
    case kind::read: r = SSL_read(ssl_.get(), buffer.data(), size); break;
    case kind::write: r = SSL_write(ssl_.get(), buffer.data(), size); break;
  }
  // A finished handshake returns 1, which is no byte count.
  if (r > 0) return {wait::none, {}, what == kind::handshake ? 0 : static_cast<std::size_t>(r)};
  const int err = SSL_get_error(ssl_.get(), r);
  switch (err) {
    case SSL_ERROR_WANT_READ: return {wait::read, {}, 0};
    case SSL_ERROR_WANT_WRITE: return {wait::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN: return {wait::none, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
      if (const int e = errno; e != 0) return {wait::none, error_code(e, boost::system::system_category()), 0};
      return {wait::none, asio::ssl::error::stream_truncated, 0};
    default: {
      const unsigned long code = ERR_get_error();
      if (code == 0) return {wait::none, asio::error::connection_aborted, 0};
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {wait::none, asio::ssl::error::stream_truncated, 0};
      }
      return {wait::none, error_code(static_cast<int>(code), asio::error::get_ssl_category()), 0};
    }
  }
}

}  // namespace corvel::net::detail
