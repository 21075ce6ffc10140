/*
 * Carries DevTools calls and events over a WebSocket or a pair of pipe descriptors, and uses them
 * to load a page and wait for it. Call registers an id, sends the message and sleeps until
 * onMessage stores the answer under that id or the connection closes. Messages without an integer
 * id are queued as events, and one event thread hands them to the listener of their session. The
 * queue, listeners, answers and closed flag are shared under mu_; cv_ wakes callers and closers,
 * eventsCv_ the event thread. NavigateAndWait ties the two paths together: the reply names a
 * loader, and LoadWatch reports its load event.
 */
#include "browser/devtools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "net/websocket.h"
#include "platform/devlog.h"

namespace corvel::browser {

namespace {

const char kClosed[] = "DevTools connection closed";

class WebSocketTransport final : public DevToolsTransport {
 public:
  explicit WebSocketTransport(std::unique_ptr<net::WebSocketClient> ws) : ws_(std::move(ws)) {}
  bool Send(std::string message) override { return ws_->Send(std::move(message)); }
  void Close() override { ws_->Close(); }

 private:
  std::unique_ptr<net::WebSocketClient> ws_;
};

}  // namespace

// The callbacks and the event thread hold a plain pointer. A shared one kept by the thread would
// hold the connection alive from within, and its destructor, which ends that thread, would not
// run.
core::Result<std::shared_ptr<DevToolsConn>> DevToolsConn::Dial(const std::string& url, std::stop_token stop) {
  std::shared_ptr<DevToolsConn> conn(new DevToolsConn());
  DevToolsConn* raw = conn.get();
  net::WebSocketClient::Options opts;
  opts.stop = stop;
  opts.connect_timeout = std::chrono::seconds(10);
  auto ws = net::WebSocketClient::Connect(
      url, [raw](std::string m) { raw->onMessage(std::move(m)); }, [raw](const std::string& r) { raw->onClose(r); },
      opts);
  if (!ws) return core::Failure("DevTools connection failed: " + ws.error());
  conn->transport_ = std::make_unique<WebSocketTransport>(std::move(*ws));
  conn->events_thread_ = std::jthread([raw](std::stop_token st) { raw->eventLoop(st); });
  return conn;
}

std::shared_ptr<DevToolsConn> DevToolsConn::Pipe(int to_browser, int from_browser) {
  std::shared_ptr<DevToolsConn> conn(new DevToolsConn());
  DevToolsConn* raw = conn.get();
  // The event thread runs before the transport, which may hand it events
  // at once.
  conn->events_thread_ = std::jthread([raw](std::stop_token st) { raw->eventLoop(st); });
  conn->transport_ = NewPipeTransport(
      to_browser, from_browser, [raw](std::string m) { raw->onMessage(std::move(m)); },
      [raw](const std::string& r) { raw->onClose(r); });
  return conn;
}

DevToolsConn::~DevToolsConn() { Close(); }

// Marks the connection closed under the lock before waking the waiters, so pending calls see it
// and return. The event thread is then stopped and joined, except when Close runs on that very
// thread, which cannot join itself.
void DevToolsConn::Close() {
  if (transport_) transport_->Close();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (events_thread_.joinable() && events_thread_.get_id() != std::this_thread::get_id()) {
    events_thread_.request_stop();
    eventsCv_.notify_all();
    events_thread_.join();
  }
}

bool DevToolsConn::Alive() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

// Returns true once the connection is closed, false when the time runs out first.
bool DevToolsConn::WaitClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return closed_; });
}

bool DevToolsConn::WaitClosed(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [this] { return closed_; });
}

namespace {

// The id of the call a message answers, read from its text as the browser
// writes it ({"id":N, first); none when the text does not begin so.
std::optional<std::int64_t> leadingID(std::string_view text) {
  auto skip = [&] {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r')) {
      text.remove_prefix(1);
    }
  };
  auto take = [&](std::string_view word) {
    skip();
    if (!text.starts_with(word)) return false;
    text.remove_prefix(word.size());
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  skip();
  std::int64_t n = 0;
  std::size_t digits = 0;
  // Eighteen digits at most keep the number below the limit of a 64-bit integer, so the
  // multiplication cannot overflow. For {"id":12, the loop reads 1, then 1 * 10 + 2 = 12.
  for (; digits < text.size() && digits < 18 && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    n = n * 10 + (text[digits] - '0');
  }
  if (digits == 0) return std::nullopt;
  return n;
}

}  // namespace

