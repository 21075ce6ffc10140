#include "terminal/prompt.h"

#include <algorithm>

namespace corvel::terminal {
namespace {

constexpr std::string_view kMarkCode = "\x1b]7701;";
constexpr std::size_t kMaxDigits = 20;

bool digit(char c) { return c >= '0' && c <= '9'; }

// A text in single quotes for bash.
std::string bashQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

PromptMarks::PromptMarks(std::string secret, std::string answers)
    : secret_(std::move(secret)), answers_(std::move(answers)), prefix_(std::string(kMarkCode) + secret_ + ";") {}

std::string PromptMarks::Command() const {
  // The file holds how many bytes of answers the terminal has written. The
  // bytes written since the last prompt are read away, as many as there
  // are: they are there at once after a program that never read them, and
  // the wait ends as soon as they are in. Fewer within the wait (the
  // program read some, or the shell was slow to run) count as a pending
  // line, so the prompt is never taken for empty on the strength of a
  // timer. `read -t 0` tells whether a whole line of input already waits.
  // The builtins are named as such so that a function or alias of the same
  // name does not act in their place.
  const std::string mark = "\\e]7701;" + secret_ + ";%s;%s\\a";
  return "__corvel_n=0; __corvel_p=0; builtin read -r __corvel_n 2>/dev/null < " + bashQuoted(answers_) +
         "; if [[ \"$__corvel_n\" != \"${__corvel_cleared:-0}\" ]]; then "
         "__corvel_w=$((__corvel_n - ${__corvel_cleared:-0})); __corvel_cleared=$__corvel_n; __corvel_x=; "
         "builtin read -r -s -t 0.1 -N \"$__corvel_w\" __corvel_x; "
         "[[ ${#__corvel_x} == \"$__corvel_w\" ]] || __corvel_p=1; fi; "
         "builtin read -t 0 && __corvel_p=1; "
         "builtin printf '" + mark + "' \"$__corvel_p\" \"${__corvel_cleared:-0}\"; "
         "builtin unset __corvel_n __corvel_p __corvel_w __corvel_x; "
         "builtin export -n PROMPT_COMMAND";
}

std::size_t PromptMarks::markLength(std::size_t at, PromptMark& mark) const {
  std::size_t i = at + prefix_.size();
  if (i >= held_.size()) return std::string::npos;
  if (held_[i] != '0' && held_[i] != '1') return 0;
  mark.pending = held_[i] == '1';
  if (++i >= held_.size()) return std::string::npos;
  if (held_[i] != ';') return 0;
  mark.answers = 0;
  for (std::size_t digits = 0;; ++digits) {
    if (++i >= held_.size()) return std::string::npos;
    if (held_[i] == '\a') return digits > 0 ? i + 1 - at : 0;
    if (!digit(held_[i]) || digits == kMaxDigits) return 0;
    mark.answers = mark.answers * 10 + static_cast<std::uint64_t>(held_[i] - '0');
  }
}

std::size_t PromptMarks::partialTail(std::size_t from) const {
  const std::size_t longest = prefix_.size() + 3 + kMaxDigits;
  for (std::size_t i = std::max(from, held_.size() > longest ? held_.size() - longest : 0); i < held_.size(); ++i) {
    const std::string_view tail = std::string_view(held_).substr(i);
    PromptMark ignored;
    if (tail.size() <= prefix_.size() ? std::string_view(prefix_).starts_with(tail)
                                      : tail.starts_with(prefix_) && markLength(i, ignored) == std::string::npos) {
      return tail.size();
    }
  }
  return 0;
}

void PromptMarks::Filter(std::string_view bytes, std::string& out, std::vector<PromptMark>& marks) {
  held_.append(bytes);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = held_.find(prefix_, from);
    PromptMark mark;
    const std::size_t length = at == std::string::npos ? std::string::npos : markLength(at, mark);
    if (length == std::string::npos) {
      // A tail that may still grow into a mark stays back.
      const std::size_t keep = partialTail(from);
      out.append(held_, from, held_.size() - from - keep);
      held_.erase(0, held_.size() - keep);
      return;
    }
    out.append(held_, from, at - from);
    if (length > 0) {
      marks.push_back(mark);
      from = at + length;
    } else {
      out.push_back(held_[at]);
      from = at + 1;
    }
  }
}

void PromptState::Mark(bool pending, bool stale) {
  const bool clean = (phase_ == Phase::Running || phase_ == Phase::Prompt) && !stray_ && !pending && !stale;
  phase_ = clean ? Phase::Prompt : Phase::Typing;
  stray_ = false;
}

void PromptState::Input(std::string_view bytes, bool answer) {
  if (bytes.empty()) return;
  if (answer) {
    // While a line runs, the shell clears the answers its program leaves
    // (the marks count them); one written at the prompt is in the line.
    if (phase_ == Phase::Prompt) phase_ = Phase::Typing;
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
  if (ends && std::none_of(bytes.begin(), bytes.end() - 1, control)) {
    phase_ = Phase::Running;
  } else if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return c == '\r' || c == '\n'; })) {
    stray_ = true;
    phase_ = Phase::Running;
  } else {
    phase_ = Phase::Typing;
  }
}

}  // namespace corvel::terminal
