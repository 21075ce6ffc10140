#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kit/eventually.h"
#include "kit/framing_cases.h"
#include "kit/tcp_relay.h"
#include "kit/temp_dir.h"
#include "net/body_stream.h"
#include "net/http_client.h"
#include "net/http_server_internal.h"

namespace corvel::net {
namespace {

namespace fs = std::filesystem;

using testkit::Eventually;
using testkit::TempDir;

struct CurlResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the curl command line with `args` (already shell-quoted where
// needed); -sS and -i are always on.
CurlResult Curl(const std::string& args) {
  TempDir tmp;
  auto err_path = fs::path(tmp.path()) / "stderr";
  std::string cmd = "curl -sS -i " + args + " 2>" + err_path.string();
  CurlResult res;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return res;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) res.out.append(buf, n);
  int status = ::pclose(p);
  res.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_path);
  res.err.assign(std::istreambuf_iterator<char>(in), {});
  return res;
}

int StatusOf(const std::string& out) {
  // The last status line (after a possible "100 Continue").
  auto pos = out.rfind("HTTP/1.");
  if (pos == std::string::npos) return 0;
  return std::atoi(out.c_str() + pos + 9);
}

std::string BodyOf(const std::string& out) {
  auto pos = out.rfind("\r\n\r\n");
  return pos == std::string::npos ? "" : out.substr(pos + 4);
}

// A plain socket to the server, for clients curl cannot imitate.
struct RawClient {
  int fd = -1;
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A broken server fails the test instead of hanging it. The limit is far
    // above a loaded machine's slowness (a sanitized server on two busy
    // cores): a read ends as soon as its bytes or the close come.
    timeval tv{120, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() { ::close(fd); }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Reads until `marker` shows up; returns "" on EOF or time-out first.
  std::string ReadUntil(std::string_view marker) {
    std::string got;
    char buf[4096];
    while (got.find(marker) == std::string::npos) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // 0: the server closed (or reset) the connection; -1: nothing within the
  // receive time-out.
  int WaitClosed() {
    char buf[4096];
    while (true) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
      if (n < 0) return -1;
    }
  }
};

// `n` clients that have each sent `request`.
std::vector<std::unique_ptr<RawClient>> SentClients(int port, int n, std::string_view request) {
  std::vector<std::unique_ptr<RawClient>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<RawClient>(port));
    out.back()->Send(request);
  }
  return out;
}

std::unique_ptr<Server> StartServer(Router router, ServerOptions options = {}) {
  auto server = std::make_unique<Server>(std::move(router), std::move(options));
  auto started = server->Start("127.0.0.1:0");
  EXPECT_TRUE(started.has_value()) << started.error();
  return server;
}

std::string Url(const Server& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.Port()) + std::string(path);
}

void Reply(ResponseWriter& w, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain");
  w.Write(text);
}

TEST(HttpServerTest, RoutesByMethodAndPattern) {
  Router router;
  router.Handle("GET /api/chats/{id}", [](ResponseWriter& w, Request& r) {
    Reply(w, "chat " + r.PathValue("id") + " q=" + r.QueryValue("q"));
  });
  router.Handle("GET /api/chats/new", [](ResponseWriter& w, Request&) { Reply(w, "new chat"); });
  router.Handle("POST /api/chats/{id}/delete", [](ResponseWriter& w, Request& r) {
    Reply(w, "delete " + r.PathValue("id"));
  });
  router.Handle("/api/files/{path...}", [](ResponseWriter& w, Request& r) {
    Reply(w, r.method + " file " + r.PathValue("path"));
  });
  router.Handle("GET /static/", [](ResponseWriter& w, Request& r) { Reply(w, "static " + r.path); });
  router.Handle("GET /{$}", [](ResponseWriter& w, Request&) { Reply(w, "root"); });
  router.Use([](ResponseWriter& w, Request& r, const Handler& next) {
    w.Header().Set("X-Matched", "1");
    next(w, r);
  });
  router.Around([](ResponseWriter& w, Request& r, const Handler& next) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  });
  auto server = StartServer(std::move(router));

  struct Case {
    std::string curl_args;  // method and path
    int status;
    std::string body;   // expected body ("" with HEAD)
    std::string allow;  // expected Allow header, for 405
  };
  const Case cases[] = {
      {"/api/chats/42?q=a%20b&q=2", 200, "chat 42 q=a b", ""},
      {"/api/chats/new", 200, "new chat", ""},  // literal beats {id}
      {"/api/chats/a%2Fb", 200, "chat a/b q=", ""},
      {"-I /api/chats/42", 200, "", ""},  // GET serves HEAD
      {"-X POST /api/chats/42", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"-X DELETE /api/chats/42/delete", 405, "Method Not Allowed\n", "POST"},
      {"-X POST /api/chats/42/delete", 200, "delete 42", ""},
      {"/api/files/a/b%20c.txt", 200, "GET file a/b c.txt", ""},
      {"-X PUT /api/files/x", 200, "PUT file x", ""},  // no method: any method
      {"/api/files", 404, "404 page not found\n", ""},
      {"/static/css/app.css", 200, "static /static/css/app.css", ""},
      {"/", 200, "root", ""},
      {"/nope", 404, "404 page not found\n", ""},
      {"--path-as-is /api/files/../chats/7", 301, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curl_args);
    auto space = c.curl_args.rfind(' ');
    std::string opts = space == std::string::npos ? "" : c.curl_args.substr(0, space);
    std::string path = c.curl_args.substr(space == std::string::npos ? 0 : space + 1);
    auto res = Curl(opts + " '" + Url(*server, path) + "'");
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(StatusOf(res.out), c.status) << res.out;
    EXPECT_EQ(BodyOf(res.out), c.body);
    EXPECT_NE(res.out.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_EQ(res.out.find("X-Matched") != std::string::npos, c.status == 200) << res.out;
    if (!c.allow.empty()) {
      EXPECT_NE(res.out.find("Allow: " + c.allow + "\r\n"), std::string::npos);
    }
    if (c.status == 301) {
      EXPECT_NE(res.out.find("Location: /api/chats/7\r\n"), std::string::npos);
    }
  }
}

TEST(HttpServerTest, FramesBodiesAndKeepsConnectionsAlive) {
  Router router;
  router.Handle("GET /small", [](ResponseWriter& w, Request&) { Reply(w, "hello"); });
  router.Handle("GET /stream", [](ResponseWriter& w, Request&) {
    w.Write("part one,");
    w.Flush();
    w.Write(std::string(10000, 'x'));
  });
  router.Handle("GET /empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  std::atomic<bool> overlong_write_ok{true};
  router.Handle("GET /declared", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "3");
    w.WriteHeader(477);
    overlong_write_ok = w.Write("hello");
  });
  auto server = StartServer(std::move(router));

  auto res = Curl("-v " + Url(*server, "/small") + " " + Url(*server, "/stream") + " " +
                  Url(*server, "/empty"));
  // A HEAD of a flushed stream sends no body bytes that would spoil the next
  // answer on the connection.
  auto head = Curl("-v -I " + Url(*server, "/stream") + " " + Url(*server, "/small"));
  ASSERT_EQ(head.code, 0) << head.err;
  EXPECT_NE(head.err.find("Re-using existing connection"), std::string::npos) << head.err;
  EXPECT_EQ(head.out.find("Transfer-Encoding"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Length: 5\r\n"), std::string::npos) << head.out;
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_NE(res.out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_NE(res.out.find("part one," + std::string(10000, 'x')), std::string::npos);
  EXPECT_NE(res.out.find("HTTP/1.1 204 No Content\r\n"), std::string::npos);
  EXPECT_NE(res.err.find("Re-using existing connection"), std::string::npos) << res.err;

  // A body longer than the handler's own Content-Length is cut there and the
  // connection stays usable.
  auto declared = Curl("-v " + Url(*server, "/declared") + " " + Url(*server, "/small"));
  ASSERT_EQ(declared.code, 0) << declared.err;
  EXPECT_NE(declared.out.find("HTTP/1.1 477 status code\r\n"), std::string::npos) << declared.out;
  EXPECT_NE(declared.out.find("\r\n\r\nhelHTTP/1.1 200 OK"), std::string::npos) << declared.out;
  EXPECT_FALSE(overlong_write_ok.load());
  EXPECT_NE(declared.err.find("Re-using existing connection"), std::string::npos);
}

TEST(HttpServerTest, RefusesBodiesWhoseEndTheTransferEncodingLeavesUnknown) {
  std::atomic<int> probes{0}, posts{0};
  Router router;
  router.Handle("POST /take", [&](ResponseWriter& w, Request& r) {
    ++posts;
    Reply(w, r.body == "{}" ? "ok" : "bad body");
  });
  router.Handle("GET /probe", [&](ResponseWriter& w, Request&) {
    ++probes;
    Reply(w, "probed");
  });
  auto server = StartServer(std::move(router));
  for (const auto& c : testkit::FramingCases("/take", "x", "{}", "/probe")) {
    SCOPED_TRACE(c.name);
    RawClient client(server->Port());
    client.Send(c.request);
    std::string got;
    bool closed = false;
    char buf[4096];
    for (ssize_t n; !closed;) {
      n = ::recv(client.fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      closed = n == 0 || (n < 0 && errno == ECONNRESET);
      if (n < 0 && !closed) break;  // the receive time-out
    }
    EXPECT_EQ(testkit::FramingFault(c, got, closed, {200}), "");
    if (!c.refused) {
      EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
    }
  }
  EXPECT_EQ(probes.load(), 0) << "a refused request's body was served as a request";
  EXPECT_EQ(posts.load(), 4) << "only the accepted rows reach the handler";
}

// A chunked body whose last chunk and trailer come a byte at a time, the
// first chunk line being the last chunk's among them: read whole, on a
// route whose body is read before the handler and on one whose handler
// reads it.
TEST(HttpServerTest, ChunkedBodiesWhoseEndComesInPiecesAreRead) {
  Router router;
  router.Handle("POST /whole", [](ResponseWriter& w, Request& r) { Reply(w, "whole [" + r.body + "]"); });
  router.Handle(
      "POST /streamed",
      [](ResponseWriter& w, Request& r) {
        BodyStream in(r);
        std::string got;
        char buf[64];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) got.append(buf, static_cast<std::size_t>(in.gcount()));
        Reply(w, in.error() ? "broken" : "streamed [" + got + "]");
      },
      RouteOptions{.stream_body = true});
  auto server = StartServer(std::move(router));
  const struct {
    std::string_view body;  // as sent
    std::string_view data;  // as read
  } bodies[] = {{"0\r\n\r\n", ""}, {"0\r\nX-Sum: 1\r\n\r\n", ""}, {"3\r\nabc\r\n0\r\n\r\n", "abc"}};
  for (std::string_view route : {"whole", "streamed"}) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(std::string(route) + " " + std::string(b.body));
      RawClient client(server->Port());
      int one = 1;
      ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      client.Send("POST /" + std::string(route) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Each byte in a segment of its own, given time to be read alone.
      for (char c : b.body) {
        client.Send(std::string_view(&c, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const std::string want = std::string(route) + " [" + std::string(b.data) + "]";
      EXPECT_NE(client.ReadUntil(want), "");
    }
  }
}

TEST(HttpServerTest, RefusesOversizedBodiesAndHeadersBeforeTheHandler) {
  std::atomic<int> calls{0};
  Router router;
  auto echo_size = [&calls](ResponseWriter& w, Request& r) {
    ++calls;
    Reply(w, std::to_string(r.body.size()));
  };
  router.Handle("POST /small", echo_size, RouteOptions{.max_body_bytes = 1024});
  router.Handle("POST /default", echo_size);
  router.Around([](ResponseWriter& w, Request& r, const Handler& next) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  });
  ServerOptions options;
  options.default_max_body_bytes = 64 * 1024;
  auto server = StartServer(std::move(router), options);

  TempDir tmp;
  auto write_file = [&](const std::string& name, std::size_t size) {
    std::ofstream(fs::path(tmp.path()) / name) << std::string(size, 'b');
    return "--data-binary @" + (fs::path(tmp.path()) / name).string();
  };
  struct Case {
    std::string args;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {write_file("1k", 1024) + " " + Url(*server, "/small"), 200, "1024"},
      {write_file("1k1", 1025) + " " + Url(*server, "/small"), 413, ""},
      // No Content-Length: the cap stops the chunked body as it grows.
      {"-H 'Transfer-Encoding: chunked' " + write_file("5k", 5000) + " " + Url(*server, "/small"),
       413, ""},
      {write_file("60k", 60 * 1024) + " " + Url(*server, "/default"), 200, "61440"},
      {write_file("3m", 3 * 1024 * 1024) + " " + Url(*server, "/default"), 413, ""},
      {"-H 'X-Big: " + std::string(40 * 1024, 'h') + "' -X POST " + Url(*server, "/small"), 431, ""},
  };
  int expected_calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto res = Curl(c.args);
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(StatusOf(res.out), c.status) << res.out.substr(0, 300);
    // Refusals the server gives itself pass through the Around middleware.
    EXPECT_NE(res.out.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << res.out.substr(0, 300);
    if (c.status == 200) {
      ++expected_calls;
      EXPECT_EQ(BodyOf(res.out), c.body);
    }
  }
  EXPECT_EQ(calls.load(), expected_calls);
}

// Events broadcast to every stream that subscribed: each framed once and
// handed to all of them as the same shared piece. End ends every stream
// after what was sent.
struct Broadcast : std::enable_shared_from_this<Broadcast> {
  struct Source final : StreamSource {
    explicit Source(std::shared_ptr<Broadcast> b) : b(std::move(b)) {}
    void Start(std::function<void()> wake) override {
      std::lock_guard lock(b->mu);
      b->wakes.push_back(std::move(wake));
    }
    bool PullShared(std::vector<SharedPiece>& out, Clock::time_point&) override {
      std::lock_guard lock(b->mu);
      if (b->sent.size() - at > b->behind) return false;
      while (at < b->sent.size()) out.push_back(b->sent[at++]);
      return !b->ended;
    }
    // Gave up on a client more than `behind` pieces behind.
    bool Abandoned() const override {
      std::lock_guard lock(b->mu);
      return b->sent.size() - at > b->behind;
    }
    bool Pull(std::string& out, Clock::time_point& next) override {
      std::vector<SharedPiece> pieces;
      const bool alive = PullShared(pieces, next);
      for (const auto& p : pieces) out += p->Body();
      return alive;
    }
    void Stop() override {}
    std::shared_ptr<Broadcast> b;
    std::size_t at = 0;
  };
  std::shared_ptr<StreamSource> Subscribe() { return std::make_shared<Source>(shared_from_this()); }
  void Send(std::string_view text, bool last = false) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu);
      if (!text.empty()) sent.push_back(std::make_shared<const SharedBytes>(text));
      ended = last;
      wake = wakes;
    }
    for (auto& w : wake) w();
  }
  // Sends `texts` as one change: each stream is woken once, after the last.
  void Burst(const std::vector<std::string>& texts) {
    {
      std::lock_guard lock(mu);
      for (const auto& text : texts) sent.push_back(std::make_shared<const SharedBytes>(text));
    }
    Send("");
  }
  std::mutex mu;
  std::vector<SharedPiece> sent;
  bool ended = false;
  std::size_t behind = SIZE_MAX;
  std::vector<std::function<void()>> wakes;
};

