/*
 * Sends a conversation to a provider's chat completions endpoint and rebuilds the answer from its
 * event stream. chatCompletion has chatRequestBody turn the messages into JSON, in which
 * ImageSplice leaves a short mark for each image; encoding then swaps the marks for the image
 * data. requestEncoded adds address and headers and sends the bytes, while ChatStreamReader takes
 * the answer as it arrives. Finish must run once after the last data, because only it checks
 * completeness and moves the gathered tool calls into the answer. Images are referred to and not
 * copied, so the messages must outlive the request.
 */
#include "agent/chat_completions.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <re2/re2.h>
#include <zstd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <deque>
#include <memory>

#include "agent/endpoints.h"
#include "agent/tools_catalogue.h"
#include "core/text.h"

namespace corvel::agent {

using core::Json;
using core::TextField;

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high half of the byte goes first, so 0x4b becomes "4b" and n bytes give exactly 2n
    // digits.
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 0x0f]);
  }
  return s;
}

}  // namespace

// ---- headers and identities ----

std::string promptCacheKey(const Config& cfg) {
  if (cfg.ContextKey.empty()) return {};
  auto d = sha256(cfg.ContextKey);
  // Half of the digest is used: 16 bytes make 32 hex digits. The key depends on ContextKey alone,
  // so requests of one context share it.
  return "corvel-" + hex(d.data(), 16);
}

std::string sessionID(const Config& cfg) {
  if (cfg.ContextKey.empty()) return {};
  auto d = sha256(cfg.ContextKey);
  // These two lines set the version and variant bits of a UUID, so that the digest has the form of
  // a version 4 one. A byte 0xab at position 6 becomes 0x4b, and 0xff at position 8 becomes 0xbf.
  // The value is still derived from ContextKey, hence equal for every request of a context.
  d[6] = (d[6] & 0x0f) | 0x40;
  d[8] = (d[8] & 0x3f) | 0x80;
  std::string h = hex(d.data(), 16);
  // Cuts the 32 digits into the usual groups of 8, 4, 4, 4 and 12.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12);
}

// Fills the headers for one request. The compressed flag has to describe the body actually
// attached, since the receiver decodes by Content-Encoding. An empty token leaves Authorization
// out altogether, and the account headers go to "openai" only.
void setHeaders(net::ClientRequest& req, std::string_view token, std::string_view method, bool compressed,
                const Config& cfg) {
  net::Headers& h = req.headers;
  h.Set("Content-Type", "application/json");
  if (compressed) h.Set("Content-Encoding", "zstd");
  if (!token.empty()) h.Set("Authorization", "Bearer " + std::string(token));
  if (cfg.Provider == "openai") {
    h.Set("originator", "corvel");
    h.Set("User-Agent", "corvel/1.0.0");
    if (!cfg.AccountID.empty()) h.Set("ChatGPT-Account-Id", cfg.AccountID);
    if (!cfg.Residency.empty()) h.Set("x-openai-internal-codex-residency", cfg.Residency);
    if (!cfg.ContextKey.empty()) h.Set("session_id", sessionID(cfg));
    if (method == "POST") h.Set("Accept", "text/event-stream");
  }
  if (cfg.Provider == "openrouter") h.Set("X-Title", "corvel");
}

std::string compressBody(std::string_view body) {
  // One compression context per thread: a context is not safe to share
  // between threads, and making one per request would cost more.
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // The bound covers the worst case for this input size, so a single call is enough; the string is
  // cut to the real length afterwards.
  std::string out(ZSTD_compressBound(body.size()), '\0');
  size_t n = ZSTD_compressCCtx(cctx.get(), out.data(), out.size(), body.data(), body.size(),
                               ZSTD_CLEVEL_DEFAULT);
  if (ZSTD_isError(n)) return std::string(body);  // cannot happen with a bound-sized buffer
  out.resize(n);
  return out;
}

// ---- the request builder ----

core::Result<EncodedBody> encodeBody(const Json* body, std::string_view provider) {
  // A null body is a request without one, such as a GET, and gives empty bytes without
  // compression.
  if (!body) return EncodedBody{};
  std::string text;
  try {
    text = core::Marshal(*body);
  } catch (const std::exception& e) {
    // Turns the exception into a failed result, so callers have one way of learning about errors.
    return core::Failure(fmt::format("Could not encode the request: {}", e.what()));
  }
  return encodeText(std::move(text), provider);
}

