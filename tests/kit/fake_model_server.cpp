/*
 * Builds the JSON payloads of two streaming model protocols, wraps them in scripted replies and
 * plays those from a local HTTP server. The chunk and responses helpers return event text, the
 * Reply factories turn it into a reply, and a test files that reply under a path. For a request,
 * serve records it and picks the reply under `mu_`, then play writes it with the lock released, so
 * a slow or held reply does not block the test's own calls. Queued replies are used once, while
 * defaults and GET replies stay in place.
 */
#include "kit/fake_model_server.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <stop_token>
#include <thread>

#include "core/text.h"
#include "core/http.h"

namespace corvel::testkit {

using namespace std::chrono_literals;
using core::Json;

// ---- chunk payloads ----

namespace chunk {
namespace {
// `finish_reason` is an explicit null unless a reason is passed, as in the chunks before the last
// one of a real stream.
std::string choiceChunk(Json delta, Json finish = nullptr) {
  Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
  return core::Marshal(Json{{"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}});
}
}  // namespace

std::string Text(std::string_view piece) { return choiceChunk({{"content", piece}}); }

std::string Reasoning(std::string_view piece, std::string_view field) {
  return choiceChunk({{std::string(field), piece}});
}

std::string ReasoningDetail(const Json& detail) {
  return choiceChunk({{"reasoning_details", Json::array({detail})}});
}

// Empty arguments are left out, so a call can be split over chunks: ToolCall(0, "", "", "{}")
// yields just the index and a function holding `arguments`, to be joined to the earlier chunk with
// the same index.
std::string ToolCall(int index, std::string_view id, std::string_view name, std::string_view arguments) {
  Json call = {{"index", index}};
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = name;
  if (!arguments.empty()) fn["arguments"] = arguments;
  if (!fn.empty()) call["function"] = fn;
  return choiceChunk({{"tool_calls", Json::array({call})}});
}

// The choices list is empty, so a client must not read choices[0] here. A missing `cached_tokens`
// drops the details object, whereas 0 is sent as 0.
std::string Usage(int prompt_tokens, std::optional<int> cached_tokens) {
  Json usage = {{"prompt_tokens", prompt_tokens}, {"completion_tokens", 1}};
  if (cached_tokens) usage["prompt_tokens_details"] = {{"cached_tokens", *cached_tokens}};
  return core::Marshal(Json{{"choices", Json::array()}, {"usage", usage}});
}

std::string Finish(std::string_view reason) { return choiceChunk(Json::object(), reason); }

std::string Error(std::string_view message) {
  return core::Marshal(Json{{"error", {{"message", message}}}});
}

std::string Delta(const Json& delta) { return choiceChunk(delta); }
}  // namespace chunk

// ---- Responses events ----

namespace responses {
std::string Event(std::string_view type, const Json& fields) {
  Json ev = fields.is_object() ? fields : Json::object();
  // Set last, so `type` wins over a "type" among the fields. Fields that are not an object, such
  // as null, count as empty.
  ev["type"] = type;
  return core::Marshal(ev);
}
std::string TextDelta(std::string_view text) {
  return Event("response.output_text.delta", {{"item_id", "msg_1"}, {"delta", text}});
}
std::string ReasoningDelta(std::string_view text) {
  return Event("response.reasoning_summary_text.delta", {{"item_id", "rs_1"}, {"delta", text}});
}
std::string ItemAdded(const Json& item) { return Event("response.output_item.added", {{"item", item}}); }
std::string ItemDone(const Json& item) { return Event("response.output_item.done", {{"item", item}}); }
std::string ArgumentsDelta(std::string_view item_id, std::string_view delta) {
  return Event("response.function_call_arguments.delta", {{"item_id", item_id}, {"delta", delta}});
}
std::string Completed(const Json& output, int input_tokens, std::optional<int> cached_tokens) {
  Json usage = {{"input_tokens", input_tokens}, {"output_tokens", 1}};
  if (cached_tokens) usage["input_tokens_details"] = {{"cached_tokens", *cached_tokens}};
  return Event("response.completed",
               {{"response", {{"status", "completed"}, {"output", output}, {"usage", usage}}}});
}
Json MessageItem(std::string_view text, std::string_view id) {
  return {{"id", id},
          {"type", "message"},
          {"role", "assistant"},
          {"status", "completed"},
          {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
}
Json ReasoningItem(std::string_view encrypted, std::string_view id) {
  return {{"id", id}, {"type", "reasoning"}, {"summary", Json::array()}, {"encrypted_content", encrypted}};
}
Json FunctionCall(std::string_view call_id, std::string_view name, std::string_view arguments, std::string_view id) {
  return {{"id", id},
          {"type", "function_call"},
          {"status", "completed"},
          {"call_id", call_id},
          {"name", name},
          {"arguments", arguments}};
}
// Splices the item in as text, without parsing it, so its spacing, escapes and number spellings
// reach the client byte for byte. The text has to be valid JSON, or Reply::Responses finds no type
// to name the event with.
std::string ItemDoneText(std::string_view item_text) {
  return R"({"type":"response.output_item.done", "output_index":0,"item":)" + std::string(item_text) + "}";
}
std::string CompletedText(std::string_view output_list_text, int input_tokens) {
  return R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output": )" +
         std::string(output_list_text) + R"(,"usage":{"input_tokens":)" + std::to_string(input_tokens) +
         R"(,"output_tokens":1}}})";
}
std::string OddMessageItemText(std::string_view id) {
  return R"({"type":"message","id":")" + std::string(id) +
         R"(","status":"completed","role":"assistant","content":[{"type":"output_text","text":"a \u003c b, caf\u00e9 ☕ «ok»","annotations":[],"logprobs":[{"p":1.50,"e":1e3}]}]})";
}
Reply Text(std::string_view text, int input_tokens) {
  Json item = MessageItem(text);
  // The same item appears when added, when done and in the completed output, so a client may take
  // it from any of these.
  return Reply::Responses({ItemAdded(item), TextDelta(text), ItemDone(item),
                           Completed(Json::array({item}), input_tokens)});
}
}  // namespace responses

// ---- replies ----

Reply Reply::Stream(std::vector<std::string> chunks) {
  Reply r;
  for (auto& c : chunks) r.events.push_back(SseEvent{std::move(c), {}, {}, {}});
  return r;
}

Reply Reply::Text(std::string_view text, int prompt_tokens) {
  return Stream({chunk::Text(text), chunk::Finish("stop"), chunk::Usage(prompt_tokens)});
}

Reply Reply::Status(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  r.status = status;
  // Even an empty string counts as a body here, so play sends a plain response and no event
  // stream.
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

Reply Reply::Json(const core::Json& value) {
  Reply r;
  r.body = core::Marshal(value);
  return r;
}

Reply Reply::Responses(std::vector<std::string> events) {
  Reply r;
  for (auto& e : events) {
    std::string name;
    // The SSE event name repeats the payload's own "type". Text that does not parse, or is no
    // object, gets no name and is sent with a data line alone.
    if (auto j = core::Parse(e); j && j->is_object()) name = j->value("type", "");
    r.events.push_back(SseEvent{std::move(e), {}, std::move(name), {}});
  }
  // Keeps play from closing the stream with "data: [DONE]", which belongs to the chat protocol.
  r.done = false;
  return r;
}

// Like the other modifiers, this works on a temporary and returns a reference to it, so the chain
// must be consumed or copied within the same expression. Zero sends the head and no event; a
// negative count turns dropping off.
Reply&& Reply::DropAfter(int events) && {
  drop_after = events;
  return std::move(*this);
}

Reply&& Reply::StallFor(std::chrono::milliseconds d) && {
  stall = d;
  return std::move(*this);
}

Reply&& Reply::HeadAfter(std::chrono::milliseconds d) && {
  head_delay = d;
  return std::move(*this);
}

Reply&& Reply::WithHeader(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// ---- zstd ----

std::optional<std::string> ZstdDecode(std::string_view data) {
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!ds) return std::nullopt;
  ZSTD_initDStream(ds.get());
  std::string out;
  std::string buf(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Starts above zero so that empty input, which never enters the first loop, ends as a truncated
  // frame and not as an empty result.
  size_t last = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &o, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    out.append(buf.data(), o.pos);
  }
  // Flush what the decoder still holds.
  while (last != 0) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    last = ZSTD_decompressStream(ds.get(), &o, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    // No output and an unfinished frame mean the decoder wants input that is not there; without
    // this exit the loop would not end.
    if (o.pos == 0) break;
    out.append(buf.data(), o.pos);
  }
  if (last != 0) return std::nullopt;  // truncated frame
  return out;
}

// ---- server ----

namespace {
// Waits for `d` or until the client leaves; false when it left.
bool waitOrLeave(const std::stop_token& stop, std::chrono::milliseconds d) {
  if (d <= 0ms) return !stop.stop_requested();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}
}  // namespace

FakeModelServer::FakeModelServer() : models_(Json{{"data", Json::array()}}) {
  // The chat path has an answer from the start; a POST to another path gets a 404 until a test
  // scripts one.
  defaults_.emplace(std::string(kChatPath), Reply::Text("Hello from the fake model."));
  net::Router router;
  net::RouteOptions opts;
  // The limit is 64 MiB, set for the route here and as the server's default below.
  opts.max_body_bytes = 64 * 1024 * 1024;
  // A final slash serves the whole tree.
  router.Handle("/", [this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }, opts);
  net::ServerOptions so;
  so.default_max_body_bytes = 64 * 1024 * 1024;
  server_ = std::make_unique<net::Server>(std::move(router), so);
  // Port 0 lets the system choose a free port, which Port() reports afterwards. Starting comes
  // last, since requests may arrive at once and need the defaults in place.
  auto started = server_->Start("127.0.0.1:0");
  if (!started) ADD_FAILURE() << "fake model server did not start: " << started.error();
}

FakeModelServer::~FakeModelServer() {
  // Handlers reach the maps, `mu_` and `cv_` through `this`, so the server is shut down before any
  // member is destroyed.
  if (server_) server_->Shutdown(2s);
}

int FakeModelServer::Port() const { return server_->Port(); }
std::string FakeModelServer::Origin() const { return "http://127.0.0.1:" + std::to_string(Port()); }
std::string FakeModelServer::BaseURL() const { return Origin() + "/v1"; }
std::string FakeModelServer::ChatGPTRoot() const { return Origin() + "/backend-api"; }

void FakeModelServer::SetGetReply(Reply reply, std::string_view path) {
  std::lock_guard lock(mu_);
  // A reply filed under kModelsPath is not used: serve answers that path from `models_`.
  gets_.insert_or_assign(std::string(path), std::move(reply));
}

void FakeModelServer::Enqueue(Reply reply, std::string_view path) {
  std::lock_guard lock(mu_);
  // Serves POST requests in order, ahead of the path's default. With two replies queued, the third
  // POST gets the default, or a 404 if there is none.
  queues_[std::string(path)].push_back(std::move(reply));
}

void FakeModelServer::SetDefaultReply(Reply reply, std::string_view path) {
  std::lock_guard lock(mu_);
  defaults_.insert_or_assign(std::string(path), std::move(reply));
}

void FakeModelServer::SetModels(const Json& body) {
  std::lock_guard lock(mu_);
  models_ = body;
}

std::size_t FakeModelServer::Pending(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(path);
  // A drained queue stays in the map, so both branches can mean that nothing is left to send.
  return it == queues_.end() ? 0 : it->second.size();
}

std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, because server threads may append while the test reads.
  return requests_;
}

std::size_t FakeModelServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::optional<RecordedRequest> FakeModelServer::LastRequest(std::string_view path) const {
  std::lock_guard lock(mu_);
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->path == path) return *it;
  }
  return std::nullopt;
}

bool FakeModelServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // `n` counts requests of every path and method since the start, not since this call. Requests
  // are recorded before they are answered, so this can return while a reply is still held back.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeModelServer::serve(net::ResponseWriter& w, net::Request& r) {
  // The body is stored twice: `body` is replaced by the decoded text below, while the other copy
  // keeps the bytes as received. `json` stays null when the body does not parse.
  RecordedRequest rec{r.method, r.path, r.query, r.remote_addr, r.headers, r.body, r.body, nullptr};
  if (core::EqualFoldAscii(r.headers.Get("Content-Encoding"), "zstd")) {
    auto decoded = ZstdDecode(r.body);
    rec.body = decoded ? *decoded : std::string();
    if (!decoded) ADD_FAILURE() << "fake model server: request body is not valid zstd";
  }
  if (auto parsed = core::Parse(rec.body)) rec.json = *parsed;