// The body of a chunked answer, or nothing when its framing is broken or
// it does not end.
std::optional<std::string> Dechunk(std::string_view body) {
  std::string out;
  while (true) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    const auto res = std::from_chars(body.data(), body.data() + eol, size, 16);
    if (res.ptr != body.data() + eol) return std::nullopt;
    body.remove_prefix(eol + 2);
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    if (size == 0) return body.size() == 2 ? std::optional(out) : std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// Everything until the server closes the connection; the head and body.
std::pair<std::string, std::string> ReadToEnd(RawClient& c) {
  std::string got;
  char buf[16384];
  for (ssize_t n; (n = ::recv(c.fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  const auto end = got.find("\r\n\r\n");
  if (end == std::string::npos) return {got, ""};
  return {got.substr(0, end + 4), got.substr(end + 4)};
}

// Some MiB of text that repeats nowhere near a record's length.
std::string BigText() {
  std::string out;
  out.reserve(6 << 20);
  for (std::uint64_t i = 0; out.size() < (6u << 20); ++i) out += std::to_string(i * 7919) + ",";
  return out;
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = fs::path(tmp_.path()) / "cert.pem";
    auto key = fs::path(tmp_.path()) / "key.pem";
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto read = [](const fs::path& p) {
      std::ifstream in(p);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ServerOptions options;
    options.cert_pem = cert_pem_ = read(cert);
    options.key_pem = key_pem_ = read(key);
    cert_path_ = cert.string();
    Router router;
    router.Handle("GET /whoami", [](ResponseWriter& w, Request& r) {
      Reply(w, std::string(r.tls ? "tls " : "plain ") + r.remote_addr.substr(0, 10));
    });
    router.Handle("GET /events", [b = broadcast_](ResponseWriter& w, Request&) { w.Stream(b->Subscribe()); });
    router.Handle(
        "POST /echo",
        [](ResponseWriter& w, Request& r) {
          std::uint64_t sum = 0;
          for (unsigned char c : r.body) sum = sum * 31 + c;
          Reply(w, "size:" + std::to_string(r.body.size()) + " sum:" + std::to_string(sum) + ";");
        },
        RouteOptions{.max_body_bytes = 16 << 20});
    router.Handle("GET /big", [](ResponseWriter& w, Request&) { Reply(w, BigText()); });
    router.Handle("GET /quick", [](ResponseWriter& w, Request&) { Reply(w, "quick;"); }, RouteOptions{.quick = true});
    router.Handle("GET /shared", [p = published_](ResponseWriter& w, Request&) { w.WriteShared(p); },
                  RouteOptions{.quick = true});
    server_ = StartServer(std::move(router), options);
  }

  std::string Https(std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path);
  }

  TempDir tmp_;
  std::string cert_path_, cert_pem_, key_pem_;
  std::shared_ptr<Broadcast> broadcast_ = std::make_shared<Broadcast>();
  // A quick route's published answer, of a few records.
  std::shared_ptr<const SharedBytes> published_ =
      std::make_shared<const SharedBytes>(std::string(40'000, 's') + "shared end;");
  std::unique_ptr<Server> server_;
};

TEST_F(TlsTest, AnswersOverTls) {
  auto res = Curl("--cacert " + cert_path_ + " " + Https("/whoami"));
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(BodyOf(res.out), "tls 127.0.0.1:");
  // Plain HTTP to the TLS port gets no answer.
  auto plain = Curl("http://127.0.0.1:" + std::to_string(server_->Port()) + "/whoami");
  EXPECT_NE(plain.code, 0);
}

TEST_F(TlsTest, StreamsSendSharedPiecesWholeAndInOrder) {
  // What waits before the first write is more than one write joins; what
  // comes after in a burst is joined.
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string text(1500, static_cast<char>('a' + i % 26));
    text += std::to_string(i) + ";";
    broadcast_->Send(text);
    expected += text;
  }
  std::promise<CurlResult> got;
  std::jthread client([&] { got.set_value(Curl("--max-time 30 --cacert " + cert_path_ + " " + Https("/events"))); });
  ASSERT_TRUE(Eventually([&] { return server_->Current().streams == 1; }));
  for (int i = 0; i < 200; ++i) {
    const std::string text = "burst " + std::to_string(i) + ";";
    broadcast_->Send(text);
    expected += text;
  }
  broadcast_->Send("", true);
  auto res = got.get_future().get();
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(BodyOf(res.out), expected);
}

// A client on a slow link (4 KB/s) keeps its stream through an answer of
// 400 kB: what counts as its progress is every byte its socket takes, not
// whole TLS records (16 KiB, 4 s each at that speed, past the 2 s stall),
// and a write that lasts past its time limit goes on while bytes move.
TEST_F(TlsTest, AStreamOnASlowLinkLastsWhileItsClientTakesBytes) {
  testkit::TcpRelay slow(server_->Port(), 4096);
  std::promise<CurlResult> got;
  std::jthread client([&] {
    got.set_value(Curl("--max-time 280 --cacert " + cert_path_ + " https://" + slow.address + "/events"));
  });
  ASSERT_TRUE(Eventually([&] { return server_->Current().streams == 1; }));
  // An answer as a model streams it: 4 kB every 100 ms.
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string text(4000, static_cast<char>('a' + i % 26));
    text += std::to_string(i) + ";";
    broadcast_->Send(text);
    expected += text;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  broadcast_->Send("", true);
  auto res = got.get_future().get();
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(BodyOf(res.out), expected);
}

TEST_F(TlsTest, LargeBodiesBothWaysAndAClientThatLeavesMidAnswer) {
  // A body and an answer of many records each cross one connection, one
  // request after the other.
  const std::string body = BigText();
  std::uint64_t sum = 0;
  for (unsigned char c : body) sum = sum * 31 + c;
  const auto bodyPath = fs::path(tmp_.path()) / "body";
  std::ofstream(bodyPath, std::ios::binary) << body;
  auto res = Curl("--max-time 60 --cacert " + cert_path_ + " --data-binary @" + bodyPath.string() + " " +
                  Https("/echo") + " --next --max-time 60 --cacert " + cert_path_ + " " + Https("/big"));
  ASSERT_EQ(res.code, 0) << res.err;
  EXPECT_NE(res.out.find("size:" + std::to_string(body.size()) + " sum:" + std::to_string(sum) + ";"),
            std::string::npos);
  // The second answer follows the first bare (options before --next only
  // apply to the first).
  EXPECT_TRUE(res.out.ends_with(";" + body)) << "the answer differs: " << res.out.size() << " bytes in all";

  // A client that stops reading and leaves while the answer waits on it
  // costs the server nothing but that connection.
  auto gone = Curl("--max-time 1 --limit-rate 16k --cacert " + cert_path_ + " " + Https("/big"));
  EXPECT_NE(gone.code, 0);
  auto after = Curl("--max-time 30 --cacert " + cert_path_ + " " + Https("/whoami"));
  ASSERT_EQ(after.code, 0) << after.err;
  EXPECT_EQ(BodyOf(after.out), "tls 127.0.0.1:");
}

// A TLS client over `c` that sends its first record a byte at a time when
// `trickle` is set, then writes each of `asks` as records of its own and
// sends them together; the answers' text until it ends with `until` (as
// far as it came), read once `before_reading` returned.
std::string AskInRecords(RawClient& c, const std::vector<std::string>& asks, std::string_view until,
                         bool trickle = false, const std::function<void()>& before_reading = nullptr) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  bool first = trickle;
  auto send = [&] {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    for (long i = 0; i < n; i += first ? 1 : n) {
      const std::size_t size = first ? 1 : static_cast<std::size_t>(n);
      if (::send(c.fd, data + i, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
    }
    first = first && n == 0;
    (void)BIO_reset(out);
    return true;
  };
  auto receive = [&] {
    char buf[16384];
    const auto n = ::recv(c.fd, buf, sizeof buf, 0);
    return n > 0 && BIO_write(in, buf, static_cast<int>(n)) == n;
  };
  for (int r; (r = SSL_do_handshake(ssl.get())) != 1;) {
    if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ || !send() || !receive()) return "";
  }
  for (const auto& ask : asks) {
    if (SSL_write(ssl.get(), ask.data(), static_cast<int>(ask.size())) <= 0) return "";
  }
  if (!send()) return "";
  if (before_reading) before_reading();
  std::string got;
  while (!got.ends_with(until)) {
    char buf[4096];
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (SSL_get_error(ssl.get(), n) != SSL_ERROR_WANT_READ || !receive()) {
      break;
    }
  }
  return got;
}

// Two streams written by one thread: while one client reads nothing, its
// write of joined events waits on its full socket (its window and the
// server's buffer take far less than the events), and the other stream's
// writes join theirs meanwhile; once it reads, it gets every piece in
// order, as the other did.
TEST_F(TlsTest, StreamsOfOneThreadWhoseWritesWaitGetTheirOwnBytes) {
  Router router;
  router.Handle("GET /events", [b = broadcast_](ResponseWriter& w, Request&) { w.Stream(b->Subscribe()); });
  ServerOptions options;
  options.cert_pem = cert_pem_;
  options.key_pem = key_pem_;
  options.io_threads = 1;
  options.stream_stall = std::chrono::minutes(10);
  auto server = StartServer(std::move(router), options);
  std::promise<CurlResult> fast;
  std::jthread fastClient([&] {
    fast.set_value(Curl("--max-time 60 --cacert " + cert_path_ + " https://127.0.0.1:" +
                        std::to_string(server->Port()) + "/events"));
  });
  RawClient paused(server->Port());
  std::promise<void> sent;
  std::string slow;
  std::jthread slowClient([&] {
    slow = AskInRecords(paused, {"GET /events HTTP/1.1\r\nHost: x\r\n\r\n"}, "\r\n0\r\n\r\n", false,
                        [&] { sent.get_future().wait(); });
  });
  ASSERT_TRUE(Eventually([&] { return server->Current().streams == 2; }));
  // About 600 kB, in bursts each stream's next write joins.
  std::string expected;
  for (int burst = 0; burst < 20; ++burst) {
    std::vector<std::string> texts;
    for (int i = burst * 20; i < (burst + 1) * 20; ++i) {
      texts.push_back(std::string(1500, static_cast<char>('a' + i % 26)) + std::to_string(i) + ";");
      expected += texts.back();
    }
    broadcast_->Burst(texts);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  broadcast_->Send("", true);
  // Where a stream's text first differs from what was sent.
  auto differs = [&](std::string_view got) {
    return std::ranges::mismatch(got, expected).in1 - got.begin();
  };
  auto res = fast.get_future().get();
  ASSERT_EQ(res.code, 0) << res.err;
  const std::string fastText = BodyOf(res.out);
  EXPECT_TRUE(fastText == expected) << "from byte " << differs(fastText);
  sent.set_value();
  slowClient.join();
  const auto body = slow.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos) << slow.substr(0, 200);
  const auto slowText = Dechunk(std::string_view(slow).substr(body + 4));
  ASSERT_TRUE(slowText.has_value()) << "the chunks' framing is broken";
  EXPECT_TRUE(*slowText == expected) << "from byte " << differs(*slowText);
}

TEST_F(TlsTest, AHelloThatComesByTheByteShakesHandsAndSilenceTimesOut) {
  RawClient trickled(server_->Port());
  EXPECT_TRUE(AskInRecords(trickled, {"GET /whoami HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
                           "127.0.0.1:", true)
                  .ends_with("\r\n\r\ntls 127.0.0.1:"));

  // Before the hello is whole, and with no byte at all, the head's time
  // limit holds; bytes that are no TLS record end the connection at once.
  ServerOptions options;
  options.cert_pem = cert_pem_;
  options.key_pem = key_pem_;
  options.header_timeout = std::chrono::milliseconds(300);
  Router router;
  router.Handle("GET /whoami", [](ResponseWriter& w, Request&) { Reply(w, "tls"); });
  auto strict = StartServer(std::move(router), options);
  RawClient silent(strict->Port());
  RawClient partial(strict->Port());
  partial.Send(std::string_view("\x16\x03\x01\x02", 4));
  RawClient plain(strict->Port());
  plain.Send("GET /whoami HTTP/1.1\r\n");
  EXPECT_EQ(silent.WaitClosed(), 0);
  EXPECT_EQ(partial.WaitClosed(), 0);
  EXPECT_EQ(plain.WaitClosed(), 0);
  EXPECT_TRUE(Eventually([&] { return strict->Current().connections == 0; }));
}

TEST_F(TlsTest, RequestsInRecordsThatComeTogetherAreEachAnswered) {
  // One receive takes every record: quick answers (one of a few records),
  // a worker's and one whose body is a record of its own are answered in
  // order on the one connection.
  RawClient c(server_->Port());
  const std::string got = AskInRecords(c,
                                       {"GET /shared HTTP/1.1\r\nHost: x\r\n\r\n",
                                        "GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n",
                                        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", "abc",
                                        "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
                                       "quick;");
  const auto shared = got.find("\r\n\r\n" + std::string(published_->Body()));
  const auto whoami = got.find("tls 127.0.0.1:");
  const auto echo = got.find("size:3 ");
  ASSERT_NE(shared, std::string::npos) << got.substr(0, 300);
  ASSERT_NE(whoami, std::string::npos);
  ASSERT_NE(echo, std::string::npos);
  EXPECT_LT(shared, whoami);
  EXPECT_LT(whoami, echo);
  EXPECT_TRUE(got.ends_with("quick;"));
}

TEST_F(TlsTest, RefusesTls11) {
  auto res = Curl("-k --tlsv1.1 --tls-max 1.1 --ciphers DEFAULT@SECLEVEL=0 " + Https("/whoami"));
  if (res.err.find("alert protocol version") == std::string::npos && res.code != 0) {
    GTEST_SKIP() << "curl cannot offer TLS 1.1 here: " << res.err;
  }
  EXPECT_NE(res.code, 0);
  EXPECT_EQ(res.out, "");
}

TEST(HttpServerTest, EventStreamRunsUntilTheClientLeaves) {
  std::promise<std::pair<int, bool>> ended;  // events sent, stop requested
  Router router;
  router.Handle("GET /events", [&ended](ResponseWriter& w, Request& r) {
    EventStream events(w);
    events.Send("hello", "line one\nline two");
    int sent = 0;
    while (!r.stop.stop_requested()) {
      if (!events.Send("tick", std::to_string(sent))) break;
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ended.set_value({sent, r.stop.stop_requested()});
  });
  std::promise<void> quiet_ended;
  router.Handle("GET /quiet", [&quiet_ended](ResponseWriter& w, Request& r) {
    // Writes nothing after the head: only the hang-up can tell it to stop.
    EventStream(w).Comment("corvel");
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, r.stop, [] { return false; });
    quiet_ended.set_value();
  });
  auto server = StartServer(std::move(router));

  auto res = Curl("-N --max-time 1 " + Url(*server, "/events"));
  EXPECT_EQ(res.code, 28) << res.err;  // curl's own time-out ended it
  EXPECT_NE(res.out.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(res.out.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(res.out.find("event: hello\ndata: line one\ndata: line two\n\n"
                         "event: tick\ndata: 0\n\nevent: tick\ndata: 1\n\n"),
            std::string::npos);
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [sent, stopped] = fut.get();
  EXPECT_GT(sent, 2);
  EXPECT_TRUE(stopped);

  auto quiet = Curl("-N --max-time 1 " + Url(*server, "/quiet"));
  EXPECT_NE(quiet.out.find(": corvel\n\n"), std::string::npos);
  EXPECT_EQ(quiet_ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(HttpServerTest, ShutdownForcesOpenStreamsAfterItsDeadline) {
  std::atomic<bool> streaming{false};
  std::atomic<bool> saw_stop{false};
  Router router;
  router.Handle("GET /events", [&](ResponseWriter& w, Request& r) {
    streaming = true;
    EventStream events(w);
    events.Comment("corvel");
    // Waits on its stop token only, as a long stream does.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, r.stop, [] { return false; });
    saw_stop = true;
  });
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  auto server = StartServer(std::move(router));

  RawClient idle(server->Port());
  idle.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("ok"), "");
  RawClient stream(server->Port());
  stream.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(stream.ReadUntil(": corvel\n\n"), "");
  ASSERT_TRUE(streaming.load());

  EXPECT_FALSE(server->Shutdown(std::chrono::milliseconds(200)));
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(idle.WaitClosed(), 0);
  EXPECT_EQ(stream.WaitClosed(), 0);
  // Nothing listens any more.
  EXPECT_NE(Curl("--max-time 5 " + Url(*server, "/ok")).code, 0);
}

TEST(HttpServerTest, ShutdownWaitsForRunningHandlersAndClosesIdleConnections) {
  std::atomic<bool> entered{false};
  Router router;
  router.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Reply(w, "done");
  });
  auto server = StartServer(std::move(router));
  RawClient slow(server->Port());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(server->Shutdown(std::chrono::seconds(10)));
  auto answer = slow.ReadUntil("done");
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(slow.WaitClosed(), 0);
}

TEST(HttpServerTest, TimeOutsCloseSlowAndIdleClients) {
  Router router;
  router.Handle("GET /", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  options.idle_timeout = std::chrono::milliseconds(300);
  auto server = StartServer(std::move(router), options);

  RawClient slow(server->Port());
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // the head never ends
  EXPECT_EQ(slow.WaitClosed(), 0);

  RawClient trickle(server->Port());  // bytes keep coming, the head never ends
  trickle.Send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 6; ++i) {
    ::send(trickle.fd, "X-A: b\r\n", 8, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(trickle.WaitClosed(), 0);

  RawClient idle(server->Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(idle.ReadUntil("ok"), "");
  EXPECT_EQ(idle.WaitClosed(), 0);

  // A connection that asks again well within each limit stays open past
  // the limits of its earlier requests.
  RawClient busy(server->Port());
  for (int i = 0; i < 12; ++i) {
    busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(busy.ReadUntil("ok"), "") << "request " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(busy.WaitClosed(), 0);
}

TEST(HttpServerTest, StartReportsBindFailuresAndBoundAddress) {
  Router router;
  Server a(router, {});
  ASSERT_TRUE(a.Start("127.0.0.1:0").has_value());
  EXPECT_EQ(a.Address(), "127.0.0.1:" + std::to_string(a.Port()));
  Server b(router, {});
  auto taken = b.Start("127.0.0.1:" + std::to_string(a.Port()));
  ASSERT_FALSE(taken.has_value());
  EXPECT_NE(taken.error().find("in use"), std::string::npos) << taken.error();
  Server c(router, {});
  EXPECT_FALSE(c.Start("127.0.0.1").has_value());
  Server d(router, {});
  ASSERT_TRUE(d.Start(":0").has_value());
  auto res = Curl("http://127.0.0.1:" + std::to_string(d.Port()) + "/");
  EXPECT_EQ(StatusOf(res.out), 404);
}


TEST(HttpServerTest, StartRunsItsHookOnTheBoundPortBeforeServing) {
  Router router;
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  Server a(router, {});
  std::unique_ptr<RawClient> early;
  std::size_t accepted_in_hook = 99;
  auto started = a.Start("127.0.0.1:0", [&]() -> std::expected<void, std::string> {
    // The port takes connections already; none is served before the hook
    // returns.
    early = std::make_unique<RawClient>(a.Port());
    early->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    accepted_in_hook = a.Current().connections;
    return {};
  });
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(accepted_in_hook, 0u);
  EXPECT_NE(early->ReadUntil("ok"), "");

  // A failing hook fails Start with its text and gives the port back.
  int port = 0;
  Server b(router, {});
  auto failed = b.Start("127.0.0.1:0", [&]() -> std::expected<void, std::string> {
    port = b.Port();
    return std::unexpected(std::string("cannot write the ready file"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cannot write the ready file");
  Server c(router, {});
  EXPECT_TRUE(c.Start("127.0.0.1:" + std::to_string(port)).has_value());
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

void NoSniff(Router& router) {
  router.Around([](ResponseWriter& w, Request& r, const Handler& next) {
    w.Header().Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  });
}

TEST(HttpServerTest, AClientThatStopsReadingDelaysNoOneAndIsDropped) {
  // A server whose /big answer (32 MiB) reports how its writes ended.
  struct stall {
    std::atomic<bool> returned{false};
    std::atomic<bool> write_ok{true};
  };
  auto serve = [](stall& big, std::chrono::milliseconds write_timeout) {
    Router router;
    router.Handle("GET /big", [&big](ResponseWriter& w, Request&) {
      std::string chunk(64 * 1024, 'x');
      bool ok = true;
      for (int i = 0; i < 512 && ok; ++i) ok = w.Write(chunk);
      big.write_ok = ok;
      big.returned = true;
    });
    router.Handle("GET /info", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
    ServerOptions options;
    options.write_timeout = write_timeout;
    return StartServer(std::move(router), options);
  };

  {
    // While a client has stopped reading, other requests are answered: the
    // write limit here is far beyond what the five requests take on any
    // machine, so the stalled answer is still pending when they finish.
    stall big;
    auto server = serve(big, std::chrono::minutes(5));
    RawClient stalled(server->Port());
    stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(stalled.ReadUntil("xxxx"), "");  // the answer started; then nothing is read
    for (int i = 0; i < 5; ++i) {
      auto res = Curl("--max-time 60 " + Url(*server, "/info"));
      EXPECT_EQ(StatusOf(res.out), 200) << res.err;
    }
    EXPECT_FALSE(big.returned.load());
  }  // the stalled client closes first, which ends the pending write

  // Past the write time limit the stalled client is dropped.
  stall big;
  auto server = serve(big, std::chrono::milliseconds(300));
  RawClient stalled(server->Port());
  stalled.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(stalled.ReadUntil("xxxx"), "");
  EXPECT_TRUE(Eventually([&] { return big.returned.load(); }));
  EXPECT_FALSE(big.write_ok.load());
}

TEST(HttpServerTest, GuardsRunOnTheHeadBeforeAnyBodyByte) {
  std::atomic<int> handled{0};
  Router router;
  Guard need_token = [](ResponseWriter& w, Request& r) {
    if (r.headers.Get("Authorization") == "Bearer ok") return true;
    w.WriteHeader(401);
    w.Write("no\n");
    return false;
  };
  router.Handle(
      "POST /upload",
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        Reply(w, "size=" + std::to_string(r.body.size()) + ";");
      },
      RouteOptions{.max_body_bytes = 1 << 20, .guard = need_token});
  auto server = StartServer(std::move(router));

  // 400 MB announced, a few bytes sent: the refusal needs none of them.
  RawClient refused(server->Port());
  refused.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 419430400\r\n\r\n" + std::string(1000, 'b'));
  auto answer = refused.ReadUntil("no\n");
  EXPECT_NE(answer.find("HTTP/1.1 401 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_EQ(refused.WaitClosed(), 0);
  EXPECT_EQ(handled.load(), 0);

  // Past the guard the body is read, and the connection carries the next
  // request.
  RawClient ok(server->Port());
  ok.Send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 5\r\n\r\nhello"
      "POST /upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\nContent-Length: 0\r\n\r\n");
  auto both = ok.ReadUntil("size=0;");
  EXPECT_NE(both.find("size=5;"), std::string::npos) << both;
  EXPECT_EQ(handled.load(), 2);
}

TEST(HttpServerTest, StreamedBodiesAndRoutesThatAnswerOversizedBodiesThemselves) {
  Router router;
  NoSniff(router);
  router.Handle(
      "POST /stream",
      [](ResponseWriter& w, Request& r) {
        BodyStream in(r);
        std::size_t n = 0;
        char buf[1000];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) n += static_cast<std::size_t>(in.gcount());
        if (in.error()) {
          w.WriteHeader(400);
          Reply(w, in.error()->message);
          return;
        }
        Reply(w, "got " + std::to_string(n));
      },
      RouteOptions{.max_body_bytes = 8 << 20, .stream_body = true});
  router.Handle(
      "POST /json",
      [](ResponseWriter& w, Request& r) {
        if (r.body_cut) {
          w.WriteHeader(400);
          Reply(w, "cut at " + std::to_string(r.body.size()));
          return;
        }
        Reply(w, "whole " + std::to_string(r.body.size()));
      },
      RouteOptions{.max_body_bytes = 1024, .over_limit = OverLimit::Cut});
  auto server = StartServer(std::move(router));

  TempDir tmp;
  auto file = [&](const std::string& name, std::size_t size) {
    std::ofstream(fs::path(tmp.path()) / name) << std::string(size, 'b');
    return "--data-binary @" + (fs::path(tmp.path()) / name).string() + " ";
  };
  const std::string chunked = "-H 'Transfer-Encoding: chunked' ";
  struct Case {
    std::string args;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {file("5m", 5 << 20) + Url(*server, "/stream"), 200, "got 5242880"},
      {chunked + file("5m", 5 << 20) + Url(*server, "/stream"), 200, "got 5242880"},
      {file("9m", 9 << 20) + Url(*server, "/stream"), 400, "the request body is too large"},
      {file("1000", 1000) + Url(*server, "/json"), 200, "whole 1000"},
      {file("5000", 5000) + Url(*server, "/json"), 400, "cut at 1024"},
      {chunked + file("5000", 5000) + Url(*server, "/json"), 400, "cut at 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto res = Curl(c.args);
    EXPECT_EQ(StatusOf(res.out), c.status) << res.out.substr(0, 300);
    EXPECT_EQ(BodyOf(res.out), c.body);
    EXPECT_NE(res.out.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    if (c.status != 200) {
      EXPECT_NE(res.out.find("Connection: close\r\n"), std::string::npos);
    }
  }
}

// The Host check sees exactly one Host: a request without one or with two
// never reaches it, nor a route.
TEST(HttpServerTest, TheHostCheckTakesOneHost) {
  std::atomic<int> handled{0};
  Router router;
  router.Handle("GET /x", [&](ResponseWriter& w, Request&) {
    ++handled;
    Reply(w, "ok");
  });
  ServerOptions options;
  std::mutex mu;
  std::vector<std::string> asked;
  options.accept_host = [&](std::string_view host) {
    std::lock_guard lock(mu);
    asked.emplace_back(host);
    return host == "good";
  };
  auto server = StartServer(std::move(router), std::move(options));
  const struct {
    const char* name;
    const char* headers;
    const char* status;
  } cases[] = {
      {"its own name", "Host: good\r\n", "HTTP/1.1 200 "},
      {"another name", "Host: rebound.example\r\n", "HTTP/1.1 421 "},
      {"no Host", "", "HTTP/1.1 400 "},
      {"an empty Host", "Host:\r\n", "HTTP/1.1 421 "},
      {"two Hosts, the good one first", "Host: good\r\nHost: rebound.example\r\n", "HTTP/1.1 400 "},
      {"two Hosts, the good one last", "Host: rebound.example\r\nHost: good\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->Port());
    client.Send(std::string("GET /x HTTP/1.1\r\n") + c.headers + "\r\n");
    const std::string answer = client.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
  }
  EXPECT_EQ(handled.load(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"good", "rebound.example", ""}));
}

// The listening socket, the connections it takes and the client's
// connection are all close-on-exec: a child started by anyone while they
// are open does not hold them.
TEST(HttpServerTest, SocketsAreCloseOnExec) {
  Router router;
  std::atomic<int> port{0};
  router.Handle("GET /sockets", [&](ResponseWriter& w, Request&) {
    // Every socket of this process at either end of the server's port, as
    // "<local port>-><peer port>:<close-on-exec>", while the client waits.
    std::string seen;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{}, peer{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
      len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) peer.sin_port = 0;
      if (ntohs(local.sin_port) != port && ntohs(peer.sin_port) != port) continue;
      const bool cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      seen += (ntohs(local.sin_port) == port ? (peer.sin_port == 0 ? "listening" : "accepted") : "client") +
              std::string(cloexec ? ":closed-on-exec " : ":inherited ");
    }
    Reply(w, seen);
  });
  ServerOptions options;
  options.io_threads = 2;  // a duplicate of the listening socket as well
  auto server = StartServer(std::move(router), std::move(options));
  port = server->Port();
  ClientRequest req;
  req.url = Url(*server, "/sockets");
  req.use_environment_proxy = false;
  req.timeout = std::chrono::seconds(30);
  auto answer = Do(req);
  ASSERT_TRUE(answer) << ClientErrorText(answer.error());
  EXPECT_EQ(answer->body.find(":inherited"), std::string::npos) << answer->body;
  for (const char* kind : {"listening:", "accepted:", "client:"}) {
    EXPECT_NE(answer->body.find(kind), std::string::npos) << kind << " in " << answer->body;
  }
}

TEST(HttpServerTest, ATrickledBodyIsCutOffByItsTimeLimit) {
  // The server's limit, and a route's own shorter one.
  for (bool own : {false, true}) {
    std::atomic<int> handled{0};
    Router router;
    RouteOptions route;
    if (own) route.body_timeout = std::chrono::milliseconds(600);
    router.Handle(
        "POST /in",
        [&](ResponseWriter& w, Request&) {
          ++handled;
          Reply(w, "ok");
        },
        route);
    ServerOptions options;
    if (!own) options.body_timeout = std::chrono::milliseconds(600);
    options.idle_timeout = std::chrono::seconds(5);  // each byte comes well within it
    auto server = StartServer(std::move(router), options);

    RawClient c(server->Port());
    c.Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
    int sent = 0;
    for (; sent < 100; ++sent) {
      if (::send(c.fd, "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(sent, 100) << own;  // the server closed the connection midway
    EXPECT_EQ(handled.load(), 0);
  }
}

// A guard that names the client from a header, as a login would.
Guard NameFromHeader() {
  return [](ResponseWriter&, Request& r) {
    r.client = r.headers.Get("X-Client");
    return true;
  };
}

// Blocks until `release` is set or the request's stop is requested.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  std::atomic<int> waiting{0};
  std::atomic<int> stopped{0};

  Handler Blocking() {
    return [this](ResponseWriter& w, Request& r) {
      ++waiting;
      std::unique_lock lock(mu);
      cv.wait(lock, r.stop, [&] { return release; });
      lock.unlock();
      --waiting;
      if (r.stop.stop_requested()) {
        ++stopped;
        return;
      }
      Reply(w, "released");
    };
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
};

TEST(HttpServerTest, SlowWholeBodiesAreReadWithoutAWorker) {
  Router router;
  router.Handle("POST /in", [](ResponseWriter& w, Request& r) { Reply(w, "got=" + std::to_string(r.body.size()) + ";"); });
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  ServerOptions options;
  options.max_handlers = 32;
  options.max_requests_per_address = 1000;
  auto server = StartServer(std::move(router), options);

  // Five times as many slow bodies as workers: each head is in, each body
  // has a few bytes and waits for the rest.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 160; ++i) {
    slow.push_back(std::make_unique<RawClient>(server->Port()));
    slow.back()->Send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'a'));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Eventually([&] { return server->Current().connections >= 160; })) << server->Current().connections;
  for (int i = 0; i < 5; ++i) {
    auto res = Curl("--max-time 5 " + Url(*server, "/ok"));
    EXPECT_EQ(StatusOf(res.out), 200) << res.out;
  }
  // Every slow client is still served once its body is complete.
  int answered = 0;
  for (auto& c : slow) {
    c->Send(std::string(990, 'b'));
    std::string got = c->ReadUntil("got=1000;");
    answered += got.empty() ? 0 : 1;
  }
  EXPECT_EQ(answered, 160);
}

TEST(HttpServerTest, RequestsInFlightAreCappedPerAddressAndPerClient) {
  Gate gate;
  Router router;
  NoSniff(router);
  Guard name = NameFromHeader();
  router.Handle("GET /block", gate.Blocking(), RouteOptions{.guard = name});
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); }, RouteOptions{.guard = name});
  ServerOptions options;
  options.max_requests_per_address = 3;
  options.max_requests_per_client = 2;
  auto server = StartServer(std::move(router), options);

  auto block = [&](std::string_view client) {
    auto c = std::make_unique<RawClient>(server->Port());
    std::string head = "GET /block HTTP/1.1\r\nHost: x\r\n";
    if (!client.empty()) head += "X-Client: " + std::string(client) + "\r\n";
    c->Send(head + "\r\n");
    return c;
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) held.push_back(block(""));
  for (int i = 0; i < 2; ++i) held.push_back(block("a"));
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 5; }));

  // Past its cap an anonymous address and a named client are refused; a
  // client with room is served.
  for (std::string client : {"", "a"}) {
    auto extra = block(client);
    auto got = extra->ReadUntil("\r\n\r\n");
    EXPECT_NE(got.find("HTTP/1.1 429 "), std::string::npos) << client << ": " << got;
    EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
    EXPECT_EQ(extra->WaitClosed(), 0);
  }
  auto other = block("b");
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 6; }));
  gate.Open();
  EXPECT_NE(other->ReadUntil("released"), "");
  for (auto& c : held) EXPECT_NE(c->ReadUntil("released"), "");
}

TEST(HttpServerTest, AtAConnectionCapWaitingUnnamedConnectionsMakeRoom) {
  // Checked at the cap of one address and at the server's cap.
  for (bool per_address : {true, false}) {
    SCOPED_TRACE(per_address ? "per address" : "server");
    Router router;
    NoSniff(router);
    Guard name = NameFromHeader();
    router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); }, RouteOptions{.guard = name});
    ServerOptions options;
    (per_address ? options.max_connections_per_address : options.max_connections) = 3;
    auto server = StartServer(std::move(router), options);

    // A paired device's connection, then two that never send a request.
    auto device = std::make_unique<RawClient>(server->Port());
    device->Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Client: device\r\n\r\n");
    ASSERT_NE(device->ReadUntil("ok"), "");
    // One after the other: the I/O threads accept side by side, and the
    // oldest is the one the server took first.
    RawClient idle1(server->Port());
    ASSERT_TRUE(Eventually([&] { return server->Current().connections == 2; }));
    RawClient idle2(server->Port());
    ASSERT_TRUE(Eventually([&] { return server->Current().connections == 3; }));

    // Each new connection closes the oldest idle one that no guard named.
    RawClient fresh(server->Port());
    EXPECT_EQ(idle1.WaitClosed(), 0);
    fresh.Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Client: device\r\n\r\n");
    EXPECT_NE(fresh.ReadUntil("ok"), "");
    RawClient next(server->Port());
    EXPECT_EQ(idle2.WaitClosed(), 0);
    next.Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Client: device\r\n\r\n");
    EXPECT_NE(next.ReadUntil("ok"), "");

    // Named connections stay; with none that may go, a new one is turned
    // away (closed at once per address, 503 at the server's cap).
    RawClient refused(server->Port());
    if (per_address) {
      EXPECT_EQ(refused.WaitClosed(), 0);
    } else {
      EXPECT_NE(refused.ReadUntil("Service Unavailable\n").find("HTTP/1.1 503 "), std::string::npos);
    }
    device->Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(device->ReadUntil("ok"), "");
    // A connection that ends gives its place back.
    device.reset();
    ASSERT_TRUE(Eventually([&] { return server->Current().connections == 2; }));
    RawClient again(server->Port());
    again.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(again.ReadUntil("ok"), "");
  }
}

TEST(HttpServerTest, AtTheCapConnectionsThatSentNothingGoFirstThenTheQuietest) {
  Router router;
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); }, RouteOptions{.guard = NameFromHeader()});
  ServerOptions options;
  options.max_connections = 3;
  auto server = StartServer(std::move(router), options);
  auto ask = [](RawClient& c, std::string_view client = "") {
    c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n" + (client.empty() ? "" : "X-Client: " + std::string(client) + "\r\n") +
           "\r\n");
    const std::string got = c.ReadUntil("ok");
    return got.find("\r\n\r\nok") != std::string::npos;
  };
  // Two clients no guard named, idle between requests; the older one was
  // heard from last. Then one that sends nothing.
  RawClient older(server->Port());
  ASSERT_TRUE(ask(older));
  RawClient newer(server->Port());
  ASSERT_TRUE(ask(newer));
  ASSERT_TRUE(ask(older));
  // A client may read its answer before the server has finished with the
  // request; until then its connection may not go.
  ASSERT_TRUE(Eventually([&] { return server->Current().waiting == 2; }));
  RawClient silent(server->Port());
  ASSERT_TRUE(Eventually([&] { return server->Current().connections == 3; }));

  // The one that sent nothing makes room, though it is the youngest.
  RawClient device(server->Port());
  EXPECT_EQ(silent.WaitClosed(), 0);
  ASSERT_TRUE(ask(device, "device"));
  // Then the one quiet longest, though it is not the oldest.
  RawClient next(server->Port());
  EXPECT_EQ(newer.WaitClosed(), 0);
  EXPECT_TRUE(ask(older));
  EXPECT_TRUE(ask(next, "device"));
}

TEST(HttpServerTest, SlowBodiesDoNotCountAgainstTheirAddress) {
  Router router;
  router.Handle("POST /pair", [](ResponseWriter& w, Request& r) { Reply(w, "paired " + r.body); });
  ServerOptions options;
  options.max_requests_per_address = 2;
  auto server = StartServer(std::move(router), options);
  // Clients of one address that never finish their bodies.
  auto slow = SentClients(server->Port(), 4, "POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab");
  ASSERT_TRUE(Eventually([&] { return server->Current().connections == 4; }));
  for (int i = 0; i < 3; ++i) {
    {
      RawClient quick(server->Port());
      quick.Send("POST /pair HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
      EXPECT_NE(quick.ReadUntil("paired ok"), "") << i;
    }
    // Each is over on the server's side too before the next (a client may
    // read its answer before the server has finished with the request).
    ASSERT_TRUE(Eventually([&] { return server->Current().connections == 4; }));
  }
  slow[0]->Send("cdefghij");
  EXPECT_NE(slow[0]->ReadUntil("paired abcdefghij"), "");
}

TEST(HttpServerTest, DisconnectEndsAClientsRequestsInFlight) {
  Gate gate;
  Router router;
  Guard name = NameFromHeader();
  router.Handle("GET /block", gate.Blocking(), RouteOptions{.guard = name});
  auto server = StartServer(std::move(router));
  auto gone = SentClients(server->Port(), 2, "GET /block HTTP/1.1\r\nHost: x\r\nX-Client: revoked\r\n\r\n");
  auto kept = SentClients(server->Port(), 2, "GET /block HTTP/1.1\r\nHost: x\r\nX-Client: other\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 4; }));
  server->Disconnect("revoked");
  for (auto& c : gone) EXPECT_EQ(c->WaitClosed(), 0);
  EXPECT_TRUE(Eventually([&] { return gate.stopped.load() == 2; }));
  gate.Open();
  for (auto& c : kept) EXPECT_NE(c->ReadUntil("released"), "");
}

// A client that sends the start of its next request while its handler
// runs and then leaves still stops that handler.
TEST(HttpServerTest, AHandlerLearnsItsClientLeftAfterItSentMore) {
  Gate gate;
  Router router;
  router.Handle("GET /block", gate.Blocking());
  auto server = StartServer(std::move(router));
  {
    RawClient c(server->Port());
    c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 1; }));
    c.Send("GET /bl");
    c.Send("ock HTTP/1.1\r\n");
  }
  EXPECT_TRUE(Eventually([&] { return gate.stopped.load() == 1; }));
}

