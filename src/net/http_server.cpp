// The HTTP(S) server: an accept thread, one thread per connection running
// its own io_context, and a watcher that notices clients leaving while a
// handler runs.
#include "net/http_server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "net/url_path.h"

namespace corvel::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Body bytes kept before the head goes out: a handler that writes less and
// returns gets a Content-Length answer instead of a chunked one.
constexpr std::size_t kHoldBytes = 4096;
// Body bytes buffered after the head went out before they are pushed.
constexpr std::size_t kOutBytes = 16 * 1024;
// How long a refused request's unread body is drained before closing, so
// the client reads the answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(500);

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Header text a handler set, with line breaks that would split the head
// replaced by spaces.
std::string HeaderSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::optional<std::uint64_t> ParseLength(std::string_view v) {
  std::uint64_t n = 0;
  auto res = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || res.ec != std::errc{} || res.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string_view ReasonPhrase(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return "status code";
  return {reason.data(), reason.size()};
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// Shared between the server and one connection's thread.
struct ConnSlot {
  enum class State { Idle, Active, Done };

  asio::io_context ioc{1};
  std::thread thread;
  std::atomic<bool> finished{false};

  std::mutex mu;  // guards what follows
  int fd = -1;    // valid while the socket is open
  State state = State::Active;
  std::stop_source* request_stop = nullptr;  // while a handler runs
  bool forced = false;

  // Requests the running handler's stop and cuts the socket.
  void Force() {
    std::lock_guard lock(mu);
    forced = true;
    if (request_stop != nullptr) request_stop->request_stop();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Closes the connection when it waits for its next request.
  void CloseIfIdle() {
    std::lock_guard lock(mu);
    if (state == State::Idle && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

// One thread waits for the peer's hang-up on the sockets of running
// handlers and requests the handler's stop when it comes. It uses epoll,
// which does not pin the sockets: a connection that closes its socket
// while registered still sends its FIN at once.
class DisconnectWatcher {
 public:
  DisconnectWatcher()
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Loop(); });
  }
  ~DisconnectWatcher() {
    quit_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    ::close(epoll_);
  }

  // Returns the registration to pass to Unwatch.
  std::uint64_t Watch(int fd, ConnSlot* slot) {
    std::lock_guard lock(mu_);
    std::uint64_t id = ++next_id_;
    watched_[id] = {fd, slot};
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = id;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    return id;
  }
  // After this returns the watcher no longer touches the slot.
  void Unwatch(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = watched_.find(id);
    if (it == watched_.end()) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.first, nullptr);
    watched_.erase(it);
  }

 private:
  void Loop() {
    epoll_event events[64];
    while (!quit_.load()) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::lock_guard lock(mu_);
      for (int i = 0; i < n; ++i) {
        auto it = watched_.find(events[i].data.u64);
        if (it == watched_.end()) continue;  // the wake-up or a stale event
        auto [fd, slot] = it->second;
        {
          std::lock_guard slot_lock(slot->mu);
          if (slot->request_stop != nullptr) slot->request_stop->request_stop();
        }
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        watched_.erase(it);
      }
    }
  }

  int epoll_;
  int wake_;
  std::atomic<bool> quit_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::pair<int, ConnSlot*>> watched_;
  std::thread thread_;
};

}  // namespace

struct ServerState {
  Router router;
  ServerOptions options;
  std::optional<ssl::context> tls;

  asio::io_context accept_ioc{1};
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint bound;
  std::thread accept_thread;
  std::unique_ptr<DisconnectWatcher> watcher;

  std::atomic<bool> closing{false};
  std::mutex conns_mu;
  std::list<std::shared_ptr<ConnSlot>> conns;
  bool started = false;
  bool stopped = false;

  void Accept();
  void Reap();
};

