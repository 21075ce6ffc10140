// The Responses client against the fake backend: the request it sends, the
// event stream it reads, raw items going back unchanged, and the backend's
// own compaction.
#include "agent/responses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/app.h"
#include "agent/chat_completions.h"
#include "agent/compaction.h"
#include "agent/completion.h"
#include "agent/loop_seams.h"
#include "agent/provider.h"
#include "kit/chatgpt_account.h"
#include "kit/event_log.h"
#include "kit/fake_model_server.h"
#include "kit/temp_dir.h"

namespace corvel::agent {
namespace {

using core::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeModelServer;
using testkit::Reply;
namespace ev = testkit::responses;

// Gives the parsed values, so a comparison ignores spacing and key order. Tests that care about
// the exact bytes look at Text() or the request body instead.
Json valuesOf(const std::vector<RawItem>& items) {
  Json out = Json::array();
  for (const RawItem& item : items) out.push_back(item.Value());
  return out;
}

// A history as a saved chat holds it, read back from its file text.
std::vector<Message> savedAndReloaded(const std::vector<Message>& history) {
  // The history passes through real text and a fresh parse, so anything that lives only in memory,
  // such as an item's original bytes, survives only if it was written out.
  const std::string file = core::Marshal(core::OrderedJson(history));
  std::vector<Message> back;
  EXPECT_TRUE(DecodeJSON(core::Parse(file).value(), back)) << file;
  return back;
}

// Points a Config at a fake server and records the emitted events. GoogleTest builds a new fixture
// for every test, so queued replies and changes to cfg do not reach the next one; within a test,
// however, `log` keeps adding up over several calls.
class ResponsesTest : public ::testing::Test {
 protected:
  ResponsesTest() {
    cfg.Provider = "openai";
    cfg.APIKey = "access-1";
    cfg.AccountID = "acct-1";
    cfg.BackendBase = server.ChatGPTRoot() + "/codex";
    cfg.Model = "gpt-5";
    cfg.Workspace = ws.path();
    cfg.ContextKey = "chat-1";
  }
  Completion once(const std::vector<Message>& history, bool tools = true) {
    // Calls the single attempt directly, outside the retries of completion(), so a failure test
    // sees the error of its one queued reply.
    return responsesCompletion(ctx, history, tools, log.Emitter(), cfg);
  }