TEST(HttpServerTest, LongRunningHandlersLeaveWorkersForShortRequests) {
  Gate gate;
  Router router;
  NoSniff(router);
  router.Handle("GET /stream", gate.Blocking(), RouteOptions{.long_running = true});
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  ServerOptions options;
  options.max_handlers = 8;
  options.reserved_handlers = 3;
  auto server = StartServer(std::move(router), options);

  auto streams = SentClients(server->Port(), 5, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 5; }));
  RawClient sixth(server->Port());
  sixth.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = sixth.ReadUntil("\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 503 "), std::string::npos) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
  for (int i = 0; i < 3; ++i) {
    auto res = Curl("--max-time 5 " + Url(*server, "/ok"));
    EXPECT_EQ(StatusOf(res.out), 200) << res.out;
  }
  EXPECT_EQ(server->Current().long_handlers, 5u);
  gate.Open();
  for (auto& c : streams) EXPECT_NE(c->ReadUntil("released"), "");
  EXPECT_TRUE(Eventually([&] { return server->Current().long_handlers == 0; }));
}

// A stream source fed by the test: what Send gives goes out on the next
// Pull; `last` ends the stream after it.
struct Feed final : StreamSource {
  explicit Feed(std::atomic<int>& stops) : stops(stops) {}
  void Start(std::function<void()> w) override {
    std::lock_guard lock(mu);
    wake = std::move(w);
  }
  bool Pull(std::string& out, Clock::time_point&) override {
    std::lock_guard lock(mu);
    out += std::exchange(pending, {});
    return !ended;
  }
  void Stop() override { stops.fetch_add(1); }
  void Send(std::string text, bool last = false) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      pending += text;
      ended = last;
      w = wake;
    }
    if (w) w();
  }
  std::atomic<int>& stops;
  std::mutex mu;
  std::string pending;
  bool ended = false;
  std::function<void()> wake;
};