namespace {

template <class Stream>
class Connection;

template <class Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Connection<Stream>& conn, bool head, bool http11, bool keep_alive,
         std::stop_source& stop)
      : conn_(conn), head_(head), http11_(http11), keep_alive_(keep_alive), stop_(stop) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
  }

  bool Write(std::string_view data) override {
    if (Gone()) return false;
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return true;
    if (head_) {
      held_ += data.size();
      return true;
    }
    if (!head_sent_) {
      hold_.append(data);
      auto declared = ParseLength(headers_.Get("Content-Length"));
      if (declared && hold_.size() > *declared) {
        hold_.resize(*declared);
        overflow_ = true;
      }
      if (hold_.size() <= kHoldBytes) return !overflow_;
      SendHead(false);
      return Push(false) && !overflow_;
    }
    Append(data);
    if (out_.size() >= kOutBytes) return Push(false) && !overflow_;
    return !overflow_;
  }

  bool Flush() override {
    if (Gone()) return false;
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) SendHead(false);
    return Push(false);
  }

  bool HeaderWritten() const override { return status_ != 0; }

  // Completes the answer after the handler returned; false when the
  // connection cannot carry another request.
  bool Finish() {
    if (Gone()) return false;
    if (status_ == 0) WriteHeader(200);
    if (!head_sent_) SendHead(true);
    if (chunked_) out_ += "0\r\n\r\n";
    if (!Push(true)) return false;
    if (declared_length_ && written_ != *declared_length_ && !head_ && BodyAllowed(status_)) {
      return false;  // the body did not match its Content-Length
    }
    return !close_;
  }

  bool Failed() const { return failed_; }

 private:
  bool Gone() const { return failed_ || stop_.stop_requested(); }

  void Append(std::string_view data) {
    if (declared_length_ && written_ + data.size() > *declared_length_) {
      // More than the handler's Content-Length: the rest is dropped and the
      // write reports failure.
      data = data.substr(0, *declared_length_ - written_);
      overflow_ = true;
    }
    if (data.empty()) return;
    written_ += data.size();
    if (chunked_) {
      char size[20];
      auto res = std::to_chars(size, size + sizeof size, data.size(), 16);
      out_.append(size, res.ptr);
      out_ += "\r\n";
      out_.append(data);
      out_ += "\r\n";
    } else {
      out_.append(data);
    }
  }

  void SendHead(bool final) {
    head_sent_ = true;
    headers_.Remove("Transfer-Encoding");
    if (headers_.Has("Content-Length")) {
      declared_length_ = ParseLength(headers_.Get("Content-Length"));
      if (!declared_length_) headers_.Remove("Content-Length");
    }
    if (!BodyAllowed(status_)) {
      headers_.Remove("Content-Length");
    } else if (declared_length_) {
      // The handler framed the body itself.
    } else if (final) {
      std::size_t n = head_ ? held_ : hold_.size();
      if (!head_ || n > 0) headers_.Set("Content-Length", std::to_string(n));
    } else if (head_) {
      // No body follows a HEAD answer, not even a chunked one.
    } else if (http11_) {
      chunked_ = true;
      headers_.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;  // the end of the body is the end of the connection
    }
    for (const auto& v : headers_.Values("Connection")) {
      if (v.find("close") != std::string::npos) close_ = true;
    }
    if (!keep_alive_ || conn_.Closing()) close_ = true;
    if (close_) {
      headers_.Set("Connection", "close");
    } else if (!http11_) {
      headers_.Set("Connection", "keep-alive");
    }
    if (!headers_.Has("Date")) headers_.Set("Date", HttpDate());

    auto reason = ReasonPhrase(status_);
    out_ = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    out_ += std::to_string(status_);
    out_ += ' ';
    out_.append(reason.data(), reason.size());
    out_ += "\r\n";
    for (const auto& [k, v] : headers_.Fields()) {
      out_ += HeaderSafe(k);
      out_ += ": ";
      out_ += HeaderSafe(v);
      out_ += "\r\n";
    }
    out_ += "\r\n";
    std::string held = std::move(hold_);
    hold_.clear();
    if (!head_) Append(held);
  }

  bool Push(bool final) {
    if (failed_) return false;
    if (out_.empty()) return true;
    if (!conn_.WriteAll(out_)) {
      failed_ = true;
      stop_.request_stop();
      return false;
    }
    out_.clear();
    return true;
  }

  Connection<Stream>& conn_;
  bool head_;
  bool http11_;
  bool keep_alive_;
  std::stop_source& stop_;

  Headers headers_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
  bool overflow_ = false;
  std::string hold_;       // body before the head went out
  std::size_t held_ = 0;   // body bytes a HEAD handler wrote
  std::string out_;        // bytes ready for the socket
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> declared_length_;
};

