/*
 * Cuts Markdown text into text, code, math and table blocks in one forward pass over its lines.
 * splitMarkdown tests a line for a fence, then a formula opener, then a table head, and parks
 * lines that match none of them in a pending run. paragraphs turns that run into text blocks
 * whenever a special block begins or the input ends, which keeps the blocks in source order. Line
 * views point into the caller's text, so it must outlive them, while the finished blocks own their
 * strings.
 */
#include "ui/kit/markdown_split.h"

namespace corvel::ui::kit {

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One colon may sit at either end, and at least two dashes must remain: ":--:" passes, while ":-:"
// shrinks to "-" and fails, as does an empty cell.
bool matchDelimiterCell(std::string_view cell) {
  cell = trimSpace(cell);
  if (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
  if (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
  if (cell.size() < 2) return false;
  for (char c : cell) {
    if (c != '-') return false;
  }
  return true;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Text with n newlines gives n + 1 lines, so the result is never empty: "" yields one empty line,
// and "a\n" yields "a" and "". A '\r' before the newline stays on its line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (true) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(from));
      return lines;
    }
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
}

bool matchListItem(std::string_view line, ListItem* item) {
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  const size_t markerStart = i;
  if (i < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+')) {
    ++i;
  } else {
    while (i < line.size() && isDigit(line[i])) ++i;
    if (i == markerStart || i >= line.size() || (line[i] != '.' && line[i] != ')')) return false;
    ++i;
  }
  const size_t markerEnd = i;
  // Whitespace must follow the marker: "1.5 x" gets past the digit and the dot, then fails here on
  // the '5'.
  if (i >= line.size() || !isSpace(line[i])) return false;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (item) *item = ListItem{line.substr(0, markerStart), line.substr(markerStart, markerEnd - markerStart), line.substr(i)};
  return true;
}

bool matchTableDelimiterRow(std::string_view line) {
  std::string_view s = trimSpace(line);
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  if (!s.empty() && s.back() == '|') s.remove_suffix(1);
  size_t from = 0;
  while (true) {
    size_t bar = s.find('|', from);
    if (!matchDelimiterCell(s.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from))) {
      return false;
    }
    if (bar == std::string_view::npos) return true;
    from = bar + 1;
  }
}

int matchHeading(std::string_view line, std::string_view* text) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  if (n == 0 || n > 6 || n >= line.size() || !isSpace(line[n])) return 0;
  // Strips from the outside in: " Heading ##" loses its leading space, then the closing hashes,
  // then the space they leave behind, which gives "Heading".
  std::string_view rest = line.substr(n);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  while (!rest.empty() && rest.back() == '#') rest.remove_suffix(1);
  while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
  if (text) *text = rest;
  return int(n);
}

bool matchRule(std::string_view line) {
  int marks = 0;
  for (char c : line) {
    if (isSpace(c)) continue;
    if (c != '-' && c != '*' && c != '_') return false;
    ++marks;
  }
  return marks >= 3;
}

std::vector<std::string> paragraphs(const std::vector<std::string_view>& lines) {
  std::vector<std::string> out;
  std::vector<std::string_view> collected;
  auto flush = [&] {
    std::string joined = join(collected, "\n");
    collected.clear();
    // Trims newlines but not spaces, so the first line keeps its indent. An empty run has nothing
    // to find and adds no block.
    size_t a = joined.find_first_not_of('\n');
    if (a == std::string::npos) return;
    size_t b = joined.find_last_not_of('\n');
    joined = joined.substr(a, b - a + 1);
    if (trimSpace(joined).empty()) return;
    out.push_back(std::move(joined));
  };
  auto continues = [](std::string_view line) { return matchListItem(line) || line.starts_with("  "); };
  std::string_view lastNonBlank;
  bool seenNonBlank = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = trimSpace(line);
    if (t.empty()) {
      std::string_view next;
      bool hasNext = false;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        if (!trimSpace(lines[j]).empty()) {
          next = lines[j];
          hasNext = true;
          break;
        }
      }
      // A blank line stays inside the block when the nearest non-blank lines on both sides are
      // list items or indented by two spaces. So "- a", blank, "- b" is one text block, while
      // "plain", blank, "- b" is two.
      if (seenNonBlank && hasNext && continues(lastNonBlank) && continues(next)) {
        collected.push_back(line);
      } else {
        flush();
      }
      continue;
    }
    lastNonBlank = line;
    seenNonBlank = true;
    // A line that starts with '#' becomes a block of its own, even "#hashtag", which matchHeading
    // rejects.
    if (t.front() == '#') {
      if (!collected.empty()) flush();
      collected.push_back(line);
      flush();
      continue;
    }
    collected.push_back(line);
  }
  flush();
  return out;
}

