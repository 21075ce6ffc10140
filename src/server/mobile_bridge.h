// The phone app's native bridge: one request and one answer per connection
// to the app's abstract Unix socket, each a frame of a 4-byte big-endian
// length and JSON text. The server always asks; the app always answers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "terminal/process.h"

namespace corvel::server {

class mobileBridge {
 public:
  static constexpr std::size_t kMaxRequest = 256 * 1024;
  static constexpr std::size_t kMaxAnswer = 64 * 1024 * 1024;
  static constexpr auto kStateLimit = std::chrono::seconds(2);
  static constexpr auto kPhoneLimit = std::chrono::seconds(60);
  static constexpr auto kPackageLimit = std::chrono::seconds(900);

  mobileBridge(std::string socket, std::string token) : Socket(std::move(socket)), Token(std::move(token)) {}

  // One request: `arguments` is raw JSON sent compacted (null when none).
  // The answer is stored in `answer` when given. Fails with the phone app's
  // own "error" text, or the connection's or the framing's error. Ending
  // `ctx` closes the connection; its deadline bounds every read and write.
  core::Status call(const core::Context& ctx, std::string_view method, std::optional<std::string_view> arguments,
                    core::Json* answer) const;
  // Whether a "state" request answers within 2 s and maps the capability
  // to true.
  bool available(const core::Context& ctx, std::string_view capability) const;
  // The phone's tools ("phone_use", "adb_shell"), 60 s each.
  core::Result<agent::PanelToolResult> phoneTools(const core::Context& ctx, std::string_view tool,
                                                  std::string_view args) const;
  // Debian package installation ("install_packages"), 900 s each.
  core::Result<agent::PanelToolResult> packageTools(const core::Context& ctx, std::string_view tool,
                                                    std::string_view args) const;

  const std::string Socket;  // the abstract socket's name, without the NUL
  const std::string Token;   // sent with every request, nowhere else

 private:
  // One tool request within `limit`; `images` keeps the images of its answer.
  core::Result<agent::PanelToolResult> toolCall(const core::Context& ctx, std::chrono::seconds limit,
                                                std::string_view tool, std::string_view args, bool images) const;
};

// Reads the owner-only bridge configuration {"socket", "token"}.
core::Result<mobileBridge> loadMobileBridge(const std::string& path);

// The tool handlers of a run over the bridge.
agent::PanelToolHandler mobilePhoneHandler(std::shared_ptr<const mobileBridge> bridge);
agent::PanelToolHandler mobilePackageHandler(std::shared_ptr<const mobileBridge> bridge);

// The terminal host of the phone: closing a terminal tells the app; the
// terminals themselves run in the server's own pseudo terminals.
class mobileTerminal : public terminal::NativeHost {
 public:
  mobileTerminal(std::shared_ptr<const mobileBridge> bridge, core::Context ctx)
      : bridge_(std::move(bridge)), ctx_(std::move(ctx)) {}
  core::Status Close(const core::Context& ctx, const std::string& id) override;
  core::Result<std::string> Start(const core::Context& ctx, const std::string& a, const std::string& b,
                                  bool flag) override;
  core::Result<int> Wait(const core::Context& ctx, const std::string& id) override;

 private:
  std::shared_ptr<const mobileBridge> bridge_;
  core::Context ctx_;
};

// Null without a bridge.
std::shared_ptr<terminal::NativeHost> mobileTerminalHost(std::shared_ptr<const mobileBridge> bridge,
                                                         const core::Context& ctx);

// Connects a stream socket to the abstract Unix socket `name` (without
// the leading NUL), within the context, and fails unless its listener runs
// as this program's user: "<what> @<name> belongs to user <uid>, not to
// this program's user <uid>". The descriptor is non-blocking.
core::Result<int> dialAbstract(const std::string& name, const core::Context& ctx, std::string_view what);

// The JSON text without white space outside strings; nullopt when it is
// not one valid JSON value.
std::optional<std::string> compactJSON(std::string_view text);

}  // namespace corvel::server