template <class Stream>
class Connection {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... StreamArgs>
  Connection(ServerState& srv, ConnSlot& slot, std::string remote, StreamArgs&&... stream_args)
      : srv_(srv),
        slot_(slot),
        stream_(std::forward<StreamArgs>(stream_args)...),
        timer_(slot.ioc),
        remote_(std::move(remote)) {}

  bool Closing() const { return srv_.closing.load(); }

  void Serve() {
    auto deadline = Clock::now() + srv_.options.header_timeout;
    if constexpr (kTls) {
      auto ec = Run([&](auto done) { stream_.async_handshake(ssl::stream_base::server, done); },
                    deadline);
      if (ec) return;
    }
    bool first = true;
    while (true) {
      if (buf_.size() == 0) {
        if (!EnterIdle()) return;
        auto wait_until = first ? deadline : Clock::now() + srv_.options.idle_timeout;
        auto ec = Run([&](auto done) { stream_.async_read_some(buf_.prepare(4096), done); },
                      wait_until, &buf_);
        if (ec || !EnterActive()) return;
      }
      if (!first) deadline = Clock::now() + srv_.options.header_timeout;
      first = false;
      if (!ServeOne(deadline)) return;
    }
  }

  bool WriteAll(std::string_view data) {
    auto ec = Run([&](auto done) { asio::async_write(stream_, asio::buffer(data), done); });
    return !ec;
  }

 private:
  tcp::socket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // Runs one asynchronous operation on this thread's io_context. Past the
  // deadline the operation is canceled and the result is a time-out; the
  // socket stays open (its descriptor is closed only by its owner).
  template <class Start>
  beast::error_code Run(Start&& start, std::optional<Clock::time_point> deadline = std::nullopt,
                        beast::flat_buffer* commit_to = nullptr) {
    beast::error_code result;
    bool done = false;
    bool timer_done = !deadline.has_value();
    bool timed_out = false;
    if (deadline) {
      timer_.expires_at(*deadline);
      timer_.async_wait([&](beast::error_code ec) {
        timer_done = true;
        if (!ec && !done) {
          timed_out = true;
          beast::error_code ignored;
          Socket().cancel(ignored);
        }
      });
    }
    start([&](beast::error_code ec, auto&&... rest) {
      result = ec;
      done = true;
      if constexpr (sizeof...(rest) == 1) {
        if (commit_to != nullptr) (commit_to->commit(static_cast<std::size_t>(rest)), ...);
      }
      if (!timer_done) timer_.cancel();
    });
    slot_.ioc.restart();
    while (!done || !timer_done) {
      if (slot_.ioc.run_one() == 0) slot_.ioc.restart();
    }
    if (timed_out) return beast::error::timeout;
    return result;
  }

  bool EnterIdle() {
    std::lock_guard lock(slot_.mu);
    if (Closing() || slot_.forced) return false;
    slot_.state = ConnSlot::State::Idle;
    return true;
  }
  bool EnterActive() {
    std::lock_guard lock(slot_.mu);
    if (slot_.forced) return false;
    slot_.state = ConnSlot::State::Active;
    return true;
  }

