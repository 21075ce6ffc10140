// A DevTools Protocol client: one connection to a browser (the pipe pair
// of a browser this program launched, or a WebSocket to a browser another
// process owns), commands answered by id, flat target sessions, and events
// handed to listeners on the connection's own event thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace corvel::browser {

// What carries a connection's messages: each received message goes to the
// connection on the transport's own thread, in order, and its end is told
// once, on that thread.
class DevToolsTransport {
 public:
  virtual ~DevToolsTransport() = default;
  // Queues a message without waiting; false once the transport has ended.
  virtual bool Send(std::string message) = 0;
  // Ends the transport and joins its thread. Safe to call more than once.
  virtual void Close() = 0;
};

// The transport of a launched browser's pipe pair: messages are NUL-ended
// text, the longest accepted is 256 MiB (a longer one ends the transport).
// The transport owns both descriptors. The callbacks run on its thread and
// must not call Close or destroy it.
std::unique_ptr<DevToolsTransport> NewPipeTransport(int to_browser, int from_browser,
                                                    std::function<void(std::string message)> on_message,
                                                    std::function<void(const std::string& reason)> on_close);

class DevToolsConn {
 public:
  // Receives the events of one session ("" for the browser itself).
  using Listener = std::function<void(const std::string& method, const core::Json& params)>;

  // Connects to the browser's DevTools WebSocket address. No Origin header is
  // sent: the browser refuses any origin other than its own.
  static core::Result<std::shared_ptr<DevToolsConn>> Dial(const std::string& url, std::stop_token stop);
  // Talks to a browser started with --remote-debugging-pipe over the two
  // ends it left to this program: `to_browser` is written (the browser's
  // descriptor 3 reads it), `from_browser` is read (its descriptor 4 writes
  // it). Each message is JSON text ended by a NUL byte. The connection owns
  // both descriptors; it ends when the browser closes its end.
  static std::shared_ptr<DevToolsConn> Pipe(int to_browser, int from_browser);

  ~DevToolsConn();
  DevToolsConn(const DevToolsConn&) = delete;
  DevToolsConn& operator=(const DevToolsConn&) = delete;

  // Sends a command and waits for its answer (the "result" object). A
  // protocol error gives its message; the end of `ctx` its error; a lost
  // connection "DevTools connection closed".
  core::Result<core::Json> Call(const core::Context& ctx, std::string_view method,
                                core::Json params = core::Json::object(), std::string_view session = "");
  // Sends a command whose answer nobody waits for.
  void Post(std::string_view method, core::Json params, std::string_view session = "");

  // Sets (or with an empty function removes) the listener of a session.
  // Events run on the connection's event thread, one at a time, in order.
  // Removing waits for a call of the old listener that is under way (unless
  // it is made from that call), so a listener may point at its owner.
  void Listen(const std::string& session, Listener listener);

  bool Alive() const;
  // Waits until the connection has ended or `timeout` passed; true when it
  // ended.
  bool WaitClosed(std::chrono::milliseconds timeout) const;
  // Waits until the connection has ended (true) or `stop` is requested
  // (false).
  bool WaitClosed(std::stop_token stop) const;
  // Ends the connection and joins its threads. Not from a listener.
  void Close();

 private:
  DevToolsConn() = default;
  void onMessage(std::string message);
  void onClose(const std::string& reason);
  void eventLoop(std::stop_token stop);

  struct Event {
    std::string session;
    std::string method;
    core::Json params;
  };

  std::unique_ptr<DevToolsTransport> transport_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::int64_t nextID_ = 0;
  std::map<std::int64_t, core::Json> answers_;  // answered calls not yet taken
  std::set<std::int64_t> waiting_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Listener>> listeners_;
  std::deque<Event> events_;
  std::string dispatching_;  // the session whose listener runs now
  bool busy_ = false;
  std::condition_variable_any eventsCv_;
  std::jthread events_thread_;
};

// One target reached through a flat session of a connection.
struct Target {
  std::shared_ptr<DevToolsConn> conn;
  std::string targetID;
  std::string sessionID;

  core::Result<core::Json> Call(const core::Context& ctx, std::string_view method,
                                core::Json params = core::Json::object()) const {
    return conn->Call(ctx, method, std::move(params), sessionID);
  }
};

// Remembers the loader identifiers whose main-frame document finished
// loading (the "load" lifecycle event), so that a navigation can wait for
// its own load whatever order the answer and the event arrive in.
class LoadWatch {
 public:
  // Feed with every event of the target's session.
  void Event(const std::string& method, const core::Json& params);
  // Waits until the loader's document has loaded, the frame failed to load
  // it, or `ctx` ends.
  core::Status Wait(const core::Context& ctx, const std::string& loaderID);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> loaded_;
};

// The failure for a browser message of another shape than the protocol
// gives: "malformed DevTools message: <what the JSON library said>".
core::Error MalformedMessage(const std::exception& e);

// Runs `body`, which reads what a browser sent: a member there of an
// unexpected type or shape (the JSON library's type, range and access
// errors) fails the call with MalformedMessage instead of escaping.
template <class F>
auto ReadingBrowser(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const nlohmann::json::exception& e) {
    return core::Unexpected(MalformedMessage(e));
  }
}

// Navigates the target and waits for the document's load: "page load error "
// and the browser's error text when the document request fails.
core::Status NavigateAndWait(const core::Context& ctx, const Target& target, LoadWatch& watch,
                             const std::string& url);

}  // namespace corvel::browser
