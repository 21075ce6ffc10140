// HTTP(S) server over Boost.Asio and Beast with a method-and-pattern router.
//
// Connections are served asynchronously by a small pool of I/O threads;
// reading a request head, reading its body and every write have time
// limits. Handlers run on worker threads (a pool that grows on demand up
// to a cap), so they may block (long waits on other programs); an idle
// keep-alive connection holds no thread, and neither does a stream a
// handler handed over as a StreamSource. Heavy Beast headers stay in the
// .cpp. The router and what a handler sees are in net/router.h, the
// server's limits in net/http_server_options.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http_server_options.h"
#include "net/router.h"

namespace corvel::net {

// What Start's error says after the port when another socket holds it.
inline constexpr std::string_view kPortInUse = " is already in use by another program";

class Server {
 public:
  Server(Router router, ServerOptions options);
  ~Server();  // forces the server down if it still runs
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (":47101" is every address; port 0 picks a free one)
  // and starts accepting on a thread of its own. `before_serving`, when
  // given, runs once the port is bound (Address and Port answer) and before
  // the first connection is accepted; when it fails, the port is closed and
  // Start fails with its text.
  std::expected<void, std::string> Start(
      std::string_view listen_address,
      const std::function<std::expected<void, std::string>()>& before_serving = nullptr);
  // The bound address, as "host:port".
  std::string Address() const;
  int Port() const;

  // Stops accepting, lets running handlers finish until the deadline, then
  // closes what is left (their stop tokens are requested). True when
  // everything finished before the deadline.
  bool Shutdown(std::chrono::milliseconds deadline);

  // Ends every request of `client` (Request::client, as a guard set it)
  // that is in flight: its connection closes and its stop is requested.
  void Disconnect(std::string_view client);

  // What runs now, for tests and diagnostics.
  struct Counts {
    std::size_t connections = 0;
    std::size_t handler_threads = 0;
    std::size_t long_handlers = 0;  // long-running handlers running
    std::size_t streams = 0;        // StreamSources being served
    std::size_t io_threads = 0;     // threads reading and answering requests, once started
    // Connections that wait on their clients (a handshake, a request head,
    // the body of a request no guard named): those a cap may close. A
    // connection waits again once the server has finished with its last
    // request, which may be a moment after its client has the answer.
    std::size_t waiting = 0;
  };
  Counts Current() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel::net