EncodedBody encodeText(std::string text, std::string_view provider) {
  EncodedBody out;
  out.bytes = std::move(text);
  // Small bodies and those for other providers go out as plain JSON. The flag set here later
  // decides the Content-Encoding header.
  if (provider == "openai" && out.bytes.size() > kCompressAbove) {
    out.bytes = compressBody(out.bytes);
    out.compressed = true;
  }
  return out;
}

namespace {

// Whether `data` needs no escape in a JSON string: base64 text.
bool PlainBase64(std::string_view data) {
  for (char c : data) {
    // The cast is needed because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

// zstd-compresses pieces as one body, without joining them.
std::string compressPieces(const std::vector<std::string_view>& pieces) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  std::string out;
  std::vector<char> buf(ZSTD_CStreamOutSize());
  // Makes one round more than there are pieces: the extra one has no input and only ends the zstd
  // frame, without which the body would be incomplete.
  for (std::size_t i = 0; i <= pieces.size(); ++i) {
    const bool last = i == pieces.size();
    ZSTD_inBuffer in{last ? nullptr : pieces[i].data(), last ? 0 : pieces[i].size(), 0};
    // One piece may fill the output buffer several times, so the call repeats.
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx.get(), &o, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) return {};
      out.append(buf.data(), o.pos);
      // While continuing, the return value is only a hint, so the consumed input decides; at the
      // end, zero means that everything has been flushed.
      if (last ? left == 0 : in.pos == in.size) break;
    }
  }
  return out;
}

}  // namespace

// The nonce becomes part of every mark, which keeps message text that merely looks like a mark
// from being replaced.
ImageSplice::ImageSplice() : nonce_(core::Identifier()) {}

std::string ImageSplice::Mark(const core::ImagePart& img) {
  // Keeps a pointer to the image, so the message holding it must neither move nor change until the
  // encoded body has been sent. The number in the mark is the image's position in this list.
  images_.push_back(&img);
  return fmt::format("corvel-image:{}:{}", nonce_, images_.size() - 1);
}

core::Result<EncodedBody> ImageSplice::Encode(const Json& body, std::string_view provider) const {
  std::string text;
  try {
    text = core::Marshal(body);
  } catch (const std::exception& e) {
    return core::Failure(fmt::format("Could not encode the request: {}", e.what()));
  }
  return EncodeText(std::move(text), provider);
}

// Cuts the JSON text at the marks and lists the parts of the final body as views, so large image
// data is not copied. Marks must occur in the text in the order in which Mark handed them out.
// With n images there are 4n + 1 pieces: text, prefix, data and closing quote for each, then the
// remaining text.
core::Result<EncodedBody> ImageSplice::EncodeText(std::string text, std::string_view provider) const {
  if (images_.empty()) return encodeText(std::move(text), provider);
  // The pieces' own bytes: the text and the escaped parts of the URLs.
  struct Held {
    std::string text;
    // A deque leaves existing strings in place when it grows. In a vector, short strings would
    // move and the views into them would dangle.
    std::deque<std::string> owned;
  };
  auto held = std::make_shared<Held>();
  held->text = std::move(text);
  auto pieces = std::make_shared<net::BodyPieces>();
  // The pieces are views into held, so they carry a share in it and keep it alive for as long as
  // they are in use.
  pieces->keep = held;
  // Taken only after the text reached its final place, since moving the string could invalidate
  // the view.
  const std::string_view all = held->text;
  std::size_t from = 0;
  for (std::size_t i = 0; i < images_.size(); ++i) {
    // The quotes are part of the search, so mark 1 is not found inside mark 10. They are removed
    // with the mark, and the prefix and the piece after the data supply new ones.
    const std::string mark = fmt::format("\"corvel-image:{}:{}\"", nonce_, i);
    // Searching on from the last mark keeps the pieces in order and avoids scanning the text again
    // from its start.
    const std::size_t at = all.find(mark, from);
    if (at == std::string_view::npos) return core::Failure("Could not encode the request: an image went missing");
    pieces->pieces.push_back(all.substr(from, at - from));
    const core::ImagePart& img = *images_[i];
    // Marshal escapes the media type and adds both quotes; the opening one is kept.
    std::string prefix = core::Marshal(Json("data:" + img.mime + ";base64,"));
    prefix.pop_back();  // the string goes on with the data
    pieces->pieces.push_back(held->owned.emplace_back(std::move(prefix)));
    if (PlainBase64(img.data)) {
      // Refers straight to the image's own data, which is why the image must outlive the sending.
      pieces->pieces.push_back(img.data);
    } else {
      std::string escaped = core::Marshal(Json(img.data));
      // Data with other characters is escaped as JSON, and its two quotes are cut off because it
      // continues an open string.
      pieces->pieces.push_back(held->owned.emplace_back(escaped.substr(1, escaped.size() - 2)));
    }
    pieces->pieces.push_back("\"");
    from = at + mark.size();
  }
  pieces->pieces.push_back(all.substr(from));
  EncodedBody out;
  if (provider == "openai" && pieces->Size() > kCompressAbove) {
    // The compressed bytes stand alone, so the pieces are no longer needed and are not handed on.
    out.bytes = compressPieces(pieces->pieces);
    out.compressed = true;
    return out;
  }
  out.pieces = std::move(pieces);
  return out;
}