  FakeModelServer server;
  testkit::TempDir ws;
  Config cfg;
  core::Context ctx;
  testkit::EventLog log;
  const std::vector<Message> hi = {Message{.Role = "system", .Content = "SYSTEM TEXT"},
                                   Message{.Role = "user", .Content = "hi"}};
};

// Runs one answer from start to end. The stream goes from thinking to text and back to thinking,
// and the request is then checked member by member.
TEST_F(ResponsesTest, StreamsTextAndSendsTheRequestForm) {
  const Json reasoning = ev::ReasoningItem("enc");
  const Json message = ev::MessageItem("Hello");
  server.Enqueue(Reply::Responses({ev::ItemAdded(reasoning), ev::ReasoningDelta("thinking"), ev::ItemAdded(message),
                                   ev::TextDelta("Hel"), ev::TextDelta("lo"), ev::ReasoningDelta("more"),
                                   ev::ItemDone(message), ev::Completed(Json::array({reasoning, message}), 42, 7)}),
                 FakeModelServer::kResponsesPath);
  // "model" and "store" clash on purpose with values the client sets itself, while "temperature"
  // does not. The first two must lose and the third must get through.
  cfg.Parameters = {{"temperature", 0.3}, {"model", "other"}, {"store", true}};
  cfg.Effort = "high";
  cfg.ServiceTier = "priority";

  // Goes through completion() rather than once(), so the way from the provider name to this client
  // is covered too.
  Completion c = completion(ctx, hi, true, log.Emitter(), cfg);
  ASSERT_FALSE(c.err) << c.err->Message();
  EXPECT_EQ(c.message.Content, "Hello");
  // Reasoning deltas only drive the activity display; their text is not kept in the message.
  EXPECT_TRUE(c.message.ReasoningContent.empty());
  EXPECT_EQ(c.message.Usage, 42);
  EXPECT_EQ(c.message.CachedTokens, 7);
  EXPECT_EQ(valuesOf(c.message.Responses), Json::array({reasoning, message}));
  EXPECT_EQ(log.Texts("delta"), (std::vector<std::string>{"Hel", "lo"}));
  // "think" again after the text, never twice in a row.
  EXPECT_EQ(log.Kinds(), (std::vector<std::string>{"activity", "delta", "delta", "activity"}));
  EXPECT_EQ(log.Activities(), (std::vector<Activity>{{"think", "", ""}, {"think", "", ""}}));

  auto req = server.LastRequest(FakeModelServer::kResponsesPath);
  ASSERT_TRUE(req);
  const Json& body = req->json;
  EXPECT_EQ(body["model"], "gpt-5");
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["instructions"], "SYSTEM TEXT");
  // The system message is absent here, because its text has moved to "instructions". A message
  // without images has a plain string as its content.
  EXPECT_EQ(body["input"], Json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(body["include"], Json::array({"reasoning.encrypted_content"}));
  EXPECT_EQ(body["reasoning"], Json({{"effort", "high"}}));
  EXPECT_EQ(body["service_tier"], "priority");
  EXPECT_EQ(body["parallel_tool_calls"], true);
  EXPECT_EQ(body["prompt_cache_key"], promptCacheKey(cfg));
  EXPECT_FALSE(body["tools"].empty());
  EXPECT_EQ(req->headers.Get("Authorization"), "Bearer access-1");
  EXPECT_EQ(req->headers.Get("ChatGPT-Account-Id"), "acct-1");
  EXPECT_EQ(req->headers.Get("Accept"), "text/event-stream");

  // "enabled" sends no reasoning; without tools there is no tool list.
  cfg.Effort = "enabled";
  server.Enqueue(ev::Text("ok"), FakeModelServer::kResponsesPath);
  ASSERT_FALSE(once(hi, false).err);
  auto plain = server.LastRequest(FakeModelServer::kResponsesPath);
  EXPECT_FALSE(plain->json.contains("reasoning"));
  EXPECT_FALSE(plain->json.contains("tools"));
  EXPECT_FALSE(plain->json.contains("parallel_tool_calls"));
}

// Compares the two ways an image gets into a body: marks filled in during encoding, which the
// client uses, and data URLs written straight into the JSON, which responsesRequestBody does
// without a splice.
TEST_F(ResponsesTest, ImagesGoOutFromTheMessagesByteForByteAsTheJSONHasThem) {
  std::vector<Message> history = hi;
  history.push_back(Message{.Role = "user", .Content = "look"});
  // The first image is 1 MiB of data. The second has quotes, a backslash and angle brackets in its
  // type and data, so it matches only if the spliced text is escaped just as the JSON writer does
  // it.
  history.back().Images = {{"image/png", std::string(1 << 20, 'B')}, {"image/\"x\"", "q\"\\<>"}};
  server.Enqueue(ev::Text("ok"), FakeModelServer::kResponsesPath);
  Completion c = once(history);
  ASSERT_FALSE(c.err) << c.err->Message();
  auto req = server.LastRequest(FakeModelServer::kResponsesPath);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.Get("Content-Encoding"), "zstd");
  // A plain comparison with a short excerpt is used because a failing EXPECT_EQ would print both
  // bodies, each over a megabyte long.
  EXPECT_TRUE(req->body == responsesRequestBody(history, true, cfg)) << req->body.substr(0, 300);
}

// Each row sends one item as added and then as done. The activity comes from the first event and
// the note from the second.
TEST_F(ResponsesTest, WebSearchesAndLoadedToolsBecomeNotes) {
  struct Case {
    std::string name;
    Json item;
    std::vector<std::string> notes;
    Activity activity;
  };
  auto search = [](Json action) {
    return Json{{"type", "web_search_call"}, {"id", "ws_1"}, {"status", "completed"}, {"action", std::move(action)}};
  };
  // The rows follow the order in which the search text is chosen: a query with its outer spaces
  // trimmed, a list with a number in it that is skipped, then an address. The last two cover
  // loaded tools, where an entry without a name is dropped and an empty list gives no note.
  const std::vector<Case> cases = {
      {"query", search({{"type", "search"}, {"query", "  libvterm resize  "}}),
       {"Searched the web \u00b7 libvterm resize"}, {"call", "web_search", ""}},
      {"queries", search({{"type", "search"}, {"queries", Json::array({"a b", 5, "c"})}}),
       {"Searched the web \u00b7 a b \u00b7 c"}, {"call", "web_search", ""}},
      {"address", search({{"type", "open_page"}, {"url", "https://example.test/x"}}),
       {"Searched the web \u00b7 https://example.test/x"}, {"call", "web_search", ""}},
      {"loaded tools",
       Json{{"type", "tool_search_output"}, {"id", "ts_1"},
            {"tools", Json::array({{{"name", "terminal_read"}}, "browser_navigate", {{"type", "x"}}})}},
       {"Loaded tools \u00b7 terminal_read, browser_navigate"}, {}},
      {"nothing loaded", Json{{"type", "tool_search_output"}, {"id", "ts_2"}, {"tools", Json::array()}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A log of its own for each row, because the fixture's log would still hold the notes of the
    // rows before.
    testkit::EventLog events;
    const Json message = ev::MessageItem("ok");
    server.Enqueue(Reply::Responses({ev::ItemAdded(c.item), ev::ItemDone(c.item), ev::ItemAdded(message),
                                     ev::TextDelta("ok"), ev::ItemDone(message),
                                     ev::Completed(Json::array({c.item, message}))}),
                   FakeModelServer::kResponsesPath);
    Completion done = responsesCompletion(ctx, hi, true, events.Emitter(), cfg);
    ASSERT_FALSE(done.err) << done.err->Message();
    EXPECT_EQ(events.Texts("note"), c.notes);
    // Rows with an empty activity state skip this check; a "tool_search_output" item does not
    // announce itself when it is added.
    if (!c.activity.State.empty()) {
      EXPECT_EQ(events.Activities().front(), c.activity);
    }
    EXPECT_EQ(done.message.Content, "ok");
  }
}

// Covers both sources of tool calls: the list in the final event, and the items gathered before it
// when that list is empty.
TEST_F(ResponsesTest, ToolCallsComeFromTheCompletedOutputOrTheFinishedItems) {
  const Json call = ev::FunctionCall("call_1", "read_file", R"({"path":"a.txt","offset":null,"limit":null})");
  Json added = call;
  // A streamed call is announced with empty arguments, which the deltas then fill in.
  added["arguments"] = "";
  // The completed event lists the call.
  server.Enqueue(Reply::Responses({ev::ItemAdded(added), ev::ArgumentsDelta("fc_1", R"({"pa)"),
                                   ev::ArgumentsDelta("fc_1", R"(th":"a.txt")"), ev::ArgumentsDelta("fc_1", ",\"x\""),
                                   ev::ItemDone(call), ev::Completed(Json::array({call}))}),
                 FakeModelServer::kResponsesPath);
  Completion c = once(hi);
  ASSERT_FALSE(c.err) << c.err->Message();
  ASSERT_EQ(c.message.ToolCalls.size(), 1u);
  EXPECT_EQ(c.message.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(c.message.ToolCalls[0].Function.Name, "read_file");
  // The three deltas join to {"path":"a.txt","x", which is not even valid JSON. The expected
  // arguments can therefore only have come from the finished item.
  EXPECT_EQ(c.message.ToolCalls[0].Function.Arguments, call["arguments"]);
  // The first piece, {"pa, yields no target, so nothing new is reported. The second completes the
  // path and shows "a.txt", and the third is passed over because a target is already known.
  EXPECT_EQ(log.Activities(), (std::vector<Activity>{{"call", "read_file", ""}, {"call", "read_file", "a.txt"}}));

  // An empty final list: the items that arrived are used.
  server.Enqueue(Reply::Responses({ev::ItemDone(ev::ReasoningItem("enc")), ev::ItemDone(call),
                                   ev::Completed(Json::array())}),
                 FakeModelServer::kResponsesPath);
  Completion d = once(hi);
  ASSERT_FALSE(d.err) << d.err->Message();
  // Both the reasoning item and the call are kept for sending back, though only the call becomes a
  // ToolCall.
  EXPECT_EQ(d.message.Responses.size(), 2u);
  ASSERT_EQ(d.message.ToolCalls.size(), 1u);
  EXPECT_EQ(d.message.ToolCalls[0].ID, "call_1");
}

// Each row is a whole stream and the exact message it must end in.
TEST_F(ResponsesTest, StreamFailures) {
  const Json reasoning = ev::ReasoningItem("enc");
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string error;  // empty: success
  };
  // Several rows differ from a good stream in one point only. "incomplete status" has the right
  // event type but the wrong status inside, so the type alone must not count as success. The last
  // row ends in text that is not JSON and would fail if it were handled, yet it must succeed.
  const std::vector<Case> cases = {
      {"reasoning only", {ev::ItemDone(reasoning), ev::Completed(Json::array({reasoning}))},
       "The model answered with nothing. Send your message again."},
      {"empty arguments", {ev::Completed(Json::array({ev::FunctionCall("c", "shell", "")}))},
       "Incomplete OpenAI tool call"},
      {"arguments not JSON", {ev::Completed(Json::array({ev::FunctionCall("c", "shell", "{")}))},
       "Incomplete OpenAI tool call"},
      {"no call id", {ev::Completed(Json::array({ev::FunctionCall("", "shell", "{}")}))},
       "Incomplete OpenAI tool call"},
      {"no completed event", {ev::TextDelta("partial")}, "OpenAI stream interrupted before the response completed"},
      {"incomplete status",
       {ev::TextDelta("x"), ev::Event("response.completed", {{"response", {{"status", "in_progress"}}}})},
       "Incomplete OpenAI response"},
      {"failed", {ev::Event("response.failed", {{"response", {{"status", "failed"}, {"error", {{"message", "boom"}}}}}})},
       "OpenAI response interrupted: failed boom"},
      {"error event", {ev::Event("error", {{"error", {{"message", "rate limited"}}}})}, "OpenAI : rate limited"},
      {"bytes after completion are not read",
       {ev::TextDelta("done"), ev::Completed(Json::array({ev::MessageItem("done")})), "not json at all"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(Reply::Responses(c.events), FakeModelServer::kResponsesPath);
    Completion got = once(hi);
    if (c.error.empty()) {
      EXPECT_FALSE(got.err) << got.err->Message();
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->Message(), c.error);
    }
  }
  // A broken event is refused by name.
  server.Enqueue(Reply::Responses({"{broken"}), FakeModelServer::kResponsesPath);
  Completion bad = once(hi);
  ASSERT_TRUE(bad.err);
  // Only the start is checked, since the rest of the message is the JSON parser's own wording.
  EXPECT_THAT(bad.err->Message(), ::testing::StartsWith("Invalid OpenAI event: "));
}

// Plays two rounds: the first answer's items are stored, then sent back with the result of the
// tool call.
TEST_F(ResponsesTest, RawItemsGoBackUnchanged) {
  // These characters are ones that JSON writers differ on escaping: angle brackets, an ampersand,
  // the U+2028 line separator and a slash.
  const Json reasoning = ev::ReasoningItem("gAAAA<&>\u2028/+==");
  const Json call = ev::FunctionCall("call_7", "list_directory", R"({"path":"."})");
  server.Enqueue(Reply::Responses({ev::ItemDone(reasoning), ev::ItemDone(call),
                                   ev::Completed(Json::array({reasoning, call}))}),
                 FakeModelServer::kResponsesPath);
  Completion first = once(hi);
  ASSERT_FALSE(first.err) << first.err->Message();
  Message answer = first.message;
  // This text is in none of the raw items. If the client built an item from Content too, the
  // comparison of the whole input list below would show it.
  answer.Content = "ignored beside the raw items";

  std::vector<Message> history = hi;
  history.push_back(answer);
  history.push_back(Message{.Role = "tool", .Content = "a.txt", .ToolCallID = "call_7"});
  server.Enqueue(ev::Text("Listed."), FakeModelServer::kResponsesPath);
  ASSERT_FALSE(once(history).err);
  auto req = server.LastRequest(FakeModelServer::kResponsesPath);
  ASSERT_TRUE(req);
  // Five stored parts would be too many: the system message is gone, the answer counts as its two
  // raw items, and the user message and tool result add one each, which makes four.
  EXPECT_EQ(req->json["input"], Json::array({{{"role", "user"}, {"content", "hi"}},
                                             reasoning,
                                             call,
                                             {{"type", "function_call_output"}, {"call_id", "call_7"}, {"output", "a.txt"}}}));
  // The items' bytes, as the stream carried them, are in the request.
  EXPECT_THAT(req->body, HasSubstr(core::Marshal(reasoning)));
  EXPECT_THAT(req->body, HasSubstr(core::Marshal(call)));
}

// Items written the backend's way (its key order, \u003c escapes,
// non-ASCII text, 1.50) reach the next request as the same bytes, from the
// final list or from the finished items, before and after a save.
TEST_F(ResponsesTest, ItemsGoBackByteForByteThroughASave) {
  const std::string odd = ev::OddMessageItemText();
  const std::string call = R"({"type":"function_call", "name":"list_directory","call_id":"call_9",)"
                           R"("arguments":"{\"path\":\"\u003c.\u003e\"}","id":"fc_9","n":1.50})";
  // The odd spacing between the items belongs to the list and not to an item, so it is not
  // expected to come back; the request below joins the items with a bare comma.
  const std::string list = "[" + odd + " ,\t " + call + "]";
  struct Case {
    const char* name;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"final list", {ev::ItemDoneText(odd), ev::CompletedText(list)}},
      {"finished items", {ev::ItemDoneText(odd), ev::ItemDoneText(call), ev::CompletedText("[]")}},
  };
  // The items built by the client have their keys in alphabetical order, as its Json type sorts
  // them: "content" before "role", and "call_id" before "output" and "type". The raw items between
  // them keep their own order.
  const std::string sent = R"("input":[{"content":"hi","role":"user"},)" + odd + "," + call +
                           R"(,{"call_id":"call_9","output":"a.txt","type":"function_call_output"}])";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(Reply::Responses(c.events), FakeModelServer::kResponsesPath);
    Completion first = once(hi);
    ASSERT_FALSE(first.err) << first.err->Message();
    ASSERT_EQ(first.message.Responses.size(), 2u);
    EXPECT_EQ(first.message.Responses[0].Text(), odd);
    EXPECT_EQ(first.message.Responses[1].Text(), call);
    ASSERT_EQ(first.message.ToolCalls.size(), 1u);
    EXPECT_EQ(first.message.ToolCalls[0].Function.Arguments, R"({"path":"<.>"})");

    std::vector<Message> history = hi;
    history.push_back(first.message);
    history.push_back(Message{.Role = "tool", .Content = "a.txt", .ToolCallID = "call_9"});
    // The same request is made from the history in memory and from one that went through a save,
    // and both must contain the same bytes.
    for (const auto& h : {history, savedAndReloaded(history)}) {
      server.Enqueue(ev::Text("Listed."), FakeModelServer::kResponsesPath);
      ASSERT_FALSE(once(h).err);
      auto req = server.LastRequest(FakeModelServer::kResponsesPath);
      ASSERT_TRUE(req);
      EXPECT_THAT(req->body, HasSubstr(sent));
      // A matching piece of text does not prove that the body around it is well formed, so the
      // whole body is parsed as well.
      EXPECT_TRUE(core::Parse(req->body)) << req->body;
    }
  }
}

