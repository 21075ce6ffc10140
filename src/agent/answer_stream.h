// What the two model answer-stream readers share: the line splitter with
// its limit, the first failure, the answer being assembled and the
// "activity" events, each sent once per change.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "agent/records.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace corvel::agent {

class AnswerStreamReader {
 public:
  const std::optional<core::Error>& Err() const { return err_; }
  Message& Answer() { return answer_; }

 protected:
  AnswerStreamReader(const Emitter& emit, std::size_t max_line) : emit_(emit), lines_(max_line), maxLine_(max_line) {
    answer_.Role = "assistant";
  }

  // Keeps the failure; false, so that a caller can return it to stop reading.
  bool fail(core::Error e) {
    err_ = std::move(e);
    return false;
  }

  // Emits the activity unless it is the one last emitted.
  void activity(Activity a) {
    if (a == last_) return;
    last_ = a;
    if (emit_) emit_("activity", EventValue(std::move(a)));
  }

  // Hands each finished line of `data` to `line`; false when `line` stopped
  // or a line ran past the limit (then a failure).
  template <class Line>
  bool feedLines(std::string_view data, Line&& line) {
    if (lines_.Feed(data, std::forward<Line>(line))) return true;
    if (lines_.overLimit()) {
      fail(core::Error(fmt::format("The provider sent a stream line longer than {} MiB", maxLine_ / (1024 * 1024))));
    }
    return false;
  }

  // Takes the usage object of an answer into the answer: the prompt's tokens
  // from `tokens_key`, and the cached ones from `details_key`'s
  // "cached_tokens" when the provider names them.
  core::Status readUsage(const core::Json& usage, std::string_view tokens_key, std::string_view details_key) {
    long long prompt = 0;
    if (auto st = core::ReadField(usage, tokens_key, prompt); !st) return st;
    answer_.Usage = prompt;
    answer_.CachedTokens.reset();
    const core::Json* details = core::Field(usage, details_key);
    if (!details || !details->is_object()) return {};
    if (const core::Json* cached = core::Field(*details, "cached_tokens"); !cached || cached->is_null()) return {};
    long long n = 0;
    if (auto st = core::ReadField(*details, "cached_tokens", n); !st) return st;
    answer_.CachedTokens = n;
    return {};
  }

  const Emitter& emit_;
  core::LineSplitter lines_;
  std::optional<core::Error> err_;
  Message answer_;
  Activity last_;

 private:
  std::size_t maxLine_;
};

}  // namespace corvel::agent