// All requests of this file pass through here. It takes the encoded body over, builds each request
// on demand and names the provider in a failure.
core::Result<ProviderResponse> requestEncoded(const core::Context& ctx, std::string_view method,
                                              std::string_view path, EncodedBody prepared, const Config& cfg,
                                              const net::BodyCallback& on_body) {
  auto ep = Endpoint(cfg);
  if (!ep) return core::Unexpected(ep.error());
  // Every try sends the same bytes without copying them.
  const auto encoded = std::make_shared<const std::string>(std::move(prepared.bytes));
  const auto pieces = std::move(prepared.pieces);
  const bool compressed = prepared.compressed;
  const std::string url = ep->base + std::string(path);
  const std::string m(method);
  // Makes a fresh request each time it is called. Address and token were resolved once above, so
  // requests built here share them along with the body.
  auto build = [&]() -> core::Result<net::ClientRequest> {
    net::ClientRequest req;
    req.method = m;
    req.url = url;
    // Exactly one of the two body forms is set.
    if (pieces) {
      req.body_pieces = pieces;
    } else {
      req.shared_body = encoded;
    }
    req.connect_timeout = kConnectTimeout;
    // A redirect is not followed, so the body and the token go only to the configured endpoint.
    req.follow_redirects = false;
    setHeaders(req, ep->token, m, compressed, cfg);
    if (m == "POST") watchIdle(ctx, req);
    return req;
  };
  auto got = send(ctx, build, on_body);
  // Only failures of this kind get the provider's name in front; other errors pass unchanged. The
  // kind and the cause are kept, so callers can still tell them apart.
  if (!got && isRequestFailed(got.error())) {
    const core::Error& cause = got.error();
    return core::Unexpected(core::Error::WithKind(cfg.Provider + " : " + cause.Message(),
                                                  core::ErrorKind::RequestFailed, cause));
  }
  return got;
}

core::Result<ProviderResponse> request(const core::Context& ctx, std::string_view method,
                                       std::string_view path, const Json* body, const Config& cfg,
                                       const net::BodyCallback& on_body) {
  auto prepared = encodeBody(body, cfg.Provider);
  if (!prepared) return core::Unexpected(prepared.error());
  return requestEncoded(ctx, method, path, std::move(*prepared), cfg, on_body);
}

core::Result<Json> apiRequest(const core::Context& ctx, std::string_view method, std::string_view path,
                              const Json* body, const Config& cfg) {
  CappedAnswer answer;
  // Gathers the body while it arrives and parses it only after the request has succeeded.
  auto got = request(ctx, method, path, body, cfg, [&](std::string_view data) { return answer.add(data); });
  if (!got) return core::Unexpected(got.error());
  return answer.object("The provider's answer is not a JSON object");
}

core::Result<ProviderResponse> requestText(const core::Context& ctx, std::string_view method,
                                           std::string_view path, std::string body, const Config& cfg,
                                           const net::BodyCallback& on_body) {
  // The body is finished JSON text already, so it skips Marshal and cannot fail in encoding.
  return requestEncoded(ctx, method, path, encodeText(std::move(body), cfg.Provider), cfg, on_body);
}

// ---- wire forms ----