// The compaction answer must keep its items' text just as a streamed answer does, although it
// arrives as one JSON document.
TEST_F(ResponsesTest, RemoteCompactionKeepsTheItemsBytes) {
  const std::string odd = ev::OddMessageItemText();
  // The escapes and the space after the first comma make this item differ from what a JSON writer
  // would give for the same value.
  const std::string user = R"({"role":"user", "type":"message","content":"request \u003cA\u003e"})";
  server.SetDefaultReply(Reply::Status(200, R"({"id":"c", "output" : [)" + user + ",\n" + odd + "]}"),
                         FakeModelServer::kCompactPath);
  const std::vector<Message> older = {Message{.Role = "user", .Content = "request <A>"},
                                      Message{.Role = "assistant", .Content = "answer"}};
  auto got = remoteCompact(ctx, older, "", cfg);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Text(), user);
  EXPECT_EQ((*got)[1].Text(), odd);

  // Compacting again sends the compacted items as they came.
  Message head{.Internal = true, .Role = "assistant"};
  // The message is internal but has the assistant role. Compaction leaves out internal user
  // messages only, so these items must still be sent.
  head.Responses = *got;
  for (const auto& h : {std::vector<Message>{head}, savedAndReloaded({head})}) {
    ASSERT_TRUE(remoteCompact(ctx, h, "", cfg));
    auto req = server.LastRequest(FakeModelServer::kCompactPath);
    ASSERT_TRUE(req);
    // The newline that stood between the two items in the answer is gone, while the text of each
    // item is untouched.
    EXPECT_THAT(req->body, HasSubstr(R"("input":[)" + user + "," + odd + "]"));
  }
}

