/*
 * Runs a WebSocket connection on one io_context, first on the caller's thread and then on the
 * client's own. Connect chains resolve, TCP connect and upgrade and runs the context until they
 * end; only then does it start the first read and the thread. From there the connection's state
 * belongs to the I/O thread: Send and Close post their work to it, and other threads look at the
 * atomic open flag alone. Every way a running connection ends leads through finish, which reports
 * the first reason and ignores later calls.
 */
#include "net/websocket.h"

#include <fcntl.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

namespace corvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The context is declared before the stream, so it is destroyed after the stream that refers to
// it.
struct WebSocketClient::Impl {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;  // touched on the I/O thread only
  // Beast allows one outstanding write on a stream, so later messages stay in the outbox until
  // this is false again.
  bool writing = false;
  bool ended = false;  // I/O thread only
  std::atomic<bool> open{false};
  MessageCallback on_message;
  CloseCallback on_close;
  std::thread thread;
  std::once_flag closed_once;

  // Closing the socket aborts operations still pending; their handlers call finish again, find
  // ended set and change nothing.
  void finish(const std::string& reason) {
    if (ended) return;
    ended = true;
    open = false;
    outbox.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    if (on_close) on_close(reason);
  }

  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        finish(ec == websocket::error::closed ? std::string("connection closed") : ec.message());
        return;
      }
      std::string message = beast::buffers_to_string(buffer.data());
      // The next read appends to what the buffer holds, so without this each message would begin
      // with the ones before it.
      buffer.consume(buffer.size());
      if (on_message) on_message(std::move(message));
      if (!ended) read();
    });
  }

  void write() {
    if (writing || outbox.empty() || ended) return;
    writing = true;
    // async_write refers to the string's bytes without copying them, so the message stays at the
    // front until its handler runs. Adding to the back of a deque leaves that element in place.
    ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      writing = false;
      if (ec) {
        finish(ec.message());
        return;
      }
      if (!outbox.empty()) outbox.pop_front();
      write();
    });
  }
};

WebSocketClient::WebSocketClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() { Close(); }

std::expected<std::unique_ptr<WebSocketClient>, std::string> WebSocketClient::Connect(std::string_view url,
                                                                                      MessageCallback on_message,
                                                                                      CloseCallback on_close,
                                                                                      const Options& options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid WebSocket URL: " + parsed.error().message());
  if (parsed->scheme() != "ws") return std::unexpected(std::string("only ws:// URLs are supported"));
  std::string host = std::string(parsed->encoded_host());
  // The resolver wants an IPv6 address bare: "[::1]" becomes "::1" here, while host_header keeps
  // the brackets, as in "[::1]:80".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string("80");
  std::string target = std::string(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  std::string host_header = std::string(parsed->encoded_host()) + ":" + port;

  auto impl = std::make_unique<Impl>();
  impl->on_message = std::move(on_message);
  impl->on_close = std::move(on_close);
  impl->ws.read_message_max(options.max_message);

  // The connection and the upgrade run on this thread, bounded by the
  // stream's expiry and the stop token.
  std::optional<std::string> failure;
  bool done = false;
  tcp::resolver resolver(impl->ioc);
  auto& stream = beast::get_lowest_layer(impl->ws);
  // Set once and not renewed, so the TCP connect and the upgrade share one limit.
  stream.expires_after(options.connect_timeout);
  std::optional<std::stop_callback<std::function<void()>>> stopper;
  Impl* raw = impl.get();
  resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) {
      failure = ec.message();
      done = true;
      return;
    }
    stream.async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
      if (ec) {
        failure = ec == beast::error::timeout ? std::string("connect timeout") : ec.message();
        done = true;
        return;
      }
      // The library opens the socket without close-on-exec: no child
      // started from here on inherits it.
      ::fcntl(stream.socket().native_handle(), F_SETFD, FD_CLOEXEC);
      raw->ws.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "corvel");
        if (!origin.empty()) req.set(beast::http::field::origin, origin);
      }));
      raw->ws.async_handshake(host_header, target, [&](beast::error_code ec) {
        if (ec) failure = ec == beast::error::timeout ? std::string("handshake timeout") : ec.message();
        done = true;
      });
    });
  });
  if (options.stop.stop_possible()) {
    // The callback runs on the thread that requests the stop, so it only posts. The socket is
    // closed by the thread running the context, and the pending step fails.
    stopper.emplace(options.stop, [raw] {
      asio::post(raw->ioc, [raw] {
        beast::error_code ignored;
        beast::get_lowest_layer(raw->ws).socket().close(ignored);
      });
    });
  }
  // Returns when the chain has no step left, so the handlers may use this function's locals by
  // reference.
  impl->ioc.run();
  // Waits for a callback already running on another thread; a later stop no longer touches the
  // connection.
  stopper.reset();
  if (!done) failure = "connection did not complete";
  // Checked last, so a stop replaces the error that closing the socket caused.
  if (options.stop.stop_requested()) failure = "canceled";
  if (failure) return std::unexpected(*failure);

  stream.expires_never();
  impl->open = true;
  // A context that ran out of work is stopped, and run would return at once without this.
  impl->ioc.restart();
  impl->read();
  impl->thread = std::thread([raw] {
    // Keeps run going after the connection has ended, so that Close can still post to this thread;
    // ioc.stop ends it.
    auto guard = asio::make_work_guard(raw->ioc);
    raw->ioc.run();
  });
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

bool WebSocketClient::Send(std::string message) {
  // The flag can change before the posted work runs, so ended is tested again there. True means
  // queued, not delivered.
  if (!impl_ || !impl_->open) return false;
  Impl* raw = impl_.get();
  asio::post(raw->ioc, [raw, message = std::move(message)]() mutable {
    if (raw->ended) return;
    raw->outbox.push_back(std::move(message));
    raw->write();
  });
  return true;
}

bool WebSocketClient::Open() const { return impl_ && impl_->open; }

void WebSocketClient::Close() {
  if (!impl_) return;
  Impl* raw = impl_.get();
  // Simultaneous callers wait here until the thread is joined, and the destructor after an
  // explicit Close does nothing.
  std::call_once(raw->closed_once, [raw] {
    if (raw->thread.joinable()) {
      asio::post(raw->ioc, [raw] {
        if (raw->ended || raw->writing) {
          raw->finish("connection closed");
          raw->ioc.stop();
          return;
        }
        // A polite close, bounded by one second; the socket goes either way.
        beast::get_lowest_layer(raw->ws).expires_after(std::chrono::seconds(1));
        // The pending read may end first and give its own reason; finish then does nothing here,
        // but the context is still stopped.
        raw->ws.async_close(websocket::close_code::normal, [raw](beast::error_code) {
          raw->finish("connection closed");
          raw->ioc.stop();
        });
      });
      raw->thread.join();
    }
    raw->open = false;
  });
}

}  // namespace corvel::net
