// The HTTP(S) server: an io_context per I/O thread, each run by its one
// thread, and a pool of worker threads for handlers.
//
// Every request I/O thread accepts on the listening socket, and a
// connection stays on the thread that took it: its reads, writes, timers
// and quick handlers all run on one thread and never wake another, and a
// busy thread leaves new connections to the others. A connection whose
// answer becomes a stream moves once, to a thread that serves streams
// only and runs at a lower priority than the request threads. A connection reads each request head asynchronously, hands the
// request to a worker, and goes back to its I/O thread for every body
// read and every write the handler makes; the worker waits for those with
// the connection's time limits, so a stalled client costs at most one
// worker for one time limit. While a handler runs with the body read, one
// read stays open on the connection to notice the client leaving.
//
// Two kinds of request take no worker: a quick route's handler runs on the
// I/O thread itself and its answer is written from memory; and a handler
// that hands its answer to a StreamSource returns at once, after which the
// stream's I/O thread writes what the source has whenever the source wakes
// it, one write at a time with the write time limit. Woken streams are
// served in turns of a few (StreamTurns), so that the rest of that
// thread's work never waits behind all of them, and bytes shared by many
// streams (a broadcast event) are framed once and written from the shared
// copy.
//
// The sources: http_server.cpp (the listener and the server's life),
// http_server_connection.cpp, _handler.cpp, _body.cpp and _stream.cpp (a
// connection, see http_server_connection.h), http_server_head.cpp (the
// text of an answer's head) and worker_pool.h.
#include "net/http_server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "net/http_server_internal.h"

