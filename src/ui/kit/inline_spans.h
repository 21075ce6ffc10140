// Inline Markdown: the text of a paragraph, heading, quote, list item or
// table cell becomes a list of spans (plain, bold, italic, struck, code,
// links, inline formulas, hard breaks). A small scanner with its own rules:
// markup never crosses a line, emphasis is matched by delimiter count with a
// stack of inner openers, and bare web addresses become links.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::ui::kit {

// One run of inline content; texts are UTF-8.
struct Span {
  std::string text;  // for a formula: the formula as written, delimiters included
  bool bold = false;
  bool italic = false;
  bool strike = false;
  bool code = false;
  std::string link;  // destination URL, or empty
  std::string math;  // TeX source of an inline formula, or empty
  bool hard = false; // a hard line break (no text, no style)
  bool operator==(const Span&) const = default;
};

inline Span textSpan(std::string text) {
  Span s;
  s.text = std::move(text);
  return s;
}
inline Span hardSpan() {
  Span s;
  s.hard = true;
  return s;
}

// The spans of a piece of Markdown text, line by line.
std::vector<Span> parseInline(std::string_view text);

namespace inline_detail {

struct Emphasis {
  int count = 0;       // delimiter bytes on each side (1 to 3)
  std::string_view inner;
  bool found = false;
};
// The emphasis that opens at s[pos] with a run of `run` delimiter bytes.
Emphasis emphasis(std::string_view s, size_t pos, size_t run);

struct Link {
  std::string_view label;
  std::string destination;
  size_t consumed = 0;
  bool found = false;
};
// "[label](destination)" at the start of s.
Link linkAt(std::string_view s);

// s begins with "$": the index of the closing "$" of an inline formula, or 0.
size_t mathEnd(std::string_view s);
// The address without trailing punctuation and unbalanced ")".
std::string_view trimURL(std::string_view url);
// ASCII letters and digits, and every byte of a multi-byte character.
bool isWordByte(unsigned char b);
// The length of a bare "http://" or "https://" address at the start of s, or 0.
size_t bareURL(std::string_view s);

}  // namespace inline_detail

}  // namespace corvel::ui::kit
