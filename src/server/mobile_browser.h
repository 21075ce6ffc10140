// The phone's WebView as the browser engine's native host: view operations
// go to the phone app over the bridge, and the WebView's DevTools endpoint
// (an abstract Unix socket the app publishes) is made reachable at a
// loopback HTTP and WebSocket address by a small proxy.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/engine.h"
#include "core/json.h"
#include "server/mobile_bridge.h"

namespace corvel::server {

class devtoolsProxy;

class mobileBrowser : public browser::NativeHost {
 public:
  explicit mobileBrowser(std::shared_ptr<const mobileBridge> bridge);
  ~mobileBrowser() override;

  core::Result<core::ImagePart> Capture(const core::Context& ctx, const std::string& tab, bool full) override;
  core::Status Close(const core::Context& ctx, const std::string& tab) override;
  core::Result<std::pair<std::string, std::string>> Connect(const core::Context& ctx) override;
  core::Result<std::string> Open(const core::Context& ctx, const browser::Info& info) override;
  core::Status Resize(const core::Context& ctx, const browser::Info& info) override;
  core::Status Stop(const core::Context& ctx) override;

  // The proxy's base address ("http://127.0.0.1:<port>/<prefix>/"), empty
  // before the first Connect.
  std::string address() const;

 private:
  core::Status call(const core::Context& ctx, std::string_view action, const std::string& id,
                    core::OrderedJson extra, core::Json* answer) const;
  core::Status get(const core::Context& ctx, std::string_view path, core::Json& out) const;
  core::Result<std::string> find(const core::Context& ctx, const std::string& marker) const;

  std::shared_ptr<const mobileBridge> bridge_;
  mutable std::mutex mu_;
  std::string address_;
  // Every proxy made by Connect; each ends with the context it was made
  // for, and all are joined by the destructor.
  std::vector<std::unique_ptr<devtoolsProxy>> proxies_;
};

// A loopback HTTP proxy to an abstract Unix socket: requests whose path
// begins with `prefix` go to the socket with the prefix cut off (protocol
// upgrades pass through), any other path is answered 404.
class devtoolsProxy {
 public:
  // Listens on 127.0.0.1 at a free port.
  static core::Result<std::unique_ptr<devtoolsProxy>> Listen();
  ~devtoolsProxy();
  int Port() const { return port_; }
  // Serves until `ctx` ends or the proxy is destroyed.
  void Serve(std::string prefix, std::string socket, core::Context ctx);
  bool Done() const;

 private:
  devtoolsProxy() = default;
  struct State;
  std::shared_ptr<State> state_;
  int port_ = 0;
};

}  // namespace corvel::server
