/*
 * Runs Do and Stream against real loopback sockets and compares what the client reports with what
 * the peer received. A ScriptServer accepts connections on one background thread, reads a request
 * into a Conn, records it and passes the Conn to the test's handler, which writes raw HTTP bytes
 * or goes quiet. The 1 GiB upload has a listener of its own, so that the body is not stored. A
 * server's destructor wakes and joins its thread, so whatever a handler captures by reference has
 * to be declared before the server. The TLS test makes throwaway certificates with the openssl
 * tool and hands the server a context built from one of them.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <semaphore>
#include <sstream>
#include <thread>

#include "kit/resident.h"

namespace corvel::net {
namespace {

using namespace std::chrono_literals;

// One accepted connection of the scripted server. Reads and writes go
// through TLS when the server has a context.
class Conn {
 public:
  // Borrows all three handles: the server's loop frees `ssl` and closes `fd` after the handler
  // returns, so a handler must not keep the Conn. A null `ssl` means plain TCP.
  Conn(int fd, SSL* ssl, int wake_fd) : fd_(fd), ssl_(ssl), wake_fd_(wake_fd) {}

  // The request head and body as received.
  const std::string& Request() const { return request_; }

  // Reads until the blank line, then as many body bytes as Content-Length names, or none without
  // that field. A chunked request body is not decoded. On a close or an error part way it returns
  // false and leaves the previous request in place.
  bool ReadRequest() {
    std::string buf;
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(buf)) return false;
    }
    size_t want = 0;
    std::istringstream lines(buf.substr(0, head_end));
    for (std::string line; std::getline(lines, line);) {
      // The 15 characters are the name with its colon. stoul skips the space before the number and
      // stops at the '\r' that getline leaves at the end of the line.
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) want = std::stoul(line.substr(15));
    }
    // The 4 is the blank line's "\r\n\r\n". With the head ending at offset 100 and a body of 5,
    // reading goes on until 109 bytes are there.
    while (buf.size() < head_end + 4 + want) {
      if (!ReadSome(buf)) return false;
    }
    request_ = buf;
    return true;
  }

  // One write may take just part of the data, so the rest is sent in further rounds. False means
  // the connection is gone, which is how handlers with an endless loop come to their end.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE
      // would end the test program.
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits `d` unless the server is shutting down.
  void Pause(std::chrono::milliseconds d) {
    // Polling the wake pipe makes a sleep that shutdown can cut short. The byte written there is
    // not read by anyone, so the pipe stays readable and later pauses return at once too.
    pollfd p{wake_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
  }

  // Waits up to `d` for the next request on this connection; false when
  // none came (the client left or kept the connection idle).
  bool NextRequest(std::chrono::milliseconds d) {
    pollfd p{fd_, POLLIN, 0};
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so a poll alone could
    // miss a request that is waiting in `ssl_`. A client that closed also makes the socket
    // readable; ReadRequest then returns false.
    if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && ::poll(&p, 1, static_cast<int>(d.count())) <= 0) return false;
    return ReadRequest();
  }

  // Sends nothing until the client goes away or the server shuts down.
  void Stall() {
    // Watches the client and the wake pipe with no time limit. Whatever the client still sends is
    // thrown away, and a recv of 0 or less means that it left. Reading the raw socket will do
    // under TLS as well, since the bytes are not used.
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    char sink[512];
    while (::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0) {
      if (::recv(fd_, sink, sizeof sink, 0) <= 0) return;
    }
  }

 private:
  // Appends one read of at most 4096 bytes. End of stream and errors both come back as false, so
  // callers can't tell them apart.
  bool ReadSome(std::string& buf) {
    char tmp[4096];
    ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  int wake_fd_;
  // The last request that arrived whole; NextRequest replaces it on a kept connection.
  std::string request_;
};

// A loopback server that answers each connection with a scripted handler,
// one connection at a time, and records the requests it saw.
class ScriptServer {
 public:
  using Handler = std::function<void(Conn&)>;

  // Binds to port 0, so the kernel picks a free port and servers can run side by side; getsockname
  // then tells which one it was. `tls` is borrowed and must outlive the server. A failed setup is
  // reported with ADD_FAILURE because ASSERT macros return a value-less `return`, which a
  // constructor can't use, and the thread is then not started.
  explicit ScriptServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // listen comes before the constructor returns, so a client may connect even if the thread has
    // not reached accept yet: the kernel queues the connection.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe(wake_) != 0) {
      ADD_FAILURE() << "could not start the loopback server";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, since Loop reads the listening socket and the pipe, and handlers may ask for
    // the port.
    thread_ = std::thread([this] { Loop(); });
  }

  ~ScriptServer() {
    // The thread is not joinable when the constructor gave up. Otherwise one byte in the pipe ends
    // Loop's poll and a handler's Pause or Stall, and the join comes before the closes because the
    // thread uses those descriptors until it ends.
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int Port() const { return port_; }
  std::string Url(std::string_view path = "/") const {
    return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  // Returns a copy taken under the lock, as the server thread may be appending meanwhile.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }

 private:
  // Handles a connection to its end before accepting the next; further clients wait in the listen
  // queue. A handler that holds on to a quiet connection therefore delays them.
  void Loop() {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(p, 2, -1) > 0 && (p[1].revents & POLLIN) == 0) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        // Counted before the TLS handshake, so a connection whose handshake fails counts too. The
        // pin test relies on this.
        ++connections_;
      }
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate can break off the handshake. That ends this
        // connection alone and the loop goes on to the next.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      Conn conn(fd, ssl, wake_[0]);
      if (conn.ReadRequest()) {
        {
          std::lock_guard lock(mu_);
          // Stored before the handler replies, so a test that has its response is sure to find the
          // request here. Later requests on the same connection, read through NextRequest, are not
          // recorded.
          requests_.push_back(conn.Request());
        }
        handler_(conn);
      }
      if (ssl != nullptr) {
        SSL_shutdown(ssl);
        // SSL_set_fd does not make the SSL object owner of the descriptor, so the socket is closed
        // separately.
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  Handler handler_;
  // Borrowed; null makes this a plain http server.
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  // [0] is polled by Loop and by the Conns; the destructor writes to [1] once.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  // Guards `requests_` and `connections_`, which the server thread writes and the test thread
  // reads.
  std::mutex mu_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// Each line in `extra_headers` must end with "\r\n", because the blank line that closes the head
// follows directly. "Connection: close" matches a handler that replies once and returns: the
// client must not keep the connection for later.
std::string Reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// Sends the head of a chunked response.
void ChunkedHead(Conn& c) {
  c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
}
// Writes the size in hex, the data and a line end: "alpha " goes out as "6\r\nalpha \r\n". Empty
// data would come out as "0\r\n\r\n", which ends the body. False tells a looping handler that the
// client has left.
bool Chunk(Conn& c, std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return c.Send(size) && c.Send(data) && c.Send("\r\n");
}

// Proxies are off so that an http_proxy set on the test machine can't divert loopback requests.
ClientRequest Get(std::string url) {
  ClientRequest req;
  req.url = std::move(url);
  req.use_environment_proxy = false;
  return req;
}

// The request failed as a time-out that says `message`.
void ExpectTimeout(const std::expected<ClientResponse, ClientError>& resp, std::string_view message) {
  // ASSERT in a helper leaves the helper but not the test. It must come first, as error() may not
  // be read on a result that holds a value.
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ClientErrorKind::Timeout);
  EXPECT_EQ(resp.error().message, message);
}

TEST(HttpClient, StreamsBodyPiecesAfterHeaders) {
  // The server sends each piece only after the client has seen the one
  // before, so the pieces can only arrive one by one.
  std::binary_semaphore seen(0);
  ScriptServer server([&](Conn& c) {
    ChunkedHead(c);
    for (std::string_view piece : {"alpha ", "beta ", "gamma"}) {
      Chunk(c, piece);
      // Waits for the client's body callback to release the semaphore. If the client held pieces
      // back to join them, this would give up after 5 s and close without the final chunk, so the
      // test fails and does not hang.
      if (!seen.try_acquire_for(5s)) return;
    }
    c.Send("0\r\n\r\n");
  });
  std::vector<std::string> events;
  auto resp = Stream(
      Get(server.Url("/events")),
      [&](int status, const Headers& h) {
        // The server spells the field "Transfer-Encoding"; finding it in lower case also covers
        // look-ups that ignore case.
        events.push_back("headers " + std::to_string(status) + " " + h.Get("transfer-encoding"));
        return true;
      },
      [&](std::string_view chunk) {
        events.emplace_back(chunk);
        seen.release();
        return true;
      });
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"headers 200 chunked", "alpha ", "beta ", "gamma"}));
}

TEST(HttpClient, SendsRequestAsGivenAndKeepsOnlyFinalHeaders) {
  ScriptServer server([](Conn& c) {
    // An interim response with a head of its own. Its field must be gone from the final headers,
    // which is checked through X-Interim below.
    c.Send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n");
    // The line that starts with spaces continues the X-Folded value; the client is expected to
    // join both parts with a single space, giving "a b".
    c.Send(Reply(201, "made", "X-Final: yes\r\nX-Folded: a\r\n  b\r\n"));
  });
  ClientRequest req = Get(server.Url("/items"));
  req.method = "PUT";
  req.body = std::string(1100 * 1024, 'z');  // big enough that curl would ask to "Expect" by default
  req.headers.Add("Authorization", "Bearer t");
  // libcurl takes a header line with nothing after the colon as an order to leave that header out,
  // so an empty value needs handling of its own to be sent.
  req.headers.Add("X-Empty", "");
  auto resp = Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "made");
  EXPECT_EQ(resp->headers.Get("X-Final"), "yes");
  EXPECT_EQ(resp->headers.Get("X-Folded"), "a b");
  EXPECT_FALSE(resp->headers.Has("X-Interim"));

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& r = seen[0];
  // The + 2 keeps the line end of the last field, so the search for "\r\n" + field + "\r\n"
  // matches whole lines, the last one included.
  const std::string head = r.substr(0, r.find("\r\n\r\n") + 2);
  EXPECT_EQ(head.rfind("PUT /items HTTP/1.1\r\n", 0), 0u) << head;
  // 1100 * 1024 = 1126400, the size of the body set above.
  for (std::string present : {"Authorization: Bearer t", "X-Empty:", "Content-Length: 1126400"}) {
    EXPECT_NE(head.find("\r\n" + present + "\r\n"), std::string::npos) << present << " not in\n" << head;
  }
  for (const char* absent : {"Expect:", "Accept:", "Content-Type:"}) {
    EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in\n" << head;
  }
  EXPECT_EQ(r.substr(r.size() - req.body.size()), req.body);
}

TEST(HttpClient, SendsABodyFileAsItIsRead) {
  char dir[] = "/tmp/corvel-body-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path file = std::filesystem::path(dir) / "body.bin";
  std::string bytes;
  // The pattern repeats after 26 bytes, which divides no power of two, so neighbouring blocks of
  // such a size sent in the wrong order would show in the comparison.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>('a' + i % 26);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the request reads it.
  std::ofstream(file, std::ios::binary) << bytes;

  ScriptServer server([](Conn& c) { c.Send(Reply(200, "stored")); });
  ClientRequest req = Get(server.Url("/upload"));
  req.method = "POST";
  // Set together with body_file to show that the file wins.
  req.body = "ignored";
  req.body_file = file.string();
  auto resp = Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->body, "stored");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& r = seen[0];
  EXPECT_EQ(r.rfind("POST /upload HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(r.find("\r\nContent-Length: 300000\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), bytes);

  // A file that is not there fails before anything is sent.
  req.body_file = (std::filesystem::path(dir) / "missing.bin").string();
  auto missing = Do(req);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + req.body_file + ": No such file or directory");
  // Still the one connection of the upload: the missing file was noticed before dialing.
  EXPECT_EQ(server.Connections(), 1);
  std::filesystem::remove_all(dir);
}

// A body file of 1 GiB goes out piece by piece: the sender's resident set
// grows by a small buffer, not by the file. The receiver drains the body
// without keeping it.
TEST(HttpClient, ABodyFileOfAGibibyteIsNotHeldInMemory) {
  char dir[] = "/tmp/corvel-body-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path file = std::filesystem::path(dir) / "big.bin";
  constexpr std::uint64_t kSize = 1ull << 30;
  { std::ofstream(file, std::ios::binary); }
  std::filesystem::resize_file(file, kSize);  // sparse: reads as zeros without filling the disk

  // A plain listener in place of ScriptServer, which would store the request in this same process
  // and so add the whole GiB to the memory being measured.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<std::uint64_t> drained{0};
  std::thread sink([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    std::vector<char> buf(1 << 16);
    std::uint64_t body = 0;
    while (true) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      // `head` grows just until the blank line is found; from then on pieces are counted and
      // dropped.
      if (std::size_t end = head.find("\r\n\r\n"); end == std::string::npos) {
        head.append(buf.data(), static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // The read that completes the head may bring the first body bytes. With 120 bytes read and
        // the blank line at 100, 120 - 100 - 4 = 16 of them belong to the body.
        body = head.size() - end - 4;
      } else {
        body += static_cast<std::uint64_t>(n);
      }
      // Stops on the count, not on end of stream: the client keeps the connection open while it
      // waits for the reply.
      if (body >= kSize) break;
    }
    drained = body;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  });

  testkit::MemoryGrowth growth;
  std::atomic<bool> done{false};
  // Samples every 5 ms while Do runs, because a large buffer freed before Do returns would not
  // show in a single reading afterwards.
  std::thread sampler([&] {
    while (!done) {
      growth.sample();
      std::this_thread::sleep_for(5ms);
    }
  });
  ClientRequest req = Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/upload");
  req.method = "POST";
  req.body_file = file.string();
  auto resp = Do(req);
  // Ends the sampler's loop; the join below would wait forever without it.
  done = true;
  sampler.join();
  sink.join();
  ::close(listener);
  std::filesystem::remove_all(dir);
  // Assertions wait until both threads are joined. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(drained.load(), kSize);
  std::printf("1 GiB body file: heap grew by %ld KiB, resident set by %ld KiB\n", growth.heapKiB(),
              growth.residentKiB());
  RecordProperty("heap_growth_kib", std::to_string(growth.heapKiB()));
  RecordProperty("rss_growth_kib", std::to_string(growth.residentKiB()));
  // Holding the file would take 1 GiB; a fault check, not a measurement.
  EXPECT_LT(growth.heapKiB(), 64L * 1024);
}

TEST(HttpClient, NonSuccessStatusIsAResponse) {
  ScriptServer server([](Conn& c) { c.Send(Reply(503, "{\"error\":\"busy\"}", "Retry-After: 3\r\n")); });
  auto resp = Do(Get(server.Url()));
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "{\"error\":\"busy\"}");
  EXPECT_EQ(resp->headers.Get("retry-after"), "3");
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAsked) {
  ScriptServer server([](Conn& c) {
    // The space after the path makes this match "/old" exactly, as the protocol version follows it
    // in the request line.
    if (c.Request().starts_with("GET /old ")) {
      c.Send(Reply(302, "moved", "Location: /new\r\n"));
    } else {
      c.Send(Reply(200, "new place"));
    }
  });
  auto plain = Do(Get(server.Url("/old")));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->headers.Get("Location"), "/new");
  EXPECT_EQ(server.Requests().size(), 1u);

  ClientRequest follow = Get(server.Url("/old"));
  follow.follow_redirects = true;
  int header_calls = 0;
  std::string body;
  auto followed = Stream(
      follow,
      [&](int status, const Headers&) {
        // Two responses arrive, the 302 and the 200, yet the callback must run once and see the
        // 200.
        ++header_calls;
        EXPECT_EQ(status, 200);
        return true;
      },
      [&](std::string_view chunk) {
        body += chunk;
        return true;
      });
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(header_calls, 1);
  // The 302 carries the body "moved", which must not reach the body callback.
  EXPECT_EQ(body, "new place");
  EXPECT_FALSE(followed->headers.Has("Location"));
}

TEST(HttpClient, IdleTimeoutOnStall) {
  // Data keeps coming for longer than the idle limit, in short gaps, then
  // stops: only the stall counts.
  ScriptServer server([](Conn& c) {
    ChunkedHead(c);
    // 150 pauses of 10 ms take at least 1.5 s, more than the 1 s idle limit, so a limit counted
    // from the head alone would fire too early and lose bytes.
    for (int i = 0; i < 150; ++i) {
      Chunk(c, "x");
      c.Pause(10ms);
    }
    c.Stall();
  });
  ClientRequest req = Get(server.Url());
  req.idle_timeout = 1s;
  std::string got;
  auto resp = Stream(req, {}, [&](std::string_view chunk) {
    got += chunk;
    return true;
  });
  ExpectTimeout(resp, "idle timeout: no data for 1s");
  EXPECT_EQ(got, std::string(150, 'x'));
}

TEST(HttpClient, TotalTimeoutWhileDataKeepsComing) {
  ScriptServer server([](Conn& c) {
    ChunkedHead(c);
    while (Chunk(c, "tick")) c.Pause(20ms);
  });
  ClientRequest req = Get(server.Url());
  // A piece about every 20 ms keeps far below the 5 s idle limit, so only the 300 ms total can end
  // the exchange. The server's loop stops when its send fails.
  req.idle_timeout = 5s;
  req.timeout = 300ms;
  auto resp = Do(req);
  ExpectTimeout(resp, "timeout: the request took longer than 300ms");
}

TEST(HttpClient, HeadAndIdleLimitsAreSeparate) {
  // A server that thinks for a while before its head: the idle limit only
  // starts with the head, so a slow start is no silence.
  ScriptServer slow([](Conn& c) {
    c.Pause(600ms);
    ChunkedHead(c);
    Chunk(c, "late");
    c.Send("0\r\n\r\n");
  });
  ClientRequest req = Get(slow.Url());
  // The server waits 600 ms before its head, three times this limit; counted from the start of the
  // request it would cut the exchange.
  req.idle_timeout = 200ms;
  auto resp = Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->body, "late");

  // The head has a limit of its own.
  ScriptServer silent([](Conn& c) { c.Stall(); });
  ClientRequest head = Get(silent.Url());
  head.head_timeout = 200ms;
  head.idle_timeout = 5s;
  auto cut = Do(head);
  ExpectTimeout(cut, "timeout: no response head within 200ms");
}

// Answers every request of a connection with a keep-alive reply until the
// connection stays quiet for a moment.
void KeepAlive(Conn& c) {
  // The loop in ScriptServer has already read the first request, so the reply comes before the
  // first wait. After 300 ms of quiet the handler returns and the connection closes, which lets
  // the server accept the next one.
  do {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  } while (c.NextRequest(300ms));
}

TEST(HttpClient, SequentialRequestsShareAConnection) {
  ScriptServer server(KeepAlive);
  for (int i = 0; i < 3; ++i) {
    auto resp = Do(Get(server.Url()));
    ASSERT_TRUE(resp.has_value()) << resp.error().message;
    EXPECT_EQ(resp->body, "ok");
  }
  EXPECT_EQ(server.Connections(), 1);

  // Once the origin's idle connections are closed, the next request dials
  // again, and its connection is kept as before.
  CloseIdleConnections(server.Url("/other?x=1"));
  // The URL given above has another path and a query, as only the origin counts. The first of
  // these requests dials connection number 2 and the second reuses it.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Do(Get(server.Url())).has_value());
  EXPECT_EQ(server.Connections(), 2);

  // An exchange cut short does not leave its connection for the next one.
  ScriptServer streaming([](Conn& c) {
    // Promises 100 bytes and sends 5. On a reused connection the missing 95 would be taken from
    // the next response, so the client has to drop it.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    c.Stall();
  });
  for (int i = 0; i < 2; ++i) {
    ClientRequest req = Get(streaming.Url());
    // Bounds the test should the callback's false not end the exchange: the server stays silent
    // after "first".
    req.timeout = 5s;
    std::string got;
    auto stopped = Stream(req, {}, [&](std::string_view chunk) {
      got += chunk;
      return false;
    });
    ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
    EXPECT_EQ(got, "first");
  }
  EXPECT_EQ(streaming.Connections(), 2);
}

TEST(HttpClient, MaxBodyBytesTruncatesWithoutError) {
  struct Case {
    std::uint64_t cap;
    std::string want_body;
    bool want_truncated;
  };
  const std::string body = "0123456789abcdef";
  // A cap of 5 cuts inside the first 8-byte chunk. A cap of 16 equals the body's length and must
  // not mark it truncated; 100 is not reached.
  for (const Case& tc : {Case{5, "01234", true}, Case{16, body, false}, Case{100, body, false}}) {
    ScriptServer server([&](Conn& c) {
      ChunkedHead(c);
      Chunk(c, body.substr(0, 8));
      // Lets the two halves arrive apart, so the cap has to be counted across pieces.
      c.Pause(10ms);
      Chunk(c, body.substr(8));
      c.Send("0\r\n\r\n");
    });
    ClientRequest req = Get(server.Url());
    req.max_body_bytes = tc.cap;
    auto resp = Do(req);
    ASSERT_TRUE(resp.has_value()) << tc.cap << ": " << resp.error().message;
    EXPECT_EQ(resp->body, tc.want_body) << tc.cap;
    EXPECT_EQ(resp->truncated, tc.want_truncated) << tc.cap;
  }
}

TEST(HttpClient, BodyCallbackCanStopReading) {
  ScriptServer server([](Conn& c) {
    ChunkedHead(c);
    while (Chunk(c, "more")) c.Pause(10ms);
  });
  int calls = 0;
  // Returns true for pieces 1 and 2 and false for piece 3; a count above 3 would mean that pieces
  // still came after the refusal.
  auto resp = Stream(Get(server.Url()), {}, [&](std::string_view) { return ++calls < 3; });
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(calls, 3);
}

TEST(HttpClient, CallbackExceptionReachesTheCaller) {
  ScriptServer server([](Conn& c) { c.Send(Reply(200, "body")); });
  // The exception is thrown while the transfer is running and must come out of Stream with its
  // type kept.
  EXPECT_THROW(Stream(Get(server.Url()), {}, [](std::string_view) -> bool { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

TEST(HttpClient, HeadersCallbackRefusalCancels) {
  ScriptServer server([](Conn& c) { c.Send(Reply(401, "no")); });
  bool body_seen = false;
  // The 401 makes the headers callback return false. The body callback records that it ran, which
  // must not happen after a refusal.
  auto resp = Stream(
      Get(server.Url()), [](int status, const Headers&) { return status == 200; },
      [&](std::string_view) { return body_seen = true; });
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ClientErrorKind::Canceled);
  EXPECT_FALSE(body_seen);
}

TEST(HttpClient, CancelFromAnotherThread) {
  // The server never answers and the request has no time limits, so the stop request is what ends
  // Do.
  ScriptServer server([](Conn& c) { c.Stall(); });
  std::stop_source source;
  ClientRequest req = Get(server.Url());
  req.stop = source.get_token();
  std::thread canceler([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto resp = Do(req);
  canceler.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ClientErrorKind::Canceled);

  // A token stopped beforehand ends the request before it starts.
  auto again = Do(req);
  // A stop request can't be taken back, so the same token still counts as stopped for the second
  // call.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ClientErrorKind::Canceled);
}

TEST(HttpClient, NetworkFailures) {
  int closed_port;
  {
    // The server is destroyed at the end of this block, which frees its port, so connecting there
    // is refused.
    ScriptServer gone([](Conn&) {});
    closed_port = gone.Port();
  }
  ScriptServer dropper([](Conn& c) {
    // Sends 9 of the 100 bytes announced, then the handler returns and the server closes: the body
    // ends too early.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
  });
  struct Case {
    std::string url;
    std::string want_in_message;
  };
  for (const Case& tc : {
           Case{"http://127.0.0.1:" + std::to_string(closed_port) + "/", "127.0.0.1"},
           Case{dropper.Url(), "transfer closed"},
           Case{"ftp://127.0.0.1/x", "ftp"},
           Case{"not a url", ""},
       }) {
    auto resp = Do(Get(tc.url));
    ASSERT_FALSE(resp.has_value()) << tc.url;
    EXPECT_EQ(resp.error().kind, ClientErrorKind::Network) << tc.url;
    EXPECT_NE(resp.error().message.find(tc.want_in_message), std::string::npos)
        << tc.url << ": " << resp.error().message;
    EXPECT_FALSE(resp.error().message.empty());
  }
}

TEST(HttpClient, RejectsLineBreaksInHeaders) {
  ScriptServer server([](Conn& c) { c.Send(Reply(200, "")); });
  ClientRequest req = Get(server.Url());
  // Sent as it stands, the value would become two header lines. The client must refuse the
  // request, and the server must see none.
  req.headers.Add("X-Note", "a\r\nX-Injected: 1");
  auto resp = Do(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, ClientErrorKind::Network);
  EXPECT_TRUE(server.Requests().empty());
}

// Proxy settings come from the environment unless turned off.
TEST(HttpClient, EnvironmentProxy) {
  ScriptServer proxy([](Conn& c) { c.Send(Reply(200, "via proxy")); });
  ScriptServer origin([](Conn& c) { c.Send(Reply(200, "direct")); });
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  ClientRequest req = Get(origin.Url("/path"));
  req.use_environment_proxy = true;
  auto via = Do(req);
  req.use_environment_proxy = false;
  auto direct = Do(req);
  ::unsetenv("http_proxy");

  // Checked after http_proxy is unset, so a failed assertion can't leave the variable behind for
  // later tests.
  ASSERT_TRUE(via.has_value()) << via.error().message;
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A client talking to an http proxy puts the full URL in the request line, not just the path.
  EXPECT_EQ(proxy.Requests()[0].rfind("GET " + origin.Url("/path") + " HTTP/1.1", 0), 0u) << proxy.Requests()[0];
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
}

TEST(HttpClient, ConcurrentCalls) {
  ScriptServer server([](Conn& c) { c.Send(Reply(200, "ok")); });
  // The threads count successes and the test thread checks the total. The server answers one at a
  // time while the other calls wait in its queue of 16.
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto resp = Do(Get(server.Url()));
      if (resp && resp->body == "ok") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

// --- TLS -------------------------------------------------------------------

std::string Slurp(const std::filesystem::path& p) {
  // A file that can't be opened gives an empty string, which SetUp uses to notice that no
  // certificate was made.
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the command in a shell and returns its standard output. The exit status is dropped, so
// callers judge by the output.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  ::pclose(f);
  return out;
}

// A self-signed certificate for 127.0.0.1 made with the openssl tool.
class TlsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvel-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cert_ = MakeCert("server");
    ASSERT_FALSE(cert_.empty());
    ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx_, (dir_ / "server.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, (dir_ / "server.key").c_str(), SSL_FILETYPE_PEM), 1);
  }
  void TearDown() override {
    // Runs after the test body, so the servers that borrow the context are already gone.
    SSL_CTX_free(ctx_);
    std::filesystem::remove_all(dir_);
  }

  std::string MakeCert(const std::string& name) {
    const std::string base = (dir_ / name).string();
    RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
               name + " -addext subjectAltName=IP:127.0.0.1 -keyout " + base + ".key -out " + base +
               ".pem 2>/dev/null");
    return Slurp(base + ".pem");
  }

  std::string Fingerprint(const std::string& name) {
    // Hashes the DER form, as pinned_sha256 expects. With -r the digest comes first on the line,
    // and a SHA-256 is 32 bytes, hence 64 hex digits.
    std::string out = RunCommand("openssl x509 -in " + (dir_ / (name + ".pem")).string() +
                                 " -outform DER | openssl dgst -sha256 -r");
    return out.substr(0, 64);
  }

  std::filesystem::path dir_;
  std::string cert_;
  SSL_CTX* ctx_ = nullptr;
};

TEST_F(TlsFixture, TrustPinAndVerification) {
  const std::string pin = Fingerprint("server");
  ASSERT_EQ(pin.size(), 64u);
  MakeCert("other");
  const std::string other_pin = Fingerprint("other");

  // Reply closes the connection, so each case below makes a handshake of its own and no earlier
  // result carries over.
  ScriptServer server([](Conn& c) { c.Send(Reply(200, "secure")); }, ctx_);
  struct Case {
    std::string name;
    std::function<void(ClientRequest&)> setup;
    bool want_ok;
    std::string want_in_message;
  };
  // The cases show trust from the PEM, from the pin and from verification being off, then that a
  // wrong pin fails even where one of the other two settings alone would let the request through.
  const std::vector<Case> cases = {
      {"untrusted self-signed", [](ClientRequest&) {}, false, ""},
      {"extra trusted PEM", [&](ClientRequest& r) { r.ca_pem = cert_; }, true, ""},
      {"other PEM is not enough", [&](ClientRequest& r) { r.ca_pem = Slurp(dir_ / "other.pem"); }, false, ""},
      {"PEM that holds no certificate", [](ClientRequest& r) { r.ca_pem = "not a certificate"; }, false,
       "no PEM certificate"},
      {"verification off", [](ClientRequest& r) { r.verify_tls = false; }, true, ""},
      {"matching pin", [&](ClientRequest& r) { r.pinned_sha256 = pin; }, true, ""},
      {"mismatched pin", [&](ClientRequest& r) { r.pinned_sha256 = other_pin; }, false,
       "does not match the pinned fingerprint"},
      {"mismatched pin with verification off",
       [&](ClientRequest& r) {
         r.pinned_sha256 = other_pin;
         r.verify_tls = false;
       },
       false, "does not match the pinned fingerprint"},
      {"mismatched pin with trusted PEM",
       [&](ClientRequest& r) {
         r.pinned_sha256 = other_pin;
         r.ca_pem = cert_;
       },
       false, "does not match the pinned fingerprint"},
  };
  for (const Case& tc : cases) {
    ClientRequest req = Get(server.Url());
    tc.setup(req);
    auto resp = Do(req);
    if (tc.want_ok) {
      ASSERT_TRUE(resp.has_value()) << tc.name << ": " << resp.error().message;
      EXPECT_EQ(resp->body, "secure") << tc.name;
    } else {
      ASSERT_FALSE(resp.has_value()) << tc.name;
      EXPECT_EQ(resp.error().kind, ClientErrorKind::Network) << tc.name;
      EXPECT_NE(resp.error().message.find(tc.want_in_message), std::string::npos)
          << tc.name << ": " << resp.error().message;
    }
  }

  // A connection whose certificate passed the pin check carries the later
  // requests with that pin (in any letter case); it never carries a request
  // with another pin.
  ScriptServer keep(KeepAlive, ctx_);
  std::string upper = pin;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& same : {pin, pin, upper}) {
    ClientRequest right = Get(keep.Url());
    right.pinned_sha256 = same;
    auto reused = Do(right);
    ASSERT_TRUE(reused.has_value()) << reused.error().message;
  }
  // Three requests, the last with the pin in upper case, share one connection.
  EXPECT_EQ(keep.Connections(), 1);
  ClientRequest wrong = Get(keep.Url());
  wrong.pinned_sha256 = other_pin;
  auto refusedPin = Do(wrong);
  ASSERT_FALSE(refusedPin.has_value());
  EXPECT_NE(refusedPin.error().message.find("does not match the pinned fingerprint"), std::string::npos);
  // The refused attempt dialed a second connection, which counts even if its handshake failed. The
  // server accepts it once the first has been quiet for 300 ms or was closed.
  EXPECT_EQ(keep.Connections(), 2);

  // A pin is never checked over plain http, so it is refused there.
  ClientRequest plain = Get("http://127.0.0.1:" + std::to_string(server.Port()) + "/");
  plain.pinned_sha256 = pin;
  auto refused = Do(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientErrorKind::Network);
}

}  // namespace
}  // namespace corvel::net
