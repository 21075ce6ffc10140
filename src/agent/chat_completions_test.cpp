/*
 * Checks the provider side of the engine in two ways. The server-backed tests queue a scripted
 * reply on a local fake model server, run one or more calls through the real HTTP path, then
 * compare the returned message or error, the logged events and the request the server recorded.
 * The other tests call the helpers directly with a hand-built Config, message or JSON value and
 * compare the output. Most expectations are exact, so a change in an error text, a JSON field or
 * the order of events fails here.
 */
#include "agent/chat_completions.h"
#include "agent/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/event_log.h"
#include "kit/fake_model_server.h"

namespace corvel::agent {
namespace {

using core::Json;
using testing::ElementsAre;
using testing::HasSubstr;
namespace chunk = testkit::chunk;
using testkit::EventLog;
using testkit::FakeModelServer;
using testkit::Reply;

Message msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// googletest builds a new fixture for each test, so every test starts with its own server and an
// empty log. Within one test both persist over several calls: events pile up in the log and
// requests in the server's record.
class ChatAgainstServer : public testing::Test {
 protected:
  Config cfg() const {
    Config c;
    c.Provider = "compatible";
    // The base URL ends in a slash here, while the last test appends "/chat/completions" to the
    // bare URL. Joining base and path has to work with the extra slash.
    c.BaseURL = server.BaseURL() + "/";
    c.APIKey = "sk-test";
    c.Model = "test-model";
    return c;
  }
  // Queues the reply before the call, so that it is there when the request arrives. The events go
  // to the shared log, which is not cleared between calls.
  Completion once(Reply reply, bool tools = false) {
    server.Enqueue(std::move(reply));
    return completionOnce(core::Context(), {msg("user", "hi")}, tools, log.Emitter(), cfg());
  }

  FakeModelServer server;
  EventLog log;
};

TEST_F(ChatAgainstServer, AssemblesTextReasoningToolCallsAndUsage) {
  // Call 0 arrives in four fragments: the id joins "call_" and "abc" to "call_abc", the name comes
  // in the first only, and the arguments become valid JSON with the last. Call 1 arrives whole.
  // Fragments are matched by index, and the two reasoning pieces end in one ReasoningContent
  // although they are sent in different forms.
  auto got = once(Reply::Stream({
      chunk::Reasoning("Let me "),
      chunk::Reasoning("look.", "reasoning"),
      chunk::Text("Reading "),
      chunk::Text("now."),
      chunk::ToolCall(0, "call_", "read_file", ""),
      chunk::ToolCall(0, "abc", "", R"({"pa)"),
      chunk::ToolCall(0, "", "", R"(th": "src/ma)"),
      chunk::ToolCall(0, "", "", R"(in.cpp"})"),
      chunk::ToolCall(1, "call_2", "shell", R"({"command":"ls -la"})"),
      chunk::Finish("tool_calls"),
      chunk::Usage(1234, 1000),
  }));
  ASSERT_FALSE(got.err) << got.err->Message();
  const Message& m = got.message;
  EXPECT_EQ(m.Role, "assistant");
  EXPECT_EQ(m.Content, "Reading now.");
  EXPECT_EQ(m.ReasoningContent, "Let me look.");
  EXPECT_EQ(m.Usage, 1234);
  EXPECT_EQ(m.CachedTokens, 1000);
  // The size must be asserted before indexing: reading past the end of the vector would be
  // undefined behaviour instead of a failed test.
  ASSERT_EQ(m.ToolCalls.size(), 2u);
  EXPECT_EQ(m.ToolCalls[0], (ToolCall{"call_abc", "function", {"read_file", R"({"path": "src/main.cpp"})"}}));
  EXPECT_EQ(m.ToolCalls[1], (ToolCall{"call_2", "function", {"shell", R"({"command":"ls -la"})"}}));

