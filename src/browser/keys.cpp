// Keys: chords and key names as the browser's key events.
#include "browser/tab.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/core.h"
#include "core/text.h"

namespace corvel::browser {

namespace {

// Keys without a character of their own live in the private-use area.
constexpr char32_t kArrowLeft = 0xE010, kArrowRight = 0xE011, kArrowUp = 0xE012, kArrowDown = 0xE013,
                   kHome = 0xE014, kEnd = 0xE015, kPageUp = 0xE016, kPageDown = 0xE017;

// One key as keyEvents sends it: `keyCode` fills both virtual key code fields, and an empty `text`
// turns the key press into a "rawKeyDown".
struct KeyDef {
  std::string key;
  std::string code;
  int keyCode = 0;
  std::string text;  // empty: no character
};

// Looks up the fixed keys first, then derives letters and digits from the character itself. A
// carriage return and a newline both become Enter with the text "\r". Control characters 27, 8 and
// 127 and the private-use values give keys without text, so they insert nothing.
KeyDef keyDef(char32_t r) {
  switch (r) {
    case U'\r': return {"Enter", "Enter", 13, "\r"};
    case U'\n': return {"Enter", "Enter", 13, "\r"};
    case U'\t': return {"Tab", "Tab", 9, "\t"};
    case 27: return {"Escape", "Escape", 27, ""};
    case 8: return {"Backspace", "Backspace", 8, ""};
    case 127: return {"Delete", "Delete", 46, ""};
    case kArrowLeft: return {"ArrowLeft", "ArrowLeft", 37, ""};
    case kArrowUp: return {"ArrowUp", "ArrowUp", 38, ""};
    case kArrowRight: return {"ArrowRight", "ArrowRight", 39, ""};
    case kArrowDown: return {"ArrowDown", "ArrowDown", 40, ""};
    case kHome: return {"Home", "Home", 36, ""};
    case kEnd: return {"End", "End", 35, ""};
    case kPageUp: return {"PageUp", "PageUp", 33, ""};
    case kPageDown: return {"PageDown", "PageDown", 34, ""};
    case U' ': return {" ", "Space", 32, " "};
    default: break;
  }
  std::string ch;
  core::AppendRune(ch, r);
  // The key code and `code` name the physical key, so they use the capital: 'a' is 97, 97 - 32 =
  // 65, giving "KeyA" and 65, while the text stays "a". 'A' gives the same code and number with
  // the text "A".
  if (r >= U'a' && r <= U'z') return {ch, fmt::format("Key{}", static_cast<char>(r - 32)), static_cast<int>(r - 32), ch};
  if (r >= U'A' && r <= U'Z') return {ch, fmt::format("Key{}", static_cast<char>(r)), static_cast<int>(r), ch};
  if (r >= U'0' && r <= U'9') return {ch, fmt::format("Digit{}", static_cast<char>(r)), static_cast<int>(r), ch};
  // Other characters, such as '/' or 'é', have no code name and key code 0; only their text tells
  // the page what was typed.
  return {ch, "", 0, ch};
}

std::u32string decodeRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    auto d = core::DecodeRune(s);
    out.push_back(d.rune);
    // Dropping at least one byte each round ends the loop even when the decoder reports size 0.
    s.remove_prefix(d.size > 0 ? d.size : 1);
  }
  return out;
}

}  // namespace

// Returns the press before the release, both with the same modifiers. Only the press carries text,
// so a character is entered once.
std::vector<core::Json> keyEvents(char32_t key, int modifiers) {
  KeyDef d = keyDef(key);
  // Bit 8 is Shift, the one modifier that still lets a key type. Ctrl+Shift is 2 | 8 = 10, and 10
  // & ~8 = 2 is not zero, so that press goes out raw and without text.
  bool typed = !d.text.empty() && (modifiers & ~8) == 0;
  core::Json down = {{"type", typed ? "keyDown" : "rawKeyDown"}, {"key", d.key}, {"code", d.code},
                     {"windowsVirtualKeyCode", d.keyCode}, {"nativeVirtualKeyCode", d.keyCode},
                     {"modifiers", modifiers}};
  if (typed) {
    down["text"] = d.text;
    down["unmodifiedText"] = d.text;
  }
  core::Json up = {{"type", "keyUp"}, {"key", d.key}, {"code", d.code},
                   {"windowsVirtualKeyCode", d.keyCode}, {"nativeVirtualKeyCode", d.keyCode},
                   {"modifiers", modifiers}};
  return {std::move(down), std::move(up)};
}