TEST(HttpServerTest, HandedOverStreamsWaitWithoutThreadsAndEndWithTheirConnection) {
  std::atomic<int> stops = 0;
  std::mutex mu;
  std::vector<std::shared_ptr<Feed>> feeds;
  Router router;
  Guard name = NameFromHeader();
  router.Handle("GET /feed", [&](ResponseWriter& w, Request&) {
    auto feed = std::make_shared<Feed>(stops);
    feed->Send("hello;");
    {
      std::lock_guard lock(mu);
      feeds.push_back(feed);
    }
    w.Header().Set("Content-Type", "text/plain");
    w.Stream(feed);
  }, RouteOptions{.guard = name, .long_running = true});
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  ServerOptions options;
  // Four workers could never hold 200 streams at once.
  options.max_handlers = 4;
  options.reserved_handlers = 2;
  options.max_requests_per_address = 1000;
  options.max_requests_per_client = 1000;
  auto server = StartServer(std::move(router), options);

  constexpr int kStreams = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->Port()));
    clients.back()->Send(std::string("GET /feed HTTP/1.1\r\nHost: x\r\nX-Client: ") + (i == 3 ? "revoked" : "c") +
                         "\r\n\r\n");
    auto head = clients.back()->ReadUntil("hello;");
    ASSERT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << i << ": " << head;
  }
  EXPECT_EQ(server->Current().streams, static_cast<std::size_t>(kStreams));
  EXPECT_EQ(server->Current().long_handlers, 0u);
  EXPECT_LE(server->Current().handler_threads, 4u);
  auto res = Curl("--max-time 5 " + Url(*server, "/ok"));
  EXPECT_EQ(StatusOf(res.out), 200) << res.err;

  std::vector<std::shared_ptr<Feed>> fed;
  {
    std::lock_guard lock(mu);
    fed = feeds;
  }
  // News wakes its stream; a source's own end ends the body and the
  // connection.
  fed[0]->Send("news;");
  EXPECT_NE(clients[0]->ReadUntil("news;"), "");
  fed[1]->Send("bye;", true);
  EXPECT_NE(clients[1]->ReadUntil("bye;\r\n0\r\n\r\n"), "");
  EXPECT_EQ(clients[1]->WaitClosed(), 0);
  // A client that leaves, and one that is disconnected, stop their source.
  clients[2].reset();
  server->Disconnect("revoked");
  EXPECT_EQ(clients[3]->WaitClosed(), 0);
  EXPECT_TRUE(Eventually([&] { return stops.load() == 3; })) << stops.load();
  EXPECT_EQ(server->Current().streams, static_cast<std::size_t>(kStreams - 3));

  // The server's end stops every source that is left.
  server->Shutdown(std::chrono::milliseconds(100));
  EXPECT_EQ(stops.load(), kStreams);
  EXPECT_EQ(server->Current().streams, 0u);
}