  // Text goes out piece by piece as it arrives and is not joined; reasoning pieces cause no
  // "delta".
  EXPECT_THAT(log.Texts("delta"), ElementsAre("Reading ", "now."));
  // One "think" for the whole reasoning; "call" again until the target is known.
  EXPECT_THAT(log.Activities(),
              ElementsAre(Activity{"think", "", ""}, Activity{"call", "read_file", ""},
                          Activity{"call", "read_file", "src/main.cpp"}, Activity{"call", "shell", "ls -la"}));
}

// Pieces "a" and "b" share one "think" event. The text "x" ends that run, so "c" announces
// thinking again: two events for three reasoning pieces.
TEST_F(ChatAgainstServer, ThinkIsSentAgainAfterWriting) {
  auto got = once(Reply::Stream({chunk::Reasoning("a"), chunk::Reasoning("b"), chunk::Text("x"),
                                 chunk::Reasoning("c"), chunk::Finish()}));
  ASSERT_FALSE(got.err);
  EXPECT_THAT(log.Activities(), ElementsAre(Activity{"think", "", ""}, Activity{"think", "", ""}));
}

TEST_F(ChatAgainstServer, UsageOnlyChunkAndCachedTokensAbsence) {
  auto got = once(Reply::Stream({chunk::Usage(77), chunk::Finish()}));
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.message.Usage, 77);
  EXPECT_FALSE(got.message.CachedTokens.has_value());
  // Neither usage nor a finish reason counts as something to show, so an answer made of these
  // alone leaves the log empty.
  EXPECT_TRUE(log.Events().empty());

  // A reported zero must stay distinct from no report: Usage(5, 0) sets CachedTokens to 0, while
  // Usage(77) above leaves it without a value.
  auto zero = once(Reply::Stream({chunk::Usage(5, 0), chunk::Finish()}));
  EXPECT_EQ(zero.message.CachedTokens, 0);
}

TEST_F(ChatAgainstServer, StreamFailures) {
  // The text alone is already 10 bytes over the limit, so the line is too long whatever the JSON
  // around it adds.
  std::string long_line = chunk::Text(std::string(kMaxStreamLine + 10, 'a'));
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // exact, or a prefix ending in ':'
  };
  std::vector<Case> cases;
  // Text that arrived before the error does not rescue the answer; the provider's message becomes
  // the error.
  cases.push_back({"error chunk", Reply::Stream({chunk::Text("a"), chunk::Error("model overloaded")}),
                   "model overloaded"});
  cases.push_back({"error text without a message", Reply::Stream({R"({"error":"upstream timed out"})"}),
                   "upstream timed out"});
  // With no message to quote, the error object's own JSON text is reported. Only an empty object,
  // as in the next case, falls back to a fixed sentence.
  cases.push_back({"error object without a message", Reply::Stream({R"({"error":{"code":502}})"}),
                   R"({"code":502})"});
  cases.push_back({"empty error object", Reply::Stream({R"({"error":{}})"}), "The provider reported an error"});
  // A finish reason is present here, but it is one that marks the answer as cut short, so the call
  // still fails.
  cases.push_back({"length", Reply::Stream({chunk::Finish("length")}),
                   "Response interrupted: model token limit reached"});
  cases.push_back({"content filter", Reply::Stream({chunk::Finish("content_filter")}),
                   "Response stopped by the provider"});
  // Received text is not enough for success: without a finish reason the answer counts as
  // interrupted.
  cases.push_back({"no finish", Reply::Stream({chunk::Text("a")}), "The provider stream was interrupted"});
  cases.push_back({"tool calls without a call", Reply::Stream({chunk::Finish("tool_calls")}),
                   "The model ended its answer to call a tool but sent no call; ask it again"});
  // One above kMaxToolIndex, so the index itself is refused. The next case does the same below
  // zero.
  cases.push_back({"index 33", Reply::Stream({chunk::ToolCall(33, "a", "b", "{}"), chunk::Finish()}),
                   "Invalid tool index"});
  cases.push_back({"index -1", Reply::Stream({chunk::ToolCall(-1, "a", "b", "{}"), chunk::Finish()}),
                   "Invalid tool index"});
  // 32 is a valid index; here it only lacks the calls before it.
  cases.push_back({"index 32", Reply::Stream({chunk::ToolCall(32, "a", "b", "{}"), chunk::Finish()}),
                   "Incomplete tool call"});
  // Indexes must run from 0 without a gap. Calls 0 and 2 are both complete in themselves, but with
  // 1 absent the answer is rejected.
  cases.push_back({"gap", Reply::Stream({chunk::ToolCall(0, "a", "b", "{}"), chunk::ToolCall(2, "c", "d", "{}"),
                                         chunk::Finish()}),
                   "Incomplete tool call"});
  cases.push_back({"no id", Reply::Stream({chunk::ToolCall(0, "", "b", "{}"), chunk::Finish()}),
                   "Incomplete tool call"});
  // An empty data payload is not skipped like a blank line; it is parsed as JSON and fails.
  cases.push_back({"empty data", Reply::Stream({""}), "Invalid JSON stream:"});
  cases.push_back({"bad json", Reply::Stream({"{nope"}), "Invalid JSON stream:"});
  cases.push_back({"line over 2 MiB", Reply::Stream({long_line, chunk::Finish()}),
                   "The provider sent a stream line longer than 2 MiB"});
  // Taken by non-const reference because each reply is moved into the server. The name and the
  // expected error are separate members and stay readable afterwards.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = once(std::move(c.reply));
    ASSERT_TRUE(got.err);
    // A trailing colon marks a prefix, since the text that follows it in the message is not fixed
    // by this table.
    if (c.error.ends_with(':')) {
      EXPECT_THAT(got.err->Message(), testing::StartsWith(c.error));
    } else {
      EXPECT_EQ(got.err->Message(), c.error);
    }
  }
}

