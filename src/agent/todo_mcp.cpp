#include "agent/todo_mcp.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "agent/todo_state.h"
#include "agent/tool_groups.h"
#include "agent/tool_images.h"
#include "agent/tools_catalogue.h"
#include "core/core.h"
#include "net/http_server.h"
#include "platform/devlog.h"
#include "platform/files.h"

namespace corvel::agent {
namespace {

using core::Json;

// A longer body is cut here rather than refused by the router; serve sees the cut and answers 400.
constexpr std::size_t maxBody = 1024 * 1024;

// The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides. Its
// running time does not depend on where the bytes differ, unlike an ordinary comparison.
bool sameToken(std::string_view got, std::string_view want) {
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

Json rpcError(int code, std::string_view message) { return Json{{"code", code}, {"message", std::string(message)}}; }

// Reshapes a function definition into an MCP tool entry, where "parameters" is called
// "inputSchema". Without a "function" object the entry is empty, and without parameters the schema
// is an empty object.
Json toolEntry(const Json& def) {
  const Json* fn = core::Field(def, "function");
  if (!fn || !fn->is_object()) return Json::object();
  return Json{{"name", fn->value("name", "")},
              {"description", fn->value("description", "")},
              {"inputSchema", fn->contains("parameters") ? fn->at("parameters") : Json::object()}};
}

// The panel handler that serves a tool name, or null.
const PanelToolHandler* handlerFor(const Config& cfg, std::string_view name) {
  // Points into cfg, so the result is valid only as long as that Config lives and its handlers are
  // not replaced.
  const PanelToolHandler* h = nullptr;
  if (name.starts_with("browser_")) h = &cfg.Browser;
  else if (name.starts_with("terminal_")) h = &cfg.Terminal;
  else if (name == "computer_use") h = &cfg.Computer;
  else if (name == "phone_use" || name == "adb_shell") h = &cfg.Phone;
  else if (name == "install_packages") h = &cfg.Packages;
  else {
    // Reached only by names that match no panel above. The list is empty unless ProjectTools is
    // set, and it leaves out "checkpoint", so that name finds no handler.
    for (const Json& def : projectMCPTools(cfg)) {
      if (toolName(def) == name) h = &cfg.ProjectTools;
    }
  }
  // A known name whose handler is not set counts as unserved too.
  return h && *h ? h : nullptr;
}

class server final : public todoMCP {
 public:
  server(const core::Context& ctx, Emitter emit, Config cfg)
      : ctx_(ctx), emit_(std::move(emit)), cfg_(std::move(cfg)), token_(core::Identifier()) {}
  ~server() override { Close(); }

  const std::string& Path() const override { return path_; }

  // Can be called again, as the destructor does: the second call finds nothing left to stop. The
  // members are moved out under the lock and shut down after it is released, so the mutex is not
  // held while the server stops.
  void Close() override {
    std::unique_ptr<net::Server> srv;
    std::optional<platform::PrivateFolder> folder;
    {
      std::lock_guard lock(mu_);
      srv = std::move(http_);
      folder = std::move(folder_);
      // Moving from an optional leaves it engaged with a moved-from value, so it has to be emptied
      // explicitly.
      folder_.reset();
    }
    if (srv) srv->Shutdown(std::chrono::milliseconds(0));
    folder.reset();
  }

  // Members are set only at the end, so a failed start leaves nothing for Close to undo.
  core::Status start() {
    net::Router router;
    net::RouteOptions opts;
    opts.max_body_bytes = maxBody;
    opts.over_limit = net::OverLimit::Cut;
    opts.guard = [this](net::ResponseWriter& w, net::Request& r) {
      // The whole header value is compared, scheme included and case-sensitively, so "bearer" in
      // lower case is refused.
      if (sameToken(r.headers.Get("Authorization"), "Bearer " + token_)) return true;
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(401);
      w.Write("Unauthorized\n");
      return false;
    };
    // The route and the guard hold this, so the object must stay at one address and outlive the
    // server. startTodoMCP keeps it on the heap, and the destructor closes the server first.
    router.Handle("/", [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }, opts);
    net::ServerOptions so;
    so.header_timeout = std::chrono::seconds(5);
    so.idle_timeout = std::chrono::seconds(60);
    so.body_timeout = std::chrono::seconds(60);
    so.write_timeout = std::chrono::seconds(30);
    so.max_connections = 64;
    so.max_handlers = 32;
    so.io_threads = 1;
    so.on_error = [](std::string_view line) { platform::Devf("claude", "tool server: {}", line); };
    auto srv = std::make_unique<net::Server>(std::move(router), so);
    // Port 0 lets the system pick a free port; Port() tells which one it was.
    if (auto st = srv->Start("127.0.0.1:0"); !st) return core::Failure("listen tcp 127.0.0.1:0: " + st.error());

    Json doc = {{"mcpServers",
                 {{"corvel_todo",
                   {{"type", "http"},
                    {"url", "http://127.0.0.1:" + std::to_string(srv->Port()) + "/mcp"},
                    {"headers", {{"Authorization", "Bearer " + token_}}}}}}}};

    auto folder = platform::PrivateFolder::Make("corvel-mcp-");
    // Joins two possible failures, making the folder and writing the file, into one result for the
    // check below.
    core::Result<std::string> file =
        folder ? folder->Write("mcp.json", core::Marshal(doc)) : core::Unexpected(folder.error());
    if (!file) {
      // The server is already listening by now, so it must be stopped before the error is
      // returned.
      srv->Shutdown(std::chrono::milliseconds(0));
      return core::Unexpected(file.error());
    }
    std::lock_guard lock(mu_);
    http_ = std::move(srv);
    folder_ = std::move(*folder);
    path_ = *file;
    return {};
  }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    if (r.method != "POST") {
      w.Header().Set("Allow", "POST");
      w.WriteHeader(405);
      return;
    }
    auto parsed = core::Parse(r.body);
    const Json* method = parsed && parsed->is_object() ? core::Field(*parsed, "method") : nullptr;
    // A cut body is refused even if what is left of it parses. A missing method passes here and
    // later gets "Unknown method".
    if (!parsed || !parsed->is_object() || r.body_cut || (method && !method->is_string())) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(400);
      w.Write("Invalid JSON-RPC request\n");
      return;
    }
    const Json* id = core::Field(*parsed, "id");
    // A message without an id is a notification: it gets 202 and no body, and its method is not
    // run, not even tools/call.
    if (id == nullptr) {
      w.WriteHeader(202);
      return;
    }
    std::string name = method ? method->get<std::string>() : std::string();
    const Json* paramsField = core::Field(*parsed, "params");
    Json params = paramsField ? *paramsField : Json();
    // The id is echoed as the JSON value that came in, so "a" and 4.5 return unchanged.
    Json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
    if (name == "ping") {
      reply["result"] = Json::object();
    } else if (name == "initialize") {
      // The version is fixed, whatever the client asked for.
      reply["result"] = {{"protocolVersion", "2025-03-26"},
                         {"serverInfo", {{"name", "corvel-todo"}, {"version", "1.0"}}},
                         {"capabilities", {{"tools", Json::object()}}}};
    } else if (name == "tools/list") {
      reply["result"] = {{"tools", listTools()}};
    } else if (name == "tools/call") {
      callTool(params, r, reply);
    } else {
      reply["error"] = rpcError(-32601, "Unknown method");
    }
    w.Header().Set("Content-Type", "application/json");
    // JSON-RPC errors also travel with status 200; other statuses mean that the request never
    // reached a method.
    w.WriteHeader(200);
    w.Write(core::Marshal(reply) + "\n");
  }