// A source whose Pull, once held, keeps its thread until it is let go:
// a stream's write work that takes long.
struct Holding final : StreamSource {
  void Start(std::function<void()> w) override {
    std::lock_guard lock(mu);
    wake = std::move(w);
  }
  bool Pull(std::string& out, Clock::time_point&) override {
    std::unique_lock lock(mu);
    if (hold) {
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    out += std::exchange(pending, {});
    return true;
  }
  void Stop() override { Let(); }
  void Send(std::string text, bool held) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      pending += text;
      hold = held;
      w = wake;
    }
    if (w) w();
  }
  bool WaitInside() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; });
  }
  void Let() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string pending;
  bool hold = false;
  bool inside = false;
  std::function<void()> wake;
};

TEST(HttpServerTest, WhileAStreamHoldsItsThreadOtherClientsAreAnswered) {
  auto feed = std::make_shared<Holding>();
  Router router;
  router.Handle("GET /feed", [&](ResponseWriter& w, Request&) {
    feed->Send("hello;", false);
    w.Stream(feed);
  });
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  router.Handle("GET /quick", [](ResponseWriter& w, Request&) { Reply(w, "quick"); }, RouteOptions{.quick = true});
  ServerOptions options;
  options.io_threads = 1;  // one thread reads every request
  auto server = StartServer(std::move(router), options);
  RawClient stream(server->Port());
  stream.Send("GET /feed HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(stream.ReadUntil("hello;"), "");
  // The stream's next write work keeps its thread; new connections and
  // their requests, handed to a worker or answered on the I/O thread, are
  // answered meanwhile.
  struct Letting {
    Holding& h;
    ~Letting() { h.Let(); }
  } letting{*feed};
  feed->Send("news;", true);
  ASSERT_TRUE(feed->WaitInside());
  for (std::string_view path : {"/ok", "/quick"}) {
    RawClient other(server->Port());
    other.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(other.ReadUntil(path.substr(1)), "") << path;
  }
  // The stream goes on once its work is done.
  feed->Let();
  EXPECT_NE(stream.ReadUntil("news;"), "");
}

TEST(HttpServerTest, StreamsCountApartFromRequestsInFlight) {
  std::atomic<int> stops = 0;
  Router router;
  NoSniff(router);
  Guard name = NameFromHeader();
  router.Handle("GET /feed", [&](ResponseWriter& w, Request&) {
    auto feed = std::make_shared<Feed>(stops);
    feed->Send("hello;");
    w.Stream(feed);
  }, RouteOptions{.guard = name});
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); }, RouteOptions{.guard = name});
  ServerOptions options;
  options.max_requests_per_client = 2;
  options.max_streams_per_client = 3;
  auto server = StartServer(std::move(router), options);
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<RawClient>(server->Port()));
    streams.back()->Send("GET /feed HTTP/1.1\r\nHost: x\r\nX-Client: a\r\n\r\n");
    ASSERT_NE(streams.back()->ReadUntil("hello;"), "") << i;
  }
  // The client's requests still have their room; its streams have their own cap.
  for (int i = 0; i < 2; ++i) {
    RawClient plain(server->Port());
    plain.Send("GET /ok HTTP/1.1\r\nHost: x\r\nX-Client: a\r\n\r\n");
    EXPECT_NE(plain.ReadUntil("ok"), "") << i;
  }
  RawClient extra(server->Port());
  extra.Send("GET /feed HTTP/1.1\r\nHost: x\r\nX-Client: a\r\n\r\n");
  auto got = extra.ReadUntil("\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 429 "), std::string::npos) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
  EXPECT_TRUE(Eventually([&] { return stops.load() == 1; }));
  streams[0].reset();
  ASSERT_TRUE(Eventually([&] { return stops.load() == 2; }));
  // A client that sent something on its stream is still noticed leaving.
  streams[1]->Send("stray bytes");
  streams[1].reset();
  ASSERT_TRUE(Eventually([&] { return stops.load() == 3; }));
  RawClient later(server->Port());
  later.Send("GET /feed HTTP/1.1\r\nHost: x\r\nX-Client: a\r\n\r\n");
  EXPECT_NE(later.ReadUntil("hello;"), "");
}