TEST_F(ChatAgainstServer, OtherLinesAreSkippedAndDoneIsOptional) {
  Reply r;
  // The first entry consists of raw lines only: a comment line, which begins with a colon in
  // server-sent events, and an event that has a name and an id but no data. Neither may reach the
  // JSON parser or end the stream.
  r.events = {{"", {}, {}, ": keep-alive\n\nevent: ping\nid: 7\n\n"},
              {chunk::Text("ok"), {}, "message", {}},
              {chunk::Finish(), {}, {}, {}}};
  // The stream ends without "[DONE]". The finish reason alone makes the answer complete.
  r.done = false;
  auto got = once(std::move(r));
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(got.message.Content, "ok");
}

TEST_F(ChatAgainstServer, RequestHeadersAndBody) {
  Config c = cfg();
  // "model" and "stream" collide with fields the request builder sets itself. Its values must win
  // ("test-model" and true below), while "temperature" passes through unchanged.
  c.Parameters = {{"model", "ignored"}, {"stream", false}, {"temperature", 0.2}};
  c.Effort = "high";
  server.Enqueue(Reply::Text("fine"));
  auto got = completion(core::Context(), {msg("system", "be brief"), msg("developer", "todo"), msg("user", "hi")},
                        false, log.Emitter(), c);
  ASSERT_FALSE(got.err) << got.err->Message();
  auto req = server.LastRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->headers.Get("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req->headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(req->headers.Has("Content-Encoding"));
  EXPECT_FALSE(req->headers.Has("X-Title"));
  const Json& b = req->json;
  EXPECT_EQ(b["model"], "test-model");
  EXPECT_EQ(b["stream"], true);
  EXPECT_EQ(b["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(b["temperature"], 0.2);
  EXPECT_EQ(b["reasoning_effort"], "high");
  EXPECT_FALSE(b.contains("tools"));
  // The system message is at index 0, so this is the "developer" one, which goes out with the role
  // "user".
  EXPECT_EQ(b["messages"][1], (Json{{"role", "user"}, {"content", "todo"}}));
}

// The remote address includes the client's port, so equal addresses mean that the second request
// used the first one's connection. That requires the first answer to be read to its end, which is
// what kDrainAfterDone leaves room for.
TEST_F(ChatAgainstServer, SequentialCallsShareOneConnection) {
  for (int i = 0; i < 2; ++i) {
    auto got = once(Reply::Text("answer"));
    ASSERT_FALSE(got.err) << got.err->Message();
  }
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Two empty addresses would also compare equal, so the first must be known to be filled.
  EXPECT_FALSE(requests[0].remote_addr.empty());
  EXPECT_EQ(requests[0].remote_addr, requests[1].remote_addr);
}

// One Config is changed step by step and keeps what earlier blocks set, such as the tool set and
// the routing. Moving a block changes what the later ones check.
TEST(ChatRequestBody, ProviderForms) {
  Message assistant = msg("assistant", "");
  assistant.ReasoningContent = "thought";
  assistant.ReasoningDetails = {Json{{"type", "reasoning.text"}, {"text", "t"}}};
  assistant.Responses = {RawItem(Json{{"type", "message"}})};
  std::vector<Message> history = {msg("user", "hi"), assistant};

  Config c;
  c.Model = "m";
  c.toolSet = {Json{{"type", "function"}, {"function", {{"name", "own_tool"}}}}};

  c.Provider = "openrouter";
  c.Routing = {{"order", {"a"}}};
  // For "openrouter" the effort becomes a "reasoning" object: "none" gives enabled false,
  // "enabled" gives enabled true, and a level such as "low" is passed on as "effort".
  c.Effort = "none";
  Json b = chatRequestBody(history, true, c);
  EXPECT_EQ(b["reasoning"], (Json{{"enabled", false}}));
  EXPECT_EQ(b["provider"], c.Routing);
  EXPECT_EQ(b["parallel_tool_calls"], true);
  EXPECT_EQ(b["tools"][0]["function"]["name"], "own_tool");
  // The same message carries both kinds of reasoning. "openrouter" gets the details and "vllm"
  // further down gets the plain text, never both.
  EXPECT_TRUE(b["messages"][1].contains("reasoning_details"));
  EXPECT_FALSE(b["messages"][1].contains("reasoning_content"));
  c.Effort = "enabled";
  EXPECT_EQ(chatRequestBody(history, true, c)["reasoning"], (Json{{"enabled", true}}));
  c.Effort = "low";
  EXPECT_EQ(chatRequestBody(history, true, c)["reasoning"], (Json{{"effort", "low"}}));

  c.Provider = "vllm";
  // Routing is filled but belongs to another provider, so no "provider" field may appear.
  c.Routing = {{"ignored", true}};
  c.ReasoningMode = "template";
  // In template mode the effort joins the caller's own chat_template_kwargs instead of replacing
  // them: "custom" survives beside the added keys. "medium" adds enable_thinking and
  // reasoning_effort; "none" adds only enable_thinking, set to false.
  c.Parameters = {{"chat_template_kwargs", {{"custom", 1}}}};
  c.Effort = "medium";
  b = chatRequestBody(history, false, c);
  EXPECT_FALSE(b.contains("provider"));
  EXPECT_FALSE(b.contains("tools"));
  EXPECT_FALSE(b.contains("reasoning_effort"));
  EXPECT_EQ(b["chat_template_kwargs"],
            (Json{{"custom", 1}, {"enable_thinking", true}, {"reasoning_effort", "medium"}}));
  EXPECT_TRUE(b["messages"][1].contains("reasoning_content"));
  EXPECT_FALSE(b["messages"][1].contains("reasoning_details"));
  c.Effort = "none";
  EXPECT_EQ(chatRequestBody(history, false, c)["chat_template_kwargs"],
            (Json{{"custom", 1}, {"enable_thinking", false}}));

  c.Provider = "compatible";
  // Parameters may be null, not just an object.
  c.Parameters = nullptr;
  // With no tools in the Config, asking for tools must still yield an array.
  c.toolSet.clear();
  b = chatRequestBody(history, true, c);
  EXPECT_FALSE(b.contains("parallel_tool_calls"));
  EXPECT_TRUE(b["tools"].is_array());
}

TEST(WireMessage, Forms) {
  Message tool = msg("tool", "output");
  tool.ToolCallID = "call_1";
  // The image on the tool message is absent from the expected form, which carries the text output
  // only.
  tool.Images = {{"image/png", "AAA="}};
  Message assistant = msg("assistant", "");
  assistant.ToolCalls = {ToolCall{"c1", "function", {"read_file", "{}"}}};
  Message pictured = msg("user", "look");
  pictured.Images = {{"image/jpeg", "QUJD"}};
  // With no text, the content array holds the image alone, without an empty text part. A message
  // with neither keeps a plain empty string.
  Message only_picture = msg("user", "");
  only_picture.Images = {{"image/png", "AAA="}};

  struct Case {
    Message in;
    Json out;
  };
  const std::vector<Case> cases = {
      {tool, {{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "output"}}},
      {assistant,
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}}}}}},
      {msg("system", "sys"), {{"role", "system"}, {"content", "sys"}}},
      {msg("developer", "dev"), {{"role", "user"}, {"content", "dev"}}},
      {msg("user", ""), {{"role", "user"}, {"content", ""}}},
      {pictured,
       {{"role", "user"},
        {"content",
         {{{"type", "text"}, {"text", "look"}},
          {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,QUJD"}}}}}}}},
      {only_picture,
       {{"role", "user"},
        {"content", {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAA="}}}}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(wireMessage(c.in), c.out) << c.out.dump();
}

// A target is reported only once its string value is closed and decodes, with JSON escapes undone.
// Arguments that are still arriving thus give an empty target first, never half a path.
TEST(ToolTarget, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"path": "a/b.txt", "content": "x"})", "a/b.txt"},
      {R"({"file_path":"C:\\dir\\f.go"})", R"(C:\dir\f.go)"},
      {R"({"command": "echo \"hi\"\n"})", "echo \"hi\"\n"},
      {R"({"query":"q", "path":"p"})", "q"},
      {R"({"url": "https://ex)", ""},  // value not complete yet
      {R"({"content": "x"})", ""},
      {R"({"pattern": "\uZZZZ"})", ""},  // the value does not decode
      {"", ""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(toolTarget(args), want) << args;
}

// Pieces belong together when they share an index or, lacking one, an id. "Hel" and "lo" become
// "Hello", and "AB" and "CD" become "ABCD", but "format" is replaced: "y", not "xy". A null
// signature adds no field, and the non-string summary 5 is stored as an empty string.
TEST(MergeReasoningDetail, JoinsByIndexOrIdAndAppendsText) {
  std::vector<Json> list;
  mergeReasoningDetail(list, {{"index", 0}, {"type", "reasoning.text"}, {"text", "Hel"}});
  mergeReasoningDetail(list, {{"index", 0}, {"text", "lo"}, {"signature", nullptr}});
  mergeReasoningDetail(list, {{"id", "enc"}, {"data", "AB"}, {"format", "x"}});
  mergeReasoningDetail(list, {{"id", "enc"}, {"data", "CD"}, {"format", "y"}});
  mergeReasoningDetail(list, {{"index", 1}, {"summary", 5}});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Json{{"index", 0}, {"type", "reasoning.text"}, {"text", "Hello"}}));
  EXPECT_EQ(list[1], (Json{{"id", "enc"}, {"data", "ABCD"}, {"format", "y"}}));
  EXPECT_EQ(list[2], (Json{{"index", 1}, {"summary", ""}}));
}

// Matching ignores letter case. The window is taken only where the text states it as the context
// length: "210000 tokens > 200000 maximum" is an overflow but leaves the window at 0.
TEST(ContextOverflow, Table) {
  struct Case {
    std::string text;
    bool overflow;
    long long window;
  };
  const std::vector<Case> cases = {
      {"This model's MAXIMUM Context Length is 131072 tokens. However…", true, 131072},
      {"error: context_length_exceeded", true, 0},
      {"Input exceeds the Context Window of this model", true, 0},
      {"prompt is too long: 210000 tokens > 200000 maximum", true, 0},
      {"Too many tokens in request", true, 0},
      {"HTTP 400 · bad request", false, 0},
  };
  for (const auto& c : cases) {
    core::Error e(c.text);
    Overflow o = contextOverflow(&e);
    EXPECT_EQ(o.overflow, c.overflow) << c.text;
    EXPECT_EQ(o.window, c.window) << c.text;
  }
  // A null error is valid input and means no overflow, so callers can pass the result of a
  // successful call.
  EXPECT_FALSE(contextOverflow(nullptr).overflow);
}

TEST(Headers, ProviderTable) {
  Config c;
  c.ContextKey = "chat-1|v2";
  c.AccountID = "acct";
  c.Residency = "us";
  c.Provider = "openai";
  net::ClientRequest post;
  setHeaders(post, "tok", "POST", true, c);
  EXPECT_EQ(post.headers.Get("content-encoding"), "zstd");
  EXPECT_EQ(post.headers.Get("authorization"), "Bearer tok");
  EXPECT_EQ(post.headers.Get("originator"), "corvel");
  EXPECT_EQ(post.headers.Get("user-agent"), "corvel/1.0.0");
  EXPECT_EQ(post.headers.Get("ChatGPT-Account-Id"), "acct");
  EXPECT_EQ(post.headers.Get("x-openai-internal-codex-residency"), "us");
  EXPECT_EQ(post.headers.Get("session_id"), sessionID(c));
  EXPECT_EQ(post.headers.Get("accept"), "text/event-stream");

  net::ClientRequest get;
  // An empty token leaves out the Authorization header rather than sending a bare "Bearer". A GET
  // does not ask for an event stream.
  setHeaders(get, "", "GET", false, c);
  EXPECT_FALSE(get.headers.Has("Accept"));
  EXPECT_FALSE(get.headers.Has("Authorization"));

  // The account, residency and context key are still set, so it is the provider name alone that
  // removes the "openai" headers.
  c.Provider = "openrouter";
  net::ClientRequest routed;
  setHeaders(routed, "k", "POST", false, c);
  EXPECT_EQ(routed.headers.Get("X-Title"), "corvel");
  EXPECT_FALSE(routed.headers.Has("originator"));
  EXPECT_FALSE(routed.headers.Has("session_id"));
}

TEST(Identities, CacheKeyAndSessionIDFromContextKey) {
  Config c;
  EXPECT_EQ(promptCacheKey(c), "");
  EXPECT_EQ(sessionID(c), "");
  c.ContextKey = "chat-1|v2";
  // SHA-256("chat-1|v2") begins with these 16 bytes.
  const std::string key = promptCacheKey(c);
  // 7 is the length of "corvel-"; the 32 hex digits stand for 16 bytes.
  ASSERT_EQ(key.size(), 7u + 32u);
  EXPECT_TRUE(key.starts_with("corvel-"));
  const std::string id = sessionID(c);
  // The fixed 4 is the UUID version digit, and 8, 9, a or b are the digits possible when the two
  // variant bits are 10.
  EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // The same digest underlies both, apart from the version and variant bits.
  std::string plain = id;
  std::erase(plain, '-');
  // Without dashes the version digit is at position 12 and the variant digit at 16. Digits 0 to 11
  // and 20 to 31 are therefore untouched and must equal the key's, shifted by the 7 characters of
  // its prefix.
  EXPECT_EQ(plain.substr(0, 12), key.substr(7, 12));
  EXPECT_EQ(plain.substr(20), key.substr(7 + 20));
  Config other = c;
  other.ContextKey = "chat-1|v3";
  EXPECT_NE(sessionID(other), id);
  // The id depends on the key alone, so asking again gives the same one.
  EXPECT_EQ(sessionID(c), id);
}

TEST(EncodeBody, CompressesOnlyChatGPTBodiesAbove4096Bytes) {
  // The body is a JSON string of 'a's, so 4096 asks for 4094 letters plus the quotes. The size
  // must be at least 2, or the unsigned subtraction wraps around.
  auto bodyOf = [](std::size_t size) { return Json(std::string(size - 2, 'a')); };  // quotes add 2
  const Json b4096 = bodyOf(4096), b4097 = bodyOf(4097), b10000 = bodyOf(10000);
  auto exact = encodeBody(&b4096, "openai");
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->compressed);
  EXPECT_EQ(exact->bytes.size(), 4096u);
  auto over = encodeBody(&b4097, "openai");
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->compressed);
  EXPECT_EQ(testkit::ZstdDecode(over->bytes), core::Marshal(b4097));
  // Size alone does not trigger compression: the provider must be "openai" as well.
  EXPECT_FALSE(encodeBody(&b10000, "compatible")->compressed);
  EXPECT_EQ(encodeBody(nullptr, "openai")->bytes, "");
}

// The pictures of a history: a large one, and one whose data and type hold
// characters a JSON string escapes.
std::vector<Message> PicturedHistory() {
  Message first = msg("user", "look");
  // The first image has 3 << 20 = 3145728 letters plus "==". The second has quotes, a backslash, a
  // line break and <&> in its data or type, so splicing it in must escape exactly as the JSON
  // writer does.
  first.Images = {{"image/png", std::string(3 << 20, 'A') + "=="}, {"image/\"odd\"<>", "ab\"c\\\n<&>"}};
  Message again = msg("user", "again");
  again.Images = {{"image/jpeg", "QUJD"}};
  return {msg("system", "be brief"), first, msg("assistant", "seen"), again};
}

TEST_F(ChatAgainstServer, ImagesGoOutFromTheMessagesByteForByteAsTheJSONHasThem) {
  const auto history = PicturedHistory();
  server.Enqueue(Reply::Text("fine"));
  auto got = completionOnce(core::Context(), history, false, log.Emitter(), cfg());
  ASSERT_FALSE(got.err) << got.err->Message();
  auto req = server.LastRequest();
  ASSERT_TRUE(req);
  // The expected body is built without an ImageSplice and so has the images inside its JSON.
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes; only the first 300 bytes
  // are shown.
  EXPECT_TRUE(req->raw_body == core::Marshal(chatRequestBody(history, false, cfg()))) << req->raw_body.substr(0, 300);
}

TEST(ImageSplice, EncodesAsTheJSONWouldCompressedOrNot) {
  const auto history = PicturedHistory();
  Config c;
  c.Model = "m";
  const std::string whole = core::Marshal(chatRequestBody(history, false, c));
  for (const char* provider : {"compatible", "openai"}) {
    SCOPED_TRACE(provider);
    ImageSplice images;
    // The splice stores pointers to the images, so `history` has to live until the pieces have
    // been read.
    auto encoded = images.Encode(chatRequestBody(history, false, c, &images), provider);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    std::string sent;
    // When pieces are set they are the body and `bytes` is not used, so the test has to read
    // whichever form it was given.
    if (encoded->pieces) {
      for (auto piece : encoded->pieces->pieces) sent += piece;
    } else {
      sent = encoded->bytes;
    }
    EXPECT_EQ(encoded->compressed, std::string_view(provider) == "openai");
    // A failed decode turns into an empty string, which then fails the comparison below.
    if (encoded->compressed) sent = testkit::ZstdDecode(sent).value_or("");
    EXPECT_TRUE(sent == whole) << sent.substr(0, 300);
  }
  // A mark the text lost fails the encoding instead of sending it.
  ImageSplice images;
  const core::ImagePart img{"image/png", "AAAA"};
  (void)images.Mark(img);
  // The image was marked, but this JSON does not contain its mark.
  EXPECT_FALSE(images.Encode(Json{{"x", "y"}}, "compatible"));
}

TEST(FakeServer, DecodesZstdRequestBodies) {
  FakeModelServer server;
  net::ClientRequest req;
  req.method = "POST";
  req.url = server.BaseURL() + "/chat/completions";
  Json body = {{"model", "m"}, {"messages", Json::array({{{"role", "user"}, {"content", std::string(5000, 'z')}}})}};
  // net::Do works below the provider layer, so the test compresses the body and sets
  // Content-Encoding itself; the two must agree for the server to decode it.
  req.body = compressBody(core::Marshal(body));
  req.headers.Set("Content-Encoding", "zstd");
  req.headers.Set("Content-Type", "application/json");
  auto got = net::Do(req);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  auto rec = server.LastRequest();
  ASSERT_TRUE(rec);
  // 5000 equal letters shrink to far below 1000 bytes. The small raw body shows that it travelled
  // compressed, while `json` holds the decoded value.
  EXPECT_LT(rec->raw_body.size(), 1000u);
  EXPECT_EQ(rec->json, body);
}

}  // namespace
}  // namespace corvel::agent
