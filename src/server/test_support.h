// A headless server's handlers behind a plain-HTTP listener on 127.0.0.1,
// as the route tests start and end them.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.h"
#include "net/http_server.h"
#include "server/server.h"

namespace corvel::server {

// The server's routes on a free loopback port; null when it cannot listen.
inline std::unique_ptr<net::Server> ServeOnLoopback(headlessServer& s) {
  auto http = std::make_unique<net::Server>(s.routes(), net::ServerOptions{});
  if (!http->Start("127.0.0.1:0")) return nullptr;
  return http;
}

// Ends what ServeOnLoopback started, in order: the server's context, the
// listener, then the server. Either may be absent.
inline void EndServed(core::Context& ctx, std::unique_ptr<net::Server>& http, std::unique_ptr<headlessServer>& s) {
  ctx.Cancel();
  if (http) http->Shutdown(std::chrono::seconds(2));
  if (s) s->close();
  http.reset();
  s.reset();
}

}  // namespace corvel::server
