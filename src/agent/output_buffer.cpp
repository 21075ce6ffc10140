/*
 * Keeps the start and end of long output and counts what is lost between them. Write fills a fixed
 * head first, then a tail that is trimmed as it grows; String joins the two and derives the gap
 * from the running total. headAndTail cuts a finished text to a budget, and dropInvalidUTF8
 * removes the characters that byte cuts split.
 */
#include "agent/output_buffer.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"

namespace corvel::agent {

std::size_t outputBuffer::Write(std::string_view data) {
  total_ += static_cast<long long>(data.size());
  std::string_view rest = data;
  if (head_.size() < headLimit) {
    std::size_t n = std::min(headLimit - head_.size(), rest.size());
    head_.append(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (!rest.empty()) {
    tail_.append(rest);
    // Trimming to half the limit means at least 512 KiB more must arrive before the next copy.
    if (tail_.size() > tailLimit) {
      // A fresh buffer, so the memory of the grown one is given back.
      tail_ = std::string(tail_.end() - static_cast<std::ptrdiff_t>(tailKeep), tail_.end());
    }
  }
  return data.size();
}

std::string outputBuffer::String() const {
  std::string_view shown = tail_;
  if (shown.size() > tailKeep) shown.remove_prefix(shown.size() - tailKeep);
  // Tail bytes held but not shown count as omitted too: a full head and an untrimmed 600 KiB tail
  // give 88 KiB.
  long long omitted = total_ - static_cast<long long>(head_.size()) - static_cast<long long>(shown.size());
  std::string out;
  out.reserve(head_.size() + shown.size() + 64);
  out.append(head_);
  if (omitted <= 0) {
    out.append(shown);
    return out;
  }
  out.append(fmt::format("\n…[{} bytes not kept]…\n", omitted));
  out.append(shown);
  return dropInvalidUTF8(out);
}

std::string headAndTail(std::string_view text, long long budget) {
  if (budget < 0) budget = 0;
  const auto size = static_cast<long long>(text.size());
  // Past this line the two pieces cannot overlap: 10 bytes with budget 2 give two pieces of 4 and
  // a gap of 2.
  if (4 * budget >= size) return std::string(text);
  const auto half = static_cast<std::size_t>(2 * budget);
  std::string out = dropInvalidUTF8(text.substr(0, half));
  out.append(fmt::format("\n…[{} bytes omitted; filter the output or raise max_output_tokens]…\n", size - 4 * budget));
  out.append(dropInvalidUTF8(text.substr(text.size() - half)));
  return out;
}

std::string dropInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Runs of ASCII pass in one step.
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    if (ascii > 0) {
      out.append(text.substr(0, ascii));
      text.remove_prefix(ascii);
      continue;
    }
    core::DecodedRune r = core::DecodeRune(text);
    // A genuine U+FFFD in the text takes three bytes, so it is kept.
    bool invalid = r.rune == U'\uFFFD' && r.size == 1;
    if (!invalid) out.append(text.substr(0, r.size));
    text.remove_prefix(r.size);
  }
  return out;
}

}  // namespace corvel::agent