void DevToolsConn::onMessage(std::string message) {
  auto parsed = core::Parse(message);
  if (!parsed || !parsed->is_object()) {
    // An answer that does not read fails its call now rather than when
    // the call runs out of time.
    const auto id = leadingID(message);
    if (!id) return;
    const std::string why = parsed ? "the message is not an object" : parsed.error().Message();
    {
      std::lock_guard lock(mu_);
      // Without a waiting call nobody would collect the answer, and it would stay in the map.
      if (!waiting_.contains(*id)) return;
      answers_[*id] = core::Json{{"error", {{"message", "malformed DevTools message: " + why}}}};
    }
    cv_.notify_all();
    return;
  }
  core::Json& msg = *parsed;
  auto id = msg.find("id");
  if (id != msg.end() && id->is_number_integer()) {
    std::int64_t n = id->get<std::int64_t>();
    {
      std::lock_guard lock(mu_);
      // Drops answers to Post, which registers no id, and answers arriving after their call gave
      // up.
      if (!waiting_.contains(n)) return;
      answers_[n] = std::move(msg);
    }
    cv_.notify_all();
    return;
  }
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) return;
  Event ev;
  ev.method = method->get<std::string>();
  if (auto s = msg.find("sessionId"); s != msg.end() && s->is_string()) ev.session = s->get<std::string>();
  ev.params = core::Json::object();
  if (auto p = msg.find("params"); p != msg.end() && p->is_object()) ev.params = std::move(*p);
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  eventsCv_.notify_one();
}

// Wakes pending calls with closed_ set. The event loop also wakes but keeps running, since its
// condition looks at the queue; it ends when Close asks it to stop.
void DevToolsConn::onClose(const std::string&) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  eventsCv_.notify_all();
}

void DevToolsConn::eventLoop(std::stop_token stop) {
  for (;;) {
    Event ev;
    std::shared_ptr<Listener> listener;
    {
      std::unique_lock lock(mu_);
      // The wait ends with an event or a stop request. Events still queued at a stop are delivered
      // first, as the loop returns only on an empty queue.
      eventsCv_.wait(lock, stop, [this] { return !events_.empty(); });
      if (events_.empty()) return;  // stop requested
      ev = std::move(events_.front());
      events_.pop_front();
      auto it = listeners_.find(ev.session);
      // The shared pointer keeps the listener alive after the lock is released, even if Listen
      // replaces or removes it meanwhile. Events of a session without a listener are dropped.
      if (it != listeners_.end()) listener = it->second;
      if (listener) {
        // Set under the same lock as the lookup, so a Listen that removes this session either
        // comes before the lookup or sees the listener as running.
        busy_ = true;
        dispatching_ = ev.session;
      }
    }
    // Runs without mu_, so a listener may itself use Post, Listen or Call, which take that lock.
    if (listener && *listener) {
      // A listener reads the event's members: one of another shape drops
      // the event.
      auto heard = ReadingBrowser([&]() -> core::Status {
        (*listener)(ev.method, ev.params);
        return {};
      });
      if (!heard) platform::Devf("browser", "event {} dropped: {}", ev.method, heard.error().Message());
    }
    if (listener) {
      {
        std::lock_guard lock(mu_);
        busy_ = false;
      }
      cv_.notify_all();
    }
  }
}

// An empty listener removes the session's one and waits until a running delivery to it has ended,
// so the caller may then destroy what the listener used. Replacing a listener does not wait: the
// old one may still be finishing an event.
void DevToolsConn::Listen(const std::string& session, Listener listener) {
  std::unique_lock lock(mu_);
  if (listener) {
    listeners_[session] = std::make_shared<Listener>(std::move(listener));
    return;
  }
  listeners_.erase(session);
  // On the event thread the running delivery is the caller itself, so waiting for it to end would
  // hang.
  if (std::this_thread::get_id() == events_thread_.get_id()) return;
  cv_.wait(lock, [&] { return !busy_ || dispatching_ != session; });
}