  // Answers a request the server refuses itself, then lets the client read
  // it before the connection closes.
  void Refuse(int status, std::string_view text) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    auto reason = ReasonPhrase(status);
    head.append(reason.data(), reason.size());
    head += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
    head += std::to_string(text.size());
    head += "\r\n\r\n";
    head.append(text);
    if (!WriteAll(head)) return;
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    auto until = Clock::now() + kLinger;
    char scratch[4096];
    for (int i = 0; i < 4096; ++i) {
      auto ec = Run([&](auto done) { Socket().async_read_some(asio::buffer(scratch), done); }, until);
      if (ec) break;
    }
  }

  // One request and its answer; false when the connection must close.
  bool ServeOne(Clock::time_point deadline) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_.options.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    auto ec = Run([&](auto done) { http::async_read_header(stream_, buf_, parser, done); },
                  deadline);
    if (ec == http::error::header_limit) {
      Refuse(431, "431 Request Header Fields Too Large");
      return false;
    }
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        Refuse(400, "400 Bad Request");
      }
      return false;
    }
    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (req.target.empty() || req.target.front() != '/') {
      Refuse(400, "400 Bad Request");
      return false;
    }
    auto qpos = req.target.find('?');
    std::string_view raw_path = std::string_view(req.target).substr(0, qpos);
    req.path = DecodePath(raw_path);
    if (qpos != std::string::npos) req.query = req.target.substr(qpos + 1);
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.remote_addr = remote_;
    req.tls = kTls;
    bool http11 = msg.version() >= 11;
    bool keep_alive = msg.keep_alive();

    if (!parser.is_done()) {
      std::uint64_t cap = srv_.router.BodyLimitFor(req.method, raw_path);
      if (cap == 0) cap = srv_.options.default_max_body_bytes;
      if (parser.content_length() && *parser.content_length() > cap) {
        Refuse(413, "413 Request Entity Too Large");
        return false;
      }
      parser.body_limit(cap);
      if (http11 && beast::iequals(msg[http::field::expect], "100-continue")) {
        if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
      }
      while (!parser.is_done()) {
        ec = Run([&](auto done) { http::async_read_some(stream_, buf_, parser, done); },
                 Clock::now() + srv_.options.idle_timeout);
        if (ec == http::error::body_limit) {
          Refuse(413, "413 Request Entity Too Large");
          return false;
        }
        if (ec) return false;
      }
    }
    req.body = std::move(msg.body());

    std::stop_source stop;
    req.stop = stop.get_token();
    {
      std::lock_guard lock(slot_.mu);
      if (slot_.forced) return false;
      slot_.request_stop = &stop;
    }
    auto watch = srv_.watcher->Watch(slot_.fd, &slot_);
    Writer<Stream> writer(*this, req.method == "HEAD", http11, keep_alive, stop);
    bool handler_ok = true;
    try {
      srv_.router.Serve(writer, req);
    } catch (...) {
      handler_ok = false;
    }
    srv_.watcher->Unwatch(watch);
    {
      std::lock_guard lock(slot_.mu);
      slot_.request_stop = nullptr;
      if (slot_.forced) return false;
    }
    if (!handler_ok) {
      // A handler that failed midway leaves the answer cut off.
      if (!writer.HeaderWritten()) {
        writer.Header() = Headers{};
        writer.WriteHeader(500);
        writer.Finish();
      }
      return false;
    }
    return writer.Finish();
  }

  ServerState& srv_;
  ConnSlot& slot_;
  Stream stream_;
  asio::steady_timer timer_;
  std::string remote_;
  beast::flat_buffer buf_;
};

void ServeConnection(ServerState& srv, std::shared_ptr<ConnSlot> slot, tcp::socket socket) {
  std::string remote;
  {
    beast::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    if (!ec) remote = EndpointText(ep);
  }
  socket.set_option(tcp::no_delay(true));
  {
    std::lock_guard lock(slot->mu);
    slot->fd = socket.native_handle();
  }
  if (srv.tls) {
    Connection<ssl::stream<tcp::socket>> conn(srv, *slot, remote, std::move(socket), *srv.tls);
    conn.Serve();
    std::lock_guard lock(slot->mu);
    slot->fd = -1;
    slot->state = ConnSlot::State::Done;
  } else {
    Connection<tcp::socket> conn(srv, *slot, remote, std::move(socket));
    conn.Serve();
    std::lock_guard lock(slot->mu);
    slot->fd = -1;
    slot->state = ConnSlot::State::Done;
  }
  // The stream, and with it the socket, closed when `conn` went out of
  // scope above; fd was cleared under the lock first.
}

}  // namespace

struct Server::Impl : ServerState {};

void ServerState::Reap() {
  std::lock_guard lock(conns_mu);
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerState::Accept() {
  auto slot = std::make_shared<ConnSlot>();
  auto socket = std::make_shared<tcp::socket>(slot->ioc);
  acceptor->async_accept(*socket, [this, slot, socket](beast::error_code ec) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open() || closing.load()) return;
    if (!ec) {
      Reap();
      std::lock_guard lock(conns_mu);
      conns.push_back(slot);
      slot->thread = std::thread([this, slot, socket]() mutable {
        ServeConnection(*this, slot, std::move(*socket));
        socket.reset();  // before the slot's io_context can go
        slot->finished.store(true);
      });
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of file descriptors: back off briefly instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Accept();
  });
}

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->options = std::move(options);
}