  std::optional<Reply> reply;
  Json models;
  {
    // Recording and picking share one critical section, so the order of recorded POSTs to a path
    // matches the order in which its queued replies are handed out.
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    if (r.method == "GET" && r.path != kModelsPath) {
      if (auto g = gets_.find(r.path); g != gets_.end()) reply = g->second;
    }
    if (r.method == "POST") {
      if (auto q = queues_.find(r.path); q != queues_.end() && !q->second.empty()) {
        reply = std::move(q->second.front());
        q->second.erase(q->second.begin());
      } else if (auto d = defaults_.find(r.path); d != defaults_.end()) {
        reply = d->second;
      }
    }
    models = models_;
  }
  cv_.notify_all();

  if (r.method == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  if (r.method == "GET" && r.path == kModelsPath && !reply) {
    core::WriteJSON(w, 200, models);
    return;
  }
  // Also reached by methods with no scripting, such as PUT or DELETE.
  if (!reply) {
    core::Fail(w, 404, "no scripted reply for " + r.method + " " + r.path);
    return;
  }
  play(*reply, w, r);
}

void FakeModelServer::play(const Reply& reply, net::ResponseWriter& w, net::Request& r) {
  // The hold runs before the head delay and before anything is written, so the client sees no
  // status while it lasts.
  if (reply.hold && !reply.hold(r.stop)) return;
  if (!waitOrLeave(r.stop, reply.head_delay)) return;
  for (const auto& [k, v] : reply.headers) w.Header().Add(k, v);
  // A reply with a body ignores its events, `drop_after`, `stall` and `done`.
  if (reply.body) {
    w.Header().Set("Content-Type", reply.content_type);
    w.Header().Set("Content-Length", std::to_string(reply.body->size()));
    w.WriteHeader(reply.status);
    w.Write(*reply.body);
    return;
  }
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  if (reply.drop_after >= 0) {
    // A length that is never reached: the server has to close the
    // connection when the handler returns, and the client sees it break.
    w.Header().Set("Content-Length", "1048576000");
  }
  w.WriteHeader(reply.status);
  // Sends the head now, so the client sees the response begin even if the first event is delayed
  // or held.
  w.Flush();
  int sent = 0;
  for (const auto& ev : reply.events) {
    // With DropAfter(2) and five events, the third pass finds `sent` at 2 and returns.
    if (reply.drop_after >= 0 && sent >= reply.drop_after) return;
    if (!waitOrLeave(r.stop, ev.delay)) return;
    if (ev.hold && !ev.hold(r.stop)) return;
    // Raw text goes out verbatim and must bring its own blank line. Otherwise the data fills one
    // "data:" line, so it must contain no line feed.
    std::string frame = ev.raw;
    if (frame.empty()) {
      if (!ev.event.empty()) frame += "event: " + ev.event + "\n";
      frame += "data: " + ev.data + "\n\n";
    }
    if (!w.Write(frame) || !w.Flush()) return;
    ++sent;
  }
  // Reached when `drop_after` is at least the number of events; the stream still breaks off
  // without [DONE].
  if (reply.drop_after >= 0) return;
  // A stalled stream stays silent after its last event, then ends without [DONE].
  if (reply.stall) {
    waitOrLeave(r.stop, *reply.stall);
    return;
  }
  if (reply.done) {
    w.Write("data: [DONE]\n\n");
    w.Flush();
  }
}

}  // namespace corvel::testkit