// Modifiers travel only as bits on each key's events; they get no key events of their own. Several
// keys are pressed and released one after another, so "abc" gives six events, and an empty chord
// gives none.
std::vector<core::Json> chordEvents(std::string_view chord) {
  KeyChord k = browserKeyChord(chord);
  int bits = 0;
  for (int m : k.modifiers) bits |= m;
  std::vector<core::Json> out;
  for (char32_t r : k.keys) {
    for (auto& ev : keyEvents(r, bits)) out.push_back(std::move(ev));
  }
  return out;
}

// Names match exactly, letter case included. An empty result means the name is unknown, which
// browserKeyChord takes as the sign to try its own table next.
std::u32string NamedKey(std::string_view name) {
  if (name == "Up") return {kArrowUp};
  if (name == "Down") return {kArrowDown};
  if (name == "Left") return {kArrowLeft};
  if (name == "Right") return {kArrowRight};
  if (name == "Home") return {kHome};
  if (name == "End") return {kEnd};
  if (name == "Prior") return {kPageUp};
  if (name == "Next") return {kPageDown};
  if (name == "Tab") return U"\t";
  if (name == "Enter" || name == "Return" || name == "KP_Enter") return U"\r";
  if (name == "Escape") return {char32_t(27)};
  if (name == "Delete") return {char32_t(127)};
  if (name == "BackSpace") return {char32_t(8)};
  return {};
}

// Splits at each '+': the last part is the key, the ones before it are modifiers. "ctrl+shift+Tab"
// gives modifiers 2 and 8 and the key "\t".
KeyChord browserKeyChord(std::string_view chord) {
  KeyChord out;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = chord.find('+', start);
    parts.push_back(chord.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Stops before the last part, which is the key. A modifier name not listed here is dropped
  // without an error, and a repeated one does no harm because chordEvents ORs the bits.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = core::ToLowerAscii(parts[i]);
    if (m == "alt") out.modifiers.push_back(1);
    else if (m == "ctrl" || m == "control") out.modifiers.push_back(2);
    else if (m == "meta" || m == "super") out.modifiers.push_back(4);
    else if (m == "shift") out.modifiers.push_back(8);
  }
  std::string_view last = parts.back();
  if (auto named = NamedKey(last); !named.empty()) {
    out.keys = named;
    return out;
  }
  // Compared with the lower-cased key, so new names must be written in lower case or they will not
  // match.
  static const std::vector<std::pair<std::string_view, std::u32string>> table = {
      {"enter", U"\r"}, {"return", U"\r"}, {"tab", U"\t"}, {"escape", std::u32string(1, 27)},
      {"backspace", std::u32string(1, 8)}, {"delete", std::u32string(1, 127)},
      {"arrowleft", {kArrowLeft}}, {"arrowright", {kArrowRight}}, {"arrowup", {kArrowUp}},
      {"arrowdown", {kArrowDown}}, {"home", {kHome}}, {"end", {kEnd}}, {"pageup", {kPageUp}},
      {"pagedown", {kPageDown}}, {"space", U" "}};
  std::string lower = core::ToLowerAscii(last);
  for (const auto& [name, keys] : table) {
    if (lower == name) {
      out.keys = keys;
      return out;
    }
  }
  // Without modifiers the text keeps its case, so "A" types a capital. With one it is lowered, so
  // "ctrl+A" and "ctrl+a" send the same key.
  out.keys = decodeRunes(out.modifiers.empty() ? std::string(last) : lower);
  return out;
}

}  // namespace corvel::browser
