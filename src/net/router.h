// The router and what a handler sees of a request: the request, its body
// read on demand, the writer of the answer, a stream that serves the rest
// of a long answer without a thread, and server-sent events on an answer.
// The server (net/http_server.h) serves a Router; the definitions are in
// router.cpp, and those of the shared stream bytes in http_server_stream.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"  // Headers

namespace corvel::net {

// Why a request body could not be read.
struct BodyError {
  enum class Kind { TooLarge, TimedOut, Broken };
  Kind kind = Kind::Broken;
  std::string message;
};

// The unread body of a request, read on demand (set by the server).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `size` bytes; 0 at the end of the body. Waits at most for
  // the server's body time limits.
  virtual std::expected<std::size_t, BodyError> Read(char* out, std::size_t size) = 0;
  // Caps the body: reading past `max_bytes` fails with TooLarge. Zero
  // takes the server's default cap. Returns the cap in force.
  virtual std::uint64_t Limit(std::uint64_t max_bytes) = 0;
  // The declared Content-Length, when the client sent one.
  virtual std::optional<std::uint64_t> DeclaredLength() const = 0;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded path
  std::string query;   // raw query, without '?'
  Headers headers;
  // The whole body, read after the route's guard passed (not for routes
  // with stream_body, whose handlers read it with ReadBody).
  std::string body;
  // The body was longer than the route's cap (OverLimit::Cut): `body`
  // holds its first bytes and the connection closes after the answer.
  bool body_cut = false;
  std::string remote_addr;  // "ip:port"
  // Who sent the request, when a route's guard knows it (a paired device):
  // requests in flight are capped per client, and Server::Disconnect ends
  // a client's requests. Empty: the client is the request's address.
  std::string client;
  bool tls = false;
  // Requested when the client goes away or the server is forced down.
  std::stop_token stop;

  // The value the route pattern bound to {name} (decoded), or "".
  std::string PathValue(std::string_view name) const;
  // The first value of the query parameter (decoded), or "".
  std::string QueryValue(std::string_view name) const;

  // Reads the next bytes of a streamed body into `out`; 0 at its end.
  // Fails when the client is too slow (the server's time limits), goes
  // away, or sends more than the route's cap.
  std::expected<std::size_t, BodyError> ReadBody(char* out, std::size_t size);

  std::vector<std::pair<std::string, std::string>> path_values;
  // Where the unread body comes from; null when `body` is complete.
  BodySource* body_source = nullptr;
  std::size_t body_read_ = 0;  // ReadBody's position in a whole `body`
};

// Bytes of a streamed answer that many streams send alike (an event every
// subscriber gets): framed once as one chunk of a chunked body, shared
// read-only by every stream that sends it and held by each until its write
// is done.
class SharedBytes {
 public:
  // Room for the chunk's size line ("<hex>\r\n") before the bytes.
  static constexpr std::size_t kRoom = 18;
  explicit SharedBytes(std::string_view body);
  // The bytes that follow the first `room` bytes of `buf` (at least
  // kRoom, left for the size line), taken without copying them.
  SharedBytes(std::string buf, std::size_t room);
  // The bytes themselves.
  std::string_view Body() const { return std::string_view(framed_).substr(room_, size_); }
  // The bytes as one chunk: "<size in hex>\r\n", the bytes, "\r\n";
  // empty when there are none (an empty chunk would end the body).
  std::string_view Chunk() const {
    return size_ == 0 ? std::string_view() : std::string_view(framed_).substr(start_);
  }

 private:
  std::string framed_;
  std::size_t room_ = 0;   // where the bytes start
  std::size_t start_ = 0;  // where the size line starts
  std::size_t size_ = 0;
};
using SharedPiece = std::shared_ptr<const SharedBytes>;

