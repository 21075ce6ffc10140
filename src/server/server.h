// The root state of corvel-server: one headlessServer per process, guarded
// by its one mutex `mu`. Methods whose names end in "Locked" expect `mu`
// held by the caller and never take it themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/app.h"
#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http_server.h"
#include "remoteapi/records.h"
#include "server/timer.h"

namespace corvel::server {

// One chat: the persisted members (written to state.json in this order)
// and the live ones.
struct serverChat {
  std::string ID;  // 16 characters
  std::string Title;
  agent::Config Config;
  std::vector<agent::Message> History;
  std::vector<agent::ChatItem> Items;
  std::string Version;  // current message version, "" when none
  // Members whose engine types arrive with the chat runs; kept as their
  // JSON so that a load and save leaves them as they were.
  core::OrderedJson Versions;  // list, or null when none
  core::OrderedJson Todo = core::OrderedJson::array();
  core::OrderedJson Cache = core::OrderedJson::object();
  core::OrderedJson Browsers;  // list, or null when none
};

// A pending pairing, in memory only.
struct serverPair {
  std::string Device;  // the name as the device sent it
  std::string Code;    // TokenHash of the six-digit code
  std::chrono::steady_clock::time_point Expires;
  bool Approved = false;
  int Tries = 0;  // wrong codes, counted by the confirm route and the console
};

// Where the server's standard-error lines go; the tests swap it.
using LineWriter = std::function<void(std::string_view text)>;

class headlessServer {
 public:
  static constexpr std::size_t kMaxPendingPairs = 8;
  static constexpr auto kPairLifetime = std::chrono::seconds(120);
  static constexpr int kMaxWrongCodes = 4;
  static constexpr auto kSaveDelay = std::chrono::milliseconds(400);

  headlessServer() = default;
  headlessServer(const headlessServer&) = delete;
  headlessServer& operator=(const headlessServer&) = delete;

  // ---- state and files --------------------------------------------------
  core::Status saveLocked();
  void scheduleSaveLocked();
  core::Status saveSettingsLocked();
  std::shared_ptr<serverChat> chatLocked(std::string_view id) const;
  // The project folder a request names: "" is the server's workspace; any
  // other value must be a registered project.
  core::Result<std::string> workspaceLocked(std::string_view project) const;

  // The settings of config.json, and the state of state.json, as written.
  core::Result<core::OrderedJson> settingsJSONLocked() const;
  core::OrderedJson stateJSONLocked() const;

  // ---- HTTP ---------------------------------------------------------------
  // The front handler over the router: body caps, nosniff, routing.
  net::Router routes();
  net::Handler authorized(net::Handler next);
  net::Handler localOnly(net::Handler next);

  // ---- pairing and console ----------------------------------------------
  void pair(net::ResponseWriter& w, net::Request& r);
  void confirmPair(net::ResponseWriter& w, net::Request& r);
  // Reads commands from the file descriptor until it ends, fails, sends a
  // line over 64 KiB, or `stop` is requested.
  void console(int fd, std::stop_token stop);
  // Handles one console line (takes `mu`).
  void consoleLine(std::string_view line);

  // ---- local phone mode ------------------------------------------------
  // Recognises the phone app as the local client: a loopback listen
  // address and an owner-only token file of at least 24 bytes in hex.
  core::Status authorizeLocalClient(const std::string& tokenFile, const std::string& listen);

  // ---- life -------------------------------------------------------------
  void close();

  // Writes one plain line (text plus "\n" unless it ends in one) to
  // standard error, or to `errLine` when set.
  void logLine(std::string_view text) const;

  // Fields, in the order of the state they describe. All but
  // `phoneAvailable` are guarded by `mu`.
  mutable std::mutex mu;
  std::uint64_t terminalRevision = 0;
  bool closing = false;
  core::Context ctx;
  std::function<void()> shutdown;
  std::unique_ptr<agent::App> backend;
  std::string name;
  std::string root;
  std::string dir;
  std::vector<std::string> projects;
  agent::Config cfg;
  // Null (nullopt) while the server has never had a connection list.
  std::optional<std::vector<agent::Connection>> connections;
  std::map<std::string, std::string> keys;
  std::string instructions;
  std::string approvalMode = "approval";
  bool classic = false;
  std::vector<std::shared_ptr<serverChat>> chats;  // newest first
  std::vector<remoteapi::PairedDevice> devices;    // in pairing order
  std::map<std::string, serverPair> pairs;
  bool loading = true;
  bool local = false;
  std::atomic<bool> phoneAvailable{false};
  std::string localHash;
  std::string fingerprint;
  LineWriter errLine;
  // Pending debounced save; declared last so it stops before the rest goes.
  DebounceTimer saveTimer;
};

// Builds the server from the files in the data folder (and the settings file
// at `configPath` when that is not empty). Writes nothing.
core::Result<std::unique_ptr<headlessServer>> newHeadlessServer(core::Context ctx, std::string root,
                                                                std::string dir,
                                                                const std::string& configPath);

// The program: flags, start-up, serving until interrupt or termination,
// shutdown. Returns the process exit code.
int Main(int argc, char** argv);

}  // namespace corvel::server
