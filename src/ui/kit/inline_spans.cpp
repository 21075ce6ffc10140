/*
 * Turns one block of inline markup into a flat list of styled spans. parseInline cuts the text
 * into lines and feeds them to a single InlineParser, whose output list is shared by all lines, so
 * text can merge across a line end while a construct can't reach over one. The parser scans bytes
 * from left to right and asks the functions in inline_detail where a construct ends. Emphasis and
 * link labels are parsed again with the enclosing style passed down; code and formulas are taken
 * as they are. Markup that doesn't close stays as text.
 */
#include "ui/kit/inline_spans.h"

#include <algorithm>
#include <vector>

namespace corvel::ui::kit {

using namespace inline_detail;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// White space as the patterns of this parser mean it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isEscapable(char c) {
  static constexpr std::string_view kEscapable = "\\`*_{}[]()#+-.!~$<>|";
  return kEscapable.find(c) != std::string_view::npos;
}

// Tells whether a joining blank may be added to a span without being styled, linked or made part
// of a formula.
bool isPlainStyle(const Span& s) {
  return !s.bold && !s.italic && !s.strike && !s.code && s.link.empty() && s.math.empty() && !s.hard;
}

class InlineParser {
 public:
  std::vector<Span> out;

  // Adds text in style st, merged into the last span when only the text differs.
  void add(std::string_view text, const Span& st) {
    if (text.empty()) return;
    if (!out.empty()) {
      Span& last = out.back();
      // Formulas and hard breaks take no more text, as each stands for one thing. Merging undoes
      // the cuts made by escapes: "a\*b" arrives as "a", "*" and "b" and ends as the one span
      // "a*b".
      if (!last.hard && last.math.empty() && last.bold == st.bold && last.italic == st.italic &&
          last.strike == st.strike && last.code == st.code && last.link == st.link && st.math.empty() && !st.hard) {
        last.text += text;
        return;
      }
    }
    Span s = st;
    s.text = std::string(text);
    out.push_back(std::move(s));
  }

  // The text keeps its delimiters, so the source can be shown as written, and the formula is what
  // lies between them, trimmed. The enclosing style is not taken over.
  void addFormula(std::string_view text, std::string_view math) {
    Span s;
    s.text = std::string(text);
    s.math = std::string(trimSpace(math));
    out.push_back(std::move(s));
  }

  void addHard() {
    Span s;
    s.hard = true;
    out.push_back(std::move(s));
  }

