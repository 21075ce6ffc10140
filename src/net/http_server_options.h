// The limits and TLS set-up of an HTTP(S) server (net/http_server.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvel::net {

struct ServerOptions {
  // Reading a request head (and the TLS handshake), from its first byte.
  std::chrono::milliseconds header_timeout{10'000};
  // Waiting for the next request on a keep-alive connection, and for each
  // read of a body to bring bytes.
  std::chrono::milliseconds idle_timeout{90'000};
  std::size_t max_header_bytes = 32 * 1024;
  std::uint64_t default_max_body_bytes = 2 * 1024 * 1024;
  // PEM text; both empty means plain HTTP. TLS is 1.2 or later.
  std::string cert_pem;
  std::string key_pem;
  // Reading a whole body, from the end of its head.
  std::chrono::milliseconds body_timeout{15 * 60'000};
  // Each write to a client; a client that reads slower is dropped.
  std::chrono::milliseconds write_timeout{30'000};
  // A stream (StreamSource answer) whose client has taken nothing of its
  // pending write for this long is reset once its source has more for it:
  // the client is told to come back instead of being written to.
  std::chrono::milliseconds stream_stall{2'000};
  // Open connections. At the cap, the oldest connection that waits on its
  // client (handshake, request head, or the body of a request no guard
  // named) and was never named by a guard is closed to make room; when
  // none may go, a new one is answered 503 and closed. The cap is lowered
  // to fit the process's descriptor limit at Start, leaving descriptors to
  // the rest of the process.
  std::size_t max_connections = 10'000;
  // Open connections from one client address; at it, the address's oldest
  // such waiting connection makes room, and when none may go a new one is
  // closed at once. Zero means no cap of its own.
  std::size_t max_connections_per_address = 0;
  // Handlers running at once (worker threads); past the cap a request is
  // answered 503.
  std::size_t max_handlers = 1'024;
  // Workers that long-running handlers (RouteOptions::long_running) never
  // take, so short requests are served while streams fill the rest (at
  // most half of max_handlers).
  std::size_t reserved_handlers = 128;
  // Requests in flight (from the head to the end of the answer) per
  // client: per Request::client once a guard named it, otherwise per
  // address (counted once the whole body is in). Past the cap a request is
  // answered 429 and the connection closes.
  std::size_t max_requests_per_client = 64;
  std::size_t max_requests_per_address = 16;
  // Streams (StreamSource answers) per client, counted apart from its
  // requests in flight; past the cap a new one is answered 429.
  std::size_t max_streams_per_client = 256;
  // Threads reading and answering requests; zero picks from the CPU count.
  // As many again write the streams (StreamSource answers).
  std::size_t io_threads = 0;
  // When set, each request's Host value is checked on its head, on the I/O
  // thread (it must not wait): a request without a Host or with several is
  // answered 400, one whose Host it refuses 421, and the connection closes (net/machine_host.h
  // accepts the names and addresses of this machine).
  std::function<bool(std::string_view host)> accept_host = nullptr;
  // Problems no client sees: handler exceptions, accept failures. One
  // line each, without a trailing line feed.
  std::function<void(std::string_view)> on_error = nullptr;
};

}  // namespace corvel::net
