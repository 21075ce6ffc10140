/*
 * Lets a program drive an Android WebView through its DevTools endpoint, which the phone app
 * publishes on an abstract Unix socket. View operations travel over the bridge as JSON calls,
 * while DevTools traffic goes through a loopback proxy that relays each TCP connection to the
 * socket on a thread of its own. Connect has to come first: it opens a controller view, starts a
 * proxy and stores the address that later lookups poll until the wanted marker appears among the
 * targets. A proxy lives as long as the context given to Connect, or until its owner is destroyed,
 * and joins its threads before it goes.
 */
#include "server/mobile_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <thread>

#include <fmt/format.h>

#include "core/core.h"
#include "core/text.h"
#include "net/http_client.h"

namespace corvel::server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHeadLimit = 5s;
constexpr auto kWriteLimit = 30s;
constexpr std::size_t kMaxHead = 32 * 1024;
constexpr auto kClientLimit = 5s;
constexpr auto kFindLimit = 10s;
constexpr auto kFindPause = 50ms;

// Waits for `events` on `fd` in short slices; false when `until` passed or
// `stop` was requested first.
bool Ready(int fd, short events, Clock::time_point until, const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    // A remainder under one millisecond truncates to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // The 50 ms cap bounds how long a stop request goes unnoticed: with 120 ms left the waits are
    // 50, 50 and about 20.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    // This includes POLLHUP and POLLERR; the caller's next recv or send then meets the end or the
    // error itself.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Sends all of `data` or returns false. The deadline is set anew before each send, so kWriteLimit
// bounds one stall and not the whole transfer.
bool SendAll(int fd, std::string_view data, const std::stop_token& stop) {
  while (!data.empty()) {
    if (!Ready(fd, POLLOUT, Clock::now() + kWriteLimit, stop)) return false;
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE, which by
    // default ends the process; this way it is an ordinary error.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends a complete plain-text response. The result of the send is dropped because the connection
// is closed afterwards either way.
void Answer(int fd, std::string_view status, std::string_view text, const std::stop_token& stop) {
  SendAll(fd,
          fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                      status, text.size(), text),
          stop);
}

// The request head with the target replaced, Host set to "localhost" and,
// unless the request upgrades its protocol, one request per connection.
std::string RewriteHead(std::string_view head, const std::string& target) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    auto end = head.find("\r\n", at);
    // The caller has cut off the blank line that ends the head, so the last header line has no
    // CRLF of its own.
    if (end == std::string_view::npos) end = head.size();
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  const auto first = lines.empty() ? std::string_view() : lines[0];
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  // Keeps the method and the version; the second piece still begins with its space. With target
  // "/json/list", "GET /p/json/list HTTP/1.1" becomes "GET /json/list HTTP/1.1". Both spaces must
  // exist, which ServeConnection checks before calling.
  std::string out = std::string(first.substr(0, sp1)) + " " + target + std::string(first.substr(sp2)) + "\r\n";
  // Upgrade is looked for in a pass of its own, since a Connection header may come before it and
  // its fate depends on the answer.
  bool upgrade = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (core::EqualFoldAscii(lines[i].substr(0, colon), "upgrade")) upgrade = true;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto name = lines[i].substr(0, colon);
    if (core::EqualFoldAscii(name, "host")) continue;
    if (!upgrade && (core::EqualFoldAscii(name, "connection") || core::EqualFoldAscii(name, "keep-alive"))) continue;
    out += std::string(lines[i]) + "\r\n";
  }
  out += "Host: localhost\r\n";
  // Pump forwards later bytes unparsed, so a second request on this connection would reach the
  // socket with its prefix still on and its Host unchanged. Asking for a close after one response
  // prevents such reuse.
  if (!upgrade) out += "Connection: close\r\n";
  return out + "\r\n";
}

// Copies bytes both ways until either side ends or `stop` is requested.
void Pump(int a, int b, const std::stop_token& stop) {
  char buf[16 * 1024];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // The 50 ms timeout only brings the loop back to its stop check; on a timeout or EINTR the
    // loop below is skipped.
    int n = ::poll(p, 2, 50);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < 2 && n > 0; ++i) {
      // A hangup or error is also handled by recv, which first hands over data still buffered and
      // then reports the end.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      ssize_t got = ::recv(from, buf, sizeof buf, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // The end of one side ends both directions; there is no half-closed state.
      if (got <= 0) return;
      // One buffer serves both directions and is fully sent before the next read, so a slow
      // receiver also holds back traffic the other way.
      if (!SendAll(to, std::string_view(buf, static_cast<std::size_t>(got)), stop)) return;
    }
  }
}