  // Bytes from start up to pos are plain text not yet added. Stepping pos alone leaves a byte in
  // that text; a recognised construct must flush first and then jump, or text would be lost,
  // doubled or out of order.
  void parse(std::string_view s, const Span& st) {
    size_t pos = 0, start = 0;
    auto flush = [&] { add(s.substr(start, pos - start), st); };
    auto jump = [&](size_t to) { pos = to; start = to; };
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '\\' && pos + 1 < s.size() && isEscapable(s[pos + 1])) {
        if (s[pos + 1] == '(') {
          size_t m = s.find("\\)", pos);
          // Asks for at least one byte of formula. "\(\)" has m - pos = 2, so it falls through to
          // the plain escapes and becomes "()".
          if (m != std::string_view::npos && m - pos > 2) {
            flush();
            addFormula(s.substr(pos, m + 2 - pos), s.substr(pos + 2, m - pos - 2));
            jump(m + 2);
            continue;
          }
        }
        flush();
        add(s.substr(pos + 1, 1), st);
        jump(pos + 2);
        continue;
      }
      if (c == '`') {
        size_t r = 0;
        while (pos + r < s.size() && s[pos + r] == '`') ++r;
        // The closing run must be as long as the opening one: "``a`b``" gives the code "a`b".
        // Without a close only one backtick is passed over, so the rest can still open a shorter
        // run.
        size_t close = s.find(std::string(r, '`'), pos + r);
        if (close == std::string_view::npos) {
          ++pos;
          continue;
        }
        flush();
        Span code = st;
        code.code = true;
        add(trimSpace(s.substr(pos + r, close - pos - r)), code);
        jump(close + r);
        continue;
      }
      if (c == '$') {
        size_t h = mathEnd(s.substr(pos));
        if (h > 0) {
          flush();
          addFormula(s.substr(pos, h + 1), s.substr(pos + 1, h - 1));
          jump(pos + h + 1);
          continue;
        }
        ++pos;
        continue;
      }
      if (c == '*' || c == '_' || c == '~') {
        size_t r = 0;
        while (pos + r < s.size() && s[pos + r] == c) ++r;
        Emphasis e = emphasis(s, pos, r);
        // The whole run becomes text here, so its tail is not tried as a shorter opener.
        if (!e.found) {
          pos += r;
          continue;
        }
        flush();
        Span inner = st;
        if (c == '~') {
          inner.strike = true;
        } else {
          if (e.count == 1 || e.count == 3) inner.italic = true;
          if (e.count >= 2) inner.bold = true;
        }
        parse(e.inner, inner);
        // The count may be smaller than the run; markers beyond it belong to the inner text. For
        // "**a**" the jump is 1 + 2 * 2 = 5 bytes.
        jump(pos + e.inner.size() + 2 * size_t(e.count));
        continue;
      }
      if (c == '!' && pos + 1 < s.size() && s[pos + 1] == '[') {
        Link l = linkAt(s.substr(pos + 1));
        if (l.found) {
          flush();
          Span linked = st;
          linked.link = l.destination;
          // A picture shows as a link with its label as plain text, or with its address when the
          // label is empty.
          add(l.label.empty() ? std::string_view(l.destination) : l.label, linked);
          jump(pos + l.consumed + 1);
          continue;
        }
        ++pos;
        continue;
      }
      if (c == '[') {
        Link l = linkAt(s.substr(pos));
        if (l.found) {
          flush();
          Span linked = st;
          linked.link = l.destination;
          parse(l.label, linked);
          jump(pos + l.consumed);
          continue;
        }
        ++pos;
        continue;
      }
      if (c == '<') {
        size_t close = s.find('>', pos + 1);
        if (close != std::string_view::npos) {
          std::string_view inner = s.substr(pos + 1, close - pos - 1);
          if (!inner.empty() && bareURL(inner) == inner.size()) {
            flush();
            Span linked = st;
            linked.link = std::string(inner);
            add(inner, linked);
            jump(close + 1);
            continue;
          }
          std::string_view t = trimSpace(inner);
          // Drops a closing slash, so "<br>", "<br/>" and "<BR />" all make a hard break.
          if (!t.empty() && t.back() == '/') t = trimSpace(t.substr(0, t.size() - 1));
          if (t.size() == 2 && (t[0] == 'b' || t[0] == 'B') && (t[1] == 'r' || t[1] == 'R')) {
            flush();
            addHard();
            jump(close + 1);
            continue;
          }
        }
        // Any other "<" is plain text; what follows it is read as usual.
        ++pos;
        continue;
      }
      // A bare address is not linked inside a link's label, which would replace the outer
      // destination, nor in the middle of a word.
      if (c == 'h' && st.link.empty() && (pos == 0 || !isWordByte(static_cast<unsigned char>(s[pos - 1])))) {
        size_t n = bareURL(s.substr(pos));
        if (n > 0) {
          std::string_view url = trimURL(s.substr(pos, n));
          flush();
          Span linked = st;
          linked.link = std::string(url);
          add(url, linked);
          // Jumps by the trimmed length, so the punctuation cut from the address is read again as
          // text.
          jump(pos + url.size());
          continue;
        }
      }
      ++pos;
    }
    add(s.substr(start), st);
  }
};

}  // namespace

namespace inline_detail {

// Bytes from 0x80 up are parts of non-ASCII characters in UTF-8, so accented letters count as word
// bytes without decoding.
bool isWordByte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b >= 0x80;
}

