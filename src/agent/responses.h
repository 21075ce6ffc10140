// The Responses client of the ChatGPT backend: the input list of a
// history, the streamed request and its event reader, and the backend's own
// compaction. Raw output items travel as the exact text they arrived as:
// stored with the answer and sent back byte for byte.
#pragma once

#include <map>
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

namespace corvel::agent {

// Longest line of a Responses stream.
inline constexpr std::size_t kMaxResponsesLine = 8 * 1024 * 1024;
// Most bytes of a compaction answer that are read.
inline constexpr std::size_t kMaxCompactAnswer = 32 * 1024 * 1024;

class ImageSplice;

// The JSON list text of the Responses input items of a history, in order;
// raw items appear as the exact text they arrived as. With `images`, every
// image stands in it as a mark of `images`. Without `internalUsers`, the
// user messages the program added for itself are left out.
std::string responsesInput(const std::vector<Message>& messages, ImageSplice* images = nullptr,
                           bool internalUsers = true);

// The JSON text of the request body of one streamed Responses call
// (before compression).
std::string responsesRequestBody(const std::vector<Message>& messages, bool tools, const Config& cfg,
                                 ImageSplice* images = nullptr);

// Reads one Responses event stream. Feed it the body as it arrives; it
// emits "activity", "delta" and "note" events and assembles the answer.
class ResponsesStreamReader : public AnswerStreamReader {
 public:
  explicit ResponsesStreamReader(const Emitter& emit);
  // Takes the next piece of the body; false when reading should stop (the
  // response completed, or a failure: see Err()).
  bool Feed(std::string_view data);
  // Ends the body: handles a last event without its blank line, then
  // checks that the response completed. Returns the failure, if any.
  std::optional<core::Error> Finish();
  bool Completed() const { return completed_; }

 private:
  bool line(std::string_view text);
  bool endEvent();
  bool handle(const std::string& data);
  bool completed(const core::Json& response, std::optional<std::string_view> outputText);

  std::vector<std::string> dataLines_;  // data lines of the current event
  std::vector<RawItem> finished_;       // items of "response.output_item.done"
  struct call {
    std::string name;
    std::string arguments;
  };
  std::map<std::string, call> calls_;   // function calls by output item id
  bool completed_ = false;
};

// One streamed Responses call (one attempt; completion() in
// agent/completion.h runs it inside the stream retries). Returns the answer as far as it got with the error.
Completion responsesCompletion(const core::Context& ctx, const std::vector<Message>& messages, bool tools,
                               const Emitter& emit, const Config& cfg);

// The text of the compaction request's instructions.
std::string remoteCompactInstructions(const Config& cfg, std::string_view focus);

}  // namespace corvel::agent