namespace {

// The wire form, leaving out the reasoning the provider does not take back.
Json wireForm(const Message& m, bool reasoningContent, bool reasoningDetails, ImageSplice* images = nullptr) {
  // A message without images keeps its content as plain text. With images it becomes a list of
  // parts, text first, and an empty text gets no part of its own.
  auto content = [&]() -> Json {
    if (m.Images.empty()) return m.Content;
    Json parts = Json::array();
    if (!m.Content.empty()) parts.push_back({{"type", "text"}, {"text", m.Content}});
    for (const auto& img : m.Images) {
      // With a splice the URL is only a mark to be replaced during encoding; without one the full
      // data URL is written here.
      std::string url = images ? images->Mark(img) : "data:" + img.mime + ";base64," + img.data;
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
    }
    return parts;
  };
  // A tool result carries text only, so images on such a message do not go out.
  if (m.Role == "tool") return {{"role", "tool"}, {"tool_call_id", m.ToolCallID}, {"content", m.Content}};
  if (m.Role == "assistant") {
    Json out = {{"role", "assistant"}, {"content", content()}};
    if (reasoningContent && !m.ReasoningContent.empty()) out["reasoning_content"] = m.ReasoningContent;
    if (reasoningDetails && !m.ReasoningDetails.empty()) out["reasoning_details"] = m.ReasoningDetails;
    if (!m.ToolCalls.empty()) {
      Json calls = Json::array();
      for (const auto& c : m.ToolCalls) {
        calls.push_back({{"id", c.ID},
                         {"type", "function"},
                         {"function", {{"name", c.Function.Name}, {"arguments", c.Function.Arguments}}}});
      }
      out["tool_calls"] = std::move(calls);
    }
    return out;
  }
  if (m.Role == "system") return {{"role", "system"}, {"content", content()}};
  // Any role other than tool, assistant or system is sent as the user's.
  return {{"role", "user"}, {"content", content()}};
}

}  // namespace

// Keeps both forms of reasoning and writes images in full, as there is no provider to choose by
// and no splice.
Json wireMessage(const Message& m) { return wireForm(m, true, true); }

Json chatRequestBody(const std::vector<Message>& messages, bool tools, const Config& cfg, ImageSplice* images) {
  // The configured parameters come first, so the fields set below replace any of the same name
  // while the rest pass through.
  Json body = cfg.Parameters.is_object() ? cfg.Parameters : Json::object();
  // Raw Responses items never go out; reasoning only to providers that
  // take it back.
  const bool reasoningContent = cfg.Provider == "vllm" || cfg.Provider == "compatible";
  const bool reasoningDetails = cfg.Provider == "openrouter";
  Json wire = Json::array();
  wire.get_ref<Json::array_t&>().reserve(messages.size());
  // Messages are converted in order, which numbers the image marks in the order EncodeText expects
  // to meet them.
  for (const Message& m : messages) wire.push_back(wireForm(m, reasoningContent, reasoningDetails, images));
  body["model"] = cfg.Model;
  body["messages"] = std::move(wire);
  body["stream"] = true;
  // Asks for token usage in the stream, which the reader picks up from a chunk's "usage" member.
  body["stream_options"] = {{"include_usage", true}};
  if (tools) {
    // A prepared tool set is used as it is; otherwise the tools are worked out from the messages.
    body["tools"] = cfg.toolSet.empty() ? Json(chatTools(messages, cfg)) : Json(cfg.toolSet);
    if (cfg.Provider == "vllm" || cfg.Provider == "openrouter") body["parallel_tool_calls"] = true;
  }
  if (cfg.Provider == "openrouter" && cfg.Routing.is_object() && !cfg.Routing.empty()) {
    body["provider"] = cfg.Routing;
  }
  // An empty effort sends no reasoning field of its own. OpenRouter takes an object, where
  // "enabled" and "none" become a switch and "high" becomes {"effort": "high"}. Models steered by
  // their template get template arguments, and the others a plain "reasoning_effort".
  if (!cfg.Effort.empty()) {
    if (cfg.Provider == "openrouter") {
      if (cfg.Effort == "enabled") {
        body["reasoning"] = {{"enabled", true}};
      } else if (cfg.Effort == "none") {
        body["reasoning"] = {{"enabled", false}};
      } else {
        body["reasoning"] = {{"effort", cfg.Effort}};
      }
    } else if (cfg.ReasoningMode == "template") {
      Json kwargs = Json::object();
      // Starts from the template arguments in the configured parameters, so unrelated ones
      // survive. A value that is not an object is replaced.
      if (auto it = body.find("chat_template_kwargs"); it != body.end() && it->is_object()) kwargs = *it;
      kwargs["enable_thinking"] = cfg.Effort != "none";
      // "none" is expressed by enable_thinking being false; "high" sends true together with the
      // level.
      if (cfg.Effort != "none") kwargs["reasoning_effort"] = cfg.Effort;
      body["chat_template_kwargs"] = std::move(kwargs);
    } else {
      body["reasoning_effort"] = cfg.Effort;
    }
  }
  return body;
}