// Needs no server, as the conversion depends on nothing but the messages.
TEST(ResponsesInput, ConvertsEachKindOfMessage) {
  Message images{.Role = "user"};
  images.Images = {{"image/png", "AAAA"}};
  Message calls{.Role = "assistant", .Content = "checking"};
  calls.ToolCalls = {ToolCall{.ID = "c1", .Function = {"read_file", "{}"}},
                     ToolCall{.ID = "c2", .Function = {"browser_navigate", "{}"}}};
  // Six messages give five items. The system message and the two empty ones leave nothing, the
  // image gives one, the assistant message gives its text and two calls, and the tool result gives
  // one.
  const std::vector<Message> history = {
      Message{.Role = "system", .Content = "dropped"},
      Message{.Role = "user", .Content = ""},
      Message{.Role = "assistant", .Content = ""},
      images,
      calls,
      Message{.Role = "tool", .Content = "out", .Images = {{"image/png", "BBBB"}}, .ToolCallID = "c1"},
  };
  // No splice is passed, so the image appears as a complete data URL. The tool message's own
  // image, "BBBB", must not appear anywhere.
  EXPECT_EQ(Json::parse(responsesInput(history)), Json::parse(R"([
    {"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]},
    {"role":"assistant","content":"checking"},
    {"type":"function_call","call_id":"c1","name":"read_file","arguments":"{}"},
    {"type":"function_call","call_id":"c2","name":"browser_navigate","arguments":"{}","namespace":"panel_browser"},
    {"type":"function_call_output","call_id":"c1","output":"out"}
  ])"));
}

// Looks at the whole exchange: the history that is sent, the instructions with and without a
// focus, and a refusal by the backend.
TEST_F(ResponsesTest, RemoteCompactionSendsTheHistoryAndReturnsTheItems) {
  const Json items = Json::array({{{"type", "message"}, {"role", "user"}, {"content", "request"}},
                                  {{"type", "compaction"}, {"encrypted_content", "zzz"}}});
  // Set as the default reply instead of a queued one, because this test compacts more than once
  // and expects the same answer each time.
  server.SetDefaultReply(Reply::Json({{"output", items}}), FakeModelServer::kCompactPath);
  Message shot{.Role = "user", .Content = "request"};
  shot.Images = {{"image/png", std::string(1 << 20, 'B') + "=="}};
  // The middle message is a user message that the program added for itself. It has to be missing
  // from the input checked below, which goes straight from the request to the answer.
  const std::vector<Message> older = {shot, Message{.Internal = true, .Role = "user", .Content = "[hook note]"},
                                      Message{.Role = "assistant", .Content = "answer"}};
  auto got = remoteCompact(ctx, older, "", cfg);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(valuesOf(*got), items);
  auto req = server.LastRequest(FakeModelServer::kCompactPath);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->json["model"], "gpt-5");
  const Json image = {{"type", "input_image"}, {"image_url", "data:image/png;base64," + shot.Images[0].data}};
  // A message with both text and an image becomes a list of parts with the text in front, while
  // the assistant's plain text stays a string.
  EXPECT_EQ(req->json["input"],
            Json::array({{{"role", "user"}, {"content", Json::array({{{"type", "input_text"}, {"text", "request"}}, image})}},
                         {{"role", "assistant"}, {"content", "answer"}}}));
  const std::string instructions = req->json["instructions"];
  // With an empty focus the fixed text is the very end of the instructions, so no heading without
  // content is left behind.
  EXPECT_TRUE(instructions.ends_with("remains authoritative; use recall for earlier details.")) << instructions;
  EXPECT_THAT(instructions, Not(HasSubstr("Continuation focus")));

  ASSERT_TRUE(remoteCompact(ctx, older, "the failing test", cfg));
  EXPECT_TRUE(server.LastRequest(FakeModelServer::kCompactPath)
                  ->json["instructions"]
                  .get<std::string>()
                  .ends_with("\nContinuation focus: the failing test"));

  server.SetDefaultReply(Reply::Status(400, R"({"error":{"message":"no compaction"}})"), FakeModelServer::kCompactPath);
  auto refused = remoteCompact(ctx, older, "", cfg);
  ASSERT_FALSE(refused);
  // The HTTP failure is handed back as an error, not as an empty list of items, which would look
  // like a successful compaction.
  EXPECT_THAT(refused.error().Message(), ::testing::StartsWith("openai : "));
}

