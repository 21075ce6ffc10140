// Requests per second of the HTTP server on loopback: keep-alive GETs of a
// small JSON answer from synchronous clients.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>

#include "net/http_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

corvel::net::Server& SharedServer() {
  static std::once_flag once;
  static std::unique_ptr<corvel::net::Server> server;
  std::call_once(once, [] {
    corvel::net::Router router;
    router.Handle("GET /api/info", [](corvel::net::ResponseWriter& w, corvel::net::Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"name":"bench","protocol":1,"headless":true,"secure":false})"
              "\n");
    });
    router.Handle("GET /api/chats/{id}", [](corvel::net::ResponseWriter& w, corvel::net::Request& r) {
      w.Header().Set("Content-Type", "application/json");
      w.Write(R"({"id":")" + r.PathValue("id") + "\"}\n");
    });
    server = std::make_unique<corvel::net::Server>(std::move(router), corvel::net::ServerOptions{});
    if (!server->Start("127.0.0.1:0")) std::abort();
  });
  return *server;
}

void RunClient(benchmark::State& state, const char* target) {
  auto& server = SharedServer();
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(server.Port())));
  socket.set_option(tcp::no_delay(true));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  beast::flat_buffer buffer;
  for (auto _ : state) {
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result_int() != 200) {
      state.SkipWithError("unexpected status");
      break;
    }
    benchmark::DoNotOptimize(res.body().data());
  }
  state.SetItemsProcessed(state.iterations());
}

// One keep-alive connection per benchmark thread.
void BM_KeepAliveGet(benchmark::State& state) { RunClient(state, "/api/info"); }
BENCHMARK(BM_KeepAliveGet)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

// The same with a path parameter, so routing with a wildcard is on the path.
void BM_KeepAliveGetWithParameter(benchmark::State& state) {
  RunClient(state, "/api/chats/0123456789abcdef");
}
BENCHMARK(BM_KeepAliveGetWithParameter)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