// Reads one request head, checks its path, then joins the client to the socket until either ends.
// The caller keeps ownership of `client` and closes it; the upstream descriptor is closed here.
void ServeConnection(int client, const std::string& prefix, const std::string& socket, const core::Context& ctx,
                     const std::stop_token& stop) {
  std::string head;
  // Fixed once before the loop, so the limit covers the whole head and a client sending byte by
  // byte can't extend it.
  const auto until = Clock::now() + kHeadLimit;
  std::size_t end = std::string::npos;
  char buf[4096];
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    // The size is tested before each read, so the head can overshoot by one buffer: 32768 bytes
    // still allow a read of up to 4096, giving 36864 at most. Over the limit or out of time, the
    // connection closes without an answer.
    if (head.size() > kMaxHead || !Ready(client, POLLIN, until, stop)) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // Bytes read past the blank line, such as a body or the first frames after an upgrade request,
  // must be saved before the resize and sent on after the new head, or they would be lost.
  const std::string rest = head.substr(end + 4);
  head.resize(end);
  const auto lineEnd = head.find("\r\n");
  const std::string_view first = std::string_view(head).substr(0, lineEnd);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.rfind(' ');
  // In "GET /p/json HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters from
  // 4. A line with a single space has sp1 equal to sp2 and is refused.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return Answer(client, "400 Bad Request", "400 Bad Request", stop);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!target.starts_with(prefix)) return Answer(client, "404 Not Found", "404 page not found\n", stop);
  // With prefix "/p/", both "/p/json/list" and "/p//json/list" leave "json/list"; one slash is put
  // back when the head is rewritten.
  std::string_view tail = target.substr(prefix.size());
  while (tail.starts_with('/')) tail.remove_prefix(1);
  auto upstream = dialAbstract(socket, ctx, "The WebView's DevTools socket");
  // What stood in the way goes back to the proxy's client (the host, which
  // reached the proxy through its secret prefix).
  if (!upstream) return Answer(client, "502 Bad Gateway", upstream.error().Message(), stop);
  const int up = *upstream;
  if (SendAll(up, RewriteHead(head, "/" + std::string(tail)) + rest, stop)) Pump(client, up, stop);
  ::close(up);
}

}  // namespace

// ---- the proxy ------------------------------------------------------------

// One proxied connection: its thread, and whether that thread is done (it
// is then joined at the acceptor's next turn).
struct proxyConnection {
  // Declared before `thread` so that it is destroyed after it: the jthread destructor joins first,
  // and the thread's last act is to write this flag.
  std::atomic<bool> finished{false};
  std::jthread thread;
};

// What the acceptor and the connection threads share. They watch `stop`, not the tokens of their
// own jthreads, so a single request reaches them all.
struct devtoolsProxy::State {
  int listener = -1;
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::mutex mu;
  // A list keeps its elements in place, also when spliced, so each thread's reference to its
  // `finished` flag stays valid.
  std::list<proxyConnection> connections;  // each joined when done, the rest when the proxy ends
  std::jthread acceptor;

  // Joins the threads of finished connections, outside the lock.
  void reap() {
    // Destroyed at the end of the function, after the inner scope has released `mu`; destroying it
    // performs the joins.
    std::list<proxyConnection> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if (it->finished.load()) finished.splice(finished.end(), connections, it);
        it = next;
      }
    }
  }

  // Stop is requested before the join, since the acceptor would otherwise run until its context
  // ended. The listener is closed last, when no thread can still poll it. If Serve was never
  // called there is nothing to join.
  ~State() {
    stop.request_stop();
    if (acceptor.joinable()) acceptor.join();
    std::list<proxyConnection> left;
    {
      std::lock_guard lock(mu);
      left.swap(connections);
    }
    left.clear();  // joins
    if (listener >= 0) ::close(listener);
  }
};

core::Result<std::unique_ptr<devtoolsProxy>> devtoolsProxy::Listen() {
  // Non-blocking, because a connection can vanish between poll and accept4, and a blocking accept
  // would then hang the acceptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return core::Failure(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return core::Failure(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(e)));
  }
  std::unique_ptr<devtoolsProxy> p(new devtoolsProxy());
  p->state_ = std::make_shared<State>();
  p->state_->listener = fd;
  p->port_ = ntohs(addr.sin_port);
  return p;
}

devtoolsProxy::~devtoolsProxy() = default;