// Follows the backend's compaction through compactHistory, first with a usable result and then
// with one that has to be turned down.
TEST_F(ResponsesTest, NativeCompactionReplacesTheOlderHistory) {
  std::vector<Message> history = {Message{.Role = "user", .Content = "the one request"}};
  // Twenty answers of 8,000 characters make 160,000 in all. Each has its own letter, 'a' to 't',
  // so the check on the last message can tell which one was kept.
  for (int i = 0; i < 20; ++i) history.push_back(Message{.Role = "assistant", .Content = std::string(8000, 'a' + i)});
  const Json items = Json::array({{{"type", "message"}, {"role", "user"}, {"content", "the one request"}},
                                  {{"type", "compaction"}, {"encrypted_content", "zzz"}}});
  server.SetDefaultReply(Reply::Json({{"output", items}}), FakeModelServer::kCompactPath);

  Compacted result = compactHistory(ctx, history, 0, "", true, cfg, log.Emitter());
  ASSERT_TRUE(result.compacted) << ::testing::PrintToString(log.Texts("context_note"));
  ASSERT_GE(result.history.size(), 2u);
  const Message& head = result.history.front();
  EXPECT_TRUE(head.Internal);
  EXPECT_EQ(head.Role, "assistant");
  // The compacted items sit in the head message as raw items, ready to be sent again, in place of
  // the older messages.
  EXPECT_EQ(valuesOf(head.Responses), items);
  EXPECT_EQ(result.history.back().Content, history.back().Content);  // the latest exchange stays
  EXPECT_LT(result.history.size(), history.size());
  // One request in total means the compaction call was enough and no model call for a summary came
  // after it.
  EXPECT_EQ(server.RequestCount(), 1u);  // no summary was needed

  // A result that drops the request is refused: the summary takes over.
  server.SetDefaultReply(Reply::Json({{"output", Json::array({items[1]})}}), FakeModelServer::kCompactPath);
  // This time the backend returns only its compaction item, without the user's request. The queued
  // text answers the summary call that must follow.
  server.Enqueue(ev::Text("summary of the work"), FakeModelServer::kResponsesPath);
  Compacted summarised = compactHistory(ctx, history, 0, "", true, cfg, log.Emitter());
  ASSERT_TRUE(summarised.compacted);
  // An empty Responses shows that the refused items were not kept; the history now starts with the
  // user's own request instead.
  EXPECT_TRUE(summarised.history.front().Responses.empty());
  EXPECT_EQ(summarised.history.front().Content, "the one request");
}