TEST(HttpServerTest, SharedPiecesReachEveryStreamWholeAndInOrder) {
  auto broadcast = std::make_shared<Broadcast>();
  Router router;
  router.Handle("GET /events", [broadcast](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Stream(broadcast->Subscribe());
  }, RouteOptions{.long_running = true});
  ServerOptions options;
  options.io_threads = 2;
  options.max_requests_per_address = 1000;
  options.max_streams_per_client = 1000;
  auto server = StartServer(std::move(router), options);
  constexpr int kStreams = 64;
  auto chunked = SentClients(server->Port(), kStreams, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // An HTTP/1.0 client gets the pieces as they are, its body ending with
  // the connection; a client that never reads holds no one else up.
  RawClient plain(server->Port());
  plain.Send("GET /events HTTP/1.0\r\n\r\n");
  RawClient stalled(server->Port());
  stalled.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return server->Current().streams == kStreams + 2; }));

  // Sizes across the size line's digits; sent faster than the streams
  // send, so that most writes carry several pieces.
  constexpr std::size_t kSizes[] = {1, 15, 16, 255, 256, 4095, 4096, 20000};
  std::string expected;
  for (int i = 0; i < 160; ++i) {
    std::string text(kSizes[i % std::size(kSizes)], static_cast<char>('a' + i % 26));
    text += std::to_string(i) + ";";
    broadcast->Send(text);
    expected += text;
  }
  broadcast->Send("", true);
  for (int i = 0; i < kStreams; ++i) {
    auto [head, body] = ReadToEnd(*chunked[i]);
    ASSERT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << i << ": " << head;
    auto whole = Dechunk(body);
    ASSERT_TRUE(whole.has_value()) << i;
    ASSERT_EQ(*whole, expected) << i;
  }
  auto [head, body] = ReadToEnd(plain);
  EXPECT_NE(head.find("HTTP/1.0 200 "), std::string::npos) << head;
  EXPECT_EQ(body, expected);
}