// ---- the stream reader ----

bool ChatStreamReader::Feed(std::string_view data) {
  // Once the stream has ended or failed, further data is refused and the state stays as it was.
  if (done_ || err_) return false;
  return feedLines(data, [this](std::string_view text) { return line(text); });
}

// Closes the answer after the last data. It appends the tool calls to the answer, so a second call
// would add them again. Each failure is recorded by fail in err_, which the comma expression then
// returns.
std::optional<core::Error> ChatStreamReader::Finish() {
  if (!err_ && !done_) {
    // A last line may lack its line break and is still held back; it can contain the finish
    // reason.
    std::string last = lines_.TakeRest();
    if (!last.empty()) line(last);
  }
  if (err_) return err_;
  // An end mark alone is not enough: without a finish reason the answer counts as cut off.
  if (!finished_) return fail(core::Error("The provider stream was interrupted")), err_;
  // Every index up to the highest must have an id and a name, so calls 0 and 2 without a 1 are an
  // error and not a shorter list.
  for (int i = 0; i <= highest_; ++i) {
    auto it = calls_.find(i);
    if (it == calls_.end() || it->second.ID.empty() || it->second.Function.Name.empty()) {
      return fail(core::Error("Incomplete tool call")), err_;
    }
    answer_.ToolCalls.push_back(it->second);
  }
  // A turn that ends to call tools but names none would show nothing.
  if (finish_ == "tool_calls" && answer_.ToolCalls.empty() && answer_.Content.empty()) {
    return fail(core::Error("The model ended its answer to call a tool but sent no call; ask it again")), err_;
  }
  return std::nullopt;
}

