#include "terminal/prompt.h"

#include <algorithm>

namespace corvel::terminal {
namespace {

constexpr std::string_view kMarkCode = "\x1b]7701;";

}  // namespace

PromptMarks::PromptMarks(std::string secret)
    : secret_(std::move(secret)), prefix_(std::string(kMarkCode) + secret_ + ";") {}

std::string PromptMarks::Command() const {
  // `read -t 0` tells whether a whole line of input already waits. The
  // builtins are named as such so that a function or alias of the same
  // name does not print the mark in their place.
  return "if builtin read -t 0; then builtin printf '\\e]7701;" + secret_ +
         ";1\\a'; else builtin printf '\\e]7701;" + secret_ + ";0\\a'; fi; builtin export -n PROMPT_COMMAND";
}

std::size_t PromptMarks::partialTail(std::size_t from) const {
  const std::size_t whole = prefix_.size() + 2;
  for (std::size_t i = std::max(from, held_.size() >= whole ? held_.size() - whole + 1 : 0); i < held_.size(); ++i) {
    const std::string_view tail = std::string_view(held_).substr(i);
    if (tail.size() <= prefix_.size()) {
      if (std::string_view(prefix_).starts_with(tail)) return tail.size();
    } else if (tail.starts_with(prefix_) && (tail.back() == '0' || tail.back() == '1')) {
      return tail.size();
    }
  }
  return 0;
}

void PromptMarks::Filter(std::string_view bytes, std::string& out, std::vector<bool>& marks) {
  held_.append(bytes);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = held_.find(prefix_, from);
    if (at == std::string::npos || held_.size() - at < prefix_.size() + 2) {
      // A tail that may still grow into a mark stays back.
      const std::size_t keep = partialTail(from);
      out.append(held_, from, held_.size() - from - keep);
      held_.erase(0, held_.size() - keep);
      return;
    }
    out.append(held_, from, at - from);
    const char flag = held_[at + prefix_.size()];
    if ((flag == '0' || flag == '1') && held_[at + prefix_.size() + 1] == '\a') {
      marks.push_back(flag == '1');
      from = at + prefix_.size() + 2;
    } else {
      out.push_back(held_[at]);
      from = at + 1;
    }
  }
}

void PromptState::Mark(bool pending) {
  const bool clean = (phase_ == Phase::Running || phase_ == Phase::Prompt || phase_ == Phase::Answered) &&
                     !stray_ && !pending;
  if (!clean) {
    phase_ = Phase::Typing;
  } else if (answered_ || phase_ == Phase::Answered) {
    phase_ = Phase::Answered;
  } else {
    phase_ = Phase::Prompt;
  }
  stray_ = false;
  answered_ = false;
}

void PromptState::Input(std::string_view bytes, bool answer) {
  if (bytes.empty()) return;
  if (answer) {
    if (phase_ == Phase::Running) answered_ = true;
    else if (phase_ == Phase::Prompt) phase_ = Phase::Answered;
    return;
  }
  if (phase_ == Phase::Running) {
    stray_ = true;
    return;
  }
  // At a prompt: one line of text ending in its Enter runs that line (with
  // whatever the line held before); any other input leaves a line that may
  // hold text, or runs more than one.
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  const bool ends = bytes.back() == '\r' || bytes.back() == '\n';
  const bool plain = std::none_of(bytes.begin(), bytes.end() - 1, control);
  if (ends && plain) {
    phase_ = Phase::Running;
  } else if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return c == '\r' || c == '\n'; })) {
    stray_ = true;
    phase_ = Phase::Running;
  } else {
    phase_ = Phase::Typing;
  }
}

void PromptState::Interrupted() {
  phase_ = Phase::Running;
  stray_ = false;
  answered_ = false;
}

}  // namespace corvel::terminal