// A whole turn of an "openai" connection: the App signs the requests with
// the stored account and the tool result goes back as a call output.
TEST(ChatGPTRun, RunsPassesOnTheResponsesStream) {
  testkit::TempDir config, ws;
  // Points the configuration directory at the temporary one before the App is made, so the account
  // comes from the profile written below and not from the machine running the test.
  testkit::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  FakeModelServer backend;
  testkit::FakeIssuer issuer;
  // The token has an hour left, and the request is later expected to carry it exactly as stored.
  testkit::WriteProfile(config.path(), testkit::ProfileJSON(testkit::FakeIssuer::kClientID, "stored-access",
                                                            "refresh", std::chrono::hours(1)));
  App app(testkit::FakeServices(backend, issuer));
  ws.Write("notes.txt", "x");
  // The first reply holds a call and no text. That is a complete answer, and it makes the run go
  // on to a second pass with the tool's result.
  backend.Enqueue(Reply::Responses({ev::Completed(Json::array(
                      {ev::FunctionCall("call_1", "list_directory", R"({"path":"."})")}))}),
                  FakeModelServer::kResponsesPath);
  backend.Enqueue(ev::Text("One file."), FakeModelServer::kResponsesPath);

  Config cfg;
  cfg.Provider = "openai";
  cfg.Model = "gpt-5";
  cfg.Workspace = ws.path();
  cfg.ApprovalMode = "yolo";
  testkit::EventLog log;
  auto status = app.Run(core::Context(), cfg, {Message{.Role = "user", .Content = "list"}}, {}, log.Emitter());
  ASSERT_TRUE(status) << status.error().Message();
  // Only the second pass streams text, so nothing else may show up as a delta.
  EXPECT_EQ(log.Texts("delta"), std::vector<std::string>{"One file."});

  auto requests = backend.Requests();
  // One request brings the call and the other returns its result; a third would mean the run did
  // not stop at the text answer.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].headers.Get("Authorization"), "Bearer stored-access");
  const Json& input = requests[1].json["input"];
  // At least the user message, the call and its output; the checks below look at the last item
  // only, so other items may come before it.
  ASSERT_GE(input.size(), 3u);
  EXPECT_EQ(input.back()["type"], "function_call_output");
  EXPECT_EQ(input.back()["call_id"], "call_1");
  // The file was written into the workspace above, so its name in the output shows that the tool
  // really ran there.
  EXPECT_THAT(input.back()["output"].get<std::string>(), HasSubstr("notes.txt"));

  // The model list carries the signed-in account's e-mail.
  backend.SetGetReply(Reply::Json(Json::parse(R"({"models":[{"slug":"gpt-5","display_name":"GPT-5","visibility":"list"},
                                                            {"slug":"hidden","visibility":"hide"}]})")),
                      "/backend-api/codex/models");
  auto listed = app.models(core::Context(), cfg);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ((*listed)["account"]["email"], "user@example.com");
  // The backend lists two models, but the one marked "hide" must not reach the caller.
  ASSERT_EQ((*listed)["data"].size(), 1u);
  EXPECT_EQ((*listed)["data"][0]["id"], "gpt-5");
}

}  // namespace
}  // namespace corvel::agent