// What a client reads in the background until the server closes, with the
// bytes so far for waiting on.
struct BackgroundReader {
  explicit BackgroundReader(RawClient& c)
      : thread([this, &c] {
          char buf[16384];
          for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) break;
            std::lock_guard lock(mu);
            got.append(buf, static_cast<std::size_t>(n));
          }
        }) {}
  // Whether the last bytes hold `text`.
  bool HasLately(std::string_view text) {
    std::lock_guard lock(mu);
    constexpr std::size_t kLately = 256 * 1024;
    return got.find(text, got.size() > kLately ? got.size() - kLately : 0) != std::string::npos;
  }
  std::string Body() {
    thread.join();
    std::lock_guard lock(mu);
    const auto end = got.find("\r\n\r\n");
    return end == std::string::npos ? "" : got.substr(end + 4);
  }
  std::mutex mu;
  std::string got;
  std::jthread thread;
};

TEST(HttpServerTest, AStalledStreamItsSourceGaveUpOnClosesWhileTheOthersGetEveryPiece) {
  auto broadcast = std::make_shared<Broadcast>();
  broadcast->behind = 16;
  Router router;
  router.Handle("GET /events", [broadcast](ResponseWriter& w, Request&) { w.Stream(broadcast->Subscribe()); },
                RouteOptions{.long_running = true});
  ServerOptions options;
  options.io_threads = 2;
  // Far beyond the test: the stalled write never ends by its time limit.
  options.write_timeout = std::chrono::minutes(10);
  auto server = StartServer(std::move(router), options);
  constexpr int kReaders = 3;
  auto readers = SentClients(server->Port(), kReaders, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::vector<std::unique_ptr<BackgroundReader>> reading;
  for (auto& r : readers) reading.push_back(std::make_unique<BackgroundReader>(*r));
  RawClient stalled(server->Port());
  int small = 4096;
  ::setsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return server->Current().streams == kReaders + 1; }));

  // Each piece is sent once every reader has the one before, so that only
  // the client that reads nothing falls behind.
  std::string expected;
  for (int i = 0; i < 400 && server->Current().streams > kReaders; ++i) {
    std::string text = std::string(64 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i) + ";";
    broadcast->Send(text);
    expected += text;
    const std::string mark = std::to_string(i) + ";";
    for (auto& r : reading) ASSERT_TRUE(Eventually([&] { return r->HasLately(mark); })) << i;
  }
  // The stalled client was dropped without reading a byte more, long
  // before its write's time limit.
  ASSERT_TRUE(Eventually([&] { return server->Current().connections == kReaders; }));
  broadcast->Send("last;", true);
  expected += "last;";
  for (auto& r : reading) EXPECT_EQ(Dechunk(r->Body()), expected);
}

// The kernel's send queue of the server's end of `client`'s connection
// (bytes not yet sent or not yet acknowledged), from /proc/net/tcp; none
// when the server holds no socket for it any more.
std::optional<std::size_t> ServerSendQueue(int serverPort, const RawClient& client) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&own), &len);
  const unsigned clientPort = ntohs(own.sin_port);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%x %x %lx:%lx", &local, &remote, &state, &tx, &rx) == 5 &&
        local == static_cast<unsigned>(serverPort) && remote == clientPort) {
      return tx;
    }
  }
  return std::nullopt;
}

// A server whose GET /events subscribes to `broadcast`, and whose stalled
// writes never end by their time limit within a test.
std::unique_ptr<Server> EventsServer(const std::shared_ptr<Broadcast>& broadcast, ServerOptions options = {}) {
  Router router;
  router.Handle("GET /events", [broadcast](ResponseWriter& w, Request&) { w.Stream(broadcast->Subscribe()); },
                RouteOptions{.long_running = true});
  options.write_timeout = std::chrono::minutes(10);
  return StartServer(std::move(router), options);
}

// A client of GET /events with a small receive buffer, which reads nothing.
std::unique_ptr<RawClient> StalledClient(int port) {
  auto c = std::make_unique<RawClient>(port);
  int small = 4096;
  ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c->Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  return c;
}

