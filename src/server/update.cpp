// The server program's own updates: its status, and installing a newer
// release followed by a restart into it.
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "core/http.h"
#include "server/server.h"
#include "update/install.h"
#include "update/update.h"

namespace corvel::server {
namespace {

constexpr auto kStatusLimit = std::chrono::seconds(30);
constexpr auto kInstallLimit = std::chrono::minutes(30);
// The answer reaches the client before the server goes away.
constexpr auto kRestartDelay = std::chrono::milliseconds(500);
constexpr std::string_view kPhoneEngine = "This engine comes with the phone app: update the app.";

// A context that ends with the server, when the client goes away, or after
// `limit`.
class requestContext {
 public:
  requestContext(const core::Context& root, const net::Request& r, std::chrono::seconds limit)
      : ctx(root.WithTimeout(limit)), gone_(r.stop, [c = ctx] { c.Cancel(); }) {}
  const core::Context ctx;

 private:
  std::stop_callback<std::function<void()>> gone_;
};

}  // namespace

void headlessServer::updateStatus(net::ResponseWriter& w, net::Request& r) {
  requestContext scope(ctx, r, kStatusLimit);
  update::Status status = update::Check(scope.ctx, "server", updates).status;
  if (local) {
    status.canUpdate = false;
    status.problem = kPhoneEngine;
  }
  core::WriteJSON(w, 200, update::StatusJSON(status));
}

void headlessServer::installUpdate(net::ResponseWriter& w, net::Request& r) {
  if (local) {
    core::Fail(w, 409, kPhoneEngine);
    return;
  }
  if (installing.exchange(true)) {
    core::Fail(w, 409, "An update is being installed already");
    return;
  }
  struct release {
    std::atomic<bool>& flag;
    ~release() { flag.store(false); }
  } done{installing};

  requestContext scope(ctx, r, kInstallLimit);
  auto checked = update::Check(scope.ctx, "server", updates);
  if (!checked.status.canUpdate) {
    core::Fail(w, 409, checked.status.problem.empty() ? "This server is up to date." : checked.status.problem);
    return;
  }
  auto installed = update::Install(scope.ctx, "server", checked.manifest, updates);
  if (!installed) {
    core::Fail(w, 500, installed.error().Message());
    return;
  }
  {
    std::lock_guard lock(mu);
    restartInto = *installed;
  }
  core::OrderedJson answer = core::OrderedJson::object();
  answer["version"] = checked.manifest.version;
  core::WriteJSON(w, 200, answer);
  w.Flush();
  // The shutdown closes the server as at an interrupt; Main then starts
  // the new executable. Waiting here keeps the wait on a thread the HTTP
  // server owns and joins.
  ctx.Sleep(kRestartDelay);
  if (shutdown) shutdown();
}

}  // namespace corvel::server
