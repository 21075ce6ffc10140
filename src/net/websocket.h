// WebSocket client over Boost.Beast: text messages, one I/O thread.
//
// Connect opens the connection (TCP, then the HTTP upgrade) within a time
// limit. Afterwards every received message goes to the message callback on
// the client's own thread, in order; Send queues a message without waiting.
// When the connection ends (peer closed it, network failure, or Close), the
// close callback runs once on that thread with the reason. The client's
// destructor closes it and joins its thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvel::net {

class WebSocketClient {
 public:
  using MessageCallback = std::function<void(std::string message)>;
  using CloseCallback = std::function<void(const std::string& reason)>;

  struct Options {
    // Longest message accepted; a larger one ends the connection.
    std::size_t max_message = 256 * 1024 * 1024;
    // Time for TCP connect plus the upgrade handshake.
    std::chrono::milliseconds connect_timeout{10000};
    // Sent as the Origin header when not empty; none is sent otherwise.
    std::string origin;
    std::stop_token stop;
  };

  // Connects to a ws:// URL (host, port and path). The callbacks run on the
  // client's thread and must not call Close or destroy the client.
  static std::expected<std::unique_ptr<WebSocketClient>, std::string> Connect(std::string_view url,
                                                                              MessageCallback on_message,
                                                                              CloseCallback on_close,
                                                                              const Options& options);

  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Queues a text message; false once the connection has ended.
  bool Send(std::string message);
  // Sends a close frame (waiting at most 1 s for the peer), ends the
  // connection and joins the thread. Safe to call more than once.
  void Close();
  bool Open() const;

 private:
  struct Impl;
  explicit WebSocketClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::net
