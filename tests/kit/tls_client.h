// A raw TLS client for tests of our servers: what it sends goes out as
// written, from a source address of its own; every wait is bounded.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace corvel::testkit {

class TlsClient {
  using tcp = boost::asio::ip::tcp;

 public:
  TlsClient(const std::string& server, const std::string& from) : stream_(ioc_, tls_) {
    tls_.set_verify_mode(boost::asio::ssl::verify_none);  // the server's own certificate on loopback
    const auto colon = server.rfind(':');
    const tcp::endpoint to(boost::asio::ip::make_address(server.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(server.substr(colon + 1))));
    auto& sock = stream_.next_layer();
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    sock.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0), ec);
    sock.connect(to, ec);
    if (!ec) {
      ok_ = Within(std::chrono::seconds(10),
                   [&](auto done) { stream_.async_handshake(boost::asio::ssl::stream_base::client, done); });
    }
  }

  bool ok() const { return ok_; }
  // Everything read so far.
  const std::string& Received() const { return got_; }

  bool Send(std::string_view bytes) {
    return ok_ && Within(std::chrono::seconds(10), [&](auto done) {
             boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                                      [done](boost::system::error_code e, std::size_t) { done(e); });
           });
  }

  // What came until `marker` showed up; "" when the connection ended or
  // nothing more came within `limit` first.
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got_.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0) || !ReadSome(left)) return "";
    }
    return got_;
  }

  // True when the server closed the connection within `limit`.
  bool Closed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (!ReadSome(left)) return ended_;
    }
    return false;
  }

 private:
  bool ReadSome(std::chrono::milliseconds limit) {
    char buf[4096];
    std::size_t n = 0;
    bool read = Within(limit, [&](auto done) {
      stream_.async_read_some(boost::asio::buffer(buf), [&n, done](boost::system::error_code e, std::size_t got) {
        n = got;
        done(e);
      });
    });
    got_.append(buf, n);
    return read;
  }

  // Runs one operation for at most `limit`; true when it succeeded.
  template <class Start>
  bool Within(std::chrono::milliseconds limit, Start start) {
    bool done = false;
    boost::system::error_code result;
    ioc_.restart();
    start([&](boost::system::error_code e) {
      done = true;
      result = e;
    });
    ioc_.run_for(limit);
    if (!done) {
      boost::system::error_code ignored;
      stream_.next_layer().cancel(ignored);
      ioc_.restart();
      ioc_.run();
      return false;
    }
    if (result) ended_ = true;
    return !result;
  }

  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_client};
  boost::asio::ssl::stream<tcp::socket> stream_;
  bool ok_ = false;
  bool ended_ = false;
  std::string got_;
};

}  // namespace corvel::testkit
