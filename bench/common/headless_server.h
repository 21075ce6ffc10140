// corvel-server's handlers in this process for a benchmark: a headless
// server whose folder is a fresh temporary one (its workspace, and its data
// folder unless a separate one is asked for), and its listener on
// 127.0.0.1, stopped and removed in that order at the end.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "net/http_server.h"
#include "server/server.h"

namespace corvel::bench {

// Where a benchmark's server keeps its files inside its folder.
struct ServerFolders {
  bool data = false;    // state in "data" rather than the folder itself
  bool config = false;  // XDG_CONFIG_HOME set to "config", for this process
};

struct HeadlessServer {
  // `name` names the folder: /tmp/corvel-<name>-XXXXXX.
  explicit HeadlessServer(std::string_view name, ServerFolders folders = {}) {
    std::string tmpl = "/tmp/corvel-" + std::string(name) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    data = folders.data ? dir + "/data" : dir;
    std::filesystem::create_directories(data);
    if (folders.config) ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    ctx = core::Context().WithCancel();
    auto made = server::newHeadlessServer(ctx, dir, data, "");
    if (!made) std::abort();
    server = std::move(*made);
  }
  ~HeadlessServer() {
    ctx.Cancel();
    if (http) http->Shutdown(std::chrono::seconds(2));
    server->close();
    std::filesystem::remove_all(dir);
  }
  HeadlessServer(const HeadlessServer&) = delete;
  HeadlessServer& operator=(const HeadlessServer&) = delete;

  // Starts the listener on a free loopback port.
  void Listen(net::ServerOptions options) {
    http = std::make_unique<net::Server>(server->routes(), std::move(options));
    if (!http->Start("127.0.0.1:0")) std::abort();
  }

  std::string dir, data;
  core::Context ctx;
  std::unique_ptr<server::headlessServer> server;
  std::unique_ptr<net::Server> http;
};

}  // namespace corvel::bench