std::vector<MdBlock> splitMarkdown(std::string_view text) {
  std::vector<MdBlock> blocks;
  if (text.empty()) return blocks;
  const std::vector<std::string_view> lines = splitLines(text);
  std::vector<std::string_view> pending;
  auto flush = [&] {
    for (std::string& p : paragraphs(pending)) blocks.push_back(MdBlock{"text", "", std::move(p)});
    pending.clear();
  };
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const std::string_view t = trimSpace(line);
    // Fences are tested first, and their loop consumes the body, so bars or "$$" inside code do
    // not start other blocks.
    if (t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"))) {
      flush();
      // Three characters are kept however long the opener is, so "````json" is closed by a line
      // starting with "```", while "~~~" is not. Without a closing line the code runs to the end
      // of the input.
      const std::string_view fence = t.substr(0, 3);
      std::string_view lang = t;
      while (!lang.empty() && (lang.front() == '`' || lang.front() == '~')) lang.remove_prefix(1);
      lang = trimSpace(lang);
      size_t indent = 0;
      while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
      std::vector<std::string_view> body;
      ++i;
      while (i < lines.size()) {
        std::string_view l = lines[i];
        std::string_view lt = trimSpace(l);
        if (lt.size() >= 3 && lt.starts_with(fence)) {
          ++i;
          break;
        }
        // Removes at most the opener's indent: under a fence indented by two, "    -l" becomes "
        // -l", and a less indented line loses just what it has.
        size_t cut = 0;
        while (cut < indent && cut < l.size() && (l[cut] == ' ' || l[cut] == '\t')) ++cut;
        body.push_back(l.substr(cut));
        ++i;
      }
      blocks.push_back(MdBlock{"code", std::string(lang), join(body, "\n")});
      continue;
    }
    if (t.starts_with("$$") || t.starts_with("\\[")) {
      flush();
      const std::string_view close = t.starts_with("$$") ? "$$" : "\\]";
      std::vector<std::string_view> parts;
      std::string_view rest = t.substr(2);
      bool open = true;
      // Moves past the opening line before the search, so i is already on the next unread line
      // when the loop ends. Text after the closer is dropped: "b $$ tail" adds "b " to the
      // formula.
      ++i;
      while (true) {
        size_t at = rest.find(close);
        if (at != std::string_view::npos) {
          parts.push_back(rest.substr(0, at));
          open = false;
          break;
        }
        parts.push_back(rest);
        if (i >= lines.size()) break;
        rest = lines[i];
        ++i;
      }
      blocks.push_back(MdBlock{"math", open ? "open" : "", std::string(trimSpace(join(parts, "\n")))});
      continue;
    }
    // The head is recognised by the line below it, so the scan looks one line ahead. That
    // delimiter line is skipped and does not appear in the block's text.
    if (line.find('|') != std::string_view::npos && i + 1 < lines.size() && matchTableDelimiterRow(lines[i + 1])) {
      flush();
      std::vector<std::string_view> rows{line};
      i += 2;
      while (i < lines.size() && lines[i].find('|') != std::string_view::npos && !trimSpace(lines[i]).empty()) {
        rows.push_back(lines[i]);
        ++i;
      }
      blocks.push_back(MdBlock{"table", "", join(rows, "\n")});
      continue;
    }
    pending.push_back(line);
    ++i;
  }
  flush();
  return blocks;
}

}  // namespace corvel::ui::kit
