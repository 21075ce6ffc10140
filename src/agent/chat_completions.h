// The engine's HTTP side towards model providers: the one request builder
// of every provider request, and the streamed call over the OpenAI-style
// chat-completions protocol.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/answer_stream.h"
#include "agent/records.h"
#include "agent/retry.h"
#include "core/context.h"
#include "core/error.h"
#include "core/text.h"
#include "core/json.h"
#include "net/http_client.h"

namespace corvel::agent {

// Bodies to the ChatGPT backend longer than this are sent zstd-compressed.
inline constexpr std::size_t kCompressAbove = 4096;
// Longest line of an answer stream.
inline constexpr std::size_t kMaxStreamLine = 2 * 1024 * 1024;
// Bytes after "[DONE]" still read so the answer ends normally and its
// connection can serve the next request; past this the answer is cut.
inline constexpr std::size_t kDrainAfterDone = 64 * 1024;
// Highest tool-call index accepted in a stream.
inline constexpr int kMaxToolIndex = 32;

// Sends one provider request (headers, compression, no redirects, the retry
// policy of `send`). `body` may be null (no body). A 2xx answer's body goes
// to `on_body`; POST answers are watched for silence. A request whose
// retries ran out fails with "<provider> : <cause>".
core::Result<ProviderResponse> request(const core::Context& ctx, std::string_view method,
                                       std::string_view path, const core::Json* body, const Config& cfg,
                                       const net::BodyCallback& on_body);
// One plain JSON request to the provider (with the retry policy); the
// answer must be one JSON object of at most 8 MiB. `body` may be null.
core::Result<core::Json> apiRequest(const core::Context& ctx, std::string_view method, std::string_view path,
                                    const core::Json* body, const Config& cfg);

// `request` with a body already written as JSON text.
core::Result<ProviderResponse> requestText(const core::Context& ctx, std::string_view method,
                                           std::string_view path, std::string body, const Config& cfg,
                                           const net::BodyCallback& on_body);

// Sets the provider headers on a request.
void setHeaders(net::ClientRequest& req, std::string_view token, std::string_view method, bool compressed,
                const Config& cfg);
// "corvel-" and 32 hex digits derived from ContextKey; empty without one.
std::string promptCacheKey(const Config& cfg);
// A version-4-shaped UUID derived from ContextKey; empty without one.
std::string sessionID(const Config& cfg);

// zstd-compresses a whole body (the shared compressor, default level).
std::string compressBody(std::string_view body);

// The encoded request body: compressed for provider "openai" above 4096
// bytes. Fails when the value cannot be encoded.
struct EncodedBody {
  std::string bytes;
  bool compressed = false;
  // The body as pieces, sent in place of `bytes` when set (ImageSplice).
  std::shared_ptr<const net::BodyPieces> pieces;
};
core::Result<EncodedBody> encodeBody(const core::Json* body, std::string_view provider);

// Images kept out of a request's JSON until its text goes out: each image
// stands in the JSON as a mark of its own, and the body is sent as pieces
// of the JSON's text, with each mark's string replaced by the image's data
// URL read from the image itself. A request of many photos is then never
// held whole: neither in the JSON nor as one string.
class ImageSplice {
 public:
  ImageSplice();
  // The string that stands for the data URL of `img`, which must outlive
  // the request.
  std::string Mark(const core::ImagePart& img);
  // The encoded body of `body`, whose text holds the marks.
  core::Result<EncodedBody> Encode(const core::Json& body, std::string_view provider) const;
  // The JSON text `text` with every mark's string replaced by its data
  // URL, as pieces; fails when a mark is missing from the text.
  core::Result<EncodedBody> EncodeText(std::string text, std::string_view provider) const;

 private:
  std::string nonce_;
  std::vector<const core::ImagePart*> images_;
};

// `request` with a body already encoded.
core::Result<ProviderResponse> requestEncoded(const core::Context& ctx, std::string_view method,
                                              std::string_view path, EncodedBody body, const Config& cfg,
                                              const net::BodyCallback& on_body);
EncodedBody encodeText(std::string text, std::string_view provider);

// One streamed chat-completions call (one attempt; completion() in
// agent/completion.h runs it inside the stream retries). Returns the answer
// as far as it got with the error.
Completion chatCompletion(const core::Context& ctx, const std::vector<Message>& messages, bool tools,
                          const Emitter& emit, const Config& cfg);

// The request body of a chat-completions call (before encoding).
// With `images`, every image stands in it as a mark of `images`.
core::Json chatRequestBody(const std::vector<Message>& messages, bool tools, const Config& cfg,
                           ImageSplice* images = nullptr);

// The chat-completions form of a history message.
core::Json wireMessage(const Message& m);

// The display target of a tool call (path, command, pattern, query or
// address) from its possibly incomplete JSON arguments; empty when none.
std::string toolTarget(std::string_view arguments);

// Merges one streamed reasoning piece into the list, in place.
void mergeReasoningDetail(std::vector<core::Json>& list, const core::Json& piece);

// Whether the error says the context window was exceeded, and the window it
// names (0 when it names none).
struct Overflow {
  bool overflow = false;
  long long window = 0;
};
Overflow contextOverflow(const core::Error* err);

// Reads one chat-completions answer stream. Feed it the body as it arrives;
// it emits "activity" and "delta" events and assembles the answer.
class ChatStreamReader : public AnswerStreamReader {
 public:
  explicit ChatStreamReader(const Emitter& emit) : AnswerStreamReader(emit, kMaxStreamLine) {}
  // Takes the next piece of the body; false when reading should stop
  // ([DONE] or a failure, see Err()).
  bool Feed(std::string_view data);
  // Ends the body: handles a last line without a line break, then checks
  // that the answer is complete. Returns the failure, if any.
  std::optional<core::Error> Finish();
  // Whether "[DONE]" arrived.
  bool Done() const { return done_; }

 private:
  bool line(std::string_view text);

  bool done_ = false;
  bool finished_ = false;
  std::string finish_;  // the finish reason given
  std::map<int, ToolCall> calls_;
  std::map<int, bool> announced_;
  int highest_ = -1;
};

}  // namespace corvel::agent