size_t bareURL(std::string_view s) {
  size_t i = 0;
  if (s.substr(0, 4) != "http") return 0;
  i = 4;
  if (i < s.size() && s[i] == 's') ++i;
  if (s.substr(i, 3) != "://") return 0;
  i += 3;
  size_t start = i;
  while (i < s.size()) {
    char c = s[i];
    if (isSpace(c) || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`') break;
    ++i;
  }
  return i > start ? i : 0;
}

std::string_view trimURL(std::string_view u) {
  static constexpr std::string_view kTrailing = ".,;:!?*_~";
  while (!u.empty()) {
    char last = u.back();
    if (kTrailing.find(last) != std::string_view::npos) {
      u.remove_suffix(1);
      continue;
    }
    if (last == ')' && std::count(u.begin(), u.end(), '(') < std::count(u.begin(), u.end(), ')')) {
      u.remove_suffix(1);
      continue;
    }
    break;
  }
  return u;
}

// Returns the index of the closing dollar, or 0 for none. The first unescaped dollar decides,
// which keeps prices as text: "$5 and $6" fails on the space before the second dollar, "$5-$6" on
// the digit after it.
size_t mathEnd(std::string_view s) {
  // Only a space counts as the blank beside a dollar; a tab does not.
  if (s.size() < 3 || s[1] == ' ' || s[1] == '$') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') return 0;
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '$') {
      if (s[i - 1] == ' ') return 0;
      if (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') return 0;
      return i;
    }
  }
  return 0;
}

// Brackets in the label and in the destination must balance: "[a[b]](u)" has the label "a[b]" and
// consumes 9 bytes, and "[a](x(1))" leads to "x(1)". The label is a view into s, while the
// destination is a copy.
Link linkAt(std::string_view s) {
  Link none;
  if (s.empty() || s[0] != '[') return none;
  int depth = 0;
  size_t b = std::string_view::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == ']' && depth == 1) {
      b = i;
      break;
    }
    if (c == '[') ++depth;
    if (c == ']') --depth;
  }
  if (b == std::string_view::npos || b + 1 >= s.size() || s[b + 1] != '(') return none;
  const size_t open = b + 1;
  int counter = 0;
  size_t end = std::string_view::npos;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n') return none;
    if (c == '(') ++counter;
    if (c == ')') {
      if (counter == 1) {
        end = i;
        break;
      }
      --counter;
    }
  }
  if (end == std::string_view::npos) return none;
  std::string_view dest = trimSpace(s.substr(open + 1, end - open - 1));
  // Cuts at the first blank, which drops a title after the address.
  for (size_t i = 1; i < dest.size(); ++i) {
    if (isBlank(dest[i])) {
      dest = dest.substr(0, i);
      break;
    }
  }
  while (!dest.empty() && (dest.front() == '<' || dest.front() == '>')) dest.remove_prefix(1);
  while (!dest.empty() && (dest.back() == '<' || dest.back() == '>')) dest.remove_suffix(1);
  if (dest.empty()) return none;
  return Link{s.substr(1, b - 1), std::string(dest), end + 1, true};
}

// Finds the close for the run of markers at pos. Runs opened inside wait on the stack by length,
// and a closing run pays for those before it may close the outer one. In "**a *b***" the single
// star is stacked, the final three pay 1 for it, and the 2 left close the outer pair around "a
// *b*".
Emphasis emphasis(std::string_view s, size_t pos, size_t run) {
  const char c = s[pos];
  Emphasis none;
  int n = 0;
  if (c == '~') {
    if (run < 2) return none;
    n = 2;
  } else {
    n = int(std::min<size_t>(run, 3));
  }
  const size_t e = pos + run;
  if (e >= s.size() || isBlank(s[e])) return none;
  auto word = [](char b) { return isWordByte(static_cast<unsigned char>(b)); };
  // Keeps underscores inside names such as snake_case as text.
  if (c == '_' && pos > 0 && word(s[pos - 1])) return none;
  std::vector<size_t> stack;
  size_t i = e;
  while (i < s.size()) {
    char b = s[i];
    if (b == '\\') {
      i += 2;
      continue;
    }
    // Steps over code, so that markers inside it neither open nor close.
    if (b == '`') {
      size_t next = s.find('`', i + 1);
      i = next == std::string_view::npos ? i + 1 : next + 1;
      continue;
    }
    if (b != c) {
      ++i;
      continue;
    }
    size_t k = 0;
    while (i + k < s.size() && s[i + k] == c) ++k;
    const char prev = s[i - 1];
    const char next = i + k < s.size() ? s[i + k] : ' ';
    static constexpr std::string_view kOpeners = "([{\"'";
    bool canOpen = !isBlank(next) && (isBlank(prev) || kOpeners.find(prev) != std::string_view::npos);
    bool canClose = !isBlank(prev);
    if (c == '_') {
      canClose = canClose && !word(next);
      canOpen = canOpen && !word(prev);
    }
    if (canClose) {
      size_t remaining = k;
      while (remaining > 0 && !stack.empty()) {
        if (stack.back() > remaining) {
          stack.back() -= remaining;
          remaining = 0;
        } else {
          remaining -= stack.back();
          stack.pop_back();
        }
      }
      if (remaining >= size_t(n) && stack.empty()) {
        // The last n markers of the run are the close; those before them stay in the inner text.
        const size_t from = pos + size_t(n), to = i + k - size_t(n);
        if (to > from) return Emphasis{n, s.substr(from, to - from), true};
      }
    } else if (canOpen) {
      stack.push_back(k);
    }
    i += k;
  }
  return none;
}

}  // namespace inline_detail

std::vector<Span> parseInline(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (true) {
    size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  InlineParser p;
  const Span plain;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Read before trimming, which removes the two blanks or the backslash that mark a hard break.
    const bool hard = line.ends_with("  ") || line.ends_with('\\');
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\\') line.remove_suffix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    if (i > 0) {
      while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
    }
    p.parse(line, plain);
    // Nothing follows the last line, so a hard mark at its end has no effect.
    if (i + 1 == lines.size()) break;
    if (hard) {
      p.addHard();
    } else if (!p.out.empty() && isPlainStyle(p.out.back())) {
      p.out.back().text += ' ';
    } else {
      // After a link, code, a formula or a hard break the blank gets its own span, as it would
      // otherwise join that one.
      Span blank;
      blank.text = " ";
      p.out.push_back(std::move(blank));
    }
  }
  // The move is spelled out because a member of a local object is not moved by a plain return.
  return std::move(p.out);
}

}  // namespace corvel::ui::kit
