/*
 * Keeps JSON values together with the text they were written as, and finds the text of one member
 * or element without re-encoding it. The scanner follows strings, brackets and delimiters but does
 * not validate, so it relies on text that is already valid JSON. rawMember and rawElements step
 * from value to value and return views into their input, which must outlive them. rawItems pairs
 * such views with parsed values, and rawListText joins the items' texts into a list again.
 */
#include "agent/raw_item.h"

namespace corvel::agent {

// text_ is declared before value_ and so is initialised first; the value must be encoded before it
// is moved from.
RawItem::RawItem(core::Json value) : text_(core::Marshal(value)), value_(std::move(value)) {}

core::Result<RawItem> RawItem::FromText(std::string text) {
  auto parsed = core::Parse(text);
  if (!parsed) return core::Unexpected(parsed.error());
  return RawItem(std::move(text), std::move(*parsed));
}

RawItem RawItem::Exact(std::string text, core::Json value) { return RawItem(std::move(text), std::move(value)); }

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Index just past the string starting at the quote at `i`, or npos.
std::size_t stringEnd(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return npos;
}

// Index just past the value starting at `i`, or npos.
std::size_t valueEnd(std::string_view t, std::size_t i) {
  if (i >= t.size()) return npos;
  const char c = t[i];
  if (c == '"') return stringEnd(t, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, which is enough for valid JSON, where they nest
    // properly.
    std::size_t depth = 0;
    for (; i < t.size(); ++i) {
      const char ch = t[i];
      if (ch == '"') {
        i = stringEnd(t, i);
        if (i == npos) return npos;
        // stringEnd gives the index past the closing quote; stepping back one lets the loop's ++i
        // land there. In ["a"] the string ends at 4, i goes back to 3, and the next turn sees the
        // closing bracket.
        --i;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return npos;
  }
  // A number, true, false or null runs up to the next delimiter; an empty run, as at the comma in
  // [,1], means there is no value.
  const std::size_t start = i;
  while (i < t.size() && std::string_view(",]} \t\r\n").find(t[i]) == npos) ++i;
  return i == start ? npos : i;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view t, std::string_view key) {
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == '}') return std::nullopt;
  while (i < t.size()) {
    if (t[i] != '"') return std::nullopt;
    const std::size_t keyEnd = stringEnd(t, i);
    if (keyEnd == npos) return std::nullopt;
    // Drops both quotes: in {"id":1} i is 1 and keyEnd is 5, so the name has 5 - 1 - 2 = 2 bytes.
    const std::string_view name = t.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(t, keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = skipSpace(t, i + 1);
    const std::size_t end = valueEnd(t, i);
    if (end == npos) return std::nullopt;
    // There is no early return, so a later duplicate of the key replaces the earlier one.
    if (name == key) found = t.substr(i, end - i);
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == '}') return found;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = skipSpace(t, i + 1);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string_view>> rawElements(std::string_view t) {
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  i = skipSpace(t, i + 1);
  if (i < t.size() && t[i] == ']') return out;
  while (i < t.size()) {
    const std::size_t end = valueEnd(t, i);
    if (end == npos) return std::nullopt;
    out.push_back(t.substr(i, end - i));
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ']') return out;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = skipSpace(t, i + 1);
  }
  return std::nullopt;
}

std::vector<RawItem> rawItems(std::optional<std::string_view> listText, const core::Json& list) {
  std::vector<RawItem> out;
  if (!list.is_array()) return out;
  out.reserve(list.size());
  std::optional<std::vector<std::string_view>> texts;
  if (listText) texts = rawElements(*listText);
  // All or nothing: if the counts differ, texts and values cannot be paired by index, so every
  // item gets its compact encoding.
  const bool exact = texts && texts->size() == list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    out.push_back(exact ? RawItem::Exact(std::string((*texts)[i]), list[i]) : RawItem(list[i]));
  }
  return out;
}

std::string rawListText(const std::vector<RawItem>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i].Text();
  }
  out += ']';
  return out;
}

}  // namespace corvel::agent
