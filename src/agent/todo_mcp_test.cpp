#include "agent/todo_mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/todo_state.h"
#include "core/json.h"
#include "kit/event_log.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct CurlAnswer {
  // Stays 0 when there was no HTTP answer: curl then prints 000, which also converts to 0.
  int status = 0;
  std::string headers;
  std::string body;
};

// One request with the curl program; `auth` empty sends no Authorization.
CurlAnswer curl(const std::string& url, const std::string& method, const std::string& auth, const std::string& body,
                const testkit::TempDir& tmp) {
  // The body goes through a file, so its quotes need no escaping for the shell, and --data-binary
  // sends the bytes unchanged.
  std::string bodyFile = tmp.Write("body.json", body);
  std::string cmd = "curl -s -S --max-time 20 -D " + tmp / "head.txt" + " -o " + tmp / "out.txt" +
                    " -w '%{http_code}' -X " + method;
  // The header and the address stand in single quotes in a shell command, so neither may contain
  // one.
  if (!auth.empty()) cmd += " -H 'Authorization: " + auth + "'";
  if (method == "POST") cmd += " -H 'Content-Type: application/json' --data-binary @" + bodyFile;
  cmd += " '" + url + "'";
  CurlAnswer out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[64] = {};
    // One byte less than the buffer is read; the status is just three digits.
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    ::pclose(f);
    out.status = std::atoi(std::string(buf, n).c_str());
  }
  out.headers = tmp.Read("head.txt");
  out.body = tmp.Read("out.txt");
  return out;
}

class TodoMCPTest : public ::testing::Test {
 protected:
  void Start(Config cfg) {
    // The assertion below returns from this function on failure, which is why Start returns void
    // and leaves its results in members.
    auto started = startTodoMCP(ctx_, log_.Emitter(), cfg);
    ASSERT_TRUE(started) << started.error().Message();
    mcp_ = std::move(*started);
    std::ifstream in(mcp_->Path());
    std::stringstream s;
    s << in.rdbuf();
    // Reading the address and token back from the file also proves that the file is enough to
    // reach the server.
    config_ = Json::parse(s.str());
    const Json& server = config_["mcpServers"]["corvel_todo"];
    url_ = server["url"];
    auth_ = server["headers"]["Authorization"];
  }

  // A JSON-RPC call with the right token; the decoded reply.
  Json Call(const Json& request) {
    CurlAnswer a = curl(url_, "POST", auth_, request.dump(), tmp_);
    // Holds for JSON-RPC errors as well, so tests of refused tool calls can use this helper too.
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_THAT(a.headers, HasSubstr("Content-Type: application/json"));
    EXPECT_TRUE(a.body.ends_with("\n"));
    // Parsing without exceptions: a malformed reply gives a discarded value, and the test fails on
    // its expectations instead of throwing.
    return Json::parse(a.body, nullptr, false);
  }
  Json CallTool(const std::string& name, const Json& args, const Json& id = 7) {
    return Call({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}});
  }

  // Cancellable, so that a test can end the run. Members are destroyed in reverse order, so the
  // server in mcp_ stops before the log its emitter writes to goes away.
  core::Context ctx_ = core::Context().WithCancel();
  testkit::EventLog log_;
  testkit::TempDir tmp_;
  std::unique_ptr<todoMCP> mcp_;
  Json config_;
  std::string url_, auth_;
};