namespace corvel::net {
namespace detail {
namespace {

// Connections past the cap that are still answered 503; beyond these a new
// connection is closed at once.
constexpr std::size_t kRefusing = 64;
// Descriptors the connection cap leaves to the rest of the process (files,
// child processes) below its RLIMIT_NOFILE.
constexpr std::size_t kSpareDescriptors = 64;
// How long accepting pauses when the process runs out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Runs the calling thread `by` nice values lower (Linux schedules each
// thread by its own nice value); a failure leaves it as it was.
void LowerPriority(int by) {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(now + by, 19));
}

bool OutOfDescriptors(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category() && ec.category() != beast::system_category()) {
    return false;
  }
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Takes the next connection waiting on the (non-blocking) listening
// socket as a socket of `io` that is close-on-exec from its first moment:
// no child started meanwhile inherits it (the library's own accept leaves
// it open across an exec).
beast::error_code AcceptCloseOnExec(tcp::acceptor& acceptor, const tcp::endpoint& bound, asio::io_context& io,
                                    tcp::socket& sock) {
  int fd;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
    return beast::error_code(errno, asio::error::get_system_category());
  }
  beast::error_code ec;
  sock = tcp::socket(io);
  sock.assign(bound.protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

void ServerState::Accept(Lane& lane) {
  // Every lane waits on the listening socket; the first whose thread gets
  // to it takes the connection, whose socket then belongs to that lane.
  lane.acceptor->async_wait(
      tcp::acceptor::wait_read, [this, &lane](beast::error_code ec) {
        if (ec == asio::error::operation_aborted || !lane.acceptor->is_open() || closing.load()) return;
        tcp::socket sock(lane.io);
        if (!ec) ec = AcceptCloseOnExec(*lane.acceptor, bound, lane.io, sock);
        // Another lane took it.
        if (ec == asio::error::would_block) return Accept(lane);
        if (ec) {
          if (OutOfDescriptors(ec)) {
            // Out of descriptors or memory: the connections already open
            // keep working; accepting pauses briefly instead of spinning.
            auto step = shortage.Failed(Clock::now(), ec.message());
            if (!step.line.empty()) Log(step.line);
            if (step.check) CheckShortage(*step.check);
            lane.accept_pause.expires_after(kAcceptPause);
            lane.accept_pause.async_wait([this, &lane](beast::error_code wait_ec) {
              if (!wait_ec && !closing.load()) Accept(lane);
            });
            return;
          }
          Accept(lane);
          return;
        }
        try {
          std::string address;
          std::string remote;
          beast::error_code addr_ec;
          auto peer = sock.remote_endpoint(addr_ec);
          if (!addr_ec) {
            remote = EndpointText(peer);
            address = AddressOf(remote);
          }
          // At a cap, the oldest connection that waits on a client no guard
          // named makes room: clients behind one address (or a crowd at the
          // server's cap) never keep a paired device out.
          bool over = ConnCount() >= max_connections && !MakeRoom(nullptr);
          std::size_t open = ConnCount();
          bool crowded = false;
          if (options.max_connections_per_address > 0) {
            std::size_t mine = 0;
            {
              std::lock_guard lock(conns_mu);
              auto it = per_address.find(address);
              if (it != per_address.end()) mine = it->second;
            }
            crowded = mine >= options.max_connections_per_address && !MakeRoom(&address);
          }
          if (crowded || (over && open >= max_connections + kRefusing)) {
            // Past its share an address's new connection is closed at
            // once, before any TLS work.
            beast::error_code ignored;
            sock.close(ignored);
          } else {
            auto conn = MakeConnection(*this, lane, over, std::move(remote), std::move(sock), tls ? &*tls : nullptr);
            {
              std::lock_guard lock(conns_mu);
              conns.emplace(conn.get(), conn);
              conn->place = order.insert(order.end(), conn.get());
              conn->silent_place = silent.insert(silent.end(), conn.get());
              conn->in_silent = true;
              ++per_address[conn->address];
              peak_connections = std::max(peak_connections, conns.size());
            }
            conn->Start();
          }
        } catch (const std::exception& e) {
          Log(std::string("net: a connection could not be set up: ") + e.what());
        }
        Accept(lane);
      });
}

Lane* ServerState::StreamLane(const Lane& from) const {
  Lane* pick = nullptr;
  for (std::size_t i = request_lanes; i < lanes.size(); ++i) {
    Lane* lane = lanes[i].get();
    if (lane == &from) return nullptr;
    if (pick == nullptr || lane->streams.load() < pick->streams.load()) pick = lane;
  }
  return pick;
}

bool ServerState::MakeRoom(const std::string* address) {
  // Connections that sent something are weighed by how long they have been
  // quiet, among this many of the oldest: a client in the middle of its
  // handshake or head was just heard from and goes last.
  constexpr std::size_t kQuietLooks = 64;
  auto may_go = [&](ConnBase* c) {
    // A connection whose destructor waits for this lock is going anyway.
    return (address == nullptr || c->address == *address) && !c->named.load() && c->waiting.load() &&
           !c->evicted.load() && !c->weak_from_this().expired();
  };
  std::shared_ptr<ConnBase> victim;
  {
    std::lock_guard lock(conns_mu);
    // The oldest that sent nothing has waited longest.
    ConnBase* pick = nullptr;
    for (ConnBase* c : silent) {
      if (may_go(c)) {
        pick = c;
        break;
      }
    }
    if (pick == nullptr) {
      Clock::rep quiet_since = 0;
      std::size_t looked = 0;
      for (auto it = order.begin(); it != order.end() && looked < kQuietLooks; ++it) {
        ConnBase* c = *it;
        if (c->in_silent || !may_go(c)) continue;
        ++looked;
        const Clock::rep heard = c->heard.load();
        if (pick == nullptr || heard < quiet_since) {
          pick = c;
          quiet_since = heard;
        }
      }
    }
    if (pick != nullptr) victim = pick->weak_from_this().lock();
    if (victim) victim->evicted.store(true);
  }
  if (!victim) return false;
  victim->Force();
  return true;
}

AcceptShortage::Step AcceptShortage::Failed(Clock::time_point now, std::string_view why) {
  std::lock_guard lock(mu_);
  Step step;
  ++failed_;
  last_ = now;
  if (!on_) {
    on_ = true;
    failed_ = 1;
    began_ = now;
    step.line = "net: accepting connections failed: " + std::string(why) + "; pausing new connections";
  }
  if (!checking_) {
    checking_ = true;
    step.check = now + kQuiet;
  }
  return step;
}

AcceptShortage::Step AcceptShortage::Check(Clock::time_point now) {
  std::lock_guard lock(mu_);
  Step step;
  if (!on_) {
    checking_ = false;
    return step;
  }
  if (now - last_ < kQuiet) {
    step.check = last_ + kQuiet;
    return step;
  }
  on_ = false;
  checking_ = false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(last_ - began_).count();
  step.line = "net: accepting connections again; " + std::to_string(failed_) + (failed_ == 1 ? " accept" : " accepts") +
              " failed over " + std::to_string(seconds) + " s for want of descriptors";
  return step;
}

void ServerState::CheckShortage(Clock::time_point at) {
  asio::post(ioc, [this, at] {
    if (closing.load()) return;
    shortage_timer.expires_at(at);
    shortage_timer.async_wait([this](beast::error_code ec) {
      if (ec || closing.load()) return;
      auto step = shortage.Check(Clock::now());
      if (!step.line.empty()) Log(step.line);
      if (step.check) CheckShortage(*step.check);
    });
  });
}

void ServerState::Heard(ConnBase& conn) {
  std::lock_guard lock(conns_mu);
  if (!conn.in_silent) return;
  silent.erase(conn.silent_place);
  conn.in_silent = false;
}

void ServerState::TrimAfterLoad() {
  if (trimming.exchange(true)) return;
  // On a worker: giving a large heap back takes a while.
  if (!pool.Run([this] {
        ::malloc_trim(0);
        trimming.store(false);
      })) {
    trimming.store(false);
  }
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
}  // namespace detail

struct Server::Impl : detail::ServerState {};

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->router = std::move(router);
  impl_->options = std::move(options);
}

Server::~Server() {
  if (impl_->started && !impl_->stopped) Shutdown(std::chrono::milliseconds(0));
}

std::expected<void, std::string> Server::Start(
    std::string_view listen_address, const std::function<std::expected<void, std::string>()>& before_serving) {
  using namespace detail;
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
    // TLS 1.2 offers only forward-secret AEAD suites, for ECDSA and RSA
    // certificates alike; the TLS 1.3 suites are all of that kind already.
    if (SSL_CTX_set_cipher_list(ctx.native_handle(),
                                "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
      s.tls.reset();
      return std::unexpected("the TLS library offers none of the AEAD cipher suites");
    }
    // An idle connection gives its record buffers back until it reads or
    // writes again.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // A read takes what the socket holds, up to the record buffer's room,
    // in one receive: a record's header and its body are not two.
    SSL_CTX_set_read_ahead(ctx.native_handle(), 1);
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
  auto ep = ResolveListen(s.ioc, listen_address);
  if (!ep) return fail(ep.error());
  beast::error_code ec;
  tcp::acceptor acc(s.ioc);
  auto open_bind = [&](const tcp::endpoint& e) {
    ec.clear();
    if (acc.is_open()) acc.close(ec);
    // Made close-on-exec, which the library's open does not do; and
    // non-blocking, so that a lane another lane beat to a connection
    // returns to waiting.
    const int fd = ::socket(e.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      ec = beast::error_code(errno, asio::error::get_system_category());
      return;
    }
    acc.assign(e.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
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
  if (ec == asio::error::address_in_use) {
    return fail("port " + std::to_string(ep->port()) + std::string(kPortInUse));
  }
  if (ec) return fail(ec.message());
  s.bound = acc.local_endpoint(ec);
  if (before_serving) {
    if (auto ready = before_serving(); !ready) {
      acc.close(ec);
      return std::unexpected(ready.error());
    }
  }
  s.pool.SetMax(s.options.max_handlers);
  // Connections (with the refused ones still being answered) stay within
  // the descriptor limit, so the rest of the process keeps descriptors for
  // its own files.
  s.max_connections = std::max<std::size_t>(s.options.max_connections, 1);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    std::size_t limit = static_cast<std::size_t>(files.rlim_cur);
    std::size_t budget = limit > 2 * kSpareDescriptors ? limit - kSpareDescriptors : limit / 2;
    budget = budget > 2 * kRefusing ? budget - kRefusing : budget / 2;
    s.max_connections = std::clamp<std::size_t>(budget, 1, s.max_connections);
  }
  std::size_t io_threads = s.options.io_threads;
  if (io_threads == 0) io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  // As many lanes again serve streams.
  const std::size_t lanes = 2 * io_threads;
  try {
    while (s.iocs.size() < lanes) s.iocs.push_back(std::make_unique<asio::io_context>(1));
    for (auto& ctx : s.iocs) {
      s.lanes.push_back(std::make_unique<Lane>(*ctx));
      s.work.emplace_back(ctx->get_executor());
    }
    s.request_lanes = io_threads;
    // The first lane accepts on the bound socket, each other request lane
    // on a duplicate of its descriptor registered with its own context. A
    // lane without one (no descriptor to spare) only serves what it is
    // given.
    const int listening = acc.native_handle();
    s.lanes.front()->acceptor.emplace(std::move(acc));
    for (std::size_t i = 1; i < s.request_lanes; ++i) {
      const int fd = ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) continue;
      auto& lane = *s.lanes[i];
      lane.acceptor.emplace(lane.io);
      lane.acceptor->assign(s.bound.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        lane.acceptor.reset();
      }
    }
    for (std::size_t i = 0; i < lanes; ++i) {
      s.io_threads.emplace_back([&s, &ctx = *s.iocs[i], writesStreams = i >= s.request_lanes] {
        if (writesStreams) LowerPriority(kStreamNice);
        while (true) {
          try {
            ctx.run();
            return;
          } catch (const std::exception& e) {
            // A failure inside one connection's I/O (out of memory) ends
            // that connection, never the server.
            s.Log(std::string("net: ") + e.what());
          } catch (...) {
            s.Log("net: unknown failure in the I/O loop");
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    s.work.clear();
    for (auto& ctx : s.iocs) ctx->stop();
    for (auto& t : s.io_threads) t.join();
    s.io_threads.clear();
    for (auto& lane : s.lanes) lane->acceptor.reset();
    if (acc.is_open()) acc.close(ec);
    return fail(std::string("no thread for the server: ") + e.what());
  }
  s.started = true;
  for (auto& lane : s.lanes) {
    if (lane->acceptor) asio::post(lane->io, [&s, &l = *lane] { s.Accept(l); });
  }
  return {};
}

std::string Server::Address() const { return detail::EndpointText(impl_->bound); }

int Server::Port() const { return impl_->bound.port(); }

Server::Counts Server::Current() const {
  return {impl_->ConnCount(), impl_->pool.Threads(), impl_->long_handlers.load(), impl_->streams.load(),
          impl_->request_lanes, impl_->WaitingCount()};
}

void Server::Disconnect(std::string_view client) {
  if (client.empty()) return;
  for (auto& c : impl_->Live()) {
    if (c->Serves(client)) c->Force();
  }
}

bool Server::Shutdown(std::chrono::milliseconds deadline) {
  using namespace detail;
  auto& s = *impl_;
  if (!s.started || s.stopped) return true;
  s.stopped = true;
  auto until = Clock::now() + deadline;
  s.closing.store(true);
  for (auto& lane : s.lanes) {
    asio::post(lane->io, [&l = *lane] {
      beast::error_code ignored;
      if (l.acceptor) l.acceptor->close(ignored);
      l.accept_pause.cancel();
    });
  }
  asio::post(s.ioc, [&s] { s.shortage_timer.cancel(); });

  bool in_time = true;
  while (true) {
    auto live = s.Live();
    if (live.empty()) break;
    if (Clock::now() >= until) {
      in_time = false;
      break;
    }
    for (auto& c : live) c->CloseIfIdle();
    live.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Past the deadline: every handler is told to stop and every connection
  // closes; then the handlers are waited for.
  for (auto& c : s.Live()) c->Force();
  s.pool.Join();
  while (s.ConnCount() > 0) {
    for (auto& c : s.Live()) c->Force();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  s.work.clear();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  return in_time;
}

}  // namespace corvel::net
