// A fake model provider on 127.0.0.1 for tests.
//
// It answers POST requests from per-path queues of scripted replies (the
// chat-completions stream at /v1/chat/completions by default), serves the
// model list at GET /v1/models, answers HEAD with an empty 200, and records
// every request it receives (zstd bodies decoded). When a queue is empty the
// path's default reply is used; the chat-completions default is a short text
// answer, so a test that forgets a script does not hang.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "net/http_server.h"

namespace corvel::testkit {

// The fake also speaks the ChatGPT backend's Responses stream: its root
// is Origin() + "/backend-api", so the Responses path is
// /backend-api/codex/responses; those streams end without [DONE].

// One server-sent event of a scripted stream.
struct SseEvent {
  std::string data;                    // the payload after "data: " (one line)
  std::chrono::milliseconds delay{0};  // wait before sending it
  std::string event{};                 // "event: <name>" line when not empty
  std::string raw{};                   // when not empty: sent verbatim instead (comments, odd lines)
  // Called before the event (after `delay`): the stream waits until it
  // returns; false, or a client that left, ends the reply there.
  std::function<bool(const std::stop_token&)> hold{};
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Retry-After
  // Wait before sending the head (a server reading a long prompt).
  std::chrono::milliseconds head_delay{0};
  // Called before the head on the request's thread: the reply waits until
  // it returns (a test that must see something happen first); false, or a
  // client that left, drops the reply.
  std::function<bool(const std::stop_token&)> hold{};

  // Streamed answer: each event as "data: ..." and a blank line, then
  // "data: [DONE]" when `done`. Used when `body` is not set.
  std::vector<SseEvent> events;
  bool done = true;

  // A plain body (a JSON error or a non-streamed answer), sent in place of
  // the events with Content-Type `content_type`.
  std::optional<std::string> body;
  std::string content_type = "application/json";

  // Breaks the connection after this many events, without [DONE] and
  // without ending the body properly; -1 keeps the connection.
  int drop_after = -1;
  // After the events (before [DONE]): sends nothing more and holds the
  // connection until the client leaves or this much time passed; then the
  // reply ends without [DONE].
  std::optional<std::chrono::milliseconds> stall;

  // Builders.
  // A stream of the given chunk payloads (see `chunk`), then [DONE].
  static Reply Stream(std::vector<std::string> chunks);
  // A whole short text answer: one text delta, finish "stop", usage.
  static Reply Text(std::string_view text, int prompt_tokens = 10);
  // A status with a plain body and optional headers.
  static Reply Status(int status, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {});
  // A 200 with a JSON body.
  static Reply Json(const core::Json& value);
  // A Responses stream: each payload (see `responses`) as one event named
  // after its type, and no [DONE].
  static Reply Responses(std::vector<std::string> events);

  // Fluent helpers on a built reply.
  Reply&& DropAfter(int events) &&;
  Reply&& StallFor(std::chrono::milliseconds d) &&;
  Reply&& HeadAfter(std::chrono::milliseconds d) &&;
  Reply&& WithHeader(std::string name, std::string value) &&;
};

// Chunk payloads of the chat-completions stream (JSON texts).
namespace chunk {
std::string Text(std::string_view piece);
// `field` is "reasoning_content" or "reasoning".
std::string Reasoning(std::string_view piece, std::string_view field = "reasoning_content");
std::string ReasoningDetail(const core::Json& detail);
// One tool-call piece; empty id/name/arguments are left out of the chunk.
std::string ToolCall(int index, std::string_view id, std::string_view name,
                     std::string_view arguments);
std::string Usage(int prompt_tokens, std::optional<int> cached_tokens = std::nullopt);
std::string Finish(std::string_view reason = "stop");
std::string Error(std::string_view message);
// A chunk with a choice whose delta is the given object.
std::string Delta(const core::Json& delta);
}  // namespace chunk

// Event payloads of the Responses stream (JSON texts).
namespace responses {
// Any event: {"type": type} merged with `fields`.
std::string Event(std::string_view type, const core::Json& fields = core::Json::object());
std::string TextDelta(std::string_view text);
std::string ReasoningDelta(std::string_view text);
std::string ItemAdded(const core::Json& item);
std::string ItemDone(const core::Json& item);
std::string ArgumentsDelta(std::string_view item_id, std::string_view delta);
// "response.completed" with status "completed", the output items and usage.
std::string Completed(const core::Json& output, int input_tokens = 10,
                      std::optional<int> cached_tokens = std::nullopt);
// Output items.
core::Json MessageItem(std::string_view text, std::string_view id = "msg_1");
core::Json ReasoningItem(std::string_view encrypted, std::string_view id = "rs_1");
core::Json FunctionCall(std::string_view call_id, std::string_view name, std::string_view arguments,
                        std::string_view id = "fc_1");
// Events holding output items written as given, byte for byte: the
// backend's own key order, escapes and number forms.
std::string ItemDoneText(std::string_view item_text);
std::string CompletedText(std::string_view output_list_text, int input_tokens = 10);
// A message item written the way the backend writes its own: unsorted
// keys, "<" escaped as \u003c, non-ASCII text and a 1.50 float.
std::string OddMessageItemText(std::string_view id = "msg_odd");
// A whole text answer: added/deltas/done/completed.
Reply Text(std::string_view text, int input_tokens = 10);
}  // namespace responses

// A request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string remote_addr;  // "ip:port" of the client's connection
  net::Headers headers;
  std::string raw_body;  // the bytes on the wire
  std::string body;      // zstd-decoded when Content-Encoding is zstd
  core::Json json;       // the parsed body, or null when it is not JSON
};

class FakeModelServer {
 public:
  static constexpr std::string_view kChatPath = "/v1/chat/completions";
  static constexpr std::string_view kModelsPath = "/v1/models";
  static constexpr std::string_view kResponsesPath = "/backend-api/codex/responses";
  static constexpr std::string_view kCompactPath = "/backend-api/codex/responses/compact";

  // Starts listening on 127.0.0.1 with a free port; a failure to start
  // fails the current test.
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:PORT/v1" and "http://127.0.0.1:PORT".
  std::string BaseURL() const;
  std::string Origin() const;
  int Port() const;
  // "http://127.0.0.1:PORT/backend-api": the ChatGPT API root.
  std::string ChatGPTRoot() const;

  // Queues a reply for POST requests to `path` (default: chat completions).
  void Enqueue(Reply reply, std::string_view path = kChatPath);
  // The reply for `path` once its queue is empty. Paths without a queue or
  // default answer 404.
  void SetDefaultReply(Reply reply, std::string_view path = kChatPath);
  // The JSON body served at GET /v1/models (default {"data": []}).
  void SetModels(const core::Json& body);
  // The reply to GET requests for `path` (other than the model list).
  void SetGetReply(Reply reply, std::string_view path);
  // Replies still queued for `path`.
  std::size_t Pending(std::string_view path = kChatPath) const;

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // The last request to `path`, if any.
  std::optional<RecordedRequest> LastRequest(std::string_view path = kChatPath) const;
  // Waits until at least n requests arrived; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void serve(net::ResponseWriter& w, net::Request& r);
  void play(const Reply& reply, net::ResponseWriter& w, net::Request& r);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<Reply>, std::less<>> queues_;
  std::map<std::string, Reply, std::less<>> defaults_;
  std::map<std::string, Reply, std::less<>> gets_;
  core::Json models_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<net::Server> server_;
};

// zstd-decodes a whole body; nullopt when it is not a valid zstd stream.
std::optional<std::string> ZstdDecode(std::string_view data);

}  // namespace corvel::testkit