// Sends without waiting for an answer and does nothing once the connection is closed. The id is
// still taken from the common counter, so it cannot match that of a pending call.
void DevToolsConn::Post(std::string_view method, core::Json params, std::string_view session) {
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    id = ++nextID_;
  }
  core::Json msg = {{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = std::string(session);
  transport_->Send(msg.dump(-1, ' ', false, core::Json::error_handler_t::replace));
}

core::Result<core::Json> DevToolsConn::Call(const core::Context& ctx, std::string_view method, core::Json params,
                                            std::string_view session) {
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Failure(kClosed);
    id = ++nextID_;
    // Registered before sending, because an answer may arrive before Send returns and onMessage
    // drops those for unregistered ids.
    waiting_.insert(id);
  }
  core::Json msg = {{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}};
  if (!session.empty()) msg["sessionId"] = std::string(session);
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // would throw.
  if (!transport_->Send(msg.dump(-1, ' ', false, core::Json::error_handler_t::replace))) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
    return core::Failure(kClosed);
  }
  std::unique_lock lock(mu_);
  std::stop_token token = ctx.StopToken();
  cv_.wait(lock, token, [&] { return closed_ || answers_.contains(id); });
  // Erased under the lock held since the wait, so an answer arriving later finds no waiting call
  // and is dropped.
  waiting_.erase(id);
  auto it = answers_.find(id);
  // An answer already stored wins over a close or a cancellation. Without one, the context's error
  // is reported first, and a closed connection otherwise.
  if (it == answers_.end()) {
    lock.unlock();
    if (auto err = ctx.Err()) return core::Unexpected(*err);
    return core::Failure(kClosed);
  }
  core::Json answer = std::move(it->second);
  answers_.erase(it);
  lock.unlock();
  // An error object with message "Failed" and data "no frame" gives "Failed: no frame". One
  // without a readable message keeps the general text.
  if (auto e = answer.find("error"); e != answer.end()) {
    std::string text = "DevTools error";
    if (e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) text = m->get<std::string>();
      if (auto d = e->find("data"); d != e->end() && d->is_string() && !d->get<std::string>().empty()) {
        text += ": " + d->get<std::string>();
      }
    }
    return core::Failure(text);
  }
  auto r = answer.find("result");
  // An answer without a result counts as success with an empty object, so callers can look up
  // fields without a further check.
  if (r == answer.end()) return core::Json::object();
  if (!r->is_object()) {
    return core::Failure("malformed DevTools message: the answer to " + std::string(method) + " is not an object");
  }
  return std::move(*r);
}

// Removes the tag up to the first "] ", so "[json.exception.type_error.302] type must be string"
// leaves "type must be string". Text without such a tag is kept whole.
core::Error MalformedMessage(const std::exception& e) {
  // The library's texts begin with a tag ("[json.exception.type_error.302] ").
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return core::Error("malformed DevTools message: " + std::string(what));
}

// Remembers the loader of each finished load, because the event can come before the caller has
// read the navigation's reply and begun to wait. The oldest ids are discarded so the list stays
// bounded.
void LoadWatch::Event(const std::string& method, const core::Json& params) {
  if (method != "Page.lifecycleEvent") return;
  if (core::TextField(params, "name") != "load") return;
  std::string loader = core::TextField(params, "loaderId");
  if (loader.empty()) return;
  {
    std::lock_guard lock(mu_);
    loaded_.push_back(std::move(loader));
    while (loaded_.size() > 64) loaded_.pop_front();
  }
  cv_.notify_all();
}

// Returns at once if the load has already been seen. The id is not removed, so several waiters can
// ask for the same one.
core::Status LoadWatch::Wait(const core::Context& ctx, const std::string& loaderID) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, ctx.StopToken(),
           [&] { return std::find(loaded_.begin(), loaded_.end(), loaderID) != loaded_.end(); });
  // Looked up again because the wait also ends on a stop request; a load that did finish counts as
  // success even then.
  if (std::find(loaded_.begin(), loaded_.end(), loaderID) != loaded_.end()) return {};
  lock.unlock();
  if (auto err = ctx.Err()) return core::Unexpected(*err);
  return core::Failure("page load interrupted");
}

core::Status NavigateAndWait(const core::Context& ctx, const Target& target, LoadWatch& watch,
                             const std::string& url) {
  auto res = target.Call(ctx, "Page.navigate", {{"url", url}});
  if (!res) return core::Unexpected(res.error());
  const std::string error_text = core::TextField(*res, "errorText");
  // A failed navigation can still answer the call successfully and carry the reason in errorText,
  // so both have to be checked.
  if (!error_text.empty()) return core::Failure("page load error " + error_text);
  const std::string loader = core::TextField(*res, "loaderId");
  // Waiting here would last until the context ends, since Event does not record empty loader ids.
  if (loader.empty()) return {};  // a navigation within the document
  return watch.Wait(ctx, loader);
}

}  // namespace corvel::browser