Server::~Server() {
  if (impl_->started && !impl_->stopped) Shutdown(std::chrono::milliseconds(0));
}

namespace {

std::expected<tcp::endpoint, std::string> ResolveListen(asio::io_context& ioc, std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned short port_num = 0;
  auto res = std::from_chars(port.data(), port.data() + port.size(), port_num);
  if (port.empty() || res.ec != std::errc{} || res.ptr != port.data() + port.size()) {
    return std::unexpected("invalid port \"" + port + "\"");
  }
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), port_num);
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, port_num);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return std::unexpected("lookup " + host + ": " + ec.message());
  return results.begin()->endpoint();
}

}  // namespace

std::expected<void, std::string> Server::Start(std::string_view listen_address) {
  auto& s = *impl_;
  if (s.started) return std::unexpected("the server is already started");
  auto fail = [&](const std::string& why) {
    return std::unexpected("listen tcp " + std::string(listen_address) + ": " + why);
  };
  if (!s.options.cert_pem.empty() || !s.options.key_pem.empty()) {
    s.tls.emplace(ssl::context::tls_server);
    auto& ctx = *s.tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    ctx.use_certificate_chain(asio::buffer(s.options.cert_pem), ec);
    if (ec) {
      s.tls.reset();
      return std::unexpected("the TLS certificate cannot be used: " + ec.message());
    }
    ctx.use_private_key(asio::buffer(s.options.key_pem), ssl::context::pem, ec);
    if (ec) {
      s.tls.reset();
      return std::unexpected("the TLS key cannot be used: " + ec.message());
    }
  }
  auto ep = ResolveListen(s.accept_ioc, listen_address);
  if (!ep) return fail(ep.error());
  beast::error_code ec;
  tcp::acceptor acc(s.accept_ioc);
  auto open_bind = [&](const tcp::endpoint& e) {
    ec.clear();
    if (acc.is_open()) acc.close(ec);
    acc.open(e.protocol(), ec);
    if (ec) return;
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (e.protocol() == tcp::v6() && e.address().is_unspecified()) {
      acc.set_option(asio::ip::v6_only(false), ec);
    }
    ec.clear();
    acc.bind(e, ec);
    if (ec) return;
    acc.listen(asio::socket_base::max_listen_connections, ec);
  };
  open_bind(*ep);
  if (ec && ep->address().is_v6() && ep->address().is_unspecified() &&
      ec != asio::error::address_in_use) {
    // No IPv6 here: every IPv4 address instead.
    open_bind(tcp::endpoint(asio::ip::address_v4::any(), ep->port()));
  }
  if (ec) return fail(ec.message());
  s.bound = acc.local_endpoint(ec);
  s.acceptor.emplace(std::move(acc));
  s.watcher = std::make_unique<DisconnectWatcher>();
  s.started = true;
  s.Accept();
  s.accept_thread = std::thread([&s] { s.accept_ioc.run(); });
  return {};
}

std::string Server::Address() const { return EndpointText(impl_->bound); }

int Server::Port() const { return impl_->bound.port(); }

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  auto& s = *impl_;
  if (!s.started || s.stopped) return true;
  s.stopped = true;
  auto until = Clock::now() + deadline;
  s.closing.store(true);
  asio::post(s.accept_ioc, [&s] {
    beast::error_code ignored;
    s.acceptor->close(ignored);
  });
  s.accept_thread.join();

  bool in_time = true;
  while (true) {
    bool all_done = true;
    {
      std::lock_guard lock(s.conns_mu);
      for (auto& c : s.conns) {
        if (c->finished.load()) continue;
        all_done = false;
        c->CloseIfIdle();
      }
    }
    if (all_done) break;
    if (Clock::now() >= until) {
      in_time = false;
      std::lock_guard lock(s.conns_mu);
      for (auto& c : s.conns) c->Force();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::list<std::shared_ptr<ConnSlot>> conns;
  {
    std::lock_guard lock(s.conns_mu);
    conns.swap(s.conns);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  s.watcher.reset();
  return in_time;
}

}  // namespace corvel::net