TEST_F(TodoMCPTest, WritesAPrivateConfigAndRemovesItOnClose) {
  Config cfg;
  cfg.Todo = std::make_shared<TodoState>();
  Start(cfg);
  // A copy of the path, still needed after Close to look for the folder.
  fs::path file = mcp_->Path();
  EXPECT_EQ(file.filename(), "mcp.json");
  EXPECT_THAT(file.parent_path().filename().string(), StartsWith("corvel-mcp-"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits alone: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const Json& server = config_["mcpServers"]["corvel_todo"];
  EXPECT_EQ(server["type"], "http");
  EXPECT_THAT(url_, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/mcp"));
  // The token is 48 lower-case hex digits, which the upper-case variant in the next test relies
  // on.
  EXPECT_THAT(auth_, ::testing::MatchesRegex("Bearer [0-9a-f]{48}"));

  mcp_->Close();
  // The folder itself has to go, not just the file in it.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_EQ(curl(url_, "POST", auth_, "{}", tmp_).status, 0);  // refused
}

TEST_F(TodoMCPTest, RefusesBadTokensMethodsAndBodiesOverHTTP) {
  Config cfg;
  cfg.Todo = std::make_shared<TodoState>();
  Start(cfg);
  // Skips "Bearer ", which is 7 characters long.
  std::string token = auth_.substr(7);
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In turn: no header, the token without its scheme, the scheme in lower case, the token in upper
  // case, and one character too many. They show that the header must match exactly.
  for (const std::string& bad : {std::string(), token, "bearer " + token, "Bearer " + upper, auth_ + "x"}) {
    CurlAnswer a = curl(url_, "POST", bad, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", tmp_);
    EXPECT_EQ(a.status, 401) << bad;
    EXPECT_THAT(a.body, HasSubstr("Unauthorized"));
  }
  // The token is right here, so the request gets past the guard and the method is what is refused.
  CurlAnswer get = curl(url_, "GET", auth_, "", tmp_);
  EXPECT_EQ(get.status, 405);
  EXPECT_THAT(get.headers, HasSubstr("Allow: POST"));
  EXPECT_EQ(get.body, "");

  // Three different faults: text that is not JSON, JSON that is not an object, and a method that
  // is not a string.
  for (const std::string& body : {std::string("{"), std::string("[1]"), std::string(R"({"method":5,"id":1})")}) {
    CurlAnswer a = curl(url_, "POST", auth_, body, tmp_);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_THAT(a.body, HasSubstr("Invalid JSON-RPC request"));
  }
  // A body past 1 MiB is cut and so never decodes.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + std::string(1024 * 1024, 'x') + "\"}";
  // The padding alone is 1 MiB, so with the rest of the JSON around it the body is over the limit.
  EXPECT_EQ(curl(url_, "POST", auth_, big, tmp_).status, 400);

  // No id makes this a notification, which is accepted without an answer.
  CurlAnswer note = curl(url_, "POST", auth_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", tmp_);
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
}

TEST_F(TodoMCPTest, AnswersTheProtocolMethods) {
  Config cfg;
  cfg.Todo = std::make_shared<TodoState>();
  Start(cfg);
  // Asks for another protocol version, to show that the server names its own instead of echoing
  // the request.
  Json init = Call({{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "initialize"}, {"params", {{"protocolVersion", "2099-01-01"}}}});
  EXPECT_EQ(init["id"], "a");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["result"]["serverInfo"], (Json{{"name", "corvel-todo"}, {"version", "1.0"}}));
  EXPECT_EQ(init["result"]["capabilities"], (Json{{"tools", Json::object()}}));

  Json ping = Call({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}});
  // Comparing the whole reply also shows that it has no "error" member beside the result.
  EXPECT_EQ(ping, (Json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", Json::object()}}));

  // A fractional id shows that ids are passed back untouched and not converted to integers.
  Json unknown = Call({{"jsonrpc", "2.0"}, {"id", 4.5}, {"method", "resources/list"}});
  EXPECT_EQ(unknown["id"], 4.5);
  EXPECT_EQ(unknown["error"], (Json{{"code", -32601}, {"message", "Unknown method"}}));

  Json list = Call({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/list"}});
  // No panel handler and no ProjectTools are set, so update_todo is the one tool on offer.
  ASSERT_EQ(list["result"]["tools"].size(), 1u);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "update_todo");
  EXPECT_TRUE(list["result"]["tools"][0]["inputSchema"].is_object());
}

TEST_F(TodoMCPTest, CallsUpdateTodoAndRefusesWhatItCannotRun) {
  Config cfg;
  cfg.Todo = std::make_shared<TodoState>();
  // Forbids a single tool; the others still depend on whether they are set up.
  cfg.ToolAllowed = [](std::string_view name) { return name != "terminal_read"; };
  Start(cfg);

  Json added = CallTool("update_todo", {{"add", Json::array({"Write tests"})}});
  EXPECT_EQ(added["result"]["isError"], false) << added.dump();
  EXPECT_EQ(added["result"]["content"][0]["text"], cfg.Todo->MarshalJSON());
  EXPECT_THAT(cfg.Todo->MarshalJSON(), HasSubstr("Write tests"));
  EXPECT_EQ(log_.Kinds(), (std::vector<std::string>{"todo"}));

  Json wrongID = CallTool("update_todo", {{"remove", Json::array({"zz9"})}});
  // A bad id is the tool's own failure, so it comes as a result with isError and not as a JSON-RPC
  // error. The event count below stays at 1, since nothing was updated.
  EXPECT_EQ(wrongID["result"]["isError"], true);
  EXPECT_EQ(wrongID["result"]["content"][0]["text"], "Unknown TODO id: zz9");
  EXPECT_EQ(log_.Kinds().size(), 1u);

  // Parameters must be an object; a plain string is refused before any tool is looked up.
  Json badParams = Call({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", "x"}});
  EXPECT_EQ(badParams["error"], (Json{{"code", -32602}, {"message", "Invalid tool arguments"}}));
  // No browser handler is set, so the tool counts as unavailable. The next call gets the same
  // message for a tool that is forbidden.
  EXPECT_EQ(CallTool("browser_tabs", Json::object())["error"]["message"],
            "This tool is unavailable or its permission was revoked");
  EXPECT_EQ(CallTool("terminal_read", Json::object())["error"]["message"],
            "This tool is unavailable or its permission was revoked");
  // An unknown name passes the availability check and fails at the handler lookup, hence the
  // different message.
  EXPECT_EQ(CallTool("no_such_tool", Json::object())["error"],
            (Json{{"code", -32602}, {"message", "Unknown corvel tool"}}));

  // Ends the run while the server keeps listening: tool calls are now refused, but listing still
  // works because it does not look at the context.
  ctx_.Cancel();
  EXPECT_EQ(CallTool("update_todo", Json::object())["error"],
            (Json{{"code", -32603}, {"message", "This run has ended"}}));
  EXPECT_EQ(Call({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/list"}})["result"]["tools"].size(), 1u);
}

TEST_F(TodoMCPTest, PanelToolsRunThroughTheirHandlers) {
  Config cfg;
  cfg.Todo = std::make_shared<TodoState>();
  // One pixel of PNG, small enough to pass through unchanged in form.
  const std::string pixel =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  // Plays the browser panel with three outcomes: a plain failure, a result that carries both a
  // picture and an error, and a success that returns its arguments as text.
  cfg.Browser = [&](const core::Context& ctx, std::string_view tool, std::string_view args)
      -> core::Result<PanelToolResult> {
    if (tool == "browser_navigate") return core::Failure("The page did not load");
    if (tool == "browser_read") return PanelToolResult{"half a page", {{"image/png", pixel}}, core::Error("Timed out")};
    return PanelToolResult{"tabs: " + std::string(args), {{"image/png", pixel}}};
  };
  Start(cfg);
  Json list = Call({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/list"}});
  std::vector<std::string> names;
  for (const Json& t : list["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ::testing::Contains("browser_tabs"));
  EXPECT_EQ(names.front(), "update_todo");

  Json tabs = CallTool("browser_tabs", {{"action", "list"}});
  EXPECT_EQ(tabs["result"]["isError"], false);
  ASSERT_EQ(tabs["result"]["content"].size(), 2u);
  // The handler receives the arguments as compact JSON text, as its echo shows.
  EXPECT_EQ(tabs["result"]["content"][0], (Json{{"type", "text"}, {"text", R"(tabs: {"action":"list"})"}}));
  EXPECT_EQ(tabs["result"]["content"][1]["type"], "image");
  // Checks only that there is data, because the image may have been encoded again on the way.
  EXPECT_FALSE(tabs["result"]["content"][1]["data"].get<std::string>().empty());

  Json failed = CallTool("browser_navigate", Json::object());
  // The whole result is compared, so a plain failure must carry its message and nothing more.
  EXPECT_EQ(failed["result"], (Json{{"content", Json::array({{{"type", "text"}, {"text", "The page did not load"}}})},
                                    {"isError", true}}));
  // A failure with pictures: the error's text, and the pictures still.
  Json partial = CallTool("browser_read", Json::object());
  EXPECT_EQ(partial["result"]["isError"], true);
  ASSERT_EQ(partial["result"]["content"].size(), 2u) << partial.dump();
  // The error's text takes the place of "half a page", which is not sent.
  EXPECT_EQ(partial["result"]["content"][0], (Json{{"type", "text"}, {"text", "Timed out"}}));
  EXPECT_EQ(partial["result"]["content"][1]["type"], "image");
}

}  // namespace
}  // namespace corvel::agent