bool devtoolsProxy::Done() const { return state_->done.load(); }

void devtoolsProxy::Serve(std::string prefix, std::string socket, core::Context ctx) {
  // A raw pointer, as State's destructor joins this thread. A shared_ptr held by the thread would
  // keep State alive and that destructor from running.
  State* st = state_.get();
  st->acceptor = std::jthread([st, prefix = std::move(prefix), socket = std::move(socket), ctx = std::move(ctx)] {
    const std::stop_token stop = st->stop.get_token();
    while (!stop.stop_requested() && !ctx.Done()) {
      st->reap();
      pollfd p{st->listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // On Linux an accepted socket doesn't inherit O_NONBLOCK from the listener, so the flags are
      // given again.
      int client = ::accept4(st->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      std::lock_guard lock(st->mu);
      proxyConnection& c = st->connections.emplace_back();
      // `prefix`, `socket` and `ctx` are references into the acceptor's own closure, so these
      // threads must be joined before the acceptor returns.
      c.thread = std::jthread([client, &prefix, &socket, &ctx, stop, &finished = c.finished] {
        ServeConnection(client, prefix, socket, ctx, stop);
        ::close(client);
        finished.store(true);
      });
    }
    // The context ended: every connection through the proxy closes.
    st->stop.request_stop();
    std::list<proxyConnection> left;
    {
      std::lock_guard lock(st->mu);
      left.swap(st->connections);
    }
    left.clear();
    // Set only after the connections are joined, so destroying a proxy that reports Done has
    // little left to wait for.
    st->done.store(true);
  });
}

// ---- the host ---------------------------------------------------------------

mobileBrowser::mobileBrowser(std::shared_ptr<const mobileBridge> bridge) : bridge_(std::move(bridge)) {}

mobileBrowser::~mobileBrowser() = default;

std::string mobileBrowser::address() const {
  std::lock_guard lock(mu_);
  return address_;
}

// Sends one "browser_native" call. `action` and `id` replace fields of the same name in `extra`;
// callers with no use for the answer pass null.
core::Status mobileBrowser::call(const core::Context& ctx, std::string_view action, const std::string& id,
                                 core::OrderedJson extra, core::Json* answer) const {
  if (!extra.is_object()) extra = core::OrderedJson::object();
  extra["action"] = action;
  extra["id"] = id;
  return bridge_->call(ctx, "browser_native", core::Marshal(extra), answer);
}

core::Status mobileBrowser::get(const core::Context& ctx, std::string_view path, core::Json& out) const {
  net::ClientRequest req;
  // `path` has no leading slash because the address ends with one. Before the first Connect the
  // address is empty and there is no host to reach.
  req.url = address() + std::string(path);
  req.timeout = kClientLimit;
  req.use_environment_proxy = false;
  req.stop = ctx.StopToken();
  auto resp = net::Do(req);
  if (!resp) return core::Failure(net::ClientErrorText(resp.error()));
  // The proxy answers 502 with the reason it couldn't reach the socket, so the body is carried
  // into the error.
  if (resp->status == 502 && !resp->body.empty()) {
    return core::Failure(fmt::format("Android WebView debugger answered 502: {}", resp->body));
  }
  if (resp->status != 200) return core::Failure(fmt::format("Android WebView debugger answered {}", resp->status));
  auto j = core::Parse(resp->body);
  if (!j) return core::Unexpected(j.error());
  out = std::move(*j);
  return {};
}

// Polls the target list until an entry's URL equals `marker` and returns that entry's id. It looks
// at once, then pauses 50 ms between looks, which makes about 200 at most in 10 s.
core::Result<std::string> mobileBrowser::find(const core::Context& ctx, const std::string& marker) const {
  core::Context limited = ctx.WithTimeout(kFindLimit);
  std::string why;  // why the first look at the list failed
  for (;;) {
    core::Json list;
    auto got = get(limited, "json/list", list);
    // Only the first failure is kept, and none once the time is up, when the error would merely
    // repeat the timeout.
    if (!got && why.empty() && !limited.Done()) why = got.error().Message();
    if (got && list.is_array()) {
      for (const auto& entry : list) {
        std::string url, id;
        // An unreadable entry is skipped, so one odd target doesn't hide the wanted one.
        if (!entry.is_object() || !core::ReadField(entry, "url", url) || !core::ReadField(entry, "id", id)) continue;
        if (url == marker) {
          limited.Cancel();
          return id;
        }
      }
    }
    if (!limited.Sleep(kFindPause)) break;
  }
  // Read before Cancel, so that the message names what ended the wait.
  auto err = limited.Err();
  limited.Cancel();
  std::string text = "Android WebView tab was not published: " + (err ? err->Message() : std::string("context canceled"));
  if (!why.empty()) text += " (the WebView's debugger could not be read: " + why + ")";
  return core::Failure(std::move(text));
}

// Returns the browser's WebSocket address, as reached through a new proxy, and the controller
// view's target id.
core::Result<std::pair<std::string, std::string>> mobileBrowser::Connect(const core::Context& ctx) {
  const std::string controller = "controller-" + core::Identifier().substr(0, 16);
  core::OrderedJson size = core::OrderedJson::object();
  size["width"] = 240;
  size["height"] = 200;
  core::Json opened;
  if (auto st = call(ctx, "open", controller, size, &opened); !st) return core::Unexpected(st.error());
  std::string socket, marker;
  if (opened.is_object()) {
    if (auto st = core::ReadField(opened, "socket", socket); !st) return core::Unexpected(st.error());
    if (auto st = core::ReadField(opened, "marker", marker); !st) return core::Unexpected(st.error());
  }
  auto proxy = devtoolsProxy::Listen();
  if (!proxy) return core::Unexpected(proxy.error());
  const std::string prefix = "/" + core::Identifier() + "/";
  // Read now because the proxy is moved into `proxies_` below.
  const int port = (*proxy)->Port();
  (*proxy)->Serve(prefix, socket, ctx);
  {
    std::lock_guard lock(mu_);
    // Proxies whose contexts ended are let go (and joined) here.
    std::erase_if(proxies_, [](const auto& p) { return p->Done(); });
    proxies_.push_back(std::move(*proxy));
    // Must be set before find and get run, as both build their URLs from it.
    address_ = fmt::format("http://127.0.0.1:{}{}", port, prefix);
  }
  auto target = find(ctx, marker);
  if (!target) return core::Unexpected(target.error());
  core::Json version;
  if (auto st = get(ctx, "json/version", version); !st) return core::Unexpected(st.error());
  std::string debugger;
  // A failed read is ignored here: without a "/devtools/" path in the text, the check below
  // reports the missing endpoint.
  if (version.is_object()) (void)core::ReadField(version, "webSocketDebuggerUrl", debugger);
  const auto at = debugger.find("/devtools/");
  if (at == std::string::npos) return core::Failure("Android WebView has no browser debugging endpoint");
  const std::string base = address();
  return std::pair{"ws" + base.substr(4) + debugger.substr(at + 1), *target};
}

// Opens the view over the bridge, then waits for its marker through the proxy, so Connect must
// have succeeded before.
core::Result<std::string> mobileBrowser::Open(const core::Context& ctx, const browser::Info& info) {
  core::Json answer;
  if (auto st = call(ctx, "open", info.ID, core::OrderedJson(info), &answer); !st) return core::Unexpected(st.error());
  std::string marker;
  if (answer.is_object()) {
    if (auto st = core::ReadField(answer, "marker", marker); !st) return core::Unexpected(st.error());
  }
  return find(ctx, marker);
}

core::Status mobileBrowser::Resize(const core::Context& ctx, const browser::Info& info) {
  return call(ctx, "resize", info.ID, core::OrderedJson(info), nullptr);
}

// The image data is passed on as the app sent it, without decoding.
core::Result<core::ImagePart> mobileBrowser::Capture(const core::Context& ctx, const std::string& tab, bool full) {
  core::OrderedJson extra = core::OrderedJson::object();
  extra["full"] = full;
  core::Json answer;
  if (auto st = call(ctx, "capture", tab, extra, &answer); !st) return core::Unexpected(st.error());
  core::ImagePart image;
  if (answer.is_object()) {
    if (auto st = core::ReadField(answer, "mime", image.mime); !st) return core::Unexpected(st.error());
    if (auto st = core::ReadField(answer, "data", image.data); !st) return core::Unexpected(st.error());
  }
  return image;
}

core::Status mobileBrowser::Close(const core::Context& ctx, const std::string& tab) {
  return call(ctx, "close", tab, core::OrderedJson::object(), nullptr);
}

// Closes the views on the phone with a fixed id. Proxies are left alone; they end with their
// contexts.
core::Status mobileBrowser::Stop(const core::Context& ctx) {
  return call(ctx, "close_all", "controller", core::OrderedJson::object(), nullptr);
}

}  // namespace corvel::server