  Json listTools() const {
    Json tools = Json::array();
    for (const Json& def : projectMCPTools(cfg_)) tools.push_back(toolEntry(def));
    // Without ProjectTools the loop above adds nothing, so update_todo is listed by itself when it
    // is available.
    if (!cfg_.ProjectTools && toolAvailable(cfg_, "update_todo")) tools.push_back(toolEntry(todoToolDefinition()));
    for (const toolGroup& g : availableToolGroups(cfg_)) {
      for (const Json& def : g.tools()) tools.push_back(toolEntry(def));
    }
    return tools;
  }

  // Fills reply with "error" when the call cannot be made, and with "result" plus isError when the
  // tool ran and failed, so that the model can read the tool's message.
  void callTool(const Json& params, net::Request& r, Json& reply) {
    const Json* nameField = params.is_object() ? core::Field(params, "name") : nullptr;
    const Json* argsField = params.is_object() ? core::Field(params, "arguments") : nullptr;
    if (!params.is_object() || (nameField && !nameField->is_string() && !nameField->is_null())) {
      reply["error"] = rpcError(-32602, "Invalid tool arguments");
      return;
    }
    // A missing or null name becomes empty and is left to the checks below; missing arguments
    // become the text "null".
    std::string name = nameField && nameField->is_string() ? nameField->get<std::string>() : std::string();
    std::string args = argsField && !argsField->is_null() ? core::Marshal(*argsField) : "null";
    if (ctx_.Done()) {
      reply["error"] = rpcError(-32603, "This run has ended");
      return;
    }
    // Asked on every call, not just when listing, because a permission can change during the run.
    if (!toolAvailable(cfg_, name)) {
      reply["error"] = rpcError(-32602, "This tool is unavailable or its permission was revoked");
      return;
    }
    if (name == "update_todo" && cfg_.Todo) {
      auto items = cfg_.Todo->update(args);
      if (!items) {
        reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", items.error().Message()}}})},
                           {"isError", true}};
        return;
      }
      // Sent only after a successful update, so a refused one causes no event.
      emit_("todo", std::monostate{});
      reply["result"] = {{"content", Json::array({{{"type", "text"}, {"text", todoJSON(*items)}}})},
                         {"isError", false}};
      return;
    }
    const PanelToolHandler* handler = handlerFor(cfg_, name);
    if (!handler) {
      reply["error"] = rpcError(-32602, "Unknown corvel tool");
      return;
    }
    // The call ends with the run or when the client hangs up.
    core::Context call = ctx_.WithCancel();
    core::Result<PanelToolResult> got;
    {
      // If the client has already gone, this cancels at once. Leaving the block unregisters the
      // callback and waits for one that is running on another thread, so it cannot touch call
      // after call is gone.
      std::stop_callback hangUp(r.stop, [&call] { call.Cancel(); });
      // An exception from a handler becomes a failed result instead of leaving the request's
      // thread.
      try {
        got = (*handler)(call, name, args);
      } catch (const std::exception& e) {
        got = core::Failure(std::string("The tool failed: ") + e.what());
      } catch (...) {
        got = core::Failure("The tool failed");
      }
    }
    // Anything the handler left behind that still watches this context now sees it end.
    call.Cancel();
    Json content = Json::array();
    // Three outcomes: no result at all, a result that carries an error, or success. In the second
    // the error's message replaces Text, while the images are still sent.
    const core::Error* failed = !got ? &got.error() : got->Err ? &*got->Err : nullptr;
    content.push_back({{"type", "text"}, {"text", failed ? failed->Message() : got->Text}});
    // A result that failed keeps its images; a plain error has none.
    if (got) {
      for (const core::ImagePart& img : got->Images) {
        // The data and the type are both taken from the compacted image, since compacting may
        // change either.
        core::ImagePart small = compactToolImage(img);
        content.push_back({{"type", "image"}, {"data", small.data}, {"mimeType", small.mime}});
      }
    }
    reply["result"] = {{"content", content}, {"isError", failed != nullptr}};
  }

  core::Context ctx_;
  Emitter emit_;
  Config cfg_;
  std::string token_;
  std::mutex mu_;  // guards the members below against a concurrent Close
  std::unique_ptr<net::Server> http_;
  std::optional<platform::PrivateFolder> folder_;
  std::string path_;
};

}  // namespace

std::vector<Json> projectMCPTools(const Config& cfg) {
  std::vector<Json> out;
  if (!cfg.ProjectTools) return out;
  for (Json& def : availableCoreTools(cfg)) {
    if (toolName(def) != "checkpoint") out.push_back(std::move(def));
  }
  return out;
}

core::Result<std::unique_ptr<todoMCP>> startTodoMCP(const core::Context& ctx, const Emitter& emit, const Config& cfg) {
  // If start fails, the object is destroyed on return and the caller gets just the error.
  auto s = std::make_unique<server>(ctx, emit, cfg);
  if (auto st = s->start(); !st) return core::Unexpected(st.error());
  return std::unique_ptr<todoMCP>(std::move(s));
}

}  // namespace corvel::agent