TEST(HttpServerTest, AStalledStreamHoldsLittleOfTheKernelsMemoryAndNothingOnceDropped) {
  auto broadcast = std::make_shared<Broadcast>();
  auto server = EventsServer(broadcast);
  auto client = StalledClient(server->Port());
  RawClient& stalled = *client;
  ASSERT_TRUE(Eventually([&] { return server->Current().streams == 1; }));

  // A MiB for a client that reads nothing: the server's socket queues a
  // little of it, then its write waits, the rest held by the source.
  for (int i = 0; i < 16; ++i) broadcast->Send(std::string(64 * 1024, static_cast<char>('a' + i)));
  constexpr std::size_t kQueuedAtMost = 64 * 1024;
  std::size_t most = 0, last = 0;
  int same = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::size_t queued = ServerSendQueue(server->Port(), stalled).value_or(0);
    most = std::max(most, queued);
    same = queued > 0 && queued == last ? same + 1 : 0;
    last = queued;
    return same >= 5;
  }));
  EXPECT_LE(most, kQueuedAtMost);

  // Dropped by its source, the connection is reset: the kernel keeps
  // nothing queued for the client, and the client reads the reset.
  {
    std::lock_guard lock(broadcast->mu);
    broadcast->behind = 0;
  }
  broadcast->Send("more");
  ASSERT_TRUE(Eventually([&] { return server->Current().connections == 0; }));
  EXPECT_TRUE(Eventually([&] { return !ServerSendQueue(server->Port(), stalled).has_value(); }));
  char buf[16384];
  ssize_t n;
  while ((n = ::recv(stalled.fd, buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
}

// A client that takes nothing of its stream's write for the stall time is
// reset at the source's next news, though its source never gives up on
// it; a client that reads gets every piece meanwhile.
TEST(HttpServerTest, AStreamWhoseClientTakesNothingIsResetAtTheNextNews) {
  auto broadcast = std::make_shared<Broadcast>();
  ServerOptions options;
  options.stream_stall = std::chrono::milliseconds(300);
  auto server = EventsServer(broadcast, options);
  RawClient reader(server->Port());
  reader.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  BackgroundReader reading(reader);
  auto client = StalledClient(server->Port());
  RawClient& stalled = *client;
  ASSERT_TRUE(Eventually([&] { return server->Current().streams == 2; }));

  std::string expected;
  int i = 0;
  auto send = [&] {
    std::string text = std::string(64 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i) + ";";
    ++i;
    broadcast->Send(text);
    expected += text;
  };
  for (int k = 0; k < 16; ++k) send();
  // News keeps coming until the stalled client is gone (some MiB at most).
  ASSERT_TRUE(Eventually([&] {
    if (i < 400) send();
    return server->Current().connections == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return !ServerSendQueue(server->Port(), stalled).has_value(); }));
  broadcast->Send("end;", true);
  expected += "end;";
  EXPECT_EQ(Dechunk(reading.Body()), expected);
}

TEST(HttpServerTest, AStreamGetsEveryPieceAndItsEndWhileManyOthersReset) {
  auto broadcast = std::make_shared<Broadcast>();
  Router router;
  router.Handle("GET /events", [broadcast](ResponseWriter& w, Request&) { w.Stream(broadcast->Subscribe()); },
                RouteOptions{.long_running = true});
  ServerOptions options;
  options.io_threads = 2;
  options.max_requests_per_address = 1000;
  options.max_streams_per_client = 1000;
  auto server = StartServer(std::move(router), options);
  RawClient normal(server->Port());
  normal.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  BackgroundReader reading(normal);
  ASSERT_TRUE(Eventually([&] { return server->Current().streams == 1; }));

  std::string expected;
  for (int round = 0; round < 8; ++round) {
    auto leaving = SentClients(server->Port(), 50, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
      std::string text = std::string(8 * 1024, static_cast<char>('a' + i)) + std::to_string(round) + "." +
                         std::to_string(i) + ";";
      broadcast->Send(text);
      expected += text;
      // Half way through, every other client resets its connection.
      if (i == 10) {
        for (auto& c : leaving) {
          linger reset{1, 0};
          ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          c.reset();
        }
      }
    }
  }
  broadcast->Send("end;", true);
  expected += "end;";
  EXPECT_EQ(Dechunk(reading.Body()), expected);
  EXPECT_TRUE(Eventually([&] { return server->Current().streams == 0; }));
}

TEST(HttpServerTest, EveryIoThreadAcceptsAndShutdownStopsThemAll) {
  Router router;
  router.Handle("GET /", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  ServerOptions options;
  options.io_threads = 4;
  options.max_requests_per_address = 1000;
  auto server = StartServer(std::move(router), options);
  const int port = server->Port();
  // Many connections at once, each answered, whichever thread took it.
  auto clients = SentClients(port, 200, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  for (auto& c : clients) EXPECT_NE(c->ReadUntil("ok"), "");
  clients.clear();
  server->Shutdown(std::chrono::seconds(1));
  // Nothing listens on the port any more.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A source that sends "tick;" whenever its due time passed, and what it
// was given in between; the server pulls it again at the due time.
struct Ticker final : StreamSource {
  void Start(std::function<void()> w) override {
    std::lock_guard lock(mu);
    wake = std::move(w);
  }
  bool Pull(std::string& out, Clock::time_point& next) override {
    std::lock_guard lock(mu);
    const auto now = Clock::now();
    if (due == Clock::time_point{}) due = now + kEvery;
    out += std::exchange(pending, {});
    if (now >= due) {
      out += "tick;";
      due = now + kEvery;
    }
    next = due;
    return true;
  }
  void Stop() override {}
  void Send(std::string text) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      pending += text;
      w = wake;
    }
    if (w) w();
  }
  static constexpr auto kEvery = std::chrono::milliseconds(150);
  std::mutex mu;
  std::string pending;
  Clock::time_point due;
  std::function<void()> wake;
};

TEST(HttpServerTest, AStreamIsPulledAtItsDueTimeWithOrWithoutNews) {
  auto ticker = std::make_shared<Ticker>();
  Router router;
  router.Handle("GET /ticks", [ticker](ResponseWriter& w, Request&) { w.Stream(ticker); });
  auto server = StartServer(std::move(router));
  RawClient client(server->Port());
  client.Send("GET /ticks HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing but the due times wakes it.
  EXPECT_NE(client.ReadUntil("tick;\r\n"), "");
  EXPECT_NE(client.ReadUntil("tick;\r\n"), "");
  // News every few milliseconds pulls it far more often; the ticks still
  // come at their time.
  std::atomic<bool> done = false;
  std::jthread news([&] {
    for (int i = 0; !done.load(); ++i) {
      ticker->Send("n" + std::to_string(i) + ";");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string seen;
  int ticks = 0;
  while (ticks < 3) {
    auto got = client.ReadUntil("tick;");
    ASSERT_NE(got, "") << seen;
    seen += got;
    ticks = 0;
    for (auto at = seen.find("tick;"); at != std::string::npos; at = seen.find("tick;", at + 1)) ++ticks;
  }
  done.store(true);
  EXPECT_NE(seen.find("n1;"), std::string::npos);
}

TEST(HttpServerTest, QuickRoutesAnswerWithoutAWorker) {
  Gate gate;
  Router router;
  NoSniff(router);
  router.Handle("GET /block", gate.Blocking());
  router.Handle("GET /quick/{n}", [](ResponseWriter& w, Request& r) { Reply(w, "quick " + r.PathValue("n") + ";"); },
                RouteOptions{.quick = true});
  router.Handle("GET /boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); },
                RouteOptions{.quick = true});
  // Quick only while its published bytes are current; they go out as they
  // are, after the head.
  std::atomic<bool> current = true;
  const auto published = std::make_shared<const SharedBytes>(std::string(100'000, 's') + "shared end;");
  router.Handle("GET /shared", [&](ResponseWriter& w, Request&) { w.WriteShared(published); },
                RouteOptions{.quick_when = [&] { return current.load(); }});
  ServerOptions options;
  options.max_handlers = 1;
  std::atomic<int> errors = 0;
  options.on_error = [&](std::string_view line) {
    if (line.find("GET /boom failed: boom") != std::string_view::npos) ++errors;
  };
  auto server = StartServer(std::move(router), options);
  // The one worker is held; a further ordinary request finds none.
  RawClient blocked(server->Port());
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 1; }));
  auto busy = Curl("--max-time 5 " + Url(*server, "/block"));
  EXPECT_EQ(StatusOf(busy.out), 503) << busy.out;

  // Quick routes are answered, pipelined, in order, with their length, on
  // one kept connection; HEAD gets the head only.
  RawClient c(server->Port());
  c.Send("GET /quick/1 HTTP/1.1\r\nHost: x\r\n\r\nHEAD /quick/2 HTTP/1.1\r\nHost: x\r\n\r\n"
         "GET /quick/3 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = c.ReadUntil("quick 3;");
  ASSERT_NE(got, "");
  EXPECT_NE(got.find("Content-Length: 8\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("quick 2;"), std::string::npos) << got;
  EXPECT_LT(got.find("quick 1;"), got.find("quick 3;"));
  EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
  c.Send("GET /shared HTTP/1.1\r\nHost: x\r\n\r\nGET /shared HTTP/1.1\r\nHost: x\r\n\r\nGET /quick/4 HTTP/1.1\r\nHost: x\r\n\r\n");
  got = c.ReadUntil("quick 4;");
  ASSERT_NE(got, "");
  const std::string framed = "Content-Length: 100011\r\n";
  ASSERT_NE(got.find(framed), std::string::npos) << got.substr(0, 300);
  EXPECT_NE(got.find(framed, got.find(framed) + 1), std::string::npos);
  const auto body = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.substr(body, 100'011), published->Body());
  // Not current, the route needs a worker like any other.
  current = false;
  auto stale = Curl("--max-time 5 " + Url(*server, "/shared"));
  EXPECT_EQ(StatusOf(stale.out), 503) << stale.out;
  // A quick handler that fails answers 500 and is reported.
  auto boom = Curl("--max-time 5 " + Url(*server, "/boom"));
  EXPECT_EQ(StatusOf(boom.out), 500) << boom.out;
  EXPECT_EQ(errors.load(), 1);
  gate.Open();
  EXPECT_NE(blocked.ReadUntil("released"), "");
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Router router;
  router.Handle("GET /n/{n}", [](ResponseWriter& w, Request& r) { Reply(w, "n=" + r.PathValue("n") + ";"); });
  router.Handle("POST /echo", [](ResponseWriter& w, Request& r) { Reply(w, "echo=" + r.body + ";"); });
  auto server = StartServer(std::move(router));
  RawClient c(server->Port());
  c.Send(
      "GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /n/3 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto got = c.ReadUntil("n=3;");
  auto one = got.find("n=1;");
  auto echo = got.find("echo=abc;");
  auto two = got.find("n=2;");
  ASSERT_NE(one, std::string::npos) << got;
  ASSERT_NE(echo, std::string::npos) << got;
  ASSERT_NE(two, std::string::npos) << got;
  EXPECT_LT(one, echo);
  EXPECT_LT(echo, two);
  EXPECT_LT(two, got.find("n=3;"));
}

TEST(HttpServerTest, IdleConnectionsHoldNoThreads) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4400) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < 4400) GTEST_SKIP() << "too few descriptors for 2,000 connections";
  }
  Router router;
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  auto server = StartServer(std::move(router));
  int threads_before = ThreadCount();

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<RawClient>(server->Port()));
  EXPECT_TRUE(Eventually([&] { return server->Current().connections >= 2000; }));
  EXPECT_LT(ThreadCount(), threads_before + 8);
  auto res = Curl("--max-time 10 " + Url(*server, "/ok"));
  EXPECT_EQ(StatusOf(res.out), 200) << res.err;
  EXPECT_LT(server->Current().handler_threads, 8u);
}

TEST(HttpServerTest, PastItsCapsTheServerAnswers503AndKeepsServing) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  std::atomic<int> blocked{0};
  Router router;
  NoSniff(router);
  router.Handle("GET /block", [&](ResponseWriter& w, Request& r) {
    ++blocked;
    std::unique_lock lock(mu);
    cv.wait(lock, r.stop, [&] { return release; });
    lock.unlock();
    Reply(w, "released");
  });
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  ServerOptions options;
  options.max_handlers = 4;
  auto server = StartServer(std::move(router), options);

  auto blockers = SentClients(server->Port(), 4, "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 4; }));

  // Every worker busy: each further request gets 503; 400 of them leave
  // the threads bounded.
  int threads_before = ThreadCount();
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < 400; ++i) {
    crowd.push_back(std::make_unique<RawClient>(server->Port()));
    ::send(crowd.back()->fd, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", 30, MSG_NOSIGNAL);
  }
  int refused = 0;
  for (auto& c : crowd) {
    auto got = c->ReadUntil("Service Unavailable\n");
    if (got.find("HTTP/1.1 503 ") != std::string::npos &&
        got.find("X-Content-Type-Options: nosniff\r\n") != std::string::npos) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 400);
  EXPECT_LT(ThreadCount(), threads_before + 8);
  crowd.clear();

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& b : blockers) EXPECT_NE(b->ReadUntil("released"), "");
  auto res = Curl("--max-time 10 " + Url(*server, "/ok"));
  EXPECT_EQ(StatusOf(res.out), 200) << res.err;
}

TEST(HttpServerTest, HandlerFailuresAnswer500AndAreReported) {
  std::mutex mu;
  std::vector<std::string> lines;
  Router router;
  NoSniff(router);
  router.Handle("GET /throw", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
  router.Handle("GET /oom", [](ResponseWriter&, Request&) -> void { throw std::bad_alloc(); });
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  ServerOptions options;
  options.on_error = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto server = StartServer(std::move(router), options);
  for (const char* path : {"/throw", "/oom"}) {
    auto res = Curl(Url(*server, path));
    EXPECT_EQ(StatusOf(res.out), 500) << res.out;
    EXPECT_NE(res.out.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  }
  EXPECT_EQ(StatusOf(Curl(Url(*server, "/ok")).out), 200);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("GET /throw failed: boom"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("GET /oom failed: out of memory"), std::string::npos) << lines[1];
}

TEST(HttpServerTest, RunningOutOfDescriptorsPausesAcceptingAndKeepsServing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own type checks open a pipe to probe memory; at the
  // descriptor limit the probe fails and they report a bad object that is not.
  GTEST_SKIP() << "the sanitizers need free descriptors of their own";
#endif
  std::mutex mu;
  std::vector<std::string> lines;
  Router router;
  router.Handle("GET /ok", [](ResponseWriter& w, Request&) { Reply(w, "ok"); });
  ServerOptions options;
  options.on_error = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  auto server = StartServer(std::move(router), options);
  RawClient early(server->Port());  // opened before the shortage
  early.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(early.ReadUntil("ok"), "");

  // The client sockets exist before the limit drops; connecting them needs
  // no new descriptor, accepting them on the server side does.
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(fds.back() + 20);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int fd : fds) ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  bool logged = Eventually([&] {
    std::lock_guard lock(mu);
    return !lines.empty();
  });
  // The connection opened before still works.
  early.Send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(early.ReadUntil("ok"), "");
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(logged);
  auto res = Curl("--max-time 10 " + Url(*server, "/ok"));
  EXPECT_EQ(StatusOf(res.out), 200) << res.err;
  // Logged once, however often accepting failed, and once when it ended.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return lines.size() >= 2;
  }));
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("accepting connections again"), std::string::npos) << lines[1];
}

// A burst of jobs that each held a thread leaves a few idle threads, not
// the burst's worth until their idle time ends.
TEST(WorkerPoolTest, ABurstLeavesOnlyAFewIdleThreads) {
  detail::WorkerPool pool;
  pool.SetMax(100);
  constexpr std::size_t kBurst = 60;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<std::size_t> running{0};
  for (std::size_t i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      ++running;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
  }
  ASSERT_TRUE(Eventually([&] { return running.load() == kBurst; }));
  EXPECT_EQ(pool.Threads(), kBurst);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Well within the idle time after which spare threads would end anyway.
  EXPECT_TRUE(Eventually([&] { return pool.Threads() <= detail::kSpareWorkers; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(detail::kWorkerIdle) / 3));
  // Those left take new jobs.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Run([&] { ran = true; }));
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(AcceptShortageTest, LogsOnceWithACountAndWhenItEnds) {
  using Clock = std::chrono::steady_clock;
  detail::AcceptShortage shortage;
  const auto t0 = Clock::now();
  // A flood: 50 failed accepts over 36 s, with accepts between them.
  std::vector<std::string> lines;
  Clock::time_point last;
  int checks = 0;
  for (int i = 0; i < 50; ++i) {
    last = t0 + std::chrono::milliseconds(i * 720);
    auto step = shortage.Failed(last, "Too many open files");
    if (!step.line.empty()) lines.push_back(step.line);
    checks += step.check.has_value();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "net: accepting connections failed: Too many open files; pausing new connections");
  EXPECT_EQ(checks, 1) << "one look for the end at a time";
  // While failures are recent the shortage goes on; it ends kQuiet after
  // the last one.
  auto early = shortage.Check(last + std::chrono::seconds(1));
  EXPECT_EQ(early.line, "");
  EXPECT_EQ(early.check, last + detail::AcceptShortage::kQuiet);
  auto end = shortage.Check(last + detail::AcceptShortage::kQuiet);
  EXPECT_EQ(end.line, "net: accepting connections again; 50 accepts failed over 35 s for want of descriptors");
  EXPECT_FALSE(end.check);
  // The next failure is a new shortage.
  auto again = shortage.Failed(last + std::chrono::seconds(60), "Too many open files");
  EXPECT_NE(again.line, "");
  EXPECT_TRUE(again.check);
}

}  // namespace
}  // namespace corvel::net
