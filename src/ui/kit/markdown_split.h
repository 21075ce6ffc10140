// The line-based Markdown block splitter: top-level blocks (paragraph text,
// fenced code, display formulas, pipe tables) and the line patterns that
// text blocks are rendered by. Not CommonMark: no nesting of blocks, no
// HTML, no reference links, no indented code blocks. Plain strings in and
// out, no widgets.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::ui::kit {

struct MdBlock {
  std::string kind;  // "text", "code", "math" or "table"
  std::string lang;  // code: the fence's info text; math: "" or "open"
  std::string text;
  bool operator==(const MdBlock&) const = default;
};
// Test output.
inline void PrintTo(const MdBlock& b, std::ostream* os) { *os << "{" << b.kind << "," << b.lang << "," << b.text << "}"; }

std::vector<MdBlock> splitMarkdown(std::string_view text);
// The parts with sep between each two.
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);
// The text blocks of a run of plain lines.
std::vector<std::string> paragraphs(const std::vector<std::string_view>& lines);

// Line patterns.
struct ListItem {
  std::string_view indent, marker, text;
};
// "^(\s*)([-*+]|\d+[.)])\s+(.*)$"
bool matchListItem(std::string_view line, ListItem* item = nullptr);
// "^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$"
bool matchTableDelimiterRow(std::string_view line);
// "^(#{1,6})\s+(.*?)\s*#*\s*$": the level (0 when no heading) and the text.
int matchHeading(std::string_view line, std::string_view* text = nullptr);
// "^\s*([-*_])(\s*[-*_]){2,}\s*$"
bool matchRule(std::string_view line);

std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> splitLines(std::string_view text);

}  // namespace corvel::ui::kit