// Handles one line of the event stream. True asks for more; false means the end mark or an error,
// which the caller tells apart through Done and Err.
bool ChatStreamReader::line(std::string_view text) {
  // Blank lines, comments and other event fields carry no data and are passed over.
  if (!text.starts_with("data:")) return true;
  text.remove_prefix(5);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text == "[DONE]") {
    done_ = true;
    return false;
  }
  auto parsed = core::Parse(text);
  if (!parsed) return fail(core::Error::Wrap("Invalid JSON stream", parsed.error()));
  const Json& chunk = *parsed;
  if (!chunk.is_object()) return fail(core::Error("Invalid JSON stream: the chunk is not a JSON object"));
  auto invalid = [&](const core::Error& e) { return fail(core::Error::Wrap("Invalid JSON stream", e)); };

  if (const Json* error = core::Field(chunk, "error"); error && !error->is_null()) {
    // The error's message; without one, the error's own text.
    std::string message = TextField(*error, "message");
    if (message.empty()) {
      if (error->is_string()) message = error->get<std::string>();
      else if (!error->empty()) message = core::Marshal(*error);
    }
    return fail(core::Error(message.empty() ? "The provider reported an error" : message));
  }
  // Read before the choices, because the chunk with the usage may come with an empty choices list,
  // at which the next check returns.
  if (const Json* usage = core::Field(chunk, "usage"); usage && usage->is_object()) {
    if (auto st = readUsage(*usage, "prompt_tokens", "prompt_tokens_details"); !st) return invalid(st.error());
  }
  const Json* choices = core::Field(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return true;
  const Json& choice = (*choices)[0];
  if (!choice.is_object()) return true;

  std::string finish;
  if (auto st = core::ReadField(choice, "finish_reason", finish); !st) return invalid(st.error());
  // Reaching the token limit is reported as an error, but the text gathered so far stays in the
  // answer.
  if (finish == "length") return fail(core::Error("Response interrupted: model token limit reached"));
  if (finish == "content_filter") return fail(core::Error("Response stopped by the provider"));
  if (!finish.empty()) {
    // Does not return yet: the same chunk may still carry a delta, and a usage chunk may follow.
    finished_ = true;
    finish_ = finish;
  }

  const Json* delta = core::Field(choice, "delta");
  if (!delta || !delta->is_object()) return true;
  std::string content, reasoning, reasoning_alt;
  for (auto [key, out] : {std::pair{"content", &content}, std::pair{"reasoning_content", &reasoning},
                          std::pair{"reasoning", &reasoning_alt}}) {
    if (auto st = core::ReadField(*delta, key, *out); !st) return invalid(st.error());
  }
  // The second spelling is used only if the first is empty, so a provider sending both does not
  // have its reasoning doubled.
  if (reasoning.empty()) reasoning = reasoning_alt;
  const Json* details = core::Field(*delta, "reasoning_details");
  const bool has_details = details && details->is_array() && !details->empty();
  if (!reasoning.empty() || has_details) activity(Activity{"think", "", ""});
  if (!content.empty()) {
    answer_.Content += content;
    last_ = Activity{"write", "", ""};
    // Without an emitter the text is only gathered in the answer.
    if (emit_) emit_("delta", EventValue(content));
  }
  answer_.ReasoningContent += reasoning;
  if (has_details) {
    for (const Json& piece : *details) mergeReasoningDetail(answer_.ReasoningDetails, piece);
  }

  const Json* calls = core::Field(*delta, "tool_calls");
  if (!calls || !calls->is_array()) return true;
  for (const Json& piece : *calls) {
    if (!piece.is_object()) continue;
    long long index = 0;
    if (auto st = core::ReadField(piece, "index", index); !st) return invalid(st.error());
    // Checked before the narrowing cast and before the map is touched, so a wild index can neither
    // wrap around nor make the loop in Finish run long.
    if (index < 0 || index > kMaxToolIndex) return fail(core::Error("Invalid tool index"));
    const int i = static_cast<int>(index);
    ToolCall& call = calls_[i];  // a new call has type "function"
    std::string id, name, args;
    if (auto st = core::ReadField(piece, "id", id); !st) return invalid(st.error());
    if (const Json* fn = core::Field(piece, "function"); fn && fn->is_object()) {
      if (auto st = core::ReadField(*fn, "name", name); !st) return invalid(st.error());
      if (auto st = core::ReadField(*fn, "arguments", args); !st) return invalid(st.error());
    }
    // A call arrives in fragments under one index, so all three texts are appended: {"pa followed
    // by th":"a"} makes {"path":"a"}.
    call.ID += id;
    call.Function.Name += name;
    call.Function.Arguments += args;
    // The call is reported as soon as it has a name, at first perhaps without a target. It is
    // reported again with further fragments until a target can be read: {"path":"a.t gives none,
    // and once the closing quote arrives the target is known and reporting stops.
    if (!call.Function.Name.empty() && !announced_[i]) {
      std::string target = toolTarget(call.Function.Arguments);
      announced_[i] = !target.empty();
      activity(Activity{"call", call.Function.Name, target});
    }
    highest_ = std::max(highest_, i);
  }
  return true;
}

// ---- model calls ----

Completion chatCompletion(const core::Context& ctx, const std::vector<Message>& messages, bool tools,
                          const Emitter& emit, const Config& cfg) {
  // The images go out from the messages themselves, as the body is sent.
  ImageSplice images;
  // The body is built as an argument, so all images are marked before Encode looks for the marks.
  auto encoded = images.Encode(chatRequestBody(messages, tools, cfg, &images), cfg.Provider);
  if (!encoded) return Completion{Message{}, encoded.error()};
  ChatStreamReader reader(emit);
  bool answered = false;
  std::size_t after_done = 0;
  auto sent = requestEncoded(ctx, "POST", "/chat/completions", std::move(*encoded), cfg, [&](std::string_view data) {
    answered = true;
    if (reader.Done()) {
      // The rest of the body (the stream's end) is read and dropped.
      after_done += data.size();
      // More than kDrainAfterDone bytes after the end mark stop the reading, which bounds how long
      // a server can keep the request open with leftover data.
      return after_done <= kDrainAfterDone;
    }
    // Feed returns false both at the end mark and on an error. Only an error should stop the
    // transfer, so a clean end asks for more data.
    return reader.Feed(data) || (reader.Done() && !reader.Err());
  });
  if (!sent) {
    // Before the answer began there is nothing to return; afterwards the
    // answer as far as it was read goes back with the error.
    return Completion{answered ? reader.Answer() : Message{}, sent.error()};
  }
  auto err = reader.Finish();
  // The answer goes back even if Finish found an error, so the text already received is not lost.
  return Completion{reader.Answer(), err};
}