// The rest of an answer that lasts long (event streams, frame streams),
// served by the connection after its handler returned: while it waits for
// news no thread waits with it. The server calls a source's methods one at
// a time, on its I/O threads, where nothing may block.
class StreamSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~StreamSource() = default;
  // Called once, before the first Pull, with a function that has Pull
  // called again soon. `wake` may be called from any thread, at any time,
  // also after the stream ended (it then does nothing); it never blocks.
  virtual void Start(std::function<void()> wake) = 0;
  // Appends the body bytes to send now to `out` (it may stay empty) and may
  // set `next` to a time Pull runs again without a wake (a ping). Returns
  // false when the stream ends after `out`.
  virtual bool Pull(std::string& out, Clock::time_point& next) = 0;
  // Pull for the server's own connections: the bytes to send now as
  // pieces, appended to `out`, which a source whose bytes are shared with
  // other streams hands over without copying them. By default, Pull's
  // bytes as one piece.
  virtual bool PullShared(std::vector<SharedPiece>& out, Clock::time_point& next);
  // Whether the source gave up on its client (it fell too far behind):
  // asked from any thread, after a wake, while the connection waits on a
  // write the client does not take; the connection then closes without
  // waiting for that write. It must not block.
  virtual bool Abandoned() const { return false; }
  // Whether the connection is reset when its client has taken nothing of
  // a pending write for the server's stall time (ServerOptions::
  // stream_stall). A source that keeps only its newest news for a client
  // that does not read (a screen's frames) costs nothing while it waits
  // and says no: its client is then dropped only by the write time limit.
  virtual bool ResetWhenStalled() const { return true; }
  // The stream ended: its own end, the client leaving, a write that failed
  // or took longer than the write time limit, Server::Disconnect or the
  // server stopping. Called once; Start may not have been called.
  virtual void Stop() = 0;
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
  // Writes `body` as the whole body of the answer, with its size as the
  // Content-Length: a quick route's answer goes to the client from the
  // shared bytes themselves, without a copy. Any other answer (and a body
  // begun by Write) gets the bytes as Write would.
  virtual bool WriteShared(SharedPiece body);
  // Pushes buffered bytes to the client now (streams).
  virtual bool Flush() = 0;
  virtual bool HeaderWritten() const = 0;
  // Hands the rest of the body to `source`; the handler returns right
  // after. The server's connections serve it without a thread; this
  // default serves it on the calling thread until it ends or a write
  // fails.
  virtual void Stream(std::shared_ptr<StreamSource> source);
};

using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// Runs on the request head, before any body byte is read. Returns true to
// go on; false when it answered the request itself (a refusal).
using Guard = std::function<bool(ResponseWriter& w, Request& r)>;

// What a body longer than its route's cap gets.
enum class OverLimit {
  Refuse,  // 413 from the router; the handler does not run
  Cut,     // the handler runs with the first bytes and body_cut set
};

struct RouteOptions {
  // Largest body read before the handler runs. Zero takes the server's
  // default; for streamed bodies zero means no cap.
  std::uint64_t max_body_bytes = 0;
  // Checked on the head, before the body is read; a refused request's body
  // is never read and the connection closes after the answer.
  Guard guard = nullptr;
  // The handler reads the body itself (Request::ReadBody, BodyStream)
  // instead of finding it whole in Request::body.
  bool stream_body = false;
  OverLimit over_limit = OverLimit::Refuse;
  // Reading the whole body, from the end of its head; zero takes the
  // server's body_timeout. A shorter one suits routes anyone may call.
  std::chrono::milliseconds body_timeout{0};
  // The handler waits long (streams, waits on other programs): such
  // handlers never take the workers the server keeps for short requests.
  // Routes with stream_body count as long-running.
  bool long_running = false;
  // The handler never waits (no I/O, no waits on other threads, only short
  // locks): a request without a body runs it on the I/O thread that read
  // the head, without a worker, and its answer is written from memory.
  bool quick = false;
  // Quick while this answers true, asked on the I/O thread when a request's
  // head is in (it must answer at once): for a handler that answers from a
  // published value while it is current and makes a new one otherwise.
  std::function<bool()> quick_when = nullptr;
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
  struct Route;

  void Handle(std::string_view pattern, Handler handler, RouteOptions options = {});
  // Runs around every matched handler (guards, common headers).
  void Use(std::function<void(ResponseWriter&, Request&, const Handler& next)> middleware);
  // Runs around routing itself, so it also sees the router's own 404, 405
  // and redirect answers (headers every answer carries).
  void Around(std::function<void(ResponseWriter&, Request&, const Handler& next)> middleware);
  // Finds the route; fills r.path_values, runs the route's guard, reads
  // the body (unless streamed), then the middleware and the handler.
  void Serve(ResponseWriter& w, Request& r) const;
  // Serve in two steps, for a server that reads whole bodies itself in
  // between. Admit runs the Around middleware (what it does after `next`
  // returns happens before the handler runs), routing and the guard on
  // the head; it returns the route to run, or null when it answered. Run
  // runs the middleware and the handler.
  const Route* Admit(ResponseWriter& w, Request& r) const;
  void Run(const Route* route, ResponseWriter& w, Request& r) const;
  static const RouteOptions& OptionsOf(const Route* route);
  // Whether the route that serves `method` on `raw_path` is quick.
  bool Quick(std::string_view method, std::string_view raw_path) const;
  // The answer to a body longer than a route's cap (OverLimit::Refuse).
  static void TooLarge(ResponseWriter& w);
  // Answers `status` with a short plain text through the Around
  // middleware, so answers the server gives itself (413, 431, 500, 503)
  // carry the headers every answer carries.
  void Refuse(ResponseWriter& w, Request& r, int status) const;

 private:
  const Route* Find(std::string_view method, std::string_view raw_path,
                    std::vector<std::string>* allowed) const;
  const Route* Match(ResponseWriter& w, Request& r) const;
  bool ReadWholeBody(ResponseWriter& w, Request& r, const RouteOptions& options) const;

  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::function<void(ResponseWriter&, Request&, const Handler&)>> middleware_;
  std::vector<std::function<void(ResponseWriter&, Request&, const Handler&)>> around_;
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
