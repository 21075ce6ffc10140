// Whole-program tests of the server's chat terminals: the model drives a
// real bash through the terminal tools, and clients use the panel routes
// over HTTPS with curl.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "core/json.h"
#include "kit/fake_model_server.h"
#include "kit/server_process.h"

namespace {

using namespace corvel::testkit;
using corvel::core::Json;

// Each test builds its own instance, which pairs a fake model with a real server process and a
// paired device. Get and Post send that device's token, while calling s.Curl directly sends none,
// which is how the refusal checks get their 401.
class TerminalServer {
 public:
  TerminalServer() {
    fake.SetModels(Json{{"data", Json::array({{{"id", "m"}}})}});
    // The key travels in the environment under the name given to -api-key-env. The first test
    // later looks for this same name and value from inside a shell.
    s.Start({"-provider", "compatible", "-base-url", fake.BaseURL(), "-model", "m", "-api-key-env",
             "CORVEL_TEST_KEY"},
            {"CORVEL_TEST_KEY=sk-test"});
    s.WaitReady();
    token = PairDevice(s, "Test phone");
  }
  Answer Get(const std::string& path) { return s.Curl("GET", path, "", {"Authorization: Bearer " + token}); }
  Answer Post(const std::string& path, const Json& body) {
    return s.Curl("POST", path, body.dump(), {"Authorization: Bearer " + token});
  }
  // Polls up to 400 times with 50 ms between tries, so about 20 s plus request time. On timeout it
  // records a failure but still returns the last JSON, so the caller's later checks run.
  Json WaitIdle(const std::string& id) {
    Json j;
    for (int i = 0; i < 400; ++i) {
      j = Get("/api/chats/" + id).Json();
      if (j["meta"]["running"] == false) return j;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "chat still running: " << j.dump();
    return j;
  }
  // Polls the terminal from `offset` until its output holds `text`; returns
  // everything read.
  std::string PollFor(const std::string& chat, const std::string& key, const std::string& text) {
    // Every call starts again at offset 0, so text printed before the call also counts as found.
    // Pieces are appended before searching, so a match split across two reads is still seen. After
    // 200 tries, about 10 s of sleeping, it returns what it has without failing; callers must
    // search the result themselves.
    std::string seen;
    long long offset = 0;
    for (int i = 0; i < 200 && seen.find(text) == std::string::npos; ++i) {
      Json j = Get("/api/chats/" + chat + "/panel/" + key + "?raw=1&offset=" + std::to_string(offset)).Json();
      seen += j.value("output", "");
      // A reply without next_offset leaves the offset alone, so the next round asks for the same
      // place again.
      offset = j.value("next_offset", offset);
      if (seen.find(text) == std::string::npos) std::this_thread::sleep_for(50ms);
    }
    return seen;
  }

  // Declared before the server process so that it is destroyed after it: the model endpoint
  // outlives the process that calls it.
  FakeModelServer fake;
  ServerProcess s;
  std::string token;
};

// The tool results the model was sent in its last request, in order.
std::vector<std::string> ToolResults(const FakeModelServer& fake) {
  std::vector<std::string> out;
  // The last request repeats the conversation so far, so one request is enough to see the results
  // of all earlier steps. With no request the list is empty.
  auto req = fake.LastRequest();
  if (!req) return out;
  for (const auto& m : req->json["messages"]) {
    if (m["role"] == "tool" && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
  }
  return out;
}

TEST(ServerTerminals, TheModelRunsACommandAndClientsUseThePanel) {
  TerminalServer ts;
  ASSERT_EQ(ts.Post("/api/approval-mode", {{"mode", "yolo"}}).status, 200);
  // The replies are queued before the message is sent, one per model step: two tool calls, then a
  // text that ends the turn.
  ts.fake.Enqueue(Reply::Stream({chunk::ToolCall(0, "c1", "terminal_tabs", R"({"action":"open"})"),
                                 chunk::Finish("tool_calls")}));
  // The shell drops the empty quotes. The typed line shows h''i-there, so finding hi-there proves
  // that the command ran and was not just echoed.
  ts.fake.Enqueue(Reply::Stream(
      {chunk::ToolCall(0, "c2", "terminal_command", R"({"command":"echo h''i-there","wait_ms":1500})"),
       chunk::Finish("tool_calls")}));
  ts.fake.Enqueue(Reply::Text("done"));
  Answer sent = ts.Post("/api/send", {{"text", "run echo"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string chat = sent.Json().value("chat", "");
  ts.WaitIdle(chat);

  auto results = ToolResults(ts.fake);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[1].find("hi-there"), std::string::npos) << results[1];
  // The result may have text ahead of its JSON, so parsing starts at the first brace.
  auto read = corvel::core::Parse(results[1].substr(results[1].find('{')));
  ASSERT_TRUE(read.has_value()) << results[1];
  const std::string session = (*read)["session_id"];
  // The exit code stays null while the shell lives; the other test sees 7 once its shell has
  // exited.
  EXPECT_TRUE((*read)["exit_code"].is_null());

  // The tab list: the fixed tabs, then the terminal.
  Json tabs = ts.Get("/api/chats/" + chat + "/panel").Json()["tabs"];
  ASSERT_EQ(tabs.size(), 3u) << tabs.dump();
  EXPECT_EQ(tabs[0]["key"], "todo");
  EXPECT_EQ(tabs[1]["key"], "changes");
  // The session id given to the model also names the tab, so clients and model reach the same
  // shell.
  const std::string key = "terminal-" + session;
  EXPECT_EQ(tabs[2], (Json{{"key", key}, {"kind", "terminal"}, {"title", "Terminal"}}));

  // Input, the offset poll and the plain text.
  EXPECT_EQ(ts.Post("/api/chats/" + chat + "/panel/" + key + "/input", {{"action", "line"}, {"text", "echo panel$((6*7))"}})
                .status,
            200);
  // The typed line holds panel$((6*7)); only the shell's output holds panel42.
  EXPECT_NE(ts.PollFor(chat, key, "panel42").find("panel42"), std::string::npos);
  // The key that -api-key-env named is the server's alone: its shells never
  // see it.
  ts.Post("/api/chats/" + chat + "/panel/" + key + "/input",
          {{"action", "line"}, {"text", "echo \"key<${CORVEL_TEST_KEY:-none}>end\""}});
  // In the echoed input a quote follows >end, so waiting for >end with the line break right after
  // it matches only the command's output.
  const std::string echoed = ts.PollFor(chat, key, ">end\r\n");
  EXPECT_NE(echoed.find("key<none>"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("sk-test"), std::string::npos) << echoed;
  // PollFor asks with raw=1; this reply to raw=true is expected to hold the text with no escape
  // character in it.
  Json plain = ts.Get("/api/chats/" + chat + "/panel/" + key + "?raw=true").Json();
  EXPECT_EQ(plain["exited"], false);
  EXPECT_NE(plain["output"].get<std::string>().find("panel42"), std::string::npos);
  EXPECT_EQ(plain["output"].get<std::string>().find('\x1b'), std::string::npos);

  // Resize limits reach the shell.
  const std::string input = "/api/chats/" + chat + "/panel/" + key + "/input";
  // One column too few and one row too many are refused, and both extremes are accepted. The last
  // size, 120x40, must stay last because the stty and picture checks below rely on it.
  for (auto [w, h, status] : {std::tuple{19, 30, 400}, {100, 151, 400}, {20, 5, 200}, {400, 150, 200}, {120, 40, 200}}) {
    Answer a = ts.Post(input, {{"action", "resize"}, {"width", w}, {"height", h}});
    EXPECT_EQ(a.status, status) << w << "x" << h << " " << a.body;
    if (status == 400) {
      EXPECT_EQ(a.Json()["error"], "Terminal size must be 20..400 columns and 5..150 rows");
    }
  }
  // stty prints rows before columns, so width 120 and height 40 read as "40 120".
  ts.Post(input, {{"action", "line"}, {"text", "stty size"}});
  EXPECT_NE(ts.PollFor(chat, key, "40 120").find("40 120"), std::string::npos);
  Answer bad = ts.Post(input, {{"action", "dance"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.Json()["error"], "Unknown terminal input");
  EXPECT_EQ(ts.Post(input, {{"action", "key"}, {"text", "Nope"}}).Json()["error"], "Unsupported terminal key: Nope");

  // The picture is a PNG of 7 x 14 pixels a cell.
  Answer png = ts.Get("/api/chats/" + chat + "/panel/" + key + "/screen");
  EXPECT_EQ(png.status, 200);
  EXPECT_NE(png.headers.find("Content-Type: image/png"), std::string::npos);
  // The PNG header keeps its width in bytes 16 to 19 and its height in 20 to 23, so shorter data
  // would be read past its end.
  ASSERT_GT(png.body.size(), 24u);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  // Each byte goes through uint8_t because a signed char of 0x80 or more would spread its sign
  // over the higher bits. Width 840 is stored as 00 00 03 48: 3 * 256 + 72.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png.body[at])) << 24) | (std::uint32_t(std::uint8_t(png.body[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png.body[at + 2])) << 8) | std::uint8_t(png.body[at + 3]);
  };
  EXPECT_EQ(be32(16), 120u * 7);
  EXPECT_EQ(be32(20), 40u * 14);

  // Refusals: the guard, unknown chats and tabs.
  EXPECT_EQ(ts.s.Curl("GET", "/api/chats/" + chat + "/panel").status, 401);
  EXPECT_EQ(ts.s.Curl("POST", input, R"({"action":"line","text":"x"})").status, 401);
  EXPECT_EQ(ts.Get("/api/chats/nope/panel").Json()["error"], "Chat not found");
  EXPECT_EQ(ts.Get("/api/chats/" + chat + "/panel/todo").Json()["error"], "Tab closed");
  // A number with no tool call behind it and a suffix that is no number get the same error; tool-1
  // exists from the model's turn.
  EXPECT_EQ(ts.Get("/api/chats/" + chat + "/panel/tool-4").Json()["error"], "Tool not found");
  EXPECT_EQ(ts.Get("/api/chats/" + chat + "/panel/tool-x").Json()["error"], "Tool not found");
  EXPECT_EQ(ts.Get("/api/chats/" + chat + "/panel/tool-1").Json()["kind"], "tool");
  EXPECT_EQ(ts.Get("/api/chats/" + chat + "/panel/terminal-zzz/screen").status, 404);

  // Open and close through the panel route.
  Answer opened = ts.Post("/api/chats/" + chat + "/panel", {{"Action", "open"}, {"Kind", "terminal"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(ts.Get("/api/chats/" + chat + "/panel").Json()["tabs"].size(), 4u);
  Answer closed = ts.Post("/api/chats/" + chat + "/panel", {{"Action", "close"}, {"Key", key}});
  EXPECT_EQ(closed.Json(), (Json{{"result", ""}}));
  Json after = ts.Get("/api/chats/" + chat + "/panel").Json()["tabs"];
  // Two fixed tabs plus the second terminal, which has moved up to index 2.
  ASSERT_EQ(after.size(), 3u);
  EXPECT_NE(after[2]["key"], key);
  EXPECT_EQ(ts.Get("/api/chats/" + chat + "/panel/" + key + "?raw=1").Json()["error"], "Tab closed");
  // Closing a key that is not open answers just like a real close.
  EXPECT_EQ(ts.Post("/api/chats/" + chat + "/panel", {{"Action", "close"}, {"Key", "terminal-none"}}).Json(),
            (Json{{"result", ""}}));
  EXPECT_EQ(ts.Post("/api/chats/" + chat + "/panel", {{"Action", "open"}, {"Kind", "todo"}}).Json()["error"],
            "Choose browser or terminal");
}

// Whether a process running exactly `command` (arguments split by NUL)
// descends from `ancestor` and is its terminal's foreground job: its
// process group is the one the terminal gives its input to.
bool ForegroundJob(pid_t ancestor, const std::string& command) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Only all-digit names in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(entry.path() / "cmdline") != command) continue;
    // After the command's name in parentheses: state, parent, group,
    // session, terminal, terminal's foreground group.
    auto stat = [](const std::filesystem::path& p) {
      std::string text = ReadFile(p / "stat");
      // A command name may itself contain spaces or parentheses, so fields are counted from the
      // last closing one. "1234 (sleep) S 1200 1234 1200 34816 1234" gives parent 1200, group 1234
      // and foreground 1234. Empty text leaves all the numbers at 0.
      std::istringstream in(text.substr(text.rfind(')') + 1));
      std::string state;
      long parent = 0, group = 0, session = 0, tty = 0, foreground = 0;
      in >> state >> parent >> group >> session >> tty >> foreground;
      return std::tuple{parent, group, foreground};
    };
    auto [parent, group, foreground] = stat(entry.path());
    if (group != foreground) continue;
    // Climbs from parent to parent, since shells may stand between the job and the ancestor. It
    // stops at process 1, or at 0 when a stat could not be parsed.
    for (long p = parent; p > 1; p = std::get<0>(stat("/proc/" + std::to_string(p)))) {
      if (p == ancestor) return true;
    }
  }
  return false;
}

// Ten tool calls, c0 to c9, run one per model step, so r[n] below is the result of call cn.
TEST(ServerTerminals, KeysReadsAndAnExitedShell) {
  TerminalServer ts;
  ASSERT_EQ(ts.Post("/api/approval-mode", {{"mode", "yolo"}}).status, 200);
  auto call = [](const char* id, const char* name, const char* args) {
    return Reply::Stream({chunk::ToolCall(0, id, name, args), chunk::Finish("tool_calls")});
  };
  // The model's next step waits for what a person would wait for: the
  // shell's prompt before the command, the command running in front before
  // Ctrl+C.
  std::promise<std::string> chatKnown;
  // The holds need the chat id, which is known only once the send has returned. They block in
  // chat.get() until the test sets it.
  std::shared_future<std::string> chat = chatKnown.get_future().share();
  // Gives up on a stop request or after 20 s, and records a failure either way. The deadline is
  // checked only between calls of seen, so a slow PollFor can overrun it.
  auto until = [](const std::stop_token& stop, const std::function<bool()>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      if (seen()) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the terminal never got there";
    return false;
  };
  Reply command = call("c2", "terminal_command", R"({"command":"sleep 1017"})");
  command.hold = [&](const std::stop_token& stop) {
    const std::string id = chat.get();
    std::string key;
    // One look is enough: c1 has opened the tab before the model is asked for this step. Without a
    // terminal the key stays empty and the hold returns false at once.
    const Json panel = ts.Get("/api/chats/" + id + "/panel").Json();
    for (const Json& tab : panel["tabs"]) {
      if (tab.value("kind", "") == "terminal") key = tab["key"];
    }
    // bash's own prompt, "bash-5.2$ " ("#" for root).
    return !key.empty() && until(stop, [&] { return ts.PollFor(id, key, "bash-").find("bash-") != std::string::npos; });
  };
  Reply interrupt = call("c3", "terminal_keys", R"({"keys":["Ctrl+C"]})");
  interrupt.hold = [&](const std::stop_token& stop) {
    // The length is given because the string holds NULs: 5 + 1 for sleep and 4 + 1 for 1017 make
    // 11. The literal is split because "\01017" would be read as the octal escape \010 followed by
    // 17.
    return until(stop, [&] { return ForegroundJob(ts.s.Pid(), std::string("sleep\0" "1017\0", 11)); });
  };
  ts.fake.Enqueue(call("c0", "terminal_read", R"({})"));
  ts.fake.Enqueue(call("c1", "terminal_tabs", R"({"action":"open"})"));
  ts.fake.Enqueue(std::move(command));
  ts.fake.Enqueue(std::move(interrupt));
  ts.fake.Enqueue(call("c4", "terminal_keys", R"({"keys":["Enter","Bogus"]})"));
  // stopped2 can appear only if bash is reading commands again, so it also shows that Ctrl+C ended
  // the sleep. The exit then leaves a dead shell for c6 to read.
  ts.fake.Enqueue(call("c5", "terminal_command", R"({"command":"echo stopped$((1+1)); exit 7","wait_ms":3000})"));
  // A full minute's wait would outlast the roughly 20 s that WaitIdle sleeps, so reading an exited
  // shell has to return sooner.
  ts.fake.Enqueue(call("c6", "terminal_read", R"({"wait_ms":60000,"offset":0})"));
  ts.fake.Enqueue(call("c7", "terminal_tabs", R"({"action":"list","foo":1})"));
  // An exited terminal stays listed until it is closed, so the first close succeeds and the second
  // finds nothing.
  ts.fake.Enqueue(call("c8", "terminal_tabs", R"({"action":"close"})"));
  ts.fake.Enqueue(call("c9", "terminal_tabs", R"({"action":"close"})"));
  ts.fake.Enqueue(Reply::Text("done"));
  Answer sent = ts.Post("/api/send", {{"text", "go"}});
  // Set before the assertion, which leaves the test on failure, so that a hold waiting for the id
  // gets a value first.
  chatKnown.set_value(sent.Json().value("chat", ""));
  ASSERT_EQ(sent.status, 200) << sent.body;
  ts.WaitIdle(chat.get());

  auto r = ToolResults(ts.fake);
  ASSERT_EQ(r.size(), 10u);
  EXPECT_NE(r[0].find("Open a terminal with terminal_tabs first"), std::string::npos) << r[0];
  EXPECT_NE(r[4].find("Unsupported terminal key: Bogus"), std::string::npos) << r[4];
  EXPECT_NE(r[5].find("stopped2"), std::string::npos) << r[5];
  EXPECT_NE(r[6].find("\"exit_code\":7"), std::string::npos) << r[6];
  EXPECT_NE(r[7].find("unknown field"), std::string::npos) << r[7];
  EXPECT_NE(r[8].find("Terminal closed."), std::string::npos) << r[8];
  EXPECT_NE(r[9].find("Unknown terminal"), std::string::npos) << r[9];
}

}  // namespace