// ---- helpers ----

std::string toolTarget(std::string_view arguments) {
  // Searches the raw text because the arguments may still be incomplete JSON. The value must have
  // its closing quote, and a backslash is consumed with the character after it, so an escaped
  // quote does not end the value. The first matching key in the text wins.
  static const RE2 kTarget(R"re("(path|file_path|command|pattern|query|url)"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  std::string value;
  if (!RE2::PartialMatch(arguments, kTarget, static_cast<void*>(nullptr), &value)) return {};
  // Putting the quotes back lets the JSON parser resolve the escapes; a sequence it rejects gives
  // no target.
  auto decoded = core::Parse("\"" + value + "\"");
  if (!decoded || !decoded->is_string()) return {};
  return decoded->get<std::string>();
}

// Joins streamed fragments of reasoning into whole entries. A piece belongs to the entry with the
// same numeric index or, lacking such an index, the same non-empty id.
void mergeReasoningDetail(std::vector<Json>& list, const Json& piece) {
  if (!piece.is_object()) return;
  Json* entry = nullptr;
  const Json* index = core::Field(piece, "index");
  if (index && index->is_number()) {
    for (Json& e : list) {
      auto it = e.find("index");
      // Compared as floating point, so 1 and 1.0 name the same entry.
      if (it != e.end() && it->is_number() && it->get<double>() == index->get<double>()) {
        entry = &e;
        break;
      }
    }
  } else if (std::string id = TextField(piece, "id"); !id.empty()) {
    for (Json& e : list) {
      auto it = e.find("id");
      if (it != e.end() && it->is_string() && it->get<std::string>() == id) {
        entry = &e;
        break;
      }
    }
  }
  // A piece that matches nothing, or has neither index nor id, starts its own entry. The pointer
  // is taken after push_back, since growing the list may move its elements.
  if (!entry) {
    list.push_back(Json::object());
    entry = &list.back();
  }
  for (const auto& [key, value] : piece.items()) {
    // A null in a later fragment must not wipe out a value that is already there.
    if (value.is_null()) continue;
    // These four members arrive in parts and are appended, so "Let" and " me" become "Let me"; any
    // other member takes the latest value.
    if (key == "data" || key == "text" || key == "summary" || key == "signature") {
      auto it = entry->find(key);
      std::string present = it != entry->end() && it->is_string() ? it->get<std::string>() : std::string();
      // A value that is not text adds nothing and leaves what was gathered before.
      std::string more = value.is_string() ? value.get<std::string>() : std::string();
      (*entry)[key] = present + more;
    } else {
      (*entry)[key] = value;
    }
  }
}

// Recognises from the error text that the conversation was too long for the model. The most exact
// wording is tried first because it also gives the limit: "maximum context length is 8192 tokens"
// returns true and 8192.
Overflow contextOverflow(const core::Error* err) {
  if (err == nullptr) return {};
  static const RE2 kMaximum(R"re((?i)maximum context length is (\d+))re");
  const std::string& text = err->Message();
  std::string digits;
  if (RE2::PartialMatch(text, kMaximum, &digits)) {
    long long n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number too large for the type still counts as an overflow, but with 0 as its limit.
    return Overflow{true, ec == std::errc() ? n : 0};
  }
  // The phrases below are in lower case, so the message is lowered once to match any
  // capitalisation.
  std::string lower = core::ToLowerAscii(text);
  for (std::string_view mark :
       {"context_length_exceeded", "context length", "context window", "prompt is too long", "too many tokens"}) {
    // The phrase proves the overflow but tells no size, so callers must read 0 as an unknown
    // limit.
    if (lower.find(mark) != std::string::npos) return Overflow{true, 0};
  }
  return {};
}

}  // namespace corvel::agent
