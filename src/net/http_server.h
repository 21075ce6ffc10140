// HTTP(S) server over Boost.Beast with a method-and-pattern router.
//
// One thread serves one connection, so handlers may block (streams, long
// waits) the way they would in Go. Heavy Beast headers stay in the .cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"  // Headers

namespace corvel::net {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path
  std::string query;   // raw query, without '?'
  Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port"
  bool tls = false;
  // Requested when the client goes away or the server is forced down.
  std::stop_token stop;

  // The value the route pattern bound to {name} (decoded), or "".
  std::string PathValue(std::string_view name) const;
  // The first value of the query parameter (decoded), or "".
  std::string QueryValue(std::string_view name) const;

  std::vector<std::pair<std::string, std::string>> path_values;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status went out have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers (at most once; later calls are
  // ignored). Write sends 200 first when it was not called.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes. Without Content-Length the body is chunked, unless
  // the handler returns before writing more than a few KiB and without
  // Flush (then Content-Length is set for it). A set Content-Length bounds
  // the body: bytes past it are dropped and Write returns false. Returns
  // false once the client is gone or the request's stop was requested.
  virtual bool Write(std::string_view data) = 0;
  // Pushes buffered bytes to the client now (streams).
  virtual bool Flush() = 0;
  virtual bool HeaderWritten() const = 0;
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

struct RouteOptions {
  // Largest body read before the handler runs; larger bodies get 413.
  // Zero takes the server's default.
  std::uint64_t max_body_bytes = 0;
};

// Patterns are "METHOD /path/{name}/..." or "/path" (any method); a final
// "{name...}" takes the rest of the path, a final slash serves the whole
// subtree and "{$}" matches only the path ending in that slash. A GET
// pattern also serves HEAD. Literal segments beat parameters, parameters
// beat the rest of a path. A path that matches no pattern gets 404 ("404
// page not found", plain text); one that matches a pattern of another
// method gets 405 with Allow. A path with "." or ".." elements or repeated
// slashes is redirected (301) to its clean form. A malformed or repeated
// pattern is a programming error and aborts.
class Router {
 public:
  void Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Runs around every matched handler (guards, common headers).
  void Use(std::function<void(ResponseWriter&, Request&, const Handler& next)> middleware);
  // Runs around routing itself, so it also sees the router's own 404, 405
  // and redirect answers (headers every answer carries).
  void Around(std::function<void(ResponseWriter&, Request&, const Handler& next)> middleware);
  // Finds the route; fills r.path_values. Used by the server.
  void Serve(ResponseWriter& w, Request& r) const;
  // The body cap for a request before it is read (0: server default).
  std::uint64_t BodyLimitFor(std::string_view method, std::string_view path) const;

  struct Route;

 private:
  const Route* Find(std::string_view method, std::string_view raw_path,
                    std::vector<std::string>* allowed) const;
  void Dispatch(ResponseWriter& w, Request& r) const;

  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::function<void(ResponseWriter&, Request&, const Handler&)>> middleware_;
  std::vector<std::function<void(ResponseWriter&, Request&, const Handler&)>> around_;
};

struct ServerOptions {
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds idle_timeout{90'000};
  std::size_t max_header_bytes = 32 * 1024;
  std::uint64_t default_max_body_bytes = 2 * 1024 * 1024;
  // PEM text; both empty means plain HTTP. TLS is 1.2 or later.
  std::string cert_pem;
  std::string key_pem;
};

class Server {
 public:
  Server(Router router, ServerOptions options);
  ~Server();  // forces the server down if it still runs
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port" (":47101" is every address; port 0 picks a free one)
  // and starts accepting on a thread of its own.
  std::expected<void, std::string> Start(std::string_view listen_address);
  // The bound address, as "host:port".
  std::string Address() const;
  int Port() const;

  // Stops accepting, lets running handlers finish until the deadline, then
  // closes what is left (their stop tokens are requested). True when
  // everything finished before the deadline.
  bool Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Server-sent events on a response: sets the headers, then frames events.
class EventStream {
 public:
  explicit EventStream(ResponseWriter& w);
  // "event: <event>\n" (when not empty), "data: <line>\n" per line, "\n".
  bool Send(std::string_view event, std::string_view data);
  // ": <text>\n\n"
  bool Comment(std::string_view text);

 private:
  ResponseWriter& w_;
};

}  // namespace corvel::net
